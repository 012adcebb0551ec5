#include "image/change_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "image/image.h"
#include "kelvorn/hostkit.h"

namespace kv::image {

std::unique_ptr<ChangeLock> ChangeLock::Acquire(const std::filesystem::path& imageDirectory, bool wait,
                                                const std::function<void()>& waiting, std::string& error) {
  std::filesystem::path file = imageDirectory / kChangeLockFile;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = file.string() + ": cannot open the image's lock file: " + std::strerror(errno) +
            (errno == ELOOP ? " (it is a symbolic link; remove it)" : "");
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = file.string() + ": the image's lock file is not a regular file; remove it";
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      error = file.string() + ": cannot lock the image: " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    if (!wait) {
      close(fd);
      error = "another process is changing the image " + imageDirectory.string() + " (it holds " + file.string() +
              "); try again when it has finished";
      return nullptr;
    }
    if (waiting) waiting();
    int result;
    do {
      result = flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      error = file.string() + ": cannot lock the image: " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<ChangeLock>(new ChangeLock(fd));
}

ChangeLock::~ChangeLock() {
  flock(fd_, LOCK_UN);
  close(fd_);
}

namespace {

// The lock a host holds through the C call. A second flock by this process on
// a new descriptor would wait for itself, so a held lock is answered as held.
std::mutex hostLockMutex;
std::unique_ptr<ChangeLock> hostLock;

}  // namespace

void ReleaseHostChangeLock() {
  std::lock_guard<std::mutex> guard(hostLockMutex);
  hostLock.reset();
}

}  // namespace kv::image

extern "C" KV_EXPORT int32_t KvLockImage(int32_t wait, char* errorText, uint32_t errorSize) {
  std::string error;
  try {
    std::lock_guard<std::mutex> guard(kv::image::hostLockMutex);
    if (kv::image::hostLock) return 1;
    kv::image::Image* image = kv::image::Current();
    if (!image) {
      error = "no system image is open (KvOpenImage or KELVORN_IMAGE names one)";
    } else {
      kv::image::hostLock = kv::image::ChangeLock::Acquire(image->directory(), wait != 0, {}, error);
      if (kv::image::hostLock) return 1;
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}

extern "C" KV_EXPORT void KvUnlockImage(void) { kv::image::ReleaseHostChangeLock(); }
