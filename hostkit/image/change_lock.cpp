#include "image/change_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace kv::image
