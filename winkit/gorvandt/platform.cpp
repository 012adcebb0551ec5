// The platform library over the live Windows system: module directories,
// library loading and lookup, unique names, long paths, the Windows directory.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "kelvorn/companion/platform_lib.h"

namespace {

// The path without its last component, or false when it has none.
bool DirectoryOf(char* path) {
  char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return false;
  if (slash == path + 2 && path[1] == ':') ++slash;  // "C:\" keeps its backslash
  *slash = '\0';
  return true;
}

}  // namespace

extern "C" {

int32_t gvGetModuleDirectory(const char* moduleName, char* buffer, uint32_t bufferSize) {
  if (moduleName == nullptr || buffer == nullptr || bufferSize == 0) return 0;
  buffer[0] = '\0';
  HMODULE module = GetModuleHandleA(moduleName);
  if (module == nullptr) return 0;
  DWORD length = GetModuleFileNameA(module, buffer, bufferSize);
  // A name cut to the buffer would name another folder.
  if (length == 0 || length >= bufferSize || !DirectoryOf(buffer)) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

ModuleHandle gvLoadLibrary(const char* path) {
  if (path == nullptr) return nullptr;
  // A full path: its own folder is searched for what it imports, not the host's.
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void gvFreeLibrary(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void* gvGetProcAddress(ModuleHandle module, const char* procedureName) {
  if (module == nullptr || procedureName == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), procedureName));
}

int32_t gvGetUniqueFileName(const char* directory, const char* prefix, char* buffer) {
  if (directory == nullptr || buffer == nullptr) return 0;
  DWORD attributes = GetFileAttributesA(directory);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return 0;
  size_t directoryLength = std::strlen(directory);
  bool separator = directoryLength > 0 && directory[directoryLength - 1] == '\\';
  char start[4] = {};
  if (prefix != nullptr) std::strncpy(start, prefix, 3);
  // GetTempFileName's shape, without creating the file: the caller creates it.
  unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u + GetTickCount();
  for (unsigned i = 0; i < 0x10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s%04X.TMP", start, (seed + i) & 0xFFFF);
    char candidate[MAX_PATH * 4];
    int length = std::snprintf(candidate, sizeof(candidate), "%s%s%s", directory, separator ? "" : "\\", name);
    if (length < 0 || length > 1023) return 0;
    if (GetFileAttributesA(candidate) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
      std::strcpy(buffer, name);
      return 1;
    }
  }
  return 0;
}

int32_t gvGetLongPathName(const char* path, char* buffer) {
  if (path == nullptr || buffer == nullptr) return 0;
  DWORD length = GetLongPathNameA(path, buffer, 1024);
  if (length == 0 || length >= 1024) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

uint32_t gvGetWindowsDirectory(char* buffer, uint32_t bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  UINT length = GetWindowsDirectoryA(buffer, bufferSize);
  if (length == 0 || length >= bufferSize) {
    buffer[0] = '\0';
    return 0;
  }
  if (length > 3 && buffer[length - 1] == '\\') buffer[--length] = '\0';
  return length;
}

int32_t gvGetPlatformId(void) {
  // Every system this build runs on is of the NT family.
  return 2;
}

}  // extern "C"
