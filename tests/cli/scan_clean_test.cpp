// `kelvorn scan --clean`: the word said for each clean, the look at the
// image's deletions at the next boot, and the command as a user runs it on
// images made here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"
#include "fixtures/pe_builder.h"
#include "fixtures/registry_builder.h"
#include "fixtures/sigdb_builder.h"
#include "image/digest.h"
#include "image/files.h"
#include "image/image.h"
#include "journal/journal.h"
#include "kelvorn/status.h"
#include "kelvorn/companion/runtime.h"
#include "scan_clean.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

using kv::cli::CleanOutcome;
using kv::cli::FileAfterClean;

// detectedName and why are filled in for every state, so a case that expects an empty reason also
// proves that neither text leaks into it. KV_CLEAN_CLEANED with kClean, for example, carries
// "Worm.A" and still has to give "".
FileAfterClean After(FileAfterClean::State state, bool pending = false) {
  FileAfterClean after;
  after.state = state;
  after.pendingAtBoot = pending;
  after.detectedName = "Worm.A";
  after.why = "Permission denied";
  return after;
}

// Each row pairs an engine code with a look at the file, because the code alone does not settle
// the word. KV_CLEAN_REMOVED becomes kRemoved when the file is gone, kPendingAtBoot when it is
// still detected but scheduled, and kNotCleaned when it is detected with no schedule. A detected
// file's reason adds the engine's report only where the engine claimed something, so
// KV_CLEAN_NOTHING gives just "still infected: Worm.A".
TEST(CleanOutcomeWord, TheFileStateDecidesWhatIsSaid) {
  struct Case {
    const char* name;
    int32_t code;
    FileAfterClean after;
    CleanOutcome::Word word;
    const char* reason;  // "" = none
  } cases[] = {
      {"disinfected and no longer detected", KV_CLEAN_CLEANED, After(FileAfterClean::kClean), CleanOutcome::kCleaned,
       ""},
      {"disinfected, host given back under another name", KV_CLEAN_CLEANED, After(FileAfterClean::kGone),
       CleanOutcome::kCleaned, ""},
      {"said cleaned but still detected", KV_CLEAN_CLEANED, After(FileAfterClean::kDetected),
       CleanOutcome::kNotCleaned, "still infected: Worm.A; the engine reported: cleaned (1999)"},
      {"removed and gone", KV_CLEAN_REMOVED, After(FileAfterClean::kGone), CleanOutcome::kRemoved, ""},
      {"removed and gone, plain removal", KV_CLEAN_REMOVED_GONE, After(FileAfterClean::kGone), CleanOutcome::kRemoved,
       ""},
      {"said removed but still there and detected", KV_CLEAN_REMOVED, After(FileAfterClean::kDetected),
       CleanOutcome::kNotCleaned, "still infected: Worm.A; the engine reported: removed (2000)"},
      {"said removed, still there, deletion scheduled", KV_CLEAN_REMOVED, After(FileAfterClean::kDetected, true),
       CleanOutcome::kPendingAtBoot, ""},
      {"said removed, still there, no longer detected", KV_CLEAN_REMOVED, After(FileAfterClean::kClean),
       CleanOutcome::kNotCleaned, "the file is still there, no longer detected; the engine reported: removed (2000)"},
      {"pending and scheduled", KV_CLEAN_PENDING, After(FileAfterClean::kDetected, true), CleanOutcome::kPendingAtBoot,
       ""},
      {"pending without any schedule", KV_CLEAN_PENDING, After(FileAfterClean::kDetected), CleanOutcome::kNotCleaned,
       "still infected: Worm.A; the engine reported: removal pending at the next boot (2012)"},
      {"pending but already gone", KV_CLEAN_PENDING, After(FileAfterClean::kGone), CleanOutcome::kRemoved, ""},
      {"nothing achieved", KV_CLEAN_NOTHING, After(FileAfterClean::kDetected), CleanOutcome::kNotCleaned,
       "still infected: Worm.A"},
      {"nothing achieved, yet gone", KV_CLEAN_NOTHING, After(FileAfterClean::kGone), CleanOutcome::kRemoved, ""},
      {"cannot be rescanned", KV_CLEAN_CLEANED, After(FileAfterClean::kUnreadable), CleanOutcome::kNotCleaned,
       "the file is still there and cannot be checked: Permission denied"},
      {"cannot be rescanned, deletion scheduled", KV_CLEAN_PENDING, After(FileAfterClean::kUnreadable, true),
       CleanOutcome::kPendingAtBoot, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanOutcome outcome = kv::cli::DecideCleanOutcome(c.code, c.after);
    // The std::string on the right makes this a comparison of text, and a failure prints the words
    // themselves rather than enum numbers.
    EXPECT_EQ(kv::cli::CleanWord(outcome.word), std::string(kv::cli::CleanWord(c.word)));
    EXPECT_EQ(outcome.code, c.code);  // the engine's code is kept as it is
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

// Deletions are scheduled through the wexlund library's own wxMoveFileEx and then read back with
// DeletionPendingAtBoot, so the two have to agree on how an image stores them. The test never
// writes that storage by hand.
class DeletionAtBoot : public ::testing::Test {
 protected:
  CompanionLibrary wexlund_{"wexlund"};
  // Members are initialised in the order they are declared, so wexlund_ must stay above move_,
  // whose initialiser looks the function up in it. The decltype takes the pointer's type from the
  // header's declaration, which keeps the two signatures in step.
  decltype(&wxMoveFileEx) move_ = wexlund_.get<decltype(&wxMoveFileEx)>("wxMoveFileEx");
};

// Each case schedules at most one operation and then asks about one file by its long path. A
// deletion counts whatever the case of its letters and also when it was given in short form. A
// rename of the same file does not count, since the file's content would survive the boot under
// the other name.
TEST_F(DeletionAtBoot, OnlyAScheduledDeletionOfThatFileCounts) {
  struct Case {
    const char* name;
    bool ntFamily;
    const char* scheduled;  // deleted at boot; null = nothing scheduled
    const char* renamedTo;  // with scheduled: a rename instead
    bool pending;
  } cases[] = {
      {"NT: the file's deletion", true, "C:\\WINDOWS\\system32\\WORM.EXE", nullptr, true},
      {"NT: another case of the name", true, "c:\\windows\\SYSTEM32\\worm.exe", nullptr, true},
      {"NT: its short form", true, "C:\\PROGRA~1\\WORM.EXE", nullptr, true},
      {"NT: another file's deletion", true, "C:\\WINDOWS\\system32\\OTHER.EXE", nullptr, false},
      {"NT: a rename of the file", true, "C:\\WINDOWS\\system32\\WORM.EXE", "C:\\x.exe", false},
      {"NT: nothing scheduled", true, nullptr, nullptr, false},
      {"9x: the file's deletion", false, "C:\\WINDOWS\\system32\\WORM.EXE", nullptr, true},
      {"9x: its short form", false, "C:\\PROGRA~1\\WORM.EXE", nullptr, true},
      {"9x: a rename of the file", false, "C:\\WINDOWS\\system32\\WORM.EXE", "C:\\x.exe", false},
      {"9x: nothing scheduled", false, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each case keeps an operation scheduled by one row from being found by the
    // next.
    ImageBuilder image;
    if (!c.ntFamily) {
      // The NT rows run on the builder's default profile, and only the 9x rows replace it. The
      // lambda returns nothing, which ASSERT_TRUE requires of the function it stands in.
      image.editProfile([](kv::image::Profile& profile) { ASSERT_TRUE(kv::image::ProfileForVersion("98", profile)); });
    }
    // The case's name picks the file, so the word "short" in it matters. Such a row schedules
    // "C:\PROGRA~1\WORM.EXE" and asks about "C:\Program Files\WORM.EXE"; without the word the file
    // would be placed in system32 and the two paths could not meet.
    bool inProgramFiles = std::string(c.name).find("short") != std::string::npos;
    const char* path = inProgramFiles ? "C:\\Program Files\\WORM.EXE" : "C:\\WINDOWS\\system32\\WORM.EXE";
    image.file(path, "MZ");
    // Present in every image, so that the row about another file's deletion names a file that
    // really exists beside the worm.
    image.file("C:\\WINDOWS\\system32\\OTHER.EXE", "MZ");
    // Opened once the files are in place and before anything is scheduled, because the check below
    // goes through Image::Current().
    image.open();
    if (c.scheduled != nullptr) {
      // As with the Win32 MoveFileEx, a null target together with the delay flag asks for a
      // deletion at the next boot, while a target makes it a rename. The ASSERT stops a failed
      // call from passing as "nothing pending" in the rows that expect false.
      ASSERT_EQ(move_(c.scheduled, c.renamedTo, kMoveDelayUntilReboot), 1);
    }
    EXPECT_EQ(kv::cli::DeletionPendingAtBoot(*kv::image::Current(), path), c.pending);
  }
}

// ------------------------------------------------ the command, end to end --

const std::vector<uint8_t> kPatternA = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x54, 0x53, 0x54, 0x41};
// The three patterns share their first six bytes and differ from the seventh on, so each test file
// matches its own record and no other.
const std::vector<uint8_t> kPatternSweep = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x53, 0x57, 0x45, 0x50};
const std::vector<uint8_t> kPatternBoot = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x42, 0x4F, 0x4F, 0x54};
// WormIds whose clean only sweeps the startup references (the file stays)
// and whose clean schedules the deletion at the next boot.
constexpr int32_t kSweepWormId = 463;
// SetUp fills the database up to the smaller id first, so this one has to stay above kSweepWormId.
// The expected output lines spell both ids out as text, "(id 463)" and "(id 1151)", and must
// change along with the constants.
constexpr int32_t kBootWormId = 1151;

// The single code section starts at address 0x1000 and at file offset 0x400, so the entry point
// falls on offset 0x400, the place the signature records look at. An empty atEntry leaves the file
// unpatched, and no record matches it. Equal input must give equal bytes, since tests rebuild a
// file with this function to compare it with what undo restored.
std::string PeFile(const std::vector<uint8_t>& atEntry) {
  PeLayout layout;
  layout.entryPoint = 0x1000;
  layout.sections.push_back(PeSection{".text", 0x1000, 0x400, 0x400, 0x400, kSectionCode});
  if (!atEntry.empty()) layout.patches.push_back(PatchAt(0x400, atEntry));
  return BuildPeString(layout);
}

// Failure is reported with ADD_FAILURE because ASSERT macros cannot be used in a function that
// returns a value; the caller then gets an empty list. The journal is closed again on return,
// before the next command runs. Callers take back() as the session of the latest run.
std::vector<kv::journal::SessionInfo> Sessions(const fs::path& image) {
  std::string error;
  std::unique_ptr<kv::journal::Journal> journal = kv::journal::Journal::Open(image / "journal.db", {}, error);
  if (!journal) {
    ADD_FAILURE() << error;
    return {};
  }
  return journal->sessions();
}

// The image holds five files, four of them infected. Table tests call SetUp again for each case to
// put back what the case before removed. The image object stays the same through that, so journal
// sessions from earlier cases are still there.
class CleanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    SigDbBuilder builder;
    builder.Add(SigRecord::Simple("Test.EpA", 0x400, kPatternA));
    // Records nothing matches, so the next ones get the WormIds wanted.
    auto fillTo = [&](int32_t wormId) {
      // A record's id is the number of records before it. Test.EpA gets 0, then 462 fillers bring
      // the count to 463 for Test.Sweep, and 687 more bring it to 1151 for Test.Boot. Targets must
      // rise from call to call: one below the present count adds nothing, and the next record
      // would get a higher id than wanted.
      while (static_cast<int32_t>(builder.records().size()) < wormId)
        builder.Add(SigRecord::Simple("Test.Filler", 0x7FFFFF00, {0xFF}));
    };
    fillTo(kSweepWormId);
    builder.Add(SigRecord::Simple("Test.Sweep", 0x400, kPatternSweep));
    fillTo(kBootWormId);
    builder.Add(SigRecord::Simple("Test.Boot", 0x400, kPatternBoot));
    database_ = (scratch_.path() / "test.dat").string();
    ASSERT_TRUE(WriteBytes(database_, builder.Build()));
    // infected.exe and deep.exe carry the same pattern, and clean.exe carries none. That makes
    // four detections under three names, which the counts expected by the tests rest on.
    image_.file("C:\\WINDOWS\\boot.exe", PeFile(kPatternBoot));
    image_.file("C:\\WINDOWS\\clean.exe", PeFile({}));
    image_.file("C:\\WINDOWS\\infected.exe", PeFile(kPatternA));
    image_.file("C:\\WINDOWS\\sweep.exe", PeFile(kPatternSweep));
    image_.file("C:\\WINDOWS\\system32\\deep.exe", PeFile(kPatternA));
  }

  CommandRun Kelvorn(std::vector<std::string> arguments) {
    return RunProgram("kelvorn", arguments, scratch_.path());
  }
  // Adds the database and the image but not --clean, so the same helper also serves the runs with
  // --move and those that have to be refused. The fixed part goes in front, and the caller's
  // options and paths follow in the order given.
  CommandRun Clean(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"scan", "-d", database_, "--image", image_.directory().string()});
    return Kelvorn(arguments);
  }

  TempDir scratch_;
  ImageBuilder image_;
  // The path is set in SetUp. A test that needs other records writes a new database to the same
  // path before it runs the command.
  std::string database_;
};

// In the full clean, boot.exe and sweep.exe both stay on the disk but are reported differently:
// one has a deletion scheduled, the other is simply still infected, although the engine said
// "removed" for it. The counts have to add up to the detections: 0 cleaned, 2 removed, 1 pending
// and 1 not cleaned make 4.
TEST_F(CleanCommand, EachDetectionIsFollowedByWhatIsTrueOfTheFile) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> lines;
    std::vector<std::string> counts;
    std::vector<std::string> remaining;  // files still there afterwards
  } cases[] = {
      {"full clean",
       {"--clean"},
       {"C:\\WINDOWS\\boot.exe: Test.Boot (id 1151) FOUND", "C:\\WINDOWS\\boot.exe: REMOVAL PENDING AT BOOT",
        "C:\\WINDOWS\\clean.exe: OK", "C:\\WINDOWS\\infected.exe: Test.EpA (id 0) FOUND", "C:\\WINDOWS\\infected.exe: REMOVED",
        "C:\\WINDOWS\\sweep.exe: Test.Sweep (id 463) FOUND",
        "C:\\WINDOWS\\sweep.exe: NOT CLEANED (still infected: Test.Sweep; the engine reported: removed (2000))",
        "C:\\WINDOWS\\system32\\deep.exe: Test.EpA (id 0) FOUND", "C:\\WINDOWS\\system32\\deep.exe: REMOVED"},
       {"Infected files: 4", "Cleaned files: 0", "Removed files: 2", "Removals pending at boot: 1", "Not cleaned: 1"},
       {"C:\\WINDOWS\\boot.exe", "C:\\WINDOWS\\clean.exe", "C:\\WINDOWS\\sweep.exe"}},
      // File-only: the sweep and the boot deletion are full clean only, so
      // the clean slot's own removal takes the files.
      {"file only",
       {"--clean", "--file-only"},
       {"C:\\WINDOWS\\boot.exe: Test.Boot (id 1151) FOUND", "C:\\WINDOWS\\boot.exe: REMOVED", "C:\\WINDOWS\\clean.exe: OK",
        "C:\\WINDOWS\\infected.exe: Test.EpA (id 0) FOUND", "C:\\WINDOWS\\infected.exe: REMOVED",
        "C:\\WINDOWS\\sweep.exe: Test.Sweep (id 463) FOUND", "C:\\WINDOWS\\sweep.exe: REMOVED",
        "C:\\WINDOWS\\system32\\deep.exe: Test.EpA (id 0) FOUND", "C:\\WINDOWS\\system32\\deep.exe: REMOVED"},
       {"Infected files: 4", "Removed files: 4", "Removals pending at boot: 0", "Not cleaned: 0"},
       {"C:\\WINDOWS\\clean.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the files the case before removed; without it the second row would scan an image
    // that lacks infected.exe and deep.exe.
    SetUp();
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-r", "C:\\WINDOWS"});
    CommandRun run = Clean(arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;  // found, whether cleaned or not
    std::vector<std::string> lines = run.lines();
    // Has to stop the test when it fails, because the next line steps c.lines.size() places from
    // the start and would run past the end of a shorter output.
    ASSERT_GE(lines.size(), c.lines.size()) << run.out;
    // Only the first lines are compared, exactly and in order. The summary comes after them, and
    // its counts are looked up one by one, wherever they stand.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    for (const std::string& line : c.counts) EXPECT_TRUE(run.hasLine(line)) << line << "\n" << run.out;
    for (const char* path : {"C:\\WINDOWS\\boot.exe", "C:\\WINDOWS\\clean.exe", "C:\\WINDOWS\\infected.exe",
                             "C:\\WINDOWS\\sweep.exe", "C:\\WINDOWS\\system32\\deep.exe"}) {
      // Tests both ways: a path listed in remaining must still exist, and one that is not listed
      // must be gone. The extra deletion of a file that should stay fails here as well.
      bool kept = std::find(c.remaining.begin(), c.remaining.end(), path) != c.remaining.end();
      EXPECT_EQ(image_.exists(path), kept) << path;
    }
  }
}

// Runs with one job and with four under the same expectations, so the order of the records and the
// single session must not depend on how many workers scan.
TEST_F(CleanCommand, TheWholeRunIsOneJournalSessionThatUndoReverses) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    SetUp();
    // Taken before the run because the second pass finds the first pass's session in the same
    // image. Only the difference of one is checked, not a fixed total.
    size_t known = Sessions(image_.directory()).size();
    CommandRun run = Clean({"--clean", "--json", "-j", jobs, "-r", "C:\\WINDOWS"});
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<kv::journal::SessionInfo> sessions = Sessions(image_.directory());
    ASSERT_EQ(sessions.size(), known + 1);
    const kv::journal::SessionInfo& session = sessions.back();
    EXPECT_EQ(session.label, "scan --clean C:\\WINDOWS");
    EXPECT_FALSE(session.ended.empty());  // ended, so undo needs no force

    std::vector<nlohmann::json> records;
    for (const std::string& line : run.lines()) records.push_back(nlohmann::json::parse(line));
    // One record for each of the five files in scan order and then the summary: 0 is boot.exe, 1
    // clean.exe, 2 infected.exe, 3 sweep.exe, 4 deep.exe and 5 the summary. The indexes used below
    // depend on this order.
    ASSERT_EQ(records.size(), 6u) << run.out;
    EXPECT_FALSE(records[1].contains("clean"));  // clean.exe: nothing to clean
    EXPECT_EQ(records[2]["result"], "FOUND");
    EXPECT_EQ(records[2]["clean"], "REMOVED");
    EXPECT_FALSE(records[2].contains("clean_reason"));
    EXPECT_EQ(records[3]["clean"], "NOT CLEANED");
    EXPECT_EQ(records[3]["clean_code"], KV_CLEAN_REMOVED);  // the engine's code, kept as it gave it
    EXPECT_EQ(records[3]["clean_reason"], "still infected: Test.Sweep; the engine reported: removed (2000)");
    const nlohmann::json& summary = records[5]["summary"];
    EXPECT_EQ(summary["infected"], 4);
    EXPECT_EQ(summary["removed"], 2);
    EXPECT_EQ(summary["pending_at_boot"], 1);
    EXPECT_EQ(summary["not_cleaned"], 1);
    EXPECT_EQ(summary["cleaned"], 0);
    // The summary hands out the session's id, which is what a script needs to pass to "journal
    // undo" afterwards.
    EXPECT_EQ(summary["journal_session"], session.id);

    // Run without --force, so status 0 also shows that undo met no conflict in an image nobody
    // touched since the clean.
    run = Kelvorn({"journal", "undo", std::to_string(session.id), "--image", image_.directory().string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(image_.read("C:\\WINDOWS\\infected.exe"), PeFile(kPatternA));
    EXPECT_EQ(image_.read("C:\\WINDOWS\\system32\\deep.exe"), PeFile(kPatternA));
  }
}

// Every file of drive C of an image directory as the image shows it: its
// SHA-256 and attributes, by Windows path.
std::map<std::string, std::string> DriveDigests(const fs::path& imageDirectory) {
  std::map<std::string, std::string> files;
  std::string error;
  // The image is opened for the attributes alone, which are asked of it by Windows path. The bytes
  // are read straight from the files in its folder.
  std::unique_ptr<kv::image::Image> image = kv::image::Image::Open(imageDirectory, error);
  if (!image) {
    ADD_FAILURE() << error;
    return files;
  }
  fs::path drive = imageDirectory / "C";
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (!entry.is_regular_file()) continue;
    // Turns the place below the drive folder into the path the image knows: "WINDOWS/carrier.exe"
    // becomes "C:\WINDOWS\carrier.exe". FileAttributes below is asked with this form.
    std::string path = "C:\\" + fs::relative(entry.path(), drive).string();
    std::replace(path.begin(), path.end(), '/', '\\');
    std::string bytes = ReadWholeFile(entry.path());
    kv::image::Digest digest = kv::image::Sha256(bytes.data(), bytes.size());
    std::string text;
    // Writes each byte as two hex digits, high half first, so 0x0A gives "0a" and every digest has
    // the same length.
    for (uint8_t byte : digest) text += "0123456789abcdef"[byte >> 4], text += "0123456789abcdef"[byte & 15];
    // The attributes are part of the value, so a file that comes back with the right bytes but
    // without its hidden or read-only flag still makes the two maps differ.
    files[path] = text + " attributes " + std::to_string(kv::image::FileAttributes(*image, path));
  }
  return files;
}

// A clean that disinfects a file (its host extracted: a copy made, the
// infected file renamed aside, the copy renamed in, the aside file
// removed), removes a read-only hidden worm and clears a Run value is put
// back by one undo: the same .reg export, the same bytes and attributes.
TEST_F(CleanCommand, UndoAfterACleanGivesBackFilesAndRegistryExactly) {
  constexpr int32_t kEmbeddedHostWormId = 266;  // its row extracts the host found at 24064
  const std::vector<uint8_t> kPatternCarrier = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x43, 0x41, 0x52, 0x52};
  // This database replaces the one SetUp wrote. Ids must be added in rising order here too:
  // Test.EpA is 0, 265 fillers lead to Test.Carrier at 266, and 196 more lead to Test.Sweep at
  // 463.
  SigDbBuilder builder;
  builder.Add(SigRecord::Simple("Test.EpA", 0x400, kPatternA));
  auto fillTo = [&](int32_t wormId) {
    while (static_cast<int32_t>(builder.records().size()) < wormId)
      builder.Add(SigRecord::Simple("Test.Filler", 0x7FFFFF00, {0xFF}));
  };
  fillTo(kEmbeddedHostWormId);
  builder.Add(SigRecord::Simple("Test.Carrier", 0x400, kPatternCarrier));
  fillTo(kSweepWormId);
  builder.Add(SigRecord::Simple("Test.Sweep", 0x400, kPatternSweep));
  ASSERT_TRUE(WriteBytes(database_, builder.Build()));

  std::string carrier = PeFile(kPatternCarrier);
  // Zeros fill the carrier up to exactly 24064 bytes, so the host appended next begins at the
  // offset its record extracts from. PeFile has to stay below that size, or resize would cut it
  // short instead of padding it.
  carrier.resize(24064, '\0');
  const std::string host = PeFile({});
  image_.file("C:\\WINDOWS\\carrier.exe", carrier + host, kAttrHidden);
  // Writes over the plain infected.exe from SetUp. The read-only flag tests that the clean can
  // remove such a file at all, and the three flags together give undo something to restore besides
  // the bytes.
  image_.file("C:\\WINDOWS\\infected.exe", PeFile(kPatternA), kAttrReadOnly | kAttrHidden | kAttrSystem);
  fs::path reg = scratch_.path() / "run.reg";
  // The Run values, and the keys every Windows registry has that the clean
  // looks into.
  std::string regText = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n"
                        "\"Sweep\"=\"C:\\\\WINDOWS\\\\sweep.exe\"\r\n\"Kept\"=\"C:\\\\good.exe\"\r\n";
  for (const char* key : {"HKEY_LOCAL_MACHINE\\Software\\Classes\\.exe", "HKEY_LOCAL_MACHINE\\Software\\Classes\\.com",
                          "HKEY_LOCAL_MACHINE\\Software\\Classes\\.bat", "HKEY_LOCAL_MACHINE\\Software\\Classes\\.pif",
                          "HKEY_LOCAL_MACHINE\\Software\\Classes\\.reg", "HKEY_LOCAL_MACHINE\\Software\\Classes\\.scr",
                          "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                          "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows"})
    regText += std::string("\r\n[") + key + "]\r\n";
  // Binary mode keeps the \r\n line ends as written. The temporary stream is closed at the end of
  // this statement, so the file is complete when the import reads it.
  std::ofstream(reg, std::ios::binary) << regText;
  const std::string imageDirectory = image_.directory().string();
  ASSERT_EQ(Kelvorn({"image", "import-reg", imageDirectory, reg.string()}).status, 0);
  fs::path before = scratch_.path() / "before.reg";
  // Exported after the import and through the same command as the later exports, so the
  // comparisons are between two texts from one writer and not with the hand-written input.
  ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", before.string()}).status, 0);
  const std::map<std::string, std::string> filesBefore = DriveDigests(image_.directory());

  CommandRun run = Clean({"--clean", "-r", "C:\\WINDOWS"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(run.hasLine("C:\\WINDOWS\\carrier.exe: CLEANED")) << run.out;
  EXPECT_TRUE(run.hasLine("C:\\WINDOWS\\infected.exe: REMOVED")) << run.out;
  // The cleaned file has to be the host alone, with neither the carrier's code nor the padding
  // left in front of it.
  EXPECT_EQ(image_.read("C:\\WINDOWS\\carrier.exe"), host);
  fs::path cleaned = scratch_.path() / "cleaned.reg";
  ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", cleaned.string()}).status, 0);
  // Guards the comparison after the undo: had the clean left the registry alone, equal exports
  // would say nothing about undo.
  EXPECT_NE(ReadWholeFile(cleaned), ReadWholeFile(before)) << "the clean changed no registry value";

  std::vector<kv::journal::SessionInfo> sessions = Sessions(image_.directory());
  ASSERT_FALSE(sessions.empty());
  // The clean was the latest run, so its session is the last one, and undoing that single session
  // has to bring back both the files and the registry.
  run = Kelvorn({"journal", "undo", std::to_string(sessions.back().id), "--image", imageDirectory});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  fs::path after = scratch_.path() / "after.reg";
  ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", after.string()}).status, 0);
  EXPECT_EQ(ReadWholeFile(after), ReadWholeFile(before));
  EXPECT_EQ(DriveDigests(image_.directory()), filesBefore);
}

// A worm's own record repairs only what it names: the Run entry that still
// starts a removed worm goes only with --sweep, in the clean's one session;
// entries naming other files stay either way.
TEST_F(CleanCommand, SweepRemovesTheAutostartEntriesOfARemovedWorm) {
  // wormEntryKept is what the two rows differ in. Both remove the file, and the text after REMOVED
  // tells the user whether the startup references were swept as well.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* removedLine;
    bool wormEntryKept;
  } cases[] = {
      {"clean alone", {"--clean"}, "C:\\WINDOWS\\infected.exe: REMOVED", true},
      {"clean and sweep", {"--clean", "--sweep"}, "C:\\WINDOWS\\infected.exe: REMOVED (startup references swept)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string imageDirectory = image_.directory().string();
    fs::path reg = scratch_.path() / "run.reg";
    // The "Worm" value carries an argument after the path, so the sweep has to find the program
    // inside a command line and not just compare whole values. "Kept" names a file that exists in
    // the image and is not infected.
    std::ofstream(reg, std::ios::binary)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n"
           "\"Worm\"=\"C:\\\\WINDOWS\\\\infected.exe /silent\"\r\n\"Kept\"=\"C:\\\\WINDOWS\\\\clean.exe\"\r\n";
    ASSERT_EQ(Kelvorn({"image", "import-reg", imageDirectory, reg.string()}).status, 0);
    // Exports just the Run key to standard output. The same call gives the text before the clean,
    // after it and after the undo, so the three can be compared directly.
    auto runKey = [&] {
      return Kelvorn({"image", "export-reg", imageDirectory, "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                      "-o", "-", "--regedit4"})
          .out;
    };
    const std::string before = runKey();
    std::vector<std::string> arguments = c.options;
    // Only this file is scanned, without -r, so the cleans of sweep.exe and boot.exe cannot touch
    // the Run key and blur which one removed the entry.
    arguments.push_back("C:\\WINDOWS\\infected.exe");
    CommandRun run = Clean(arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(run.hasLine(c.removedLine)) << run.out;
    EXPECT_FALSE(image_.exists("C:\\WINDOWS\\infected.exe"));
    const std::string after = runKey();
    // Compares "was it found" with "should it be there", so one line covers both rows: the entry
    // has to survive a plain clean and be gone after a sweep.
    EXPECT_EQ(after.find("\"Worm\"") != std::string::npos, c.wormEntryKept) << after;
    EXPECT_NE(after.find("\"Kept\""), std::string::npos) << after;

    std::vector<kv::journal::SessionInfo> sessions = Sessions(image_.directory());
    ASSERT_FALSE(sessions.empty());
    run = Kelvorn({"journal", "undo", std::to_string(sessions.back().id), "--image", imageDirectory});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(runKey(), before);
  }
}

// Status 2 marks a refused command line, in contrast to 1 for a detection. The infected file named
// on it is still there afterwards, so the refusal came before any cleaning.
TEST_F(CleanCommand, SweepOnlyWithAFullClean) {
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"--sweep"}, {"--clean", "--file-only", "--sweep"}}) {
    SCOPED_TRACE(options.back());
    std::vector<std::string> arguments = options;
    arguments.push_back("C:\\WINDOWS\\infected.exe");
    CommandRun run = Clean(arguments);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_TRUE(image_.exists("C:\\WINDOWS\\infected.exe"));
  }
}

// On an image whose registry lacks the keys the clean writes to (the file
// associations under HKLM\Software\Classes, the user's Windows key), the
// clean creates them, nested; undo removes them again, unless someone has
// filled one since.
TEST_F(CleanCommand, UndoRemovesTheKeysTheCleanCreated) {
  struct Case {
    const char* name;
    const char* laterReg;  // imported after the clean; nullptr: nothing
  } cases[] = {
      {"nothing changed since", nullptr},
      {"a value set in a created key since",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\.exe]\r\n\"Mine\"=\"kept\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string imageDirectory = image_.directory().string();
    fs::path before = scratch_.path() / "before.reg";
    // Nothing is imported first, unlike in the tests above, because the missing keys are what
    // makes the clean create them.
    ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", before.string()}).status, 0);
    CommandRun run = Clean({"--clean", "-r", "C:\\WINDOWS"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    fs::path cleaned = scratch_.path() / "cleaned.reg";
    ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", cleaned.string()}).status, 0);
    // Stops the case if the clean changed nothing in the registry, since the undo would then have
    // no created key to remove.
    ASSERT_NE(ReadWholeFile(cleaned), ReadWholeFile(before)) << "the clean created no key";
    if (c.laterReg) {
      fs::path later = scratch_.path() / "later.reg";
      std::ofstream(later, std::ios::binary) << c.laterReg;
      ASSERT_EQ(Kelvorn({"image", "import-reg", imageDirectory, later.string()}).status, 0);
    }

    // The id is taken right after the clean and kept as text, because both the plain undo and the
    // forced one name this same session.
    const std::string session = std::to_string(Sessions(image_.directory()).back().id);
    fs::path after = scratch_.path() / "after.reg";
    // The status is not checked on the spot because the right answer depends on the case: 0 when
    // nothing changed since, nonzero when a created key was filled.
    run = Kelvorn({"journal", "undo", session, "--image", imageDirectory});
    ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", after.string()}).status, 0);
    if (!c.laterReg) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(ReadWholeFile(after), ReadWholeFile(before));
      continue;
    }
    EXPECT_NE(run.status, 0) << run.out;
    // The conflict is reported for HKEY_LOCAL_MACHINE\SOFTWARE although the new value sits further
    // down, in Classes\.exe: removing the upper key would take the value with it.
    EXPECT_NE(run.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE: CONFLICT"), std::string::npos) << run.out;
    EXPECT_NE(ReadWholeFile(after), ReadWholeFile(before)) << "the key filled since the clean was removed";
    // With --force the created keys go even though one has been filled, so the "Mine" value is
    // lost and the export equals the first one exactly.
    run = Kelvorn({"journal", "undo", session, "--force", "--image", imageDirectory});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(Kelvorn({"image", "export-reg", imageDirectory, "-o", after.string()}).status, 0);
    EXPECT_EQ(ReadWholeFile(after), ReadWholeFile(before));
  }
}

TEST_F(CleanCommand, NoCleanWithoutItsJournal) {
  // Built by hand so that exactly one thing is wrong with it: the drive folder and image.toml are
  // proper, and only journal.db is not a database. That ties the refusal to the journal.
  fs::path unusable = scratch_.path() / "unusable";
  fs::create_directories(unusable / "C");
  {
    std::ofstream(unusable / "journal.db") << std::string(4096, 'x');  // not a database
    std::ofstream(unusable / "C" / "infected.exe", std::ios::binary) << PeFile(kPatternA);
  }
  // This second image is made only to get a valid image.toml to copy.
  ASSERT_EQ(Kelvorn({"image", "init", (scratch_.path() / "made").string()}).status, 0);
  fs::copy_file(scratch_.path() / "made" / "image.toml", unusable / "image.toml");
  fs::path hostFolder = scratch_.path() / "host";
  fs::create_directories(hostFolder);
  std::ofstream(hostFolder / "infected.exe", std::ios::binary) << PeFile(kPatternA);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {"a journal that cannot be opened",
       {"scan", "-d", database_, "--clean", "--image", unusable.string(), "C:\\"},
       "nothing was cleaned"},
      {"host folders (a temporary image)", {"scan", "-d", database_, "--clean", hostFolder.string()},
       "kelvorn image init"},
      {"--file-only without --clean", {"scan", "-d", database_, "--file-only", hostFolder.string()}, "--clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run = Kelvorn(c.arguments);
    // All three rows end with status 2 and explain themselves on the error stream. The scan would
    // have found the same pattern in each place, so a run that went ahead would have printed
    // FOUND.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("FOUND"), std::string::npos) << run.out;  // refused before any scan
  }
  // Neither the file in the unusable image nor the one in the host folder may have changed by a
  // single byte.
  EXPECT_EQ(ReadWholeFile(unusable / "C" / "infected.exe"), PeFile(kPatternA));
  EXPECT_EQ(ReadWholeFile(hostFolder / "infected.exe"), PeFile(kPatternA));
}


// Every file below the image's drive C with its bytes.
std::map<std::string, std::string> DriveFiles(const fs::path& drive) {
  // Keys are paths below the drive with the host's separators, and the values are the bytes
  // themselves. The image is not opened, so attributes are not compared, unlike in DriveDigests.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), drive).string()] = ReadWholeFile(entry.path());
  }
  return files;
}

// --move/--copy: each detection goes into the folder given and into the
// image's quarantine, in one journal session, so that restore and undo work.
TEST_F(CleanCommand, MoveAndCopyPutEachDetectionInTheFolderAndTheQuarantine) {
  const std::string infected = PeFile(kPatternA);
  const char* const kDeep = "C:\\WINDOWS\\system32\\deep.exe";
  struct Case {
    const char* name;
    const char* option;
    const char* word;
    const char* count;
    bool fileStays;
  } cases[] = {
      {"move", "--move", "MOVED", "Moved files: 1", false},
      {"copy", "--copy", "COPIED", "Copied files: 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own image instead of image_, so its first quarantine copy and its first
    // session are both numbered 1, which the expected line, the restore and the undo below count
    // on.
    ImageBuilder image;
    image.file(kDeep, infected).file("C:\\WINDOWS\\system32\\clean.exe", PeFile({}));
    const std::string dir = image.directory().string();
    // Named after the case, "out-move" and "out-copy", so deep.exe is still a free name when the
    // second case starts.
    fs::path folder = scratch_.path() / (std::string("out-") + c.name);
    fs::create_directories(folder);
    fs::create_directories(folder / "x");
    CommandRun run = Kelvorn({"scan", "-d", database_, "--image", dir, c.option, folder.string(), "-r",
                              "C:\\WINDOWS\\system32"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(run.hasLine(std::string(kDeep) + ": " + c.word + " to " + (folder / "deep.exe").string() +
                            " (quarantine copy 1)"))
        << run.out;
    EXPECT_TRUE(run.hasLine(c.count)) << run.out;
    EXPECT_EQ(ReadWholeFile(folder / "deep.exe"), infected);
    // The copy lies on the host, so its mode has to be exactly read and write for the owner: no
    // execute bit, and nothing for group or others.
    EXPECT_EQ(fs::status(folder / "deep.exe").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(image.exists(kDeep), c.fileStays);
    std::vector<kv::journal::SessionInfo> sessions = Sessions(image.directory());
    ASSERT_EQ(sessions.size(), 1u);
    // The label repeats the option, the folder and the scanned path, so a user can tell from the
    // journal which run a session belongs to.
    EXPECT_EQ(sessions[0].label, std::string("scan ") + c.option + " " + folder.string() + " C:\\WINDOWS\\system32");
    CommandRun listed = Kelvorn({"quarantine", "list", "--image", dir});
    EXPECT_TRUE(listed.contains(kDeep)) << listed.out;

    // A second run finds the name taken and picks another.
    if (c.fileStays) {
      run = Kelvorn({"scan", "-d", database_, "--image", dir, c.option, folder.string(), "-o", kDeep});
      EXPECT_TRUE(run.hasLine(std::string(kDeep) + ": " + c.word + " to " + (folder / "deep-2.exe").string() +
                              " (quarantine copy 2)"))
          << run.out;
      EXPECT_EQ(ReadWholeFile(folder / "deep.exe"), infected) << "a copy was written over";
      // Restored into the empty subfolder x, where the name is free, so the bytes checked next can
      // only come from the quarantine.
      CommandRun restored = Kelvorn({"quarantine", "restore", "1", "--to", (folder / "x").string(), "--image", dir});
      EXPECT_EQ(restored.status, 0) << restored.err;
      EXPECT_EQ(ReadWholeFile(folder / "x" / "deep.exe"), infected);
    } else {
      // Only the move takes the file out of the image, so only this row has something for undo to
      // put back there.
      CommandRun undo = Kelvorn({"journal", "undo", "1", "--image", dir});
      EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
      EXPECT_EQ(image.read(kDeep), infected);
    }
  }
}

TEST_F(CleanCommand, AMoveThatCannotCopyLeavesTheFileInPlace) {
  const std::string infected = PeFile(kPatternA);
  fs::path folder = scratch_.path() / "full";
  fs::create_directories(folder);
  // Every name the copy may take is in use.
  std::ofstream(folder / "deep.exe") << "mine";
  // With deep.exe this takes 64 names, deep-2.exe to deep-64.exe being the rest. If the command
  // were to try more names than that, the loop would have to grow with it, or the move would find
  // a free one and succeed.
  for (int i = 2; i <= 64; ++i) std::ofstream(folder / ("deep-" + std::to_string(i) + ".exe")) << "mine";
  CommandRun run = Clean({"--move", folder.string(), "C:\\WINDOWS\\system32\\deep.exe"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(run.contains("C:\\WINDOWS\\system32\\deep.exe: NOT MOVED (")) << run.out;
  // The quarantine copy is made even though the move fails, and the message tells the user its
  // number.
  EXPECT_TRUE(run.contains("the file is left in place (quarantine copy 1 keeps it too)")) << run.out;
  EXPECT_TRUE(run.hasLine("Not moved: 1")) << run.out;
  EXPECT_EQ(image_.read("C:\\WINDOWS\\system32\\deep.exe"), infected);
  // The file that already had the name is not overwritten, even when no other name is left.
  EXPECT_EQ(ReadWholeFile(folder / "deep.exe"), "mine");
}

// Every row is refused before anything is changed, so all of them can share one image and one
// outside folder without calling SetUp again. The first two would have the command put a detected
// file into the very image it is scanning.
TEST_F(CleanCommand, MoveAndCopyAreRefusedWhereTheyCannotKeepTheFile) {
  fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  const std::string dir = image_.directory().string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after "scan -d DB"
    const char* message;
  } cases[] = {
      {"a folder inside the image's drive",
       {"--image", dir, "--move", (image_.directory() / "C" / "WINDOWS").string(), "-r", "C:\\WINDOWS"},
       "the folder lies inside the image"},
      {"the image's own folder", {"--image", dir, "--copy", dir, "-r", "C:\\WINDOWS"}, "the folder lies inside the image"},
      {"a folder that does not exist",
       {"--image", dir, "--move", (scratch_.path() / "nowhere").string(), "-r", "C:\\WINDOWS"},
       "not an existing folder"},
      {"host files without an image", {"--move", outside.string(), (image_.directory() / "C").string()},
       "--move needs a system image"},
      {"with --clean", {"--image", dir, "--clean", "--move", outside.string(), "C:\\WINDOWS"}, "excludes"},
      {"both", {"--image", dir, "--copy", outside.string(), "--move", outside.string(), "C:\\WINDOWS"}, "excludes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"scan", "-d", database_};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    CommandRun run = Kelvorn(arguments);
    EXPECT_EQ(run.status, 2) << run.out;
    // The two streams are joined because it does not matter here which of them carries the
    // message.
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
    EXPECT_TRUE(image_.exists("C:\\WINDOWS\\infected.exe"));
    EXPECT_TRUE(fs::is_empty(outside));
    // Looks for the file directly instead of calling Sessions, because opening a journal creates
    // journal.db and would hide the answer.
    EXPECT_FALSE(fs::exists(image_.directory() / "journal.db")) << "a journal session was begun";
  }
}

// An image with the sample worms in C:\WINDOWS\system32 and the registry
// entries they made.
void MakeSampleImage(const TempDir& scratch, const fs::path& image) {
  // Has to run first, since the next two steps write their samples and registry entries into the
  // image it makes. The ASSERTs only leave this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_EQ(RunProgram("kelvorn", {"image", "init", image.string()}, scratch.path()).status, 0);
  ASSERT_EQ(RunProgram("kvgen",
                       {"sample", (image / "C" / "WINDOWS" / "system32").string(), "--signatures",
                        std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"},
                       scratch.path())
                .status,
            0);
  ASSERT_EQ(RunProgram("kelvorn",
                       {"image", "import-reg", image.string(),
                        std::string(KELVORN_SOURCE_DIR) + "/data/demo/infected.reg"},
                       scratch.path())
                .status,
            0);
}

TEST(CleanSampleImage, CleanedThenUndoneByteForByte) {
  TempDir scratch;
  fs::path image = scratch.path() / "image";
  auto run = [&](const std::string& program, const std::vector<std::string>& arguments) {
    CommandRun done = RunProgram(program, arguments, scratch.path());
    return done;
  };
  ASSERT_NO_FATAL_FAILURE(MakeSampleImage(scratch, image));
  fs::path before = scratch.path() / "before.reg";
  ASSERT_EQ(run("kelvorn", {"image", "export-reg", image.string(), "-o", before.string()}).status, 0);
  std::map<std::string, std::string> filesBefore = DriveFiles(image / "C");

  CommandRun cleaned = run("kelvorn", {"scan", "--image", image.string(), "--clean", "--json", "-r", "C:\\"});
  EXPECT_EQ(cleaned.status, 1) << cleaned.err;
  // The summary is the last line of the JSON output. It is parsed here for its counts and again
  // below for the session id.
  nlohmann::json summary = nlohmann::json::parse(cleaned.lines().back())["summary"];
  // A lower bound, so that samples can be added without changing the test. What must be exact is
  // that none of them is left uncleaned.
  EXPECT_GE(summary["infected"], 8) << cleaned.out;
  EXPECT_EQ(summary["not_cleaned"], 0) << cleaned.out;
  EXPECT_LT(DriveFiles(image / "C").size(), filesBefore.size());
  for (const std::string& line : cleaned.lines()) {
    nlohmann::json record = nlohmann::json::parse(line);
    // value() gives "" for a record without the field, so files with nothing to clean and the
    // summary line pass through without an exception.
    if (record.value("clean", "") == "REMOVED") {
      std::string path = record["path"];
      EXPECT_FALSE(fs::exists(image / "C" / fs::path(path.substr(3)).string())) << path;
    }
  }

  // The id is read from the JSON as a 64-bit integer before it becomes text for the command line.
  CommandRun undone = run("kelvorn", {"journal", "undo", std::to_string(summary["journal_session"].get<int64_t>()),
                                      "--image", image.string()});
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  fs::path after = scratch.path() / "after.reg";
  ASSERT_EQ(run("kelvorn", {"image", "export-reg", image.string(), "-o", after.string()}).status, 0);
  EXPECT_EQ(ReadWholeFile(after), ReadWholeFile(before));
  EXPECT_EQ(DriveFiles(image / "C"), filesBefore);
}

// A journal that refuses to record a registry value stops the clean of that
// worm: its registry is left as it was, and its line says why, not only the
// engine's answer.
TEST(CleanSampleImage, AJournalThatStopsRecordingIsNamedOnTheLine) {
  TempDir scratch;
  fs::path image = scratch.path() / "image";
  auto run = [&](const std::string& program, const std::vector<std::string>& arguments) {
    return RunProgram(program, arguments, scratch.path());
  };
  ASSERT_NO_FATAL_FAILURE(MakeSampleImage(scratch, image));
  {
    std::string error;  // makes journal.db
    ASSERT_TRUE(kv::journal::Journal::Open(image / "journal.db", image / "quarantine", error)) << error;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((image / "journal.db").c_str(), &db), SQLITE_OK);
  // A trigger is stored in the database file, so it is still in force after this connection is
  // closed and stops the command's own inserts. ABORT cancels the insert and gives SQLite's caller
  // the text "disk full" as the error. Rows of any kind other than 1 are still recorded.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.kind = 1 "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  fs::path before = scratch.path() / "before.reg";
  ASSERT_EQ(run("kelvorn", {"image", "export-reg", image.string(), "-o", before.string()}).status, 0);

  CommandRun cleaned =
      run("kelvorn", {"scan", "--image", image.string(), "--clean", "C:\\WINDOWS\\system32\\KVSMP10.EXE"});
  EXPECT_EQ(cleaned.status, 1) << cleaned.err;
  bool named = false;
  for (const std::string& line : cleaned.lines()) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    if (line.rfind("C:\\WINDOWS\\system32\\KVSMP10.EXE: NOT CLEANED", 0) == 0) {
      named = line.find("the journal could not record a change (") != std::string::npos;
    }
  }
  // Also fails if there was no NOT CLEANED line for the file at all, since named then keeps its
  // first value.
  EXPECT_TRUE(named) << cleaned.out;
  fs::path after = scratch.path() / "after.reg";
  ASSERT_EQ(run("kelvorn", {"image", "export-reg", image.string(), "-o", after.string()}).status, 0);
  // A change that could not be recorded could not be undone either, so the registry has to be
  // exactly what it was before the clean.
  EXPECT_EQ(ReadWholeFile(after), ReadWholeFile(before));
}

// The built database's Kelvorn.Test.A names companion files to delete; the
// command's clean reads them from the database beside the command.
TEST(CleanSampleDatabase, TheRecordsCompanionFilesGoWithTheWorm) {
  TempDir scratch;
  ImageBuilder image;
  PeLayout layout;
  layout.entryPoint = 0x1000;
  // The same layout as in PeFile, but with two patches: one on the entry point at 0x400 and one at
  // 0x420, both within the section's 0x400 bytes. PeFile takes a single patch, so the file is put
  // together here.
  layout.sections.push_back(PeSection{".text", 0x1000, 0x400, 0x400, 0x400, kSectionCode});
  layout.patches.push_back(PatchAt(0x400, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x81, 0xED, 0x4B, 0x56, 0x41}));
  layout.patches.push_back(PatchAt(0x420, {0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x52, 0x4E, 0x2D, 0x41}));
  image.file("C:\\WINDOWS\\dropper.exe", BuildPeString(layout));
  image.file("C:\\WINDOWS\\KVTESTA.EXE", "companion");
  image.file("C:\\WINDOWS\\system32\\KVTESTA.DLL", "companion");
  image.file("C:\\WINDOWS\\system32\\KVTESTA.SYS", "companion");
  // Lies in the same folder as two of the companions but is not named by the record, so it shows
  // that the clean deletes by name and does not empty the folder.
  image.file("C:\\WINDOWS\\system32\\KEEP.DLL", "bystander");

  // Only the dropper is named, so the companions are never scanned themselves; if they go, it is
  // through the dropper's record. No -d is given, because that record is in the built database and
  // not in one made by a test.
  CommandRun run = RunProgram("kelvorn", {"scan", "--image", image.directory().string(), "--clean", "C:\\WINDOWS\\dropper.exe"},
                              scratch.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(run.hasLine("C:\\WINDOWS\\dropper.exe: REMOVED")) << run.out;
  for (const char* path : {"C:\\WINDOWS\\dropper.exe", "C:\\WINDOWS\\KVTESTA.EXE", "C:\\WINDOWS\\system32\\KVTESTA.DLL",
                           "C:\\WINDOWS\\system32\\KVTESTA.SYS"}) {
    EXPECT_FALSE(image.exists(path)) << path;
  }
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\KEEP.DLL"));
}

}  // namespace
}  // namespace kv::test
