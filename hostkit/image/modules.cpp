#include "image/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "image/fd.h"
#include "image/image.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/sigdb_format.h"

namespace kv::image {

namespace fs = std::filesystem;

namespace {

struct NameMapping {
  const char* windowsName;
  const char* fileName;
};

constexpr NameMapping kLibraryNames[] = {
    {"osmerik.dll", "libosmerik.so"},   {"dravello.dll", "libdravello.so"},
    {"pumerast.dll", "libpumerast.so"}, {"moltrave2.dll", "libmoltrave2.so"},
    {"gorvandt.dll", "libgorvandt.so"}, {"wexlund.dll", "libwexlund.so"},
    {"kelvorn.dll", "libkelvorn.so"},   {"kernel32.dll", "libwexlund.so"},
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::mutex engineMutex;

// "/a/b/" and "/a/b" name the same folder; the containment test wants the latter.
fs::path WithoutTrailingSeparator(fs::path path) {
  path = path.lexically_normal();
  if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}
fs::path rememberedEngineDirectory;
std::vector<fs::path> hostAllowed;
// The sealed copy of the host's signature database, or -1, and its bytes
// mapped (null when it could not be mapped).
int signatureSnapshot = -1;
std::shared_ptr<const SignatureSnapshotBytes> signatureBytes;

}  // namespace

std::string MapLibraryName(std::string_view windowsName) {
  for (const auto& mapping : kLibraryNames)
    if (EqualsNoCase(windowsName, mapping.windowsName)) return mapping.fileName;
  return std::string(windowsName);
}

fs::path LoadedModulePath(const std::string& fileName) {
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return {};
  struct link_map* map = nullptr;
  fs::path path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) {
    std::error_code ec;
    path = fs::absolute(map->l_name, ec).lexically_normal();
  }
  dlclose(handle);
  return path;
}

fs::path EngineDirectory() {
  fs::path engine = LoadedModulePath("libkelvorn.so");
  if (!engine.empty()) return engine.parent_path();
  std::lock_guard<std::mutex> lock(engineMutex);
  return rememberedEngineDirectory;
}

void RememberEngineDirectory(const fs::path& directory) {
  std::lock_guard<std::mutex> lock(engineMutex);
  rememberedEngineDirectory = WithoutTrailingSeparator(directory);
}

fs::path HostExecutablePath() {
  // A process keeps its executable: read once, for every path resolved after.
  static const fs::path executable = [] {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n <= 0 ? fs::path() : fs::path(std::string(buffer, static_cast<size_t>(n)));
  }();
  return executable;
}

void AllowHostDirectory(const fs::path& directory) {
  std::error_code ec;
  fs::path normal = WithoutTrailingSeparator(fs::absolute(directory, ec));
  if (ec || normal.empty()) return;
  std::lock_guard<std::mutex> lock(engineMutex);
  hostAllowed.push_back(normal);
}

std::vector<fs::path> AllowedHostDirectories() {
  std::vector<fs::path> folders;
  fs::path engine = EngineDirectory();
  if (!engine.empty()) folders.push_back(engine);
  {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (!rememberedEngineDirectory.empty() && rememberedEngineDirectory != engine)
      folders.push_back(rememberedEngineDirectory);
    folders.insert(folders.end(), hostAllowed.begin(), hostAllowed.end());
  }
  fs::path executable = HostExecutablePath();
  if (!executable.empty()) folders.push_back(executable.parent_path());
  return folders;
}

namespace {

std::string SnapshotError() {
  return std::string("cannot hold the signature database in memory: ") + std::strerror(errno);
}

// A new, empty memory file for the database, or -1 with the reason in error.
int NewSnapshot(std::string& error) {
  int fd = memfd_create(kv::sigdb::kDatabaseFileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) error = SnapshotError();
  return fd;
}

// The sealed copy's size bytes in one read-only mapping, its pages mapped at
// once; null when it cannot be mapped, and the copy is read through its path.
std::shared_ptr<const SignatureSnapshotBytes> MapSnapshot(int fd, size_t size) {
  auto bytes = std::make_shared<SignatureSnapshotBytes>();
  if (size == 0) return bytes;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  bytes->data = static_cast<const unsigned char*>(mapped);
  bytes->size = size;
  return bytes;
}

// Sealed, so that neither this process nor one it forks can change what the
// engine reads after the host chose it; then the copy in use.
bool SealAndKeep(int fd, size_t size, std::string& error) {
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    error = SnapshotError();
    close(fd);
    return false;
  }
  std::shared_ptr<const SignatureSnapshotBytes> bytes = MapSnapshot(fd, size);
  std::lock_guard<std::mutex> lock(engineMutex);
  if (signatureSnapshot >= 0) close(signatureSnapshot);
  signatureSnapshot = fd;
  signatureBytes = std::move(bytes);
  return true;
}

// Copies size bytes of source from its start into target, in the kernel when
// it can; false when source ends sooner or a copy fails.
bool CopyFromStart(int source, int target, size_t size) {
  off_t offset = 0;
  bool inKernel = true;
  while (static_cast<size_t>(offset) < size) {
    const size_t left = size - static_cast<size_t>(offset);
    if (inKernel) {
      ssize_t n = sendfile(target, source, &offset, left);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      inKernel = false;  // a file the kernel cannot send from: read and write
      errno = 0;
    }
    char buffer[64 * 1024];
    ssize_t n = pread(source, buffer, std::min(left, sizeof buffer), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(target, buffer, static_cast<size_t>(n))) return false;
    offset += n;
  }
  return true;
}

}  // namespace

bool UseSignatureSnapshot(const void* bytes, size_t size, std::string& error) {
  int fd = NewSnapshot(error);
  if (fd < 0) return false;
  if (!WriteAll(fd, static_cast<const char*>(bytes), size)) {
    error = SnapshotError();
    close(fd);
    return false;
  }
  return SealAndKeep(fd, size, error);
}

bool UseSignatureSnapshotOf(int descriptor, std::string& error) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) {
    error = std::string("cannot read the signature database: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "the signature database is not a regular file";
    return false;
  }
  int fd = NewSnapshot(error);
  if (fd < 0) return false;
  // What the file held when it was looked at; a file that shrinks meanwhile
  // is refused rather than cut.
  errno = 0;
  if (!CopyFromStart(descriptor, fd, static_cast<size_t>(st.st_size))) {
    error = errno != 0 ? std::string("cannot read the signature database: ") + std::strerror(errno)
                       : std::string("the signature database changed while it was read");
    close(fd);
    return false;
  }
  return SealAndKeep(fd, static_cast<size_t>(st.st_size), error);
}

fs::path SignatureSnapshotFor(const fs::path& folder, const std::string& name) {
  if (name != kv::sigdb::kDatabaseFileName) return {};
  int fd;
  {
    std::lock_guard<std::mutex> lock(engineMutex);
    fd = signatureSnapshot;
  }
  if (fd < 0) return {};
  fs::path executable = HostExecutablePath();
  if (folder != EngineDirectory() && (executable.empty() || folder != executable.parent_path())) return {};
  // Opened through /proc, each open gets a position of its own.
  return fs::path("/proc/self/fd") / std::to_string(fd);
}

SignatureSnapshotBytes::~SignatureSnapshotBytes() {
  if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
}

std::shared_ptr<const SignatureSnapshotBytes> SignatureSnapshotAt(std::string_view path) {
  // Most paths asked about are no database: their last name says so first.
  const std::string_view name = kv::sigdb::kDatabaseFileName;
  if (path.size() <= name.size() || !path.ends_with(name)) return nullptr;
  if (const char before = path[path.size() - name.size() - 1]; before != '/' && before != '\\') return nullptr;
  std::shared_ptr<const SignatureSnapshotBytes> bytes;
  {
    std::lock_guard<std::mutex> lock(engineMutex);
    bytes = signatureBytes;
  }
  if (!bytes) return nullptr;
  // The same folders, compared the same way, as a host path's lookup.
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  const fs::path normal = fs::path(text).lexically_normal();
  if (SignatureSnapshotFor(normal.parent_path(), normal.filename().string()).empty()) return nullptr;
  return bytes;
}

}  // namespace kv::image

extern "C" KV_EXPORT int32_t KvUseSignatureDatabase(const void* bytes, uint32_t size, char* errorText,
                                                    uint32_t errorSize) {
  std::string error;
  if (bytes == nullptr && size != 0) error = "no database bytes given";
  else if (kv::image::UseSignatureSnapshot(bytes, size, error)) return 1;
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}

extern "C" KV_EXPORT int32_t KvUseSignatureDatabaseFile(int32_t descriptor, char* errorText, uint32_t errorSize) {
  std::string error;
  if (kv::image::UseSignatureSnapshotOf(descriptor, error)) return 1;
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}
