#include "image/database.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// Damage shows as SQLITE_CORRUPT or SQLITE_NOTADB; anything else (a full
// disk, a read-only or failing file system) says nothing of the file's
// content.
bool IsDamage(sqlite3* db) {
  int code = sqlite3_extended_errcode(db) & 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// SQLite's message, with the operating system's reason when it had one.
std::string SystemReason(sqlite3* db, const char* message) {
  std::string text = message ? message : "unknown error";
  if (int systemError = sqlite3_system_errno(db); systemError != 0) text += std::string(": ") + std::strerror(systemError);
  return text;
}

// What to say of a database that could not be read or written although its
// content may be sound: the file system's state where it tells.
std::string NoDamageHint(const std::filesystem::path& file) {
  struct statvfs volume {};
  std::string hint = "; nothing was changed";
  if (statvfs(file.parent_path().c_str(), &volume) != 0) return hint + " (is the disk full, read-only or failing?)";
  if ((volume.f_flag & ST_RDONLY) != 0) {
    return hint + " (the image lies on a read-only file system, where SQLite cannot make the database's companion "
                  "files: copy the image to a writable place, or mount it read-write)";
  }
  if (volume.f_bavail == 0) return hint + " (the disk is full: free some space and run again)";
  return hint + " (is the disk failing?)";
}

// The result of quick_check: ran, and "ok" or the first problem it names;
// or not run, with why the database could not be read at all.
struct CheckResult {
  bool ran = false;
  std::string text;
};

CheckResult QuickCheck(sqlite3* db) {
  CheckResult result;
  sqlite3_stmt* query = nullptr;
  int step = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &query, nullptr);
  if (step == SQLITE_OK) step = sqlite3_step(query);
  if (step == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(query, 0);
    result.ran = true;
    result.text = text ? reinterpret_cast<const char*>(text) : "no answer";
  } else {
    result.ran = IsDamage(db);
    result.text = result.ran ? sqlite3_errmsg(db) : SystemReason(db, sqlite3_errmsg(db));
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
  std::vector<std::string> names = {"image.toml", kChangeLockFile};
  for (const char* name : kDatabaseFiles)
    for (const char* suffix : kCompanionSuffixes) names.push_back(std::string(name) + suffix);
  // One read of the folder tells which of them are there, where a stat of
  // each name costs a dozen calls; a folder that cannot be listed is asked
  // name by name.
  std::vector<bool> present(names.size(), true);
  if (DIR* folder = opendir(directory.c_str())) {
    present.assign(names.size(), false);
    errno = 0;
    while (dirent* entry = readdir(folder)) {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == entry->d_name) present[i] = true;
    }
    if (errno != 0) present.assign(names.size(), true);
    closedir(folder);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (present[i] && !IsPlainFileOrMissing(directory / names[i], error)) return false;
  }
  return true;
}

sqlite3* OpenImageDatabase(const std::filesystem::path& file, const char* schema, const char* what,
                           std::string& error) {
  // SQLite would make a temporary file of an empty name: an image without a
  // state folder has no place for a database.
  if (file.empty()) {
    error = std::string("the image has no state folder to keep its ") + what + " in (a host folder scanned "
            "without a system image keeps nothing; make one with 'kelvorn image init DIR')";
    return nullptr;
  }
  if (!CheckDatabaseFiles(file, error)) return nullptr;
  sqlite3* db = nullptr;
  // NOFOLLOW: the check above and the open are two steps; a link planted in
  // between is still refused.
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    error = file.string() + ": cannot open the " + what + ": " + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  CheckResult check = QuickCheck(db);
  if (!check.ran) {
    error = file.string() + ": cannot read the " + std::string(what) + " (" + check.text + ")" + NoDamageHint(file);
    sqlite3_close_v2(db);
    return nullptr;
  }
  if (check.text != "ok") {
    error = file.string() + ": the " + std::string(what) + " is damaged (" + check.text +
            "); restore the image from a copy";
    sqlite3_close_v2(db);
    return nullptr;
  }
  // WAL with NORMAL sync: a crash never corrupts the database or loses a
  // committed change; only a power cut may drop the last few commits.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  char* message = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = IsDamage(db) ? file.string() + ": not a usable " + what + ": " + (message ? message : "unknown error")
                         : file.string() + ": cannot write the " + what + " (" + SystemReason(db, message) + ")" +
                               NoDamageHint(file);
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

}  // namespace kv::image
