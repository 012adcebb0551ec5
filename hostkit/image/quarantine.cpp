/*
 * Saves bytes from memory as a new file in the quarantine folder. The name and size are checked
 * first, then the folder is reached through descriptors, a free name is claimed by creating the
 * file, and the data is written and flushed. Failures return false with a message and errno set;
 * savedName changes only on success.
 */
#include "image/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "image/fd.h"
#include "image/image.h"
#include "image/limits.h"

namespace kv::image {

namespace {

constexpr int kMaxNameTries = 64;

std::atomic<uint64_t> maxQuarantineCopy{kDefaultMaxQuarantineCopy};

// The number goes before the last dot: "a.tar.gz" on attempt 2 becomes "a.tar-2.gz", and "setup"
// becomes "setup-2".
std::string NameWithTry(const std::string& baseName, int attempt) {
  if (attempt == 1) return baseName;
  size_t dot = baseName.rfind('.');
  std::string stem = dot == std::string::npos ? baseName : baseName.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : baseName.substr(dot);
  return stem + "-" + std::to_string(attempt) + extension;
}

}  // namespace

uint64_t MaxQuarantineCopy() { return maxQuarantineCopy.load(); }
void SetMaxQuarantineCopy(uint64_t bytes) { maxQuarantineCopy.store(bytes); }

bool SaveQuarantineCopy(const std::filesystem::path& quarantine, const std::string& baseName, const void* data,
                        size_t size, std::string& savedName, std::string& error) {
  // A slash could lead out of the folder; the leading dot test also rules out "." and "..".
  if (baseName.empty() || baseName.find('/') != std::string::npos || baseName[0] == '.') {
    error = "not a quarantine file name: \"" + baseName + "\"";
    errno = EINVAL;
    return false;
  }
  if (size > MaxQuarantineCopy()) {
    error = (quarantine / baseName).string() + ": the copy of " + std::to_string(size) +
            " bytes is larger than the quarantine takes (" + std::to_string(MaxQuarantineCopy()) + " bytes)";
    errno = EFBIG;
    return false;
  }
  // The image directory is the host's own path; below it nothing is followed.
  Fd image(open(quarantine.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd folder(image.get() >= 0 ? OpenQuarantineFolder(image.get()) : -1);
  if (folder.get() < 0) {
    error = quarantine.string() + ": cannot use the quarantine folder: " + std::strerror(errno);
    return false;
  }
  Fd out;
  std::string name;
  for (int attempt = 1; attempt <= kMaxNameTries && out.get() < 0; ++attempt) {
    name = NameWithTry(baseName, attempt);
    out.reset(openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a taken name is worth another try; after the last one errno is still EEXIST for the
    // message below.
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) {
    error = (quarantine / baseName).string() + ": cannot create the quarantine copy: " + std::strerror(errno);
    return false;
  }
  // Flushing the folder makes the new name itself survive a crash, not just the bytes.
  if (!WriteAll(out.get(), data, size) || fsync(out.get()) != 0 || fsync(folder.get()) != 0) {
    // The unlink may overwrite errno, so the write's own failure is kept for the caller.
    int saved = errno;
    unlinkat(folder.get(), name.c_str(), 0);
    error = (quarantine / name).string() + ": cannot write the quarantine copy: " + std::strerror(saved);
    errno = saved;
    return false;
  }
  savedName = name;
  return true;
}

}  // namespace kv::image
