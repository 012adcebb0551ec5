#include "image/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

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
// The sealed copy of the host's signature database, or -1.
int signatureSnapshot = -1;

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
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buffer, static_cast<size_t>(n)));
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

bool UseSignatureSnapshot(const void* bytes, size_t size, std::string& error) {
  // Sealed, so that neither this process nor one it forks can change what the
  // engine reads after the host checked it.
  int fd = memfd_create(kv::sigdb::kDatabaseFileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = std::string("cannot hold the signature database in memory: ") + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, static_cast<const char*>(bytes) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != size || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    error = std::string("cannot hold the signature database in memory: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(engineMutex);
  if (signatureSnapshot >= 0) close(signatureSnapshot);
  signatureSnapshot = fd;
  return true;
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

}  // namespace kv::image

extern "C" KV_EXPORT int32_t KvUseSignatureDatabase(const void* bytes, uint32_t size, char* errorText,
                                                    uint32_t errorSize) {
  std::string error;
  if (bytes == nullptr && size != 0) error = "no database bytes given";
  else if (kv::image::UseSignatureSnapshot(bytes, size, error)) return 1;
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}
