#include "image_lock.h"

#include <cstdio>

#include "command.h"

namespace kv::cli {

std::unique_ptr<kv::image::ChangeLock> LockImageForChange(const std::string& imageDirectory, bool noWait) {
  std::string error;
  auto lock = kv::image::ChangeLock::Acquire(
      imageDirectory, !noWait,
      [&] {
        std::fprintf(stderr, "kelvorn: waiting for another process that is changing the image %s (--no-wait fails "
                             "at once instead)\n", imageDirectory.c_str());
      },
      error);
  if (!lock) throw CommandError{error};
  return lock;
}

}  // namespace kv::cli
