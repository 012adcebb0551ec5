// The repair journal of an image (journal.db, SQLite): what a clean session
// changed, recorded just before each change, so that it can be shown and
// undone.
//
// A session holds ordered records:
//   value  - key text as given, the physical key it resolved to, value name,
//            whether the value existed, its type and data before the change;
//   key    - key text, physical key, and the whole subtree before deletion;
//   file   - the Windows path, attributes, and the file's bytes before
//            deletion (a copy is also kept in the image's quarantine/);
//   rename - a file or folder took a new name (the old and the new path);
//   created - the session made a file where none was;
//   created key - the session made a registry key where none was (the
//            topmost of the keys made at once; the ones below come with it).
//
// While a session begun on an image is open, the journal also watches that
// image's files: before the first destructive change of a file in the
// session (removal, rename, opening it for writing, a new length, new
// attributes, a profile write, replacing its content) the file's bytes,
// attributes and path are recorded, its copy flushed into quarantine/, and
// only then is the change made. A file that cannot be copied (too large for
// MaxQuarantineCopy(), a full disk) keeps its state: the change is refused.
// A file is recorded once per session: after a rename the record follows it
// to its new name, and a file the session created needs no copy.
//
// "Before" is the state when the record is made. The journal watches the
// registry store while a session is open: a change of an item that no record
// of the session covers (the item, or a key above it) gets a record of the
// state before it, stored before the change is made, and a later record of
// that item names that record instead of adding one. A record made after its
// change (as the browser settings reset does) so still holds the true old
// state. When the journal cannot store a record (its database busy past the
// timeout, full, refusing the insert), the change is refused, and so is every
// later change of the session: refusal() says why. (The watch sees the
// changes made through the store the session began on, in this process.)
//
// "After" of file, rename and created records (whether the file was there
// at the end, a SHA-256 of its bytes, its attributes) is filled in when a
// session that watched an image ends, following the file through the
// session's later renames. Undo restores a file only while it is as the
// session left it: absent where the session removed it, holding the bytes
// the session left; anything else is a conflict. Without "after" (an older
// journal, a session that never ended) undo restores a file that is absent,
// leaves one that already holds the recorded bytes, and treats one with
// other bytes as a conflict.
//
// "After" of registry records is filled in when the session ends: the state
// the next record of the same item found, or, for the last record of an
// item, the state at the end of the session. Undo compares the current state with "after": a difference
// means something else changed the item since the clean, and undo leaves it
// alone (reporting a conflict) unless forced. A created key is undone after
// every other record of the session (those run in reverse order), so by then
// it holds what the session put there ("after") or, its values taken back
// by those records, only keys the session made or restored and no values:
// then it is deleted with its subtree; anything else is a conflict. A key
// the record covers (the created key, or one below it) needs no records of
// its own for later changes. Sessions that never ended
// (the process died) have no "after"; undo treats each of their items as a
// conflict and needs force.
//
// Undo commits its registry changes together with a mark in registry.db
// naming the journal and the session, in one registry transaction, and only
// then sets the session's "undone" in journal.db. The two are separate
// SQLite files in WAL mode, where no transaction spans both; the mark makes
// the registry transaction the one point that decides: a session whose mark
// is in the registry is undone, whether or not journal.db learnt it before
// the process died or failed (reconcile() and undo() carry it over). An undo
// that puts some items back and leaves others marks the session "partly
// undone" the same way; a later undo may finish it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "kelvorn/export.h"
#include "registry/store.h"

struct sqlite3;

namespace kv::journal {

struct KV_EXPORT SessionInfo {
  int64_t id = 0;
  std::string started;  // UTC, "2026-01-31T12:00:00Z"
  std::string ended;    // "" while open or when the session never ended
  std::string label;
  int32_t engineId = 0;
  int64_t recordCount = 0;
  bool undone = false;        // every item put back
  bool partlyUndone = false;  // an undo put some items back and left others (conflicts, failures)
};

// Stored as numbers: a kind an older journal reader does not know is skipped by it.
enum class RecordKind : uint8_t { Value = 1, Key = 2, File = 3, Rename = 4, Created = 5, CreatedKey = 6 };

struct KV_EXPORT Record {
  int64_t id = 0;
  int64_t session = 0;
  int64_t sequence = 0;         // 1, 2, ... within the session
  RecordKind kind = RecordKind::Value;
  std::string keyText;          // as the caller gave it (value, key and created key records)
  std::string physicalKey;      // resolved, "HKEY_LOCAL_MACHINE\..." or "HKEY_USERS\..."
  std::string valueName;        // value records
  bool existed = false;         // the item was there before the change
  kv::reg::Value before;        // value records
  int64_t position = 0;         // value records: its place in the key's order
  std::vector<kv::reg::TreeEntry> treeBefore;  // key records
  std::string filePath;         // file records: the Windows path
  int32_t attributes = -1;      // file records
  std::vector<uint8_t> fileBytes;  // file records
  std::string renamedTo;        // rename records: the new path (filePath is the old one)
  bool afterKnown = false;      // the session ended and "after" was filled
  bool existsAfter = false;
  kv::reg::Value after;         // value records
  std::vector<kv::reg::TreeEntry> treeAfter;   // key and created key records
  std::vector<uint8_t> digestAfter;  // file, rename, created records: SHA-256 of the bytes left; empty = unknown
  int32_t attributesAfter = -1;      // the same records: attributes left
  bool byFileWatch = false;     // made by the journal's watch of the image's files (or a created key), not asked for
};

struct KV_EXPORT UndoItem {
  int64_t record = 0;
  std::string what;     // "HKEY_...\key" "name", or a file path
  bool restored = false;
  bool changed = false;   // this undo put it back (it was not already in place)
  bool conflict = false;  // changed since the clean; left alone (no force)
  std::string message;
};

struct KV_EXPORT UndoReport {
  bool ok = false;        // every item restored (or forced)
  std::vector<UndoItem> items;
  std::string error;      // set when the undo could not run at all
};

// A saved copy of a file: a file record that holds the file's bytes (a
// copy also lies in the image's quarantine/ folder).
struct KV_EXPORT SavedCopy {
  int64_t id = 0;           // the record's id, unique in the journal
  int64_t session = 0;
  int64_t sequence = 0;     // within the session
  std::string windowsPath;  // in the image's code page
  uint64_t size = 0;
  int32_t attributes = -1;
  std::string saved;        // the session's start, UTC
};

// Reads and writes the image's files for file records: a record of
// procedures rather than a class hierarchy, so nothing of it needs type
// information across the library boundary.
struct KV_EXPORT FileAccess {
  // The file's bytes; false when it cannot be read.
  std::function<bool(const std::string& windowsPath, std::vector<uint8_t>& bytes)> read;
  // Writes the file (creating it) and sets the attribute word (-1 = leave).
  std::function<bool(const std::string& windowsPath, const std::vector<uint8_t>& bytes, int32_t attributes,
                     std::string& error)>
      write;
  std::function<bool(const std::string& windowsPath)> exists;
  // Gives a file its old name back; false with a message when it cannot.
  std::function<bool(const std::string& from, const std::string& to, std::string& error)> rename;
  // Removes a file, read-only or not; false with a message when it cannot.
  std::function<bool(const std::string& windowsPath, std::string& error)> remove;
  // The attribute word, -1 when the file is not there.
  std::function<int32_t(const std::string& windowsPath)> attributes;
};

// FileAccess over an image's files (Windows paths resolved and confined by
// the image layer); what `kelvorn journal undo` uses. The image must outlive it.
struct KV_EXPORT ImageFileAccess : FileAccess {
  explicit ImageFileAccess(kv::image::Image& image);
};

class KV_EXPORT Journal {
 public:
  // Opens (creating when missing) the journal database. quarantine may be
  // empty (no copies kept). Null with a message on failure.
  static std::unique_ptr<Journal> Open(const std::filesystem::path& file,
                                       const std::filesystem::path& quarantine, std::string& error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts a session and begins watching the store for unrecorded changes.
  // 0 on failure. Only one session is open per journal object. The journal
  // keeps no pointer to the store: either may be closed first.
  int64_t beginSession(kv::reg::Store& store, const std::string& label, int32_t engineId,
                       std::string& error);
  // Fills in "after" for every record (from the store) and stops watching.
  // false when no such session is open here.
  bool endSession(kv::reg::Store& store, int64_t session, std::string& error);
  int64_t openSession() const { return openSession_; }
  // Watches the image's files for the open session (see above) until it
  // ends; BeginCurrentSession does this. false when no session is open.
  bool watchFiles(kv::image::Image& image, std::string& error);
  // Why the open session refuses changes; "" while it records them.
  std::string refusal();

  // Record operations for the open session, reading the current state from
  // the store or the files; false (nothing recorded) when no session is
  // open or the input is unusable.
  bool recordValue(kv::reg::Store& store, const std::string& keyText, const std::string& valueName,
                   std::string& error);
  bool recordKey(kv::reg::Store& store, const std::string& keyText, std::string& error);
  bool recordFile(const std::string& windowsPath, int32_t attributes, FileAccess& files,
                  std::string& error);

  // The saved copies of every session, by id; empty when there are none or
  // the journal cannot be read.
  std::vector<SavedCopy> savedCopies();
  // The saved copy a session keeps of the file at this Windows path (as it
  // was recorded); nullopt when it keeps none.
  std::optional<SavedCopy> savedCopyOf(int64_t session, const std::string& windowsPath);
  // One saved copy with its bytes; false with a message when the journal
  // has no copy of that id.
  bool savedCopy(int64_t id, SavedCopy& copy, std::vector<uint8_t>& bytes, std::string& error);
  // Deletes a saved copy: the bytes leave the record (its undo then reports
  // the file as not recorded) and the copy leaves quarantine/. false with a
  // message when there is no such copy or the journal cannot be written.
  bool purgeSavedCopy(int64_t id, std::string& error);

  std::vector<SessionInfo> sessions();
  std::optional<SessionInfo> session(int64_t id);
  std::vector<Record> records(int64_t session);

  // Restores every record of the session in reverse order. Items changed
  // since the clean are reported as conflicts and left alone unless force.
  // Registry changes of the undo commit in one transaction; the session is
  // marked undone when every item was restored, partly undone when some
  // were put back and others not.
  UndoReport undo(int64_t session, bool force, kv::reg::Store& store, FileAccess& files);

  // Sets "undone" (or "partly undone") for every session whose undo the
  // registry holds a mark of (an undo stopped between its registry commit
  // and journal.db). False with a message when journal.db cannot be updated.
  bool reconcile(kv::reg::Store& store, std::string& error);

  // Fault injection for tests: called at each step of an undo. It may throw
  // (any type) to stop the undo there as a killed process would stop: before
  // the registry commit nothing is committed.
  enum class UndoStep { RegistryRestored, RegistryCommitted, JournalMarked };
  std::function<void(UndoStep)> undoStepHook;

 private:
  KV_INTERNAL Journal(sqlite3* db, std::filesystem::path quarantine);
  struct Impl;
  KV_INTERNAL std::string undoneMark(int64_t session) const;
  KV_INTERNAL std::string partlyUndoneMark(int64_t session) const;
  sqlite3* db_;
  std::filesystem::path quarantine_;
  std::string token_;  // this journal's identity, for its marks in the registry
  int64_t openSession_ = 0;
  std::shared_ptr<Impl> impl_;
  friend struct Impl;
};

// The journal of the process's image, opened on first use; null when no
// image is open or journal.db cannot be opened.
KV_EXPORT Journal* CurrentJournal();
// The same; on failure error says why (which file, what is wrong with it).
KV_EXPORT Journal* CurrentJournal(std::string& error);
KV_EXPORT void CloseCurrentJournal();

// Begins a named session on the current image's journal and store (the
// `kelvorn` host does this before a clean; CreateRMDInfoObject does the same
// with the label "engine"). 0 with a message on failure, also when a
// session is already open.
KV_EXPORT int64_t BeginCurrentSession(const std::string& label, int32_t engineId, std::string& error);
KV_EXPORT bool EndCurrentSession(std::string& error);

}  // namespace kv::journal
