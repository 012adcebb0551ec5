// Companion restorers: the worm moved the program it replaces aside under
// another name and took its place. The infected file is pure worm and is
// deleted; the companion gets the program's name back. The restorers differ
// in how the companion's name is formed.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// Short form.
int32_t RestoreUserinitCompanion(const DisinfectContext& context);
int32_t RestoreExplorerCompanion(const DisinfectContext& context);
int32_t RestoreHelpUserinitCompanion(const DisinfectContext& context);
int32_t RestoreRpcssCompanion(const DisinfectContext& context);
int32_t RestoreGPrefixedCompanion(const DisinfectContext& context);
int32_t RestoreServicesCompanion(const DisinfectContext& context);
// Full form.
int32_t RestoreFirefoxCompanion(const DisinfectContext& context);
int32_t RestoreSpacedName(const DisinfectContext& context);
// Full form; its WormId and mode flag are not used.
int32_t RestoreExtensionlessName(const DisinfectContext& context);
// WormId form: the WormId picks the prefix; no directives.
int32_t RestorePrefixedCompanion(const DisinfectContext& context);

}  // namespace kv::disinfect
