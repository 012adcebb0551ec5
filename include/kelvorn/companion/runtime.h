// The native runtime library (wexlund.dll, libwexlund.so here). Operations the
// engine imports by ordinal carry the prefix "wx" (ordinal beside each); the
// ones it imports by name keep their names. Text is 8-bit in the image's ANSI
// code page; UTF-16 text is char16_t.
#pragma once
#include <cstddef>
#include <cstdint>
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/registry.h"

extern "C" {

// Windows error codes the registry calls return.
enum : int32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorInvalidParameter = 87,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
};

// File attribute bits.
enum : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kInvalidAttributes = 0xFFFFFFFFu,
};

// Move-at-reboot flags.
enum : uint32_t { kMoveReplaceExisting = 1, kMoveDelayUntilReboot = 4 };

// The runtime's own find record: attribute word at 48, UTF-16 name at 90.
struct WxFindData {
  uint8_t reserved0[48];
  uint32_t attributes;          // 48
  uint32_t sizeHigh;            // 52
  uint32_t sizeLow;             // 56
  uint8_t reserved60[30];
  char16_t fileName[260];       // 90
  char16_t alternateName[14];   // 610
};
static_assert(offsetof(WxFindData, attributes) == 48);
static_assert(offsetof(WxFindData, fileName) == 90);

// OS version record of ordinal 14 (148 bytes, the OSVERSIONINFOA layout).
struct WxOsVersionInfo {
  uint32_t size;          // preset to 148
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;    // 16: 2 = NT family
  char csdVersion[128];
};
static_assert(sizeof(WxOsVersionInfo) == 148);
static_assert(offsetof(WxOsVersionInfo, platformId) == 16);

// The kernel32 records GetVersionExW and GetNativeSystemInfo fill.
struct WxOsVersionInfoExW {
  uint32_t size;          // 284
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  char16_t csdVersion[128];
  uint16_t servicePackMajor;
  uint16_t servicePackMinor;
  uint16_t suiteMask;
  uint8_t productType;    // 1 workstation, 2 domain controller, 3 server
  uint8_t reserved;
};
static_assert(sizeof(WxOsVersionInfoExW) == 284);
static_assert(offsetof(WxOsVersionInfoExW, suiteMask) == 280);
static_assert(offsetof(WxOsVersionInfoExW, productType) == 282);

struct WxSystemInfo {
  uint16_t processorArchitecture;  // 0 x86, 6 IA64, 9 AMD64, 12 ARM64
  uint16_t reserved;
  uint32_t pageSize;
  void* minimumApplicationAddress;
  void* maximumApplicationAddress;
  uint64_t activeProcessorMask;
  uint32_t numberOfProcessors;
  uint32_t processorType;
  uint32_t allocationGranularity;
  uint16_t processorLevel;
  uint16_t processorRevision;
};
static_assert(sizeof(WxSystemInfo) == 48);

using WxGetVersionExWProc = int32_t (*)(WxOsVersionInfoExW* info);
using WxGetNativeSystemInfoProc = void (*)(WxSystemInfo* info);

using SearchHandle = intptr_t;  // -1 when nothing matched

int32_t wxFileExists(const char* path, int32_t mode);                        // 2: 0 exists, -1 absent
uint32_t wxGetSystemDirectory(char* buffer, uint32_t bufferSize);            // 12
ModuleHandle wxLoadLibrary(const char* fileName);                            // 13
uint16_t wxGetVersionEx(WxOsVersionInfo* info);                              // 14: 1 on success
ModuleHandle wxLoadLibraryEx(const char* fileName, void* reserved, uint32_t flags);  // 15
void wxFreeLibrary(ModuleHandle module);                                     // 17
void* wxGetProcAddress(ModuleHandle module, const char* procedureName);      // 18
ModuleHandle wxGetModuleHandle(const char* moduleName);                      // 19: 0 when not loaded
uint32_t wxGetModuleFileName(ModuleHandle module, char* buffer, uint32_t bufferSize);  // 20
uint32_t wxGetShortPathName(const char* path, char* buffer, uint32_t bufferSize);      // 21
uint32_t wxGetFileAttributes(const char* path);                              // 25: kInvalidAttributes when absent
int32_t wxWideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length,
                              char* buffer, int32_t bufferSize, const char* defaultChar,
                              int32_t* usedDefault);                         // 26
uint32_t wxExpandEnvironmentStrings(const char* text, char* buffer, uint32_t bufferSize);  // 27
int32_t wxSetFileAttributes(const char* path, uint32_t attributes);          // 28
int32_t wxMoveFileEx(const char* source, const char* target, uint32_t flags);  // 30
int32_t wxFindNextFile(SearchHandle search, WxFindData* found);             // 33
int32_t wxFindClose(SearchHandle search);                                    // 34
SearchHandle wxFindFirstFile(const char16_t* pattern, WxFindData* found);    // 35

// Imported by name. The runtime's calloc is exported as mycalloc: a symbol
// named calloc would take over the C library's allocator in the whole process.
void* mymalloc(size_t size);
void* mycalloc(size_t count, size_t size);
void myfree(void* block);
char* mystrupr(char* text);
int32_t _remove(const char* path);           // non-zero when removed
int32_t _chmod(const char* path, int32_t permission);
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
                                 char* buffer, uint32_t bufferSize, const char* fileName);
uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t bufferSize,
                                  const char* fileName);
int32_t WritePrivateProfileString(const char* section, const char* key, const char* text,
                                  const char* fileName);
int32_t WritePrivateProfileSection(const char* section, const char* entries, const char* fileName);
uint32_t GetProfileString(const char* section, const char* key, const char* defaultText,
                          char* buffer, uint32_t bufferSize);
int32_t WriteProfileString(const char* section, const char* key, const char* text);
int32_t RegOpenKeyEx(RegRoot root, const char* subKey, uint32_t options, uint32_t access, RegRoot* key);
int32_t RegEnumKeyEx(RegRoot key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                     char* className, uint32_t* classLength, void* lastWriteTime);
int32_t RegEnumValue(RegRoot key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                     uint32_t* type, uint8_t* data, uint32_t* dataLength);
int32_t RegQueryInfoKey(RegRoot key, char* className, uint32_t* classLength, uint32_t* reserved,
                        uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength,
                        uint32_t* values, uint32_t* maxValueNameLength, uint32_t* maxValueLength,
                        uint32_t* securityDescriptor, void* lastWriteTime);
int32_t RegCloseKey(RegRoot key);
int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                            char16_t* buffer, int32_t bufferSize);

// kernel32 stand-ins, reached through wxLoadLibraryEx("kernel32.dll", 0, 8).
int32_t GetVersionExW(WxOsVersionInfoExW* info);
void GetNativeSystemInfo(WxSystemInfo* info);

}  // extern "C"
