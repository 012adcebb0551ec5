// One process at a time changes an image: clean, repair, undo and import
// hold an exclusive lock (flock) on the image's lock file for as long as
// they change anything; scans take no lock and run beside each other and
// beside a change. Two repairs interleaving their records and changes would
// leave journals that cannot put the registry back.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kelvorn/export.h"

namespace kv::image {

// The lock file's name in the image directory.
inline constexpr const char* kChangeLockFile = "change.lock";

class KV_EXPORT ChangeLock {
 public:
  // Takes the lock of the image directory, creating the lock file when
  // missing (never through a link, never a FIFO or device). When another
  // process holds it: with wait, calls waiting() once and blocks until it is
  // free; without, fails at once. Null with a message naming the image on
  // failure. The lock goes with the object (and with the process).
  static std::unique_ptr<ChangeLock> Acquire(const std::filesystem::path& imageDirectory, bool wait,
                                             const std::function<void()>& waiting, std::string& error);
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  explicit ChangeLock(int fd) : fd_(fd) {}
  int fd_;
};

// Releases the lock a host took through KvLockImage, if any (the image it
// belongs to is being closed or replaced).
void ReleaseHostChangeLock();

}  // namespace kv::image
