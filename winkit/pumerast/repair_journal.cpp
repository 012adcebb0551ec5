// The scan-support library over the live system: the repair journal object
// the engine records its changes on, and the host's sessions, listing and
// undo. The journal is a text file beside the host's executable, one record
// a line: "<session> <kind> <fields> *<checksum>". Every field that holds
// text or bytes is hex, so no name or value can break a line. A line is
// written whole and flushed before the change it records goes ahead; a
// line cut by a crash fails its checksum and is passed over.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "journal_host.h"
#include "kelvorn/companion/journal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Larger files are not kept: a record must stay a line that can be read back.
constexpr size_t kMaxSavedFileSize = 16u << 20;
constexpr const char* kJournalName = "kelvorn.journal";

// The session this process has open, 0 for none. Prefix stamps it on new records, and the
// recording calls refuse to work while it is 0.
int32_t openSession = 0;
// True when CreateRMDInfoObject had to begin a session itself. DeleteRMDInfoObject then ends it,
// while a session the host began is left for the host to end.
bool engineBeganSession = false;

// Empty when the executable's path cannot be had or does not fit the buffer. A cut path would put
// the journal in a wrong place.
std::string JournalPath() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string text(path, length);
  size_t slash = text.find_last_of('\\');
  return (slash == std::string::npos ? std::string() : text.substr(0, slash + 1)) + kJournalName;
}

// Nothing is written as "-", because the reader splits a line at blanks and an empty field would
// shift the ones after it. "Run" becomes "52756e".
std::string Hex(const void* data, size_t size) {
  if (size == 0) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = static_cast<const uint8_t*>(data)[i];
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}
std::string Hex(const std::string& text) { return Hex(text.data(), text.size()); }
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// The reverse of Hex. "-" gives an empty result, which differs from nullopt, the sign of a damaged
// field: an odd length or a character that Hex does not write, upper-case digits included.
std::optional<Bytes> Unhex(const std::string& text) {
  Bytes bytes;
  if (text == "-") return bytes;
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::optional<std::string> UnhexText(const std::string& text) {
  std::optional<Bytes> bytes = Unhex(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// 32-bit FNV-1a, relying on unsigned arithmetic wrapping at 32 bits. A change here would make the
// lines of existing journals fail their check and be passed over.
uint32_t Checksum(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// Appends one record and flushes it to the disk.
bool Append(const std::string& fields) {
  std::string path = JournalPath();
  if (path.empty()) return false;
  char sum[16];
  // Space, star, eight digits, line feed and terminator take 12 of the 16 bytes.
  std::snprintf(sum, sizeof sum, " *%08x\n", Checksum(fields));
  std::string line = fields + sum;
  // Append access puts the line at the end of the file, and OPEN_ALWAYS creates the journal with
  // its first record. Sharing allows readers but no second writer while the line goes out.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Success needs the whole line written and flushed. Callers pass a failure on, so that a change
  // without a record on disk can be refused.
  bool ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
            written == line.size() && FlushFileBuffers(file);
  CloseHandle(file);
  return ok;
}

// One line that passed its checksum. ReadRecords keeps no record without fields, so users may read
// fields[0] unchecked.
struct Record {
  int32_t session = 0;
  std::vector<std::string> fields;  // the kind first
};

// Every whole record of the journal, in order; an absent journal has none.
bool ReadRecords(std::vector<Record>& records) {
  records.clear();
  std::string path = JournalPath();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only an absent file counts as an empty journal. Another failure, such as denied access,
  // returns false, or NextSession would start again at 1 beside existing sessions.
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::string text;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  size_t at = 0;
  while (true) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line the crash cut short
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // The last " *" in the line is the one Append wrote before the checksum; text fields are hex
    // and cannot hold a star.
    size_t star = line.rfind(" *");
    if (star == std::string::npos) continue;
    std::string fields = line.substr(0, star);
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", Checksum(fields));
    // A line that fails is skipped alone, and reading goes on with the next one.
    if (line.substr(star + 2) != sum) continue;
    std::istringstream in(fields);
    Record record;
    std::string word;
    if (!(in >> record.session) || record.session <= 0) continue;
    while (in >> word) record.fields.push_back(word);
    if (!record.fields.empty()) records.push_back(std::move(record));
  }
  return true;
}

// Splits a full key text into its root and the rest: HKEY_LOCAL_MACHINE\Software\Run gives the
// root and "Software\Run". Case does not matter. The root name must be followed by a backslash or
// the end of the text, so HKEY_USERSX matches nothing. A bare root leaves subKey empty.
std::optional<HKEY> RootOf(const std::string& keyText, std::string& subKey) {
  static const struct {
    const char* name;
    HKEY root;
  } roots[] = {{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
               {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
               {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
               {"HKEY_USERS", HKEY_USERS}};
  for (const auto& root : roots) {
    size_t length = std::strlen(root.name);
    if (_strnicmp(keyText.c_str(), root.name, length) == 0 && (keyText.size() == length || keyText[length] == '\\')) {
      subKey = keyText.size() > length ? keyText.substr(length + 1) : std::string();
      return root.root;
    }
  }
  return std::nullopt;
}

// The first query gives the size, the second the data. If the value grows in between, the second
// fails and so does this call; if it shrinks, the final resize drops the spare bytes.
bool ReadValue(HKEY key, const char* name, DWORD& type, Bytes& data) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  data.assign(size, 0);
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
  data.resize(size);
  return true;
}

std::string Prefix(const char* kind) { return std::to_string(openSession) + " " + kind; }

// The key and everything below it, as keypath and keyvalue records.
bool RecordSubtree(HKEY key, const std::string& keyText) {
  // The key gets its own record because a key without values would otherwise leave no trace to
  // restore it from.
  if (!Append(Prefix("keypath") + " " + Hex(keyText))) return false;
  for (DWORD index = 0;; ++index) {
    char name[16384];
    // Reset on each round: the call takes the buffer's size here and replaces it with the length
    // of the name.
    DWORD nameLength = sizeof name;
    DWORD type = 0, size = 0;
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    Bytes data;
    std::string valueName(name, nameLength);
    if (!ReadValue(key, valueName.c_str(), type, data)) continue;
    if (!Append(Prefix("keyvalue") + " " + Hex(keyText) + " " + Hex(valueName) + " " + std::to_string(type) + " " +
                Hex(data)))
      return false;
  }
  for (DWORD index = 0;; ++index) {
    // Room for the longest key name Windows allows, 255 characters, and the terminator.
    char name[256];
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    // The child is recorded under its full key text, so each record can be put back without
    // reference to its parent's.
    bool ok = RecordSubtree(child, keyText + "\\" + name);
    RegCloseKey(child);
    if (!ok) return false;
  }
  return true;
}

// Adds the file's path, attributes and content to the open session as one record. The size is
// tested before memory is taken: a file of exactly 16 MiB is kept, one byte more is refused. Hex
// doubles the content, so the largest line holds about 32 MiB of it.
bool SaveFile(const char* path, uint32_t attributes) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  Bytes bytes;
  bool ok = GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) <= kMaxSavedFileSize;
  if (ok) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file skips the read. A short read fails the save, so a partial content never enters
    // the journal as if it were whole.
    ok = bytes.empty() || (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                           got == bytes.size());
  }
  CloseHandle(file);
  return ok && Append(Prefix("file") + " " + Hex(std::string(path)) + " " + std::to_string(attributes) + " " +
                      Hex(bytes));
}

// ---- the engine's journal object ----

int32_t RecordFile(RMDInfoObject*, FileWrapObject*, const char* path, int32_t, int32_t attributes, int32_t* out) {
  if (out != nullptr) *out = 0;
  if (openSession == 0 || path == nullptr) return 0;
  try {
    return SaveFile(path, static_cast<uint32_t>(attributes)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Records a value as it stands before the change. A value that exists is stored as "value", key,
// name, type and data; otherwise the word "absent" replaces the last two, which tells undo to
// delete what was added later.
int32_t RecordValue(RMDInfoObject*, FileWrapObject*, const char* keyText, const char* valueName, int32_t,
                    int32_t* out) {
  if (out != nullptr) *out = 0;
  if (openSession == 0 || keyText == nullptr) return 0;
  try {
    std::string subKey;
    std::optional<HKEY> root = RootOf(keyText, subKey);
    if (!root) return 0;
    std::string name = valueName != nullptr ? valueName : "";
    std::string head = Prefix("value") + " " + Hex(std::string(keyText)) + " " + Hex(name);
    HKEY key = nullptr;
    DWORD type = 0;
    Bytes data;
    // The value is read only if its key opened. In the other case key stays null and there is
    // nothing to close.
    bool present = RegOpenKeyExA(*root, subKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS &&
                   ReadValue(key, name.c_str(), type, data);
    if (key != nullptr) RegCloseKey(key);
    return Append(present ? head + " " + std::to_string(type) + " " + Hex(data) : head + " absent") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t RecordKey(RMDInfoObject*, FileWrapObject*, const char* keyText, int32_t, int32_t, int32_t, int32_t* out) {
  if (out != nullptr) *out = 0;
  if (openSession == 0 || keyText == nullptr) return 0;
  try {
    std::string subKey;
    std::optional<HKEY> root = RootOf(keyText, subKey);
    HKEY key = nullptr;
    // A bare root is refused: it would mean recording a whole hive, and the key must exist to be
    // recorded.
    if (!root || subKey.empty() || RegOpenKeyExA(*root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    bool ok = RecordSubtree(key, keyText);
    RegCloseKey(key);
    return ok ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// One more than the highest number found, so 1 for an empty journal. 0 is never a session number
// and tells the caller that the journal could not be read.
int32_t NextSession() {
  std::vector<Record> records;
  if (!ReadRecords(records)) return 0;
  int32_t last = 0;
  for (const Record& record : records) last = record.session > last ? record.session : last;
  return last + 1;
}

// ---- undo ----

bool PutValue(const std::string& keyText, const std::string& name, DWORD type, const Bytes& data) {
  std::string subKey;
  std::optional<HKEY> root = RootOf(keyText, subKey);
  HKEY key = nullptr;
  if (!root || RegCreateKeyExA(*root, subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool RemoveValue(const std::string& keyText, const std::string& name) {
  std::string subKey;
  std::optional<HKEY> root = RootOf(keyText, subKey);
  HKEY key = nullptr;
  if (!root) return false;
  if (RegOpenKeyExA(*root, subKey.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return true;  // gone with its key
  // A value that is already gone counts as removed, so undoing the same record twice gives the
  // same result.
  LONG status = RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Succeeds as well when the key exists, which is usual here: undo runs backwards, and the values
// recorded after the key have already created it.
bool PutKey(const std::string& keyText) {
  std::string subKey;
  std::optional<HKEY> root = RootOf(keyText, subKey);
  HKEY key = nullptr;
  if (!root || RegCreateKeyExA(*root, subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

bool PutFile(const std::string& path, DWORD attributes, const Bytes& bytes) {
  DWORD now = GetFileAttributesA(path.c_str());
  if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // A read-only target could not be replaced by the move below, so its attributes are cleared
  // first.
  if (now != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // Written beside it first and moved over it, so a crash leaves either file whole.
  std::string temporary = path + ".kvundo";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Flushed before the move, so the new content is on the disk before it takes the old file's
  // place.
  bool ok = (bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                               written == bytes.size())) &&
            FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(temporary.c_str());
    return false;
  }
  // The saved attributes come last, once the content is in place. 0 and INVALID_FILE_ATTRIBUTES
  // carry no usable attributes, and the file then keeps the normal ones.
  if (attributes != 0 && attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(path.c_str(), attributes);
  return true;
}

// Puts back one change; false with the reason when it cannot.
bool UndoRecord(const Record& record, std::string& error) {
  const std::vector<std::string>& f = record.fields;
  const std::string& kind = f[0];
  // These three helpers return nullopt for a field that is not there as well as for one that does
  // not parse. A record with too few fields is thus reported as damaged instead of being read past
  // its end.
  auto text = [&](size_t i) { return i < f.size() ? UnhexText(f[i]) : std::nullopt; };
  auto bytes = [&](size_t i) { return i < f.size() ? Unhex(f[i]) : std::nullopt; };
  auto number = [&](size_t i) -> std::optional<DWORD> {
    if (i >= f.size()) return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(f[i].c_str(), &end, 10);
    if (end == f[i].c_str() || *end != '\0') return std::nullopt;
    return static_cast<DWORD>(value);
  };
  if (kind == "value") {
    std::optional<std::string> key = text(1), name = text(2);
    if (!key || !name) return error = "a damaged value record", false;
    // An absent value has four fields: kind, key, name and "absent". A present one has five,
    // ending in type and data.
    if (f.size() == 4 && f[3] == "absent") {
      if (!RemoveValue(*key, *name)) return error = "cannot delete " + *key + "\\" + *name, false;
      return true;
    }
    std::optional<DWORD> type = number(3);
    std::optional<Bytes> data = bytes(4);
    if (!type || !data) return error = "a damaged value record", false;
    if (!PutValue(*key, *name, *type, *data)) return error = "cannot write " + *key + "\\" + *name, false;
    return true;
  }
  if (kind == "keypath") {
    std::optional<std::string> key = text(1);
    if (!key || !PutKey(*key)) return error = "cannot create a deleted key", false;
    return true;
  }
  if (kind == "keyvalue") {
    std::optional<std::string> key = text(1), name = text(2);
    std::optional<DWORD> type = number(3);
    std::optional<Bytes> data = bytes(4);
    if (!key || !name || !type || !data || !PutValue(*key, *name, *type, *data))
      return error = "cannot write a value of a deleted key", false;
    return true;
  }
  if (kind == "file") {
    std::optional<std::string> path = text(1);
    std::optional<DWORD> attributes = number(2);
    std::optional<Bytes> data = bytes(3);
    if (!path || !attributes || !data) return error = "a damaged file record", false;
    if (!PutFile(*path, *attributes, *data)) return error = "cannot write " + *path, false;
    return true;
  }
  return true;  // begin, end, undone
}

// Cuts the text to the caller's buffer and terminates it; a null or empty buffer simply gets no
// message.
void CopyError(const std::string& text, char* error, uint32_t errorSize) {
  if (error == nullptr || errorSize == 0) return;
  std::snprintf(error, errorSize, "%s", text.c_str());
}

}  // namespace

extern "C" {

int32_t CreateRMDInfoObject(RMDInfoObject** journal) {
  if (journal == nullptr) return 0;
  *journal = nullptr;
  try {
    // Joins the session the host has open, so the engine's changes and the host's saved files are
    // undone together. Without one, a session labelled "engine" is begun.
    if (openSession == 0) {
      if (KvJournalBegin("engine") == 0) return 0;
      engineBeganSession = true;
    }
    RMDInfoObject* object = new (std::nothrow) RMDInfoObject{};
    if (object == nullptr) return 0;
    object->recordFile = RecordFile;
    object->recordValue = RecordValue;
    object->recordKey = RecordKey;
    *journal = object;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Ends the session only if CreateRMDInfoObject began it. The flag is cleared so that a later
// object does not end a session of the host.
void DeleteRMDInfoObject(RMDInfoObject* journal) {
  if (journal == nullptr) return;
  if (engineBeganSession) KvJournalEnd();
  engineBeganSession = false;
  delete journal;
}

// One session at a time: a second begin returns 0 and leaves the first untouched. openSession is
// set only after the begin record is on disk, because undo refuses a session that has none.
int32_t KvJournalBegin(const char* label) {
  try {
    if (openSession != 0) return 0;
    int32_t session = NextSession();
    if (session == 0) return 0;
    std::string text = label != nullptr ? label : "";
    if (!Append(std::to_string(session) + " begin " + Hex(text))) return 0;
    openSession = session;
    return session;
  } catch (...) {
    return 0;
  }
}

int32_t KvJournalEnd(void) {
  if (openSession == 0) return 0;
  bool ok = Append(Prefix("end"));
  // Cleared even when the end record could not be written. The list then still shows the session
  // as open, but undo accepts it, as it no longer matches openSession.
  openSession = 0;
  return ok ? 1 : 0;
}

// The host's counterpart to RecordFile: it reads the attributes itself and refuses folders, which
// have no content to save.
int32_t KvJournalSaveFile(const char* path) {
  if (openSession == 0 || path == nullptr) return 0;
  try {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return SaveFile(path, attributes) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Builds the list from the records: begin adds a session, end and undone set its state, and other
// kinds raise its count. Begin, value, file and end give two changes and the state ended.
int32_t KvJournalList(KvJournalSessionProc each, void* context) {
  if (each == nullptr) return 0;
  try {
    std::vector<Record> records;
    if (!ReadRecords(records)) return 0;
    struct Session {
      int32_t number;
      std::string label;
      int32_t records = 0;
      int32_t state = KV_JOURNAL_OPEN;
    };
    std::vector<Session> sessions;
    for (const Record& record : records) {
      const std::string& kind = record.fields[0];
      if (kind == "begin") {
        std::optional<std::string> label = record.fields.size() > 1 ? UnhexText(record.fields[1]) : std::nullopt;
        sessions.push_back(Session{record.session, label.value_or(std::string())});
        continue;
      }
      for (Session& session : sessions) {
        if (session.number != record.session) continue;
        // An end record does not turn a session already marked undone back into an ended one.
        if (kind == "end")
          session.state = session.state == KV_JOURNAL_OPEN ? KV_JOURNAL_ENDED : session.state;
        else if (kind == "undone")
          session.state = KV_JOURNAL_UNDONE;
        else
          ++session.records;
      }
    }
    for (const Session& session : sessions)
      each(context, session.number, session.label.c_str(), session.records, session.state);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Checks the session's state first, then puts its changes back and marks it undone. The error
// buffer is written only on failure.
int32_t KvJournalUndo(int32_t session, char* error, uint32_t errorSize) {
  try {
    std::vector<Record> records;
    if (!ReadRecords(records)) return CopyError("cannot read the journal " + JournalPath(), error, errorSize), 0;
    bool begun = false, ended = false, undone = false;
    // Points into records, which must not change while these pointers are in use.
    std::vector<const Record*> changes;
    for (const Record& record : records) {
      if (record.session != session) continue;
      const std::string& kind = record.fields[0];
      if (kind == "begin") begun = true;
      else if (kind == "end") ended = true;
      else if (kind == "undone") undone = true;
      else changes.push_back(&record);
    }
    if (!begun) return CopyError("no session " + std::to_string(session), error, errorSize), 0;
    if (undone) return CopyError("session " + std::to_string(session) + " is undone already", error, errorSize), 0;
    // An open session may still be changing things; one a crash left open is
    // ended by nobody, so only this process's own open session is refused.
    if (!ended && session == openSession)
      return CopyError("session " + std::to_string(session) + " is still open", error, errorSize), 0;
    std::string why;
    bool ok = true;
    // Newest first, so the oldest record of a thing has the last word. If a value went from 1 to 2
    // to 3, the journal holds 1 and then 2; undo writes 2, then 1.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      std::string one;
      if (!UndoRecord(**it, one)) {
        // A failure does not stop the rest. The first reason is kept for the message, and the
        // session stays unmarked, so undo can be tried again.
        ok = false;
        if (why.empty()) why = one;
      }
    }
    if (!ok) return CopyError(why + " (the other changes were put back)", error, errorSize), 0;
    // Marked only after the changes are back. A crash before this line leaves the session open to
    // another undo, which writes the same saved values again.
    if (!Append(std::to_string(session) + " undone"))
      return CopyError("cannot mark the session undone in " + JournalPath(), error, errorSize), 0;
    return 1;
  } catch (...) {
    CopyError("out of memory", error, errorSize);
    return 0;
  }
}

}  // extern "C"
