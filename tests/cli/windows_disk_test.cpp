// A Windows tree (hives written here, filled through hivex) worked on with
// --windows: attach, profile from the hives, scan, clean, undo, every change
// checked in the hive files with a reader of their own; dirty hives and
// read-only disks refused for changes. On an NTFS volume made with mkntfs
// and mounted with ntfs-3g when the machine allows it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/hive_builder.h"
#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "image/change_lock.h"
#include "image/files.h"
#include "image/image.h"
#include "image/windows_disk.h"
#include "kelvorn/companion/journal.h"
#include "kelvorn/companion/registry.h"
#include "kelvorn/hostkit.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

// Every hive of the tree as its own reader dumps it, by path below the tree.
std::map<std::string, std::string> HiveDumps(const fs::path& tree) {
  std::map<std::string, std::string> dumps;
  for (const char* hive : {"WINDOWS/system32/config/system", "WINDOWS/system32/config/software",
                           "WINDOWS/system32/config/SAM", "WINDOWS/system32/config/SECURITY",
                           "WINDOWS/system32/config/default", "Documents and Settings/Bob/NTUSER.DAT",
                           "Documents and Settings/Bob/Local Settings/Application Data/Microsoft/Windows/UsrClass.dat"})
    dumps[hive] = HiveDump(tree / hive);
  return dumps;
}

// Every regular file of the tree with its bytes.
std::map<std::string, std::string> TreeFiles(const fs::path& tree) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), tree).string()] = ReadWholeFile(entry.path());
  return files;
}

// Runs the command with these arguments, output discarded, and kills it with
// SIGKILL after delay microseconds (or reaps it when it ended before).
void KilledAfter(std::vector<std::string> arguments, useconds_t delay) {
  std::string program = std::string(KELVORN_BIN_DIR) + "/kelvorn";
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    unsetenv("KELVORN_IMAGE");
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  usleep(delay);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

// The paths whose bytes differ between two listings (or that one lacks).
std::vector<std::string> Differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : a)
    if (!b.count(path) || b.at(path) != bytes) paths.push_back(path);
  for (const auto& [path, bytes] : b)
    if (!a.count(path)) paths.push_back(path);
  return paths;
}

class WindowsDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = scratch_.path() / "mnt";
    state_ = scratch_.path() / "state";
    fs::create_directories(tree_);
    LayWindowsTree(tree_);
  }
  CommandRun kelvorn(std::vector<std::string> arguments) {
    return RunProgram("kelvorn", arguments, scratch_.path());
  }
  // A verb on the tree, with the state folder of the test.
  CommandRun onDisk(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--windows", tree_.string(), "--state", state_.string()});
    return kelvorn(arguments);
  }
  // A Windows 7 tree beside the XP one, with its own state folder.
  fs::path layWindows7() {
    LayWindows7Tree(scratch_.path() / "win7");
    return scratch_.path() / "win7";
  }
  CommandRun onWindows7(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--windows", (scratch_.path() / "win7").string(), "--state",
                                       (scratch_.path() / "state7").string()});
    return kelvorn(arguments);
  }
  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(scratch_.path() / name, std::ios::binary) << text;
  }

  TempDir scratch_;
  fs::path tree_, state_;
};

TEST_F(WindowsDisk, TheProfileComesFromTheHives) {
  CommandRun show = onDisk({"image", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.contains("Windows XP Professional 5.1.2600 Service Pack 3")) << show.out;
  EXPECT_TRUE(show.contains("Windows tree:       " + fs::canonical(tree_).string())) << show.out;
  EXPECT_TRUE(show.contains("Code page:          1252")) << show.out;
  EXPECT_TRUE(show.contains("System directory:   C:\\WINDOWS\\system32")) << show.out;
  EXPECT_TRUE(show.contains(std::string("User:               Bob (") + kTreeUserSid + ")")) << show.out;
  // The state lives outside the tree; the scan wrote nothing into it.
  EXPECT_TRUE(fs::exists(state_ / "registry.db"));
  EXPECT_FALSE(fs::exists(tree_ / "registry.db"));
}

TEST_F(WindowsDisk, AFolderThatIsNoWindowsTreeIsAClearError) {
  fs::create_directories(scratch_.path() / "plain" / "Windows");
  CommandRun run = kelvorn({"image", "show", "--windows", (scratch_.path() / "plain").string(), "--state",
                            state_.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("not a Windows tree"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(state_ / "image.toml"));
}

TEST_F(WindowsDisk, RegistryViewsOverTheHives) {
  fs::path out = scratch_.path() / "out.reg";
  struct Case {
    const char* key;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "\"Mine\"=\"C:\\\\mine.exe\""},
           {"HKEY_CLASSES_ROOT\\.kv", "@=\"kvfile\""},
           {"HKEY_CLASSES_ROOT\\.txt", "@=\"txtfile\""},
           {"HKEY_USERS\\.DEFAULT\\Control Panel\\Desktop", "\"Wallpaper\"=\"\""},
           {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "\"ACP\"=\"1252\""}}) {
    CommandRun run = onDisk({"image", "export-reg", c.key, "-o", out.string(), "--regedit4"});
    ASSERT_EQ(run.status, 0) << c.key << ": " << run.err;
    EXPECT_NE(ReadWholeFile(out).find(c.expected), std::string::npos) << c.key << ":\n" << ReadWholeFile(out);
  }
}

TEST_F(WindowsDisk, ImportedValuesReachTheHiveAndNothingElseChanges) {
  std::map<std::string, std::string> before = HiveDumps(tree_);
  writeFile("change.reg",
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n"
            "\"Added\"=\"C:\\\\added.exe\"\r\n\r\n[HKEY_CURRENT_USER\\Software\\Vendor]\r\n\"N\"=dword:00000005\r\n");
  CommandRun run = onDisk({"image", "import-reg", (scratch_.path() / "change.reg").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> after = HiveDumps(tree_);
  for (const auto& [hive, dump] : before) {
    bool changes = hive == "WINDOWS/system32/config/software" || hive == "Documents and Settings/Bob/NTUSER.DAT";
    EXPECT_EQ(after[hive] != dump, changes) << hive << ":\n" << after[hive];
  }
  EXPECT_NE(after["WINDOWS/system32/config/software"].find("\"Added\" 1 "), std::string::npos);
  EXPECT_NE(after["WINDOWS/system32/config/software"].find("\"Keep\" 1 "), std::string::npos);
  EXPECT_NE(after["Documents and Settings/Bob/NTUSER.DAT"].find("[\\Software\\Vendor]\n\"N\" 4 05000000"),
            std::string::npos);
  // The old hives were kept in the state's quarantine.
  size_t saved = 0;
  for (const auto& entry : fs::directory_iterator(state_ / "quarantine" / "hives")) saved += entry.is_regular_file();
  EXPECT_EQ(saved, 2u);
  // A second read of the tree sees the same registry.
  fs::path out = scratch_.path() / "run.reg";
  ASSERT_EQ(onDisk({"image", "export-reg", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "-o",
                    out.string(), "--regedit4"}).status, 0);
  EXPECT_NE(ReadWholeFile(out).find("\"Added\"=\"C:\\\\added.exe\""), std::string::npos) << ReadWholeFile(out);
}

TEST_F(WindowsDisk, CleanedThenUndoneHiveForHive) {
  ASSERT_EQ(RunProgram("kvgen", {"sample", (tree_ / "WINDOWS" / "system32").string(), "--signatures",
                                 std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"},
                       scratch_.path()).status, 0);
  ASSERT_EQ(onDisk({"image", "import-reg", std::string(KELVORN_SOURCE_DIR) + "/data/demo/infected.reg"}).status, 0);
  std::map<std::string, std::string> hivesBefore = HiveDumps(tree_);
  std::map<std::string, std::string> filesBefore = TreeFiles(tree_);

  CommandRun scan = onDisk({"scan", "-r", "C:\\"});
  EXPECT_EQ(scan.status, 1) << scan.err;
  EXPECT_EQ(Differences(TreeFiles(tree_), filesBefore), std::vector<std::string>{}) << "a scan writes nothing: " << scan.err;

  CommandRun cleaned = onDisk({"scan", "--clean", "--json", "-r", "C:\\"});
  EXPECT_EQ(cleaned.status, 1) << cleaned.err;
  nlohmann::json summary = nlohmann::json::parse(cleaned.lines().back())["summary"];
  EXPECT_GE(summary["infected"], 8) << cleaned.out;
  EXPECT_EQ(summary["not_cleaned"], 0) << cleaned.out;
  std::map<std::string, std::string> hivesCleaned = HiveDumps(tree_);
  EXPECT_NE(hivesCleaned["WINDOWS/system32/config/software"], hivesBefore["WINDOWS/system32/config/software"]);
  EXPECT_EQ(hivesCleaned["WINDOWS/system32/config/software"].find("worm"), std::string::npos)
      << hivesCleaned["WINDOWS/system32/config/software"];
  EXPECT_LT(TreeFiles(tree_).size(), filesBefore.size());

  CommandRun undone = onDisk({"journal", "undo", std::to_string(summary["journal_session"].get<int64_t>())});
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_EQ(Differences(HiveDumps(tree_), hivesBefore), std::vector<std::string>{});
  // The hives hold the same keys and values as before; their bytes moved
  // (two commits), every other file is back byte for byte.
  std::vector<std::string> files = Differences(TreeFiles(tree_), filesBefore);
  EXPECT_EQ(files, std::vector<std::string>{"WINDOWS/system32/config/software"});
}

TEST_F(WindowsDisk, AnotherInstallationMountedInItsPlaceIsRefused) {
  ASSERT_EQ(RunProgram("kvgen", {"sample", (tree_ / "WINDOWS" / "system32").string(), "--signatures",
                                 std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"},
                       scratch_.path()).status, 0);
  CommandRun cleaned = onDisk({"scan", "--clean", "-r", "C:\\"});
  ASSERT_EQ(cleaned.status, 1) << cleaned.err;

  // The disk goes; another Windows is mounted at the same place.
  fs::rename(tree_, scratch_.path() / "first");
  fs::create_directories(tree_);
  LayWindowsTree(tree_, 1200000000);
  std::map<std::string, std::string> otherFiles = TreeFiles(tree_), otherHives = HiveDumps(tree_);
  for (const auto& verb : std::vector<std::vector<std::string>>{{"journal", "undo", "1"}, {"image", "show"},
                                                                 {"scan", "--clean", "-r", "C:\\"}}) {
    CommandRun run = onDisk(verb);
    EXPECT_EQ(run.status, 2) << verb[0] << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("holds another Windows installation"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Differences(TreeFiles(tree_), otherFiles), std::vector<std::string>{}) << "nothing of the first disk lands here";
  EXPECT_EQ(Differences(HiveDumps(tree_), otherHives), std::vector<std::string>{});

  // The first disk back in its place is served again, its undo with it.
  fs::remove_all(tree_);
  fs::rename(scratch_.path() / "first", tree_);
  CommandRun undone = onDisk({"journal", "undo", "1"});
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
}

TEST_F(WindowsDisk, ChangesAreRefusedWhereTheyMustNotBeMade) {
  writeFile("change.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n\"A\"=\"1\"\r\n");
  std::string reg = (scratch_.path() / "change.reg").string();
  std::map<std::string, std::string> before = HiveDumps(tree_);
  CommandRun readOnly = onDisk({"image", "import-reg", reg, "--read-only"});
  EXPECT_EQ(readOnly.status, 2);
  EXPECT_NE(readOnly.err.find("--read-only"), std::string::npos) << readOnly.err;

  // A hive Windows did not close cleanly: read, never written.
  SetHivePrimarySequence(tree_ / "WINDOWS/system32/config/software", 7);
  before = HiveDumps(tree_);
  std::string bytes = ReadWholeFile(tree_ / "WINDOWS/system32/config/software");
  CommandRun dirty = onDisk({"image", "import-reg", reg});
  EXPECT_EQ(dirty.status, 2);
  EXPECT_NE(dirty.err.find("sequence numbers differ"), std::string::npos) << dirty.err;
  EXPECT_EQ(ReadWholeFile(tree_ / "WINDOWS/system32/config/software"), bytes);
  CommandRun show = onDisk({"image", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.err.find("read-only"), std::string::npos) << show.err;
  EXPECT_EQ(HiveDumps(tree_), before);
}

TEST_F(WindowsDisk, AnAttachedStateFolderIsAnImage) {
  CommandRun attach = kelvorn({"image", "attach", state_.string(), "--windows", tree_.string()});
  ASSERT_EQ(attach.status, 0) << attach.err;
  EXPECT_TRUE(attach.contains("User:               Bob (" + std::string(kTreeUserSid) + ")")) << attach.out;
  CommandRun list = kelvorn({"journal", "list", "--image", state_.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  // The hive changed behind the state's back: its copy is taken again.
  HiveBuilder()
      .sz("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Other", "C:\\other.exe")
      .write(tree_ / "Documents and Settings/Bob/NTUSER.DAT");
  fs::path out = scratch_.path() / "run.reg";
  CommandRun exported = kelvorn({"image", "export-reg", state_.string(),
                                 "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "-o", out.string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::string text = ReadWholeFile(out);
  EXPECT_NE(text.find(std::string("O\0t\0h\0e\0r\0", 10)), std::string::npos);
  // Another tree cannot take over this state folder.
  fs::path other = scratch_.path() / "other";
  LayWindowsTree(other);
  CommandRun taken = kelvorn({"image", "show", "--windows", other.string(), "--state", state_.string()});
  EXPECT_EQ(taken.status, 2);
  EXPECT_NE(taken.err.find("belongs to the Windows tree"), std::string::npos) << taken.err;
}


// A host that opens the state folder through the C calls and changes the
// registry through the registry library sees its changes in the hives when
// its change ends, whichever way it ends, with no help of the command.
TEST_F(WindowsDisk, AHostsChangesReachTheHivesWhenItsChangeEnds) {
  ASSERT_EQ(kelvorn({"image", "attach", state_.string(), "--windows", tree_.string()}).status, 0);
  CompanionLibrary dravello("dravello");
  CompanionLibrary pumerast("pumerast");
  auto set = dravello.get<SetRegValueProc>("SetRegValue");
  auto createJournal = pumerast.get<CreateRMDInfoObjectProc>("CreateRMDInfoObject");
  auto deleteJournal = pumerast.get<DeleteRMDInfoObjectProc>("DeleteRMDInfoObject");
  const fs::path software = tree_ / "WINDOWS/system32/config/software";
  struct Case {
    const char* name;
    const char* value;
    std::function<void()> begin, end;
  };
  RMDInfoObject* journal = nullptr;
  const Case cases[] = {
      {"the image closes", "Closed", [] {}, [] { KvCloseImage(); }},
      {"the host's change lock goes", "Unlocked",
       [] { ASSERT_EQ(KvLockImage(1, nullptr, 0), 1); },
       [] {
         KvUnlockImage();
         KvCloseImage();
       }},
      {"its journal session ends", "Journaled",
       [&] { ASSERT_NE(createJournal(&journal), 0); },
       [&] {
         deleteJournal(journal);
         // Written already: the image is still open.
         EXPECT_NE(HiveDump(software).find("\"Journaled\""), std::string::npos) << HiveDump(software);
         KvCloseImage();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char error[512] = {};
    ASSERT_EQ(KvOpenImage(state_.c_str(), error, sizeof error), 1) << error;
    c.begin();
    ASSERT_EQ(set(kHkeyLocalMachine, "SOFTWARE|Microsoft|Windows|CurrentVersion|Run", c.value, "C:\\x.exe", 9), 1);
    EXPECT_EQ(HiveDump(software).find(std::string("\"") + c.value + "\""), std::string::npos) << "not before it ends";
    c.end();
    EXPECT_NE(HiveDump(software).find(std::string("\"") + c.value + "\" 1 "), std::string::npos) << HiveDump(software);
  }
}

// A change that no hive would hold (a key Windows makes when it runs, a
// profile not on the disk) is refused rather than kept where Windows never
// sees it.
TEST_F(WindowsDisk, KeysNoHiveHoldsAreRefused) {
  ASSERT_EQ(kelvorn({"image", "attach", state_.string(), "--windows", tree_.string()}).status, 0);
  std::map<std::string, std::string> before = HiveDumps(tree_);
  writeFile("hardware.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fine]\r\n\"A\"=\"1\"\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION]\r\n\"B\"=\"2\"\r\n");
  CommandRun imported = onDisk({"image", "import-reg", (scratch_.path() / "hardware.reg").string()});
  EXPECT_EQ(imported.status, 2);
  EXPECT_NE(imported.err.find("HKEY_LOCAL_MACHINE\\HARDWARE"), std::string::npos) << imported.err;
  EXPECT_NE(imported.err.find("no registry hive of the Windows tree holds this key"), std::string::npos) << imported.err;
  EXPECT_EQ(HiveDumps(tree_), before) << "nothing of the file was imported";

  CompanionLibrary dravello("dravello");
  auto set = dravello.get<SetRegValueProc>("SetRegValue");
  auto addKey = dravello.get<AddRegistryKeyProc>("AddRegistryKey");
  char error[512] = {};
  ASSERT_EQ(KvOpenImage(state_.c_str(), error, sizeof error), 1) << error;
  struct Case {
    const char* name;
    RegRoot root;
    const char* key;
    int32_t result;
  };
  for (const Case& c : {Case{"a key Windows makes at boot", kHkeyLocalMachine, "HARDWARE|DEVICEMAP", 0},
                        Case{"a user whose profile is not on the disk", kHkeyUsers, "S-1-5-21-9-9-9-1001|Software", 0},
                        Case{"a new key at the top of HKLM", kHkeyLocalMachine, "Elsewhere", 0},
                        Case{"the default user's hive", kHkeyUsers, ".DEFAULT|Software|Vendor", 1},
                        Case{"the current user's hive", kHkeyCurrentUser, "Software|Vendor", 1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.root, c.key, "V", "x", 1), c.result);
    EXPECT_EQ(addKey(c.root, c.key, "Sub"), c.result);
  }
  KvCloseImage();
  EXPECT_NE(HiveDump(tree_ / "WINDOWS/system32/config/default").find("[\\Software\\Vendor\\Sub]"), std::string::npos);
  EXPECT_NE(HiveDump(tree_ / "Documents and Settings/Bob/NTUSER.DAT").find("[\\Software\\Vendor\\Sub]"),
            std::string::npos);
}

// While one process changes the tree, another's change waits for the change
// lock: its hives are written only after the first has ended.
TEST_F(WindowsDisk, AChangeWaitsForTheOneUnderWay) {
  ASSERT_EQ(kelvorn({"image", "attach", state_.string(), "--windows", tree_.string()}).status, 0);
  const fs::path software = tree_ / "WINDOWS/system32/config/software";
  std::string error;
  auto held = kv::image::ChangeLock::Acquire(state_, false, {}, error);
  ASSERT_NE(held, nullptr) << error;
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  pid_t child = fork();
  if (child == 0) {
    CompanionLibrary dravello("dravello");
    auto set = dravello.get<SetRegValueProc>("SetRegValue");
    char text[512] = {};
    if (KvOpenImage(state_.c_str(), text, sizeof text) != 1) _exit(3);
    (void)!write(started[1], "x", 1);
    int32_t done = set(kHkeyLocalMachine, "SOFTWARE|Waited", "V", "x", 1);
    KvCloseImage();
    _exit(done == 1 ? 0 : 4);
  }
  char byte;
  ASSERT_EQ(read(started[0], &byte, 1), 1);
  EXPECT_EQ(HiveDump(software).find("[\\Waited]"), std::string::npos) << "written while another held the lock";
  std::vector<std::string> written;
  EXPECT_TRUE(held->release(written, error)) << error;
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(HiveDump(software).find("[\\Waited]"), std::string::npos) << HiveDump(software);
  close(started[0]);
  close(started[1]);
}

// A changing session killed at any point leaves every hive readable and
// either as it was or as the finished session leaves it.
TEST_F(WindowsDisk, AKilledSessionLeavesEachHiveOldOrNew) {
  writeFile("change.reg",
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n"
            "\"Added\"=\"C:\\\\added.exe\"\r\n\r\n[HKEY_CURRENT_USER\\Software\\Vendor]\r\n\"N\"=dword:00000005\r\n"
            "\r\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\r\n");
  std::string reg = (scratch_.path() / "change.reg").string();
  ASSERT_EQ(onDisk({"image", "show"}).status, 0);
  std::map<std::string, std::string> before = HiveDumps(tree_);
  fs::copy(tree_, scratch_.path() / "original", fs::copy_options::recursive);
  // The hives as a whole session leaves them, from a copy of the tree.
  fs::path finished = scratch_.path() / "finished";
  fs::copy(tree_, finished, fs::copy_options::recursive);
  ASSERT_EQ(kelvorn({"image", "import-reg", reg, "--windows", finished.string(), "--state",
                     (scratch_.path() / "finished-state").string()}).status, 0);
  std::map<std::string, std::string> after = HiveDumps(finished);
  ASSERT_NE(after, before);

  unsigned seed = 1;
  for (int round = 0; round < 12; ++round) {
    // Anywhere from the start to past the end of the session.
    KilledAfter({"image", "import-reg", reg, "--windows", tree_.string(), "--state", state_.string()},
                static_cast<useconds_t>(rand_r(&seed) % 60000));
    std::map<std::string, std::string> now = HiveDumps(tree_);
    for (const auto& [hive, dump] : now) {
      EXPECT_EQ(dump.rfind("unreadable", 0), std::string::npos) << "round " << round << ": " << hive;
      EXPECT_TRUE(dump == before.at(hive) || dump == after.at(hive)) << "round " << round << ": " << hive << "\n" << dump;
    }
    // Put the tree back for the next round (the state keeps its record).
    if (now != before) {
      for (const auto& [hive, dump] : now)
        if (dump != before.at(hive)) fs::copy_file(scratch_.path() / "original" / hive, tree_ / hive,
                                                   fs::copy_options::overwrite_existing);
    }
  }
  // The state folder still works and takes the hives as they are.
  CommandRun done = onDisk({"image", "import-reg", reg});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(HiveDumps(tree_), after);
}

// A run of the command on a copy of the tree (sample worms, the demo's
// infected registry) killed with SIGKILL at `rounds` points spread over the
// time a whole run takes: every hive stays readable and either as it was or
// as the whole run leaves it, and the journal stays one that undo can use:
// it puts the session back, or says why not (a session that never ended
// wants --force), and forced it gives back the tree as it was.
void KillAtPointsOfARun(const fs::path& scratch, const std::vector<std::string>& verb, int rounds) {
  fs::path original = scratch / "original";
  LayWindowsTree(original);
  ASSERT_EQ(RunProgram("kvgen", {"sample", (original / "WINDOWS" / "system32").string(), "--signatures",
                                 std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"},
                       scratch).status, 0);
  ASSERT_EQ(RunProgram("kelvorn", {"image", "import-reg", std::string(KELVORN_SOURCE_DIR) + "/data/demo/infected.reg",
                                   "--windows", original.string(), "--state", (scratch / "original-state").string()},
                       scratch).status, 0);
  std::map<std::string, std::string> before = HiveDumps(original);
  std::map<std::string, std::string> filesBefore = TreeFiles(original);
  auto run = [&](const fs::path& tree, const fs::path& state) {
    std::vector<std::string> arguments = verb;
    arguments.insert(arguments.end(), {"--windows", tree.string(), "--state", state.string()});
    return arguments;
  };
  // The whole run, on a copy of its own, gives "after" and how long it takes.
  fs::path finished = scratch / "finished";
  fs::copy(original, finished, fs::copy_options::recursive);
  auto start = std::chrono::steady_clock::now();
  CommandRun whole = RunProgram("kelvorn", run(finished, scratch / "finished-state"), scratch);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_LE(whole.status, 1) << whole.err;
  std::map<std::string, std::string> after = HiveDumps(finished);
  ASSERT_NE(after, before);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::path tree = scratch / ("round" + std::to_string(round)), state = tree.string() + "-state";
    fs::copy(original, tree, fs::copy_options::recursive);
    KilledAfter(run(tree, state), static_cast<useconds_t>(took * (2 * round + 1) / (2 * rounds)));
    for (const auto& [hive, dump] : HiveDumps(tree)) {
      EXPECT_EQ(dump.rfind("unreadable", 0), std::string::npos) << hive;
      EXPECT_TRUE(dump == before.at(hive) || dump == after.at(hive)) << hive << "\n" << dump;
    }
    auto onTree = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.end(), {"--windows", tree.string(), "--state", state.string()});
      return RunProgram("kelvorn", arguments, scratch);
    };
    CommandRun undo = onTree({"journal", "undo", "1"});
    bool noSession = undo.err.find("has no journal session 1") != std::string::npos;
    if (undo.status != 0 && !noSession) {
      EXPECT_TRUE(undo.contains("--force")) << "an undo that leaves items alone says why:\n" << undo.out << undo.err;
      undo = onTree({"journal", "undo", "1", "--force"});
      EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    }
    EXPECT_EQ(Differences(HiveDumps(tree), before), std::vector<std::string>{}) << undo.out << undo.err;
    std::vector<std::string> files = Differences(TreeFiles(tree), filesBefore);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& file) { return before.count(file) != 0; }),
                files.end());
    EXPECT_EQ(files, std::vector<std::string>{}) << "every file but the hives is back byte for byte";
  }
}

TEST_F(WindowsDisk, AKilledCleanLeavesHivesOldOrNewAndAJournalUndoCanUse) {
  KillAtPointsOfARun(scratch_.path(), {"scan", "--clean", "-r", "C:\\"}, 4);
}

TEST_F(WindowsDisk, AKilledRepairLeavesHivesOldOrNewAndAJournalUndoCanUse) {
  KillAtPointsOfARun(scratch_.path(), {"repair", "C:\\WINDOWS\\system32\\KVSMP10.EXE", "--worm-id", "30000"}, 4);
}

// Every hive of a Windows 7 tree (LayWindows7Tree) as its own reader dumps it.
std::map<std::string, std::string> Hive7Dumps(const fs::path& tree) {
  std::map<std::string, std::string> dumps;
  for (const char* hive : {"Windows/System32/config/SYSTEM", "Windows/System32/config/SOFTWARE",
                           "Windows/System32/config/SAM", "Windows/System32/config/SECURITY",
                           "Windows/System32/config/DEFAULT", "Users/Alice/NTUSER.DAT",
                           "Users/Alice/AppData/Local/Microsoft/Windows/UsrClass.dat"})
    dumps[hive] = HiveDump(tree / hive);
  return dumps;
}

// A Windows 7 tree: hives under Windows\System32\config and the profile
// under Users through ProfileList, the whole road from scan to undo.
TEST_F(WindowsDisk, AWindows7TreeGoesTheWholeRoad) {
  fs::path tree = layWindows7();
  CommandRun show = onWindows7({"image", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  for (const std::string& line :
       {std::string("Windows 7 Professional 6.1.7601 Service Pack 1"), std::string("Architecture:       x64"),
        std::string("System directory:   C:\\Windows\\System32"),
        "User:               Alice (" + std::string(kTree7UserSid) + ")",
        std::string("Drive D:            not present")})
    EXPECT_TRUE(show.contains(line)) << line << "\n" << show.out;

  ASSERT_EQ(RunProgram("kvgen", {"sample", (tree / "Windows" / "System32").string(), "--signatures",
                                 std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"},
                       scratch_.path()).status, 0);
  ASSERT_EQ(onWindows7({"image", "import-reg", std::string(KELVORN_SOURCE_DIR) + "/data/demo/infected.reg"}).status, 0);
  std::map<std::string, std::string> hivesBefore = Hive7Dumps(tree);
  std::map<std::string, std::string> filesBefore = TreeFiles(tree);
  // The demo's HKEY_CURRENT_USER entry went into Alice's own hive.
  EXPECT_NE(hivesBefore["Users/Alice/NTUSER.DAT"].find("\"Updater\""), std::string::npos);

  CommandRun scan = onWindows7({"scan", "-r", "C:\\"});
  EXPECT_EQ(scan.status, 1) << scan.err;
  EXPECT_EQ(Differences(TreeFiles(tree), filesBefore), std::vector<std::string>{}) << "a scan writes nothing";

  CommandRun repaired = onWindows7({"repair", "C:\\Windows\\System32\\KVSMP10.EXE", "--worm-id", "30000"});
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_EQ(Hive7Dumps(tree)["Users/Alice/NTUSER.DAT"].find("\"Updater\""), std::string::npos)
      << "the repair took the user's Run entry out of her hive";

  CommandRun cleaned = onWindows7({"scan", "--clean", "--json", "-r", "C:\\"});
  EXPECT_EQ(cleaned.status, 1) << cleaned.err;
  nlohmann::json summary = nlohmann::json::parse(cleaned.lines().back())["summary"];
  EXPECT_GE(summary["infected"], 8) << cleaned.out;
  EXPECT_EQ(summary["not_cleaned"], 0) << cleaned.out;
  std::string software = Hive7Dumps(tree)["Windows/System32/config/SOFTWARE"];
  EXPECT_EQ(software.find("KVSMP10"), std::string::npos) << software;
  EXPECT_LT(TreeFiles(tree).size(), filesBefore.size());

  // Undone newest first: the tree is as before, hive for hive and file for file.
  for (int64_t session : {summary["journal_session"].get<int64_t>(), int64_t{1}}) {
    CommandRun undone = onWindows7({"journal", "undo", std::to_string(session)});
    EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  }
  EXPECT_EQ(Differences(Hive7Dumps(tree), hivesBefore), std::vector<std::string>{});
  std::vector<std::string> files = Differences(TreeFiles(tree), filesBefore);
  std::erase_if(files, [&](const std::string& file) { return hivesBefore.count(file) != 0; });
  EXPECT_EQ(files, std::vector<std::string>{});
}

// Only the system drive is on the disk: the other letters Windows gave out
// (MountedDevices) are named, and paths on them refused as such.
TEST_F(WindowsDisk, OtherDrivesOfTheSystemAreNamedNotGuessed) {
  fs::path tree = layWindows7();
  CommandRun show = onWindows7({"image", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.contains("Drive C:            " + fs::canonical(tree).string())) << show.out;
  EXPECT_TRUE(show.contains("Drive D:            not present (another volume of this Windows system)")) << show.out;
  EXPECT_FALSE(show.contains("Drive E:")) << show.out;

  struct Case {
    const char* name;
    const char* path;
    const char* says;
  };
  for (const Case& c : {Case{"a drive MountedDevices names", "D:\\data", "another volume of this Windows system"},
                        Case{"a drive it does not name", "E:\\data", "has no drive E:"}}) {
    SCOPED_TRACE(c.name);
    CommandRun scan = onWindows7({"scan", c.path});
    EXPECT_EQ(scan.status, 2) << scan.out;
    EXPECT_NE((scan.out + scan.err).find(c.says), std::string::npos) << scan.out << scan.err;
  }
}

// An NTFS file system in a sparse file, made with mkntfs and mounted with
// ntfs-3g for the test; skipped (with the reason) where that is impossible.
class NtfsVolume {
 public:
  NtfsVolume(const fs::path& scratch, bool readOnly = false) : image_(scratch / "ntfs.img"), mount_(scratch / "ntfs") {
    if (geteuid() != 0) {
      why_ = "mounting an NTFS volume needs root";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no usable /dev/fuse (FUSE is not available here)";
      return;
    }
    if (std::system("command -v mkntfs >/dev/null 2>&1 && command -v ntfs-3g >/dev/null 2>&1") != 0) {
      why_ = "mkntfs or ntfs-3g is not installed (package ntfs-3g)";
      return;
    }
    fs::create_directories(mount_);
    {
      std::ofstream sparse(image_, std::ios::binary);
    }
    fs::resize_file(image_, 16u << 20);
    std::string make = "mkntfs -F -Q -q '" + image_.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "mkntfs could not make a file system in " + image_.string();
      return;
    }
    std::string mount = "ntfs-3g " + std::string(readOnly ? "-o ro " : "") + "'" + image_.string() + "' '" +
                        mount_.string() + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
      why_ = "ntfs-3g could not mount the volume (FUSE refused)";
      return;
    }
    mounted_ = true;
  }
  ~NtfsVolume() {
    if (mounted_) std::system(("fusermount -u '" + mount_.string() + "' >/dev/null 2>&1 || umount '" +
                               mount_.string() + "' >/dev/null 2>&1").c_str());
  }
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& root() const { return mount_; }
  const fs::path& file() const { return image_; }
  // Remounted read-only.
  bool remountReadOnly() {
    std::system(("fusermount -u '" + mount_.string() + "' >/dev/null 2>&1").c_str());
    mounted_ = std::system(("ntfs-3g -o ro '" + image_.string() + "' '" + mount_.string() + "' >/dev/null 2>&1").c_str()) == 0;
    return mounted_;
  }

 private:
  fs::path image_, mount_;
  bool mounted_ = false;
  std::string why_;
};

// An extended attribute as getfattr shows it in hex ("" when absent).
std::string Getfattr(const fs::path& file, const std::string& name) {
  std::string command = "getfattr --absolute-names -e hex -n " + name + " '" + file.string() + "' 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return "";
  std::string value = text.substr(at + name.size() + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

class NtfsDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = std::make_unique<NtfsVolume>(scratch_.path());
    if (!volume_->mounted()) GTEST_SKIP() << "skipped: " << volume_->why();
    LayWindowsTree(volume_->root());
    state_ = scratch_.path() / "state";
  }
  CommandRun onDisk(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--windows", volume_->root().string(), "--state", state_.string()});
    return RunProgram("kelvorn", arguments, scratch_.path());
  }

  void writeReg() {
    std::ofstream(scratch_.path() / "change.reg", std::ios::binary)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Moved]\r\n\"A\"=\"1\"\r\n";
  }

  TempDir scratch_;
  std::unique_ptr<NtfsVolume> volume_;
  fs::path state_;
};

TEST_F(NtfsDisk, CleanedAndUndoneOnTheVolume) {
  fs::path tree = volume_->root();
  ASSERT_EQ(RunProgram("kvgen", {"sample", (tree / "WINDOWS" / "system32").string(), "--signatures",
                                 std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"},
                       scratch_.path()).status, 0);
  ASSERT_EQ(onDisk({"image", "import-reg", std::string(KELVORN_SOURCE_DIR) + "/data/demo/infected.reg"}).status, 0);
  std::map<std::string, std::string> hivesBefore = HiveDumps(tree);
  std::map<std::string, std::string> filesBefore = TreeFiles(tree);

  CommandRun cleaned = onDisk({"scan", "--clean", "--json", "-r", "C:\\"});
  EXPECT_EQ(cleaned.status, 1) << cleaned.err;
  nlohmann::json summary = nlohmann::json::parse(cleaned.lines().back())["summary"];
  EXPECT_GE(summary["infected"], 8) << cleaned.out;
  EXPECT_EQ(HiveDumps(tree)["WINDOWS/system32/config/software"].find("worm"), std::string::npos);
  EXPECT_LT(TreeFiles(tree).size(), filesBefore.size());
  EXPECT_FALSE(fs::exists(tree / "registry.db")) << "the state stays off the volume";

  CommandRun undone = onDisk({"journal", "undo", std::to_string(summary["journal_session"].get<int64_t>())});
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_EQ(Differences(HiveDumps(tree), hivesBefore), std::vector<std::string>{});
  EXPECT_EQ(Differences(TreeFiles(tree), filesBefore), std::vector<std::string>{"WINDOWS/system32/config/software"});
}

TEST_F(NtfsDisk, AttributesAndShortNamesAreTheVolumesOwn) {
  fs::path tree = volume_->root();
  fs::path file = tree / "WINDOWS" / "hidden.txt";
  std::ofstream(file) << "x";
  ASSERT_EQ(std::system(("setfattr -h -n system.ntfs_attrib_be -v 0x00000022 '" + file.string() + "'").c_str()), 0);
  fs::create_directories(tree / "Program Files" / "Long Folder Name");
  ASSERT_EQ(std::system(("setfattr -n system.ntfs_dos_name -v LONGFO~7 '" + (tree / "Program Files" / "Long Folder Name").string() + "'").c_str()), 0);
  ASSERT_EQ(onDisk({"image", "show"}).status, 0);

  char error[512] = {};
  ASSERT_EQ(KvOpenImage(state_.c_str(), error, sizeof error), 1) << error;
  kv::image::Image* image = kv::image::Current();
  ASSERT_NE(image, nullptr);
  // Hidden and archive, as the volume has them (no metadata.db row).
  EXPECT_EQ(kv::image::FileAttributes(*image, "C:\\WINDOWS\\hidden.txt"), 0x22u);
  // Set through the host kit: the volume's own attribute changes.
  EXPECT_TRUE(kv::image::SetFileAttributes(*image, "C:\\WINDOWS\\hidden.txt", 0x20));
  EXPECT_EQ(Getfattr(file, "system.ntfs_attrib_be"), "0x00000020");
  // The volume's own short name finds the folder; the one the name alone
  // would give does not.
  EXPECT_TRUE(kv::image::PathExists(*image, "C:\\Program Files\\LONGFO~7"));
  EXPECT_FALSE(kv::image::PathExists(*image, "C:\\Program Files\\LONGFO~1"));
  // A second name of a file on the volume shares its attributes, as on Windows.
  fs::create_hard_link(file, tree / "WINDOWS" / "second.txt");
  EXPECT_TRUE(kv::image::SetFileAttributes(*image, "C:\\WINDOWS\\second.txt", 0x21));
  EXPECT_EQ(Getfattr(file, "system.ntfs_attrib_be"), "0x00000021");
  KvCloseImage();
}

TEST_F(NtfsDisk, AReadOnlyMountIsReported) {
  ASSERT_EQ(onDisk({"image", "show"}).status, 0);
  ASSERT_TRUE(volume_->remountReadOnly());
  CommandRun show = onDisk({"image", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.err.find("mounted read-only"), std::string::npos) << show.err;
  CommandRun clean = onDisk({"scan", "--clean", "-r", "C:\\"});
  EXPECT_EQ(clean.status, 2);
  EXPECT_NE(clean.err.find("mounted read-only"), std::string::npos) << clean.err;
}

// The default state folder of an NTFS volume is named after its serial
// number, so the disk keeps its journal wherever it is mounted; one made
// before, named after the mount, stays in use.
TEST_F(NtfsDisk, TheDefaultStateFolderFollowsTheVolume) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  std::string before = saved ? saved : "";
  auto showDefault = [&](const fs::path& tree) {
    return RunProgram("kelvorn", {"image", "show", "--windows", tree.string()}, scratch_.path());
  };
  // A folder named after the mount, from before.
  setenv("XDG_STATE_HOME", (scratch_.path() / "old-xdg").c_str(), 1);
  fs::path byPath = kv::image::PathKeyedStateFolder(volume_->root());
  ASSERT_EQ(RunProgram("kelvorn", {"image", "attach", byPath.string(), "--windows", volume_->root().string()},
                       scratch_.path()).status, 0);
  CommandRun kept = showDefault(volume_->root());
  EXPECT_TRUE(kept.contains("Image:              " + byPath.string())) << kept.out << kept.err;

  // A new one: the serial number from the boot sector, read here on its own.
  setenv("XDG_STATE_HOME", (scratch_.path() / "xdg").c_str(), 1);
  std::string boot = ReadWholeFile(volume_->file()).substr(0, 512);
  uint64_t serial;
  std::memcpy(&serial, boot.data() + 0x48, sizeof serial);
  char name[32];
  std::snprintf(name, sizeof name, "ntfs-%016llx", static_cast<unsigned long long>(serial));
  fs::path byVolume = scratch_.path() / "xdg" / "kelvorn" / "disks" / name;
  CommandRun first = showDefault(volume_->root());
  EXPECT_TRUE(first.contains("Image:              " + byVolume.string())) << first.out << first.err;
  writeReg();
  ASSERT_EQ(RunProgram("kelvorn", {"image", "import-reg", (scratch_.path() / "change.reg").string(), "--windows",
                                   volume_->root().string()}, scratch_.path()).status, 0);
  // Mounted elsewhere: the same state, now over the new mount point.
  fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(std::system(("fusermount -u '" + volume_->root().string() + "' && ntfs-3g '" + volume_->file().string() +
                         "' '" + elsewhere.string() + "'").c_str()), 0);
  CommandRun moved = showDefault(elsewhere);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(moved.contains("Image:              " + byVolume.string())) << moved.out;
  EXPECT_TRUE(moved.contains("Windows tree:       " + elsewhere.string())) << moved.out;
  EXPECT_TRUE(moved.contains("Drive C:            " + elsewhere.string())) << moved.out;
  CommandRun exported = RunProgram("kelvorn", {"image", "export-reg", "HKLM\\SOFTWARE\\Moved", "-o", "-",
                                               "--regedit4", "--windows", elsewhere.string()}, scratch_.path());
  EXPECT_NE(exported.out.find("\"A\"=\"1\""), std::string::npos) << exported.out << exported.err;
  std::system(("fusermount -u '" + elsewhere.string() + "'; ntfs-3g '" + volume_->file().string() + "' '" +
               volume_->root().string() + "'").c_str());
  if (saved) setenv("XDG_STATE_HOME", before.c_str(), 1);
  else unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace kv::test
