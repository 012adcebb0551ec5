// Handing items to the repair journal. Each helper tests that the journal is
// bound first, passes the context's JournalFiles object and the engine id, and
// initialises the out value to 0; the journal's results are ignored. Null
// texts make the helpers do nothing.
#pragma once
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/registry.h"

namespace kv::repair {

// A registry value about to change or be deleted. keyText is the journal key
// text ("HKEY_LOCAL_MACHINE\SOFTWARE\..."); valueName "" is the default value.
void JournalValue(const kv::engine::EngineContext& context, const char* keyText, const char* valueName);

// Same, building the key text from root and a key path ('|' or '\' separators).
void JournalRegistryValue(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName);

// A registry key about to be deleted with its subkeys.
void JournalKey(const kv::engine::EngineContext& context, const char* keyText);
void JournalRegistryKey(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath);

// A file about to be deleted, with its attribute word as the runtime reports
// it now. files is the object handed to the journal; null means the current
// file access object.
void JournalFile(const kv::engine::EngineContext& context, const char* path, FileWrapObject* files = nullptr);

// The full name of a predefined root ("HKEY_LOCAL_MACHINE"...), null for
// anything else.
const char* RootName(RegRoot root);

// Writes into out (size bytes) the journal key text for root and keyPath: the
// root's full name, a '\', and the path with every '|' turned into '\'. 1 on
// success, 0 when the root is not predefined or the text does not fit (out is
// then empty).
int32_t BuildKeyText(RegRoot root, const char* keyPath, char* out, uint32_t size);

}  // namespace kv::repair
