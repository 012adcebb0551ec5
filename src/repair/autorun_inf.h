// autorun.inf removal: deletes the autorun.inf in the root of the infected
// file's drive when its first 1,023 bytes name the file.
#pragma once
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/file_access.h"

namespace kv::repair {

// path is the infected file's full path; fileAccess the file access object
// the autorun file is read and deleted through (and handed to the journal).
// 1 when the autorun file was deleted, 0 otherwise (a deletion that fails
// is reported as 0, not as success).
int32_t RemoveAutorunInf(const kv::engine::EngineContext& context, const char* path, FileWrapObject* fileAccess);

}  // namespace kv::repair
