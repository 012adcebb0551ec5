/*
 * Creates one new file in a folder and makes it durable, or removes it again. The folder is opened
 * once and the create, flush and unlink steps go through that descriptor, so they all concern the
 * same folder even if its path is renamed meanwhile. The file is flushed before the folder, and
 * written is set only after both succeed.
 */
#include "host_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/fd.h"

namespace kv::cli {

namespace {

constexpr int kMaxNameTries = 64;

// With attempt 2, "a.exe" becomes "a-2.exe" and "a.tar.gz" becomes "a.tar-2.gz". A name without a
// dot, or with only a leading one such as ".profile", gets the number at its end.
std::string NameWithTry(const std::string& name, int attempt) {
  if (attempt == 1) return name;
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) return name + "-" + std::to_string(attempt);
  return name.substr(0, dot) + "-" + std::to_string(attempt) + name.substr(dot);
}

}  // namespace

bool WriteNewHostFile(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                      bool otherNameWhenTaken, std::filesystem::path& written, std::string& error, bool* taken) {
  if (taken != nullptr) *taken = false;
  // The name must be a single component, or openat could create the file outside the folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error = "\"" + name + "\" cannot name a file";
    return false;
  }
  int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    error = folder.string() + ": cannot use the folder: " + std::strerror(errno);
    return false;
  }
  int out = -1;
  std::string used;
  for (int attempt = 1; attempt <= (otherNameWhenTaken ? kMaxNameTries : 1) && out < 0; ++attempt) {
    used = NameWithTry(name, attempt);
    out = openat(directory, used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; another error would meet the next name as well.
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    if (taken != nullptr) *taken = errno == EEXIST;
    error = (folder / used).string() + ": cannot create the file: " + std::strerror(errno);
    close(directory);
    return false;
  }
  int failure = 0;
  if (!kv::image::WriteAll(out, bytes.data(), bytes.size()) || fsync(out) != 0) failure = errno;
  close(out);
  if (failure == 0 && fsync(directory) != 0) failure = errno;
  if (failure != 0) {
    // O_EXCL ensured that this call made the file, so no older file can be removed here.
    unlinkat(directory, used.c_str(), 0);
    error = (folder / used).string() + ": cannot write the file: " + std::strerror(failure);
  } else {
    written = folder / used;
  }
  close(directory);
  return failure == 0;
}

}  // namespace kv::cli
