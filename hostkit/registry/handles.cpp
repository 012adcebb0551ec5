#include "registry/handles.h"

#include <mutex>
#include <unordered_map>

#include "registry/limits.h"

namespace kv::reg {

namespace {

struct OpenKey {
  KeyPath key;
  std::shared_ptr<KeySnapshot> snapshot;
  KeyPath physical;  // where the snapshot was read from
  const Store* store = nullptr;
  uint64_t generation = 0;
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uint64_t, OpenKey> keys;  // open handles and predefined roots
  uint64_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives to the end of the process
  return *table;
}

// The table's entry for a handle or root; null when neither. Caller holds the lock.
OpenKey* Find(HandleTable& table, uint64_t handleOrRoot) {
  if (std::optional<Root> root = RootFromHandle(handleOrRoot)) {
    uint64_t canonical = RootHandle(*root);
    auto [entry, added] = table.keys.try_emplace(canonical);
    if (added) entry->second.key.root = *root;
    return &entry->second;
  }
  auto found = table.keys.find(handleOrRoot);
  return found == table.keys.end() ? nullptr : &found->second;
}

}  // namespace

uint64_t OpenKeyHandle(const KeyPath& key) {
  HandleTable& table = Table();
  std::lock_guard guard(table.lock);
  if (table.keys.size() >= kMaxOpenKeys) return 0;
  // Handles are never reused while open; the counter wraps long after any
  // plausible run, and skips values still in use.
  uint64_t handle;
  do {
    handle = table.next;
    table.next += 4;
    if (table.next >= 0x7FFFFFFF00000000ULL) table.next = 0x1000;
  } while (table.keys.count(handle) != 0);
  table.keys[handle].key = key;
  return handle;
}

bool CloseKeyHandle(uint64_t handle) {
  if (RootFromHandle(handle)) return true;  // closing a predefined root is harmless, as on Windows
  HandleTable& table = Table();
  std::lock_guard guard(table.lock);
  return table.keys.erase(handle) != 0;
}

std::optional<KeyPath> KeyOfHandle(uint64_t handleOrRoot) {
  HandleTable& table = Table();
  std::lock_guard guard(table.lock);
  OpenKey* entry = Find(table, handleOrRoot);
  if (!entry) return std::nullopt;
  return entry->key;
}

std::optional<KeyPath> ResolveKey(uint64_t handleOrRoot, std::string_view path) {
  std::optional<KeyPath> base = KeyOfHandle(handleOrRoot);
  if (!base) return std::nullopt;
  KeyPath relative = KeyPath::Of(base->root, path);
  base->components.insert(base->components.end(), relative.components.begin(), relative.components.end());
  return base;
}

std::shared_ptr<const KeySnapshot> HandleSnapshot(uint64_t handleOrRoot, Store& store) {
  HandleTable& table = Table();
  KeyPath key;
  {
    std::lock_guard guard(table.lock);
    OpenKey* entry = Find(table, handleOrRoot);
    if (!entry) return nullptr;
    if (entry->snapshot && entry->store == &store) {
      if (entry->generation == store.generation()) return entry->snapshot;
      // Only subkeys deleted since (and nobody else holds the snapshot):
      // take their names out instead of listing everything again. HKCR
      // merges two keys, so it is always listed again.
      std::vector<std::string> deleted;
      if (entry->key.root != Root::ClassesRoot && entry->snapshot.use_count() == 1 &&
          store.onlySubkeysDeletedSince(entry->generation, entry->physical, deleted)) {
        std::vector<std::string>& names = entry->snapshot->subkeys;
        for (const std::string& name : deleted) {
          // Deletions usually take the last name (index count-1 downwards).
          for (size_t i = names.size(); i-- > 0;) {
            if (SameName(names[i], name)) {
              names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            }
          }
        }
        entry->generation = store.generation();
        return entry->snapshot;
      }
    }
    key = entry->key;
  }
  auto snapshot = std::make_shared<KeySnapshot>();
  uint64_t generation = store.generation();
  KeyPath physical = store.physicalForRead(key);
  snapshot->exists = store.keyExists(key);
  if (snapshot->exists) {
    snapshot->subkeys = store.subkeyNames(key);
    snapshot->values = store.values(key);
  }
  std::lock_guard guard(table.lock);
  if (OpenKey* entry = Find(table, handleOrRoot)) {
    entry->snapshot = snapshot;
    entry->store = &store;
    entry->generation = generation;
    entry->physical = std::move(physical);
  }
  return snapshot;
}

}  // namespace kv::reg
