#include "image/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "image/change_lock.h"

namespace kv::image {

namespace {

const char* const kDatabaseFiles[] = {"registry.db", "journal.db", "metadata.db"};
const char* const kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};

bool CheckDatabaseFiles(const std::filesystem::path& file, std::string& error) {
  for (const char* suffix : kCompanionSuffixes) {
    if (!IsPlainFileOrMissing(file.string() + suffix, error)) return false;
  }
  return true;
}

// "ok", or the first problem quick_check names.
std::string QuickCheck(sqlite3* db) {
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &query, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string result;
  int step = sqlite3_step(query);
  if (step == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(query, 0);
    result = text ? reinterpret_cast<const char*>(text) : "no answer";
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(query);
  return result;
}

}  // namespace

bool IsPlainFileOrMissing(const std::filesystem::path& file, std::string& error) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    error = file.string() + ": cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    error = file.string() + ": is a symbolic link; an image's state files must be plain files (remove the link)";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = file.string() + ": is not a regular file; an image's state files must be plain files";
    return false;
  }
  return true;
}

bool CheckImageStateFiles(const std::filesystem::path& directory, std::string& error) {
  if (!IsPlainFileOrMissing(directory / "image.toml", error)) return false;
  if (!IsPlainFileOrMissing(directory / kChangeLockFile, error)) return false;
  for (const char* name : kDatabaseFiles) {
    if (!CheckDatabaseFiles(directory / name, error)) return false;
  }
  return true;
}

sqlite3* OpenImageDatabase(const std::filesystem::path& file, const char* schema, const char* what,
                           std::string& error) {
  if (!CheckDatabaseFiles(file, error)) return nullptr;
  sqlite3* db = nullptr;
  // NOFOLLOW: the check above and the open are two steps; a link planted in
  // between is still refused.
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    error = file.string() + ": cannot open the " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  std::string check = QuickCheck(db);
  if (check != "ok") {
    error = file.string() + ": the " + std::string(what) + " is damaged (" + check +
            "); restore the image from a copy";
    sqlite3_close_v2(db);
    return nullptr;
  }
  // WAL with NORMAL sync: a crash never corrupts the database or loses a
  // committed change; only a power cut may drop the last few commits.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  char* message = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = file.string() + ": not a usable " + what + ": " + (message ? message : "unknown error");
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

}  // namespace kv::image
