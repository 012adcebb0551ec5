// Library and module calls. Windows names are mapped to this platform's
// files; "kernel32.dll" is this library itself, which carries the two
// kernel32 procedures the engine looks up (GetVersionExW, GetNativeSystemInfo).
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "image/guarded.h"
#include "image/image.h"
#include "image/modules.h"
#include "image/paths.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace fs = std::filesystem;

namespace {

fs::path ThisLibrary() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<const void*>(&ThisLibrary), &info) || !info.dli_fname) return {};
  return fs::path(info.dli_fname);
}

std::string FileNameOf(const std::string& path) {
  size_t split = path.find_last_of("\\/");
  return split == std::string::npos ? path : path.substr(split + 1);
}

bool IsKernel32(const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "kernel32.dll" || lower == "kernel32";
}

ModuleHandle LoadByName(const char* fileName) {
  if (!fileName || !*fileName) return nullptr;
  std::string text(fileName);
  std::string name = FileNameOf(text);
  if (IsKernel32(name)) {
    fs::path self = ThisLibrary();
    return self.empty() ? nullptr : dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  fs::path folder;
  if (name.size() != text.size()) {
    folder = fs::path(text.substr(0, text.size() - name.size() - 1)).lexically_normal();
  } else {
    folder = kv::image::EngineDirectory();
    if (folder.empty()) folder = ThisLibrary().parent_path();
  }
  // Code is loaded only from the host's own folders, never from the image.
  bool allowed = folder == ThisLibrary().parent_path();
  for (const fs::path& host : kv::image::AllowedHostDirectories()) allowed = allowed || folder == host;
  if (!allowed || !folder.is_absolute()) return nullptr;
  return dlopen((folder / kv::image::MapLibraryName(name)).c_str(), RTLD_NOW | RTLD_LOCAL);
}

uint32_t CopyTruncated(const std::string& text, char* buffer, uint32_t bufferSize) {
  if (!buffer || bufferSize == 0) return 0;
  if (text.size() + 1 > bufferSize) {
    // As Windows: the truncated text and the buffer size; we still end it with a zero.
    std::memcpy(buffer, text.data(), bufferSize - 1);
    buffer[bufferSize - 1] = '\0';
    return bufferSize;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

}  // namespace

extern "C" {

KV_EXPORT ModuleHandle wxLoadLibrary(const char* fileName) {
  return kv::image::Guarded<ModuleHandle>(nullptr, [&] { return LoadByName(fileName); });
}

KV_EXPORT ModuleHandle wxLoadLibraryEx(const char* fileName, void* /*reserved*/, uint32_t /*flags*/) {
  return kv::image::Guarded<ModuleHandle>(nullptr, [&] { return LoadByName(fileName); });
}

KV_EXPORT void wxFreeLibrary(ModuleHandle module) {
  if (module) dlclose(module);
}

KV_EXPORT void* wxGetProcAddress(ModuleHandle module, const char* procedureName) {
  if (!module || !procedureName) return nullptr;
  return dlsym(module, procedureName);
}

KV_EXPORT ModuleHandle wxGetModuleHandle(const char* moduleName) {
  return kv::image::Guarded<ModuleHandle>(nullptr, [&]() -> ModuleHandle {
    if (!moduleName) return dlopen(nullptr, RTLD_NOW);
    std::string name = FileNameOf(moduleName);
    ModuleHandle handle;
    if (IsKernel32(name)) {
      fs::path self = ThisLibrary();
      handle = self.empty() ? nullptr : dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD);
    } else {
      handle = dlopen(kv::image::MapLibraryName(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    // GetModuleHandle takes no reference: the module stays loaded by whoever
    // loaded it, and the handle stays valid while it does.
    if (handle) dlclose(handle);
    return handle;
  });
}

KV_EXPORT uint32_t wxGetModuleFileName(ModuleHandle module, char* buffer, uint32_t bufferSize) {
  return kv::image::Guarded<uint32_t>(0, [&]() -> uint32_t {
    std::string path;
    if (!module) {
      kv::image::Image* image = kv::image::Current();
      if (image && !image->profile().hostExecutable.empty()) path = image->profile().hostExecutable;
      else path = kv::image::HostExecutablePath().string();
    } else {
      struct link_map* map = nullptr;
      if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return 0;
      path = map->l_name && *map->l_name ? map->l_name : kv::image::HostExecutablePath().string();
    }
    if (path.empty()) return 0;
    return CopyTruncated(path, buffer, bufferSize);
  });
}

}  // extern "C"
