// The repair journal: what a session records (through the scan-support
// library's object, as the engine calls it), and undo: exact restoration,
// records made after their change, conflicts with later changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "image/files.h"
#include "journal/journal.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/journal.h"
#include "kelvorn/companion/registry.h"
#include "kelvorn/companion/runtime.h"

namespace kv::test {
namespace {

using kv::journal::Record;
using kv::journal::RecordKind;

// The full root name is what the record calls take, while the change calls take a root handle and
// the path below it, so tests spell the same key both ways. Records keep this text unchanged as
// keyText.
constexpr const char* kRun = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Each test gets a fresh image with a hijacked registry and a hidden, read-only autorun file on
// drive E. Tests record through the engine's object, change things through the companion
// procedures, destroy the object to end the session, then call Undo and compare the image with its
// earlier state. The journal and registry store are reached through process-wide current
// instances, so the companion libraries and the test's direct calls work on the same data.
class JournalTest : public ::testing::Test {
 protected:
  // The order counts: the drive and the file are put in place before the image is opened, and the
  // registry builder comes after it because it writes to the store of the open image. The seeded
  // items cover a value to delete, a bystander value, a nested key and a value whose type is not
  // plain text.
  void SetUp() override {
    image_.editProfile([](kv::image::Profile& profile) { AddDrive(profile, 'E'); });
    image_.file("E:\\autorun.inf", "[autorun]\r\nopen=worm.exe\r\n", kAttrHidden | kAttrReadOnly);
    image_.open();
    reg_ = std::make_unique<RegistryBuilder>();
    reg_->sz(kRun, "Worm", "C:\\WINDOWS\\worm.exe").sz(kRun, "Good", "C:\\good.exe");
    // Writing into Sub\Deeper also creates Sub, so deleting Worm takes three keys with it.
    reg_->dword("HKLM\\Software\\Worm", "Count", 3).sz("HKLM\\Software\\Worm\\Sub\\Deeper", "x", "y");
    // The expandable type matters: an undo that put back the text but wrote it as a plain string
    // would fail the comparisons.
    reg_->expandSz("HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Start Page", "http://hijack/");
    ASSERT_EQ(createFiles_(&files_), 1);
  }
  // Runs before the fixture's members are destroyed, so the library that made the object is still
  // loaded when it is deleted.
  void TearDown() override { deleteFiles_(files_); }

  // What the engine does in a clean: record, then change.
  void CleanLikeTheEngine(RMDInfoObject* journal) {
    // The output argument is required by the signature, but its content is not checked here. A
    // failing ASSERT in this helper leaves just the helper; RunSession still destroys the journal
    // object and returns the session id.
    int32_t out = 0;
    journal->recordValue(journal, files_, kRun, "Worm", 42, &out);
    ASSERT_EQ(deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Worm"), 1);
    // Recording a value that does not exist is what tells undo to delete it later rather than to
    // restore some data.
    journal->recordValue(journal, files_, kRun, "Added", 42, &out);  // absent before
    ASSERT_EQ(setValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Added", "x", 1), 1);
    // The whole subtree has to be saved before deleteKey_ runs, since nothing below Worm can be
    // read afterwards.
    journal->recordKey(journal, files_, "HKEY_LOCAL_MACHINE\\Software\\Worm", 42, 1, 1, &out);
    ASSERT_EQ(deleteKey_(kHkeyLocalMachine, "Software", "Worm"), 1);
    // The attributes are read while the file is still untouched; after setPermission or remove the
    // hidden and read-only bits could no longer be taken from it.
    uint32_t attributes = kv::image::FileAttributes(*kv::image::Current(), "E:\\autorun.inf");
    journal->recordFile(journal, files_, "E:\\autorun.inf", 42, static_cast<int32_t>(attributes), &out);
    // The file is read-only, so its permission is opened up before the removal. The record above
    // already holds the old attributes for undo to put back.
    files_->setPermission("E:\\autorun.inf", 0600);
    ASSERT_EQ(files_->remove("E:\\autorun.inf"), 1);
    // The browser reset changes first and records afterwards.
    ASSERT_EQ(setValue_(kHkeyCurrentUser, "Software|Microsoft|Internet Explorer|Main", "Start Page", "about:blank", 11), 1);
    // By now the store holds about:blank, so this call cannot find the old start page by reading
    // the key. The old data has to come from what was kept when setValue_ made the change.
    journal->recordValue(journal, files_, "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main",
                         "Start Page", 42, &out);
  }

  // Runs one complete clean and returns its session id, or 0 if no object could be created. It
  // uses EXPECT with a manual null check because ASSERT cannot be used in a function that returns
  // a value.
  int64_t RunSession() {
    RMDInfoObject* journal = nullptr;
    EXPECT_EQ(create_(&journal), 1);
    if (!journal) return 0;
    // The id is fetched while the session is open, because destroying the object ends a session
    // that the object itself began.
    int64_t session = kv::journal::CurrentJournal()->openSession();
    CleanLikeTheEngine(journal);
    destroy_(journal);
    return session;
  }

  // Looks up the image, journal and store at the moment of the call, so it also works after a test
  // has closed and reopened them. With force set, undo overwrites items that were changed after
  // the session.
  kv::journal::UndoReport Undo(int64_t session, bool force) {
    kv::journal::ImageFileAccess files(*kv::image::Current());
    return kv::journal::CurrentJournal()->undo(session, force, *kv::reg::CurrentStore(), files);
  }

  // Declaration order is relied on: members are initialised top down, so each library is loaded
  // before a procedure is fetched from it, and destroyed bottom up, so the image outlives the
  // libraries and the registry builder.
  ImageBuilder image_;
  std::unique_ptr<RegistryBuilder> reg_;
  CompanionLibrary pumerast_{"pumerast"};
  CompanionLibrary dravello_{"dravello"};
  CompanionLibrary osmerik_{"osmerik"};
  CreateRMDInfoObjectProc create_ = pumerast_.get<CreateRMDInfoObjectProc>("CreateRMDInfoObject");
  DeleteRMDInfoObjectProc destroy_ = pumerast_.get<DeleteRMDInfoObjectProc>("DeleteRMDInfoObject");
  SetRegValueProc setValue_ = dravello_.get<SetRegValueProc>("SetRegValue");
  DeleteRegistryValueProc deleteValue_ = dravello_.get<DeleteRegistryValueProc>("DeleteRegistryValue");
  DeleteRegistryKeyProc deleteKey_ = dravello_.get<DeleteRegistryKeyProc>("DeleteRegistryKey");
  CreateFileWrapObjectProc createFiles_ = osmerik_.get<CreateFileWrapObjectProc>("CreateFileWrapObject");
  DeleteFileWrapObjectProc deleteFiles_ = osmerik_.get<DeleteFileWrapObjectProc>("DeleteFileWrapObject");
  FileWrapObject* files_ = nullptr;
};

// The indexes below follow the order of the steps in CleanLikeTheEngine: deleted value, added
// value, deleted key, removed file, reset start page.
TEST_F(JournalTest, SessionRecordsWhatWasThereBeforeEachChange) {
  int64_t session = RunSession();
  ASSERT_NE(session, 0);
  std::optional<kv::journal::SessionInfo> info = kv::journal::CurrentJournal()->session(session);
  ASSERT_TRUE(info);
  // No host session was begun, so the session carries the default label; the engine id is the 42
  // passed to the record calls.
  EXPECT_EQ(info->label, "engine");
  EXPECT_EQ(info->engineId, 42);
  EXPECT_FALSE(info->ended.empty());
  std::vector<Record> records = kv::journal::CurrentJournal()->records(session);
  // Five, not six: the start page was both changed and recorded afterwards, yet it gives one
  // record. The ASSERT also guards the indexing that follows.
  ASSERT_EQ(records.size(), 5u);

  EXPECT_EQ(records[0].kind, RecordKind::Value);
  EXPECT_EQ(records[0].keyText, kRun);
  EXPECT_TRUE(records[0].existed);
  EXPECT_EQ(records[0].before, (kv::reg::Value{"Worm", kRegSz, kv::reg::TextData("C:\\WINDOWS\\worm.exe")}));
  // A record also knows the state after the change. Undo compares that with the present state to
  // tell whether something else has touched the item since.
  EXPECT_FALSE(records[0].existsAfter);

  EXPECT_EQ(records[1].valueName, "Added");
  EXPECT_FALSE(records[1].existed);
  EXPECT_TRUE(records[1].existsAfter);

  EXPECT_EQ(records[2].kind, RecordKind::Key);
  ASSERT_EQ(records[2].treeBefore.size(), 3u);  // Worm, Worm\Sub, Worm\Sub\Deeper
  // Entry 0 is the recorded key itself; descendants follow with paths relative to it, split into
  // components, so entry 2 is Sub, Deeper rather than a full path.
  EXPECT_EQ(records[2].treeBefore[0].values[0], (kv::reg::Value{"Count", kRegDword, kv::reg::DwordData(3)}));
  EXPECT_EQ(records[2].treeBefore[2].relativePath, (std::vector<std::string>{"Sub", "Deeper"}));

  EXPECT_EQ(records[3].kind, RecordKind::File);
  EXPECT_EQ(records[3].filePath, "E:\\autorun.inf");
  EXPECT_EQ(std::string(records[3].fileBytes.begin(), records[3].fileBytes.end()), "[autorun]\r\nopen=worm.exe\r\n");
  // Masked to the two bits under test, because the file may carry other attributes as well.
  EXPECT_EQ(records[3].attributes & (kAttrHidden | kAttrReadOnly), static_cast<int32_t>(kAttrHidden | kAttrReadOnly));

  // Recorded after its change, yet it holds the hijacked text from before.
  EXPECT_EQ(records[4].physicalKey, "HKEY_USERS\\" + image_.profile().userSid +
                                        "\\Software\\Microsoft\\Internet Explorer\\Main");
  // The type is compared along with the text, so a record holding the right address as a plain
  // string would not pass.
  EXPECT_EQ(records[4].before,
            (kv::reg::Value{"Start Page", kRegExpandSz, kv::reg::TextData("http://hijack/")}));
}

// Compares the exported registry text rather than single values, so a leftover such as Added fails
// the test just as a missing value does.
TEST_F(JournalTest, UndoRestoresTheImageExactly) {
  std::string before = reg_->exportText();
  int64_t session = RunSession();
  // Proves the clean really changed the registry and removed the file; otherwise an undo that did
  // nothing would pass.
  ASSERT_NE(reg_->exportText(), before);
  ASSERT_FALSE(image_.exists("E:\\autorun.inf"));

  kv::journal::UndoReport report = Undo(session, false);
  EXPECT_TRUE(report.ok) << report.error;
  // Reports the failing item by name, which the overall ok flag cannot do.
  for (const auto& item : report.items) EXPECT_TRUE(item.restored) << item.what << ": " << item.message;
  EXPECT_EQ(reg_->exportText(), before);
  EXPECT_EQ(image_.read("E:\\autorun.inf"), "[autorun]\r\nopen=worm.exe\r\n");
  uint32_t attributes = kv::image::FileAttributes(*kv::image::Current(), "E:\\autorun.inf");
  EXPECT_EQ(attributes & (kAttrHidden | kAttrReadOnly), kAttrHidden | kAttrReadOnly);
  EXPECT_TRUE(kv::journal::CurrentJournal()->session(session)->undone);
  // A second undo is refused unless forced.
  EXPECT_FALSE(Undo(session, false).error.empty());
}

// Undo works item by item: a conflict on one item does not hold back the others, but it does keep
// the session from being marked undone.
TEST_F(JournalTest, UndoLeavesItemsChangedSinceTheCleanUnlessForced) {
  int64_t session = RunSession();
  // Something else sets the Run value again and rewrites the start page.
  reg_->sz(kRun, "Worm", "C:\\other.exe");
  reg_->sz("HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Start Page", "http://mine/");

  kv::journal::UndoReport report = Undo(session, false);
  EXPECT_FALSE(report.ok);
  int conflicts = 0;
  for (const auto& item : report.items) conflicts += item.conflict ? 1 : 0;
  EXPECT_EQ(conflicts, 2);
  EXPECT_EQ(reg_->text(kRun, "Worm"), "C:\\other.exe");
  EXPECT_EQ(reg_->text("HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Start Page"), "http://mine/");
  // Everything else came back.
  EXPECT_FALSE(reg_->hasValue(kRun, "Added"));
  EXPECT_TRUE(reg_->hasKey("HKLM\\Software\\Worm\\Sub\\Deeper"));
  EXPECT_TRUE(image_.exists("E:\\autorun.inf"));
  // The session stays open to another undo, which is why the forced call below is accepted instead
  // of being refused as a repeat.
  EXPECT_FALSE(kv::journal::CurrentJournal()->session(session)->undone);

  report = Undo(session, true);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(reg_->text(kRun, "Worm"), "C:\\WINDOWS\\worm.exe");
  // The test's own rewrite stored a plain string, so this shows that the forced undo restored the
  // type as well as the text.
  EXPECT_EQ(reg_->value("HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Start Page")->type, kRegExpandSz);
}

// The states before the three writes are C:\good.exe, one and two, and the value ends as three.
// Undo must reach the first of them; stopping at the last record would leave two. It must also not
// take the session's own later writes for a conflict.
TEST_F(JournalTest, RepeatedRecordsOfOneValueUndoToTheFirstState) {
  RMDInfoObject* journal = nullptr;
  ASSERT_EQ(create_(&journal), 1);
  int64_t session = kv::journal::CurrentJournal()->openSession();
  int32_t out = 0;
  for (const char* text : {"one", "two", "three"}) {
    journal->recordValue(journal, files_, kRun, "Good", 42, &out);
    setValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Good", text, 0xFF);
  }
  destroy_(journal);
  kv::journal::UndoReport report = Undo(session, false);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(reg_->text(kRun, "Good"), "C:\\good.exe");
}

// A session begun by the host is used by the engine object instead of a new one, and only its
// owner ends it.
TEST_F(JournalTest, HostSessionIsJoinedAndOutlivesTheEngineObject) {
  std::string error;
  int64_t session = kv::journal::BeginCurrentSession("kelvorn clean E:\\worm.exe", 42, error);
  ASSERT_NE(session, 0) << error;
  RMDInfoObject* journal = nullptr;
  ASSERT_EQ(create_(&journal), 1);
  int32_t out = 0;
  EXPECT_EQ(journal->recordValue(journal, files_, kRun, "Good", 42, &out), 1);
  destroy_(journal);
  // Destroying the engine object did not close the session, unlike in RunSession, where the object
  // had begun it.
  EXPECT_EQ(kv::journal::CurrentJournal()->openSession(), session);
  EXPECT_TRUE(kv::journal::EndCurrentSession(error)) << error;
  std::vector<kv::journal::SessionInfo> sessions = kv::journal::CurrentJournal()->sessions();
  // A single session proves that the engine object opened none of its own beside the host's.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].label, "kelvorn clean E:\\worm.exe");
  // The value was recorded but never changed, and the record still counts.
  EXPECT_EQ(sessions[0].recordCount, 1);
}

// A session without an end cannot vouch for the state it left behind, so undo treats its items as
// conflicts even when nothing else has touched them.
TEST_F(JournalTest, SessionThatNeverEndedNeedsForce) {
  RMDInfoObject* journal = nullptr;
  ASSERT_EQ(create_(&journal), 1);
  int64_t session = kv::journal::CurrentJournal()->openSession();
  int32_t out = 0;
  journal->recordValue(journal, files_, kRun, "Worm", 42, &out);
  deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Worm");
  // The process "dies": the journal is closed without ending the session.
  kv::journal::CloseCurrentJournal();
  destroy_(journal);  // finds no open session any more and records nothing
  // CurrentJournal opens the database again after the close, so this reads what was stored on
  // disk, where the session has no end time.
  EXPECT_TRUE(kv::journal::CurrentJournal()->session(session)->ended.empty());
  kv::journal::UndoReport report = Undo(session, false);
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_TRUE(report.items[0].conflict);
  // The conflict left the deleted value as it was; only the forced undo below brings it back.
  EXPECT_FALSE(reg_->hasValue(kRun, "Worm"));
  EXPECT_TRUE(Undo(session, true).ok);
  EXPECT_EQ(reg_->text(kRun, "Worm"), "C:\\WINDOWS\\worm.exe");
}

// One unreadable record costs that record alone: the session's other records must still load.
TEST_F(JournalTest, DamagedRecordsAreSkippedNotTrusted) {
  int64_t session = RunSession();
  // Something scribbles over the saved subtree of the key record.
  sqlite3* db = nullptr;
  // Opens the image's journal.db directly, beside the journal's own connection, so the damage
  // bypasses the journal's code.
  ASSERT_EQ(sqlite3_open((image_.directory() / "journal.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE records SET data = x'ffffff7f01' WHERE kind = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::vector<Record> records = kv::journal::CurrentJournal()->records(session);
  // Five records were written and the damaged key record is dropped, which leaves four.
  EXPECT_EQ(records.size(), 4u);
  for (const Record& record : records) EXPECT_NE(record.kind, RecordKind::Key);
}

TEST_F(JournalTest, BadInputRecordsNothing) {
  RMDInfoObject* journal = nullptr;
  ASSERT_EQ(create_(&journal), 1);
  int64_t session = kv::journal::CurrentJournal()->openSession();
  // Starts at a value that is not zero, so the check after the first failing call proves that the
  // call itself wrote 0.
  int32_t out = 7;
  EXPECT_EQ(journal->recordValue(journal, files_, "NOT_A_ROOT\\x", "v", 42, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(journal->recordValue(journal, files_, nullptr, "v", 42, &out), 0);
  // A bare root names no key below it and is rejected, although the root itself is valid.
  EXPECT_EQ(journal->recordKey(journal, files_, "HKEY_LOCAL_MACHINE", 42, 1, 1, &out), 0);
  EXPECT_EQ(journal->recordFile(journal, files_, nullptr, 42, 0, &out), 0);
  // A file that is not there is recorded as such (and cannot be restored).
  EXPECT_EQ(journal->recordFile(journal, files_, "C:\\missing.inf", 42, -1, nullptr), 1);
  destroy_(journal);
  std::vector<Record> records = kv::journal::CurrentJournal()->records(session);
  // Of the five calls above, just the missing file left a record, marked as not having existed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].existed);
  // Creating with a null output pointer reports failure, and destroying null must return without
  // harm.
  EXPECT_EQ(create_(nullptr), 0);
  destroy_(nullptr);
}

// A second connection to one of the image's databases, as another process
// would hold it.
class Connection {
 public:
  // The timeout lets this connection wait up to five seconds for a lock held by the journal or the
  // store, instead of failing at once with a busy error.
  explicit Connection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close(db_); }
  // SQLite allocates the error text and the caller must release it; sqlite3_free accepts the null
  // left by a successful call.
  void exec(const char* sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The change procedures themselves depend on the journal: if the earlier state cannot be saved,
// they return 0 and leave the registry alone. One case makes the insert fail through a trigger,
// the other holds the write lock so that the journal cannot write.
TEST_F(JournalTest, AChangeTheJournalCannotRecordIsNotMade) {
  struct Case {
    const char* name;
    const char* fault;  // run on journal.db after the session began
    const char* cure;   // run on the same connection afterwards
  } cases[] = {
      {"inserts refused", "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'journal full'); END",
       "DROP TRIGGER refuse"},
      {"journal held busy by another writer", "BEGIN IMMEDIATE", "ROLLBACK"},
  };
  const std::string before = reg_->exportText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RMDInfoObject* journal = nullptr;
    ASSERT_EQ(create_(&journal), 1);
    Connection other(image_.directory() / "journal.db");
    // The fault is set after the object was created, so the session has begun normally and just
    // its later writes fail.
    other.exec(c.fault);
    int32_t out = 0;
    // Recorded first, as the engine does...
    EXPECT_EQ(journal->recordValue(journal, files_, kRun, "Worm", 42, &out), 0);
    // Recording has already failed, so the delete must be refused even though its own arguments
    // are fine.
    EXPECT_EQ(deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Worm"), 0);
    // ...or changed with no record at all.
    EXPECT_EQ(setValue_(kHkeyCurrentUser, "Software|Microsoft|Internet Explorer|Main", "Start Page", "about:blank", 11),
              0);
    EXPECT_EQ(deleteKey_(kHkeyLocalMachine, "Software", "Worm"), 0);
    // The journal keeps the reason, which gives callers more to report than a bare 0.
    EXPECT_FALSE(kv::journal::CurrentJournal()->refusal().empty());
    other.exec(c.cure);
    // The session can no longer tell the whole story: it stays refused.
    EXPECT_EQ(deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Good"), 0);
    // Ends the refused session, so the next case begins a new one that can record again.
    destroy_(journal);
    EXPECT_EQ(reg_->exportText(), before) << "the registry changed without a record";
  }
  // A new session records and changes again.
  EXPECT_NE(RunSession(), 0);
  EXPECT_FALSE(reg_->hasValue(kRun, "Worm"));
}

// No record call precedes the first two changes, so the records must be made by the change
// procedures themselves.
TEST_F(JournalTest, ChangesWithoutARecordAreRecordedBeforeTheyAreMade) {
  std::string before = reg_->exportText();
  RMDInfoObject* journal = nullptr;
  ASSERT_EQ(create_(&journal), 1);
  int64_t session = kv::journal::CurrentJournal()->openSession();
  ASSERT_EQ(deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Worm"), 1);
  ASSERT_EQ(deleteKey_(kHkeyLocalMachine, "Software", "Worm"), 1);
  // Already in journal.db while the session is open, as a crash would find it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((image_.directory() / "journal.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM records WHERE session = ?1", -1, &query, nullptr), SQLITE_OK);
  sqlite3_bind_int64(query, 1, session);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  // One record for the deleted value and one for the deleted key, visible to a separate connection
  // and therefore already committed.
  EXPECT_EQ(sqlite3_column_int64(query, 0), 2);
  // The statement must be finalized first, since sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(query);
  sqlite3_close(db);
  // A change inside a key already recorded needs no record of its own.
  int32_t out = 0;
  // Saves the tree that contains the Run key, so Good is covered by it. Worm was deleted earlier
  // and is not in this tree; it comes back from its own record.
  journal->recordKey(journal, files_, "HKEY_LOCAL_MACHINE\\Software\\Microsoft", 42, 1, 1, &out);
  ASSERT_EQ(deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Good"), 1);
  destroy_(journal);
  // Two automatic records plus the key record make three; deleting Good added none.
  EXPECT_EQ(kv::journal::CurrentJournal()->records(session).size(), 3u);
  kv::journal::UndoReport report = Undo(session, false);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(reg_->exportText(), before);
}

// Keys a session creates: undone to the registry before, whatever order the
// records and the creations came in.
TEST_F(JournalTest, KeysTheSessionCreatedAreRemovedByUndo) {
  // Neither NewVendor nor Deeper exists at the start, so writing here creates two levels, and
  // removing just the value or the last key would leave NewVendor behind.
  constexpr const char* kNew = "HKEY_LOCAL_MACHINE\\Software\\NewVendor\\Deeper";
  struct Case {
    const char* name;
    // An ASSERT that fails inside one of these functions leaves that function alone; the loop
    // still ends the session and checks the undo.
    std::function<void(RMDInfoObject*)> clean;
  } cases[] = {
      {"value recorded, then set under two missing levels",
       [&](RMDInfoObject* journal) {
         int32_t out = 0;
         journal->recordValue(journal, files_, kNew, "v", 42, &out);
         ASSERT_EQ(setValue_(kHkeyLocalMachine, "Software\\NewVendor\\Deeper", "v", "x", 1), 1);
       }},
      {"value set under two missing levels without a record",
       [&](RMDInfoObject*) { ASSERT_EQ(setValue_(kHkeyLocalMachine, "Software\\NewVendor\\Deeper", "v", "x", 1), 1); }},
      {"keys created, then a value recorded and set in them",
       [&](RMDInfoObject* journal) {
         std::string error;
         // Creates the keys directly in the store, past the companion procedures, so the session
         // must learn of them from the store.
         ASSERT_TRUE(kv::reg::CurrentStore()->createKey(RegistryBuilder::Key(kNew), error)) << error;
         int32_t out = 0;
         journal->recordValue(journal, files_, kNew, "v", 42, &out);
         ASSERT_EQ(setValue_(kHkeyLocalMachine, "Software\\NewVendor\\Deeper", "v", "x", 1), 1);
       }},
      {"keys created in a user's hive, under an existing key",
       [&](RMDInfoObject*) {
         // The pipe character separates key names here. Main already exists and has to stay, while
         // New and Two below it must go.
         ASSERT_EQ(setValue_(kHkeyCurrentUser, "Software|Microsoft|Internet Explorer|Main|New|Two", "v", "x", 1), 1);
       }},
      {"keys created and deleted again",
       [&](RMDInfoObject*) {
         std::string error;
         ASSERT_TRUE(kv::reg::CurrentStore()->createKey(RegistryBuilder::Key(kNew), error)) << error;
         // Nothing of the session is left at its end, so undo must not bring NewVendor back.
         ASSERT_EQ(deleteKey_(kHkeyLocalMachine, "Software", "NewVendor"), 1);
       }},
      {"a subtree written where no key was (restoreTree)",
       [&](RMDInfoObject*) {
         std::string error;
         // Writes Sub with one value under a key that does not exist, so NewVendor, Deeper and Sub
         // are new together.
         ASSERT_TRUE(kv::reg::CurrentStore()->restoreTree(
             RegistryBuilder::Key(kNew), {kv::reg::TreeEntry{{"Sub"}, {{"v", kRegSz, kv::reg::TextData("x")}}}},
             error))
             << error;
       }},
  };
  const std::string before = reg_->exportText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RMDInfoObject* journal = nullptr;
    ASSERT_EQ(create_(&journal), 1);
    int64_t session = kv::journal::CurrentJournal()->openSession();
    c.clean(journal);
    destroy_(journal);
    kv::journal::UndoReport report = Undo(session, false);
    EXPECT_TRUE(report.ok) << report.error;
    for (const auto& item : report.items) EXPECT_TRUE(item.restored) << item.what << ": " << item.message;
    // Also the starting condition of the next case, as the cases share one registry.
    EXPECT_EQ(reg_->exportText(), before);
  }
}

// A created key that someone else filled after the clean, or that a
// session which never ended left, is a conflict: kept unless forced.
TEST_F(JournalTest, CreatedKeysChangedSinceTheCleanAreLeftUnlessForced) {
  constexpr const char* kNew = "HKEY_LOCAL_MACHINE\\Software\\NewVendor\\Deeper";
  struct Case {
    const char* name;
    bool endSession;
    // Runs once the session is over or its journal closed, so what it writes counts as someone
    // else's change.
    std::function<void()> afterwards;
    bool valueKept;  // the session's own value survives the unforced undo
  } cases[] = {
      {"another value set in it", true, [&] { reg_->sz(kNew, "mine", "kept"); }, false},
      {"another key made in it", true, [&] { reg_->key("HKLM\\Software\\NewVendor\\Other"); }, false},
      {"the session's value rewritten", true, [&] { reg_->sz(kNew, "v", "rewritten"); }, true},
      {"the session never ended", false, [] {}, true},
  };
  const std::string before = reg_->exportText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RMDInfoObject* journal = nullptr;
    ASSERT_EQ(create_(&journal), 1);
    int64_t session = kv::journal::CurrentJournal()->openSession();
    int32_t out = 0;
    journal->recordValue(journal, files_, kNew, "v", 42, &out);
    ASSERT_EQ(setValue_(kHkeyLocalMachine, "Software\\NewVendor\\Deeper", "v", "x", 1), 1);
    // Closing the journal first means that destroying the object finds no open session to end.
    if (!c.endSession) kv::journal::CloseCurrentJournal();  // the process "dies"
    destroy_(journal);
    c.afterwards();

    kv::journal::UndoReport report = Undo(session, false);
    EXPECT_FALSE(report.ok);
    bool keyConflict = false;
    // The conflict is reported under NewVendor, the topmost key the session created, even when the
    // foreign change lies in Deeper.
    for (const auto& item : report.items) {
      keyConflict = keyConflict || (item.conflict && item.what == "HKEY_LOCAL_MACHINE\\Software\\NewVendor");
    }
    EXPECT_TRUE(keyConflict);
    EXPECT_TRUE(reg_->hasKey(kNew));
    // When only mine was added, v is still as the session left it and is removed, while the key
    // stays for the sake of mine. When v itself was rewritten, or the session never ended, v is in
    // conflict too and stays.
    EXPECT_EQ(reg_->hasValue(kNew, "v"), c.valueKept);
    EXPECT_FALSE(kv::journal::CurrentJournal()->session(session)->undone);

    report = Undo(session, true);
    EXPECT_TRUE(report.ok) << report.error;
    // Force removes the created keys with everything in them, including what others put there.
    EXPECT_EQ(reg_->exportText(), before);
  }
}

// The registry commit decides the outcome. Stopped before it, the undo has not happened and can be
// run again; stopped after it, the undo stands even if the journal was not marked, and reconcile
// brings the journal into line.
TEST_F(JournalTest, UndoStoppedAtAnyStepLeavesTheSessionUndoneOrNot) {
  using Step = kv::journal::Journal::UndoStep;
  // Thrown from the step hook to cut the undo short at that point, in place of a real process
  // death.
  struct Killed {};
  struct Case {
    const char* name;
    std::optional<Step> killedAt;
    const char* journalFault;   // on journal.db during the undo
    const char* registryFault;  // on registry.db during the undo
    bool undone;                // what the session must be afterwards
  } cases[] = {
      {"killed before the registry commit", Step::RegistryRestored, nullptr, nullptr, false},
      {"killed between the registry commit and the journal", Step::RegistryCommitted, nullptr, nullptr, true},
      {"killed after both", Step::JournalMarked, nullptr, nullptr, true},
      {"journal refuses the mark",
       std::nullopt,
       "CREATE TRIGGER fault BEFORE UPDATE OF undone ON sessions BEGIN SELECT RAISE(ABORT, 'journal busy'); END",
       nullptr, true},
      {"registry refuses the restore", std::nullopt, nullptr,
       "CREATE TRIGGER fault BEFORE INSERT ON reg_values BEGIN SELECT RAISE(ABORT, 'disk full'); END", false},
  };
  const std::string original = reg_->exportText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t session = RunSession();
    ASSERT_NE(session, 0);
    // Kept because an undo that did not take effect must leave precisely this state, not a
    // half-restored one.
    const std::string cleaned = reg_->exportText();
    ASSERT_NE(cleaned, original);
    {
      Connection journalDb(image_.directory() / "journal.db");
      Connection registryDb(image_.directory() / "registry.db");
      if (c.journalFault) journalDb.exec(c.journalFault);
      if (c.registryFault) registryDb.exec(c.registryFault);
      kv::journal::Journal* journal = kv::journal::CurrentJournal();
      // The hook captures the loop's variables by reference, so it has to be cleared before they
      // go out of scope.
      journal->undoStepHook = [&](Step step) {
        if (c.killedAt && step == *c.killedAt) throw Killed{};
      };
      try {
        // The report is ignored, since a case may throw, fail or succeed here; what counts is the
        // state found after reopening.
        Undo(session, false);
      } catch (const Killed&) {
      }
      journal->undoStepHook = nullptr;
      // The triggers live in the database files and would survive the reopening, so they are
      // dropped before reconcile has to write.
      if (c.journalFault) journalDb.exec("DROP TRIGGER fault");
      if (c.registryFault) registryDb.exec("DROP TRIGGER fault");
    }
    // What the next process finds.
    kv::reg::CloseCurrentStore();
    // With both closed, nothing held in memory can answer for the checks below; they see what
    // reached the disk.
    kv::journal::CloseCurrentJournal();
    reg_ = std::make_unique<RegistryBuilder>();  // on the store opened afresh
    kv::journal::Journal* journal = kv::journal::CurrentJournal();
    std::string error;
    // Compares the journal with the registry store and settles a session whose registry commit was
    // not followed by its mark.
    ASSERT_TRUE(journal->reconcile(*kv::reg::CurrentStore(), error)) << error;
    EXPECT_EQ(journal->session(session)->undone, c.undone);
    EXPECT_EQ(reg_->exportText(), c.undone ? original : cleaned);
    if (!c.undone) {
      kv::journal::UndoReport report = Undo(session, false);
      EXPECT_TRUE(report.ok) << report.error;
      // An undo that was cut short must not make its own items look changed by someone else when
      // it is repeated.
      for (const auto& item : report.items) EXPECT_FALSE(item.conflict) << item.what << ": " << item.message;
      EXPECT_EQ(reg_->exportText(), original);
    } else {
      EXPECT_NE(Undo(session, false).error.find("already undone"), std::string::npos);
    }
    ASSERT_EQ(reg_->exportText(), original);
  }
}

// Partly undone is a state of its own: some items went back, at least one conflict stayed. It must
// also survive a stop between the two commits, with reconcile working it out afterwards.
TEST_F(JournalTest, AnUndoThatLeavesConflictsMakesTheSessionPartlyUndone) {
  using Step = kv::journal::Journal::UndoStep;
  struct Killed {};
  struct Case {
    const char* name;
    std::optional<Step> killedAt;
  } cases[] = {
      {"the undo runs to its end", std::nullopt},
      {"killed between the registry commit and the journal", Step::RegistryCommitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t session = RunSession();
    ASSERT_NE(session, 0);
    reg_->sz(kRun, "Added", "set again since");  // the one item undo must leave alone
    kv::journal::Journal* journal = kv::journal::CurrentJournal();
    journal->undoStepHook = [&](Step step) {
      if (c.killedAt && step == *c.killedAt) throw Killed{};
    };
    try {
      // In the killed case the exception leaves before the check is made, so this tests the
      // uninterrupted run only.
      EXPECT_FALSE(Undo(session, false).ok);
    } catch (const Killed&) {
    }
    journal->undoStepHook = nullptr;
    // What the next process finds.
    kv::reg::CloseCurrentStore();
    kv::journal::CloseCurrentJournal();
    reg_ = std::make_unique<RegistryBuilder>();
    journal = kv::journal::CurrentJournal();
    std::string error;
    ASSERT_TRUE(journal->reconcile(*kv::reg::CurrentStore(), error)) << error;
    EXPECT_TRUE(journal->session(session)->partlyUndone);
    EXPECT_FALSE(journal->session(session)->undone);
    EXPECT_TRUE(reg_->hasValue(kRun, "Worm")) << "the other items were put back";

    // Nothing more is put back while the conflict stays: still partly undone.
    kv::journal::UndoReport again = Undo(session, false);
    EXPECT_FALSE(again.ok);
    // The items already put back are not written a second time, and that the repeat changes
    // nothing does not reset the partly undone mark.
    for (const auto& item : again.items) EXPECT_FALSE(item.changed) << item.what;
    EXPECT_TRUE(journal->session(session)->partlyUndone);

    ASSERT_TRUE(Undo(session, true).ok);
    EXPECT_TRUE(journal->session(session)->undone);
    EXPECT_FALSE(journal->session(session)->partlyUndone);
    // Added did not exist before the session, so undoing it by force means deleting it, even with
    // the newer text in it.
    EXPECT_FALSE(reg_->hasValue(kRun, "Added"));
  }
}

// The one record is in conflict, so nothing is restored. Such an undo must not count as partial:
// the session keeps the state it had before the attempt.
TEST_F(JournalTest, AnUndoThatPutsNothingBackLeavesTheSessionDone) {
  RMDInfoObject* object = nullptr;
  ASSERT_EQ(create_(&object), 1);
  int64_t session = kv::journal::CurrentJournal()->openSession();
  int32_t out = 0;
  object->recordValue(object, files_, kRun, "Worm", 42, &out);
  ASSERT_EQ(deleteValue_(kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Worm"), 1);
  destroy_(object);
  // The session left Worm absent, so its mere presence is a conflict, whatever its data.
  reg_->sz(kRun, "Worm", "C:\\WINDOWS\\worm2.exe");  // back, with other data
  EXPECT_FALSE(Undo(session, false).ok);
  std::optional<kv::journal::SessionInfo> info = kv::journal::CurrentJournal()->session(session);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->partlyUndone);
  EXPECT_FALSE(info->undone);
}

}  // namespace
}  // namespace kv::test
