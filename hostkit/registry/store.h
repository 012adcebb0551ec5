// The registry of a system image, kept in SQLite (the image's registry.db).
//
// Stored roots are HKEY_LOCAL_MACHINE and HKEY_USERS. The other roots are
// views, resolved on every call:
//   HKEY_CURRENT_USER  = HKEY_USERS\<the profile's user SID>
//   HKEY_CLASSES_ROOT  = HKLM\SOFTWARE\Classes merged with HKCU\Software\Classes:
//                        a key reads from the user's copy when it exists,
//                        else from the machine's; subkeys enumerate merged;
//                        writes go to the user's copy only when that key
//                        already exists there, else to the machine's.
//   HKLM\SYSTEM\CurrentControlSet = HKLM\SYSTEM\ControlSet%03u, the number
//                        taken from HKLM\SYSTEM\Select "Current", when the
//                        image has that value; otherwise a plain key.
// Key and value names keep their case and compare without regard to case.
// Names are UTF-8 here; the companion libraries convert from and to the
// image's ANSI code page at their boundary. Every change runs in an SQLite
// transaction; Transact() groups several into one.
#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvorn/export.h"

struct sqlite3;

namespace kv::reg {

enum class Root : uint8_t { ClassesRoot, CurrentUser, LocalMachine, Users };

// The predefined handle value (sign-extended, as the registry procedures
// take it) of a root, and back; nullopt for a value that is no root.
KV_EXPORT uint64_t RootHandle(Root root);
KV_EXPORT std::optional<Root> RootFromHandle(uint64_t handle);
// "HKEY_LOCAL_MACHINE" and so on.
KV_EXPORT const char* RootName(Root root);
// Accepts the full names and HKLM, HKCU, HKCR, HKU (any case).
KV_EXPORT std::optional<Root> ParseRootName(std::string_view name);

// A key as a caller names it: a root and the components below it.
struct KV_EXPORT KeyPath {
  Root root = Root::LocalMachine;
  std::vector<std::string> components;

  // Splits at '\' and '|', dropping empty components ("a\\b|" = a, b).
  static KeyPath Of(Root root, std::string_view path);
  // "HKEY_CURRENT_USER\Software\x" (root name first); nullopt when the text
  // does not start with a root name.
  static std::optional<KeyPath> Parse(std::string_view keyText);
  // The root's full name and the components joined with '\'.
  std::string text() const;
  KeyPath child(std::string_view name) const;
  bool isRoot() const { return components.empty(); }
};

struct KV_EXPORT Value {
  std::string name;  // "" = the key's default value
  uint32_t type = 0;
  std::vector<uint8_t> data;

  bool operator==(const Value&) const = default;
};

// One key of a subtree listing: its path relative to the listed key ("" for
// the key itself, components joined by '\') and its values.
struct KV_EXPORT TreeEntry {
  std::vector<std::string> relativePath;
  std::vector<Value> values;

  bool operator==(const TreeEntry&) const = default;
};

// Case-blind comparison and folding of UTF-8 names, as the store does it.
KV_EXPORT std::string FoldName(std::string_view name);
KV_EXPORT bool SameName(std::string_view a, std::string_view b);

// Text of a value for display or comparison: REG_SZ and REG_EXPAND_SZ data
// (UTF-16LE) as UTF-8 up to the first zero; other types nullopt.
KV_EXPORT std::optional<std::string> ValueText(const Value& value);
// UTF-16LE data with its terminating zero for REG_SZ/REG_EXPAND_SZ.
KV_EXPORT std::vector<uint8_t> TextData(std::string_view utf8);
// REG_MULTI_SZ data: each string and its zero, then one more zero.
KV_EXPORT std::vector<uint8_t> MultiStringData(const std::vector<std::string>& utf8Strings);
// The strings of REG_MULTI_SZ data; stops at the empty terminating string
// or at the end of the data, whichever comes first.
KV_EXPORT std::vector<std::string> MultiStrings(const std::vector<uint8_t>& data);
KV_EXPORT std::vector<uint8_t> DwordData(uint32_t value);

// Called before the store changes an item, while a journal session watches
// the store: what is about to happen, the physical key (as KeyPath with root
// LocalMachine or Users), and for a value change the value name. A key that
// is about to be created (by createKey, or as the missing key of setValue or
// restoreTree) is named once, as the topmost of the keys then made; the keys
// below it come with it. Answering false refuses the change: the call that
// asked for it changes nothing and fails.
enum class Change : uint8_t { Value, DeleteKey, CreateKey };
using ChangeObserver = std::function<bool(Change change, const KeyPath& physicalKey,
                                          const std::optional<std::string>& valueName)>;

// What a store whose registry lives elsewhere (the hives of a Windows tree)
// checks before it changes: beforeChange before the transaction of any
// change begins (so it may wait, holding nothing of the database), allows
// for each physical key about to be changed or created. Answering false
// refuses the change with error saying why; nothing is changed.
struct KV_EXPORT WriteGuard {
  std::function<bool(std::string& error)> beforeChange;
  std::function<bool(const KeyPath& physicalKey, std::string& error)> allows;
};

class KV_EXPORT Store {
 public:
  // Opens (creating when missing) the registry database. currentUserSid names
  // the HKEY_USERS subkey that HKEY_CURRENT_USER stands for. Null with a
  // message on failure (unreadable or corrupt database).
  static std::unique_ptr<Store> Open(const std::filesystem::path& file, std::string currentUserSid,
                                     std::string& error);
  // An empty registry held in memory for the life of the store (an image
  // without a state folder has no registry.db); null with a message when
  // SQLite cannot make it.
  static std::unique_ptr<Store> OpenInMemory(std::string currentUserSid, std::string& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& currentUserSid() const { return userSid_; }

  // Where a key lives for reading (HKCR: the user's copy if present) and for
  // writing; always root LocalMachine or Users. Reading resolution of a
  // missing key gives the machine location for HKCR.
  KeyPath physicalForRead(const KeyPath& key);
  KeyPath physicalForWrite(const KeyPath& key);

  bool keyExists(const KeyPath& key);
  // Creates the key and every missing parent; false (with error) when the
  // path is too deep, a name too long, or the database fails.
  bool createKey(const KeyPath& key, std::string& error);
  // Deletes the key with its whole subtree; false when it does not exist
  // or is a root. Under HKCR it deletes the copy reads see (the user's when
  // there is one), so the machine's may show through afterwards.
  bool deleteKey(const KeyPath& key);

  std::optional<Value> getValue(const KeyPath& key, std::string_view name);
  // Creates the key when missing. A value of the same name (any case) is
  // replaced and keeps its stored name's case and its place in the order.
  // A new value goes last, or, with a position from valuePosition() of a
  // value since deleted, back to its old place (the undo of a deletion).
  bool setValue(const KeyPath& key, const Value& value, std::string& error, int64_t position = 0);
  // Where a value stands in its key's order (positions only grow and are
  // never reused); 0 when it does not exist.
  int64_t valuePosition(const KeyPath& key, std::string_view name);
  // false when the value (or key) does not exist.
  bool deleteValue(const KeyPath& key, std::string_view name);

  // Subkey names in Windows order (case-blind alphabetical); HKCR merges the
  // user's and the machine's. Empty when the key does not exist.
  std::vector<std::string> subkeyNames(const KeyPath& key);
  // Values in the order they were first stored.
  std::vector<Value> values(const KeyPath& key);

  // The key and everything below it in pre-order (a key before its
  // subkeys, subkeys in Windows order); empty when the key does not exist.
  // Under HKCR the merged view: each key's values as reads see them, the
  // subkeys of both copies.
  // Iterative and capped at kMaxKeyDepth, so any tree is safe to list.
  std::vector<TreeEntry> listTree(const KeyPath& key);
  // The same walk, one key at a time (only that key's values in memory):
  // visit may take the entry's contents and returns false to stop. False
  // when stopped or when the database failed; true (nothing visited) when
  // the key does not exist.
  bool walkTree(const KeyPath& key, const std::function<bool(TreeEntry&)>& visit);
  // Replaces the key's subtree with the listing (deleting what is there
  // first), in one transaction.
  bool restoreTree(const KeyPath& key, const std::vector<TreeEntry>& tree, std::string& error);

  // Marks are names kept in registry.db beside the registry (not part of
  // it: no export shows them). Setting one inside Transact commits with the
  // registry changes, so another database can learn from it whether they
  // were committed (the journal marks an undone session this way).
  bool setMark(const std::string& name, std::string& error);
  bool hasMark(const std::string& name);

  // Runs work inside one transaction (nested calls join the outer one);
  // rolls everything back when work returns false or throws.
  bool Transact(const std::function<bool()>& work, std::string& error);

  // Increases with every change, also with changes another process (another
  // connection to the same file) committed; enumeration caches compare it.
  uint64_t generation();
  // True when every change after generation `since` was the deletion of a
  // direct subkey of the physical key `parent`; names then holds those
  // subkeys. Lets an enumeration that deletes as it goes (index count-1
  // down to 0) patch its snapshot instead of listing thousands of names
  // again after each deletion. False when anything else changed or the
  // record of recent deletions no longer reaches back that far.
  bool onlySubkeysDeletedSince(uint64_t since, const KeyPath& parent, std::vector<std::string>& names) const;

  // At most one observer (the active journal session); empty to remove.
  void setChangeObserver(ChangeObserver observer) { observer_ = std::move(observer); }
  // The guard of every change made through this store from now on.
  void setWriteGuard(WriteGuard guard) { guard_ = std::move(guard); }

  // The first failure of the database itself since the store was opened
  // (a damaged page, an I/O error, a full disk, the database held busy),
  // naming the file; "" while there was none. The calls above answer such a
  // failure as "absent" or "not changed", so a host that must not mistake a
  // broken registry for a clean one asks here afterwards.
  const std::string& databaseFailure() const { return failure_; }

 private:
  KV_INTERNAL Store(sqlite3* db, std::filesystem::path file, std::string sid);
  KV_INTERNAL void noteFailure(const std::exception& failure);
  KV_INTERNAL bool walkMergedTree(const KeyPath& key, const std::function<bool(TreeEntry&)>& visit);
  struct Impl;
  sqlite3* db_;
  std::filesystem::path file_;
  std::string userSid_;
  std::string failure_;
  uint64_t generation_ = 0;
  int64_t dataVersion_ = -1;  // SQLite's data_version when last looked at
  // Recent key deletions: generations from..to, the parent's folded key
  // text and the deleted name; at most a few hundred kept.
  struct Deletion {
    uint64_t from;
    uint64_t to;
    std::string parent;
    std::string name;
  };
  std::vector<Deletion> recentDeletions_;
  int transactionDepth_ = 0;
  ChangeObserver observer_;
  WriteGuard guard_;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

// The store of the process's image (kv::image::Current()), opened on first
// use and kept until the image closes; null when no image is open or its
// registry cannot be opened.
KV_EXPORT Store* CurrentStore();
// The same; on failure error says why (which file, what is wrong with it).
KV_EXPORT Store* CurrentStore(std::string& error);
// Forgets the current store (the image is being closed or replaced).
KV_EXPORT void CloseCurrentStore();

}  // namespace kv::reg
