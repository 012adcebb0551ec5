// The registry access library: the ten registry procedures over the image's
// registry store. Paths and names arrive in the image's ANSI code page; a
// root is a predefined root or a key handle from GetRegistryKey/RegOpenKeyEx.
// No exception leaves a procedure: any failure answers 0.
#include <cstring>
#include <string>

#include "image/debug.h"
#include "image/guarded.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/registry.h"
#include "registry/ansi.h"
#include "registry/handles.h"
#include "registry/store.h"

namespace {

using kv::reg::KeyPath;
using kv::reg::Store;

// The key below root named by parentPath and keyName ("" or null keyName =
// the parent itself).
std::optional<KeyPath> ChildKey(RegRoot root, const char* parentPath, const char* keyName) {
  // The root argument may be a key handle, so the rest of the function works from the key that
  // AnsiKey resolved and never from the argument itself.
  std::optional<KeyPath> key = kv::reg::AnsiKey(root, parentPath);
  std::optional<std::string> name = kv::reg::FromAnsi(keyName);
  if (!key || !name) return std::nullopt;
  // The name is parsed under the resolved root only to split it into components; just those are
  // kept and appended to the parent's. A parent of [A, B] and a name giving [C] become [A, B, C].
  KeyPath child = KeyPath::Of(key->root, *name);
  key->components.insert(key->components.end(), child.components.begin(), child.components.end());
  return key;
}

}  // namespace

extern "C" {

// Opens a handle to a key that already exists and never creates one. The handle can then be passed
// as the root of the other procedures. Once the null check has passed, a failure leaves 0 in *key,
// so the caller never reads a stale handle.
KV_EXPORT int32_t GetRegistryKey(RegRoot root, const char* keyPath, RegRoot* key) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (!key) return false;
    *key = 0;
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    if (!store || !path || !store->keyExists(*path)) return false;
    *key = kv::reg::OpenKeyHandle(*path);
    // A handle of 0 means that none could be opened, and it is reported as failure.
    return *key != 0;
  });
}

// Tests presence alone: type and size play no part, so a value that GetRegValue cannot render or
// fit into the buffer still counts as present.
KV_EXPORT int32_t IsRegistryValuePresent(RegRoot root, const char* keyPath, const char* valueName) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    std::optional<std::string> name = kv::reg::FromAnsi(valueName);
    // The order of the tests matters: path and name are dereferenced only after both are known to
    // hold something.
    return store && path && name && store->getValue(*path, *name).has_value();
  });
}

// Looks the value up, renders it as text and copies it only when all of it fits. An answer of 0
// therefore covers a missing value, one without a text form and one that is too long.
KV_EXPORT int32_t GetRegValue(RegRoot root, const char* keyPath, const char* valueName, char* buffer,
                              uint16_t bufferSize) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (!buffer || bufferSize == 0) return false;
    // Emptied before any lookup, so every later failure leaves the caller a valid empty string.
    buffer[0] = '\0';
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    std::optional<std::string> name = kv::reg::FromAnsi(valueName);
    if (!store || !path || !name) return false;
    std::optional<kv::reg::Value> value = store->getValue(*path, *name);
    if (!value) return false;
    std::optional<std::string> text = kv::reg::RenderValueText(*value);
    // Text with its terminator must fit; a longer value is not cut short,
    // since a cut path could name another file.
    if (!text || text->size() >= bufferSize) return false;
    // With bufferSize 10, a text of 9 bytes passes the test above and fills the buffer with its
    // terminator; one of 10 bytes is refused.
    std::memcpy(buffer, text->data(), text->size());
    buffer[text->size()] = '\0';
    return true;
  });
}

// Writes text to a value, creating or replacing it. A length of 0 stores an empty string, and only
// then may text be null.
KV_EXPORT int32_t SetRegValue(RegRoot root, const char* keyPath, const char* valueName, const char* text,
                              uint16_t length) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    std::optional<std::string> name = kv::reg::FromAnsi(valueName);
    if (!store || !path || !name || (length > 0 && !text)) return false;
    // The first `length` bytes, never past the text's own terminator.
    size_t size = length == 0 ? 0 : strnlen(text, length);
    // The copy gives FromAnsi a terminated string even when the caller's text has no terminator
    // within length. For "abc" with length 10 three bytes are used; for "abcdef" with length 4,
    // "abcd".
    std::optional<std::string> utf8 = kv::reg::FromAnsi(std::string(text ? text : "", size).c_str());
    if (!utf8) return false;
    std::optional<kv::reg::Value> old = store->getValue(*path, *name);
    kv::reg::Value value;
    value.name = *name;
    // An existing expandable string keeps its type, so readers still expand the variables in it.
    // Any other old type, a number for instance, is replaced by a plain string.
    value.type = old && old->type == kRegExpandSz ? kRegExpandSz : kRegSz;
    value.data = kv::reg::TextData(*utf8);
    std::string error;
    return kv::image::DebugOnFailure(store->setValue(*path, value, error), error);
  });
}

// Stores the value under exactly the type the caller names; unlike SetRegValue, it does not look
// at the type of an existing value.
KV_EXPORT int32_t AddRegistryValue(RegRoot root, const char* keyPath, const char* valueName, uint32_t type,
                                   const void* data, uint32_t size) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    std::optional<std::string> name = kv::reg::FromAnsi(valueName);
    if (!store || !path || !name) return false;
    // Converted before the store is touched, so data that the conversion rejects leaves an
    // existing value as it was.
    std::optional<std::vector<uint8_t>> bytes =
        kv::reg::DataFromAnsi(type, static_cast<const uint8_t*>(data), size);
    if (!bytes) return false;
    std::string error;
    return kv::image::DebugOnFailure(store->setValue(*path, kv::reg::Value{*name, type, std::move(*bytes)}, error), error);
  });
}

// Answers 0 both when the path or name cannot be converted and when the store reports that it
// deleted nothing.
KV_EXPORT int32_t DeleteRegistryValue(RegRoot root, const char* keyPath, const char* valueName) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    std::optional<std::string> name = kv::reg::FromAnsi(valueName);
    return store && path && name && store->deleteValue(*path, *name);
  });
}

// Makes the same existence test as GetRegistryKey but opens no handle.
KV_EXPORT int32_t IsRegistryKeyPresent(RegRoot root, const char* keyPath) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> path = kv::reg::AnsiKey(root, keyPath);
    return store && path && store->keyExists(*path);
  });
}

// An empty keyName makes ChildKey return the parent, so this call then creates the parent path
// itself. DeleteRegistryKey, by contrast, refuses an empty name.
KV_EXPORT int32_t AddRegistryKey(RegRoot root, const char* parentPath, const char* keyName) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> key = ChildKey(root, parentPath, keyName);
    std::string error;
    // A bare root is predefined and cannot be created, so it is refused before the store is asked.
    return store && key && !key->isRoot() && kv::image::DebugOnFailure(store->createKey(*key, error), error);
  });
}

// Works through a single setValue on the child key, without a createKey call of its own. A default
// text that cannot be converted is refused before anything is written.
KV_EXPORT int32_t AddRegistryKeyWithDefVal(RegRoot root, const char* parentPath, const char* keyName,
                                           const char* defaultValue) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    std::optional<KeyPath> key = ChildKey(root, parentPath, keyName);
    std::optional<std::string> text = kv::reg::FromAnsi(defaultValue);
    if (!store || !key || key->isRoot() || !text) return false;
    std::string error;
    // The empty value name stands for the key's default value.
    return kv::image::DebugOnFailure(store->setValue(*key, kv::reg::Value{"", kRegSz, kv::reg::TextData(*text)}, error), error);
  });
}

KV_EXPORT int32_t DeleteRegistryKey(RegRoot root, const char* parentPath, const char* keyName) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    Store* store = kv::reg::CurrentStore();
    // Without a key name this would delete the parent: refused.
    if (!keyName || keyName[0] == '\0') return false;
    std::optional<KeyPath> key = ChildKey(root, parentPath, keyName);
    // The name is not empty here, but the joined path is still tested, so that a path which comes
    // down to a bare root is never deleted.
    return store && key && !key->isRoot() && store->deleteKey(*key);
  });
}

}  // extern "C"
