// The platform library: module directories, library loading and lookup, and
// the platform facts of the image (Windows directory, platform id).
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "image/guarded.h"
#include "image/image.h"
#include "image/modules.h"
#include "image/paths.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/platform_lib.h"

namespace fs = std::filesystem;

namespace {

uint32_t CopyOut(const std::string& text, char* buffer, uint32_t bufferSize) {
  if (!buffer || text.size() + 1 > bufferSize) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

// The object that holds an address, as it was loaded (symbolic links kept).
fs::path ObjectOf(const void* address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  std::error_code ec;
  return fs::absolute(info.dli_fname, ec).lexically_normal();
}

bool InsideAllowedFolder(const fs::path& folder) {
  for (const fs::path& allowed : kv::image::AllowedHostDirectories())
    if (folder.lexically_normal() == allowed) return true;
  return false;
}

}  // namespace

extern "C" {

KV_EXPORT int32_t gvGetModuleDirectory(const char* moduleName, char* buffer, uint32_t bufferSize) {
  if (!moduleName || !buffer || bufferSize == 0) return 0;
  void* caller = __builtin_return_address(0);
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    std::string fileName = kv::image::MapLibraryName(moduleName);
    fs::path module;
    if (fileName == "libkelvorn.so") {
      // The engine asks for its own folder: the object that called us is the
      // engine, whichever copy of it this is.
      fs::path callerObject = ObjectOf(caller);
      if (callerObject.filename() == fileName) module = callerObject;
    }
    if (module.empty()) module = kv::image::LoadedModulePath(fileName);
    if (module.empty() && fileName == "libkelvorn.so") {
      // The engine linked into a program: its companions lie beside ours.
      module = ObjectOf(reinterpret_cast<const void*>(&gvGetModuleDirectory));
    }
    if (module.empty()) return 0;
    fs::path folder = module.parent_path();
    if (fileName == "libkelvorn.so") kv::image::RememberEngineDirectory(folder);
    return CopyOut(folder.string(), buffer, bufferSize) != 0 ? 1 : 0;
  });
}

KV_EXPORT ModuleHandle gvLoadLibrary(const char* path) {
  if (!path || !*path) return nullptr;
  return kv::image::Guarded<ModuleHandle>(nullptr, [&]() -> ModuleHandle {
    std::string text(path);
    size_t split = text.find_last_of("\\/");
    std::string name = split == std::string::npos ? text : text.substr(split + 1);
    fs::path folder = split == std::string::npos ? kv::image::EngineDirectory() : fs::path(text.substr(0, split));
    // Code is loaded only from the host's own folders, never from the image.
    if (folder.empty() || !folder.is_absolute() || !InsideAllowedFolder(folder)) return nullptr;
    fs::path file = folder / kv::image::MapLibraryName(name);
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  });
}

KV_EXPORT void gvFreeLibrary(ModuleHandle module) {
  if (module) dlclose(module);
}

KV_EXPORT void* gvGetProcAddress(ModuleHandle module, const char* procedureName) {
  if (!module || !procedureName) return nullptr;
  return dlsym(module, procedureName);
}

KV_EXPORT int32_t gvGetUniqueFileName(const char* directory, const char* prefix, char* buffer) {
  kv::image::Image* image = kv::image::Current();
  if (!image || !directory || !buffer) return 0;
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    kv::image::ResolvedPath folder;
    if (kv::image::ResolvePath(*image, directory, kv::image::Resolve::kExisting, folder) !=
            kv::image::PathStatus::kOk ||
        !folder.directory || folder.host)
      return 0;
    std::string base = std::string(directory);
    if (!base.empty() && base.back() != '\\') base += '\\';
    std::string start = prefix ? std::string(prefix).substr(0, 3) : std::string();
    // GetTempFileName's shape: up to three prefix letters, four hex digits, .TMP.
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
    for (unsigned i = 0; i < 0x10000; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "%s%04X.TMP", start.c_str(), (seed + i) & 0xFFFF);
      std::string candidate = base + name;
      if (candidate.size() > 1023) return 0;
      kv::image::ResolvedPath probe;
      if (kv::image::ResolvePath(*image, candidate, kv::image::Resolve::kCreatable, probe) ==
          kv::image::PathStatus::kNotFound) {
        std::strcpy(buffer, name);
        return 1;
      }
    }
    return 0;
  });
}

KV_EXPORT int32_t gvGetLongPathName(const char* path, char* buffer) {
  kv::image::Image* image = kv::image::Current();
  if (!image || !path || !buffer) return 0;
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    std::string longForm;
    if (kv::image::LongPathName(*image, path, longForm) != kv::image::PathStatus::kOk) return 0;
    return CopyOut(longForm, buffer, 1024) != 0 ? 1 : 0;
  });
}

KV_EXPORT uint32_t gvGetWindowsDirectory(char* buffer, uint32_t bufferSize) {
  kv::image::Image* image = kv::image::Current();
  if (!image) return 0;
  const std::string& folder = image->profile().windowsDirectory;
  // As Windows: a buffer too small gets nothing and the size it needs.
  if (!buffer || folder.size() + 1 > bufferSize) return static_cast<uint32_t>(folder.size() + 1);
  return CopyOut(folder, buffer, bufferSize);
}

KV_EXPORT int32_t gvGetPlatformId(void) {
  kv::image::Image* image = kv::image::Current();
  return image ? image->profile().platformId : 2;
}

}  // extern "C"
