// WIN.INI, SYSTEM.INI and AUTOEXEC.BAT references, on both platform families.
#include "repair/ini_refs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/matching.h"
#include "repair/repair_env.h"

namespace kv::test {
namespace {

using kv::reg::Root;

// In the NT-family test, shell under boot lands on the Shell value of this key in the
// local-machine root, while load and run land on kWindows below in the current-user root.
const std::string kWinlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const std::string kWindows = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// One edit of a text buffer: out is the text left behind and removed is the count the function
// returns. A bareName of 1 also demands a boundary before the name, and autoexec switches to the
// batch-file rules.
struct TokenCase {
  const char* name;
  std::string text;
  const char* path;
  int32_t bareName;
  bool autoexec;
  std::string out;
  int32_t removed;
};

// INI text is tidied after a removal, so taking the first of two entries also takes the blank
// after it. Batch text is only joined: "A C:\WORM.EXE B" keeps both blanks and becomes "A  B". A
// rejected hit does not end the search, which is why "C:\WORM.EXEC C:\WORM.EXE" still counts 1.
TEST(RemoveTokenOccurrences, Table) {
  const TokenCase cases[] = {
      {"first of two entries", "C:\\WORM.EXE C:\\APP.EXE", "C:\\WORM.EXE", 0, false, "C:\\APP.EXE", 1},
      {"separators stay", "A.EXE;C:\\WORM.EXE;B.EXE", "C:\\WORM.EXE", 0, false, "A.EXE;;B.EXE", 1},
      {"twice", "C:\\WORM.EXE C:\\WORM.EXE", "C:\\WORM.EXE", 0, false, "", 2},
      {"longer name stays", "C:\\WORM.EXEC", "C:\\WORM.EXE", 0, false, "C:\\WORM.EXEC", 0},
      {"head of a longer name, then whole", "C:\\WORM.EXEC C:\\WORM.EXE", "C:\\WORM.EXE", 0, false, "C:\\WORM.EXEC", 1},
      {"bare name after a directory stays", "C:\\DIR\\WORM.EXE", "WORM.EXE", 1, false, "C:\\DIR\\WORM.EXE", 0},
      {"bare name as its own entry", "A.EXE WORM.EXE", "WORM.EXE", 1, false, "A.EXE", 1},
      {"bare name after a quote", "\"WORM.EXE\"", "WORM.EXE", 1, false, "\"\"", 1},
      {"full path needs nothing before", "XC:\\WORM.EXE", "C:\\WORM.EXE", 0, false, "X", 1},
      {"line end is no boundary in INI text", "C:\\WORM.EXE\r\n", "C:\\WORM.EXE", 0, false, "C:\\WORM.EXE\r\n", 0},
      {"line end ends a batch token", "@ECHO OFF\r\nC:\\WORM.EXE\r\nPATH C:\\", "C:\\WORM.EXE", 0, true,
       "@ECHO OFF\r\n\r\nPATH C:\\", 1},
      {"batch text joined directly", "A C:\\WORM.EXE B", "C:\\WORM.EXE", 0, true, "A  B", 1},
      {"empty path removes nothing", "ABC", "", 0, false, "ABC", 0},
  };
  for (const auto& c : cases) {
    char text[kv::repair::kTextBufferSize];
    // The function edits its argument in place, so each case works on a fresh copy in a buffer of
    // the full size.
    kv::repair::CopyText(text, sizeof text, c.text.c_str());
    EXPECT_EQ(kv::repair::RemoveTokenOccurrences(text, sizeof text, c.path, c.bareName, c.autoexec), c.removed)
        << c.name;
    EXPECT_EQ(std::string(text), c.out) << c.name;
  }
}

// Reads an entry back through the Windows profile call. A missing key gives the empty default, so
// it cannot be told from an empty entry, and a value over 1023 characters would come back cut.
std::string Profile(const char* section, const char* key, const char* file) {
  char buffer[1024] = "";
  GetPrivateProfileString(section, key, "", buffer, sizeof buffer, file);
  return buffer;
}

// The load entry is in lower case while the tests pass an upper-case path, so a match there
// depends on the entry being upper-cased first.
constexpr const char* kWinIni = "[Windows]\r\nload=c:\\worm.exe c:\\app.exe\r\nrun=A.EXE;C:\\WORM.EXE;B.EXE\r\n";
constexpr const char* kSystemIni = "[boot]\r\nshell=Explorer.exe C:\\WORM.EXE\r\n";

// On this family the path argument has no say: it occurs in none of the values, yet Shell goes
// back to EXPLORER.EXE and load and run become empty.
TEST(RemoveIniReferences, NtFamilyResetsTheMappedValuesWhateverThePath) {
  ImageBuilder image;
  image.file("C:\\WINDOWS\\WIN.INI", kWinIni).file("C:\\WINDOWS\\SYSTEM.INI", kSystemIni);
  RepairEnv env(image);
  env.setText(Root::LocalMachine, kWinlogon, "Shell", "Explorer.exe evil.exe");
  env.setText(Root::CurrentUser, kWindows, "load", "C:\\WORM.EXE");

  // The session has to be open before the first removal, because the record checks below read back
  // what was journalled under it.
  env.begin();
  EXPECT_EQ(kv::repair::RemoveIniReferences(env.context(), "C:\\NOT\\MENTIONED.EXE", "SYSTEM.INI", "boot", "shell", 0), 1);
  EXPECT_EQ(kv::repair::RemoveIniReferences(env.context(), "C:\\NOT\\MENTIONED.EXE", "win.ini", "Windows", "load", 0), 1);
  // No run value was set up in the registry, so this call creates one, and its record therefore
  // carries existed as false.
  EXPECT_EQ(kv::repair::RemoveIniReferences(env.context(), "C:\\NOT\\MENTIONED.EXE", "WIN.INI", "Windows", "run", 1), 1);

  EXPECT_EQ(env.text(Root::LocalMachine, kWinlogon, "Shell"), "EXPLORER.EXE");
  EXPECT_EQ(env.text(Root::CurrentUser, kWindows, "load"), "");
  EXPECT_EQ(env.text(Root::CurrentUser, kWindows, "run"), "");
  EXPECT_EQ(env.recordLines(),
            (std::vector<std::string>{"V HKEY_LOCAL_MACHINE\\" + kWinlogon + "|Shell",
                                      "V HKEY_CURRENT_USER\\" + kWindows + "|load",
                                      "V HKEY_CURRENT_USER\\" + kWindows + "|run"}));
  auto records = env.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(kv::reg::ValueText(records[0].before), "Explorer.exe evil.exe");
  EXPECT_FALSE(records[2].existed);
  // Both files must keep their bytes, since here the work goes to the mapped registry values
  // alone.
  EXPECT_EQ(image.read("C:\\WINDOWS\\WIN.INI"), kWinIni);
  EXPECT_EQ(image.read("C:\\WINDOWS\\SYSTEM.INI"), kSystemIni);
}

// With platformId 1 the same calls edit the INI files instead. The profile is changed before
// RepairEnv is built because its constructor opens the image.
TEST(RemoveIniReferences, OlderFamilyEditsTheFiles) {
  ImageBuilder image;
  image.editProfile([](kv::image::Profile& profile) {
    profile.platformId = 1;
    profile.majorVersion = 4;
    profile.minorVersion = 10;
  });
  image.file("C:\\WINDOWS\\WIN.INI", kWinIni).file("C:\\WINDOWS\\SYSTEM.INI", kSystemIni);
  RepairEnv env(image);

  env.begin();
  kv::repair::RemoveIniReferences(env.context(), "C:\\WORM.EXE", "WIN.INI", "Windows", "load", 0);
  kv::repair::RemoveIniReferences(env.context(), "C:\\WORM.EXE", "WIN.INI", "Windows", "run", 0);
  kv::repair::RemoveIniReferences(env.context(), "C:\\WORM.EXE", "SYSTEM.INI", "boot", "shell", 0);
  // A key that is not in the section is a case of its own: it must still read as empty afterwards.
  kv::repair::RemoveIniReferences(env.context(), "C:\\WORM.EXE", "WIN.INI", "Windows", "missing", 0);

  EXPECT_EQ(Profile("Windows", "load", "WIN.INI"), "C:\\APP.EXE");
  EXPECT_EQ(Profile("Windows", "run", "WIN.INI"), "A.EXE;;B.EXE");
  // The entry "Explorer.exe C:\WORM.EXE" is upper-cased as a whole, loses the path and then the
  // blank left at its end.
  EXPECT_EQ(Profile("boot", "shell", "SYSTEM.INI"), "EXPLORER.EXE");
  EXPECT_EQ(Profile("Windows", "missing", "WIN.INI"), "");
  // File edits leave no journal record even though a session is open, and the registry value used
  // by the other family must not appear.
  EXPECT_TRUE(env.recordLines().empty());
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, kWinlogon, "Shell"));
}

TEST(RemoveIniReferences, OlderFamilyLeavesUnmatchedEntriesAlone) {
  ImageBuilder image;
  image.editProfile([](kv::image::Profile& profile) { profile.platformId = 1; });
  image.file("C:\\WINDOWS\\WIN.INI", "[windows]\r\nload=c:\\dir\\worm.exe  x.exe\r\n");
  RepairEnv env(image);
  env.begin();
  kv::repair::RemoveIniReferences(env.context(), "WORM.EXE", "WIN.INI", "Windows", "load", 1);
  // Not rewritten: case and blanks as they were.
  EXPECT_EQ(Profile("Windows", "load", "WIN.INI"), "c:\\dir\\worm.exe  x.exe");
  kv::repair::RemoveIniReferences(env.context(), "X.EXE", "WIN.INI", "Windows", "load", 1);
  EXPECT_EQ(Profile("Windows", "load", "WIN.INI"), "C:\\DIR\\WORM.EXE");
}

// The entry is 12 + 1104 = 1116 characters, longer than a 1024-byte read can return. Writing back
// a shortened read would lose the end of the line, so the test looks for the tail in the raw file,
// not through Profile.
TEST(RemoveIniReferences, OlderFamilyNeverWritesBackACutEntry) {
  ImageBuilder image;
  image.editProfile([](kv::image::Profile& profile) { profile.platformId = 1; });
  const std::string tail = std::string(1100, 'X') + ".EXE";
  image.file("C:\\WINDOWS\\WIN.INI", "[windows]\r\nrun=C:\\WORM.EXE " + tail + "\r\n");
  RepairEnv env(image);
  kv::repair::RemoveIniReferences(env.context(), "C:\\WORM.EXE", "WIN.INI", "Windows", "run", 0);
  EXPECT_NE(image.read("C:\\WINDOWS\\WIN.INI").find(tail), std::string::npos) << "the long line keeps its end";
}

// AUTOEXEC.BAT through its work copy.
class Autoexec : public ::testing::Test {
 protected:
  // Building the environment is put off until the test has added its files, because the RepairEnv
  // constructor opens the image.
  void Open() { env = std::make_unique<RepairEnv>(image); }
  int32_t Run(const char* path, int32_t bareName = 0) {
    return kv::repair::RemoveAutoexecReferences(env->context(), env->context().files, path, bareName);
  }
  // Members are destroyed in reverse order, so env goes before the image it was built on.
  ImageBuilder image;
  std::unique_ptr<RepairEnv> env;
};

// The result comes from AUTOEXEC.KV alone and the old batch content is dropped. The text is
// upper-cased, the blank run after path shrinks to one, and the semicolon before the removed path
// stays. The work copy is gone afterwards.
TEST_F(Autoexec, ReplacesTheBatchFileWithExactlyTheProcessedText) {
  image.file("C:\\AUTOEXEC.BAT", "old content that is longer than anything processed\r\n");
  image.file("C:\\AUTOEXEC.KV", "@echo off\r\nc:\\worm.exe\r\npath   c:\\dos;c:\\worm.exe\r\n");
  Open();
  EXPECT_EQ(Run("c:\\worm.exe"), 1);
  EXPECT_EQ(image.read("C:\\AUTOEXEC.BAT"), "@ECHO OFF\r\n\r\nPATH C:\\DOS;\r\n");
  EXPECT_FALSE(image.exists("C:\\AUTOEXEC.KV"));
  EXPECT_TRUE(env->recordLines().empty());
}

TEST_F(Autoexec, NoStaleBytesAfterALongFileShrinks) {
  std::string text;
  // The text is upper case already because the expectation below does not fold case. It comes to
  // 1030 bytes, so it is handled as blocks of 512, 512 and 6.
  for (int i = 0; i < 40; ++i) text += "C:\\WORM.EXE\r\nREM LINE " + std::to_string(i) + "\r\n";
  image.file("C:\\AUTOEXEC.BAT", text);
  image.file("C:\\AUTOEXEC.KV", text);
  Open();
  EXPECT_EQ(Run("C:\\WORM.EXE"), 1);
  // Each 512-byte block is processed on its own; rebuild the expectation so.
  std::string expected;
  for (size_t at = 0; at < text.size(); at += 512) {
    char block[1024];
    kv::repair::CopyText(block, sizeof block, text.substr(at, 512).c_str());
    // Blanks are normalised before the removal, so the blanks a removed name leaves behind are not
    // collapsed.
    kv::repair::NormalizeBlanks(block, block);
    kv::repair::RemoveTokenOccurrences(block, sizeof block, "C:\\WORM.EXE", 0, true);
    expected += block;
  }
  std::string result = image.read("C:\\AUTOEXEC.BAT");
  EXPECT_EQ(result, expected);
  EXPECT_LT(result.size(), text.size());
}

TEST_F(Autoexec, ReferenceAcrossTwoBlocksIsNotFound) {
  // Bytes 507 to 511 hold "C:\WO" and the next block starts with "RM.EXE", so neither block
  // contains the whole name.
  std::string text = std::string(505, 'X') + "\r\nC:\\WORM.EXE\r\n";  // the name starts at byte 507
  image.file("C:\\AUTOEXEC.KV", text);
  Open();
  // The result is 1 although nothing was removed: it tells that the batch file was replaced, not
  // that a reference was found.
  EXPECT_EQ(Run("C:\\WORM.EXE"), 1);
  EXPECT_EQ(image.read("C:\\AUTOEXEC.BAT"), text);
}

TEST_F(Autoexec, WithoutWorkCopyNothingChanges) {
  image.file("C:\\AUTOEXEC.BAT", "C:\\WORM.EXE\r\n");
  Open();
  EXPECT_EQ(Run("C:\\WORM.EXE"), 0);
  EXPECT_EQ(image.read("C:\\AUTOEXEC.BAT"), "C:\\WORM.EXE\r\n");
  // An empty path gives 1 even with no work copy, so this result does not prove that a file was
  // written.
  EXPECT_EQ(Run(""), 1);
}

TEST_F(Autoexec, BareNameAndZeroBytes) {
  // The explicit lengths, 41 here and 25 below, carry the text past its zero byte, where a plain
  // literal would end. What follows that byte is kept as it was, and "tail" stays in lower case.
  image.file("C:\\AUTOEXEC.KV", std::string("WORM.EXE;C:\\X\\WORM.EXE \"WORM.EXE\"\r\n\0tail\1", 41));
  Open();
  EXPECT_EQ(Run("worm.exe", 1), 1);
  EXPECT_EQ(image.read("C:\\AUTOEXEC.BAT"), std::string(";C:\\X\\WORM.EXE \"\"\r\n\0tail\1", 25));
}

}  // namespace
}  // namespace kv::test
