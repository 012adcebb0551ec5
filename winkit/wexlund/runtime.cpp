// The native runtime over the live Windows system. Text is 8-bit in the
// system's ANSI code page, as the Win32 "A" procedures take it.
//
// Several procedures the engine imports by name carry Win32's own names with
// this runtime's own types: they are defined here under a "Runtime" name that
// wexlund.def exports under the engine's name, and windows.h's "A"/"W" macros
// of the same names are dropped.
#include <windows.h>
#undef GetPrivateProfileString
#undef GetPrivateProfileSection
#undef WritePrivateProfileString
#undef WritePrivateProfileSection
#undef GetProfileString
#undef WriteProfileString
#undef RegOpenKeyEx
#undef RegEnumKeyEx
#undef RegEnumValue
#undef RegQueryInfoKey
// windows.h declares these five as real functions, not macros, so the runtime's own declarations
// of the same names would clash with them. Each is renamed only while the header is read. The
// matching #undef lines then give the plain names back to Win32, which the definitions below rely
// on when they call it.
#define MultiByteToWideChar RuntimeMultiByteToWideChar
#define RegCloseKey RuntimeRegCloseKey
#define GetVersionExW RuntimeGetVersionExW
#define GetNativeSystemInfo RuntimeGetNativeSystemInfo
#define _chmod Runtime_chmod
#include "kelvorn/companion/runtime.h"
#undef MultiByteToWideChar
#undef RegCloseKey
#undef GetVersionExW
#undef GetNativeSystemInfo
#undef _chmod

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/win32_files.h"
#include "kelvorn/companion/runtime.h"

namespace {

// wxGetVersionEx hands the caller's structure straight to Win32 through a cast, so the two sizes
// must agree.
static_assert(sizeof(WxOsVersionInfo) == sizeof(OSVERSIONINFOA));
// Wide text is passed by casting between char16_t and wchar_t pointers, without conversion, which
// needs units of equal width.
static_assert(sizeof(char16_t) == sizeof(wchar_t));

// Registry keys cross this interface as integers; RegOpenKeyEx makes the opposite conversion when
// it hands out an opened key.
HKEY Key(RegRoot root) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(root)); }

// This library's own folder, with its trailing backslash; empty when unknown.
std::string RuntimeDirectory() {
  // The module is found from the address of a function inside it, so the library's file name
  // doesn't matter. The reference count is left unchanged, so there is nothing to release.
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&RuntimeDirectory), &self))
    return std::string();
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
  // A path that doesn't fit is cut and reported as the full buffer size, so a length of MAX_PATH
  // means truncated, not complete.
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string text(path, length);
  size_t slash = text.find_last_of('\\');
  // With "C:\app\wx.dll" the last backslash is at 6, and the first 7 characters give "C:\app\".
  return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

// The length of a text the system wrote, or 0 when it failed or did not fit.
uint32_t Fitted(DWORD length, uint32_t bufferSize, char* buffer) {
  // On success the system counts the text without its terminator, so a length equal to the buffer
  // size can't have fitted: a buffer of 10 takes a length of 9, not 10. On failure the buffer is
  // emptied so that no partial text is left to be used.
  if (length == 0 || length >= bufferSize) {
    if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
    return 0;
  }
  return length;
}

void CopyFindData(const WIN32_FIND_DATAW& from, WxFindData* to) {
  // Clearing first leaves zero in whatever is not copied below, rather than stale data from an
  // earlier entry.
  std::memset(to, 0, sizeof(*to));
  to->attributes = from.dwFileAttributes;
  to->sizeHigh = from.nFileSizeHigh;
  to->sizeLow = from.nFileSizeLow;
  // The byte count comes from the destination, so its name arrays must not be larger than those of
  // WIN32_FIND_DATAW. The last unit is then forced to zero, which keeps the name terminated in any
  // case.
  std::memcpy(to->fileName, from.cFileName, sizeof(to->fileName));
  to->fileName[259] = u'\0';
  std::memcpy(to->alternateName, from.cAlternateFileName, sizeof(to->alternateName));
  to->alternateName[13] = u'\0';
}

}  // namespace

extern "C" {

int32_t wxFileExists(const char* path, int32_t /*mode*/) { return kv::winkit::FileExistsTest(path); }

uint32_t wxGetSystemDirectory(char* buffer, uint32_t bufferSize) {
  if (buffer == nullptr) return 0;
  return Fitted(GetSystemDirectoryA(buffer, bufferSize), bufferSize, buffer);
}

ModuleHandle wxLoadLibrary(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  if (std::strpbrk(fileName, "\\/:") != nullptr) return LoadLibraryA(fileName);
  // A bare name is a companion beside this runtime or a library of the
  // system, never one that happens to lie in the current directory.
  std::string besideRuntime = RuntimeDirectory() + fileName;
  // The name is tested exactly as given, so a companion has to be asked for with its extension.
  // Once the file exists its load result is final: a companion that fails to load gives null and
  // the system folder isn't tried. The altered search path makes its own dependencies be looked
  // for in its folder first.
  if (!besideRuntime.empty() && GetFileAttributesA(besideRuntime.c_str()) != INVALID_FILE_ATTRIBUTES)
    return LoadLibraryExA(besideRuntime.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

uint16_t wxGetVersionEx(WxOsVersionInfo* info) {
  // The caller must set the size beforehand, and only the plain structure is taken; the longer
  // OSVERSIONINFOEXA size is refused with 0.
  if (info == nullptr || info->size != sizeof(OSVERSIONINFOA)) return 0;
  return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(info)) ? 1 : 0;
}

// Unlike wxLoadLibrary, this does no lookup beside the runtime; the flags alone decide where the
// system searches.
ModuleHandle wxLoadLibraryEx(const char* fileName, void* reserved, uint32_t flags) {
  return fileName == nullptr ? nullptr : LoadLibraryExA(fileName, reserved, flags);
}

// Meant for handles from the two load calls, once per load. A handle from wxGetModuleHandle holds
// no reference of its own and must not be released here.
void wxFreeLibrary(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void* wxGetProcAddress(ModuleHandle module, const char* procedureName) {
  if (module == nullptr || procedureName == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), procedureName));
}

ModuleHandle wxGetModuleHandle(const char* moduleName) {
  // Win32 would answer a null name with the handle of the program itself; here it gives null.
  return moduleName == nullptr ? nullptr : GetModuleHandleA(moduleName);
}

uint32_t wxGetModuleFileName(ModuleHandle module, char* buffer, uint32_t bufferSize) {
  if (buffer == nullptr) return 0;
  // A null module is let through on purpose of the Win32 call: it yields the path of the running
  // program.
  return Fitted(GetModuleFileNameA(static_cast<HMODULE>(module), buffer, bufferSize), bufferSize, buffer);
}

uint32_t wxGetShortPathName(const char* path, char* buffer, uint32_t bufferSize) {
  if (path == nullptr) return 0;
  // The caller keeps its input on 0 or on a size above its buffer.
  return GetShortPathNameA(path, buffer, bufferSize);
}

uint32_t wxGetFileAttributes(const char* path) {
  if (path == nullptr) return kInvalidAttributes;
  return GetFileAttributesA(path);
}

int32_t wxWideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length, char* buffer,
                              int32_t bufferSize, const char* defaultChar, int32_t* usedDefault) {
  if (text == nullptr) return 0;
  BOOL used = FALSE;
  // The flag's address is passed only when the caller wants it, because Win32 rejects a non-null
  // one for code pages such as UTF-8. A length of -1 means terminated text, and a buffer size of 0
  // asks for the size needed.
  int written = WideCharToMultiByte(codePage, flags, reinterpret_cast<const wchar_t*>(text), length, buffer,
                                    bufferSize, defaultChar, usedDefault != nullptr ? &used : nullptr);
  if (usedDefault != nullptr) *usedDefault = used ? 1 : 0;
  return written;
}

uint32_t wxExpandEnvironmentStrings(const char* text, char* buffer, uint32_t bufferSize) {
  if (text == nullptr || buffer == nullptr) return 0;
  // The count includes the terminator: more than the buffer is a failure.
  DWORD needed = ExpandEnvironmentStringsA(text, buffer, bufferSize);
  // Here a count equal to the buffer size is still a success, unlike in Fitted: "C:\x" counts 5
  // and fits a buffer of 5, while a buffer of 4 is emptied and gives 0.
  if (needed == 0 || needed > bufferSize) {
    if (bufferSize > 0) buffer[0] = '\0';
    return 0;
  }
  return needed;
}

int32_t wxSetFileAttributes(const char* path, uint32_t attributes) {
  return path != nullptr && SetFileAttributesA(path, attributes) ? 1 : 0;
}

int32_t wxMoveFileEx(const char* source, const char* target, uint32_t flags) {
  if (source == nullptr) return 0;
  // A null target is passed on, since with the delay-until-reboot flag it asks for the source to
  // be deleted at restart.
  return MoveFileExA(source, target, flags) ? 1 : 0;
}

int32_t wxFindNextFile(SearchHandle search, WxFindData* found) {
  if (search == -1 || search == 0 || found == nullptr) return 0;
  WIN32_FIND_DATAW data;
  // 0 covers both the end of the listing and an error, and leaves the caller's last entry
  // untouched.
  if (!FindNextFileW(reinterpret_cast<HANDLE>(search), &data)) return 0;
  CopyFindData(data, found);
  return 1;
}

int32_t wxFindClose(SearchHandle search) {
  if (search == -1 || search == 0) return 0;
  return FindClose(reinterpret_cast<HANDLE>(search)) ? 1 : 0;
}

// The first match is already in the result on return, so a caller handles it before asking
// wxFindNextFile for more. A search that succeeded must be ended with wxFindClose; -1 needs no
// closing.
SearchHandle wxFindFirstFile(const char16_t* pattern, WxFindData* found) {
  if (pattern == nullptr || found == nullptr) return -1;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern), &data);
  if (search == INVALID_HANDLE_VALUE) return -1;
  CopyFindData(data, found);
  return reinterpret_cast<SearchHandle>(search);
}

// malloc may return null for a size of 0; asking for one byte instead keeps null as a sign of
// exhausted memory.
void* mymalloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

// Each zero is raised to 1 separately, so 0 items of 8 bytes become one zeroed item of 8.
void* mycalloc(size_t count, size_t size) { return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size); }

void myfree(void* block) { std::free(block); }

char* mystrupr(char* text) {
  // The text is changed in place, so it must be writable; the same pointer is returned.
  if (text != nullptr) CharUpperA(text);
  return text;
}

int32_t _remove(const char* path) { return kv::winkit::RemoveFile(path); }

int32_t Runtime_chmod(const char* path, int32_t permission) { return kv::winkit::SetWritePermission(path, permission); }

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText, char* buffer,
                                 uint32_t bufferSize, const char* fileName) {
  // The result isn't passed through Fitted, so text that was too long stays in the buffer, cut
  // short. A null section or key asks for a list of names, each terminated, with an extra
  // terminator at the end.
  return GetPrivateProfileStringA(section, key, defaultText, buffer, bufferSize, fileName);
}

uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t bufferSize, const char* fileName) {
  return GetPrivateProfileSectionA(section, buffer, bufferSize, fileName);
}

int32_t WritePrivateProfileString(const char* section, const char* key, const char* text, const char* fileName) {
  // A null text deletes the key, and a null key deletes the whole section.
  return WritePrivateProfileStringA(section, key, text, fileName) ? 1 : 0;
}

int32_t WritePrivateProfileSection(const char* section, const char* entries, const char* fileName) {
  // The entries replace everything the section held; they are consecutive terminated "key=value"
  // strings closed by an additional terminator.
  return WritePrivateProfileSectionA(section, entries, fileName) ? 1 : 0;
}

uint32_t GetProfileString(const char* section, const char* key, const char* defaultText, char* buffer,
                          uint32_t bufferSize) {
  return GetProfileStringA(section, key, defaultText, buffer, bufferSize);
}

int32_t WriteProfileString(const char* section, const char* key, const char* text) {
  return WriteProfileStringA(section, key, text) ? 1 : 0;
}

int32_t RegOpenKeyEx(RegRoot root, const char* subKey, uint32_t options, uint32_t access, RegRoot* key) {
  if (key == nullptr) return kErrorInvalidParameter;
  HKEY opened = nullptr;
  // The registry procedures return a Win32 status, where 0 is success, the reverse of the 1 or 0
  // used by the file calls. On failure the caller's key is set to 0, so it never keeps an old
  // value.
  LONG status = RegOpenKeyExA(Key(root), subKey, options, access, &opened);
  *key = status == ERROR_SUCCESS ? static_cast<RegRoot>(reinterpret_cast<uintptr_t>(opened)) : 0;
  return status;
}

int32_t RegEnumKeyEx(RegRoot key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                     char* className, uint32_t* classLength, void* lastWriteTime) {
  // The name length goes in as the buffer size with room for the terminator and comes back without
  // it, so a loop must reset it before each index.
  return RegEnumKeyExA(Key(key), index, name, reinterpret_cast<DWORD*>(nameLength),
                       reinterpret_cast<DWORD*>(reserved), className, reinterpret_cast<DWORD*>(classLength),
                       static_cast<FILETIME*>(lastWriteTime));
}

int32_t RegEnumValue(RegRoot key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                     uint32_t* type, uint8_t* data, uint32_t* dataLength) {
  // Both lengths are read and then overwritten, so they need resetting for each value; the data
  // length is in bytes.
  return RegEnumValueA(Key(key), index, name, reinterpret_cast<DWORD*>(nameLength),
                       reinterpret_cast<DWORD*>(reserved), reinterpret_cast<DWORD*>(type), data,
                       reinterpret_cast<DWORD*>(dataLength));
}

int32_t RegQueryInfoKey(RegRoot key, char* className, uint32_t* classLength, uint32_t* reserved,
                        uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
                        uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptor,
                        void* lastWriteTime) {
  // The longest name lengths leave out the terminator: a maximum of 12 needs a buffer of 13.
  return RegQueryInfoKeyA(Key(key), className, reinterpret_cast<DWORD*>(classLength),
                          reinterpret_cast<DWORD*>(reserved), reinterpret_cast<DWORD*>(subKeys),
                          reinterpret_cast<DWORD*>(maxSubKeyLength), reinterpret_cast<DWORD*>(maxClassLength),
                          reinterpret_cast<DWORD*>(values), reinterpret_cast<DWORD*>(maxValueNameLength),
                          reinterpret_cast<DWORD*>(maxValueLength), reinterpret_cast<DWORD*>(securityDescriptor),
                          static_cast<FILETIME*>(lastWriteTime));
}

int32_t RuntimeRegCloseKey(RegRoot key) { return RegCloseKey(Key(key)); }

int32_t RuntimeMultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                                   char16_t* buffer, int32_t bufferSize) {
  if (text == nullptr) return 0;
  // The sizes count wide characters, not bytes. "abc" with length -1 gives 4, terminator included;
  // with length 3 it gives 3 and no terminator is written.
  return MultiByteToWideChar(codePage, flags, text, length, reinterpret_cast<wchar_t*>(buffer), bufferSize);
}

}  // extern "C"
