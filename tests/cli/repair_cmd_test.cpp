// `kelvorn repair` and `kelvorn journal list|show|undo` as a user runs them:
// the built command on images made here, the registry compared as exported
// .reg text before the repair and after its undo.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"  // TempDir
#include "image/change_lock.h"
#include "journal/journal.h"

namespace fs = std::filesystem;

namespace {

using KelvornRun = kv::test::CommandRun;
using kv::test::RunProgram;

std::string ReadAll(const fs::path& path) { return kv::test::ReadWholeFile(path); }

// The built command; KELVORN_IMAGE unset unless image is given.
KelvornRun Kelvorn(const std::vector<std::string>& arguments, const fs::path& scratch, const std::string& image = "") {
  return RunProgram("kelvorn", arguments, scratch, image);
}

constexpr const char* kInfected = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Run]
"worm"="C:\\WINDOWS\\system32\\worm.exe /s"
"keep"="C:\\WINDOWS\\notepad.exe"

[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\RunOnce]
"again"="\"C:\\WINDOWS\\system32\\WORM.EXE\""

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon]
"Userinit"="C:\\WINDOWS\\system32\\userinit.exe,C:\\WINDOWS\\system32\\worm.exe"
"Taskman"="C:\\WINDOWS\\system32\\worm.exe"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Image File Execution Options\taskmgr.exe]
"Debugger"="C:\\WINDOWS\\system32\\worm.exe"
)";

// GoogleTest makes a new fixture object for each test, so each starts from its own infected image
// with no journal sessions. That is why the tests can name the first repair as session 1. A test
// usually takes Export() first, runs commands, and compares a later Export() with it.
class RepairCommand : public ::testing::Test {
 protected:
  // An image as a user makes it (`image init`, with its default registry),
  // infected through a .reg file.
  void SetUp() override {
    dir = (scratch.path() / "image").string();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an image
    // that was only half made.
    ASSERT_EQ(Kelvorn({"image", "init", dir}, scratch.path()).status, 0);
    fs::create_directories(fs::path(dir) / "C" / "WINDOWS" / "system32");
    // The temporary stream closes at the end of this statement, so the two bytes are on disk
    // before the next command runs.
    std::ofstream(fs::path(dir) / "C" / "WINDOWS" / "system32" / "worm.exe") << "MZ";
    Write("infected.reg", kInfected);
    ASSERT_EQ(Kelvorn({"image", "import-reg", dir, (scratch.path() / "infected.reg").string()}, scratch.path()).status,
              0);
  }

  // Binary mode keeps line ends as given, such as the \r\n in the REGEDIT4 text. An existing file
  // of the same name is replaced, which lets a loop write one name again and again. The stream
  // closes on return, so a command started next sees the whole text.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream out(scratch.path() / name, std::ios::binary);
    out << text;
  }

  // The whole registry as .reg text, UTF-16 turned into 8-bit text (every
  // character here is ASCII).
  std::string Export() {
    // The export goes beside the image folder, not into it, so it never shows up in a Snapshot of
    // dir.
    fs::path file = scratch.path() / "export.reg";
    KelvornRun run = Kelvorn({"image", "export-reg", dir, "-o", file.string()}, scratch.path());
    // This is EXPECT and not ASSERT because ASSERT returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_EQ(run.status, 0) << run.err;
    std::string bytes = ReadAll(file), text;
    // Starts at 2 to skip the byte order mark, then takes the low byte of each pair: FF FE 57 00
    // 69 00 gives "Wi". A pair with a high byte other than zero becomes '?', and an empty file or
    // an odd last byte is never read past its end.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return text;
  }

  // The worm repaired (journal session 1), then Userinit set again by
  // someone after the repair.
  void RepairThenSetUserinitAgain() {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, and a new caller should do the same.
    ASSERT_EQ(Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir},
                      scratch.path())
                  .status,
              0);
    // The new Userinit differs both from the infected value and from what the repair left
    // ("...userinit.exe,"). Undo can thus tell that someone else wrote it and reports a conflict.
    // The backslashes are escaped twice, once for C++ and once for the .reg format.
    Write("later.reg",
          "Windows Registry Editor Version 5.00\n\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]\n"
          "\"Userinit\"=\"C:\\\\WINDOWS\\\\system32\\\\userinit.exe,C:\\\\admin.exe\"\n");
    ASSERT_EQ(Kelvorn({"image", "import-reg", dir, (scratch.path() / "later.reg").string()}, scratch.path()).status,
              0);
  }

  // Takes a host path below the image folder, with forward slashes and the drive as a folder:
  // "C/WINDOWS/..." and not "C:\\WINDOWS\\...".
  bool Exists(const std::string& relative) { return fs::exists(fs::path(dir) / relative); }

  // Holds the image and, next to it, the .reg files, reports and captured output. Keeping those
  // out of dir matters to the tests that compare Snapshots of the image.
  kv::test::TempDir scratch;
  // The image that Export, Exists and the commands work on. A test may point it at another image,
  // as the concurrent one does for each trial, and Export then follows.
  std::string dir;
};

// Follows one repair through its whole life: the summary, the list, the details, the undo, and a
// second undo that has nothing left to do.
TEST_F(RepairCommand, RepairShowAndUndoRoundTrip) {
  std::string before = Export();
  KelvornRun repair = Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir},
                       scratch.path());
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(repair.contains("C:\\WINDOWS\\system32\\worm.exe: system repaired, startup references swept (2000)")) << repair.out;
  // The summary prints the old value with single backslashes, as stored, while an export would
  // show them doubled.
  EXPECT_TRUE(repair.contains("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run \"worm\": deleted "
                         "(was REG_SZ \"C:\\WINDOWS\\system32\\worm.exe /s\")"))
      << repair.out;
  EXPECT_TRUE(repair.contains("\"again\": deleted")) << repair.out;
  EXPECT_TRUE(repair.contains("\"Debugger\": deleted")) << repair.out;
  // Userinit is edited and not deleted, since Windows needs its first item to log a user on.
  // Taking worm.exe out of "userinit.exe,worm.exe" leaves the comma in place, so the expected
  // value ends in one.
  EXPECT_TRUE(repair.contains("\"Userinit\": set to REG_SZ \"C:\\WINDOWS\\system32\\userinit.exe,\"")) << repair.out;
  EXPECT_FALSE(repair.contains("\"keep\"")) << repair.out;
  EXPECT_FALSE(repair.contains(": unchanged")) << "the summary lists changes only";
  EXPECT_TRUE(repair.contains("Undo with: kelvorn journal undo 1")) << repair.out;
  std::string repaired = Export();
  EXPECT_NE(repaired, before);
  EXPECT_EQ(repaired.find("worm.exe /s"), std::string::npos);
  EXPECT_TRUE(Exists("C/WINDOWS/system32/worm.exe")) << "the user-mode road leaves the file";

  // The image is given through KELVORN_IMAGE here and through --image in the later calls, so both
  // ways are covered.
  KelvornRun list = Kelvorn({"journal", "list"}, scratch.path(), dir);
  ASSERT_EQ(list.status, 0) << list.err;
  // The spaces are part of the match: the state is padded to a column, so "done" is followed by
  // seven spaces and "undone" by five.
  EXPECT_TRUE(list.contains("done       repair C:\\WINDOWS\\system32\\worm.exe --worm-id 30000")) << list.out;

  KelvornRun show = Kelvorn({"journal", "show", "1", "--image", dir}, scratch.path());
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.contains("Session 1 (done): repair")) << show.out;
  EXPECT_TRUE(show.contains("\"worm\": deleted")) << show.out;

  KelvornRun undo = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
  // The space before the 0 matters, because without it "10 conflicts" would match as well.
  EXPECT_TRUE(undo.contains(" 0 conflicts, 0 failed.")) << undo.out;
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both registries in
  // full.
  EXPECT_TRUE(Export() == before) << "the registry differs from its state before the repair";

  // Undoing a finished session again is a success with a notice, not an error, so a script may
  // repeat the command.
  KelvornRun again = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.contains("already undone")) << again.out;
  KelvornRun listed = Kelvorn({"journal", "list", "--image", dir}, scratch.path());
  EXPECT_TRUE(listed.contains("undone")) << listed.out;
}

// A conflict holds back just the value it concerns. The other items are restored in the same run,
// and the exit status 2 tells the user that something was left.
TEST_F(RepairCommand, UndoLeavesLaterChangesAloneUnlessForced) {
  std::string before = Export();
  ASSERT_NO_FATAL_FAILURE(RepairThenSetUserinitAgain());

  KelvornRun undo = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  EXPECT_EQ(undo.status, 2);
  EXPECT_TRUE(undo.contains("\"Userinit\": CONFLICT, left alone")) << undo.out;
  EXPECT_TRUE(undo.contains("--force")) << undo.out;
  std::string afterUndo = Export();
  // The search text has doubled backslashes after C++ unescapes it, as the exported .reg text
  // does.
  EXPECT_NE(afterUndo.find("C:\\\\admin.exe"), std::string::npos) << "the later change stays";
  EXPECT_NE(afterUndo.find("worm.exe /s"), std::string::npos) << "the other items were restored";

  // The partly undone session can be undone again. With --force the recorded value replaces the
  // later one, so admin.exe is gone and the registry equals the infected start.
  KelvornRun forced = Kelvorn({"journal", "undo", "1", "--force", "--image", dir}, scratch.path());
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(Export() == before) << "the registry differs from its state before the repair";
}

// The rows share one image and build on each other: the first looks at the state left by the undo
// above, the second repeats that undo, the third forces it. Their order must stay, since after the
// forced undo the session can no longer show as partly undone.
TEST_F(RepairCommand, ListAndShowTellAPartlyUndoneSession) {
  ASSERT_NO_FATAL_FAILURE(RepairThenSetUserinitAgain());
  KelvornRun undo = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  EXPECT_EQ(undo.status, 2);
  EXPECT_TRUE(undo.contains("Session 1 is partly undone")) << undo.out;

  struct Case {
    const char* name;
    std::vector<std::string> undo;  // run before looking; empty: none
    const char* listed;
    const char* shown;
  } cases[] = {
      {"after the undo that left the conflict", {}, "partly undone  repair C:\\WINDOWS", "Session 1 (partly undone): "},
      {"after a second undo that put nothing more back", {"journal", "undo", "1", "--image", dir},
       "partly undone  repair C:\\WINDOWS", "Session 1 (partly undone): "},
      {"after the forced undo", {"journal", "undo", "1", "--force", "--image", dir}, "undone     repair C:\\WINDOWS",
       "Session 1 (undone): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.undo.empty()) Kelvorn(c.undo, scratch.path());
    KelvornRun list = Kelvorn({"journal", "list", "--image", dir}, scratch.path());
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(list.contains(c.listed)) << list.out;
    KelvornRun show = Kelvorn({"journal", "show", "1", "--image", dir}, scratch.path());
    EXPECT_TRUE(show.contains(c.shown)) << show.out;
  }
}

// With a low WormId the repair still cleans the Winlogon values and the Debugger entry but leaves
// Run alone. The other tests pass 30000 to have the startup references swept too, and the two
// outcomes are told apart by their summary text.
TEST_F(RepairCommand, WormIdBelowTheSweepsKeepsTheRunValues) {
  KelvornRun repair = Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "5", "--image", dir},
                       scratch.path());
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(repair.contains("system repaired (Winlogon values, debugger hijacks) (1998)")) << repair.out;
  EXPECT_TRUE(repair.contains("\"Userinit\": set to")) << repair.out;
  EXPECT_TRUE(repair.contains("\"Debugger\": deleted")) << repair.out;
  EXPECT_FALSE(repair.contains("\"worm\"")) << repair.out;
  // The Run value has to be in the registry still, not just absent from the summary.
  EXPECT_NE(Export().find("worm.exe /s"), std::string::npos);
}

// Errors are expected on standard error with status 2. The rows without --image depend on Kelvorn
// leaving KELVORN_IMAGE unset.
TEST_F(RepairCommand, ErrorsSayWhatFailed) {
  struct Case {
    const char* name;
    // "IMAGE" stands for the fixture's folder and is replaced in the loop. A row that is to run
    // without an image leaves it out.
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {"no image", {"repair", "C:\\x.exe", "--worm-id", "30000"}, "no system image"},
      {"missing image", {"repair", "C:\\x.exe", "--worm-id", "30000", "--image", "/nonexistent/image"},
       "cannot open the system image"},
      {"no WormId", {"repair", "C:\\x.exe", "--image", "IMAGE"}, "--worm-id"},
      {"WormId out of range", {"repair", "C:\\x.exe", "--worm-id", "99999999999", "--image", "IMAGE"}, "out of range"},
      {"path too long", {"repair", std::string(1100, 'A'), "--worm-id", "30000", "--image", "IMAGE"}, "1,023"},
      {"unknown session", {"journal", "show", "42", "--image", "IMAGE"}, "no journal session 42"},
      {"undo of an unknown session", {"journal", "undo", "42", "--image", "IMAGE"}, "no journal session 42"},
      {"journal without image", {"journal", "list"}, "no system image"},
  };
  // The reference is not const because the placeholder is replaced in the row itself.
  for (auto& c : cases) {
    for (auto& argument : c.arguments) {
      if (argument == "IMAGE") argument = dir;
    }
    KelvornRun run = Kelvorn(c.arguments, scratch.path());
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
  // None of the refused commands, the repairs included, may have opened a session.
  KelvornRun list = Kelvorn({"journal", "list", "--image", dir}, scratch.path());
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(list.contains("No journal sessions")) << list.out;
}

// Both commands at once, as two users might start them; their runs in order.
std::vector<KelvornRun> AtOnce(const std::vector<std::vector<std::string>>& commands, const fs::path& scratch) {
  // Kept in the order of the commands, so index i finds the process, its folder and its result
  // alike, whichever process ends first.
  std::vector<pid_t> children;
  for (size_t i = 0; i < commands.size(); ++i) {
    // Each run needs its own folder, since the output is read back from stdout.txt and stderr.txt
    // there and two runs in one folder would overwrite each other. Later trials use the same names
    // again; create_directories accepts a folder that exists.
    fs::path own = scratch / ("run" + std::to_string(i));
    fs::create_directories(own);
    pid_t child = fork();
    // The child must end with _exit: returning would let it run on through the rest of the test
    // program, and a plain exit would run the parent's cleanup a second time. Only the exit status
    // gets back this way, so the output is fetched from the files.
    if (child == 0) _exit(Kelvorn(commands[i], own).status);
    children.push_back(child);
  }
  std::vector<KelvornRun> runs;
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    // Waiting in starting order loses nothing, as a child that ended earlier keeps its status
    // until it is collected. Both processes are already running when the first wait begins.
    waitpid(children[i], &status, 0);
    KelvornRun run;
    // A child killed by a signal has no exit status; -1 makes the caller's check for 0 fail.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(scratch / ("run" + std::to_string(i)) / "stdout.txt");
    run.err = ReadAll(scratch / ("run" + std::to_string(i)) / "stderr.txt");
    runs.push_back(std::move(run));
  }
  return runs;
}

// How far two repairs overlap depends on timing, so one pass proves little and the test repeats it
// on a new image each time. Whatever the order, the two sessions together must hold enough to get
// the original registry back.
TEST_F(RepairCommand, ConcurrentRepairsUndoToTheOriginalRegistry) {
  std::string original = Export();
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    dir = (scratch.path() / ("trial" + std::to_string(trial))).string();
    ASSERT_EQ(Kelvorn({"image", "init", dir}, scratch.path()).status, 0);
    // Only the registry is infected here. No worm.exe is written into these images, as the repair
    // works from the path it is given.
    ASSERT_EQ(Kelvorn({"image", "import-reg", dir, (scratch.path() / "infected.reg").string()}, scratch.path()).status,
              0);
    // Without this check the comparison at the end of the trial could fail, or pass, for reasons
    // that have nothing to do with the repairs.
    ASSERT_EQ(Export(), original);
    std::vector<std::string> repair = {"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image",
                                       dir};
    for (const KelvornRun& run : AtOnce({repair, repair}, scratch.path())) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    EXPECT_EQ(Export().find("worm.exe /s"), std::string::npos);
    // The later session first, as undo goes back in time.
    for (const char* session : {"2", "1"}) {
      KelvornRun undo = Kelvorn({"journal", "undo", session, "--image", dir}, scratch.path());
      EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
      // Each undo must find the values as its own session left them. Had the repairs mixed their
      // changes, one session would record a state the other had already altered, and this would
      // report a conflict.
      EXPECT_TRUE(undo.contains(" 0 conflicts, 0 failed.")) << undo.out;
    }
    EXPECT_TRUE(Export() == original) << "the registry differs from its state before the repairs";
  }
}

TEST_F(RepairCommand, NoWaitFailsAtOnceWhileAnotherChangesTheImage) {
  std::string before = Export();
  std::string error;
  // The lock is held by the test process while the commands run as processes of their own. It has
  // to stay held through the whole loop, or the commands would go ahead.
  auto held = kv::image::ChangeLock::Acquire(dir, false, {}, error);
  ASSERT_NE(held, nullptr) << error;
  // Adds a key the image does not have, so an import that got through would show in the final
  // comparison.
  Write("other.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=\"y\"\r\n");
  // There is no session 1 and no saved copy 1 in this image, yet the expected error is the one
  // about the lock. The lock is therefore asked for before the number is looked up.
  const std::vector<std::string> commands[] = {
      {"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--no-wait", "--image", dir},
      {"journal", "undo", "1", "--no-wait", "--image", dir},
      {"image", "import-reg", "--no-wait", dir, (scratch.path() / "other.reg").string()},
      {"scan", "--clean", "--no-wait", "-r", "--image", dir, "C:\\WINDOWS"},
      {"quarantine", "restore", "1", "--no-wait", "--image", dir},
      {"quarantine", "purge", "--yes", "--no-wait", "--image", dir},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    KelvornRun run = Kelvorn(command, scratch.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("another process is changing the image"), std::string::npos) << run.err;
  }
  // Scans and listings take no lock.
  EXPECT_EQ(Kelvorn({"journal", "list", "--image", dir}, scratch.path()).status, 0);
  held.reset();
  EXPECT_TRUE(Export() == before) << "a refused command changed the registry";
}

// The repair has to be recorded before the registry is touched; otherwise a failing journal would
// leave changes that nothing can undo.
TEST_F(RepairCommand, AJournalThatCannotRecordStopsTheRepair) {
  struct Case {
    const char* name;
    // The two faults work differently. The trigger is stored in the database, so it also stops
    // inserts made by the command's own connection. BEGIN IMMEDIATE takes SQLite's write lock for
    // this connection and holds it until the transaction ends.
    const char* fault;  // held on journal.db while the repair runs
  } cases[] = {
      {"inserts refused", "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
      {"journal held busy", "BEGIN IMMEDIATE"},
  };
  std::string before = Export();
  {
    std::string error;  // makes journal.db
    // The file and its records table must exist first, because SQLite refuses a trigger on a table
    // it does not know.
    ASSERT_TRUE(kv::journal::Journal::Open(fs::path(dir) / "journal.db", fs::path(dir) / "quarantine", error)) << error;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fs::path(dir) / "journal.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.fault, nullptr, nullptr, nullptr), SQLITE_OK);
    KelvornRun repair = Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir},
                                scratch.path());
    // One statement list clears either fault. After the trigger, DROP does the work and COMMIT
    // fails for want of a transaction, which is ignored. After BEGIN IMMEDIATE, there is no
    // trigger to drop and COMMIT frees the write lock.
    sqlite3_exec(db, "DROP TRIGGER IF EXISTS refuse; COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(repair.status, 2) << repair.out;
    EXPECT_EQ(repair.out.find("system repaired"), std::string::npos) << repair.out;
    EXPECT_NE(repair.err.find("journal"), std::string::npos) << repair.err;
    EXPECT_TRUE(Export() == before) << "the registry changed although the journal recorded nothing";
  }
  // The status is not checked, since what matters is that an undo after the failed repairs leaves
  // the registry as it was.
  KelvornRun undo = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  EXPECT_TRUE(Export() == before);
  // Once the journal records again, so does the repair.
  KelvornRun repair = Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir},
                              scratch.path());
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(Export().find("worm.exe /s"), std::string::npos);
}

// Every entry of a folder with a digest of its bytes, as one line each, to
// see that a command wrote nothing.
std::string Snapshot(const fs::path& root) {
  // The map sorts by path. Directory iteration has no fixed order, so without sorting two
  // Snapshots of the same tree could differ.
  std::map<std::string, size_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are listed with digest 0, so a new empty folder shows too. Times and permissions are
    // not compared. std::hash need only give equal results within one run of the program, so a
    // Snapshot must not be stored for later runs.
    files[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? std::hash<std::string>{}(ReadAll(entry.path())) : 0;
  }
  std::string lines;
  for (const auto& [name, digest] : files) lines += name + " " + std::to_string(digest) + "\n";
  return lines;
}

// Checks the registry text and the files both: the first shows a changed value, the second also a
// journal or any other file that a refused repair might leave behind.
TEST_F(RepairCommand, PathsOutsideTheImageAreRefusedAndNothingChanges) {
  fs::create_directories(scratch.path() / "work");
  struct Case {
    const char* name;
    // The row with dir + "/C/../../outside.exe" begins inside drive C but resolves to a file
    // beside the image folder. Comparing only the start of the path would accept it, so the path
    // has to be resolved first.
    std::string path;
    const char* message;
  } cases[] = {
      {"a drive the image lacks", "Z:\\foo.exe", "the image has no drive Z:"},
      {"a host file outside the image", "/etc/passwd", "not inside a drive folder"},
      {"a relative path climbing out", "..\\..\\x.exe", "not inside a drive folder"},
      {"a host path climbing out of a drive", dir + "/C/../../outside.exe", "not inside a drive folder"},
      {"a folder the image lacks", "C:\\NOSUCH\\worm.exe", "no such folder in the image"},
      {"a folder, not a file", "C:\\WINDOWS\\system32", "is a folder"},
  };
  std::string before = Export();
  auto files = Snapshot(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvornRun run = Kelvorn({"repair", c.path, "--worm-id", "30000", "--image", dir}, scratch.path() / "work");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.out.find("system repaired"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was repaired"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(Export() == before) << "a refused repair changed the registry";
  EXPECT_EQ(Snapshot(dir), files) << "a refused repair wrote into the image";
}

// The registry names the worm by its Windows path, so the host path must be turned into
// C:\WINDOWS\system32\worm.exe before the sweep can find anything.
TEST_F(RepairCommand, AHostPathInsideTheImageIsRepairedAsItsWindowsPath) {
  std::string hostPath = (fs::path(dir) / "C" / "WINDOWS" / "system32" / "worm.exe").string();
  KelvornRun repair = Kelvorn({"repair", hostPath, "--worm-id", "30000", "--image", dir}, scratch.path());
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(repair.contains("C:\\WINDOWS\\system32\\worm.exe: system repaired, startup references swept (2000)"))
      << repair.out;
  std::string repaired = Export();
  EXPECT_EQ(repaired.find("worm.exe /s"), std::string::npos) << "the Run value stays";
  // find is case-sensitive, so the RunOnce value written in capitals needs a check of its own.
  EXPECT_EQ(repaired.find("WORM.EXE"), std::string::npos) << "the RunOnce value stays";
}

TEST_F(RepairCommand, FromScanSweepsForEveryDetectionOfTheReport) {
  // As 'kelvorn scan --json' writes it: the detection's own WormId is below
  // the sweeps, which alone would leave the Run values.
  Write("report.json",
        "{\"name\":\"Test.Worm\",\"path\":\"C:\\\\WINDOWS\\\\system32\\\\worm.exe\",\"result\":\"FOUND\",\"size\":2,"
        "\"type\":\"E\",\"worm_id\":5}\n"
        "{\"path\":\"C:\\\\WINDOWS\\\\notepad.exe\",\"result\":\"OK\",\"size\":2}\n"
        "{\"summary\":{\"files\":2,\"infected\":1}}\n");
  std::string before = Export();
  KelvornRun repair = Kelvorn({"repair", "--from-scan", (scratch.path() / "report.json").string(), "--image", dir},
                              scratch.path());
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(repair.hasLine("C:\\WINDOWS\\system32\\worm.exe: system repaired, startup references swept (2000)"))
      << repair.out;
  // The report lists notepad.exe with the result OK, and just the records marked FOUND lead to a
  // repair. "keep" points at that same file and must stay in the registry.
  EXPECT_FALSE(repair.contains("notepad.exe:")) << "a clean file is not repaired around";
  std::string repaired = Export();
  EXPECT_EQ(repaired.find("worm.exe /s"), std::string::npos);
  EXPECT_NE(repaired.find("\"keep\""), std::string::npos);
  // The repair from a report is recorded as session 1, and undoing that one session brings
  // everything back.
  ASSERT_EQ(Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path()).status, 0);
  EXPECT_TRUE(Export() == before);
}

// The report is checked as a whole before anything is changed, so one bad record stops the good
// ones as well.
TEST_F(RepairCommand, AReportThatCannotBeUsedChangesNothing) {
  struct Case {
    const char* name;
    std::string report;
    const char* message;
  } cases[] = {
      {"text, not JSON", "C:\\WINDOWS\\system32\\worm.exe: Test.Worm (id 5) FOUND\n", "not a JSON record"},
      {"no detection", "{\"path\":\"C:\\\\WINDOWS\\\\notepad.exe\",\"result\":\"OK\"}\n", "names no detection"},
      {"a detection without its WormId", "{\"path\":\"C:\\\\x.exe\",\"result\":\"FOUND\"}\n", "worm_id"},
      // One path outside the image refuses the whole report, the good one too.
      {"one path outside the image",
       "{\"path\":\"C:\\\\WINDOWS\\\\system32\\\\worm.exe\",\"result\":\"FOUND\",\"worm_id\":5}\n"
       "{\"path\":\"/etc/passwd\",\"result\":\"FOUND\",\"worm_id\":5}\n",
       "not inside a drive folder"},
  };
  std::string before = Export();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so a run sees only its own report.
    Write("bad.json", c.report);
    KelvornRun run = Kelvorn({"repair", "--from-scan", (scratch.path() / "bad.json").string(), "--image", dir},
                             scratch.path());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(Export() == before);
  // No session at all may exist, not even an empty or failed one, which shows that the refusal
  // comes before the journal is written.
  EXPECT_TRUE(Kelvorn({"journal", "list", "--image", dir}, scratch.path()).contains("No journal sessions"));
}

TEST_F(RepairCommand, InfoLeavesTheImageByteIdentical) {
  auto files = Snapshot(dir);
  KelvornRun info = Kelvorn({"info", "--image", dir}, scratch.path());
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.contains("LibInit:         1")) << info.out;
  EXPECT_TRUE(info.contains("libpumerast.so loads")) << info.out;
  EXPECT_EQ(Snapshot(dir), files) << "info wrote into the image";
}

TEST_F(RepairCommand, LookingAtAnImageWithoutJournalOrRegistryMakesNeither) {
  fs::path bare = scratch.path() / "bare";
  ASSERT_EQ(Kelvorn({"image", "init", bare.string()}, scratch.path()).status, 0);
  // init makes the registry file, so it is removed by hand to get an image with neither database.
  fs::remove(bare / "registry.db");
  // Confirms the starting point: if init made a journal, the Snapshots could not show that a
  // command had created one.
  ASSERT_FALSE(fs::exists(bare / "journal.db"));
  auto files = Snapshot(bare);
  struct Case {
    const char* name;
    // --image is added in the loop. The export writes x.reg outside the bare image, so its own
    // output does not count as a change there.
    std::vector<std::string> command;
    int status;
    const char* says;  // on standard output, or standard error for a failure
  } cases[] = {
      {"journal list", {"journal", "list"}, 0, "No journal sessions"},
      {"journal show", {"journal", "show", "1"}, 2, "has no journal session 1"},
      {"quarantine list", {"quarantine", "list"}, 0, "No saved copies"},
      {"info", {"info"}, 0, "LibInit:         1"},
      {"image show", {"image", "show"}, 0, "Registry:           none"},
      {"scan", {"scan", "-r", "C:\\WINDOWS"}, 0, "Infected files: 0"},
      {"image export-reg", {"image", "export-reg", "-o", (scratch.path() / "x.reg").string()}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = c.command;
    command.insert(command.end(), {"--image", bare.string()});
    KelvornRun run = Kelvorn(command, scratch.path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Looks at standard output for a success and at standard error for a failure, so a message on
    // the wrong stream fails the test.
    EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << run.out << run.err;
    // Compared after each command and not once at the end, so the trace names the command that
    // made the file.
    EXPECT_EQ(Snapshot(bare), files) << "a file was made in the image";
  }
}

TEST_F(RepairCommand, InfoAndJournalListOnAMissingOrEmptyImageSayWhy) {
  fs::path empty = scratch.path() / "empty";
  fs::create_directories(empty);
  struct Case {
    const char* name;
    fs::path image;
    const char* says;
  } cases[] = {
      {"a missing folder", scratch.path() / "missing", "no such image directory"},
      {"an empty folder", empty, "image.toml: missing; this is not a system image"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"journal", "list"}}) {
      SCOPED_TRACE(std::string(c.name) + ": " + command.back());
      std::vector<std::string> arguments = command;
      arguments.insert(arguments.end(), {"--image", c.image.string()});
      KelvornRun run = Kelvorn(arguments, scratch.path());
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_NE(run.err.find("cannot open the system image " + c.image.string()), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      // The inner find gives the first place of the advice and the outer one searches from the
      // character after it, so a second copy in the same error text fails the test.
      EXPECT_EQ(run.err.find("image init DIR", run.err.find("image init DIR") + 1), std::string::npos)
          << "the advice is given once: " << run.err;
    }
  }
  // A mistyped image path must not bring a folder into being, or the next command would report an
  // empty image and not a missing one.
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(empty)) << "a file was made in the empty folder";
}

// The lines of a run that hold text.
std::vector<std::string> LinesWith(const KelvornRun& run, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : run.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Compares the item numbers of show and undo. A value handled more than once in a session has
// several lines in show --all, but undo tells it in one line that carries all their numbers.
TEST_F(RepairCommand, TheJournalNumbersItemsOnceAndTellsEachValueOnce) {
  // An earlier session, undone, so that record ids and item numbers differ.
  ASSERT_EQ(Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "5", "--image", dir}, scratch.path())
                .status,
            0);
  ASSERT_EQ(Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path()).status, 0);
  Write("report.json", "{\"path\":\"C:\\\\WINDOWS\\\\system32\\\\worm.exe\",\"result\":\"FOUND\",\"worm_id\":5}\n");
  ASSERT_EQ(Kelvorn({"repair", "--from-scan", (scratch.path() / "report.json").string(), "--image", dir},
                    scratch.path())
                .status,
            0);
  KelvornRun show = Kelvorn({"journal", "show", "2", "--image", dir}, scratch.path());
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(LinesWith(show, ": unchanged").empty()) << show.out;
  // The hidden items are mentioned in a single line, however many there are.
  EXPECT_EQ(LinesWith(show, "unchanged items not shown; --all shows them").size(), 1u) << show.out;
  KelvornRun all = Kelvorn({"journal", "show", "2", "--all", "--image", dir}, scratch.path());
  EXPECT_FALSE(LinesWith(all, ": unchanged").empty()) << all.out;
  // Taken from the --all output, as a line for Userinit that changed nothing would be hidden in
  // the plain one and its number would be missing from the comparison.
  std::vector<std::string> userinit = LinesWith(all, "\"Userinit\":");
  ASSERT_FALSE(userinit.empty()) << all.out;

  // Someone sets Userinit again: one conflict line, under show's numbers.
  Write("later.reg",
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]\n"
        "\"Userinit\"=\"C:\\\\WINDOWS\\\\system32\\\\userinit.exe,C:\\\\admin.exe\"\n");
  ASSERT_EQ(Kelvorn({"image", "import-reg", dir, (scratch.path() / "later.reg").string()}, scratch.path()).status, 0);
  KelvornRun undo = Kelvorn({"journal", "undo", "2", "--image", dir}, scratch.path());
  EXPECT_EQ(undo.status, 2);
  std::vector<std::string> conflicts = LinesWith(undo, "\"Userinit\": CONFLICT");
  ASSERT_EQ(conflicts.size(), 1u) << undo.out;
  // Skips a margin of two characters and reads up to the next space. For "  12  HKEY..." the space
  // is found at 4, so substr(2, 2) gives "12"; for a joined "  3,7  HKEY..." it gives "3,7".
  auto number = [](const std::string& line) { return line.substr(2, line.find(' ', 2) - 2); };
  std::string numbers;
  // GCC 12 at -O3 sees an overlap inside std::string's insert that
  // cannot happen: its false -Wrestrict, silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  // Joins the numbers in the order show lists them, with a comma before all but the first: 3 and 7
  // become "3,7", the form undo prints.
  for (const std::string& line : userinit) numbers += (numbers.empty() ? "" : ",") + number(line);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(number(conflicts[0]), numbers) << conflicts[0];
  std::vector<std::string> run = LinesWith(undo, "\"worm\": restored");
  ASSERT_EQ(run.size(), 1u) << undo.out;
  // The two spaces after the number mark its end, so 1 does not match the start of the line for
  // item 12.
  EXPECT_EQ(LinesWith(all, number(run[0]) + "  ").size(), 1u) << "undo numbers as show does: " << run[0];
}

}  // namespace
