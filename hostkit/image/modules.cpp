#include "image/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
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
// The host's chosen signature database (null when none was chosen), and the
// sealed memory file that serves it by a path once one was asked for (-1
// until then).
std::shared_ptr<const ChosenSignatureDatabase> chosenDatabase;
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

void Choose(std::shared_ptr<const ChosenSignatureDatabase> chosen) {
  std::lock_guard<std::mutex> lock(engineMutex);
  if (signatureSnapshot >= 0) close(signatureSnapshot);
  signatureSnapshot = -1;
  chosenDatabase = std::move(chosen);
}

// Reads what the file open as descriptor holds from its start, up to its
// length now, into the memory file fd; false when it cannot be read.
bool CopyFileInto(int descriptor, int fd) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) return false;
  unsigned char block[16 * 1024];
  off_t done = 0;
  while (done < st.st_size) {
    const size_t wanted = static_cast<size_t>(std::min<off_t>(st.st_size - done, sizeof block));
    const ssize_t n = ReadAt(descriptor, block, wanted, done);
    if (n < 0) return false;
    if (n == 0) break;  // shorter now than when looked at: what it holds
    if (!WriteAll(fd, block, static_cast<size_t>(n))) return false;
    done += n;
  }
  return true;
}

// A sealed memory file holding the chosen database's bytes, for what reads
// it by a path; -1 when it cannot be made.
int SealedFileOf(const ChosenSignatureDatabase& chosen) {
  int fd = memfd_create(kv::sigdb::kDatabaseFileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const bool filled = chosen.descriptor >= 0 ? CopyFileInto(chosen.descriptor, fd)
                                             : chosen.size == 0 || WriteAll(fd, chosen.data, chosen.size);
  if (!filled || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether name in folder is read as the chosen database: the database's
// name, in the engine's folder or the host executable's, once one was chosen.
bool NamesTheChosenDatabase(const fs::path& folder, const std::string& name) {
  if (name != kv::sigdb::kDatabaseFileName) return false;
  {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (!chosenDatabase) return false;
  }
  fs::path executable = HostExecutablePath();
  return folder == EngineDirectory() || (!executable.empty() && folder == executable.parent_path());
}

}  // namespace

bool UseSignatureSnapshot(const void* bytes, size_t size, std::string& error) {
  auto copy = std::make_shared<ChosenSignatureDatabase>();
  if (size != 0) {
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) {
      error = SnapshotError();
      return false;
    }
    copy->data = static_cast<const unsigned char*>(mapped);
    copy->size = size;
    std::memcpy(mapped, bytes, size);
    // Read-only from now on, so that nothing in this process or one it forks
    // changes what the engine reads after the host chose it.
    if (mprotect(mapped, size, PROT_READ) != 0) {
      error = SnapshotError();
      return false;
    }
  }
  Choose(std::move(copy));
  return true;
}

bool UseSignatureDatabaseFile(int descriptor, std::string& error) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) {
    error = std::string("cannot read the signature database: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "the signature database is not a regular file";
    return false;
  }
  auto chosen = std::make_shared<ChosenSignatureDatabase>();
  chosen->descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (chosen->descriptor < 0) {
    error = std::string("cannot keep the signature database open: ") + std::strerror(errno);
    return false;
  }
  Choose(std::move(chosen));
  return true;
}

std::shared_ptr<const ChosenSignatureDatabase> ChosenDatabase() {
  std::lock_guard<std::mutex> lock(engineMutex);
  return chosenDatabase;
}

fs::path SignatureSnapshotFor(const fs::path& folder, const std::string& name) {
  if (!NamesTheChosenDatabase(folder, name)) return {};
  std::lock_guard<std::mutex> lock(engineMutex);
  if (!chosenDatabase) return {};
  // Made on the first ask: the engine reads the database through the file
  // access library, and most runs never name it by a path.
  if (signatureSnapshot < 0) signatureSnapshot = SealedFileOf(*chosenDatabase);
  // Without that file the path names nothing, so a lookup finds no file
  // rather than the one on disk. Opened through /proc, each open gets a
  // position of its own.
  return fs::path("/proc/self/fd") / (signatureSnapshot >= 0 ? std::to_string(signatureSnapshot) : "none");
}

ChosenSignatureDatabase::~ChosenSignatureDatabase() {
  if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
  if (descriptor >= 0) close(descriptor);
}

std::shared_ptr<const ChosenSignatureDatabase> ChosenDatabaseAt(std::string_view path) {
  static_assert(std::string_view(kv::sigdb::kDatabaseFileName) == "ferrunal.dat");
  if (!EndsInDatabaseName(path)) return nullptr;
  // The same folders, compared the same way, as a host path's lookup.
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  const fs::path normal = fs::path(text).lexically_normal();
  if (!NamesTheChosenDatabase(normal.parent_path(), normal.filename().string())) return nullptr;
  return ChosenDatabase();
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
  if (kv::image::UseSignatureDatabaseFile(descriptor, error)) return 1;
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}
