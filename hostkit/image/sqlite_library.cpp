// SQLite, loaded when the first database of an image is opened (see
// system_library.h). Loaded at start-up it cost every run its mapping and the
// binding of some 1,600 references to its own functions, though a scan of
// host folders never opens a database.
#include <sqlite3.h>

#include "image/system_library.h"

namespace {

constexpr const char* kSqliteLibrary = "libsqlite3.so.0";

// Every SQLite function the host kit calls.
#define KV_SQLITE_PROCEDURES(X)                                                                                  \
  X(sqlite3_bind_blob) X(sqlite3_bind_int64) X(sqlite3_bind_text) X(sqlite3_busy_timeout) X(sqlite3_changes)    \
  X(sqlite3_clear_bindings) X(sqlite3_close) X(sqlite3_close_v2) X(sqlite3_column_blob) X(sqlite3_column_bytes) \
  X(sqlite3_column_int64) X(sqlite3_column_text) X(sqlite3_column_type) X(sqlite3_errmsg) X(sqlite3_exec)       \
  X(sqlite3_extended_errcode) X(sqlite3_extended_result_codes) X(sqlite3_finalize) X(sqlite3_free)             \
  X(sqlite3_last_insert_rowid) X(sqlite3_open_v2) X(sqlite3_prepare_v2) X(sqlite3_reset) X(sqlite3_step)       \
  X(sqlite3_system_errno)

struct Sqlite {
#define KV_SLOT(name) decltype(&::name) name = nullptr;
  KV_SQLITE_PROCEDURES(KV_SLOT)
#undef KV_SLOT
  std::string reason;  // why SQLite is not there; empty when it is
};

const Sqlite& Library() {
  static const Sqlite library = [] {
    Sqlite loaded;
    void* handle = kv::image::OpenSystemLibrary(kSqliteLibrary, loaded.reason);
    if (handle == nullptr) return loaded;
#define KV_LOOK_UP(name) loaded.name = kv::image::LookUp<decltype(&::name)>(handle, kSqliteLibrary, #name, loaded.reason);
    KV_SQLITE_PROCEDURES(KV_LOOK_UP)
#undef KV_LOOK_UP
    // All or nothing: a database is never half served.
    if (!loaded.reason.empty()) loaded = Sqlite{.reason = loaded.reason};
    return loaded;
  }();
  return library;
}

// The library's own procedure with these arguments, or failure without it.
// Only an open can give a database, and it fails without the library, so
// the other failures are answers for calls on a null handle.
template <auto Slot, typename Failure, typename... Arguments>
auto Call(Failure failure, Arguments... arguments) {
  const auto procedure = Library().*Slot;
  if (procedure != nullptr) return procedure(arguments...);
  return static_cast<decltype(procedure(arguments...))>(failure);
}

}  // namespace

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  if (Library().sqlite3_open_v2 == nullptr) {
    if (db != nullptr) *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  return Library().sqlite3_open_v2(filename, db, flags, vfs);
}

// With a null handle SQLite answers "out of memory"; without SQLite, why.
const char* sqlite3_errmsg(sqlite3* db) {
  return Call<&Sqlite::sqlite3_errmsg>(Library().reason.c_str(), db);
}

void sqlite3_free(void* memory) {
  if (Library().sqlite3_free != nullptr) Library().sqlite3_free(memory);
}

int sqlite3_close(sqlite3* db) { return Call<&Sqlite::sqlite3_close>(SQLITE_OK, db); }
int sqlite3_close_v2(sqlite3* db) { return Call<&Sqlite::sqlite3_close_v2>(SQLITE_OK, db); }
int sqlite3_busy_timeout(sqlite3* db, int ms) { return Call<&Sqlite::sqlite3_busy_timeout>(SQLITE_MISUSE, db, ms); }
int sqlite3_changes(sqlite3* db) { return Call<&Sqlite::sqlite3_changes>(0, db); }
int sqlite3_extended_errcode(sqlite3* db) { return Call<&Sqlite::sqlite3_extended_errcode>(SQLITE_MISUSE, db); }
int sqlite3_extended_result_codes(sqlite3* db, int on) {
  return Call<&Sqlite::sqlite3_extended_result_codes>(SQLITE_MISUSE, db, on);
}
int sqlite3_system_errno(sqlite3* db) { return Call<&Sqlite::sqlite3_system_errno>(0, db); }
sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
  return Call<&Sqlite::sqlite3_last_insert_rowid>(0, db);
}
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                 char** message) {
  if (message != nullptr) *message = nullptr;
  return Call<&Sqlite::sqlite3_exec>(SQLITE_MISUSE, db, sql, callback, argument, message);
}
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail) {
  if (statement != nullptr) *statement = nullptr;
  return Call<&Sqlite::sqlite3_prepare_v2>(SQLITE_MISUSE, db, sql, bytes, statement, tail);
}
int sqlite3_step(sqlite3_stmt* statement) { return Call<&Sqlite::sqlite3_step>(SQLITE_MISUSE, statement); }
int sqlite3_reset(sqlite3_stmt* statement) { return Call<&Sqlite::sqlite3_reset>(SQLITE_OK, statement); }
int sqlite3_finalize(sqlite3_stmt* statement) { return Call<&Sqlite::sqlite3_finalize>(SQLITE_OK, statement); }
int sqlite3_clear_bindings(sqlite3_stmt* statement) {
  return Call<&Sqlite::sqlite3_clear_bindings>(SQLITE_OK, statement);
}
int sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* bytes, int size, void (*destroy)(void*)) {
  return Call<&Sqlite::sqlite3_bind_blob>(SQLITE_MISUSE, statement, index, bytes, size, destroy);
}
int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  return Call<&Sqlite::sqlite3_bind_int64>(SQLITE_MISUSE, statement, index, value);
}
int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int size, void (*destroy)(void*)) {
  return Call<&Sqlite::sqlite3_bind_text>(SQLITE_MISUSE, statement, index, text, size, destroy);
}
const void* sqlite3_column_blob(sqlite3_stmt* statement, int column) {
  return Call<&Sqlite::sqlite3_column_blob>(nullptr, statement, column);
}
int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
  return Call<&Sqlite::sqlite3_column_bytes>(0, statement, column);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) {
  return Call<&Sqlite::sqlite3_column_int64>(0, statement, column);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
  return Call<&Sqlite::sqlite3_column_text>(nullptr, statement, column);
}
int sqlite3_column_type(sqlite3_stmt* statement, int column) {
  return Call<&Sqlite::sqlite3_column_type>(SQLITE_NULL, statement, column);
}
