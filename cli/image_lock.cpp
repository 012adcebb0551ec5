/*
 * Acquires an image's change lock, turns a failure into a CommandError, and hands the lock to the
 * caller, who must keep it for as long as the image is being changed.
 */
#include "image_lock.h"

#include <cstdio>
#include <filesystem>

#include "command.h"
#include "image/terminal_text.h"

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
  // On a Windows tree the hives take the changes when the lock goes.
  std::string saved = (std::filesystem::path(imageDirectory) / "quarantine" / "hives").string();
  // The path is captured by value because the hives are written when the lock goes, after this
  // function has returned.
  lock->reportWrittenHives([saved](const std::string& hive) {
    std::fprintf(stderr, "kelvorn: registry hive %s written (the old one is saved in %s)\n",
                 kv::image::EscapedForTerminal(hive).c_str(), kv::image::EscapedForTerminal(saved).c_str());
  });
  return lock;
}

}  // namespace kv::cli
