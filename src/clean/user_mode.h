// The user-mode road into cleaning: repairs the system around a detected file
// without touching the file.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::clean {

// First WormId of the sweeps, and the first of the library sweeps.
constexpr int32_t kSweepProgramFirst = 30000;
constexpr int32_t kSweepLibraryFirst = 60000;
constexpr uint32_t kSweepProgramFlags = 0x006BCFFF;
constexpr uint32_t kSweepLibraryFlags = 0x00323FFF;

// Winlogon resets and debugger hijacks for every call; a startup-reference
// sweep from 30000 up (2000); the cleaning directives for a few WormIds of the
// database. Returns 2000 for sweeps, 1998 otherwise.
int32_t UserModeClean(const kv::engine::EngineContext& context, const char* path, int32_t wormId, int32_t mode);

}  // namespace kv::clean
