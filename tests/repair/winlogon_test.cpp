// Winlogon, Shell, SafeBoot and System resets, Taskman removal and the
// Windows version identification, against images built in code.
#include "repair/winlogon.h"

#include <gtest/gtest.h>

#include <string>

#include "repair_image.h"

namespace {

using kv::test::KeyRecord;
using kv::test::RecordSummary;
using kv::test::RepairImage;
using kv::test::Summaries;
using kv::test::ValueRecord;
using namespace kv::repair;

// Registry contents are set and read through this spelling, while expected journal records use the
// constants with MICROSOFT in capitals. Keep the two sets apart when adding a test.
const std::string kWinlogon = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const std::string kUserWinlogon = "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const std::string kWowWinlogon =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// The key texts as the repairs hand them to the journal.
const std::string kWinlogonText = "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\Winlogon";
const std::string kUserWinlogonText = "HKEY_CURRENT_USER\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\Winlogon";
const std::string kWowWinlogonText =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\MICROSOFT\\Windows NT\\CurrentVersion\\Winlogon";

// One row is a set of version facts and the code they must give, with 0 for a version that has no
// code. The table drives the pure decision, the lookup through the image profile and the System
// value test, so a new row is checked on all three roads if a profile can hold it.
struct VersionRow {
  const char* name;
  int platformId;
  uint32_t major;
  uint32_t minor;
  // On Windows 1 is a workstation, 2 a domain controller and 3 a server. The rows use both 2 and 3
  // for server editions, since either must lead to a server code.
  uint8_t productType;
  // Bits can be combined, and their order of precedence matters: 0x82 holds both 0x80 and 0x2 and
  // must give Datacenter, so 0x80 is decided before 0x2. A bit also counts only for some versions:
  // 0x400 gives Web on 5.2 with architecture 0, but plain Server2003 x64 with architecture 9.
  uint16_t suiteMask;
  // For Vista 6, 7, 9 and 10 count as 64-bit and 12 does not. On 5.2, architecture 6 has codes of
  // its own only with suite bit 0x80 or 0x2; without them the row expects kOsXpX64.
  uint16_t architecture;
  int32_t expected;
};

// Every row of the version table, and the rows that fall through it.
const VersionRow kVersionRows[] = {
    {"Windows95", 1, 4, 0, 1, 0, 0, kOsWindows95},
    {"Windows98", 1, 4, 10, 1, 0, 0, kOsWindows98},
    {"WindowsMe", 1, 4, 90, 1, 0, 0, kOsWindowsMe},
    {"Older family other version", 1, 4, 20, 1, 0, 0, 0},
    {"Vista64", 2, 6, 0, 1, 0x100, 9, kOsVista64},
    {"Vista64 Itanium", 2, 6, 0, 1, 0, 6, kOsVista64},
    {"Vista64 architecture 7", 2, 6, 0, 1, 0, 7, kOsVista64},
    {"Vista64 architecture 10", 2, 6, 0, 1, 0, 10, kOsVista64},
    {"Vista", 2, 6, 0, 1, 0x100, 0, kOsVista},
    {"Vista ARM64 is not a 64-bit code", 2, 6, 0, 1, 0, 12, kOsVista},
    {"Server2008 x64", 2, 6, 0, 3, 0, 9, kOsServer2008X64},
    {"Server2008", 2, 6, 0, 3, 0, 0, kOsServer2008},
    {"Server2008 domain controller", 2, 6, 0, 2, 0, 0, kOsServer2008},
    {"Server2003 Itanium Datacenter", 2, 5, 2, 3, 0x80, 6, kOsServer2003ItaniumDatacenter},
    {"Server2003 Itanium Enterprise", 2, 5, 2, 2, 0x2, 6, kOsServer2003ItaniumEnterprise},
    {"Server2003 Itanium plain is XP x64", 2, 5, 2, 3, 0x400, 6, kOsXpX64},
    {"Server2003 x64 Datacenter", 2, 5, 2, 3, 0x82, 9, kOsServer2003X64Datacenter},
    {"Server2003 x64 Enterprise", 2, 5, 2, 3, 0x2, 9, kOsServer2003X64Enterprise},
    {"Server2003 x64", 2, 5, 2, 3, 0x400, 9, kOsServer2003X64},
    {"Server2003 Datacenter", 2, 5, 2, 3, 0x80, 0, kOsServer2003Datacenter},
    {"Server2003 Enterprise", 2, 5, 2, 2, 0x2, 0, kOsServer2003Enterprise},
    {"Server2003 Web", 2, 5, 2, 3, 0x400, 0, kOsServer2003Web},
    {"Server2003", 2, 5, 2, 3, 0, 0, kOsServer2003},
    {"XP x64 workstation", 2, 5, 2, 1, 0, 9, kOsXpX64},
    {"XP reporting 64-bit processor", 2, 5, 1, 1, 0x200, 9, kOsXp64BitProcessor},
    {"XP Home", 2, 5, 1, 1, 0x200, 0, kOsXpHome},
    {"XP Professional", 2, 5, 1, 1, 0x100, 0, kOsXpProfessional},
    {"XP server product type on AMD64", 2, 5, 1, 3, 0, 9, kOsXpProfessional},
    {"2000 Professional", 2, 5, 0, 1, 0x80, 0, kOs2000Professional},
    {"2000 Datacenter", 2, 5, 0, 3, 0x80, 0, kOs2000DatacenterServer},
    {"2000 Advanced Server", 2, 5, 0, 2, 0x2, 0, kOs2000AdvancedServer},
    {"2000 Server", 2, 5, 0, 3, 0, 0, kOs2000Server},
    {"2000 unknown product type", 2, 5, 0, 0, 0, 0, 0},
    {"NT4 Enterprise", 2, 4, 0, 3, 0x2, 0, kOsNt4EnterpriseServer},
    {"NT4 Server", 2, 4, 0, 2, 0, 0, kOsNt4Server},
    {"NT4 Workstation", 2, 4, 0, 1, 0, 0, kOsNt4Workstation},
    {"NT351", 2, 3, 51, 1, 0, 0, kOsNt351},
    {"Windows7", 2, 6, 1, 1, 0x100, 9, 0},
    {"Windows10", 2, 10, 0, 1, 0x100, 9, 0},
    {"NT other", 2, 5, 3, 1, 0, 0, 0},
    {"Platform 0", 0, 5, 1, 1, 0, 0, 0},
    {"Platform 3", 3, 5, 1, 1, 0, 0, 0},
};

// An image profile holds platform 1 or 2, product types 1 to 3 and the
// architectures x86, IA64, AMD64 and ARM64; other rows are decided on the
// facts alone.
bool ProfileCanHold(const VersionRow& row) {
  // Five rows are left out here: architectures 7 and 10, product type 0, and platforms 0 and 3.
  // DecisionTable still covers them.
  return (row.platformId == 1 || row.platformId == 2) && row.productType >= 1 && row.productType <= 3 &&
         (row.architecture == 0 || row.architecture == 6 || row.architecture == 9 || row.architecture == 12);
}

// The row's version facts as the image profile's.
void TakeVersion(const VersionRow& row, kv::image::Profile& profile) {
  // All six facts are written each time because one test reuses a single image for many rows, and
  // a field left out would keep the value of the row before.
  profile.platformId = row.platformId;
  profile.majorVersion = row.major;
  profile.minorVersion = row.minor;
  profile.productType = row.productType;
  profile.suiteMask = row.suiteMask;
  profile.processorArchitecture = row.architecture;
}

// Calls the decision function directly with plain numbers, without an image, so rows that no
// profile can hold are tested too. A failure here as well as in the profile test points to the
// table's logic rather than to the runtime.
TEST(IdentifyOsVersion, DecisionTable) {
  for (const VersionRow& row : kVersionRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OsCodeFromVersion(static_cast<uint32_t>(row.platformId), row.major, row.minor, row.productType,
                                row.suiteMask, row.architecture),
              row.expected);
  }
}

// Through the runtime: the image profile answers GetVersionExW and
// GetNativeSystemInfo, reached through the kernel32 stand-in.
TEST(IdentifyOsVersion, FollowsTheVersionTableFromTheImageProfile) {
  // One builder serves every row: the profile is edited first and the image opened again, so that
  // IdentifyOsVersion reads the new facts. A row that still gave the previous answer would show
  // that the version had been remembered from an earlier image.
  kv::test::ImageBuilder image;
  for (const VersionRow& row : kVersionRows) {
    if (!ProfileCanHold(row)) continue;
    SCOPED_TRACE(row.name);
    image.editProfile([&](kv::image::Profile& profile) { TakeVersion(row, profile); });
    image.open();
    EXPECT_EQ(IdentifyOsVersion(), row.expected);
  }
}

TEST(IdentifyOsVersion, KnownProfiles) {
  struct Case {
    const char* version;
    int32_t expected;
  };
  // "7" must give 0: Windows 7 is version 6.1, which has no code, just like the Windows7 row of
  // the table.
  for (const Case& c : {Case{"xp", kOsXpProfessional}, Case{"98", kOsWindows98}, Case{"95", kOsWindows95},
                        Case{"me", kOsWindowsMe}, Case{"7", 0}}) {
    SCOPED_TRACE(c.version);
    kv::test::ImageBuilder image;
    image.editProfile([&](kv::image::Profile& profile) {
      ASSERT_TRUE(kv::image::ProfileForVersion(c.version, profile));
    });
    image.open();
    EXPECT_EQ(IdentifyOsVersion(), c.expected);
  }
}

// Userinit: left alone when it is the system directory's userinit.exe and a
// comma, whatever the case; anything else is rewritten.
TEST(ResetUserinit, RewritesAnythingButTheExpectedText) {
  struct Case {
    const char* name;
    const char* value;
    bool rewritten;
  };
  // The comparison covers the whole text, so the genuine program without its comma is rewritten as
  // well. An empty value is present and therefore repaired, unlike a missing one.
  const Case cases[] = {
      {"expected", "C:\\WINDOWS\\system32\\userinit.exe,", false},
      {"expected other case", "c:\\windows\\SYSTEM32\\USERINIT.EXE,", false},
      {"second program", "C:\\WINDOWS\\system32\\userinit.exe,C:\\WINDOWS\\worm.exe", true},
      {"no comma", "C:\\WINDOWS\\system32\\userinit.exe", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairImage image;
    ASSERT_TRUE(image.ok());
    image.setText(kWinlogon, "Userinit", c.value);
    image.beginJournal();
    // The result is 1 whether the value was rewritten or already right. It says that the value is
    // in order, not that something changed; the journal tells those two apart.
    EXPECT_EQ(ResetUserinit(image.context()), 1);
    EXPECT_EQ(image.text(kWinlogon, "Userinit"),
              c.rewritten ? std::string("C:\\WINDOWS\\system32\\userinit.exe,") : std::string(c.value));
    std::vector<RecordSummary> expected;
    if (c.rewritten) expected.push_back(ValueRecord(kWinlogonText, "Userinit"));
    EXPECT_EQ(Summaries(image.records()), expected);
    if (c.rewritten) {
      auto records = image.records();
      // The size is asserted first because the lines below index the record. The old text has to
      // be in it, since undo can only restore what was recorded before the write.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].existed);
      EXPECT_EQ(kv::reg::ValueText(records[0].before), std::string(c.value));
    }
  }
}

TEST(ResetUserinit, MissingValueIsNotCreated) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.beginJournal();
  // 0 reports the missing value, and the repair must not create one: the image had none, so there
  // is nothing to put back.
  EXPECT_EQ(ResetUserinit(image.context()), 0);
  EXPECT_FALSE(image.value(kWinlogon, "Userinit").has_value());
  EXPECT_TRUE(image.records().empty());
}

TEST(ResetUserinit, FollowsTheImageSystemDirectory) {
  RepairImage image([](kv::image::Profile& profile) {
    profile.windowsDirectory = "C:\\WINNT";
    profile.systemDirectory = "C:\\WINNT\\system32";
  });
  ASSERT_TRUE(image.ok());
  // This text would be right for C:\WINDOWS, but the image's system directory is
  // C:\WINNT\system32, so it has to be rewritten. No journal is begun here, and the repair must
  // work all the same.
  image.setText(kWinlogon, "Userinit", "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_EQ(ResetUserinit(image.context()), 1);
  EXPECT_EQ(image.text(kWinlogon, "Userinit"), "C:\\WINNT\\system32\\userinit.exe,");
}

TEST(ResetShell, MachineAndUserValues) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.setText(kWinlogon, "Shell", "Explorer.exe C:\\WINDOWS\\worm.exe");
  image.setText(kUserWinlogon, "Shell", "worm.exe");
  image.beginJournal();
  EXPECT_EQ(ResetShell(image.context()), 1);
  EXPECT_EQ(image.text(kWinlogon, "Shell"), "Explorer.exe");
  EXPECT_EQ(image.text(kUserWinlogon, "Shell"), "Explorer.exe");
  // The order is part of the expectation: the machine's value is repaired before the user's.
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord(kWinlogonText, "Shell"), ValueRecord(kUserWinlogonText, "Shell")}));
}

TEST(ResetShell, LowerCaseExplorerAndMissingValuesStay) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.setText(kWinlogon, "Shell", "explorer.exe");
  image.beginJournal();
  // Still 1 although the user has no Shell value, so a missing user value is no failure. Neither
  // value is written, hence the empty journal.
  EXPECT_EQ(ResetShell(image.context()), 1);
  EXPECT_EQ(image.text(kWinlogon, "Shell"), "explorer.exe");
  EXPECT_FALSE(image.value(kUserWinlogon, "Shell").has_value());
  EXPECT_TRUE(image.records().empty());
}

TEST(ResetSafeBootShell, BothControlSets) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  // Makes ControlSet001 the current set. The repair reaches it as CurrentControlSet, the name its
  // record carries below, while the test reads the result back through ControlSet001.
  image.setRaw("HKEY_LOCAL_MACHINE\\SYSTEM\\Select", "Current", 4, kv::reg::DwordData(1));
  image.setText("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\SafeBoot", "AlternateShell", "worm.exe");
  // Differs from cmd.exe only in case, so it counts as correct: the text stays and no record is
  // made, which leaves one record for two control sets.
  image.setText("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\SafeBoot", "AlternateShell", "CMD.EXE");
  image.beginJournal();
  EXPECT_EQ(ResetSafeBootShell(image.context()), 1);
  EXPECT_EQ(image.text("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\SafeBoot", "AlternateShell"), "cmd.exe");
  EXPECT_EQ(image.text("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\SafeBoot", "AlternateShell"), "CMD.EXE");
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{
                ValueRecord("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot", "AlternateShell")}));
}

// The System value by Windows version, on images of each family.
TEST(ResetWinlogonSystem, ByImageVersion) {
  struct Case {
    const char* name;
    int platformId;
    uint32_t major, minor;
    uint8_t productType;
    uint16_t architecture;
    const char* nativeAfter;  // the native System value afterwards
    const char* wowAfter;     // the Wow6432Node System value afterwards
    std::vector<RecordSummary> records;
  };
  const Case cases[] = {
      {"XP Professional empties System", 2, 5, 1, 1, 0, "", "worm.exe", {ValueRecord(kWinlogonText, "System")}},
      {"Windows 7 changes nothing", 2, 6, 1, 1, 9, "worm.exe", "worm.exe", {}},
      {"Windows 98 changes nothing", 1, 4, 10, 1, 0, "worm.exe", "worm.exe", {}},
      {"XP on AMD64 forces the 32-bit view", 2, 5, 1, 1, 9, "worm.exe", "lsass.exe",
       {ValueRecord(kWowWinlogonText, "System")}},
      {"NT 4.0 wants lsass.exe", 2, 4, 0, 1, 0, "lsass.exe", "worm.exe", {ValueRecord(kWinlogonText, "System")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suite mask keeps the profile's default. That does not matter for the XP rows, because
    // Home and Professional both want an empty System value.
    RepairImage image([&](kv::image::Profile& profile) {
      profile.platformId = c.platformId;
      profile.majorVersion = c.major;
      profile.minorVersion = c.minor;
      profile.productType = c.productType;
      profile.processorArchitecture = c.architecture;
    });
    ASSERT_TRUE(image.ok());
    image.setText(kWinlogon, "System", "worm.exe");
    image.setText(kWowWinlogon, "System", "worm.exe");
    image.beginJournal();
    // 1 is expected even for Windows 7 and 98, where nothing is written, so a version without a
    // rule is not a failure.
    EXPECT_EQ(ResetWinlogonSystem(image.context()), 1);
    EXPECT_EQ(image.text(kWinlogon, "System"), c.nativeAfter);
    EXPECT_EQ(image.text(kWowWinlogon, "System"), c.wowAfter);
    EXPECT_EQ(Summaries(image.records()), c.records);
  }
}

TEST(ResetWinlogonSystem, MissingValueReportsFailureAndStaysMissing) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  // With no System value the result is 0. Together with the rows above this shows that 0 stands
  // for a value that could not be repaired, not for one left as it was.
  EXPECT_EQ(ResetWinlogonSystem(image.context()), 0);
  EXPECT_FALSE(image.value(kWinlogon, "System").has_value());
}

// Taskman is deleted rather than reset, and only when the program it names is the infected file.
// Quotes, arguments and short names must not hide that match.
TEST(RemoveTaskmanReference, DeletesOnlyAValueNamingTheFile) {
  struct Case {
    const char* name;
    const char* taskman;
    bool deleted;
  };
  const Case cases[] = {
      {"other program", "C:\\WINDOWS\\taskmgr.exe", false},
      {"infected file", "C:\\WINDOWS\\worm.exe", true},
      {"infected file quoted with argument", "\"C:\\WINDOWS\\worm.exe\" /run", true},
      {"infected file in its short form", "C:\\PROGRA~1\\Worm\\worm.exe", true},
      {"missing file", "C:\\WINDOWS\\gone.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairImage image;
    ASSERT_TRUE(image.ok());
    // Both programs exist, so the harmless row is kept because it names another file, not because
    // its file is absent. gone.exe is left out on purpose for the last row.
    image.files().file("C:\\WINDOWS\\taskmgr.exe", "MZ").file("C:\\WINDOWS\\worm.exe", "MZ");
    image.files().file("C:\\Program Files\\Worm\\worm.exe", "MZ").shortName("C:\\Program Files", "PROGRA~1");
    // In this row the value holds PROGRA~1 while the infected path is passed in its long form, so
    // a plain text comparison would miss it. The other rows pass the worm in C:\WINDOWS.
    const bool shortForm = std::string(c.taskman).find("PROGRA~1") != std::string::npos;
    const char* infected = shortForm ? "C:\\Program Files\\Worm\\worm.exe" : "C:\\WINDOWS\\worm.exe";
    image.setText(kWinlogon, "Taskman", c.taskman);
    image.beginJournal();
    // 1 also covers the rows where the value stays, so only the value itself and the journal show
    // whether it was deleted.
    EXPECT_EQ(RemoveTaskmanReference(image.context(), infected), 1);
    EXPECT_EQ(image.value(kWinlogon, "Taskman").has_value(), !c.deleted);
    std::vector<RecordSummary> expected;
    if (c.deleted) expected.push_back(ValueRecord(kWinlogonText, "Taskman"));
    EXPECT_EQ(Summaries(image.records()), expected);
  }
}

// The context is default-built and no image is laid out: a null path has to be answered with 0 on
// its own account.
TEST(RemoveTaskmanReference, NullPath) { EXPECT_EQ(RemoveTaskmanReference(kv::engine::EngineContext{}, nullptr), 0); }

// Values an attacker controls: none may crash or overflow, and padding a
// value beyond what can be read as text does not keep a hijack in place.
TEST(WinlogonResets, HostileValues) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  const std::string huge(5000, 'A');
  image.setText(kWinlogon, "Userinit", huge);
  image.setText(kWinlogon, "Shell", std::string(1023, 'B'));
  // Type 3 is REG_BINARY, so this Shell holds no text at all. It must still be replaced with
  // Explorer.exe.
  image.setRaw(kUserWinlogon, "Shell", 3, std::vector<uint8_t>(2000, 0x41));
  // REG_SZ data of odd length without a terminator, and one too long to read:
  // on XP Professional System must be empty.
  image.setRaw(kWinlogon, "System", 1, {'w', 0, 'o', 0, 'r', 0, 'm'});
  // 1 + 1500 + 2 + 900 = 2,403 characters, with a variable name of 1,500. The value does not name
  // the infected file, so it must survive as it is, unlike the resets above, which replace
  // whatever they cannot accept.
  image.setText(kWinlogon, "Taskman", "%" + std::string(1500, 'X') + "%\\" + std::string(900, 'y'));
  image.beginJournal();
  EXPECT_EQ(ResetUserinit(image.context()), 1);
  EXPECT_EQ(ResetShell(image.context()), 1);
  EXPECT_EQ(ResetWinlogonSystem(image.context()), 1);
  EXPECT_EQ(RemoveTaskmanReference(image.context(), "C:\\WINDOWS\\worm.exe"), 1);
  EXPECT_EQ(image.text(kWinlogon, "Userinit"), "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_EQ(image.text(kWinlogon, "Shell"), "Explorer.exe");
  EXPECT_EQ(image.text(kUserWinlogon, "Shell"), "Explorer.exe");
  EXPECT_EQ(image.text(kWinlogon, "System"), "");
  EXPECT_TRUE(image.value(kWinlogon, "Taskman").has_value());

  // System was emptied just before, so this puts a bad value back to run the repair a second time,
  // now with 3,000 characters.
  image.setText(kWinlogon, "System", std::string(3000, 'S'));
  EXPECT_EQ(ResetWinlogonSystem(image.context()), 1);
  EXPECT_EQ(image.text(kWinlogon, "System"), "");
  // System appears twice because each rewrite leaves its own record, even for the same value in
  // the same journal. The test's own setText after beginJournal leaves none, and neither does the
  // Taskman call, which deleted nothing.
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord(kWinlogonText, "Userinit"), ValueRecord(kWinlogonText, "Shell"),
                                        ValueRecord(kUserWinlogonText, "Shell"), ValueRecord(kWinlogonText, "System"),
                                        ValueRecord(kWinlogonText, "System")}));
}

}  // namespace

namespace {

TEST(WinlogonResets, UndoRestoresEveryValue) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.setText(kWinlogon, "Userinit", "C:\\WINDOWS\\system32\\userinit.exe,C:\\WINDOWS\\worm.exe");
  image.setText(kWinlogon, "Shell", "Explorer.exe worm.exe");
  // Type 2 is REG_EXPAND_SZ, chosen to show that the repair replaces the text and keeps the type.
  image.setText(kUserWinlogon, "Shell", "worm.exe", 2);
  image.setText(kWinlogon, "System", "worm.exe");
  image.setText("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\SafeBoot", "AlternateShell", "worm.exe");
  // Taken after the whole setup and before the first repair, so it is the exact state that undo
  // has to bring back.
  const std::string before = image.exportRegistry();
  image.beginJournal();
  ResetUserinit(image.context());
  ResetShell(image.context());
  ResetWinlogonSystem(image.context());
  ResetSafeBootShell(image.context());
  // One record for each of the five values set above. For AlternateShell that is ControlSet002
  // alone, the one set given a value here, so its count also shows that missing values are not
  // created.
  EXPECT_EQ(image.records().size(), 5u);
  // A rewritten expandable value keeps its type.
  EXPECT_EQ(image.value(kUserWinlogon, "Shell")->type, 2u);
  kv::journal::UndoReport report = image.endJournalAndUndo();
  EXPECT_TRUE(report.ok) << report.error;
  // Comparing the whole export also catches a wrong type or a stray key or value left behind by
  // undo, which checks of single values would miss.
  EXPECT_EQ(image.exportRegistry(), before);
}

}  // namespace

namespace {

// What each Windows release wants in Winlogon System: every row of the
// version table an image profile can hold, through the whole road from the
// profile to the value.
TEST(ResetWinlogonSystem, ByOsCode) {
  // Lists the codes for which System is rewritten. The last four entries differ from the rest: the
  // NT 4.0 codes want lsass.exe in the native view, and kOsXp64BitProcessor wants it in the
  // Wow6432Node view.
  struct Want {
    int32_t code;
    const char* native;  // the native System value afterwards
    const char* wow;     // the Wow6432Node System value afterwards
  };
  const Want wants[] = {
      {kOsServer2003Enterprise, "", "worm.exe"}, {kOsServer2003Web, "", "worm.exe"},
      {kOsServer2003, "", "worm.exe"},           {kOsXpHome, "", "worm.exe"},
      {kOsXpProfessional, "", "worm.exe"},       {kOs2000AdvancedServer, "", "worm.exe"},
      {kOs2000Professional, "", "worm.exe"},     {kOsXp64BitProcessor, "worm.exe", "lsass.exe"},
      {kOsNt4Workstation, "lsass.exe", "worm.exe"}, {kOsNt4EnterpriseServer, "lsass.exe", "worm.exe"},
      {kOsNt4Server, "lsass.exe", "worm.exe"},
  };
  for (const VersionRow& row : kVersionRows) {
    if (!ProfileCanHold(row)) continue;
    SCOPED_TRACE(row.name);
    // Without an entry in wants both values must stay worm.exe. That holds for the 2000 Server
    // row, for instance, while 2000 Advanced Server has an entry and must end up with an empty
    // native value.
    const char* native = "worm.exe";
    const char* wow = "worm.exe";
    for (const Want& want : wants) {
      if (want.code == row.expected) {
        native = want.native;
        wow = want.wow;
      }
    }
    // A new image for each row, because the repair changes the registry and the next row must
    // start from worm.exe in both views.
    RepairImage image([&](kv::image::Profile& profile) { TakeVersion(row, profile); });
    ASSERT_TRUE(image.ok());
    image.setText(kWinlogon, "System", "worm.exe");
    image.setText(kWowWinlogon, "System", "worm.exe");
    EXPECT_EQ(ResetWinlogonSystem(image.context()), 1);
    EXPECT_EQ(image.text(kWinlogon, "System"), native);
    EXPECT_EQ(image.text(kWowWinlogon, "System"), wow);
  }
}

}  // namespace
