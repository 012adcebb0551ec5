// Run, RunOnce and RunServices values (machine, current user, .DEFAULT user)
// and the policies Explorer Run keys that start the infected file.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::repair {

enum RunKind : int32_t { kRunKindRun = 0, kRunKindRunOnce = 1, kRunKindRunServices = 2 };

// Deletes every matching value, recording each in the journal first. path is
// the uppercased full path, or the bare name when bareName is 1. Always 1.
int32_t RemoveRunKeyReferences(const kv::engine::EngineContext& context, const char* path, RunKind kind, int32_t bareName);

}  // namespace kv::repair
