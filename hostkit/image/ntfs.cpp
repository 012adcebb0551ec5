#include "image/ntfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "image/fd.h"

namespace kv::image {

namespace {

// statfs's f_type of every FUSE file system; ntfs-3g is one.
constexpr long kFuseMagic = 0x65735546;
constexpr const char* kAttributesName = "system.ntfs_attrib";
constexpr const char* kShortNameName = "system.ntfs_dos_name";
// An 8.3 name with its dot is 12 characters; ntfs-3g gives it in UTF-8.
constexpr size_t kMaxShortNameBytes = 64;

// The descriptor's file by its /proc name, for the calls that take a path;
// "" unless it is a regular file or a folder (a link there would be
// followed).
std::string ProcName(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return "";
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

bool OnNtfs3g(int folder) {
  struct statfs fs;
  return fstatfs(folder, &fs) == 0 && fs.f_type == kFuseMagic && NtfsAttributes(folder).has_value();
}

std::optional<uint32_t> NtfsAttributes(int fd) {
  std::string name = ProcName(fd);
  uint32_t attributes = 0;
  // ntfs-3g gives the attributes in the machine's byte order.
  if (name.empty() || getxattr(name.c_str(), kAttributesName, &attributes, sizeof attributes) != sizeof attributes)
    return std::nullopt;
  return attributes;
}

bool SetNtfsAttributes(int fd, uint32_t attributes) {
  std::string name = ProcName(fd);
  return !name.empty() && setxattr(name.c_str(), kAttributesName, &attributes, sizeof attributes, 0) == 0;
}

std::string NtfsShortName(int folder, const std::string& name) {
  Fd entry(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  std::string proc = ProcName(entry.get());
  if (proc.empty()) return "";
  char buffer[kMaxShortNameBytes];
  ssize_t length = getxattr(proc.c_str(), kShortNameName, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

}  // namespace kv::image
