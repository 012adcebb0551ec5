// The journal's watch over an image's files during a clean session: every
// destructive change of a file, through the file access library or the
// runtime, is preceded by the file's record and its flushed quarantine copy;
// a change that cannot be backed up is refused and the file stays as it was;
// undo gives back bytes, attributes and names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "companions.h"
#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "image/digest.h"
#include "image/files.h"
#include "image/limits.h"
#include "journal/journal.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/runtime.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

using kv::journal::Record;
using kv::journal::RecordKind;

// Replays file operations on a throwaway disk image and compares the drive, the journal's records
// and the quarantine folder with what stood before. The fixture owns the image and the file access
// object, and takes the runtime's functions from a second loaded library. Most tests go through
// the same steps: build the image, begin a session on the current journal, operate, end the
// session, then read its records or undo it. A shared table of operations is run by three tests:
// once to see the save, once with saving made impossible, once to see the undo. The last test
// checks the digest function alone.
constexpr const char* kVictim = "C:\\WINDOWS\\victim.exe";
constexpr const char* kVictimBytes = "MZ the victim's own bytes";
constexpr const char* kOther = "C:\\WINDOWS\\other.exe";
constexpr const char* kWinIni = "C:\\WINDOWS\\win.ini";
constexpr const char* kWinIniText = "[windows]\r\nrun=victim.exe good.exe\r\nload=\r\n";
constexpr const char* kAutoexec = "C:\\AUTOEXEC.BAT";
constexpr const char* kAutoexecWork = "C:\\AUTOEXEC.KV";

// A file as the image shows it: bytes and attributes.
struct FileState {
  std::string bytes;
  uint32_t attributes = 0;
  // Lets EXPECT_EQ and EXPECT_NE compare a whole state, and through std::map a whole drive, in one
  // step; a new field is compared without further work.
  bool operator==(const FileState&) const = default;
};

// Table tests call SetUp and TearDown themselves for each row, on top of the calls GoogleTest
// makes around the test. Both must therefore bear being run repeatedly on one fixture object.
class SafetyNetTest : public ::testing::Test {
 protected:
  // A fresh image each time, so rows of a table share nothing.
  void SetUp() override {
    // The old image is destroyed before the new one is constructed. Assigning from make_unique
    // alone would construct the second while the first is still alive.
    builder_.reset();
    builder_ = std::make_unique<ImageBuilder>();
    image().file(kVictim, kVictimBytes, kAttrHidden | kAttrArchive);
    image().file(kOther, "MZ another program");
    image().file(kWinIni, kWinIniText);
    image().file(kAutoexec, "@echo off\r\nvictim.exe\r\n");
    image().file(kAutoexecWork, "@echo off\r\n");
    image().open();
    // Non-null when a table test's first row starts, because GoogleTest's own SetUp has already
    // created an object. Without this the pointer would be overwritten and the object leaked.
    if (files_) deleteFiles_(files_);
    ASSERT_EQ(createFiles_(&files_), 1);
  }
  void TearDown() override {
    // A session is still open here only when a failed assertion left the test before End. It is
    // closed so that the next row or test can begin its own, and the error text is dropped because
    // the test has already failed.
    std::string ignored;
    if (kv::journal::CurrentJournal() && kv::journal::CurrentJournal()->openSession() != 0)
      kv::journal::EndCurrentSession(ignored);
    if (files_) deleteFiles_(files_);
    // Cleared because TearDown runs twice in a row at the end of a table test: once for the last
    // row and once from GoogleTest.
    files_ = nullptr;
    // The limit is set by a free function, not on the image, so a lowered value would outlast this
    // test's image if it were not put back.
    kv::image::SetMaxQuarantineCopy(kv::image::kDefaultMaxQuarantineCopy);
  }

  ImageBuilder& image() { return *builder_; }

  int64_t Begin() {
    std::string error;
    // Zero means that no session was begun. The check is not fatal, so a test then runs on with
    // session 0 and its later expectations fail too.
    int64_t session = kv::journal::BeginCurrentSession("test clean", 42, error);
    EXPECT_NE(session, 0) << error;
    return session;
  }
  void End() {
    std::string error;
    EXPECT_TRUE(kv::journal::EndCurrentSession(error)) << error;
  }
  std::vector<Record> Records(int64_t session) { return kv::journal::CurrentJournal()->records(session); }
  // Restores through an ImageFileAccess made for this call, not through the library object under
  // test. With force set, a file that was changed after the session is put back or removed as
  // well, where the plain undo reports a failure.
  kv::journal::UndoReport Undo(int64_t session, bool force = false) {
    kv::journal::ImageFileAccess files(*kv::image::Current());
    return kv::journal::CurrentJournal()->undo(session, force, *kv::reg::CurrentStore(), files);
  }

  FileState State(const char* path) {
    return FileState{image().read(path), kv::image::FileAttributes(*kv::image::Current(), path)};
  }
  // Every file of drive C: its Windows path, bytes and attributes.
  std::map<std::string, FileState> Drive() {
    // Compared before and after as a whole, so a leftover file, a missing file or a changed
    // attribute anywhere on the drive fails a test, not only a change to the file in question. The
    // quarantine folder lies beside C, so its copies do not disturb the comparison.
    std::map<std::string, FileState> files;
    fs::path root = image().directory() / "C";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Directories are passed over, so an empty directory left behind would not show in the
      // comparison.
      if (!entry.is_regular_file()) continue;
      std::string path = "C:\\" + fs::relative(entry.path(), root).string();
      // The host's relative path uses slashes: WINDOWS/victim.exe under the root becomes
      // C:\WINDOWS\victim.exe, the form State and the journal's records use.
      for (char& c : path) c = c == '/' ? '\\' : c;
      files[path] = State(path.c_str());
    }
    return files;
  }
  // The contents of the quarantine's copies.
  std::vector<std::string> Copies() {
    std::vector<std::string> copies;
    fs::path folder = image().directory() / "quarantine";
    // Without a folder there are no copies. The check is needed because directory_iterator throws
    // on a path that does not exist.
    if (!fs::exists(folder)) return copies;
    for (const auto& entry : fs::directory_iterator(folder)) copies.push_back(ReadWholeFile(entry.path()));
    return copies;
  }
  // A file that cannot be opened gives the same empty string as an empty file, so a caller cannot
  // tell the two apart.
  static std::string ReadWholeFile(const fs::path& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
    fclose(file);
    return bytes;
  }

  std::unique_ptr<ImageBuilder> builder_;
  // Both libraries must stay declared above the function pointers: members are initialised in the
  // order of declaration, and each pointer's initialiser calls get on its library. They are also
  // destroyed after the pointers.
  CompanionLibrary osmerik_{"osmerik"};
  CompanionLibrary wexlund_{"wexlund"};
  CreateFileWrapObjectProc createFiles_ = osmerik_.get<CreateFileWrapObjectProc>("CreateFileWrapObject");
  DeleteFileWrapObjectProc deleteFiles_ = osmerik_.get<DeleteFileWrapObjectProc>("DeleteFileWrapObject");
  // The type comes from the header's declaration by decltype, so a changed signature reaches the
  // calls below without a second copy to keep in step.
  decltype(&wxSetFileAttributes) setAttributes_ = wexlund_.get<decltype(&wxSetFileAttributes)>("wxSetFileAttributes");
  decltype(&_chmod) chmod_ = wexlund_.get<decltype(&_chmod)>("_chmod");
  decltype(&_remove) remove_ = wexlund_.get<decltype(&_remove)>("_remove");
  decltype(&wxMoveFileEx) move_ = wexlund_.get<decltype(&wxMoveFileEx)>("wxMoveFileEx");
  decltype(&WritePrivateProfileString) writeProfile_ =
      wexlund_.get<decltype(&WritePrivateProfileString)>("WritePrivateProfileString");
  decltype(&WritePrivateProfileSection) writeSection_ =
      wexlund_.get<decltype(&WritePrivateProfileSection)>("WritePrivateProfileSection");
  FileWrapObject* files_ = nullptr;
};

// One destructive operation: what it does, and the file it must save first.
struct Operation {
  const char* name;
  // Must be spelled exactly as the record's filePath, since the tests compare the two as plain
  // strings.
  const char* saved;
  // True only when every call in the operation reported success. The codes differ from call to
  // call: remove and the move give 1, while rename, close, setLength and chmod give 0, and write
  // gives the byte count.
  std::function<bool(SafetyNetTest&, FileWrapObject*)> run;
};

// Three tests share this table, so a new row must satisfy all of them: it changes the file it
// names, it fails without any trace when no copy can be made, and undo brings the whole drive
// back.
class SafetyNetOperations : public SafetyNetTest {
 protected:
  // Some lambdas capture this to reach the runtime's function pointers, so the list must not
  // outlive the fixture.
  std::vector<Operation> Operations() {
    return {
        {"remove", kVictim, [](SafetyNetTest&, FileWrapObject* f) { return f->remove(kVictim) == 1; }},
        {"runtime remove", kVictim, [this](SafetyNetTest&, FileWrapObject*) { return remove_(kVictim) == 1; }},
        {"rename, the source", kVictim,
         [](SafetyNetTest&, FileWrapObject* f) { return f->rename(kVictim, "C:\\WINDOWS\\renamed.exe") == 0; }},
        {"replacing move, the existing target", kVictim,
         [this](SafetyNetTest&, FileWrapObject*) { return move_(kOther, kVictim, kMoveReplaceExisting) == 1; }},
        {"open for writing", kVictim,
         [](SafetyNetTest&, FileWrapObject* f) {
           int32_t handle = f->open(kVictim, kOpenReadWrite, 0);
           // A refused open shows here as a negative handle. There is nothing to close then, and
           // the row reports failure.
           if (handle < 0) return false;
           bool written = f->write(handle, "XX", 2) == 2;
           // close stands first in the condition, so the handle is released even when the write
           // failed.
           return f->close(handle) == 0 && written;
         }},
        {"set-length", kVictim,
         [](SafetyNetTest&, FileWrapObject* f) {
           int32_t handle = f->open(kVictim, kOpenFlagBinary | 1, 0);
           if (handle < 0) return false;
           // Cuts the 25 bytes of the victim down to 2, so what is lost can only come back from
           // the saved copy.
           bool cut = f->setLength(handle, 2) == 0;
           return f->close(handle) == 0 && cut;
         }},
        {"attribute change", kVictim,
         [this](SafetyNetTest&, FileWrapObject*) { return setAttributes_(kVictim, kAttrNormal) == 1; }},
        {"permission change", kVictim,
         [](SafetyNetTest&, FileWrapObject* f) { return f->setPermission(kVictim, 0400) == 0; }},
        {"runtime permission change", kVictim, [this](SafetyNetTest&, FileWrapObject*) { return chmod_(kVictim, 0400) == 0; }},
        {"profile write", kWinIni,
         [this](SafetyNetTest&, FileWrapObject*) { return writeProfile_("windows", "run", "good.exe", "win.ini") == 1; }},
        {"profile section write", kWinIni,
         [this](SafetyNetTest&, FileWrapObject*) { return writeSection_("windows", "run=\0\0", "win.ini") == 1; }},
        {"AUTOEXEC.BAT replaced by its work copy", kAutoexec,
         [](SafetyNetTest&, FileWrapObject* f) {
           // The order matters twice: the name must be free before the work copy can take it, and
           // if the removal is refused, && skips the rename, so both files stay where they were.
           return f->remove(kAutoexec) == 1 && f->rename(kAutoexecWork, kAutoexec) == 0;
         }},
    };
  }
};

TEST_F(SafetyNetOperations, EachDestructiveChangeIsSavedFirst) {
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    SetUp();
    // Taken before the session begins, as the reference for the record and the quarantine copy
    // alike.
    const FileState before = State(operation.saved);
    int64_t session = Begin();
    ASSERT_TRUE(operation.run(*this, files_));
    // Guards against an operation that reports success without doing anything, which would make
    // the checks below prove little.
    EXPECT_NE(State(operation.saved), before) << "the operation changed nothing";
    End();
    std::vector<Record> records = Records(session);
    const Record* saved = nullptr;
    for (const Record& record : records) {
      // Takes the first File record for the path, because a session may hold other records, and
      // the earliest save is the one that must show the state before any change. The pointer stays
      // valid as long as records is not altered.
      if (!saved && record.kind == RecordKind::File && record.filePath == operation.saved) saved = &record;
    }
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->byFileWatch);
    EXPECT_EQ(std::string(saved->fileBytes.begin(), saved->fileBytes.end()), before.bytes);
    EXPECT_EQ(static_cast<uint32_t>(saved->attributes), before.attributes);
    std::vector<std::string> copies = Copies();
    // Searches all copies instead of expecting exactly one, since an operation that touches two
    // files, such as the replacing move, may save both.
    EXPECT_NE(std::find(copies.begin(), copies.end(), before.bytes), copies.end()) << "no quarantine copy";
    TearDown();
  }
}

TEST_F(SafetyNetOperations, AChangeThatCannotBeSavedIsRefused) {
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    SetUp();
    const std::map<std::string, FileState> before = Drive();
    // Set again for each row, because TearDown puts the default back.
    kv::image::SetMaxQuarantineCopy(4);  // smaller than every file: no copy can be made
    int64_t session = Begin();
    EXPECT_FALSE(operation.run(*this, files_));
    End();
    // The whole drive is compared, so an operation of several steps may not stop halfway with one
    // of its files already changed.
    EXPECT_EQ(Drive(), before);
    EXPECT_TRUE(Copies().empty());
    // Rules out File records only: a record of that kind without its copy would promise an undo
    // that cannot be done.
    for (const Record& record : Records(session)) EXPECT_NE(record.kind, RecordKind::File) << record.filePath;
    TearDown();
  }
}

TEST_F(SafetyNetOperations, EachChangeIsUndoneByteForByte) {
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    SetUp();
    const std::map<std::string, FileState> before = Drive();
    int64_t session = Begin();
    ASSERT_TRUE(operation.run(*this, files_));
    End();
    kv::journal::UndoReport report = Undo(session);
    EXPECT_TRUE(report.ok) << report.error;
    // Checks items one by one as well, so a failure names the item and its message and not just
    // the report's overall result.
    for (const auto& item : report.items) EXPECT_TRUE(item.restored) << item.what << ": " << item.message;
    EXPECT_EQ(Drive(), before);
    TearDown();
  }
}

TEST_F(SafetyNetTest, OutsideASessionNothingIsSavedOrRefused) {
  // Inside a session this limit would refuse the removal of the 25-byte victim. No session is
  // begun, so the removal must succeed.
  kv::image::SetMaxQuarantineCopy(4);
  EXPECT_EQ(files_->remove(kVictim), 1);
  EXPECT_TRUE(Copies().empty());
}

TEST_F(SafetyNetTest, AFileIsSavedOncePerSessionAndFollowedThroughRenames) {
  int64_t session = Begin();
  // The first change touches only the attributes, yet the bytes must be saved now: the record made
  // here has to serve the write, the cut and the removal that follow.
  EXPECT_EQ(setAttributes_(kVictim, kAttrNormal), 1);
  int32_t handle = files_->open(kVictim, kOpenReadWrite, 0);
  // Standard streams hold 0 to 2 in the C runtime, so a file's handle is expected from 3 upwards;
  // a refusal is negative.
  ASSERT_GE(handle, 3);
  EXPECT_EQ(files_->write(handle, "ZZ", 2), 2);
  EXPECT_EQ(files_->close(handle), 0);
  EXPECT_EQ(files_->rename(kVictim, "C:\\WINDOWS\\moved.exe"), 0);
  handle = files_->open("C:\\WINDOWS\\moved.exe", kOpenReadWrite, 0);
  ASSERT_GE(handle, 3);
  EXPECT_EQ(files_->setLength(handle, 1), 0);
  EXPECT_EQ(files_->close(handle), 0);
  EXPECT_EQ(files_->remove("C:\\WINDOWS\\moved.exe"), 1);
  End();
  std::vector<Record> records = Records(session);
  // Five kinds of change leave two records: the save at the attribute change and the rename.
  // Writing, cutting and removing add none, because the file is already saved, even under its new
  // name.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, RecordKind::File);
  EXPECT_EQ(std::string(records[0].fileBytes.begin(), records[0].fileBytes.end()), kVictimBytes);
  EXPECT_EQ(records[1].kind, RecordKind::Rename);
  EXPECT_EQ(records[1].filePath, kVictim);
  EXPECT_EQ(records[1].renamedTo, "C:\\WINDOWS\\moved.exe");
  EXPECT_EQ(Copies().size(), 1u);

  kv::journal::UndoReport report = Undo(session);
  EXPECT_TRUE(report.ok) << report.error;
  // Attributes are compared too, since they were changed first and would be lost if the save had
  // happened only at the later write.
  EXPECT_EQ(State(kVictim), (FileState{kVictimBytes, kAttrHidden | kAttrArchive}));
  EXPECT_FALSE(image().exists("C:\\WINDOWS\\moved.exe"));
}

TEST_F(SafetyNetTest, RenameUndoGivesTheNameBack) {
  const std::map<std::string, FileState> before = Drive();
  int64_t session = Begin();
  // Renamed twice, and a new file made under the first name.
  ASSERT_EQ(files_->rename(kVictim, "C:\\WINDOWS\\step.exe"), 0);
  // Undo has to walk this chain back from last.exe to victim.exe, so neither step.exe nor last.exe
  // may remain in the final comparison.
  ASSERT_EQ(files_->rename("C:\\WINDOWS\\step.exe", "C:\\WINDOWS\\last.exe"), 0);
  // The name is free after the first rename, so this makes a new file. Undo must get it out of the
  // way before the original can have its name again.
  int32_t handle = files_->open(kVictim, kOpenCreate, 0600);
  ASSERT_GE(handle, 3);
  ASSERT_EQ(files_->write(handle, "new", 3), 3);
  ASSERT_EQ(files_->close(handle), 0);
  End();
  kv::journal::UndoReport report = Undo(session);
  EXPECT_TRUE(report.ok) << report.error;
  for (const auto& item : report.items) EXPECT_TRUE(item.restored) << item.what << ": " << item.message;
  EXPECT_EQ(Drive(), before);
}

TEST_F(SafetyNetTest, AFileTheSessionMadeIsRemovedByUndoUnlessChangedSince) {
  struct Case {
    const char* name;
    const char* laterContent;  // nullptr: left as the session left it
    bool force;
    // Also the expected report.ok: a file that undo leaves in place makes the report a failure.
    bool removed;
  } cases[] = {
      {"as the session left it", nullptr, false, true},
      {"changed since", "changed by the user", false, false},
      {"changed since, forced", "changed by the user", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int64_t session = Begin();
    int32_t handle = files_->open("C:\\WINDOWS\\made.txt", kOpenCreate, 0600);
    ASSERT_GE(handle, 3);
    ASSERT_EQ(files_->write(handle, "made", 4), 4);
    ASSERT_EQ(files_->close(handle), 0);
    End();
    std::vector<Record> records = Records(session);
    // Creating and writing give one record together, as the file had no earlier content to save.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, RecordKind::Created);
    EXPECT_TRUE(Copies().empty()) << "a new file needs no copy";
    // Written by the fixture after the session has ended, so it stands for a later change that the
    // journal did not see.
    if (c.laterContent) image().file("C:\\WINDOWS\\made.txt", c.laterContent);
    kv::journal::UndoReport report = Undo(session, c.force);
    EXPECT_EQ(report.ok, c.removed) << report.error;
    EXPECT_EQ(image().exists("C:\\WINDOWS\\made.txt"), !c.removed);
    TearDown();
  }
}

TEST_F(SafetyNetTest, AFileChangedSinceTheCleanIsAConflict) {
  int64_t session = Begin();
  int32_t handle = files_->open(kVictim, kOpenReadWrite, 0);
  ASSERT_GE(handle, 3);
  ASSERT_EQ(files_->write(handle, "XX", 2), 2);
  ASSERT_EQ(files_->close(handle), 0);
  End();
  // Neither the original bytes nor what the session left, so a plain undo would destroy work it
  // holds no copy of.
  image().file(kVictim, "the user's new version");
  kv::journal::UndoReport report = Undo(session);
  EXPECT_FALSE(report.ok);
  // Fatal, because the next line indexes the first item.
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_TRUE(report.items[0].conflict);
  EXPECT_EQ(image().read(kVictim), "the user's new version");
  // A refused undo must leave the session open to another attempt; the forced one then overwrites
  // the newer content with the saved bytes.
  EXPECT_TRUE(Undo(session, true).ok);
  EXPECT_EQ(image().read(kVictim), kVictimBytes);
}

TEST_F(SafetyNetTest, AJournalWrittenBeforeTheFileWatchStillOpensAndUndoes) {
  // The records table as journals had it before renames were recorded.
  fs::path file = image().directory() / "old-journal.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // In the raw string a backslash stands for itself, so the path has single ones. The session's id
  // is not given: SQLite numbers the first row of an empty table 1, which the record's session
  // column and the calls below rely on.
  const char* old = R"sql(
CREATE TABLE sessions(id INTEGER PRIMARY KEY, started TEXT NOT NULL, ended TEXT, label TEXT NOT NULL,
  engine_id INTEGER NOT NULL, undone INTEGER NOT NULL DEFAULT 0);
CREATE TABLE records(id INTEGER PRIMARY KEY, session INTEGER NOT NULL, seq INTEGER NOT NULL, kind INTEGER NOT NULL,
  key_text TEXT NOT NULL DEFAULT '', physical TEXT NOT NULL DEFAULT '', value_name TEXT NOT NULL DEFAULT '',
  existed INTEGER NOT NULL, position INTEGER NOT NULL DEFAULT 0, type INTEGER NOT NULL DEFAULT 0, data BLOB,
  path TEXT NOT NULL DEFAULT '', attributes INTEGER NOT NULL DEFAULT -1, after_known INTEGER NOT NULL DEFAULT 0,
  exists_after INTEGER NOT NULL DEFAULT 0, after_type INTEGER NOT NULL DEFAULT 0, after_data BLOB);
INSERT INTO sessions(started, ended, label, engine_id) VALUES('2026-01-01T00:00:00Z', '2026-01-01T00:01:00Z', 'old', 42);
INSERT INTO records(session, seq, kind, existed, path, attributes, data)
  VALUES(1, 1, 3, 1, 'C:\WINDOWS\gone.exe', 32, CAST('old bytes' AS BLOB));
)sql";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closed first, so the journal opens the file with no other connection on it.
  sqlite3_close(db);

  std::string error;
  std::unique_ptr<kv::journal::Journal> journal = kv::journal::Journal::Open(file, {}, error);
  ASSERT_TRUE(journal) << error;
  std::vector<Record> records = journal->records(1);
  ASSERT_EQ(records.size(), 1u);
  // The old row leaves after_known at its default 0, and its table has no column to tell that the
  // file watch made it, so both flags must read as false.
  EXPECT_FALSE(records[0].afterKnown);
  EXPECT_FALSE(records[0].byFileWatch);
  kv::journal::ImageFileAccess files(*kv::image::Current());
  // Called on this journal directly, as the fixture's Undo works on the current one. With no known
  // state after the session there is nothing to compare with, and the undo must succeed without
  // force.
  kv::journal::UndoReport report = journal->undo(1, false, *kv::reg::CurrentStore(), files);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(image().read("C:\\WINDOWS\\gone.exe"), "old bytes");
}

// The inputs are chosen for the padding, which adds at least 9 bytes to blocks of 64. The 56-byte
// input needs 65 and so spills into a second block; a million bytes fill exactly 15625 blocks,
// which leaves the padding a block of its own.
TEST(Sha256, KnownDigests) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks of padding", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::image::Digest digest = kv::image::Sha256(c.input.data(), c.input.size());
    std::string hex;
    for (uint8_t byte : digest) {
      const char* digits = "0123456789abcdef";
      // The high half comes first: the byte 0xe3 gives "e", then "3".
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, c.hex);
  }
}

}  // namespace
}  // namespace kv::test
