// The registry access library over the live Windows registry. Key paths
// arrive with '|' or '\' separators in the ANSI code page; a root is a
// predefined root or a key handle from GetRegistryKey.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvorn/companion/registry.h"

namespace {

// One cast serves both kinds of root, so a handle stored by GetRegistryKey can be passed back
// wherever a root is taken.
HKEY Key(RegRoot root) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(root)); }

// The Win32 form of a key path: '\' separators, none leading or doubled.
std::string Win32Path(const char* path) {
  // Separators are dropped as the text is copied, so "|Software||Classes\" becomes
  // "Software\Classes". A null path gives an empty one, which stands for the root itself.
  std::string out;
  for (const char* p = path ? path : ""; *p; ++p) {
    char c = *p == '|' ? '\\' : *p;
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Both parts are cleaned before joining, so exactly one separator stands between them. When both
// are empty the result is empty, which the key-creating callers refuse.
std::string ChildPath(const char* parentPath, const char* keyName) {
  std::string parent = Win32Path(parentPath);
  std::string name = Win32Path(keyName);
  if (parent.empty()) return name;
  if (name.empty()) return parent;
  return parent + "\\" + name;
}

// An open key, closed when it goes.
struct OpenKey {
  // Pass this by reference only: a copy would close the same handle a second time.
  HKEY key = nullptr;
  ~OpenKey() {
    if (key != nullptr) RegCloseKey(key);
  }
};

bool Open(RegRoot root, const std::string& path, REGSAM access, OpenKey& opened) {
  return RegOpenKeyExA(Key(root), path.c_str(), 0, access, &opened.key) == ERROR_SUCCESS;
}

// Opens the key if it exists, otherwise creates it with any missing parents. Read access is asked
// for too, because SetRegValue queries the old type through this handle.
bool Create(RegRoot root, const std::string& path, OpenKey& opened) {
  return RegCreateKeyExA(Key(root), path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &opened.key,
                         nullptr) == ERROR_SUCCESS;
}

// Asks for the size first, then for the data. If the value grows between the two calls, the second
// one fails and so does the read. The two spare bytes also give an empty value a real buffer.
bool ReadValue(HKEY key, const char* name, DWORD& type, std::vector<uint8_t>& data) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  data.assign(size + 2, 0);  // room for terminators the stored text may lack
  DWORD got = size;
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &got) != ERROR_SUCCESS) return false;
  data.resize(got);
  return true;
}

// Numbers become unsigned decimal text, so a DWORD of all one bits reads "4294967295". Data too
// short for its type and the types not listed, such as binary, are refused.
bool RenderText(DWORD type, const std::vector<uint8_t>& data, std::string& text) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:  // its first string
      text.assign(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
      return true;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      if (data.size() < 4) return false;
      uint32_t number;
      std::memcpy(&number, data.data(), 4);
      // The bytes 00 00 00 05 load as 0x05000000 on a little-endian machine, and the swap makes
      // that 5.
      if (type == REG_DWORD_BIG_ENDIAN) number = __builtin_bswap32(number);
      text = std::to_string(number);
      return true;
    }
    case REG_QWORD: {
      if (data.size() < 8) return false;
      uint64_t number;
      std::memcpy(&number, data.data(), 8);
      text = std::to_string(number);
      return true;
    }
    default:
      return false;
  }
}

// Turns the work's result into 1 or 0 and stops exceptions, such as a failed string allocation,
// from leaving through the C interface.
template <typename Work>
int32_t Guarded(Work work) {
  try {
    return work() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

int32_t GetRegistryKey(RegRoot root, const char* keyPath, RegRoot* key) {
  return Guarded([&] {
    if (key == nullptr) return false;
    *key = 0;
    // Not held in an OpenKey, which would close it on return: the handle now belongs to the
    // caller, who must close it.
    HKEY opened = nullptr;
    if (RegOpenKeyExA(Key(root), Win32Path(keyPath).c_str(), 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS)
      return false;
    *key = static_cast<RegRoot>(reinterpret_cast<uintptr_t>(opened));
    return true;
  });
}

int32_t IsRegistryValuePresent(RegRoot root, const char* keyPath, const char* valueName) {
  return Guarded([&] {
    OpenKey key;
    // Only existence is asked, so a value of a type that GetRegValue cannot render still counts as
    // present.
    return Open(root, Win32Path(keyPath), KEY_QUERY_VALUE, key) &&
           RegQueryValueExA(key.key, valueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  });
}

int32_t GetRegValue(RegRoot root, const char* keyPath, const char* valueName, char* buffer, uint16_t bufferSize) {
  return Guarded([&] {
    if (buffer == nullptr || bufferSize == 0) return false;
    // Cleared before anything can fail, so a caller that gets 0 finds an empty string. The
    // terminator needs room too: a buffer of 4 takes "abc" but refuses "abcd".
    buffer[0] = '\0';
    OpenKey key;
    DWORD type = 0;
    std::vector<uint8_t> data;
    std::string text;
    if (!Open(root, Win32Path(keyPath), KEY_QUERY_VALUE, key) || !ReadValue(key.key, valueName, type, data) ||
        !RenderText(type, data, text))
      return false;
    // A longer value is not cut short: a cut path could name another file.
    if (text.size() >= bufferSize) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
  });
}

int32_t SetRegValue(RegRoot root, const char* keyPath, const char* valueName, const char* text, uint16_t length) {
  return Guarded([&] {
    if (length > 0 && text == nullptr) return false;
    // Copies up to length characters or to the first zero, whichever comes first: "abcdef" with
    // length 3 stores "abc" and its terminator. Length 0 stores an empty string, and text may then
    // be null.
    std::string stored(text ? text : "", length == 0 ? 0 : strnlen(text, length));
    OpenKey key;
    if (!Create(root, Win32Path(keyPath), key)) return false;
    DWORD oldType = 0;
    // An existing expandable string keeps its type, so variables in the new text are still
    // expanded by readers. A new value, or one of another type, becomes REG_SZ.
    bool expand = RegQueryValueExA(key.key, valueName, nullptr, &oldType, nullptr, nullptr) == ERROR_SUCCESS &&
                  oldType == REG_EXPAND_SZ;
    return RegSetValueExA(key.key, valueName, 0, expand ? REG_EXPAND_SZ : REG_SZ,
                          reinterpret_cast<const BYTE*>(stored.c_str()),
                          static_cast<DWORD>(stored.size() + 1)) == ERROR_SUCCESS;
  });
}

int32_t AddRegistryValue(RegRoot root, const char* keyPath, const char* valueName, uint32_t type, const void* data,
                         uint32_t size) {
  return Guarded([&] {
    if (size > 0 && data == nullptr) return false;
    OpenKey key;
    // The bytes are stored as given, so for a string type size must include the terminator.
    return Create(root, Win32Path(keyPath), key) &&
           RegSetValueExA(key.key, valueName, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  });
}

int32_t DeleteRegistryValue(RegRoot root, const char* keyPath, const char* valueName) {
  return Guarded([&] {
    OpenKey key;
    return Open(root, Win32Path(keyPath), KEY_SET_VALUE, key) &&
           RegDeleteValueA(key.key, valueName) == ERROR_SUCCESS;
  });
}

int32_t IsRegistryKeyPresent(RegRoot root, const char* keyPath) {
  return Guarded([&] {
    OpenKey key;
    // A key that exists but may not be opened for querying also gives 0.
    return Open(root, Win32Path(keyPath), KEY_QUERY_VALUE, key);
  });
}

int32_t AddRegistryKey(RegRoot root, const char* parentPath, const char* keyName) {
  return Guarded([&] {
    std::string path = ChildPath(parentPath, keyName);
    OpenKey key;
    // Succeeds as well when the key is already there.
    return !path.empty() && Create(root, path, key);
  });
}

int32_t AddRegistryKeyWithDefVal(RegRoot root, const char* parentPath, const char* keyName,
                                 const char* defaultValue) {
  return Guarded([&] {
    std::string path = ChildPath(parentPath, keyName);
    OpenKey key;
    // The arguments are checked before Create, so a refused call leaves no new key behind.
    if (path.empty() || defaultValue == nullptr || !Create(root, path, key)) return false;
    return RegSetValueExA(key.key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(defaultValue),
                          static_cast<DWORD>(std::strlen(defaultValue) + 1)) == ERROR_SUCCESS;
  });
}

int32_t DeleteRegistryKey(RegRoot root, const char* parentPath, const char* keyName) {
  return Guarded([&] {
    // Without a key name this would delete the parent: refused.
    std::string name = Win32Path(keyName);
    if (name.empty()) return false;
    OpenKey parent;
    std::string parentText = Win32Path(parentPath);
    if (!Open(root, parentText, KEY_ALL_ACCESS, parent)) return false;
    // The tree call may already have removed the key itself, so the second delete finding nothing
    // still counts as success; only a denied access makes it a failure.
    return RegDeleteTreeA(parent.key, name.c_str()) == ERROR_SUCCESS &&
           RegDeleteKeyA(parent.key, name.c_str()) != ERROR_ACCESS_DENIED;
  });
}

}  // extern "C"
