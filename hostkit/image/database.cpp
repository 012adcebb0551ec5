#include "image/database.h"

#include <sqlite3.h>

namespace kv::image {

sqlite3* OpenImageDatabase(const std::filesystem::path& file, const char* schema, const char* what,
                           std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = file.string() + ": cannot open the " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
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
