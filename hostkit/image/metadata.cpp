/*
 * Stores the attributes and short names of image files in one SQLite table, with a row per drive
 * and path. Each operation on an open database holds mutex_ while it prepares a Statement, binds
 * its values and steps it. Keys are compared byte for byte as given, so callers must pass them
 * already upper-cased. The parent column serves folder lookups and has to agree with path: the
 * setters derive it with ParentKey, and move rewrites both together.
 */
#include "image/metadata.h"

namespace kv::image {

namespace {

// One prepared statement for one call; finalized on every path.
class Statement {
 public:
  // When preparing fails, stmt_ stays null and ok_ false; later binds are skipped and finalize
  // accepts the null. Callers can therefore chain binds and test just the result of step().
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return ok_; }
  Statement& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text. Callers bind temporaries such as
    // DriveText(drive), which are gone by the time step() runs.
    if (ok_) ok_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    if (ok_) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ERROR is neither SQLITE_ROW nor SQLITE_DONE, so a failed prepare or bind reads as a
  // failed step.
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  // The bytes belong to the statement and last only until its next step, hence the copy. NULL
  // becomes an empty string.
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column)) : std::string();
}

// SQLite's substr counts characters of UTF-8 text, not bytes.
int64_t CharacterCount(std::string_view utf8) {
  // Continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts as one.
  int64_t count = 0;
  for (char c : utf8)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::string DriveText(char drive) { return std::string(1, drive); }

// Keys below `key` start with key + '\'; the range [key\, key]) covers them
// without LIKE, whose wildcards a file name could contain.
std::string DescendantEnd(std::string_view key) { return std::string(key) + "]"; }
// ']' is the byte right after '\', so for "\A" the range takes in "\A\B" but neither "\AB" nor
// "\A_X".
std::string DescendantStart(std::string_view key) { return std::string(key) + "\\"; }

}  // namespace

std::string ParentKey(std::string_view key) {
  size_t slash = key.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

std::unique_ptr<Metadata> Metadata::Open(const std::filesystem::path& file, std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // The message is read from the handle, so this must come before the close.
    error = file.string() + ": cannot open the file metadata database: " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  // The object owns the handle from here on; its destructor closes it if the schema step below
  // fails.
  std::unique_ptr<Metadata> metadata(new Metadata(db));
  // Runs at every open and leaves existing tables alone. Attributes and short_name may be NULL
  // because each setter fills in just one of them.
  if (!metadata->exec("CREATE TABLE IF NOT EXISTS files ("
                      " drive TEXT NOT NULL, path TEXT NOT NULL, parent TEXT NOT NULL,"
                      " attributes INTEGER, short_name TEXT,"
                      " PRIMARY KEY (drive, path)) WITHOUT ROWID;"
                      "CREATE INDEX IF NOT EXISTS files_parent ON files (drive, parent);")) {
    error = file.string() + ": not a usable file metadata database: " + sqlite3_errmsg(db);
    return nullptr;
  }
  return metadata;
}

Metadata::~Metadata() { sqlite3_close(db_); }

// Takes no lock: move calls it with mutex_ held, and locking a std::mutex again on the same thread
// is not allowed.
bool Metadata::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Metadata::get(char drive, std::string_view key, Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared first, so a caller that gets false does not see values from an earlier lookup.
  entry = Entry{};
  Statement s(db_, "SELECT attributes, short_name FROM files WHERE drive = ?1 AND path = ?2");
  s.bind(1, DriveText(drive)).bind(2, key);
  if (s.step() != SQLITE_ROW) return false;
  // NULL means that only a short name was recorded. Reading it as an integer would give 0, which
  // looks like recorded attributes.
  if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL)
    entry.attributes = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
  entry.shortName = Text(s.get(), 1);
  return true;
}

bool Metadata::setAttributes(char drive, std::string_view key, uint32_t attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The upsert changes one column of an existing row, so a recorded short name survives; replacing
  // the row would lose it.
  Statement s(db_, "INSERT INTO files (drive, path, parent, attributes) VALUES (?1, ?2, ?3, ?4)"
                   " ON CONFLICT (drive, path) DO UPDATE SET attributes = excluded.attributes");
  s.bind(1, DriveText(drive)).bind(2, key).bind(3, ParentKey(key)).bind(4, static_cast<int64_t>(attributes));
  return s.step() == SQLITE_DONE;
}

bool Metadata::setShortName(char drive, std::string_view key, std::string_view shortName) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "INSERT INTO files (drive, path, parent, short_name) VALUES (?1, ?2, ?3, ?4)"
                   " ON CONFLICT (drive, path) DO UPDATE SET short_name = excluded.short_name");
  s.bind(1, DriveText(drive)).bind(2, key).bind(3, ParentKey(key)).bind(4, shortName);
  return s.step() == SQLITE_DONE;
}

std::vector<std::pair<std::string, std::string>> Metadata::shortNamesIn(char drive, std::string_view folderKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> names;
  Statement s(db_, "SELECT short_name, path FROM files WHERE drive = ?1 AND parent = ?2"
                   " AND short_name IS NOT NULL AND short_name <> ''");
  s.bind(1, DriveText(drive)).bind(2, folderKey);
  while (s.step() == SQLITE_ROW) names.emplace_back(Text(s.get(), 0), Text(s.get(), 1));
  return names;
}

bool Metadata::remove(char drive, std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "DELETE FROM files WHERE drive = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))");
  s.bind(1, DriveText(drive)).bind(2, key).bind(3, DescendantStart(key)).bind(4, DescendantEnd(key));
  // Deleting nothing also ends in SQLITE_DONE, so an unknown key counts as success.
  return s.step() == SQLITE_DONE;
}

bool Metadata::move(char drive, std::string_view oldKey, std::string_view newKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes the write lock at the start, so no other connection can write between the delete and the
  // update.
  if (!exec("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  {
    // A stale row at the target (a file removed behind the image's back) gives way.
    Statement clear(db_, "DELETE FROM files WHERE drive = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))");
    // Rows left here would clash with the moved ones on the primary key and fail the update.
    clear.bind(1, DriveText(drive)).bind(2, newKey).bind(3, DescendantStart(newKey)).bind(4, DescendantEnd(newKey));
    ok = clear.step() == SQLITE_DONE;
  }
  if (ok) {
    // Moving "\A" to "\X\Y" sets ?3 to 3, as substr counts from 1. The row "\A\B\C" gets the path
    // "\X\Y\B\C" and the parent "\X\Y\B". The moved row itself needs the CASE, since its parent
    // lies above the old key.
    Statement s(db_, "UPDATE files SET path = ?2 || substr(path, ?3),"
                     " parent = CASE WHEN path = ?4 THEN ?5 ELSE ?2 || substr(parent, ?3) END"
                     " WHERE drive = ?1 AND (path = ?4 OR (path >= ?6 AND path < ?7))");
    s.bind(1, DriveText(drive)).bind(2, newKey).bind(3, CharacterCount(oldKey) + 1)
        .bind(4, oldKey).bind(5, ParentKey(newKey)).bind(6, DescendantStart(oldKey)).bind(7, DescendantEnd(oldKey));
    ok = s.step() == SQLITE_DONE;
  }
  // exec stands first so that it runs in both cases; the "&& ok" keeps a successful rollback from
  // being reported as a successful move.
  ok = exec(ok ? "COMMIT" : "ROLLBACK") && ok;
  return ok;
}

}  // namespace kv::image
