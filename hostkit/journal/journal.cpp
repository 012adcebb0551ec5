#include "journal/journal.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "image/database.h"
#include "image/digest.h"
#include "image/files.h"
#include "image/image.h"
#include "image/limits.h"
#include "image/paths.h"
#include "image/per_image.h"
#include "image/quarantine.h"
#include "kelvorn/companion/runtime.h"
#include "registry/limits.h"

namespace kv::journal {

using kv::image::ResolvedPath;
using kv::reg::KeyPath;
using kv::reg::TreeEntry;
using kv::reg::Value;

namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  started TEXT NOT NULL,
  ended TEXT,
  label TEXT NOT NULL,
  engine_id INTEGER NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0);  -- kSessionUndone, kSessionPartlyUndone
CREATE TABLE IF NOT EXISTS records(
  id INTEGER PRIMARY KEY,
  session INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  key_text TEXT NOT NULL DEFAULT '',
  physical TEXT NOT NULL DEFAULT '',
  value_name TEXT NOT NULL DEFAULT '',
  existed INTEGER NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  type INTEGER NOT NULL DEFAULT 0,
  data BLOB,
  path TEXT NOT NULL DEFAULT '',
  attributes INTEGER NOT NULL DEFAULT -1,
  after_known INTEGER NOT NULL DEFAULT 0,
  exists_after INTEGER NOT NULL DEFAULT 0,
  after_type INTEGER NOT NULL DEFAULT 0,
  after_data BLOB,
  target TEXT NOT NULL DEFAULT '',
  by_watch INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS records_by_session ON records(session, seq);
CREATE TABLE IF NOT EXISTS identity(token TEXT NOT NULL);
INSERT INTO identity(token) SELECT lower(hex(randomblob(16))) WHERE NOT EXISTS (SELECT 1 FROM identity);
)sql";

// sessions.undone: 0 while no undo has put anything back.
constexpr int64_t kSessionUndone = 1;
constexpr int64_t kSessionPartlyUndone = 2;

std::string NowUtc() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// ------------------------------------------------- subtree serialisation --
// u32 entry count; per entry: u32 component count, components; u32 value
// count, per value: name, u32 type, data. Strings and data are u32 length
// and bytes. Read back with bounds checks: journal.db may be damaged.

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  PutU32(out, static_cast<uint32_t>(size));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

std::vector<uint8_t> EncodeTree(const std::vector<TreeEntry>& tree) {
  std::vector<uint8_t> out;
  PutU32(out, static_cast<uint32_t>(tree.size()));
  for (const TreeEntry& entry : tree) {
    PutU32(out, static_cast<uint32_t>(entry.relativePath.size()));
    for (const std::string& name : entry.relativePath) PutBytes(out, name.data(), name.size());
    PutU32(out, static_cast<uint32_t>(entry.values.size()));
    for (const Value& value : entry.values) {
      PutBytes(out, value.name.data(), value.name.size());
      PutU32(out, value.type);
      PutBytes(out, value.data.data(), value.data.size());
    }
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& data) : data_(data) {}
  bool u32(uint32_t& value) {
    if (4 > data_.size() || offset_ > data_.size() - 4) return false;
    std::memcpy(&value, data_.data() + offset_, 4);
    offset_ += 4;
    return true;
  }
  bool bytes(std::vector<uint8_t>& out) {
    uint32_t size;
    if (!u32(size) || size > data_.size() || offset_ > data_.size() - size) return false;
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(offset_),
               data_.begin() + static_cast<std::ptrdiff_t>(offset_ + size));
    offset_ += size;
    return true;
  }
  bool text(std::string& out) {
    std::vector<uint8_t> raw;
    if (!bytes(raw)) return false;
    out.assign(raw.begin(), raw.end());
    return true;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t offset_ = 0;
};

bool DecodeTree(const std::vector<uint8_t>& data, std::vector<TreeEntry>& tree) {
  tree.clear();
  Reader in(data);
  uint32_t count;
  if (!in.u32(count)) return false;
  // Every entry takes at least 8 bytes, so a count beyond that is damage.
  if (count > data.size() / 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    TreeEntry entry;
    uint32_t depth;
    if (!in.u32(depth) || depth > kv::reg::kMaxKeyDepth) return false;
    entry.relativePath.resize(depth);
    for (std::string& name : entry.relativePath) {
      if (!in.text(name)) return false;
    }
    uint32_t values;
    if (!in.u32(values) || values > data.size() / 12) return false;
    entry.values.resize(values);
    for (Value& value : entry.values) {
      if (!in.text(value.name) || !in.u32(value.type) || !in.bytes(value.data)) return false;
    }
    tree.push_back(std::move(entry));
  }
  return true;
}

// --------------------------------------------------------- statements -----

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("journal database: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& blob(int index, const std::vector<uint8_t>& data) {
    static const uint8_t empty = 0;
    sqlite3_bind_blob(stmt_, index, data.empty() ? &empty : data.data(), static_cast<int>(data.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  bool row() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("journal database: ") + sqlite3_errmsg(db_));
    return false;
  }
  void run() { row(); }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }
  std::vector<uint8_t> data(int column) {
    const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    return data ? std::vector<uint8_t>(data, data + sqlite3_column_bytes(stmt_, column)) : std::vector<uint8_t>();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error("journal database: " + text);
  }
}

// An item of the registry: a value of a physical key, or the key itself.
std::string ItemId(const KeyPath& physical, const std::optional<std::string>& valueName) {
  std::string id = kv::reg::FoldName(physical.text());
  id += valueName ? '\x01' + kv::reg::FoldName(*valueName) : std::string("\x02");
  return id;
}

// The state of a registry item: a value (or its absence) or a subtree.
struct ItemState {
  bool exists = false;
  Value value;
  int64_t position = 0;  // of the value in its key's order
  std::vector<TreeEntry> tree;
};

ItemState CurrentState(kv::reg::Store& store, const KeyPath& physical, const std::optional<std::string>& valueName) {
  ItemState state;
  if (valueName) {
    std::optional<Value> value = store.getValue(physical, *valueName);
    state.exists = value.has_value();
    if (value) {
      state.value = std::move(*value);
      state.position = store.valuePosition(physical, *valueName);
    }
  } else {
    state.tree = store.listTree(physical);
    state.exists = !state.tree.empty();
  }
  return state;
}

bool SameValue(const Value& a, const Value& b) { return a.type == b.type && a.data == b.data; }

}  // namespace

namespace {

// Inserts a registry record of the item's state; its row id. Throws when the
// journal does not store it.
int64_t InsertRegistryRecord(sqlite3* db, int64_t session, const std::string& keyText, const KeyPath& physical,
                             const std::optional<std::string>& valueName, const ItemState& state);
// The same for a key the session is about to create.
void InsertCreatedKeyRecord(sqlite3* db, int64_t session, const KeyPath& physical);

// The items whose changes an existing record of the session covers: the item
// itself, or a key above it (a key or created key record's "after" holds its
// whole subtree as the session left it).
std::vector<std::string> CoveringIds(const KeyPath& physical, const std::optional<std::string>& valueName) {
  std::vector<std::string> ids{ItemId(physical, valueName)};
  KeyPath key = physical;
  if (!valueName) key.components.pop_back();
  for (; !key.components.empty(); key.components.pop_back()) ids.push_back(ItemId(key, std::nullopt));
  return ids;
}

}  // namespace

namespace {

int64_t NextSequence(sqlite3* db, int64_t session) {
  Statement query(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM records WHERE session = ?1");
  query.bind(1, session);
  return query.row() ? query.integer(0) : 1;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Statement query(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (query.row()) {
    if (query.text(1) == column) return true;
  }
  return false;
}

// Journals written before the file watch lack its columns.
void Migrate(sqlite3* db) {
  if (!HasColumn(db, "records", "target")) Exec(db, "ALTER TABLE records ADD COLUMN target TEXT NOT NULL DEFAULT ''");
  if (!HasColumn(db, "records", "by_watch"))
    Exec(db, "ALTER TABLE records ADD COLUMN by_watch INTEGER NOT NULL DEFAULT 0");
}

// Stores a file, rename or created record. A file's bytes are copied into
// quarantine/ first, under a name made of session and record only (nothing
// in the path can steer where it goes), so a record never claims a copy
// that is not there. false with a message (errno set) when the copy cannot
// be made; throws when the journal cannot store the row.
bool InsertFileRecord(sqlite3* db, const std::filesystem::path& quarantine, int64_t session, RecordKind kind,
                      const std::string& path, const std::string& target, int32_t attributes, bool existed,
                      const std::vector<uint8_t>& bytes, bool byWatch, std::string& error) {
  int64_t sequence = NextSequence(db, session);
  if (kind == RecordKind::File && existed && !quarantine.empty()) {
    std::string saved;
    if (!kv::image::SaveQuarantineCopy(
            quarantine, "session-" + std::to_string(session) + "-record-" + std::to_string(sequence) + ".bin",
            bytes.data(), bytes.size(), saved, error))
      return false;
  }
  Statement insert(db,
                   "INSERT INTO records(session, seq, kind, path, target, attributes, existed, data, by_watch) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  insert.bind(1, session).bind(2, sequence).bind(3, static_cast<int64_t>(kind)).bind(4, path).bind(5, target);
  insert.bind(6, attributes).bind(7, existed ? 1 : 0).blob(8, bytes).bind(9, byWatch ? 1 : 0);
  insert.run();
  return true;
}

std::string FoldPath(const std::string& path) {
  std::string folded = path;
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

// What a file, rename or created record's file was left as.
struct FileState {
  bool exists = false;
  std::vector<uint8_t> digest;  // empty: not readable
  int32_t attributes = -1;
};

std::vector<uint8_t> DigestOf(const std::vector<uint8_t>& bytes) {
  kv::image::Digest digest = kv::image::Sha256(bytes);
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

FileState FileStateNow(const std::string& path, FileAccess& files) {
  FileState state;
  if (!files.exists || !files.exists(path)) return state;
  state.exists = true;
  std::vector<uint8_t> bytes;
  if (files.read && files.read(path, bytes)) state.digest = DigestOf(bytes);
  if (files.attributes) state.attributes = files.attributes(path);
  return state;
}

// The state the session left a record's file in: followed through the
// session's later renames to the next record of the same name (the state
// that record found) or, past the last one, to the file as it is now.
FileState FileStateAfter(const std::vector<Record>& all, size_t index, FileAccess& files) {
  const Record& record = all[index];
  std::string path = record.kind == RecordKind::Rename ? record.renamedTo : record.filePath;
  for (size_t j = index + 1; j < all.size(); ++j) {
    const Record& later = all[j];
    if (later.kind == RecordKind::Rename) {
      if (FoldPath(later.filePath) == FoldPath(path)) {
        path = later.renamedTo;
      } else if (FoldPath(later.renamedTo) == FoldPath(path)) {
        return {};  // something took the name, so the file had gone from it
      }
    } else if ((later.kind == RecordKind::File || later.kind == RecordKind::Created) &&
               FoldPath(later.filePath) == FoldPath(path)) {
      FileState state;
      if (later.kind == RecordKind::File && later.existed) {
        state.exists = true;
        state.digest = DigestOf(later.fileBytes);
        state.attributes = later.attributes;
      }
      return state;
    }
  }
  return FileStateNow(path, files);
}

// The file at path is as the session left it.
bool AsLeft(const Record& record, const std::string& path, FileAccess& files) {
  FileState now = FileStateNow(path, files);
  if (!record.existsAfter) return !now.exists;
  if (!now.exists) return false;
  // A folder has no bytes to compare: being there as a folder is enough.
  if (record.attributesAfter != -1 && (record.attributesAfter & kAttrDirectory) != 0)
    return now.attributes != -1 && (now.attributes & kAttrDirectory) != 0;
  return !now.digest.empty() && now.digest == record.digestAfter;
}

constexpr int32_t kKeptAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

UndoItem UndoFileRecord(const Record& record, bool force, FileAccess& files) {
  UndoItem item;
  item.record = record.id;
  item.what = record.filePath;
  const char* changed = record.afterKnown ? "changed since the clean; left alone"
                                          : "the session did not end, so later changes cannot be told apart; left alone";
  std::string failure;
  switch (record.kind) {
    case RecordKind::File: {
      if (!record.existed) {
        item.message = "the file's content was not recorded";
        break;
      }
      std::vector<uint8_t> now;
      bool present = files.exists && files.exists(record.filePath);
      bool sameBytes = present && files.read && files.read(record.filePath, now) && now == record.fileBytes;
      bool sameAttributes = record.attributes == -1 || !files.attributes ||
                            (files.attributes(record.filePath) & kKeptAttributes) == (record.attributes & kKeptAttributes);
      if (sameBytes && (!record.afterKnown || sameAttributes)) {
        item.restored = true;
        item.message = "already in place";
      } else if (!force && (record.afterKnown ? !AsLeft(record, record.filePath, files) : present)) {
        item.conflict = true;
        item.message = record.afterKnown ? changed : "the file was recreated since the clean; left alone";
      } else {
        failure = "no way to write files was given";
        item.restored = files.write && files.write(record.filePath, record.fileBytes, record.attributes, failure);
        item.changed = item.restored;
        item.message = item.restored ? "restored" : failure;
      }
      break;
    }
    case RecordKind::Rename: {
      item.what = record.renamedTo + " -> " + record.filePath;
      bool atNew = files.exists && files.exists(record.renamedTo);
      bool atOld = files.exists && files.exists(record.filePath);
      if (!atNew) {
        if (record.afterKnown && record.existsAfter && !force) {
          item.conflict = true;
          item.message = "the file left its new name since the clean; left alone";
        } else {
          item.restored = true;
          item.message = atOld ? "already in place" : "nothing left to rename back";
        }
      } else if (atOld) {
        item.conflict = true;
        item.message = "another file holds the old name; left alone";
      } else if (!force && (!record.afterKnown || !AsLeft(record, record.renamedTo, files))) {
        item.conflict = true;
        item.message = changed;
      } else {
        failure = "no way to rename files was given";
        item.restored = files.rename && files.rename(record.renamedTo, record.filePath, failure);
        item.changed = item.restored;
        item.message = item.restored ? "renamed back" : failure;
      }
      break;
    }
    case RecordKind::Created: {
      bool present = files.exists && files.exists(record.filePath);
      if (!present) {
        item.restored = true;
        item.message = "already in place";
      } else if (!force && (!record.afterKnown || !AsLeft(record, record.filePath, files))) {
        item.conflict = true;
        item.message = changed;
      } else {
        failure = "no way to remove files was given";
        item.restored = files.remove && files.remove(record.filePath, failure);
        item.changed = item.restored;
        item.message = item.restored ? "removed (the session made it)" : failure;
      }
      break;
    }
    default:
      item.message = "damaged record";
      break;
  }
  return item;
}

}  // namespace

// The journal's watch over the store while a session is open. No change is
// made without a record stored first: a change of an item that no record of
// the session covers gets a record of its own, committed (journal.db syncs
// every commit) before the store goes on; when the journal cannot store it
// the change is refused, and so is every later one, since the session can
// no longer tell the whole story. A record the engine makes after such a
// change (as the browser settings reset does) names the record already
// made rather than adding one that holds the changed state.
struct Journal::Impl {
  std::mutex lock;
  bool watching = false;
  sqlite3* db = nullptr;
  int64_t session = 0;
  std::set<std::string> recorded;            // ItemIds with a record in the session
  std::map<std::string, int64_t> unnamed;    // ItemId -> row of a record made by the watch
  std::string refusal;                       // why the session refuses every change

  // The image whose files the session watches: used only while the watch
  // installed in it lives (the image owns it, so the image is open).
  kv::image::Image* image = nullptr;
  std::weak_ptr<const kv::image::FileChangeWatch> installed;
  std::filesystem::path quarantine;
  std::set<std::string> covered;  // files whose state before the session is recorded, by identity

  static std::string Identity(const ResolvedPath& file) { return std::string(1, file.drive) + ':' + file.key; }

  bool filesWatched() const { return watching && image != nullptr && !installed.expired(); }

  // Stores a file record; false with errno set when it is refused. A copy
  // that cannot be made refuses this change; a journal that cannot store
  // the row refuses the rest of the session too.
  bool storeFileRecord(RecordKind kind, const std::string& path, const std::string& target, int32_t attributes,
                       bool existed, const std::vector<uint8_t>& bytes) {
    std::string error;
    try {
      if (!InsertFileRecord(db, quarantine, session, kind, path, target, attributes, existed, bytes, true, error)) {
        if (errno == 0) errno = ENOSPC;
        return false;
      }
    } catch (const std::exception& failure) {
      refusal = failure.what();
      errno = EIO;
      return false;
    }
    return true;
  }

  // The file's bytes and attributes, once per session, before it changes.
  bool saveFile(const ResolvedPath& file) {
    if (file.directory || covered.count(Identity(file)) != 0) return true;
    std::string content;
    errno = 0;
    if (!kv::image::ReadWholeFile(*image, file.windowsPath, kv::image::MaxQuarantineCopy(), content)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    int32_t attributes = static_cast<int32_t>(kv::image::AttributesOf(*image, file));
    if (!storeFileRecord(RecordKind::File, file.windowsPath, "", attributes, true,
                         std::vector<uint8_t>(content.begin(), content.end())))
      return false;
    covered.insert(Identity(file));
    return true;
  }

  // The session refuses every change: errno says so.
  bool refusing() {
    if (refusal.empty()) return false;
    errno = EIO;
    return true;
  }

  bool beforeChange(const ResolvedPath& file) {
    std::lock_guard guard(lock);
    if (!filesWatched()) return true;
    return !refusing() && saveFile(file);
  }

  bool beforeRename(const ResolvedPath& from, const ResolvedPath& to) {
    std::lock_guard guard(lock);
    if (!filesWatched()) return true;
    return !refusing() && saveFile(from) &&
           storeFileRecord(RecordKind::Rename, from.windowsPath, to.windowsPath, -1, true, {});
  }

  bool beforeCreate(const ResolvedPath& file) {
    std::lock_guard guard(lock);
    if (!filesWatched()) return true;
    return !refusing() && storeFileRecord(RecordKind::Created, file.windowsPath, "", -1, false, {});
  }

  void removed(const ResolvedPath& file) {
    std::lock_guard guard(lock);
    covered.erase(Identity(file));
  }

  void created(const ResolvedPath& file) {
    std::lock_guard guard(lock);
    if (filesWatched()) covered.insert(Identity(file));
  }

  // The record follows the file (or every file below a folder) to its new name.
  void renamed(const ResolvedPath& from, const ResolvedPath& to) {
    std::lock_guard guard(lock);
    if (!filesWatched()) return;
    std::string oldId = Identity(from), newId = Identity(to);
    if (covered.erase(oldId) != 0 || !from.directory) covered.insert(newId);
    if (!from.directory) return;
    std::string below = oldId + "\\";
    std::vector<std::string> moved;
    for (auto it = covered.lower_bound(below); it != covered.end() && it->compare(0, below.size(), below) == 0;)
      moved.push_back(newId + it->substr(oldId.size())), it = covered.erase(it);
    covered.insert(moved.begin(), moved.end());
  }

  // Whether the watched image's file at path already has its record.
  bool isCovered(const ResolvedPath& file) {
    std::lock_guard guard(lock);
    return filesWatched() && covered.count(Identity(file)) != 0;
  }

  void cover(const ResolvedPath& file) {
    std::lock_guard guard(lock);
    if (filesWatched()) covered.insert(Identity(file));
  }

  void watchImage(kv::image::Image& watched, const std::shared_ptr<const kv::image::FileChangeWatch>& watch,
                  const std::filesystem::path& copies) {
    std::lock_guard guard(lock);
    image = &watched;
    installed = watch;
    quarantine = copies;
    covered.clear();
  }

  // Ends the watch of the image's files; the image when it is still open.
  kv::image::Image* stopFiles() {
    std::shared_ptr<const kv::image::FileChangeWatch> mine = installed.lock();
    kv::image::Image* open = mine ? image : nullptr;
    if (open && open->fileChangeWatch() == mine) open->setFileChangeWatch(nullptr);
    image = nullptr;
    installed.reset();
    covered.clear();
    return open;
  }

  bool observe(kv::reg::Store& store, kv::reg::Change change, const KeyPath& physical,
               const std::optional<std::string>& valueName) {
    std::lock_guard guard(lock);
    if (!watching) return true;
    if (!refusal.empty()) return false;
    for (const std::string& id : CoveringIds(physical, valueName)) {
      if (recorded.count(id) != 0) return true;
    }
    try {
      std::string id = ItemId(physical, valueName);
      if (change == kv::reg::Change::CreateKey) {
        InsertCreatedKeyRecord(db, session, physical);
        recorded.insert(id);
        return true;
      }
      int64_t row = InsertRegistryRecord(db, session, physical.text(), physical, valueName,
                                         CurrentState(store, physical, valueName));
      recorded.insert(id);
      unnamed[id] = row;
    } catch (const std::exception& failure) {
      refusal = failure.what();
      return false;
    }
    return true;
  }

  // A record asked for by name: names the watch's record of the item when
  // there is one, else stores the item's state now.
  bool record(kv::reg::Store& store, const std::string& keyText, const KeyPath& physical,
              const std::optional<std::string>& valueName, std::string& error) {
    std::lock_guard guard(lock);
    if (!refusal.empty()) {
      error = refusal;
      return false;
    }
    std::string id = ItemId(physical, valueName);
    try {
      auto made = unnamed.find(id);
      if (made != unnamed.end()) {
        Statement name(db, "UPDATE records SET key_text = ?2 WHERE id = ?1");
        name.bind(1, made->second).bind(2, keyText).run();
        unnamed.erase(made);
        return true;
      }
      InsertRegistryRecord(db, session, keyText, physical, valueName, CurrentState(store, physical, valueName));
      recorded.insert(id);
    } catch (const std::exception& failure) {
      refusal = failure.what();
      error = refusal;
      return false;
    }
    return true;
  }

  void start(sqlite3* database, int64_t id) {
    std::lock_guard guard(lock);
    db = database;
    session = id;
    recorded.clear();
    unnamed.clear();
    refusal.clear();
    watching = true;
  }

  // Returns the image whose files were watched, when it is still open.
  kv::image::Image* stop() {
    std::lock_guard guard(lock);
    watching = false;
    recorded.clear();
    unnamed.clear();
    return stopFiles();
  }
};

namespace {

int64_t InsertRegistryRecord(sqlite3* db, int64_t session, const std::string& keyText, const KeyPath& physical,
                             const std::optional<std::string>& valueName, const ItemState& state) {
  if (valueName) {
    Statement insert(db,
                     "INSERT INTO records(session, seq, kind, key_text, physical, value_name, existed, type, data, "
                     "position) VALUES(?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.bind(1, session).bind(2, NextSequence(db, session)).bind(3, keyText);
    insert.bind(4, physical.text()).bind(5, state.exists ? state.value.name : *valueName);
    insert.bind(6, state.exists ? 1 : 0).bind(7, static_cast<int64_t>(state.value.type)).blob(8, state.value.data);
    insert.bind(9, state.position);
    insert.run();
  } else {
    Statement insert(db,
                     "INSERT INTO records(session, seq, kind, key_text, physical, existed, data) "
                     "VALUES(?1, ?2, 2, ?3, ?4, ?5, ?6)");
    insert.bind(1, session).bind(2, NextSequence(db, session)).bind(3, keyText);
    insert.bind(4, physical.text()).bind(5, state.exists ? 1 : 0).blob(6, EncodeTree(state.tree));
    insert.run();
  }
  return sqlite3_last_insert_rowid(db);
}

void InsertCreatedKeyRecord(sqlite3* db, int64_t session, const KeyPath& physical) {
  Statement insert(db,
                   "INSERT INTO records(session, seq, kind, key_text, physical, existed, by_watch) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, 0, 1)");
  insert.bind(1, session).bind(2, NextSequence(db, session)).bind(3, static_cast<int64_t>(RecordKind::CreatedKey));
  insert.bind(4, physical.text()).bind(5, physical.text());
  insert.run();
}

}  // namespace

Journal::Journal(sqlite3* db, std::filesystem::path quarantine)
    : db_(db), quarantine_(std::move(quarantine)), impl_(std::make_shared<Impl>()) {}

Journal::~Journal() {
  impl_->stop();  // an observer left in a store finds nothing to do
  sqlite3_close_v2(db_);
}

std::unique_ptr<Journal> Journal::Open(const std::filesystem::path& file, const std::filesystem::path& quarantine,
                                       std::string& error) {
  sqlite3* db = kv::image::OpenImageDatabase(file, kSchema, "journal database", error);
  if (db == nullptr) return nullptr;
  // A record must be on disk before the change it covers is made, power cut
  // or not: every commit of the journal is synced.
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  std::unique_ptr<Journal> journal(new Journal(db, quarantine));
  try {
    Migrate(db);
    Statement query(db, "SELECT token FROM identity LIMIT 1");
    if (query.row()) journal->token_ = query.text(0);
  } catch (const std::exception& failure) {
    error = file.string() + ": " + failure.what();
    return nullptr;
  }
  return journal;
}

int64_t Journal::beginSession(kv::reg::Store& store, const std::string& label, int32_t engineId,
                              std::string& error) {
  if (openSession_ != 0) {
    error = "a journal session is already open (" + std::to_string(openSession_) + ")";
    return 0;
  }
  try {
    Statement insert(db_, "INSERT INTO sessions(started, label, engine_id) VALUES(?1, ?2, ?3)");
    insert.bind(1, NowUtc()).bind(2, label).bind(3, engineId).run();
    openSession_ = sqlite3_last_insert_rowid(db_);
  } catch (const std::exception& failure) {
    error = failure.what();
    return 0;
  }
  impl_->start(db_, openSession_);
  std::weak_ptr<Impl> tracker = impl_;
  kv::reg::Store* watched = &store;  // the observer lives inside this store
  store.setChangeObserver(
      [tracker, watched](kv::reg::Change change, const KeyPath& physical, const std::optional<std::string>& name) {
        std::shared_ptr<Impl> impl = tracker.lock();
        return !impl || impl->observe(*watched, change, physical, name);
      });
  return openSession_;
}

bool Journal::endSession(kv::reg::Store& store, int64_t session, std::string& error) {
  if (session == 0 || session != openSession_) {
    error = "journal session " + std::to_string(session) + " is not open";
    return false;
  }
  store.setChangeObserver({});
  kv::image::Image* watchedImage = impl_->stop();
  openSession_ = 0;
  try {
    Exec(db_, "BEGIN IMMEDIATE");
    std::vector<Record> all = records(session);
    if (watchedImage) {
      ImageFileAccess files(*watchedImage);
      for (size_t i = 0; i < all.size(); ++i) {
        const Record& record = all[i];
        if (record.kind != RecordKind::File && record.kind != RecordKind::Rename && record.kind != RecordKind::Created)
          continue;
        FileState after = FileStateAfter(all, i, files);
        Statement update(db_,
                         "UPDATE records SET after_known = 1, exists_after = ?2, after_type = ?3, after_data = ?4 "
                         "WHERE id = ?1");
        update.bind(1, record.id).bind(2, after.exists ? 1 : 0).bind(3, after.attributes).blob(4, after.digest);
        update.run();
      }
    }
    // "After" of a record is "before" of the next record of the same item,
    // or the state now for the item's last record.
    std::map<std::string, size_t> next;
    std::vector<ItemState> after(all.size());
    for (size_t i = all.size(); i-- > 0;) {
      const Record& record = all[i];
      if (record.kind != RecordKind::Value && record.kind != RecordKind::Key && record.kind != RecordKind::CreatedKey)
        continue;
      std::optional<KeyPath> physical = KeyPath::Parse(record.physicalKey);
      if (!physical) continue;
      std::optional<std::string> name;
      if (record.kind == RecordKind::Value) name = record.valueName;
      std::string id = ItemId(*physical, name);
      auto later = next.find(id);
      if (later == next.end()) {
        after[i] = CurrentState(store, *physical, name);
      } else {
        const Record& following = all[later->second];
        after[i].exists = following.existed;
        after[i].value = following.before;
        after[i].tree = following.treeBefore;
      }
      next[id] = i;
      Statement update(db_,
                       "UPDATE records SET after_known = 1, exists_after = ?2, after_type = ?3, after_data = ?4 "
                       "WHERE id = ?1");
      update.bind(1, record.id).bind(2, after[i].exists ? 1 : 0);
      if (record.kind == RecordKind::Value) {
        update.bind(3, static_cast<int64_t>(after[i].value.type)).blob(4, after[i].value.data);
      } else {
        update.bind(3, 0).blob(4, EncodeTree(after[i].tree));
      }
      update.run();
    }
    Statement ended(db_, "UPDATE sessions SET ended = ?2 WHERE id = ?1");
    ended.bind(1, session).bind(2, NowUtc()).run();
    Exec(db_, "COMMIT");
  } catch (const std::exception& failure) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    error = failure.what();
    return false;
  }
  return true;
}

namespace {

// The key a record operation names, when a session is open to record it.
std::optional<KeyPath> KeyToRecord(int64_t openSession, const std::string& keyText, std::string& error) {
  if (openSession == 0) {
    error = "no journal session is open";
    return std::nullopt;
  }
  std::optional<KeyPath> key = KeyPath::Parse(keyText);
  if (!key || key->isRoot()) {
    error = "not a registry key: \"" + keyText + "\"";
    return std::nullopt;
  }
  return key;
}

}  // namespace

bool Journal::recordValue(kv::reg::Store& store, const std::string& keyText, const std::string& valueName,
                          std::string& error) {
  std::optional<KeyPath> key = KeyToRecord(openSession_, keyText, error);
  return key && impl_->record(store, keyText, store.physicalForRead(*key), valueName, error);
}

bool Journal::recordKey(kv::reg::Store& store, const std::string& keyText, std::string& error) {
  std::optional<KeyPath> key = KeyToRecord(openSession_, keyText, error);
  return key && impl_->record(store, keyText, store.physicalForRead(*key), std::nullopt, error);
}

bool Journal::recordFile(const std::string& windowsPath, int32_t attributes, FileAccess& files,
                         std::string& error) {
  if (openSession_ == 0) {
    error = "no journal session is open";
    return false;
  }
  if (windowsPath.empty()) {
    error = "empty file path";
    return false;
  }
  if (std::string refused = refusal(); !refused.empty()) {
    error = refused;
    return false;
  }
  // While the image's files are watched, a file already recorded in the
  // session keeps its one record.
  ResolvedPath resolved;
  bool watched = false;
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->filesWatched() &&
        kv::image::ResolvePath(*impl_->image, windowsPath, kv::image::Resolve::kExisting, resolved) ==
            kv::image::PathStatus::kOk &&
        !resolved.host && !resolved.directory) {
      watched = true;
    }
  }
  if (watched && impl_->isCovered(resolved)) return true;
  std::vector<uint8_t> bytes;
  bool existed = files.read && files.read(windowsPath, bytes);
  if (bytes.size() > kMaxRecordedFileSize) {
    bytes.clear();
    existed = false;  // too large to keep: recorded, but not restorable
  }
  try {
    if (!InsertFileRecord(db_, quarantine_, openSession_, RecordKind::File, windowsPath, "", attributes, existed,
                          bytes, false, error))
      return false;
  } catch (const std::exception& failure) {
    error = failure.what();
    std::lock_guard guard(impl_->lock);
    if (impl_->refusal.empty()) impl_->refusal = error;
    return false;
  }
  if (watched && existed) impl_->cover(resolved);
  return true;
}

bool Journal::watchFiles(kv::image::Image& image, std::string& error) {
  if (openSession_ == 0) {
    error = "no journal session is open";
    return false;
  }
  auto watch = std::make_shared<kv::image::FileChangeWatch>();
  std::weak_ptr<Impl> tracker = impl_;
  watch->beforeChange = [tracker](const ResolvedPath& file) {
    std::shared_ptr<Impl> impl = tracker.lock();
    return !impl || impl->beforeChange(file);
  };
  watch->beforeRename = [tracker](const ResolvedPath& from, const ResolvedPath& to) {
    std::shared_ptr<Impl> impl = tracker.lock();
    return !impl || impl->beforeRename(from, to);
  };
  watch->beforeCreate = [tracker](const ResolvedPath& file) {
    std::shared_ptr<Impl> impl = tracker.lock();
    return !impl || impl->beforeCreate(file);
  };
  watch->removed = [tracker](const ResolvedPath& file) {
    if (std::shared_ptr<Impl> impl = tracker.lock()) impl->removed(file);
  };
  watch->renamed = [tracker](const ResolvedPath& from, const ResolvedPath& to) {
    if (std::shared_ptr<Impl> impl = tracker.lock()) impl->renamed(from, to);
  };
  watch->created = [tracker](const ResolvedPath& file) {
    if (std::shared_ptr<Impl> impl = tracker.lock()) impl->created(file);
  };
  impl_->watchImage(image, watch, quarantine_);
  image.setFileChangeWatch(watch);
  return true;
}

std::vector<SessionInfo> Journal::sessions() {
  std::vector<SessionInfo> result;
  try {
    Statement query(db_,
                    "SELECT s.id, s.started, COALESCE(s.ended, ''), s.label, s.engine_id, s.undone, "
                    "(SELECT COUNT(*) FROM records r WHERE r.session = s.id) FROM sessions s ORDER BY s.id");
    while (query.row()) {
      result.push_back(SessionInfo{query.integer(0), query.text(1), query.text(2), query.text(3),
                                   static_cast<int32_t>(query.integer(4)), query.integer(6),
                                   query.integer(5) == kSessionUndone, query.integer(5) == kSessionPartlyUndone});
    }
  } catch (const std::exception&) {
    result.clear();
  }
  return result;
}

std::optional<SessionInfo> Journal::session(int64_t id) {
  for (SessionInfo& info : sessions()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

std::vector<Record> Journal::records(int64_t session) {
  std::vector<Record> result;
  try {
    Statement query(db_,
                    "SELECT id, session, seq, kind, key_text, physical, value_name, existed, type, data, path, "
                    "attributes, after_known, exists_after, after_type, after_data, position, target, by_watch FROM records "
                    "WHERE session = ?1 ORDER BY seq");
    query.bind(1, session);
    while (query.row()) {
      Record record;
      record.id = query.integer(0);
      record.session = query.integer(1);
      record.sequence = query.integer(2);
      int64_t kind = query.integer(3);
      if (kind < 1 || kind > static_cast<int64_t>(RecordKind::CreatedKey)) continue;  // a damaged row is skipped, not guessed at
      record.kind = static_cast<RecordKind>(kind);
      record.keyText = query.text(4);
      record.physicalKey = query.text(5);
      record.valueName = query.text(6);
      record.existed = query.integer(7) != 0;
      std::vector<uint8_t> data = query.data(9);
      record.filePath = query.text(10);
      record.attributes = static_cast<int32_t>(query.integer(11));
      record.afterKnown = query.integer(12) != 0;
      record.existsAfter = query.integer(13) != 0;
      std::vector<uint8_t> afterData = query.data(15);
      record.position = query.integer(16);
      record.byFileWatch = query.integer(18) != 0;
      switch (record.kind) {
        case RecordKind::Value:
          record.before = Value{record.valueName, static_cast<uint32_t>(query.integer(8)), std::move(data)};
          record.after = Value{record.valueName, static_cast<uint32_t>(query.integer(14)), std::move(afterData)};
          break;
        case RecordKind::Key:
          if (!DecodeTree(data, record.treeBefore)) continue;
          if (record.afterKnown && !DecodeTree(afterData, record.treeAfter)) record.afterKnown = false;
          break;
        case RecordKind::CreatedKey:
          if (record.afterKnown && !DecodeTree(afterData, record.treeAfter)) record.afterKnown = false;
          break;
        case RecordKind::File:
        case RecordKind::Rename:
        case RecordKind::Created:
          record.fileBytes = std::move(data);
          record.renamedTo = query.text(17);
          record.digestAfter = std::move(afterData);
          record.attributesAfter = record.afterKnown ? static_cast<int32_t>(query.integer(14)) : -1;
          break;
      }
      result.push_back(std::move(record));
    }
  } catch (const std::exception&) {
    result.clear();
  }
  return result;
}

std::string Journal::refusal() {
  std::lock_guard guard(impl_->lock);
  return impl_->refusal;
}

std::string Journal::undoneMark(int64_t session) const {
  return "journal " + token_ + " session " + std::to_string(session) + " undone";
}

std::string Journal::partlyUndoneMark(int64_t session) const {
  return "journal " + token_ + " session " + std::to_string(session) + " partly undone";
}

bool Journal::reconcile(kv::reg::Store& store, std::string& error) {
  try {
    std::vector<std::pair<int64_t, int64_t>> open;
    {
      Statement query(db_, "SELECT id, undone FROM sessions WHERE undone != ?1");
      query.bind(1, kSessionUndone);
      while (query.row()) open.emplace_back(query.integer(0), query.integer(1));
    }
    for (auto [id, state] : open) {
      int64_t marked = state;
      if (store.hasMark(undoneMark(id))) {
        marked = kSessionUndone;
      } else if (store.hasMark(partlyUndoneMark(id))) {
        marked = kSessionPartlyUndone;
      }
      if (marked == state) continue;
      Statement mark(db_, "UPDATE sessions SET undone = ?2 WHERE id = ?1");
      mark.bind(1, id).bind(2, marked).run();
    }
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
  return true;
}

namespace {

std::string FoldedKeyText(const KeyPath& key, const std::vector<std::string>& below = {}) {
  KeyPath full = key;
  full.components.insert(full.components.end(), below.begin(), below.end());
  return kv::reg::FoldName(full.text());
}

// The keys a created key holds as the session left it, or as the session's
// other records (undone before it) restore them: the keys of its "after",
// the keys of registry records and their parents, the subtrees key records
// put back.
std::set<std::string> KeysOfSession(const std::vector<Record>& all, size_t index, const KeyPath& created) {
  std::set<std::string> keys;
  for (const TreeEntry& entry : all[index].treeAfter) keys.insert(FoldedKeyText(created, entry.relativePath));
  for (const Record& other : all) {
    if (other.kind != RecordKind::Value && other.kind != RecordKind::Key && other.kind != RecordKind::CreatedKey)
      continue;
    std::optional<KeyPath> key = KeyPath::Parse(other.physicalKey);
    if (!key) continue;
    for (const TreeEntry& entry : other.treeBefore) keys.insert(FoldedKeyText(*key, entry.relativePath));
    for (; key->components.size() > created.components.size(); key->components.pop_back())
      keys.insert(FoldedKeyText(*key));
  }
  return keys;
}

// Deletes a key the session created when it is as the session left it, or
// empty of values and of keys the session did not make.
UndoItem UndoCreatedKey(const std::vector<Record>& all, size_t index, bool force, kv::reg::Store& store) {
  const Record& record = all[index];
  UndoItem item;
  item.record = record.id;
  item.what = record.physicalKey;
  std::optional<KeyPath> physical = KeyPath::Parse(record.physicalKey);
  if (!physical || physical->isRoot()) {
    item.conflict = true;  // nothing is touched for a record that cannot be read
    item.message = "damaged record";
    return item;
  }
  std::vector<TreeEntry> now = store.listTree(*physical);
  if (now.empty()) {
    item.restored = true;
    item.message = "already in place";
    return item;
  }
  bool asMade = false;
  if (record.afterKnown) {
    asMade = now == record.treeAfter;
    if (!asMade) {
      std::set<std::string> made = KeysOfSession(all, index, *physical);
      asMade = true;
      for (const TreeEntry& entry : now) {
        asMade = asMade && entry.values.empty() && made.count(FoldedKeyText(*physical, entry.relativePath)) != 0;
      }
    }
  }
  if (!asMade && !force) {
    item.conflict = true;
    item.message = record.afterKnown ? "changed since the clean; left alone"
                                     : "the session did not end, so later changes cannot be told apart; left alone";
    return item;
  }
  item.restored = store.deleteKey(*physical) && !store.keyExists(*physical);
  item.changed = item.restored;
  item.message = item.restored ? "removed (the session made it)" : "could not be removed";
  return item;
}

}  // namespace

UndoReport Journal::undo(int64_t session, bool force, kv::reg::Store& store, FileAccess& files) {
  UndoReport report;
  std::string ignored;
  reconcile(store, ignored);  // an undo that stopped after its registry commit counts
  std::optional<SessionInfo> info = this->session(session);
  if (!info) {
    report.error = "no journal session " + std::to_string(session);
    return report;
  }
  if (session == openSession_) {
    report.error = "journal session " + std::to_string(session) + " is still open";
    return report;
  }
  // The registry's mark decides even when journal.db could not take it.
  if (!info->undone && store.hasMark(undoneMark(session))) info->undone = true;
  if (info->undone && !force) {
    report.error = "journal session " + std::to_string(session) + " was already undone (use force to repeat)";
    return report;
  }
  std::vector<Record> all = records(session);
  // Created keys go last: a record the session made before the key was
  // created can still hold an item inside it (a value recorded, then set).
  std::vector<size_t> createdKeys;
  std::string error;
  bool committed = store.Transact(
      [&] {
        for (size_t i = all.size(); i-- > 0;) {
          const Record& record = all[i];
          UndoItem item;
          item.record = record.id;
          if (record.kind == RecordKind::CreatedKey) {
            createdKeys.push_back(i);
            continue;
          }
          if (record.kind != RecordKind::Value && record.kind != RecordKind::Key) {
            report.items.push_back(UndoFileRecord(record, force, files));
            continue;
          }
          std::optional<KeyPath> physical = KeyPath::Parse(record.physicalKey);
          std::optional<std::string> name;
          if (record.kind == RecordKind::Value) name = record.valueName;
          item.what = record.physicalKey + (name ? " \"" + *name + "\"" : std::string());
          if (!physical) {
            item.message = "damaged record";
            report.items.push_back(std::move(item));
            continue;
          }
          ItemState now = CurrentState(store, *physical, name);
          // Already as it was before the clean (an earlier undo that stopped
          // got this far, or the change was put back by hand): nothing to do.
          bool inPlace = !record.existed ? !now.exists
                         : name          ? now.exists && SameValue(now.value, record.before) &&
                                      now.value.name == record.before.name
                                         : now.tree == record.treeBefore;
          if (inPlace) {
            item.restored = true;
            item.message = "already in place";
            report.items.push_back(std::move(item));
            continue;
          }
          bool changed;
          if (!record.afterKnown) {
            changed = true;
          } else if (name) {
            changed = now.exists != record.existsAfter || (now.exists && !SameValue(now.value, record.after));
          } else {
            changed = now.tree != record.treeAfter;
          }
          if (changed && !force) {
            item.conflict = true;
            item.message = record.afterKnown ? "changed since the clean; left alone"
                                             : "the session did not end, so later changes cannot be told apart; left alone";
            report.items.push_back(std::move(item));
            continue;
          }
          std::string failure;
          if (name) {
            if (record.existed) {
              // The recorded name's case comes back too.
              if (now.exists && now.value.name != record.before.name) store.deleteValue(*physical, *name);
              item.restored = store.setValue(*physical, record.before, failure, record.position);
            } else {
              store.deleteValue(*physical, *name);
              item.restored = !store.getValue(*physical, *name).has_value();
            }
          } else if (record.existed) {
            item.restored = store.restoreTree(*physical, record.treeBefore, failure);
          } else {
            store.deleteKey(*physical);
            item.restored = !store.keyExists(*physical);
          }
          item.changed = item.restored;
          item.message = item.restored ? "restored" : failure;
          if (!item.restored) {
            // The registry part of an undo commits whole or not at all.
            error = item.what + ": " + (failure.empty() ? "could not be restored" : failure) +
                    "; nothing of the registry was changed";
            return false;
          }
          report.items.push_back(std::move(item));
        }
        for (size_t i : createdKeys) {
          UndoItem undone = UndoCreatedKey(all, i, force, store);
          if (!undone.restored && !undone.conflict) {
            error = undone.what + ": " + undone.message + "; nothing of the registry was changed";
            return false;
          }
          report.items.push_back(std::move(undone));
        }
        bool all = true, some = false;
        for (const UndoItem& item : report.items) {
          all = all && item.restored;
          some = some || item.changed;
        }
        // Committed with the restore, so a session is never restored but
        // unmarked, nor marked but not restored.
        if (all && !store.setMark(undoneMark(session), error)) return false;
        if (!all && some && !store.setMark(partlyUndoneMark(session), error)) return false;
        if (undoStepHook) undoStepHook(UndoStep::RegistryRestored);
        return true;
      },
      error);
  if (!committed) {
    report.error = error.empty() ? "the registry changes of the undo could not be saved" : error;
    for (UndoItem& item : report.items) item.restored = false;
    return report;
  }
  if (undoStepHook) undoStepHook(UndoStep::RegistryCommitted);
  report.ok = true;
  bool some = false;
  for (const UndoItem& item : report.items) {
    report.ok = report.ok && item.restored;
    some = some || item.changed;
  }
  if (report.ok || some) {
    try {
      // A partly undone session stays so until an undo puts back the rest.
      Statement mark(db_, report.ok ? "UPDATE sessions SET undone = ?2 WHERE id = ?1"
                                    : "UPDATE sessions SET undone = ?2 WHERE id = ?1 AND undone = 0");
      mark.bind(1, session).bind(2, report.ok ? kSessionUndone : kSessionPartlyUndone).run();
    } catch (const std::exception&) {
      // The registry's mark already says what the undo did; reconcile()
      // carries it into journal.db when it can be written again.
    }
    if (undoStepHook) undoStepHook(UndoStep::JournalMarked);
  }
  return report;
}

// ------------------------------------------------- the image's journal ----

namespace {

kv::image::PerImage<Journal>& ProcessJournal() {
  static auto* current = new kv::image::PerImage<Journal>;  // outlives every static destructor
  return *current;
}

}  // namespace

Journal* CurrentJournal() {
  std::string ignored;
  return CurrentJournal(ignored);
}

Journal* CurrentJournal(std::string& error) {
  return ProcessJournal().get(
      [](kv::image::Image& image, std::string& why) {
        return Journal::Open(image.journalFile(), image.quarantineDirectory(), why);
      },
      error);
}

void CloseCurrentJournal() { ProcessJournal().close(); }

int64_t BeginCurrentSession(const std::string& label, int32_t engineId, std::string& error) {
  if (kv::image::Current() == nullptr) {
    error = "no system image is open";
    return 0;
  }
  Journal* journal = CurrentJournal(error);
  if (!journal) return 0;
  kv::reg::Store* store = kv::reg::CurrentStore(error);
  if (!store) return 0;
  kv::image::Image* image = kv::image::Current();
  int64_t session = journal->beginSession(*store, label, engineId, error);
  if (session != 0 && image) journal->watchFiles(*image, error);
  return session;
}

bool EndCurrentSession(std::string& error) {
  Journal* journal = CurrentJournal();
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (!journal || !store) {
    error = "no system image is open";
    return false;
  }
  if (!journal->endSession(*store, journal->openSession(), error)) return false;
  // A host that took no change lock of a Windows tree sees its hives
  // written when its session ends.
  kv::image::Image* image = kv::image::Current();
  std::vector<std::string> written;
  return !image || image->finishOwnChanges(written, error);
}

}  // namespace kv::journal
