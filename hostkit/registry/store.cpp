/*
 * Keeps a registry in a SQLite database: keys are rows linked by parent, values hang from key
 * rows, and names are matched through a folded, case-insensitive copy stored beside them. A
 * caller's KeyPath is first mapped to a physical path under HKEY_LOCAL_MACHINE or HKEY_USERS, then
 * walked row by row from a fixed root row. Changes run inside Transact, where the guard may
 * refuse, the observer is told, and then the rows are altered; an exception or a false result
 * rolls the work back. Reads catch exceptions, note database errors in failure_ and return an
 * empty result. generation_ moves with changes, so that callers can tell when cached listings are
 * stale.
 */
#include "registry/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "image/codepage.h"
#include "image/database.h"
#include "image/debug.h"
#include "registry/limits.h"

namespace kv::reg {

// ---------------------------------------------------------------- roots ----

uint64_t RootHandle(Root root) {
  // The enum value is the offset from the sign-extended form of 0x80000000, so offset 2 gives
  // 0xFFFFFFFF80000002. RootFromHandle relies on the same numbering.
  return 0xFFFFFFFF80000000ULL + static_cast<uint64_t>(root);
}

// Both widths of a handle give the same root: 0x80000002 is widened to 0xFFFFFFFF80000002 and
// yields offset 2.
std::optional<Root> RootFromHandle(uint64_t handle) {
  // Callers may pass the 32-bit form of a predefined root as well.
  if (handle >= 0x80000000ULL && handle <= 0x80000003ULL) handle |= 0xFFFFFFFF00000000ULL;
  // This range test must precede the cast, which would turn an ordinary key handle into a
  // meaningless Root.
  if (handle < 0xFFFFFFFF80000000ULL || handle > 0xFFFFFFFF80000003ULL) return std::nullopt;
  return static_cast<Root>(handle - 0xFFFFFFFF80000000ULL);
}

const char* RootName(Root root) {
  switch (root) {
    case Root::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Root::CurrentUser: return "HKEY_CURRENT_USER";
    case Root::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Root::Users: return "HKEY_USERS";
  }
  // Reached for a value the switch does not list; KeyPath::text() would then start with an empty
  // root name.
  return "";
}

// Long and short names are matched whole and without regard to case, so "hklm" works but
// "HKLM\SOFTWARE" does not; KeyPath::Parse cuts the root off first.
std::optional<Root> ParseRootName(std::string_view name) {
  struct Alias { const char* text; Root root; };
  static const Alias aliases[] = {
      {"HKEY_CLASSES_ROOT", Root::ClassesRoot}, {"HKCR", Root::ClassesRoot},
      {"HKEY_CURRENT_USER", Root::CurrentUser}, {"HKCU", Root::CurrentUser},
      {"HKEY_LOCAL_MACHINE", Root::LocalMachine}, {"HKLM", Root::LocalMachine},
      {"HKEY_USERS", Root::Users}, {"HKU", Root::Users},
  };
  for (const Alias& alias : aliases) {
    if (SameName(name, alias.text)) return alias.root;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ key paths ----

KeyPath KeyPath::Of(Root root, std::string_view path) {
  KeyPath key;
  key.root = root;
  size_t start = 0;
  // The loop runs one step past the last character so that the final component is stored without
  // needing a separator after it.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '|') {
      // Empty pieces are dropped, so leading, doubled and trailing separators do no harm: "\A\\B|"
      // gives the components A and B.
      if (i > start) key.components.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return key;
}

// Fails only when the root name is unknown. A text without a backslash makes end npos, and substr
// then takes the whole text as the root name.
std::optional<KeyPath> KeyPath::Parse(std::string_view keyText) {
  size_t end = keyText.find('\\');
  std::optional<Root> root = ParseRootName(keyText.substr(0, end));
  if (!root) return std::nullopt;
  KeyPath key;
  key.root = *root;
  // Without this return, npos + 1 would wrap to 0 and the root name would be read again as the
  // first component.
  if (end == std::string_view::npos) return key;
  // Key text separates with '\' only: a '|' is part of a name here.
  std::string_view rest = keyText.substr(end + 1);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\') {
      if (i > start) key.components.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return key;
}

// Writes the long root name whatever alias was parsed: "HKLM\A" comes back as
// "HKEY_LOCAL_MACHINE\A". Deletion records compare parents by the folded form of this text.
std::string KeyPath::text() const {
  std::string text = RootName(root);
  for (const std::string& component : components) {
    text += '\\';
    text += component;
  }
  return text;
}

KeyPath KeyPath::child(std::string_view name) const {
  KeyPath key = *this;
  // The name becomes one component and is not split; createRow refuses a new key whose name holds
  // a backslash.
  key.components.emplace_back(name);
  return key;
}

// ---------------------------------------------------------------- names ----

std::string FoldName(std::string_view name) {
  // Upper-cases one UTF-16 unit at a time. The result is stored in the fold columns and is what
  // lookups compare, so a change to this rule would leave existing rows unreachable under their
  // own names.
  std::u16string wide;
  if (!kv::image::Utf8ToUtf16(name, wide)) {
    // Not UTF-8 (a damaged database): fold ASCII only.
    std::string folded(name);
    for (char& c : folded) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return folded;
  }
  for (char16_t& unit : wide) unit = kv::image::UpperUnit(unit);
  std::string folded;
  kv::image::Utf16ToUtf8(wide, folded);
  return folded;
}

bool SameName(std::string_view a, std::string_view b) {
  // Identical bytes settle the question without two conversions. Different lengths do not prove a
  // difference, because the two cases of a letter can take different numbers of UTF-8 bytes.
  if (a.size() == b.size()) {
    bool same = true;
    for (size_t i = 0; i < a.size() && same; ++i) same = a[i] == b[i];
    if (same) return true;
  }
  return FoldName(a) == FoldName(b);
}

// ------------------------------------------------------------ value data ---

namespace {

// UTF-16LE bytes to UTF-8; an odd last byte is dropped and unpaired
// surrogates become U+FFFD, since registry data may be anything.
std::string DecodeUtf16(const uint8_t* data, size_t size) {
  std::u16string wide;
  wide.reserve(size / 2);
  // Testing i + 1 keeps the read of the second byte in bounds when the size is odd. The low byte
  // comes first: 41 00 becomes 0x0041.
  for (size_t i = 0; i + 1 < size; i += 2) {
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Steps over the low half of a valid pair; otherwise the next round would see it alone and
      // replace it.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      wide[i] = 0xFFFD;
    }
  }
  std::string out;
  kv::image::Utf16ToUtf8(wide, out);
  return out;
}

// Adds no terminator; TextData and MultiStringData append their own.
void AppendUtf16(std::vector<uint8_t>& out, std::string_view utf8) {
  std::u16string wide;
  if (!kv::image::Utf8ToUtf16(utf8, wide)) {
    // Invalid UTF-8 is taken byte by byte as Latin-1 rather than lost.
    wide.assign(utf8.begin(), utf8.end());
    // Where char is signed, byte 0xE9 widens to 0xFFE9. The mask brings it back to 0x00E9, which
    // is then written as E9 00.
    for (char16_t& c : wide) c = static_cast<char16_t>(c & 0xFF);
  }
  for (char16_t c : wide) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

}  // namespace

std::optional<std::string> ValueText(const Value& value) {
  // Only REG_SZ (1) and REG_EXPAND_SZ (2) read as text. Empty data of these types gives an empty
  // string, not nullopt.
  if (value.type != 1 && value.type != 2) return std::nullopt;
  // Counts bytes in steps of two up to the first zero unit, or to the end when there is no
  // terminator. For 41 00 00 00 42 00 it stops at 2 and the text is "A".
  size_t end = 0;
  while (end + 1 < value.data.size() && (value.data[end] != 0 || value.data[end + 1] != 0)) end += 2;
  return DecodeUtf16(value.data.data(), end);
}

// The two-byte terminator is part of the data: "A" gives 41 00 00 00, and an empty text gives 00
// 00.
std::vector<uint8_t> TextData(std::string_view utf8) {
  std::vector<uint8_t> data;
  AppendUtf16(data, utf8);
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Each string has its own terminator and one more ends the list: {"A", "B"} gives 41 00 00 00 42
// 00 00 00 00 00. An empty string inside the list would read back as its end.
std::vector<uint8_t> MultiStringData(const std::vector<std::string>& utf8Strings) {
  std::vector<uint8_t> data;
  for (const std::string& text : utf8Strings) {
    AppendUtf16(data, text);
    data.push_back(0);
    data.push_back(0);
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Splits at zero units. With 41 00 00 00 42 00 00 00 00 00 it takes "A" at i = 2, "B" at i = 6,
// and returns at i = 8, where i equals start.
std::vector<std::string> MultiStrings(const std::vector<uint8_t>& data) {
  std::vector<std::string> strings;
  size_t start = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (i == start) return strings;  // the empty string that ends the list
    strings.push_back(DecodeUtf16(data.data() + start, i - start));
    // Since i + 1 is below the size, start never passes the size, and the subtraction after the
    // loop cannot wrap. A single byte left over is ignored there.
    start = i + 2;
  }
  // Data that ends without its terminator still yields its last string.
  if (data.size() - start >= 2) strings.push_back(DecodeUtf16(data.data() + start, data.size() - start));
  return strings;
}

// Lowest byte first on any host, as registry data stores it: 3 gives 03 00 00 00.
std::vector<uint8_t> DwordData(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// ---------------------------------------------------------------- store ----

namespace {

// These ids must match the rows kSchema inserts. Path walks start from them without a query.
constexpr int64_t kMachineRow = 1;
constexpr int64_t kUsersRow = 2;

// The unique indexes on fold are what forbid two names differing only in case under one key.
// AUTOINCREMENT keeps ids of deleted values from being handed out again, so a value's id serves
// both as its order within the key and as a place it can return to. The script can run on an
// existing database: tables are made only if absent and the root rows are ignored when present.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER,
  name TEXT NOT NULL,
  fold TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS values_by_key ON reg_values(key, fold);
CREATE TABLE IF NOT EXISTS marks(name TEXT PRIMARY KEY);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES
  (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
  (2, NULL, 'HKEY_USERS', 'HKEY_USERS');
)sql";

// A failure of the database itself (damaged page, full disk, I/O error), as
// opposed to a change refused for its content or by the journal.
struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A prepared statement, reset on destruction so it can be used again.
class Statement {
 public:
  // Borrows the prepared statement, which Impl owns and finalizes. Two live objects for the same
  // SQL share one cursor and one set of bindings, so finish with one before asking for the next,
  // and do not copy a live one.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() {
    if (stmt_) {
      // The reset ends an open read as well, so a query left after its first row does not keep its
      // cursor.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement& bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text. Callers bind temporaries such as
    // FoldName(name), which are gone before step() runs.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindBlob(int index, const std::vector<uint8_t>& data) {
    // An empty blob must still be a blob, not NULL.
    static const uint8_t empty = 0;
    // An empty vector may have a null data pointer, which SQLite would bind as NULL and the NOT
    // NULL column would refuse. The static byte supplies an address with length 0.
    sqlite3_bind_blob(stmt_, index, data.empty() ? &empty : data.data(), static_cast<int>(data.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE; an error of the database throws, so a damaged
  // page is never taken for a missing key or value.
  int step() {
    int result = stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
    // A broken constraint also lands here and throws, which makes Transact roll back.
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
      throw DatabaseError(std::string("registry database: ") + (stmt_ ? sqlite3_errmsg(db_) : "no statement"));
    }
    return result;
  }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    // The text is fetched before its size so that the size is that of the UTF-8 form. Using the
    // size also keeps zero bytes inside a name.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
  }
  std::vector<uint8_t> blob(int column) {
    // SQLite returns a null pointer for a blob of length zero, so null here becomes empty data,
    // the counterpart of bindBlob.
    const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace

struct Store::Impl {
  Store& store;
  // Keyed by the address of the SQL, not its text. Pass string literals or other text that lives
  // as long as the store; a temporary's address could be reused for different SQL and fetch the
  // wrong statement.
  std::unordered_map<const char*, sqlite3_stmt*> statements;

  explicit Impl(Store& s) : store(s) {}
  ~Impl() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  }

  Statement prepare(const char* sql) {
    auto found = statements.find(sql);
    if (found != statements.end()) return Statement(store.db_, found->second);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw DatabaseError(std::string("registry database: ") + sqlite3_errmsg(store.db_));
    }
    statements.emplace(sql, stmt);
    return Statement(store.db_, stmt);
  }

  std::optional<int64_t> childRow(int64_t parent, std::string_view name) {
    // The unique index on (parent, fold) means that at most one row can match.
    Statement query = prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    query.bind(1, parent).bind(2, FoldName(name));
    if (query.step() == SQLITE_ROW) return query.integer(0);
    return std::nullopt;
  }

  // Row of a physical key (root LocalMachine or Users).
  std::optional<int64_t> findRow(const KeyPath& physical) {
    // A root other than Users starts at the machine row, so the path must have been through
    // physical() first. With no components the root row itself is returned.
    int64_t row = physical.root == Root::Users ? kUsersRow : kMachineRow;
    for (const std::string& component : physical.components) {
      std::optional<int64_t> next = childRow(row, component);
      if (!next) return std::nullopt;
      row = *next;
    }
    return row;
  }

  std::optional<Value> valueAt(int64_t row, std::string_view name) {
    Statement query = prepare("SELECT name, type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    query.bind(1, row).bind(2, FoldName(name));
    if (query.step() != SQLITE_ROW) return std::nullopt;
    Value value;
    value.name = query.text(0);
    value.type = static_cast<uint32_t>(query.integer(1));
    value.data = query.blob(2);
    return value;
  }

  std::vector<std::pair<int64_t, std::string>> childRows(int64_t row) {
    std::vector<std::pair<int64_t, std::string>> children;
    // Ordering by fold gives subkeys a stable, case-insensitive order. The rows are gathered
    // before returning, so the shared statement is free again when a tree walk asks for the next
    // level.
    Statement query = prepare("SELECT id, name FROM keys WHERE parent = ?1 ORDER BY fold");
    query.bind(1, row);
    while (query.step() == SQLITE_ROW) children.emplace_back(query.integer(0), query.text(1));
    return children;
  }

  std::vector<Value> valuesAt(int64_t row) {
    std::vector<Value> values;
    // Ordering by id lists values in the order they were first set, or in the place putValue gave
    // them back.
    Statement query = prepare("SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY id");
    query.bind(1, row);
    while (query.step() == SQLITE_ROW) {
      Value value;
      value.name = query.text(0);
      value.type = static_cast<uint32_t>(query.integer(1));
      value.data = query.blob(2);
      values.push_back(std::move(value));
    }
    return values;
  }

  // Creates the physical key and its missing parents; returns its row.
  std::optional<int64_t> createRow(const KeyPath& physical, std::string& error) {
    // Checked before the first insert. A refusal further down may leave new parents behind, so the
    // call belongs inside Transact, whose rollback removes them.
    if (physical.components.size() > kMaxKeyDepth) {
      error = "key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels";
      return std::nullopt;
    }
    int64_t row = physical.root == Root::Users ? kUsersRow : kMachineRow;
    for (const std::string& component : physical.components) {
      std::optional<int64_t> next = childRow(row, component);
      if (!next) {
        // The size is in UTF-8 bytes, and one UTF-16 unit takes at most three of them, hence the
        // factor. A backslash is refused because text() could not be parsed back to the same
        // components.
        if (component.size() > kMaxKeyNameLength * 3 || component.find('\\') != std::string::npos) {
          error = "invalid key name \"" + component.substr(0, 64) + "\"";
          return std::nullopt;
        }
        Statement insert = prepare("INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
        insert.bind(1, row).bind(2, component).bind(3, FoldName(component));
        if (insert.step() != SQLITE_DONE) {
          error = std::string("registry database: ") + sqlite3_errmsg(store.db_);
          return std::nullopt;
        }
        next = sqlite3_last_insert_rowid(store.db_);
        // Moves only for a key really made; a path that already exists leaves the generation as it
        // was.
        ++store.generation_;
      }
      row = *next;
    }
    return row;
  }

  // Tries an update first and inserts only when no row matched. position is an id from
  // valuePosition, or 0 for the end.
  bool putValue(int64_t row, const Value& value, std::string& error, int64_t position = 0) {
    if (value.name.size() > kMaxValueNameLength * 3) {
      error = "value name too long";
      return false;
    }
    if (value.data.size() > kMaxValueSize) {
      error = "value data larger than " + std::to_string(kMaxValueSize) + " bytes";
      return false;
    }
    std::string fold = FoldName(value.name);
    // An existing value keeps its row (and so its place) and its name's case.
    Statement update = prepare("UPDATE reg_values SET type = ?3, data = ?4 WHERE key = ?1 AND fold = ?2");
    update.bind(1, row).bind(2, fold).bind(3, static_cast<int64_t>(value.type)).bindBlob(4, value.data);
    if (update.step() != SQLITE_DONE) {
      error = std::string("registry database: ") + sqlite3_errmsg(store.db_);
      return false;
    }
    // SQLite counts the matched rows even when the new data equals the old, so 0 means the value
    // does not exist yet.
    if (sqlite3_changes(store.db_) == 0) {
      // The old place when it is free, else (position 0 or taken) the end.
      Statement taken = prepare("SELECT 1 FROM reg_values WHERE id = ?1");
      taken.bind(1, position);
      // Ids are unique across the whole table, so the test is not limited to this key.
      if (position <= 0 || taken.step() == SQLITE_ROW) position = 0;
      // NULLIF turns position 0 into NULL, and SQLite then assigns the next id. A free position 7
      // is used as the id, which puts the value back between ids 6 and 8.
      Statement insert = prepare(
          "INSERT INTO reg_values(id, key, name, fold, type, data) VALUES(NULLIF(?6, 0), ?1, ?2, ?3, ?4, ?5)");
      insert.bind(1, row).bind(2, value.name).bind(3, fold).bind(4, static_cast<int64_t>(value.type))
          .bindBlob(5, value.data).bind(6, position);
      if (insert.step() != SQLITE_DONE) {
        error = std::string("registry database: ") + sqlite3_errmsg(store.db_);
        return false;
      }
    }
    ++store.generation_;
    return true;
  }

  // Deletes a row with everything below it. UNION (not UNION ALL) makes the
  // walk end even on a damaged database whose parent links form a cycle.
  bool deleteSubtree(int64_t row) {
    static const char* const kCollect =
        "INSERT INTO doomed(id) WITH RECURSIVE sub(id) AS (SELECT ?1 UNION "
        "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) SELECT id FROM sub";
    // The table must exist before kCollect is prepared, because preparing resolves table names.
    // The ids are collected first since deleting keys during the walk would cut the parent links
    // it follows.
    exec("CREATE TEMP TABLE IF NOT EXISTS doomed(id INTEGER PRIMARY KEY)");
    exec("DELETE FROM doomed");
    Statement collect = prepare(kCollect);
    collect.bind(1, row);
    if (collect.step() != SQLITE_DONE) return false;
    // No foreign key removes values along with their key. Ids in keys can be reused after a
    // deletion, so values left behind could appear under a later, unrelated key.
    exec("DELETE FROM reg_values WHERE key IN (SELECT id FROM doomed)");
    exec("DELETE FROM keys WHERE id IN (SELECT id FROM doomed)");
    exec("DELETE FROM doomed");
    // One step for the whole subtree; deleteKey records the generation before and after it.
    ++store.generation_;
    return true;
  }

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(store.db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      // The text is copied before the message is freed, and only then thrown.
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      throw DatabaseError("registry database: " + text);
    }
  }

  // HKLM\SYSTEM\CurrentControlSet -> ControlSet%03u when Select\Current says.
  void resolveControlSet(KeyPath& physical) {
    // With Select\Current equal to 1, SYSTEM\CurrentControlSet\Services becomes
    // SYSTEM\ControlSet001\Services. When the Select key or a usable number is missing, the path
    // stays as it is and names a key literally called CurrentControlSet.
    if (physical.root != Root::LocalMachine || physical.components.size() < 2) return;
    if (!SameName(physical.components[0], "SYSTEM") || !SameName(physical.components[1], "CurrentControlSet")) {
      return;
    }
    // Uses findRow on a path that is already physical; going through physical() would come back
    // here.
    std::optional<int64_t> select = findRow(KeyPath::Of(Root::LocalMachine, "SYSTEM\\Select"));
    if (!select) return;
    std::optional<Value> current = valueAt(*select, "Current");
    if (!current || current->data.size() < 4) return;
    uint32_t number;
    std::memcpy(&number, current->data.data(), 4);
    // Up to 999 the number fits three digits, and the name takes 14 bytes with its terminator,
    // within the 16 of the buffer.
    if (number == 0 || number > 999) return;
    char name[16];
    std::snprintf(name, sizeof name, "ControlSet%03u", number);
    physical.components[1] = name;
  }

  KeyPath userClasses(const KeyPath& key) {
    KeyPath user;
    user.root = Root::Users;
    // HKEY_CLASSES_ROOT\.txt becomes HKEY_USERS\<sid>\Software\Classes\.txt, where the sid is
    // userSid_.
    user.components = {store.userSid_, "Software", "Classes"};
    user.components.insert(user.components.end(), key.components.begin(), key.components.end());
    return user;
  }

  KeyPath machineClasses(const KeyPath& key) {
    KeyPath machine;
    machine.root = Root::LocalMachine;
    machine.components = {"SOFTWARE", "Classes"};
    machine.components.insert(machine.components.end(), key.components.begin(), key.components.end());
    return machine;
  }

  // Maps a path as callers write it to the one where its rows live. It reads the database, so it
  // can throw, and the answer for HKEY_CLASSES_ROOT can change as keys come and go.
  KeyPath physical(const KeyPath& key) {
    KeyPath result;
    switch (key.root) {
      case Root::LocalMachine:
      case Root::Users:
        result = key;
        break;
      case Root::CurrentUser:
        result.root = Root::Users;
        result.components.push_back(store.userSid_);
        result.components.insert(result.components.end(), key.components.begin(), key.components.end());
        break;
      case Root::ClassesRoot: {
        KeyPath user = userClasses(key);
        // The user's copy is chosen only if this exact key exists there. A key found in neither
        // copy maps to the machine's, so that is where a new one is created.
        if (findRow(user)) return user;
        result = machineClasses(key);
        break;
      }
    }
    resolveControlSet(result);
    return result;
  }

  // Refuses (throws) a change the write guard does not allow.
  void guard(const KeyPath& physicalKey) {
    std::string why;
    // Without a guard function each change is allowed. The reason travels as the exception's
    // message and Transact hands it to the caller as the error.
    if (store.guard_.allows && !store.guard_.allows(physicalKey, why)) throw std::runtime_error(why);
  }

  void notify(Change change, const KeyPath& physicalKey, const std::optional<std::string>& valueName) {
    // Callers notify before they alter rows, so the observer can still read the old state. Its
    // refusal throws, and the transaction is undone.
    if (store.observer_ && !store.observer_(change, physicalKey, valueName)) {
      throw std::runtime_error("the change of " + physicalKey.text() + " was refused: the journal cannot record it");
    }
  }

  // Names the topmost key createRow(physical) is about to make, if any.
  void notifyCreation(const KeyPath& physical) {
    // A path that is too deep is not announced, because createRow will refuse it.
    if (!store.observer_ || physical.components.size() > kMaxKeyDepth) return;
    KeyPath missing{physical.root, {}};
    int64_t row = physical.root == Root::Users ? kUsersRow : kMachineRow;
    for (const std::string& component : physical.components) {
      missing.components.push_back(component);
      std::optional<int64_t> next = childRow(row, component);
      if (!next) {
        // One notice is enough, since the other new keys lie below this one. If only
        // HKEY_LOCAL_MACHINE\A exists, creating A\B\C announces A\B.
        notify(Change::CreateKey, missing, std::nullopt);
        return;
      }
      row = *next;
    }
  }
};

// Takes over the connection, which the destructor closes. Impl only keeps a reference to the store
// and does not use it while being built.
Store::Store(sqlite3* db, std::filesystem::path file, std::string sid)
    : db_(db), file_(std::move(file)), userSid_(std::move(sid)), impl_(std::make_unique<Impl>(*this)) {}

void Store::noteFailure(const std::exception& failure) {
  // Keeps the first database error, as later ones may just follow from it. Refusals by the guard
  // or the observer are plain runtime_errors and are not recorded.
  if (failure_.empty() && dynamic_cast<const DatabaseError*>(&failure) != nullptr) {
    failure_ = file_.string() + ": " + failure.what();
  }
}

Store::~Store() {
  // Finalizes the cached statements while the connection is still open.
  impl_.reset();
  sqlite3_close_v2(db_);
}

std::unique_ptr<Store> Store::Open(const std::filesystem::path& file, std::string currentUserSid,
                                   std::string& error) {
  sqlite3* db = kv::image::OpenImageDatabase(file, kSchema, "registry database", error);
  if (db == nullptr) return nullptr;
  // Without a SID, HKEY_CURRENT_USER stands for HKEY_USERS\.DEFAULT.
  if (currentUserSid.empty()) currentUserSid = ".DEFAULT";
  return std::unique_ptr<Store>(new Store(db, file, std::move(currentUserSid)));
}

std::unique_ptr<Store> Store::OpenInMemory(std::string currentUserSid, std::string& error) {
  const char* const name = "registry in memory";
  sqlite3* db = nullptr;
  char* message = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = std::string(name) + ": cannot be made: " + (message ? message : db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_free(message);
    // SQLite can hand back a connection even when opening fails, so it is closed here too; closing
    // null does nothing.
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  if (currentUserSid.empty()) currentUserSid = ".DEFAULT";
  // The name takes the place of a file path, so that recorded failures still say which store they
  // concern.
  return std::unique_ptr<Store>(new Store(db, name, std::move(currentUserSid)));
}

bool Store::setMark(const std::string& name, std::string& error) {
  return Transact(
      [&] {
        // Setting a mark that is already there succeeds and changes nothing.
        Statement insert = impl_->prepare("INSERT OR IGNORE INTO marks(name) VALUES(?1)");
        insert.bind(1, name);
        return insert.step() == SQLITE_DONE;
      },
      error);
}

bool Store::hasMark(const std::string& name) {
  try {
    Statement query = impl_->prepare("SELECT 1 FROM marks WHERE name = ?1");
    query.bind(1, name);
    return query.step() == SQLITE_ROW;
  } catch (const std::exception& failure) {
    noteFailure(failure);
    // A failed read also answers false; the difference shows only in failure_.
    return false;
  }
}

bool Store::Transact(const std::function<bool()>& work, std::string& error) {
  // Calls may nest. Depth 0 opens a real transaction, depth 1 the savepoint kv1, depth 2 kv2, so
  // an inner failure undoes only its own work and the outer call decides what follows.
  std::string savepoint = "kv" + std::to_string(transactionDepth_);
  const bool outer = transactionDepth_ == 0;
  // Asked once per outermost transaction, before the database is locked; nested calls are covered
  // by that answer.
  if (outer && guard_.beforeChange && !guard_.beforeChange(error)) return false;
  // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows here and
  // not halfway through the work.
  std::string begin = outer ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint;
  char* message = nullptr;
  if (sqlite3_exec(db_, begin.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = std::string("registry database: ") + (message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    noteFailure(DatabaseError(error));
    return false;
  }
  ++transactionDepth_;
  bool ok = false;
  try {
    ok = work();
  } catch (const std::exception& failure) {
    noteFailure(failure);
    // A message the work has already set is kept. Pass an empty error, or an old text will hide
    // the new reason.
    if (error.empty()) error = failure.what();
    ok = false;
  }
  --transactionDepth_;
  std::string end;
  if (ok) {
    end = outer ? "COMMIT" : "RELEASE " + savepoint;
  } else {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow.
    end = outer ? "ROLLBACK" : "ROLLBACK TO " + savepoint + "; RELEASE " + savepoint;
    ++generation_;  // cached enumerations may hold rolled-back rows
  }
  if (sqlite3_exec(db_, end.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    if (error.empty()) error = std::string("registry database: ") + (message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    noteFailure(DatabaseError(error));
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    if (outer) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    ++generation_;
    return false;
  }
  return ok;
}

KeyPath Store::physicalForRead(const KeyPath& key) {
  try {
    return impl_->physical(key);
  } catch (const std::exception& failure) {
    noteFailure(failure);
    // On failure the caller gets its own path back, which may still have HKEY_CURRENT_USER or
    // HKEY_CLASSES_ROOT as its root.
    return key;
  }
}

KeyPath Store::physicalForWrite(const KeyPath& key) { return physicalForRead(key); }

bool Store::keyExists(const KeyPath& key) {
  if (key.components.empty()) return true;  // a predefined root always exists, even empty
  try {
    return impl_->findRow(impl_->physical(key)).has_value();
  } catch (const std::exception& failure) {
    noteFailure(failure);
    return false;
  }
}

bool Store::createKey(const KeyPath& key, std::string& error) {
  return Transact(
      [&] {
        KeyPath physical = impl_->physical(key);
        // Guard, notice, change: this order keeps a refused change out of the observer's records.
        // A key that already exists succeeds without a notice.
        impl_->guard(physical);
        impl_->notifyCreation(physical);
        return impl_->createRow(physical, error).has_value();
      },
      error);
}

bool Store::deleteKey(const KeyPath& key) {
  // The caller learns only true or false; the reason goes to DebugReason.
  std::string error;
  bool deleted = false;
  Transact(
      [&] {
        // A root (or HKCU, HKCR as a whole) is never deleted.
        if (key.components.empty()) return false;
        KeyPath physical = impl_->physical(key);
        std::optional<int64_t> row = impl_->findRow(physical);
        if (!row) return false;
        impl_->guard(physical);
        impl_->notify(Change::DeleteKey, physical, std::nullopt);
        // Taken just before the deletion, so the record spans exactly this change, for example
        // from 10 to 11.
        uint64_t before = generation_;
        deleted = impl_->deleteSubtree(*row);
        if (deleted) {
          KeyPath parent = physical;
          parent.components.pop_back();
          // Bounds the list by dropping the oldest 128 records. onlySubkeysDeletedSince then
          // answers false for a generation it can no longer reach.
          if (recentDeletions_.size() >= 256) recentDeletions_.erase(recentDeletions_.begin(), recentDeletions_.begin() + 128);
          recentDeletions_.push_back(Deletion{before, generation_, FoldName(parent.text()), physical.components.back()});
        }
        return deleted;
      },
      error);
  kv::image::DebugReason(error);
  return deleted;
}

uint64_t Store::generation() {
  try {
    // data_version changes when another connection commits, not for this connection's own writes,
    // which generation_ counts itself. Together they cover both.
    Statement query = impl_->prepare("PRAGMA data_version");
    if (query.step() == SQLITE_ROW) {
      int64_t version = query.integer(0);
      // A dataVersion_ of -1 marks that nothing was read before, so the first reading is not taken
      // as a change.
      if (dataVersion_ != -1 && version != dataVersion_) ++generation_;
      dataVersion_ = version;
    }
  } catch (const std::exception& failure) {
    noteFailure(failure);
    ++generation_;  // cannot tell: assume something changed
  }
  return generation_;
}

// Lets a caller drop just the deleted names from a cached listing of parent instead of reading it
// anew. It compares with generation_ as it stands; call generation() first to take in other
// connections' commits.
bool Store::onlySubkeysDeletedSince(uint64_t since, const KeyPath& parent, std::vector<std::string>& names) const {
  names.clear();
  if (since == generation_) return true;
  const std::string folded = FoldName(parent.text());
  // Walk back from now: each deletion must start where the one before it
  // (in time) ended, down to `since`.
  uint64_t reached = generation_;
  for (auto it = recentDeletions_.rbegin(); it != recentDeletions_.rend() && reached > since; ++it) {
    // With since 10 and records 10 to 11 for A and 11 to 12 for B, the walk collects B, then A,
    // and reaches 10. Any other change leaves a gap between records and gives false; names may
    // then be partly filled.
    if (it->to != reached || it->parent != folded || it->from < since) return false;
    names.push_back(it->name);
    reached = it->from;
  }
  // False when the records run out before since is reached.
  return reached == since;
}

std::optional<Value> Store::getValue(const KeyPath& key, std::string_view name) {
  try {
    std::optional<int64_t> row = impl_->findRow(impl_->physical(key));
    // A missing key, a missing value and a failed read look the same to the caller.
    if (!row) return std::nullopt;
    return impl_->valueAt(*row, name);
  } catch (const std::exception& failure) {
    noteFailure(failure);
    return std::nullopt;
  }
}

bool Store::setValue(const KeyPath& key, const Value& value, std::string& error, int64_t position) {
  return Transact(
      [&] {
        KeyPath physical = impl_->physical(key);
        impl_->guard(physical);
        // New keys are announced before the value that needs them, and both before any row is
        // written. If putValue refuses the value, the rollback also removes keys made for it.
        impl_->notifyCreation(physical);
        impl_->notify(Change::Value, physical, value.name);
        std::optional<int64_t> row = impl_->createRow(physical, error);
        return row && impl_->putValue(*row, value, error, position);
      },
      error);
}

int64_t Store::valuePosition(const KeyPath& key, std::string_view name) {
  try {
    std::optional<int64_t> row = impl_->findRow(impl_->physical(key));
    if (!row) return 0;
    // The id is the position setValue accepts, so a deleted value can be put back in its old
    // place. 0 means no place, which setValue treats as the end.
    Statement query = impl_->prepare("SELECT id FROM reg_values WHERE key = ?1 AND fold = ?2");
    query.bind(1, *row).bind(2, FoldName(name));
    return query.step() == SQLITE_ROW ? query.integer(0) : 0;
  } catch (const std::exception& failure) {
    noteFailure(failure);
    return 0;
  }
}

bool Store::deleteValue(const KeyPath& key, std::string_view name) {
  std::string error;
  bool deleted = false;
  Transact(
      [&] {
        KeyPath physical = impl_->physical(key);
        std::optional<int64_t> row = impl_->findRow(physical);
        // Tested before the notice, so that removing a value that does not exist is never
        // announced.
        if (!row || !impl_->valueAt(*row, name)) return false;
        impl_->guard(physical);
        impl_->notify(Change::Value, physical, std::string(name));
        Statement remove = impl_->prepare("DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
        remove.bind(1, *row).bind(2, FoldName(name));
        deleted = remove.step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
        if (deleted) ++generation_;
        return deleted;
      },
      error);
  kv::image::DebugReason(error);
  return deleted;
}

std::vector<std::string> Store::subkeyNames(const KeyPath& key) {
  try {
    std::vector<std::string> names;
    if (key.root == Root::ClassesRoot) {
      // Merged: the user's names first (their case wins), then the machine's.
      std::map<std::string, std::string> merged;
      for (const KeyPath& side : {impl_->userClasses(key), impl_->machineClasses(key)}) {
        std::optional<int64_t> row = impl_->findRow(side);
        if (!row) continue;
        // emplace keeps an existing entry, so with .TXT in the user's copy and .txt in the
        // machine's the result lists .TXT once. The map sorts by folded name, the same order
        // childRows uses.
        for (auto& [id, name] : impl_->childRows(*row)) merged.emplace(FoldName(name), name);
      }
      for (auto& [fold, name] : merged) names.push_back(name);
      return names;
    }
    std::optional<int64_t> row = impl_->findRow(impl_->physical(key));
    if (!row) return names;
    for (auto& [id, name] : impl_->childRows(*row)) names.push_back(std::move(name));
    return names;
  } catch (const std::exception& failure) {
    noteFailure(failure);
    return {};
  }
}

std::vector<Value> Store::values(const KeyPath& key) {
  try {
    // Under HKEY_CLASSES_ROOT the values come from one copy, the one physical() picks, whereas
    // subkeyNames merges both.
    std::optional<int64_t> row = impl_->findRow(impl_->physical(key));
    if (!row) return {};
    return impl_->valuesAt(*row);
  } catch (const std::exception& failure) {
    noteFailure(failure);
    return {};
  }
}

std::vector<TreeEntry> Store::listTree(const KeyPath& key) {
  std::vector<TreeEntry> tree;
  if (!walkTree(key, [&](TreeEntry& entry) {
        tree.push_back(std::move(entry));
        return true;
      })) {
    // A partial tree is never returned, since restoring from one would lose keys. An empty result
    // means a missing key or a failed read.
    tree.clear();
  }
  return tree;
}

bool Store::walkTree(const KeyPath& key, const std::function<bool(TreeEntry&)>& visit) {
  if (key.root == Root::ClassesRoot) return walkMergedTree(key, visit);
  try {
    std::optional<int64_t> top = impl_->findRow(impl_->physical(key));
    // A missing key counts as a finished walk with no visits, not as a failure.
    if (!top) return true;
    struct Pending {
      int64_t row;
      std::vector<std::string> path;
    };
    // An explicit stack visits each key before its subkeys without deep recursion. Paths are
    // relative to the starting key, whose own path is empty.
    std::vector<Pending> stack{{*top, {}}};
    std::unordered_set<int64_t> seen;
    while (!stack.empty()) {
      Pending item = std::move(stack.back());
      stack.pop_back();
      // Ends the walk on a damaged database whose parent links form a cycle.
      if (!seen.insert(item.row).second) continue;
      TreeEntry entry{item.path, impl_->valuesAt(item.row)};
      // The visitor may move the entry's contents away; item.path is a separate copy and is still
      // needed below.
      if (!visit(entry)) return false;
      if (item.path.size() >= kMaxKeyDepth) continue;
      std::vector<std::pair<int64_t, std::string>> children = impl_->childRows(item.row);
      // Pushed in reverse so the first subkey comes out first.
      for (auto child = children.rbegin(); child != children.rend(); ++child) {
        std::vector<std::string> path = item.path;
        path.push_back(child->second);
        stack.push_back(Pending{child->first, std::move(path)});
      }
    }
  } catch (const std::exception& failure) {
    noteFailure(failure);
    return false;
  }
  return true;
}

// HKEY_CLASSES_ROOT as it reads: each key's values from the copy reads
// prefer, its subkeys from both copies, so a listing shows what enumeration
// shows.
bool Store::walkMergedTree(const KeyPath& key, const std::function<bool(TreeEntry&)>& visit) {
  // keyExists also answers false after a failed read, so the recorded failure decides between an
  // absent key and an error.
  if (!keyExists(key)) return databaseFailure().empty();
  std::vector<std::vector<std::string>> stack{{}};
  while (!stack.empty()) {
    std::vector<std::string> path = std::move(stack.back());
    stack.pop_back();
    KeyPath at = key;
    at.components.insert(at.components.end(), path.begin(), path.end());
    // Each path is resolved afresh, so a child may come from the user's copy while its parent
    // comes from the machine's.
    TreeEntry entry{path, values(at)};
    if (!visit(entry)) return false;
    if (path.size() >= kMaxKeyDepth) continue;
    std::vector<std::string> names = subkeyNames(at);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      std::vector<std::string> child = path;
      child.push_back(*name);
      stack.push_back(std::move(child));
    }
  }
  // values() and subkeyNames() turn errors into empty results, so a failure during the walk shows
  // only here.
  return databaseFailure().empty();
}

bool Store::restoreTree(const KeyPath& key, const std::vector<TreeEntry>& tree, std::string& error) {
  return Transact(
      [&] {
        // Resolved once, before the deletion. Resolving HKEY_CLASSES_ROOT again afterwards could
        // switch from the user's copy to the machine's.
        KeyPath physical = impl_->physical(key);
        if (key.components.empty()) {
          error = "cannot replace a root key";
          return false;
        }
        impl_->guard(physical);
        std::optional<int64_t> row = impl_->findRow(physical);
        if (row) {
          // For an existing key the deletion notice covers the replacement; a creation is
          // announced only when the key was absent and there is something to write.
          impl_->notify(Change::DeleteKey, physical, std::nullopt);
          if (!impl_->deleteSubtree(*row)) return false;
        } else if (!tree.empty()) {
          impl_->notifyCreation(physical);
        }
        // An empty tree just deletes the key. Values are written in list order and get rising ids,
        // which keeps their order, and a failure on any entry brings the old subtree back through
        // the rollback.
        for (const TreeEntry& entry : tree) {
          KeyPath target = physical;
          target.components.insert(target.components.end(), entry.relativePath.begin(), entry.relativePath.end());
          std::optional<int64_t> created = impl_->createRow(target, error);
          if (!created) return false;
          for (const Value& value : entry.values) {
            if (!impl_->putValue(*created, value, error)) return false;
          }
        }
        return true;
      },
      error);
}

}  // namespace kv::reg
