// Other autostart points: the key-entry family, AppCertDlls, AppInit,
// Image File Execution Options debuggers and the startup folder.
#include "repair/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "repair/matching.h"
#include "repair/winlogon.h"
#include "repair_image.h"

namespace {

using kv::test::KeyRecord;
using kv::test::RecordSummary;
using kv::test::RepairImage;
using kv::test::Summaries;
using kv::test::ValueRecord;
using namespace kv::repair;

// Prefixes ending in a backslash take a subkey name directly behind them. Those without one are
// used as keys themselves, and a test adds the separator where it needs a subkey.
const std::string kUninstall = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kNotify = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\";
const std::string kClsid = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\";
const std::string kMachineSetup =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Active Setup\\Installed Components\\";
const std::string kUserSetup = "HKEY_CURRENT_USER\\Software\\Microsoft\\Active Setup\\Installed Components\\";
const std::string kServices = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
const std::string kSessionManager = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const std::string kMachineWindows = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const std::string kUserWindows = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const std::string kImageOptions =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
const std::string kShellFolders =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The path most tests pass as the infected file. The registry commands spell it in different ways,
// and each spelling has to resolve to this same file.
const char* kWorm = "C:\\WINDOWS\\worm.exe";
const char* kWormDll = "C:\\WINDOWS\\system32\\worm.dll";

// An image with the infected files in place (a command with a '\' resolves
// only to a file that exists) and a harmless program beside them.
struct AutostartImage : RepairImage {
  using RepairImage::RepairImage;
  // Must run before the removal under test: without the files on the image, commands containing a
  // backslash resolve to nothing and no entry would match.
  void addFiles() {
    files().file(kWorm, "MZ").file(kWormDll, "MZ").file("C:\\WINDOWS\\good.exe", "MZ");
    files().file("C:\\WINDOWS\\system32\\drivers\\worm.sys", "MZ");
  }
};

// Uninstall entries differ from services: the removal stops after one match, so WormB survives
// although its command names the same file.
TEST(RemoveUninstallEntries, DeletesOnlyTheFirstMatch) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kUninstall + "Good", "UninstallString", "C:\\WINDOWS\\good.exe /uninstall");
  // Quotes and a trailing argument have to be stripped before the command can be compared with the
  // path.
  image.setText(kUninstall + "WormA", "UninstallString", "\"C:\\WINDOWS\\worm.exe\" -u");
  image.setText(kUninstall + "WormB", "UninstallString", "C:\\WINDOWS\\worm.exe");
  image.beginJournal();
  RemoveUninstallEntries(image.context(), kWorm);
  EXPECT_TRUE(image.hasKey(kUninstall + "Good"));
  EXPECT_FALSE(image.hasKey(kUninstall + "WormA"));
  EXPECT_TRUE(image.hasKey(kUninstall + "WormB"));
  EXPECT_EQ(Summaries(image.records()), (std::vector<RecordSummary>{KeyRecord(kUninstall + "WormA")}));
}

// All matching services go in one call, unlike the uninstall entries. Each deleted service yields
// a single key record that carries its subkeys along.
TEST(RemoveServiceEntries, DeletesEveryMatchWithItsSubkeys) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kServices + "Alpha", "ImagePath", "C:\\WINDOWS\\good.exe");
  image.setText(kServices + "Beta", "ImagePath", "\\??\\C:\\WINDOWS\\worm.exe", 2);
  image.setText(kServices + "Beta\\Enum", "0", "Root\\LEGACY_BETA\\0000");
  image.setText(kServices + "Gamma", "ImagePath", "C:\\WINDOWS\\worm.exe -service");
  image.setText(kServices + "Gamma\\Security", "Security", "x");
  // Names a different infected file, so the first call has to leave it alone and the second call,
  // given that file's path, has to remove it.
  image.setText(kServices + "Zeta", "ImagePath", "\\SystemRoot\\system32\\drivers\\worm.sys");
  image.beginJournal();
  RemoveServiceEntries(image.context(), kWorm);
  EXPECT_TRUE(image.hasKey(kServices + "Alpha"));
  EXPECT_FALSE(image.hasKey(kServices + "Beta"));
  EXPECT_FALSE(image.hasKey(kServices + "Gamma"));
  EXPECT_TRUE(image.hasKey(kServices + "Zeta"));
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{KeyRecord(kServices + "Beta"), KeyRecord(kServices + "Gamma")}));
  auto records = image.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].treeBefore.size(), 2u);  // Beta and Beta\Enum

  // "\SystemRoot\system32\drivers\worm.sys" must resolve to the Windows folder of the image for
  // this path to match.
  RemoveServiceEntries(image.context(), "C:\\WINDOWS\\system32\\drivers\\worm.sys");
  EXPECT_FALSE(image.hasKey(kServices + "Zeta"));
}

TEST(RemoveNotifyEntries, BareDllNameLiesInTheSystemDirectory) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kNotify + "crypt32chain", "DllName", "crypt32.dll");
  // No directory is given. The name matches kWormDll because it is looked up in system32, where
  // addFiles put the file.
  image.setText(kNotify + "wormy", "DllName", "worm.dll");
  image.beginJournal();
  RemoveNotifyEntries(image.context(), kWormDll);
  EXPECT_TRUE(image.hasKey(kNotify + "crypt32chain"));
  EXPECT_FALSE(image.hasKey(kNotify + "wormy"));
  EXPECT_EQ(Summaries(image.records()), (std::vector<RecordSummary>{KeyRecord(kNotify + "wormy")}));
}

// The match is found in the InprocServer32 subkey, but what goes is the class key above it, so
// ProgID and the other siblings disappear too. The journal shows one record, for the class key.
TEST(RemoveInprocServers, DeletesTheClassWithItsSubkeys) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  const std::string good = kClsid + "{00000000-0000-0000-0000-000000000001}";
  const std::string worm = kClsid + "{00000000-0000-0000-0000-000000000002}";
  image.setText(good + "\\InprocServer32", "", "shell32.dll");
  // The empty value name is the key's default value. The environment reference has to be expanded
  // before the path equals kWormDll.
  image.setText(worm + "\\InprocServer32", "", "%SystemRoot%\\system32\\worm.dll", 2);
  image.setText(worm + "\\InprocServer32", "ThreadingModel", "Apartment");
  image.setText(worm + "\\ProgID", "", "Worm.Object");
  image.beginJournal();
  RemoveInprocServers(image.context(), kWormDll);
  EXPECT_TRUE(image.hasKey(good));
  EXPECT_FALSE(image.hasKey(worm));
  EXPECT_EQ(Summaries(image.records()), (std::vector<RecordSummary>{KeyRecord(worm)}));
}

// One call covers both hives, and the order of the records shows the machine entries handled
// before the user's.
TEST(RemoveActiveSetupEntries, MachineThenUser) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kMachineSetup + "{W1}", "StubPath", "C:\\WINDOWS\\worm.exe /install");
  image.setText(kUserSetup + "{W2}", "StubPath", "C:\\WINDOWS\\worm.exe");
  image.setText(kUserSetup + "{G}", "StubPath", "C:\\WINDOWS\\good.exe");
  image.beginJournal();
  RemoveActiveSetupEntries(image.context(), kWorm);
  EXPECT_FALSE(image.hasKey(kMachineSetup + "{W1}"));
  EXPECT_FALSE(image.hasKey(kUserSetup + "{W2}"));
  EXPECT_TRUE(image.hasKey(kUserSetup + "{G}"));
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{KeyRecord(kMachineSetup + "{W1}"), KeyRecord(kUserSetup + "{W2}")}));
}

// One value naming the file is enough to remove the AppCertDlls key as a whole; its parent,
// Session Manager, must stay in both runs.
TEST(RemoveAppCertDlls, DeletesTheKeyWhenItNamesTheFile) {
  for (bool names : {false, true}) {
    SCOPED_TRACE(names ? "names the file" : "names another file");
    AutostartImage image;
    ASSERT_TRUE(image.ok());
    image.addFiles();
    image.setText(kSessionManager + "\\AppCertDlls", "cleaskey", names ? kWormDll : "C:\\WINDOWS\\good.exe");
    image.beginJournal();
    RemoveAppCertDlls(image.context(), kWormDll);
    EXPECT_EQ(image.hasKey(kSessionManager + "\\AppCertDlls"), !names);
    EXPECT_TRUE(image.hasKey(kSessionManager));
    // Stays empty when the value names another file, so the comparison also proves that nothing
    // was journalled without a change.
    std::vector<RecordSummary> expected;
    if (names) expected.push_back(KeyRecord(kSessionManager + "\\AppCertDlls"));
    EXPECT_EQ(Summaries(image.records()), expected);
  }
}

// Runs every list through the machine and the user value alike. A list that names the infected
// file is rebuilt with single spaces between the names that are kept; a list that does not name it
// keeps its exact text.
TEST(RemoveAppInitReferences, Lists) {
  struct Case {
    const char* name;
    std::string list;
    std::optional<std::string> after;  // nullopt: left as it was
  };
  // Longer than an entry may be. Reading stops at such an entry, so a match before it still counts
  // while one behind it is not seen.
  const std::string longToken(300, 'L');
  // For "C:\gone\x.dll worm.dll B.DLL" the match on worm.dll triggers a rewrite. The rewrite drops
  // the infected file and also the first entry, which has a backslash but no existing file,
  // leaving "B.DLL". In "C:\gone\x.dll, A.DLL" nothing matches, so the same missing file stays in
  // the list. When the infected file is the sole entry, the value remains with empty text.
  const Case cases[] = {
      {"infected file between two names", "A.DLL,C:\\WINDOWS\\system32\\worm.dll,B.DLL", "A.DLL B.DLL"},
      {"bare name of the file", "worm.dll A.DLL", "A.DLL"},
      {"quoted with spaces and commas", "\"C:\\WINDOWS\\system32\\worm.dll\" , ,A.DLL", "A.DLL"},
      {"missing file with a backslash is dropped", "C:\\gone\\x.dll worm.dll B.DLL", "B.DLL"},
      {"only the file", "worm.dll", ""},
      {"not named: never rewritten", "C:\\gone\\x.dll, A.DLL", std::nullopt},
      {"an overlong entry ends the list", "worm.dll," + longToken + ",B.DLL", ""},
      {"an overlong entry hides what follows", longToken + ",worm.dll", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartImage image;
    ASSERT_TRUE(image.ok());
    image.addFiles();
    image.setText(kMachineWindows, "AppInit_DLLs", c.list);
    image.setText(kUserWindows, "AppInit_DLLs", c.list);
    image.beginJournal();
    RemoveAppInitReferences(image.context(), kWormDll);
    // Without an expected result the original text must come back unchanged, separators included.
    EXPECT_EQ(image.text(kMachineWindows, "AppInit_DLLs"), c.after.value_or(c.list));
    EXPECT_EQ(image.text(kUserWindows, "AppInit_DLLs"), c.after.value_or(c.list));
    std::vector<RecordSummary> expected;
    if (c.after) {
      // The key text in these records ends in a backslash, so the expectation adds one to the
      // constant. Records of the debugger removal carry no such ending.
      expected = {ValueRecord(kMachineWindows + "\\", "AppInit_DLLs"), ValueRecord(kUserWindows + "\\", "AppInit_DLLs")};
    }
    EXPECT_EQ(Summaries(image.records()), expected);
  }
}

// Unlike the AppInit_DLLs list, init and win are deleted as whole values when their command
// resolves to the infected file. The harmless init of the user shows that each hive is judged by
// its own value.
TEST(RemoveAppInitReferences, InitAndWinValues) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kMachineWindows, "init", "C:\\WINDOWS\\worm.exe");
  image.setText(kUserWindows, "init", "C:\\WINDOWS\\good.exe");
  image.setText(kUserWindows, "win", "\"C:\\WINDOWS\\worm.exe\" /x");
  image.beginJournal();
  RemoveAppInitReferences(image.context(), kWorm);
  EXPECT_FALSE(image.value(kMachineWindows, "init").has_value());
  EXPECT_TRUE(image.value(kUserWindows, "init").has_value());
  EXPECT_FALSE(image.value(kUserWindows, "win").has_value());
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord(kMachineWindows + "\\", "init"),
                                        ValueRecord(kUserWindows + "\\", "win")}));
}

// The infected path plays no part in the choice: each Debugger value under these options goes,
// even one naming a real debugger, except in the key with the sample name. Only the value is
// deleted, so other settings in such keys survive.
TEST(RemoveDebuggerHijacks, EveryDebuggerButTheSample) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  // The name is spelled out in full because the key is recognised by it; a different spelling
  // would be treated like any other program.
  const std::string sample = kImageOptions + "Your Image File Name Here without a path";
  image.setText(sample, "Debugger", "ntsd -d");
  image.setText(kImageOptions + "explorer.exe", "Debugger", "C:\\WINDOWS\\worm.exe");
  image.setText(kImageOptions + "regedit.exe", "Debugger", "C:\\Tools\\windbg.exe");
  image.setText(kImageOptions + "notepad.exe", "GlobalFlag", "0x2");
  // Type 3 is binary data, here 3000 bytes. The deletion must depend neither on the type nor on
  // the value fitting a text buffer.
  image.setRaw(kImageOptions + "taskmgr.exe", "Debugger", 3, std::vector<uint8_t>(3000, 'x'));
  image.beginJournal();
  // Any text that is not null will do as the path; the next test covers null, which switches the
  // removal off.
  RemoveDebuggerHijacks(image.context(), "ignored");
  EXPECT_TRUE(image.value(sample, "Debugger").has_value());
  EXPECT_FALSE(image.value(kImageOptions + "explorer.exe", "Debugger").has_value());
  EXPECT_FALSE(image.value(kImageOptions + "regedit.exe", "Debugger").has_value());
  EXPECT_FALSE(image.value(kImageOptions + "taskmgr.exe", "Debugger").has_value());
  EXPECT_TRUE(image.value(kImageOptions + "notepad.exe", "GlobalFlag").has_value());
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord(kImageOptions + "explorer.exe", "Debugger"),
                                        ValueRecord(kImageOptions + "regedit.exe", "Debugger"),
                                        ValueRecord(kImageOptions + "taskmgr.exe", "Debugger")}));
}

// Null is the one argument that keeps a hijack in place, although the path is otherwise not used
// to select entries.
TEST(RemoveDebuggerHijacks, NullPathDoesNothing) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.setText(kImageOptions + "explorer.exe", "Debugger", "C:\\WINDOWS\\worm.exe");
  RemoveDebuggerHijacks(image.context(), nullptr);
  EXPECT_TRUE(image.value(kImageOptions + "explorer.exe", "Debugger").has_value());
}

// The copy is found by file name alone: the last part of the given path is looked up in the
// Startup folder, wherever the infected file itself lies. The profiles for "xp" and "98" must
// behave the same.
TEST(RemoveStartupFolderCopy, DeletesTheSameNameOnBothFamilies) {
  for (const char* version : {"xp", "98"}) {
    SCOPED_TRACE(version);
    RepairImage image([&](kv::image::Profile& profile) {
      // A failing ASSERT leaves only this lambda, not the test, so the image still has to be
      // checked with ok() afterwards.
      ASSERT_TRUE(kv::image::ProfileForVersion(version, profile));
    });
    ASSERT_TRUE(image.ok());
    const std::string folder = "C:\\Startup Folder";
    image.files().file(folder + "\\WORM.EXE", "MZ").file(folder + "\\other.exe", "MZ");
    // The trailing backslash is deliberate input: joining folder and name must cope with a folder
    // that already ends in one.
    image.setText(kShellFolders, "Startup", folder + "\\");
    image.beginJournal();
    RemoveStartupFolderCopy(image.context(), "C:\\ELSEWHERE\\WORM.EXE", 0);
    EXPECT_FALSE(image.files().exists(folder + "\\WORM.EXE"));
    EXPECT_TRUE(image.files().exists(folder + "\\other.exe"));
    // The journal is open, yet deleting the startup copy leaves no record in it.
    EXPECT_TRUE(image.records().empty());
    // A bare name without any folder works as well, in different letter case and with 1 as the
    // last argument.
    RemoveStartupFolderCopy(image.context(), "OTHER.EXE", 1);
    EXPECT_FALSE(image.files().exists(folder + "\\other.exe"));
  }
}

// Values that try to reach outside the image, hostile key names and sizes.
TEST(AutostartPoints, HostileRegistry) {
  // A real folder of the host, not part of the image. Its files are the ones that must survive
  // whatever the registry values say.
  kv::test::TempDir outside;
  std::ofstream(outside.path() / "WORM.EXE") << "MZ";
  std::ofstream(outside.path() / "victim.exe") << "MZ";

  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  // The image path C:\Linked leads to the outside folder, so a removal that followed the link
  // would delete the real WORM.EXE.
  image.files().symlink("C:\\Linked", outside.path());
  // The startup folder through a link out of the image and through "..".
  image.setText(kShellFolders, "Startup", "C:\\Linked");
  RemoveStartupFolderCopy(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
  // Eight steps upwards followed by the host path: if ".." could leave the image root, this would
  // arrive at the outside folder.
  image.setText(kShellFolders, "Startup", "C:\\..\\..\\..\\..\\..\\..\\..\\.." + outside.path().string());
  RemoveStartupFolderCopy(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "WORM.EXE"));
  // A folder and name that together do not fit a path buffer remove nothing.
  image.files().file("C:\\" + std::string(200, 'f') + "\\" + std::string(200, 'n'), "x");
  // The folder has 3 + 1015 = 1018 characters and the file name below has 1019, so joined they
  // exceed 2000 characters and must be given up, not cut off.
  image.setText(kShellFolders, "Startup", "C:\\" + std::string(1015, 'f'));
  RemoveStartupFolderCopy(image.context(), ("C:\\" + std::string(1019, 'n')).c_str(), 0);
  // This pair is long but still fits: 203 characters of folder, a separator and 200 of name make
  // 404. The file is therefore deleted, which shows that the limit above does not reject every
  // long path.
  image.setText(kShellFolders, "Startup", "C:\\" + std::string(200, 'f'));
  RemoveStartupFolderCopy(image.context(), ("C:\\" + std::string(200, 'n')).c_str(), 0);
  EXPECT_FALSE(image.files().exists("C:\\" + std::string(200, 'f') + "\\" + std::string(200, 'n')));

  // Commands that name files outside the image never resolve there.
  std::string victim = (outside.path() / "victim.exe").string();
  // Turns the host path into backslash form, so it reads like a Windows command and goes through
  // the same resolving as the others.
  for (char& c : victim) c = c == '/' ? '\\' : c;
  image.setText(kServices + "Outside", "ImagePath", victim);
  image.setText(kServices + "Dotted", "ImagePath", "C:\\..\\..\\..\\.." + victim);
  // A variable name of 2000 characters, which has no value to expand to and is longer than a usual
  // path buffer.
  image.setText(kServices + "Expand", "ImagePath", "%" + std::string(2000, 'E') + "%\\worm.exe");
  // From here on the values are malformed in type, length or layout; the sweep has to step over
  // each of them and match none.
  image.setRaw(kServices + "Binary", "ImagePath", 3, std::vector<uint8_t>(5000, '\\'));
  // Seven bytes of two-byte text: the last character is cut in half and there is no terminator, so
  // a reader must rely on the stored size.
  image.setRaw(kServices + "Unterminated", "ImagePath", 1, {'C', 0, ':', 0, '\\', 0, 'w'});
  image.setText(kServices + "Long", "ImagePath", std::string(1023, '\\'));
  // 11 + 1000 + 1 = 1012 characters, with the spaces inviting a search for the end of the program
  // name at every one of them.
  image.setText(kServices + "Spaces", "ImagePath", "C:\\WINDOWS\\" + std::string(1000, ' ') + "x");
  // A name with the registry library's separator in it is never addressed.
  kv::reg::KeyPath piped{kv::reg::Root::LocalMachine, {"SYSTEM", "CurrentControlSet", "Services", "Beta|Enum"}};
  std::string error;
  // Written through the store because the key name contains the separator. The value does name the
  // worm, so the key would be deleted if the sweep addressed it; keyExists further down confirms
  // both that it was created and that it stayed.
  image.store().setValue(piped, kv::reg::Value{"ImagePath", 1, kv::reg::TextData(kWorm)}, error);
  image.beginJournal();
  RemoveServiceEntries(image.context(), kWorm);
  RemoveUninstallEntries(image.context(), kWorm);
  // A path of 1023 characters is compared with the lists here; it names no file on the image.
  RemoveAppInitReferences(image.context(), std::string(1023, 'x').c_str());
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "victim.exe"));
  EXPECT_TRUE(image.hasKey(kServices + "Outside"));
  EXPECT_TRUE(image.hasKey(kServices + "Dotted"));
  EXPECT_TRUE(image.store().keyExists(piped));
  // The journal was opened before the sweeps, so an empty one proves that none of them changed the
  // registry.
  EXPECT_TRUE(image.records().empty());
}

// Checks that neither a long list of services nor a deep tree makes the sweep stop early or miss a
// match.
TEST(AutostartPoints, ThousandsOfSubkeysAndDeepTrees) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  std::string error;
  // All 3000 keys are written in one transaction. Returning false on a failed write reports it
  // through Transact, and the ASSERT then ends the test with the store's message.
  ASSERT_TRUE(image.store().Transact(
      [&] {
        for (int i = 0; i < 3000; ++i) {
          kv::reg::Value value{"ImagePath", 1, kv::reg::TextData("C:\\WINDOWS\\good.exe")};
          auto key = kv::reg::KeyPath::Parse(kServices + "svc" + std::to_string(i));
          if (!image.store().setValue(*key, value, error)) return false;
        }
        return true;
      },
      error))
      << error;
  std::string deep = kServices + "Deep";
  image.setText(deep, "ImagePath", kWorm);
  // Twelve nested levels below the service, all of which have to go with it when the service is
  // deleted.
  for (int level = 0; level < 12; ++level) {
    deep += "\\L" + std::to_string(level);
    image.createKey(deep);
  }
  image.setText(kServices + "zzLast", "ImagePath", kWorm);
  image.beginJournal();
  RemoveServiceEntries(image.context(), kWorm);
  EXPECT_FALSE(image.hasKey(kServices + "zzLast"));
  EXPECT_TRUE(image.hasKey(kServices + "svc2999"));
  // One record for Deep, with its twelve levels inside, and one for zzLast. The harmless services
  // add none.
  EXPECT_EQ(image.records().size(), 2u);
}

}  // namespace

namespace {

// What the journal kept is enough to put every change back exactly.
TEST(AutostartPoints, UndoRestoresTheRegistryExactly) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kServices + "Beta", "ImagePath", "\\??\\C:\\WINDOWS\\worm.exe", 2);
  // A numeric value with type 4 beside the text values, so the undo has to restore types and raw
  // data, not just strings.
  image.setRaw(kServices + "Beta", "Start", 4, kv::reg::DwordData(2));
  image.setText(kServices + "Beta\\Enum", "0", "Root\\LEGACY_BETA\\0000");
  // A second level of subkeys with a default value, which the undo can only rebuild if the record
  // kept the whole tree.
  image.setText(kServices + "Beta\\Enum\\Deeper", "", "x");
  image.setText(kUninstall + "Worm", "UninstallString", kWorm);
  image.setText(kMachineSetup + "{W1}", "StubPath", kWorm);
  image.setText(kMachineWindows, "AppInit_DLLs", "A.DLL,C:\\WINDOWS\\worm.exe,B.DLL");
  image.setText(kUserWindows, "win", kWorm);
  image.setText(kImageOptions + "explorer.exe", "Debugger", kWorm);
  image.setText(kSessionManager + "\\AppCertDlls", "cleaskey", kWorm);
  // Taken after the setup and before the journal opens; the complete export is the yardstick for
  // the undo.
  const std::string before = image.exportRegistry();

  image.beginJournal();
  RemoveServiceEntries(image.context(), kWorm);
  RemoveUninstallEntries(image.context(), kWorm);
  RemoveActiveSetupEntries(image.context(), kWorm);
  RemoveAppInitReferences(image.context(), kWorm);
  RemoveDebuggerHijacks(image.context(), kWorm);
  RemoveAppCertDlls(image.context(), kWorm);
  // Without this check the final comparison would also pass if the removals had done nothing.
  ASSERT_NE(image.exportRegistry(), before);
  // One record each for the service, the uninstall entry, the setup entry, the machine's
  // AppInit_DLLs, the user's win value, the debugger and the AppCertDlls key: seven in all.
  EXPECT_EQ(image.records().size(), 7u);

  kv::journal::UndoReport report = image.endJournalAndUndo();
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(image.exportRegistry(), before);
}

}  // namespace

namespace {

// An empty path names no file: entries whose command is empty text stay.
TEST(AutostartPoints, EmptyPathNamesNoFile) {
  AutostartImage image;
  ASSERT_TRUE(image.ok());
  image.addFiles();
  image.setText(kUninstall + "Blank", "UninstallString", "");
  // A pair of quotes with nothing inside: once they are stripped the command is empty, and it must
  // not equal the empty path passed in.
  image.setText(kServices + "Blank", "ImagePath", "\"\"");
  image.setText(kServices + "Blank\\Enum", "0", "x");
  image.setText(kMachineSetup + "{Blank}", "StubPath", "");
  image.setText(kUserWindows, "init", "");
  // A list with a real name, so that the empty path is also tried against entries that are not
  // empty.
  image.setText(kUserWindows, "AppInit_DLLs", "A.DLL");
  image.setText(kSessionManager + "\\AppCertDlls", "cleaskey", "");
  image.setText("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Taskman", "");
  const std::string before = image.exportRegistry();
  image.beginJournal();
  RemoveUninstallEntries(image.context(), "");
  RemoveServiceEntries(image.context(), "");
  RemoveActiveSetupEntries(image.context(), "");
  RemoveAppInitReferences(image.context(), "");
  RemoveAppCertDlls(image.context(), "");
  // The result is 1 although nothing was removed, so it does not tell a caller that a reference
  // was found.
  EXPECT_EQ(RemoveTaskmanReference(image.context(), ""), 1);
  EXPECT_EQ(image.exportRegistry(), before);
  EXPECT_TRUE(image.records().empty());
}

}  // namespace
