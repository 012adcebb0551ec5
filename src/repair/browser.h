// Browser settings reset: deletes the hijacked Internet Explorer search and
// page values for the current user and the machine, sets the start page to
// "about:blank" and deletes the infected file. The journal records are made
// after all the registry changes.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::repair {

// mode 1 (file-only clean): nothing is done and the result is 0. Otherwise 1
// when the file is gone at the end (deleted, or never there), 0 when its
// deletion failed.
int32_t ResetBrowserSettings(const kv::engine::EngineContext& context, const char* path, int32_t mode);

}  // namespace kv::repair
