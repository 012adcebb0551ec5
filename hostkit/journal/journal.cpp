#include "journal/journal.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "image/database.h"
#include "image/image.h"
#include "image/quarantine.h"
#include "registry/limits.h"

namespace kv::journal {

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
  undone INTEGER NOT NULL DEFAULT 0);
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
  after_data BLOB);
CREATE UNIQUE INDEX IF NOT EXISTS records_by_session ON records(session, seq);
CREATE TABLE IF NOT EXISTS identity(token TEXT NOT NULL);
INSERT INTO identity(token) SELECT lower(hex(randomblob(16))) WHERE NOT EXISTS (SELECT 1 FROM identity);
)sql";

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

// The items whose changes an existing record of the session covers: the item
// itself, or a key above it (a key record's "after" holds its whole subtree
// as the session left it).
std::vector<std::string> CoveringIds(const KeyPath& physical, const std::optional<std::string>& valueName) {
  std::vector<std::string> ids{ItemId(physical, valueName)};
  KeyPath key = physical;
  if (!valueName) key.components.pop_back();
  for (; !key.components.empty(); key.components.pop_back()) ids.push_back(ItemId(key, std::nullopt));
  return ids;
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

  bool observe(kv::reg::Store& store, const KeyPath& physical, const std::optional<std::string>& valueName) {
    std::lock_guard guard(lock);
    if (!watching) return true;
    if (!refusal.empty()) return false;
    for (const std::string& id : CoveringIds(physical, valueName)) {
      if (recorded.count(id) != 0) return true;
    }
    try {
      std::string id = ItemId(physical, valueName);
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

  void stop() {
    std::lock_guard guard(lock);
    watching = false;
    recorded.clear();
    unnamed.clear();
  }
};

namespace {

int64_t NextSequence(sqlite3* db, int64_t session) {
  Statement query(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM records WHERE session = ?1");
  query.bind(1, session);
  return query.row() ? query.integer(0) : 1;
}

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
  store.setChangeObserver([tracker, watched](const KeyPath& physical, const std::optional<std::string>& name) {
    std::shared_ptr<Impl> impl = tracker.lock();
    return !impl || impl->observe(*watched, physical, name);
  });
  return openSession_;
}

bool Journal::endSession(kv::reg::Store& store, int64_t session, std::string& error) {
  if (session == 0 || session != openSession_) {
    error = "journal session " + std::to_string(session) + " is not open";
    return false;
  }
  store.setChangeObserver({});
  impl_->stop();
  openSession_ = 0;
  try {
    Exec(db_, "BEGIN IMMEDIATE");
    std::vector<Record> all = records(session);
    // "After" of a record is "before" of the next record of the same item,
    // or the state now for the item's last record.
    std::map<std::string, size_t> next;
    std::vector<ItemState> after(all.size());
    for (size_t i = all.size(); i-- > 0;) {
      const Record& record = all[i];
      if (record.kind == RecordKind::File) continue;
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

bool Journal::recordValue(kv::reg::Store& store, const std::string& keyText, const std::string& valueName,
                          std::string& error) {
  if (openSession_ == 0) {
    error = "no journal session is open";
    return false;
  }
  std::optional<KeyPath> key = KeyPath::Parse(keyText);
  if (!key || key->isRoot()) {
    error = "not a registry key: \"" + keyText + "\"";
    return false;
  }
  return impl_->record(store, keyText, store.physicalForRead(*key), valueName, error);
}

bool Journal::recordKey(kv::reg::Store& store, const std::string& keyText, std::string& error) {
  if (openSession_ == 0) {
    error = "no journal session is open";
    return false;
  }
  std::optional<KeyPath> key = KeyPath::Parse(keyText);
  if (!key || key->isRoot()) {
    error = "not a registry key: \"" + keyText + "\"";
    return false;
  }
  return impl_->record(store, keyText, store.physicalForRead(*key), std::nullopt, error);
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
  std::vector<uint8_t> bytes;
  bool existed = files.read && files.read(windowsPath, bytes);
  if (bytes.size() > kMaxRecordedFileSize) {
    bytes.clear();
    existed = false;  // too large to keep: recorded, but not restorable
  }
  try {
    int64_t sequence = NextSequence(db_, openSession_);
    // A plain copy beside the journal, named by session and record only, so
    // nothing in the path can steer where it goes; made first, so a record
    // never claims a copy that is not there.
    if (existed && !quarantine_.empty()) {
      std::string saved;
      if (!kv::image::SaveQuarantineCopy(
              quarantine_, "session-" + std::to_string(openSession_) + "-record-" + std::to_string(sequence) + ".bin",
              bytes.data(), bytes.size(), saved, error))
        return false;
    }
    Statement insert(db_,
                     "INSERT INTO records(session, seq, kind, path, attributes, existed, data) "
                     "VALUES(?1, ?2, 3, ?3, ?4, ?5, ?6)");
    insert.bind(1, openSession_).bind(2, sequence).bind(3, windowsPath).bind(4, attributes);
    insert.bind(5, existed ? 1 : 0).blob(6, bytes);
    insert.run();
  } catch (const std::exception& failure) {
    error = failure.what();
    std::lock_guard guard(impl_->lock);
    if (impl_->refusal.empty()) impl_->refusal = error;
    return false;
  }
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
                                   static_cast<int32_t>(query.integer(4)), query.integer(6), query.integer(5) != 0});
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
                    "attributes, after_known, exists_after, after_type, after_data, position FROM records "
                    "WHERE session = ?1 ORDER BY seq");
    query.bind(1, session);
    while (query.row()) {
      Record record;
      record.id = query.integer(0);
      record.session = query.integer(1);
      record.sequence = query.integer(2);
      int64_t kind = query.integer(3);
      if (kind < 1 || kind > 3) continue;  // a damaged row is skipped, not guessed at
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
      switch (record.kind) {
        case RecordKind::Value:
          record.before = Value{record.valueName, static_cast<uint32_t>(query.integer(8)), std::move(data)};
          record.after = Value{record.valueName, static_cast<uint32_t>(query.integer(14)), std::move(afterData)};
          break;
        case RecordKind::Key:
          if (!DecodeTree(data, record.treeBefore)) continue;
          if (record.afterKnown && !DecodeTree(afterData, record.treeAfter)) record.afterKnown = false;
          break;
        case RecordKind::File:
          record.fileBytes = std::move(data);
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

bool Journal::reconcile(kv::reg::Store& store, std::string& error) {
  try {
    std::vector<int64_t> open;
    {
      Statement query(db_, "SELECT id FROM sessions WHERE undone = 0");
      while (query.row()) open.push_back(query.integer(0));
    }
    for (int64_t id : open) {
      if (!store.hasMark(undoneMark(id))) continue;
      Statement mark(db_, "UPDATE sessions SET undone = 1 WHERE id = ?1");
      mark.bind(1, id).run();
    }
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
  return true;
}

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
  std::string error;
  bool committed = store.Transact(
      [&] {
        for (size_t i = all.size(); i-- > 0;) {
          const Record& record = all[i];
          UndoItem item;
          item.record = record.id;
          if (record.kind == RecordKind::File) {
            item.what = record.filePath;
            std::vector<uint8_t> now;
            bool present = files.exists && files.exists(record.filePath);
            if (!record.existed) {
              item.message = "the file's content was not recorded";
            } else if (present && files.read && files.read(record.filePath, now) && now == record.fileBytes) {
              item.restored = true;
              item.message = "already in place";
            } else if (present && !force) {
              item.conflict = true;
              item.message = "the file was recreated since the clean; left alone";
            } else {
              std::string failure = "no way to write files was given";
              item.restored = files.write && files.write(record.filePath, record.fileBytes, record.attributes, failure);
              item.message = item.restored ? "restored" : failure;
            }
            report.items.push_back(std::move(item));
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
          item.message = item.restored ? "restored" : failure;
          if (!item.restored) {
            // The registry part of an undo commits whole or not at all.
            error = item.what + ": " + (failure.empty() ? "could not be restored" : failure) +
                    "; nothing of the registry was changed";
            return false;
          }
          report.items.push_back(std::move(item));
        }
        bool all = true;
        for (const UndoItem& item : report.items) all = all && item.restored;
        // Committed with the restore, so a session is never restored but
        // unmarked, nor marked but not restored.
        if (all && !store.setMark(undoneMark(session), error)) return false;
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
  for (const UndoItem& item : report.items) report.ok = report.ok && item.restored;
  if (report.ok) {
    try {
      Statement mark(db_, "UPDATE sessions SET undone = 1 WHERE id = ?1");
      mark.bind(1, session).run();
    } catch (const std::exception&) {
      // The registry's mark already makes the session undone; reconcile()
      // carries it into journal.db when it can be written again.
    }
    if (undoStepHook) undoStepHook(UndoStep::JournalMarked);
  }
  return report;
}

// ------------------------------------------------- the image's journal ----

namespace {

struct ProcessJournalState {
  std::mutex lock;
  std::unique_ptr<Journal> journal;
  const kv::image::Image* image = nullptr;
  std::filesystem::path directory;
};

ProcessJournalState& ProcessJournal() {
  static ProcessJournalState* state = new ProcessJournalState;  // outlives every static destructor
  return *state;
}

}  // namespace

Journal* CurrentJournal() {
  std::string ignored;
  return CurrentJournal(ignored);
}

Journal* CurrentJournal(std::string& error) {
  kv::image::Image* image = kv::image::Current();
  ProcessJournalState& state = ProcessJournal();
  std::lock_guard guard(state.lock);
  if (!image) {
    state.journal.reset();
    state.image = nullptr;
    error = "no system image is open";
    return nullptr;
  }
  if (state.journal && (state.image != image || state.directory != image->directory())) state.journal.reset();
  if (!state.journal) {
    state.journal = Journal::Open(image->journalFile(), image->quarantineDirectory(), error);
    state.image = state.journal ? image : nullptr;
    state.directory = image->directory();
  }
  return state.journal.get();
}

void CloseCurrentJournal() {
  ProcessJournalState& state = ProcessJournal();
  std::lock_guard guard(state.lock);
  state.journal.reset();
  state.image = nullptr;
}

int64_t BeginCurrentSession(const std::string& label, int32_t engineId, std::string& error) {
  Journal* journal = CurrentJournal();
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (!journal || !store) {
    error = "no system image is open, or its journal or registry cannot be opened";
    return 0;
  }
  return journal->beginSession(*store, label, engineId, error);
}

bool EndCurrentSession(std::string& error) {
  Journal* journal = CurrentJournal();
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (!journal || !store) {
    error = "no system image is open";
    return false;
  }
  return journal->endSession(*store, journal->openSession(), error);
}

}  // namespace kv::journal
