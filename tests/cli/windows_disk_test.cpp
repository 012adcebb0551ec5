// A Windows tree (hives written here, filled through hivex) worked on with
// --windows: attach, profile from the hives, scan, clean, undo, every change
// checked in the hive files with a reader of their own; dirty hives and
// read-only disks refused for changes. On an NTFS volume made with mkntfs
// and mounted with ntfs-3g when the machine allows it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/hive_builder.h"
#include "fixtures/image_builder.h"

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

}  // namespace
}  // namespace kv::test
