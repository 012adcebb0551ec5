// The runtime's registry enumeration calls, with the Windows error codes of
// their 8-bit forms (RegOpenKeyExA and so on), over the image's registry
// store. Handles come from the host kit's shared handle table, so a key
// opened here can be passed to the registry access library as a root.
#include <algorithm>
#include <cstring>
#include <string>

#include "image/guarded.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"
#include "registry/ansi.h"
#include "registry/handles.h"
#include "registry/store.h"

namespace {

// Windows answers this for a handle whose key was deleted since it was opened.
constexpr int32_t kErrorKeyDeleted = 1018;

// Copies name and its terminator when it fits in *length characters
// (terminator included); *length then holds the name's length.
int32_t CopyName(const std::string& name, char* buffer, uint32_t* length) {
  // A null buffer is an error here, not a way to ask for the length.
  if (!buffer || !length) return kErrorInvalidParameter;
  // The >= leaves room for the terminator: "Run" needs *length of at least 4, and 3 gives
  // kErrorMoreData. On that failure neither the buffer nor *length changes, so the caller isn't
  // told the size needed.
  if (name.size() >= *length) return kErrorMoreData;
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *length = static_cast<uint32_t>(name.size());
  return kErrorSuccess;
}

// Reports an empty class string. The terminator is written only when the caller's length leaves
// room for it, so this test must come before *classLength is zeroed.
void NoClass(char* className, uint32_t* classLength) {
  if (className && classLength && *classLength > 0) className[0] = '\0';
  if (classLength) *classLength = 0;
}

// The caller's record must hold at least 8 bytes; null skips it.
void NoTime(void* lastWriteTime) {
  if (lastWriteTime) std::memset(lastWriteTime, 0, 8);  // a FILETIME of zero
}

}  // namespace

extern "C" {

KV_EXPORT int32_t RegOpenKeyEx(RegRoot root, const char* subKey, uint32_t /*options*/, uint32_t /*access*/,
                               RegRoot* key) {
  return kv::image::Guarded<int32_t>(kErrorInvalidParameter, [&]() -> int32_t {
    // Only a null key returns before *key is cleared; later failures in this body leave a zero
    // handle rather than an old value.
    if (!key) return kErrorInvalidParameter;
    *key = 0;
    // Checked before the path is built, so a bad root gives kErrorInvalidHandle, while a missing
    // key, an unusable path or no current store gives kErrorFileNotFound.
    if (!kv::reg::KeyOfHandle(root)) return kErrorInvalidHandle;
    kv::reg::Store* store = kv::reg::CurrentStore();
    std::optional<kv::reg::KeyPath> path = kv::reg::AnsiKey(root, subKey);
    if (!store || !path || !store->keyExists(*path)) return kErrorFileNotFound;
    *key = kv::reg::OpenKeyHandle(*path);
    return *key != 0 ? kErrorSuccess : kErrorAccessDenied;  // the handle table is full
  });
}

KV_EXPORT int32_t RegEnumKeyEx(RegRoot key, uint32_t index, char* name, uint32_t* nameLength,
                               uint32_t* /*reserved*/, char* className, uint32_t* classLength,
                               void* lastWriteTime) {
  return kv::image::Guarded<int32_t>(kErrorInvalidParameter, [&]() -> int32_t {
    kv::reg::Store* store = kv::reg::CurrentStore();
    // The shared pointer keeps the snapshot alive until the call returns. With no current store it
    // stays null and the call ends as an invalid handle.
    std::shared_ptr<const kv::reg::KeySnapshot> snapshot =
        store ? kv::reg::HandleSnapshot(key, *store) : nullptr;
    if (!snapshot) return kErrorInvalidHandle;
    // The handle still resolves but its key is gone, which callers can tell apart from a handle
    // that was never valid.
    if (!snapshot->exists) return kErrorKeyDeleted;
    if (!name || !nameLength) return kErrorInvalidParameter;
    // Callers count up from 0 until this answer: with two subkeys, indexes 0 and 1 succeed and 2
    // gives kErrorNoMoreItems.
    if (index >= snapshot->subkeys.size()) return kErrorNoMoreItems;
    // The name is the one output that can fail, so it goes first; class and time stay untouched
    // when it doesn't fit.
    int32_t result = CopyName(kv::reg::ToAnsi(snapshot->subkeys[index]), name, nameLength);
    if (result != kErrorSuccess) return result;
    NoClass(className, classLength);
    NoTime(lastWriteTime);
    return kErrorSuccess;
  });
}

KV_EXPORT int32_t RegEnumValue(RegRoot key, uint32_t index, char* name, uint32_t* nameLength,
                               uint32_t* /*reserved*/, uint32_t* type, uint8_t* data, uint32_t* dataLength) {
  return kv::image::Guarded<int32_t>(kErrorInvalidParameter, [&]() -> int32_t {
    kv::reg::Store* store = kv::reg::CurrentStore();
    std::shared_ptr<const kv::reg::KeySnapshot> snapshot =
        store ? kv::reg::HandleSnapshot(key, *store) : nullptr;
    if (!snapshot) return kErrorInvalidHandle;
    if (!snapshot->exists) return kErrorKeyDeleted;
    // Data may be null, but a data buffer without its size is refused, since the size check below
    // reads *dataLength.
    if (!name || !nameLength || (data && !dataLength)) return kErrorInvalidParameter;
    if (index >= snapshot->values.size()) return kErrorNoMoreItems;
    const kv::reg::Value& value = snapshot->values[index];
    std::vector<uint8_t> bytes = kv::reg::AnsiData(value);
    // Sizes are compared after conversion to 8-bit form, the same bytes that are copied out. This
    // runs before the name is copied, so when the data is too large, name and *nameLength keep the
    // caller's values.
    if (data && *dataLength < bytes.size()) {
      // Windows reports the size needed along with ERROR_MORE_DATA.
      *dataLength = static_cast<uint32_t>(bytes.size());
      return kErrorMoreData;
    }
    // When the name doesn't fit, type, data and *dataLength are all still unchanged, because they
    // are written only after this succeeds.
    int32_t result = CopyName(kv::reg::ToAnsi(value.name), name, nameLength);
    if (result != kErrorSuccess) return result;
    if (type) *type = value.type;
    // An empty vector's data() may be null, so the copy is skipped for zero bytes.
    if (data && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    // Also set when data is null, which lets a caller learn the size first; the name buffer must
    // still be large enough for that call.
    if (dataLength) *dataLength = static_cast<uint32_t>(bytes.size());
    return kErrorSuccess;
  });
}

KV_EXPORT int32_t RegQueryInfoKey(RegRoot key, char* className, uint32_t* classLength, uint32_t* /*reserved*/,
                                  uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength,
                                  uint32_t* values, uint32_t* maxValueNameLength, uint32_t* maxValueLength,
                                  uint32_t* securityDescriptor, void* lastWriteTime) {
  return kv::image::Guarded<int32_t>(kErrorInvalidParameter, [&]() -> int32_t {
    kv::reg::Store* store = kv::reg::CurrentStore();
    std::shared_ptr<const kv::reg::KeySnapshot> snapshot =
        store ? kv::reg::HandleSnapshot(key, *store) : nullptr;
    if (!snapshot) return kErrorInvalidHandle;
    if (!snapshot->exists) return kErrorKeyDeleted;
    uint32_t longestKey = 0;
    // Each name needs converting to be measured, so the loop runs only when the caller wants the
    // result.
    if (maxSubKeyLength) {
      for (const std::string& subkey : snapshot->subkeys) {
        longestKey = std::max(longestKey, static_cast<uint32_t>(kv::reg::ToAnsi(subkey).size()));
      }
    }
    uint32_t longestName = 0;
    uint32_t largestData = 0;
    if (maxValueNameLength || maxValueLength) {
      for (const kv::reg::Value& value : snapshot->values) {
        // Lengths leave out the terminator: if the longest name is 3 characters, RegEnumValue
        // needs a name buffer of 4. Data sizes come from the same AnsiData conversion RegEnumValue
        // uses, so a buffer of largestData bytes holds any value of this snapshot.
        longestName = std::max(longestName, static_cast<uint32_t>(kv::reg::ToAnsi(value.name).size()));
        largestData = std::max(largestData, static_cast<uint32_t>(kv::reg::AnsiData(value).size()));
      }
    }
    NoClass(className, classLength);
    if (subKeys) *subKeys = static_cast<uint32_t>(snapshot->subkeys.size());
    if (maxSubKeyLength) *maxSubKeyLength = longestKey;
    if (maxClassLength) *maxClassLength = 0;
    if (values) *values = static_cast<uint32_t>(snapshot->values.size());
    if (maxValueNameLength) *maxValueNameLength = longestName;
    if (maxValueLength) *maxValueLength = largestData;
    if (securityDescriptor) *securityDescriptor = 0;
    NoTime(lastWriteTime);
    return kErrorSuccess;
  });
}

KV_EXPORT int32_t RegCloseKey(RegRoot key) {
  return kv::image::Guarded<int32_t>(kErrorInvalidParameter, [&]() -> int32_t {
    return kv::reg::CloseKeyHandle(key) ? kErrorSuccess : kErrorInvalidHandle;
  });
}

}  // extern "C"
