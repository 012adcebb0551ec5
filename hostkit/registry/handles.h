// Open key handles, shared by the registry access library (GetRegistryKey,
// keys passed as a root) and the runtime's RegOpenKeyEx family. A handle
// stands for a key path (not a database row), so views (HKCU, HKCR,
// CurrentControlSet) resolve the same way through a handle as through a root.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "kelvorn/export.h"
#include "registry/store.h"

namespace kv::reg {

// Handle values are multiples of 4 from 0x1000 up, so they never collide
// with the predefined roots (0xFFFFFFFF8000000x) or 0.
KV_EXPORT uint64_t OpenKeyHandle(const KeyPath& key);
// false for a handle that is not open.
KV_EXPORT bool CloseKeyHandle(uint64_t handle);
// The key a handle or predefined root stands for; nullopt for anything else.
KV_EXPORT std::optional<KeyPath> KeyOfHandle(uint64_t handleOrRoot);

// The key named by a root (predefined or open handle) and a path below it
// ('\' or '|' separated); nullopt when the root is not valid.
KV_EXPORT std::optional<KeyPath> ResolveKey(uint64_t handleOrRoot, std::string_view path);

// What enumeration of a key sees: subkey names in Windows order and values
// in stored order (names already converted to the code page by the caller
// if it needs that).
struct KV_EXPORT KeySnapshot {
  bool exists = false;
  std::vector<std::string> subkeys;
  std::vector<Value> values;
};

// The snapshot of a handle's (or root's) key, taken again only when the
// store changed since the last one, so index-by-index enumeration costs O(1)
// per call. Null for an invalid handle.
KV_EXPORT std::shared_ptr<const KeySnapshot> HandleSnapshot(uint64_t handleOrRoot, Store& store);

}  // namespace kv::reg
