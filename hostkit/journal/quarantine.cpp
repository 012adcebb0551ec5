// The saved copies of files that the journal's file records hold: listing,
// reading one back, and purging.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/journal.h"

namespace kv::journal {

namespace {

// Lists, fetches and purges saved file copies through SQLite queries that share this one SELECT.
// Its filter decides what counts as a copy, and CopyOf turns each row into a SavedCopy by column
// position, so the column order here and the indexes there must change together. The text ends
// inside the WHERE clause, so callers append further AND terms or an ORDER BY. A purge clears the
// database row first and then deletes the matching file in the quarantine folder.
constexpr const char* kCopyColumns =
    "SELECT r.id, r.session, r.seq, r.path, LENGTH(r.data), r.attributes, s.started FROM records r "
    "JOIN sessions s ON s.id = r.session WHERE r.kind = 3 AND r.existed = 1";

// One prepared statement, finalised on every path.
class Query {
 public:
  // A failed prepare leaves get() null and fills error, so callers test get() before binding or
  // stepping. On success error is left untouched.
  Query(sqlite3* db, const std::string& sql, std::string& error) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      error = std::string("journal database: ") + sqlite3_errmsg(db);
      stmt_ = nullptr;
    }
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  // The byte count is asked for after the text, so it measures the UTF-8 form just fetched. NULL
  // becomes an empty string.
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

// Needs a statement whose last step returned SQLITE_ROW.
SavedCopy CopyOf(sqlite3_stmt* stmt) {
  SavedCopy copy;
  copy.id = sqlite3_column_int64(stmt, 0);
  copy.session = sqlite3_column_int64(stmt, 1);
  copy.sequence = sqlite3_column_int64(stmt, 2);
  copy.windowsPath = Text(stmt, 3);
  int64_t size = sqlite3_column_int64(stmt, 4);
  // A NULL data column has a NULL length, which reads as 0.
  copy.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  copy.attributes = static_cast<int32_t>(sqlite3_column_int64(stmt, 5));
  copy.saved = Text(stmt, 6);
  return copy;
}

// The copy's name in quarantine/, made of numbers only.
std::string CopyName(const SavedCopy& copy) {
  // Session 4, sequence 17 gives "session-4-record-17.bin".
  return "session-" + std::to_string(copy.session) + "-record-" + std::to_string(copy.sequence) + ".bin";
}

}  // namespace

std::vector<SavedCopy> Journal::savedCopies() {
  std::vector<SavedCopy> copies;
  std::string error;
  Query query(db_, std::string(kCopyColumns) + " ORDER BY r.id", error);
  if (query.get() == nullptr) return copies;
  int rc;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) copies.push_back(CopyOf(query.get()));
  // A step that fails midway drops the rows already gathered, so a caller gets the whole list or
  // an empty one.
  if (rc != SQLITE_DONE) copies.clear();
  return copies;
}

std::optional<SavedCopy> Journal::savedCopyOf(int64_t session, const std::string& windowsPath) {
  std::string error;
  // If a session holds several copies of one path, the lowest id wins.
  Query query(db_, std::string(kCopyColumns) + " AND r.session = ?1 AND r.path = ?2 ORDER BY r.id LIMIT 1", error);
  if (query.get() == nullptr) return std::nullopt;
  sqlite3_bind_int64(query.get(), 1, session);
  sqlite3_bind_text(query.get(), 2, windowsPath.data(), static_cast<int>(windowsPath.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
  return CopyOf(query.get());
}

bool Journal::savedCopy(int64_t id, SavedCopy& copy, std::vector<uint8_t>& bytes, std::string& error) {
  Query query(db_, std::string(kCopyColumns) + " AND r.id = ?1", error);
  if (query.get() == nullptr) return false;
  sqlite3_bind_int64(query.get(), 1, id);
  if (sqlite3_step(query.get()) != SQLITE_ROW) {
    error = "the quarantine holds no saved copy " + std::to_string(id);
    return false;
  }
  copy = CopyOf(query.get());
  // The bytes are fetched apart from the shared columns, so listings carry only their length.
  Query data(db_, "SELECT data FROM records WHERE id = ?1", error);
  if (data.get() == nullptr) return false;
  sqlite3_bind_int64(data.get(), 1, id);
  if (sqlite3_step(data.get()) != SQLITE_ROW) {
    error = "the saved copy " + std::to_string(id) + " cannot be read from the journal";
    return false;
  }
  const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(data.get(), 0));
  int size = sqlite3_column_bytes(data.get(), 0);
  // SQLite returns a null pointer for an empty blob, which yields an empty vector here.
  bytes.assign(blob, blob + (blob != nullptr && size > 0 ? size : 0));
  return true;
}

bool Journal::purgeSavedCopy(int64_t id, std::string& error) {
  SavedCopy copy;
  std::vector<uint8_t> ignored;
  // Rejects an unknown id and supplies the session and sequence that name the file; the bytes are
  // discarded.
  if (!savedCopy(id, copy, ignored, error)) return false;
  {
    // The row stays, but existed = 0 takes it out of the shared filter, so later lookups no longer
    // find it.
    Query update(db_, "UPDATE records SET data = NULL, existed = 0 WHERE id = ?1 AND kind = 3", error);
    if (update.get() == nullptr) return false;
    sqlite3_bind_int64(update.get(), 1, id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
      error = std::string("journal database: ") + sqlite3_errmsg(db_);
      return false;
    }
  }
  if (quarantine_.empty()) return true;
  // Through the folder itself, never a link in its place.
  int folder = open(quarantine_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    // No folder means no file left to delete, so the purge has succeeded.
    if (errno == ENOENT) return true;
    error = quarantine_.string() + ": " + std::strerror(errno) + " (the journal no longer holds copy " +
            std::to_string(id) + ", but its file in the quarantine folder could not be deleted)";
    return false;
  }
  std::string name = CopyName(copy);
  // The name is resolved against the opened folder, and a file already gone counts as removed.
  bool removed = unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
  if (!removed) {
    error = (quarantine_ / name).string() + ": " + std::strerror(errno) + " (the journal no longer holds copy " +
            std::to_string(id) + ", but this file could not be deleted)";
  }
  close(folder);
  return removed;
}

}  // namespace kv::journal
