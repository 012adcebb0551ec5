// The registry access library (dravello.dll, libdravello.so here) as the
// engine sees it: ten procedures looked up by name. Key paths separate their
// components with '|' or '\'; names compare without regard to case.
#pragma once
#include <cstdint>

extern "C" {

// A predefined root (sign-extended 32-bit value) or a key handle opened with
// the runtime's RegOpenKeyEx.
using RegRoot = uint64_t;
constexpr RegRoot kHkeyClassesRoot = 0xFFFFFFFF80000000ULL;
constexpr RegRoot kHkeyCurrentUser = 0xFFFFFFFF80000001ULL;
constexpr RegRoot kHkeyLocalMachine = 0xFFFFFFFF80000002ULL;
constexpr RegRoot kHkeyUsers = 0xFFFFFFFF80000003ULL;

// Value types, as Windows numbers them.
enum : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// Every procedure returns 1 on success and 0 on failure unless noted.
// Opens the key (creating nothing); *key receives a handle for the runtime's
// Reg* calls, closed with RegCloseKey.
using GetRegistryKeyProc = int32_t (*)(RegRoot root, const char* keyPath, RegRoot* key);
using IsRegistryValuePresentProc = int32_t (*)(RegRoot root, const char* keyPath, const char* valueName);
// Reads a value as zero-terminated text (REG_SZ, REG_EXPAND_SZ unexpanded;
// other types as the library renders them). Fails when it does not fit.
using GetRegValueProc = int32_t (*)(RegRoot root, const char* keyPath, const char* valueName,
                                    char* buffer, uint16_t bufferSize);
// Stores text: the first `length` bytes of text, plus a terminator when they
// do not end in one. Keeps REG_EXPAND_SZ when the value already has that type,
// otherwise REG_SZ. Creates the key when it is missing.
using SetRegValueProc = int32_t (*)(RegRoot root, const char* keyPath, const char* valueName,
                                    const char* text, uint16_t length);
// Stores a value of any type with raw data; creates the key when missing.
using AddRegistryValueProc = int32_t (*)(RegRoot root, const char* keyPath, const char* valueName,
                                         uint32_t type, const void* data, uint32_t size);
using DeleteRegistryValueProc = int32_t (*)(RegRoot root, const char* keyPath, const char* valueName);
using IsRegistryKeyPresentProc = int32_t (*)(RegRoot root, const char* keyPath);
// Creates keyName below parentPath (and missing parents).
using AddRegistryKeyProc = int32_t (*)(RegRoot root, const char* parentPath, const char* keyName);
using AddRegistryKeyWithDefValProc = int32_t (*)(RegRoot root, const char* parentPath, const char* keyName,
                                                 const char* defaultValue);
// Deletes keyName below parentPath with everything under it.
using DeleteRegistryKeyProc = int32_t (*)(RegRoot root, const char* parentPath, const char* keyName);

// The lookup order of the binding.
constexpr int kRegistryProcedureCount = 10;
inline constexpr const char* kRegistryProcedureNames[kRegistryProcedureCount] = {
    "GetRegistryKey", "IsRegistryValuePresent", "GetRegValue", "SetRegValue",
    "AddRegistryValue", "DeleteRegistryValue", "IsRegistryKeyPresent",
    "AddRegistryKey", "AddRegistryKeyWithDefVal", "DeleteRegistryKey"};

}  // extern "C"
