// The change lock of an image as the verbs that change one take it: a
// message on standard error while waiting, or an error at once with
// --no-wait.
#pragma once
#include <memory>
#include <string>

#include "image/change_lock.h"

namespace kv::cli {

// Throws CommandError when the lock cannot be had.
std::unique_ptr<kv::image::ChangeLock> LockImageForChange(const std::string& imageDirectory, bool noWait);

}  // namespace kv::cli
