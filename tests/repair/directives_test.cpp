// The cleaning directives of a signature record, read from the database
// beside the host executable.
#include "clean/clean_directives.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/context.h"
#include "fixtures/sigdb_builder.h"
#include "image/modules.h"
#include "repair/repair_env.h"

namespace kv::test {
namespace {

using kv::reg::Root;

// Both key paths are given without a hive, because the environment's calls take the root as a
// separate argument.
constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kDebuggerKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe";
constexpr const char* kPath = "C:\\WINDOWS\\system32\\WORM.EXE";

// Sets up a host folder holding the database and an image holding the files to delete. A test
// first writes the database, then calls Bind, then applies the directives; SetUp has already
// pointed the image at the host folder by then.
class Directives : public ::testing::Test {
 protected:
  // The host executable lives in host_; the database is written beside it.
  void SetUp() override {
    // Has to happen before Bind creates the environment from this image, because the database is
    // looked for beside the host executable named here.
    image.editProfile([&](kv::image::Profile& profile) { profile.hostExecutable = (host_.path() / "host").string(); });
    // The image answers this folder as the host's; the file layer must let
    // the engine read the database there.
    kv::image::AllowHostDirectory(host_.path());
    // Each name the directives can ask for exists, plus some that must survive, such as sys3.dll
    // and keep.txt. A missing file would make the checks for a deletion pass without proof.
    for (const char* file : {"C:\\WINDOWS\\system32\\WORM.EXE", "C:\\WINDOWS\\system32\\sys1.dll",
                             "C:\\WINDOWS\\system32\\sys2.dll", "C:\\WINDOWS\\system32\\sys3.dll",
                             "C:\\WINDOWS\\win1.exe", "C:\\WINDOWS\\win2.exe", "C:\\WINDOWS\\StartUp\\start.exe",
                             "C:\\rootname.exe", "C:\\WINDOWS\\TWELVECHARS1", "C:\\keep.txt"}) {
      image.file(file, "x");
    }
  }

  // Builds a database of plain records and gives the directives to the one at index at. By default
  // that is the middle of three, so reading the wrong record would show up as missing deletions.
  void WriteDatabase(const SigDirectives& directives, int records = 3, int at = 1) {
    SigDbBuilder builder;
    for (int i = 0; i < records; ++i) {
      // Name and second argument change with the index, so the records can be told apart.
      SigRecord record = SigRecord::Simple("Test." + std::to_string(i), 0x400 + i, {0x55, 0x8B});
      if (i == at) record.directives = directives;
      builder.Add(record);
    }
    ASSERT_TRUE(WriteBytes((host_.path() / "ferrunal.dat").string(), builder.Build()));
  }

  // Comes after the files are in place. The two registry values are written before begin(), which
  // keeps the setup out of the recorded lines that a test looks at.
  void Bind() {
    env = std::make_unique<RepairEnv>(image);
    // The trailing argument means the sweep has to separate the program from its parameters before
    // comparing it with kPath.
    env->setText(Root::LocalMachine, kRun, "worm", "C:\\WINDOWS\\system32\\WORM.EXE /s");
    env->setText(Root::LocalMachine, kDebuggerKey, "Debugger", "C:\\evil.exe");
    env->begin();
  }

  // A record that uses every kind of directive. The system count is deliberately one lower than
  // the number of names, so the third name shows whether the count is respected.
  static SigDirectives Everything() {
    SigDirectives d;
    d.present = 1;
    d.flags = 0x80;
    d.systemCount = 2;
    d.systemNames = {"sys1.dll", "sys2.dll", "sys3.dll"};
    d.windowsCount = 3;
    // TWELVECHARS1 fills its twelve characters completely. It stands in the middle, so reading on
    // past its end would spoil this name, and a wrong step would miss win2.exe behind it.
    d.windowsNames = {"win1.exe", "TWELVECHARS1", "win2.exe"};
    d.startupWord = 1;
    d.startupName = "start.exe";
    d.rootWord = 1;
    d.rootName = "rootname.exe";
    return d;
  }

  TempDir host_;
  ImageBuilder image;
  // Declared last and so destroyed first, while the image it was created from still exists.
  std::unique_ptr<RepairEnv> env;
};

// The call returns 1 and works through the system, Windows, startup and root names as well as the
// registry, but leaves the infected file for others to remove.
TEST_F(Directives, EverythingTheRecordAsksFor) {
  WriteDatabase(Everything());
  Bind();
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 1), 1);
  EXPECT_FALSE(env->hasValue(Root::LocalMachine, kRun, "worm"));
  EXPECT_FALSE(env->hasValue(Root::LocalMachine, kDebuggerKey, "Debugger"));
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\sys1.dll"));
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\sys2.dll"));
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\sys3.dll")) << "count 2 leaves the third name";
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\win1.exe"));
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\TWELVECHARS1")) << "a 12-character name has no terminator";
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\win2.exe"));
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\StartUp\\start.exe"));
  EXPECT_FALSE(image.exists("C:\\rootname.exe"));
  EXPECT_TRUE(image.exists(kPath)) << "the infected file itself is not the directives' business";
  // The debugger hijack goes first, then the Run value of the reference sweep.
  auto lines = env->recordLines();
  // Asked for as a minimum because only the first and the last line are pinned down; first and
  // last are then safe to read.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), std::string("V HKEY_LOCAL_MACHINE\\") + kDebuggerKey + "|Debugger");
  EXPECT_EQ(lines.back(), std::string("V HKEY_LOCAL_MACHINE\\") + kRun + "|worm");
}

TEST_F(Directives, NotPresentChangesNothing) {
  SigDirectives d = Everything();
  // Everything else in the record stays filled in, so this one field alone must hold back the
  // files and the Run value. The result is still 1, because the record itself was found.
  d.present = 0;
  WriteDatabase(d);
  Bind();
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 1), 1);
  EXPECT_TRUE(env->hasValue(Root::LocalMachine, kRun, "worm"));
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\sys1.dll"));
  EXPECT_TRUE(image.exists("C:\\rootname.exe"));
}

// Names are filled in but their counts are left at the default, so a name alone must not lead to a
// deletion. The reference to the infected file is still swept from the Run key.
TEST_F(Directives, FlagsOnlyDeleteNoFile) {
  SigDirectives d;
  d.present = 1;
  d.flags = 0x80;
  d.systemNames = {"sys1.dll", "", ""};
  d.rootName = "rootname.exe";
  WriteDatabase(d);
  Bind();
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 1), 1);
  EXPECT_FALSE(env->hasValue(Root::LocalMachine, kRun, "worm"));
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\sys1.dll"));
  EXPECT_TRUE(image.exists("C:\\rootname.exe"));
}

TEST_F(Directives, RecordOutOfReachGivesZeroAfterTheDebuggerRepair) {
  // Three records with the directives in the last one, index 2, which makes 3 the first index past
  // the end.
  WriteDatabase(Everything(), 3, 2);
  Bind();
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 3), 0) << "WormId equal to the record count";
  // The debugger repair does not wait for the record: it has taken effect even though the call
  // returned 0.
  EXPECT_FALSE(env->hasValue(Root::LocalMachine, kDebuggerKey, "Debugger"));
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, -1), 0);
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 0x7FFFFFFF), 0);
  // Index 2 is valid here, so it is the null path that causes the 0.
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), nullptr, 2), 0);
  EXPECT_TRUE(env->hasValue(Root::LocalMachine, kRun, "worm"));
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\sys1.dll"));
  // The same index with a real path succeeds, which shows that the zeros above came from the
  // arguments and not from an unreadable database.
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 2), 1);
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\sys1.dll"));
}

// Goes through three stages of a bad database: no file at all, three bytes, and a real record cut
// off at 7 + 200 = 207 bytes. None of them may lead to a deletion.
TEST_F(Directives, MissingOrShortDatabaseGivesZero) {
  Bind();
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 0), 0);
  ASSERT_TRUE(WriteBytes((host_.path() / "ferrunal.dat").string(), {1, 2, 3}));
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 0), 0);
  SigDbBuilder builder;
  SigRecord record = SigRecord::Simple("Test", 0x400, {0x55});
  record.directives = Everything();
  // The record carries full directives, so acting on a partly read one would delete rootname.exe
  // and fail the last check.
  builder.Add(record).CutTo(7 + 200);
  ASSERT_TRUE(WriteBytes((host_.path() / "ferrunal.dat").string(), builder.Build()));
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 0), 0);
  EXPECT_TRUE(image.exists("C:\\rootname.exe"));
}

// Names from a damaged record may not name the directory itself or climb out
// of it; counts above three stop at three.
TEST_F(Directives, HostileNames) {
  SigDirectives d;
  d.present = 1;
  // 65535 stands against three name slots; trusting the count would read far beyond the names.
  d.systemCount = 0xFFFF;
  // Two names climb upwards and the empty one, joined to the folder, would name system32 itself.
  d.systemNames = {"..\\..\\keep", "", "..\\keep.txt"};
  d.windowsCount = 2;
  // A drive path is refused just like "..": the file it names exists, so the check on keep.txt
  // would catch it.
  d.windowsNames = {"..", "C:\\keep.txt"};
  d.rootWord = 1;
  // With its word set to 1 the root name is asked for, but an empty name would stand for the root
  // of the drive.
  d.rootName = "";
  d.startupWord = 1;
  d.startupName = "/..";
  WriteDatabase(d);
  Bind();
  // Refused names do not count as a failure; the record was found, so the result is 1.
  EXPECT_EQ(kv::clean::ApplyCleaningDirectives(env->context(), kPath, 1), 1);
  EXPECT_TRUE(image.exists("C:\\keep.txt"));
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\sys1.dll"));
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\win1.exe"));
}

}  // namespace
}  // namespace kv::test
