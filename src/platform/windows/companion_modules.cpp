// Loading the platform library and the native runtime from the folder of
// kelvorn.dll, and releasing them when the host unloads kelvorn.dll.
#include "platform/windows/companion_modules.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace kv::platform {
namespace {

const wchar_t* const kPlatformLibraryFile = L"gorvandt.dll";
const wchar_t* const kNativeRuntimeFile = L"wexlund.dll";
// The longest path Win32 knows, in UTF-16 units.
constexpr DWORD kLongestPath = 32768;

struct CompanionModules {
  HMODULE platformLibrary = nullptr;
  HMODULE nativeRuntime = nullptr;
};

CompanionModules modules;
std::once_flag modulesLoaded;

// The folder of this module (kelvorn.dll) with its trailing backslash; empty
// when it cannot be told. UTF-16, so a folder outside the ANSI code page works.
std::wstring EngineFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&EngineFolder), &self))
    return std::wstring();
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    // A name cut to the buffer would name another folder: grow and ask again.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= kLongestPath) return std::wstring();
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

HMODULE LoadBesideEngine(const std::wstring& folder, const wchar_t* file) {
  try {
    // A full path: its own folder, not the host's, is searched for what it imports.
    return LoadLibraryExW((folder + file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  } catch (...) {
    return nullptr;
  }
}

void LoadCompanionModules() {
  std::wstring folder;
  try {
    folder = EngineFolder();
  } catch (...) {
    return;  // out of memory: the engine does not start
  }
  if (folder.empty()) return;
  HMODULE platformLibrary = LoadBesideEngine(folder, kPlatformLibraryFile);
  HMODULE nativeRuntime = LoadBesideEngine(folder, kNativeRuntimeFile);
  // One without the other would start an engine that fails halfway.
  if (platformLibrary == nullptr || nativeRuntime == nullptr) {
    if (platformLibrary != nullptr) FreeLibrary(platformLibrary);
    if (nativeRuntime != nullptr) FreeLibrary(nativeRuntime);
    return;
  }
  modules.platformLibrary = platformLibrary;
  modules.nativeRuntime = nativeRuntime;
}

HMODULE ModuleOf(Companion companion) {
  std::call_once(modulesLoaded, LoadCompanionModules);
  return companion == Companion::kPlatformLibrary ? modules.platformLibrary : modules.nativeRuntime;
}

void* Found(HMODULE module, const char* procedure) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, procedure));
}

}  // namespace

void* CompanionProcedure(Companion companion, uint16_t ordinal) {
  return Found(ModuleOf(companion), MAKEINTRESOURCEA(ordinal));
}

void* CompanionProcedure(Companion companion, const char* name) {
  return name == nullptr ? nullptr : Found(ModuleOf(companion), name);
}

}  // namespace kv::platform

// The companions go when the host unloads kelvorn.dll; at process exit
// (reserved not null) nothing is released, as Windows asks.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  using kv::platform::modules;
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    if (modules.nativeRuntime != nullptr) FreeLibrary(modules.nativeRuntime);
    if (modules.platformLibrary != nullptr) FreeLibrary(modules.platformLibrary);
    modules = {};
  }
  return TRUE;
}
