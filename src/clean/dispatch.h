// The clean dispatcher: the pre-clean repairs of the system, the one action
// the WormId's row selects, and the action's outcome condensed into a clean
// result code.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/scan.h"

namespace kv::clean {

// Cleans the file at path (at most 1,023 characters) for wormId. modeFlag 1
// is file-only clean. hostContext may be null (no pre-clean repairs in
// file-only clean then). Returns 1998, 1999, 2000, 2001 or 2012; 1998 also
// when the context has no file access object.
int32_t DispatchClean(const kv::engine::EngineContext& context, const char* path,
                      const HostContextRecord* hostContext, int32_t wormId, int32_t modeFlag);

}  // namespace kv::clean
