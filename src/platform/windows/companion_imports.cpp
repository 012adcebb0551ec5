// The platform library's and the native runtime's procedures inside
// kelvorn.dll: each forwards to the companion's own, found by the ordinal or
// the name the engine imports it by, in the companions loaded from the
// engine's folder. Without them each answers as a failed call would, and
// LibInit fails at its first step (the module directory).
#include <type_traits>
#include <utility>

#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "platform/windows/companion_modules.h"

namespace {

using kv::platform::Companion;
using kv::platform::CompanionProcedure;
// An ordinal has a meaning only together with its companion: 12 is gvGetUniqueFileName in the
// platform library and wxGetSystemDirectory in the native runtime. With the wrong constant a
// lookup could still find a procedure, and the cast in Bound would hide the mismatch.
constexpr Companion kPlatform = Companion::kPlatformLibrary;
constexpr Companion kRuntime = Companion::kNativeRuntime;

// The companion's procedure with the type of Declared, the declaration it
// stands in for; found once.
template <auto Declared, typename Key>
decltype(Declared) Bound(Companion companion, Key key) {
  // Each wrapper's Declared gives it an instantiation of Bound, and so a static, of its own. The
  // first call looks the procedure up; later calls ignore companion and key. A null is kept as
  // well, so a procedure missing at the first call stays missing while the engine is loaded. Two
  // wrappers with the same Declared and Key type would share the first one's pointer.
  static const auto procedure = reinterpret_cast<decltype(Declared)>(CompanionProcedure(companion, key));
  return procedure;
}

// Calls procedure with arguments, or gives failure when it is missing.
template <typename Procedure, typename Failure, typename... Arguments>
auto Forward(Procedure procedure, Failure failure, Arguments... arguments) {
  using Result = std::invoke_result_t<Procedure, Arguments...>;
  // The cast gives both returns the one type that auto needs, turning 0, -1 or nullptr into the
  // procedure's own result type. For a void procedure it is a cast to void, which discards the
  // value, so gvFreeLibrary can pass 0. On this path the caller's output buffers stay as they
  // were.
  if (procedure == nullptr) return static_cast<Result>(failure);
  return procedure(arguments...);
}

template <auto Declared, typename Key, typename Failure, typename... Arguments>
auto Call(Companion companion, Key key, Failure failure, Arguments... arguments) {
  // The wrapper names Declared and the rest is deduced: uint16_t{5} makes Key uint16_t, a quoted
  // name makes it const char*. A bare 5 would arrive as int, so the ordinals spell out their type.
  return Forward(Bound<Declared>(companion, key), failure, arguments...);
}

}  // namespace

extern "C" {

// ---- the platform library, by ordinal ----

int32_t gvGetModuleDirectory(const char* moduleName, char* buffer, uint32_t bufferSize) {
  return Call<&gvGetModuleDirectory>(kPlatform, uint16_t{1}, 0, moduleName, buffer, bufferSize);
}

ModuleHandle gvLoadLibrary(const char* path) {
  return Call<&gvLoadLibrary>(kPlatform, uint16_t{5}, nullptr, path);
}

void gvFreeLibrary(ModuleHandle module) { Call<&gvFreeLibrary>(kPlatform, uint16_t{6}, 0, module); }

void* gvGetProcAddress(ModuleHandle module, const char* procedureName) {
  return Call<&gvGetProcAddress>(kPlatform, uint16_t{7}, nullptr, module, procedureName);
}

int32_t gvGetUniqueFileName(const char* directory, const char* prefix, char* buffer) {
  return Call<&gvGetUniqueFileName>(kPlatform, uint16_t{12}, 0, directory, prefix, buffer);
}

int32_t gvGetLongPathName(const char* path, char* buffer) {
  return Call<&gvGetLongPathName>(kPlatform, uint16_t{13}, 0, path, buffer);
}

uint32_t gvGetWindowsDirectory(char* buffer, uint32_t bufferSize) {
  return Call<&gvGetWindowsDirectory>(kPlatform, uint16_t{14}, 0, buffer, bufferSize);
}

int32_t gvGetPlatformId(void) { return Call<&gvGetPlatformId>(kPlatform, uint16_t{15}, 0); }

// ---- the native runtime, by ordinal ----

int32_t wxFileExists(const char* path, int32_t mode) {
  // The failure is -1 here and in _chmod, while wxSetFileAttributes and wxMoveFileEx fail with 0;
  // a caller has to test each by its own convention.
  return Call<&wxFileExists>(kRuntime, uint16_t{2}, -1, path, mode);
}

uint32_t wxGetSystemDirectory(char* buffer, uint32_t bufferSize) {
  return Call<&wxGetSystemDirectory>(kRuntime, uint16_t{12}, 0, buffer, bufferSize);
}

ModuleHandle wxLoadLibrary(const char* fileName) {
  return Call<&wxLoadLibrary>(kRuntime, uint16_t{13}, nullptr, fileName);
}

uint16_t wxGetVersionEx(WxOsVersionInfo* info) { return Call<&wxGetVersionEx>(kRuntime, uint16_t{14}, 0, info); }

ModuleHandle wxLoadLibraryEx(const char* fileName, void* reserved, uint32_t flags) {
  return Call<&wxLoadLibraryEx>(kRuntime, uint16_t{15}, nullptr, fileName, reserved, flags);
}

void wxFreeLibrary(ModuleHandle module) { Call<&wxFreeLibrary>(kRuntime, uint16_t{17}, 0, module); }

void* wxGetProcAddress(ModuleHandle module, const char* procedureName) {
  return Call<&wxGetProcAddress>(kRuntime, uint16_t{18}, nullptr, module, procedureName);
}

ModuleHandle wxGetModuleHandle(const char* moduleName) {
  // A null here makes CreateRepairJournal return null, and LibInit then goes on with engine id 0,
  // just as when the host has not loaded the scan-support library.
  return Call<&wxGetModuleHandle>(kRuntime, uint16_t{19}, nullptr, moduleName);
}

uint32_t wxGetModuleFileName(ModuleHandle module, char* buffer, uint32_t bufferSize) {
  return Call<&wxGetModuleFileName>(kRuntime, uint16_t{20}, 0, module, buffer, bufferSize);
}

uint32_t wxGetShortPathName(const char* path, char* buffer, uint32_t bufferSize) {
  return Call<&wxGetShortPathName>(kRuntime, uint16_t{21}, 0, path, buffer, bufferSize);
}

uint32_t wxGetFileAttributes(const char* path) {
  // 0 would read as a file with no attribute bits set, so the failure needs a value of its own.
  return Call<&wxGetFileAttributes>(kRuntime, uint16_t{25}, kInvalidAttributes, path);
}

int32_t wxWideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length,
                              char* buffer, int32_t bufferSize, const char* defaultChar, int32_t* usedDefault) {
  return Call<&wxWideCharToMultiByte>(kRuntime, uint16_t{26}, 0, codePage, flags, text, length, buffer, bufferSize,
                                      defaultChar, usedDefault);
}

uint32_t wxExpandEnvironmentStrings(const char* text, char* buffer, uint32_t bufferSize) {
  return Call<&wxExpandEnvironmentStrings>(kRuntime, uint16_t{27}, 0, text, buffer, bufferSize);
}

int32_t wxSetFileAttributes(const char* path, uint32_t attributes) {
  return Call<&wxSetFileAttributes>(kRuntime, uint16_t{28}, 0, path, attributes);
}

int32_t wxMoveFileEx(const char* source, const char* target, uint32_t flags) {
  return Call<&wxMoveFileEx>(kRuntime, uint16_t{30}, 0, source, target, flags);
}

int32_t wxFindNextFile(SearchHandle search, WxFindData* found) {
  return Call<&wxFindNextFile>(kRuntime, uint16_t{33}, 0, search, found);
}

int32_t wxFindClose(SearchHandle search) { return Call<&wxFindClose>(kRuntime, uint16_t{34}, 0, search); }

SearchHandle wxFindFirstFile(const char16_t* pattern, WxFindData* found) {
  // A failed search is -1, as with INVALID_HANDLE_VALUE on Windows, so a test against 0 would take
  // it for an open search. The pattern is UTF-16, although the other file procedures here take
  // char paths.
  return Call<&wxFindFirstFile>(kRuntime, uint16_t{35}, -1, pattern, found);
}

// ---- the native runtime, by name ----

void* mymalloc(size_t size) { return Call<&mymalloc>(kRuntime, "mymalloc", nullptr, size); }

void* mycalloc(size_t count, size_t size) { return Call<&mycalloc>(kRuntime, "mycalloc", nullptr, count, size); }

// Blocks from mymalloc and mycalloc go back through the companion that handed them out, not
// through the free of the C runtime linked into the engine.
void myfree(void* block) { Call<&myfree>(kRuntime, "myfree", 0, block); }

// When the procedure is missing, text keeps its case and the result is null rather than text, so a
// caller that uses the result must test it.
char* mystrupr(char* text) { return Call<&mystrupr>(kRuntime, "mystrupr", nullptr, text); }

int32_t _remove(const char* path) { return Call<&_remove>(kRuntime, "_remove", 0, path); }

int32_t _chmod(const char* path, int32_t permission) {
  return Call<&_chmod>(kRuntime, "_chmod", -1, path, permission);
}

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText, char* buffer,
                                 uint32_t bufferSize, const char* fileName) {
  // On failure defaultText is not copied into buffer, unlike in a working call that finds no such
  // key; buffer then holds what the caller left there.
  return Call<&GetPrivateProfileString>(kRuntime, "GetPrivateProfileString", 0, section, key, defaultText, buffer,
                                        bufferSize, fileName);
}

uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t bufferSize, const char* fileName) {
  return Call<&GetPrivateProfileSection>(kRuntime, "GetPrivateProfileSection", 0, section, buffer, bufferSize,
                                         fileName);
}

int32_t WritePrivateProfileString(const char* section, const char* key, const char* text, const char* fileName) {
  return Call<&WritePrivateProfileString>(kRuntime, "WritePrivateProfileString", 0, section, key, text, fileName);
}

int32_t WritePrivateProfileSection(const char* section, const char* entries, const char* fileName) {
  return Call<&WritePrivateProfileSection>(kRuntime, "WritePrivateProfileSection", 0, section, entries, fileName);
}

uint32_t GetProfileString(const char* section, const char* key, const char* defaultText, char* buffer,
                          uint32_t bufferSize) {
  return Call<&GetProfileString>(kRuntime, "GetProfileString", 0, section, key, defaultText, buffer, bufferSize);
}

int32_t WriteProfileString(const char* section, const char* key, const char* text) {
  return Call<&WriteProfileString>(kRuntime, "WriteProfileString", 0, section, key, text);
}

int32_t RegOpenKeyEx(RegRoot root, const char* subKey, uint32_t options, uint32_t access, RegRoot* key) {
  // Registry calls return an error code in which 0 is success, so the five wrappers from here on
  // need a non-zero failure. key is not set then, and there is nothing to close.
  return Call<&RegOpenKeyEx>(kRuntime, "RegOpenKeyEx", kErrorInvalidHandle, root, subKey, options, access, key);
}

int32_t RegEnumKeyEx(RegRoot key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                     char* className, uint32_t* classLength, void* lastWriteTime) {
  // An enumeration that runs until the result is not 0 stops at its first call, with a code other
  // than the one for no more items.
  return Call<&RegEnumKeyEx>(kRuntime, "RegEnumKeyEx", kErrorInvalidHandle, key, index, name, nameLength, reserved,
                             className, classLength, lastWriteTime);
}

int32_t RegEnumValue(RegRoot key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                     uint32_t* type, uint8_t* data, uint32_t* dataLength) {
  return Call<&RegEnumValue>(kRuntime, "RegEnumValue", kErrorInvalidHandle, key, index, name, nameLength, reserved,
                             type, data, dataLength);
}

int32_t RegQueryInfoKey(RegRoot key, char* className, uint32_t* classLength, uint32_t* reserved, uint32_t* subKeys,
                        uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
                        uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptor,
                        void* lastWriteTime) {
  // The counts and lengths stay unwritten on failure, so a caller must test the result before it
  // sizes buffers from them.
  return Call<&RegQueryInfoKey>(kRuntime, "RegQueryInfoKey", kErrorInvalidHandle, key, className, classLength,
                                reserved, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength,
                                maxValueLength, securityDescriptor, lastWriteTime);
}

int32_t RegCloseKey(RegRoot key) { return Call<&RegCloseKey>(kRuntime, "RegCloseKey", kErrorInvalidHandle, key); }

// kernel32's own MultiByteToWideChar is linked into kelvorn.dll for the C and
// C++ runtimes, so the engine's calls reach this one through the linker's
// --wrap (winkit/CMakeLists.txt).
int32_t __wrap_MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                                   char16_t* buffer, int32_t bufferSize) {
  // Declared is the plain declaration, used for its type alone; the lookup goes by the string,
  // which --wrap does not touch. A direct call to MultiByteToWideChar here would be linked back to
  // this wrapper and recurse.
  return Call<&MultiByteToWideChar>(kRuntime, "MultiByteToWideChar", 0, codePage, flags, text, length, buffer,
                                    bufferSize);
}

}  // extern "C"
