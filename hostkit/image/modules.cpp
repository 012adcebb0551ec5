#include "image/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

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

}  // namespace kv::image
