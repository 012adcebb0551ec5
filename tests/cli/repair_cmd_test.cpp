// `kelvorn repair` and `kelvorn journal list|show|undo` as a user runs them:
// the built command on images made here, the registry compared as exported
// .reg text before the repair and after its undo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/image_builder.h"  // TempDir

namespace fs = std::filesystem;

namespace {

struct KelvornRun {
  int status = -1;
  std::string out;
  std::string err;
  bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs BUILD/bin/kelvorn with the arguments, without a shell and without
// KELVORN_IMAGE unless image is given.
KelvornRun Kelvorn(const std::vector<std::string>& arguments, const fs::path& scratch, const std::string& image = "") {
  fs::path outFile = scratch / "stdout.txt";
  fs::path errFile = scratch / "stderr.txt";
  std::string program = std::string(KELVORN_BIN_DIR) + "/kelvorn";
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (image.empty()) {
      unsetenv("KELVORN_IMAGE");
    } else {
      setenv("KELVORN_IMAGE", image.c_str(), 1);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  KelvornRun run;
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadAll(outFile);
  run.err = ReadAll(errFile);
  return run;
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

class RepairCommand : public ::testing::Test {
 protected:
  // An image as a user makes it (`image init`, with its default registry),
  // infected through a .reg file.
  void SetUp() override {
    dir = (scratch.path() / "image").string();
    ASSERT_EQ(Kelvorn({"image", "init", dir}, scratch.path()).status, 0);
    fs::create_directories(fs::path(dir) / "C" / "WINDOWS" / "system32");
    std::ofstream(fs::path(dir) / "C" / "WINDOWS" / "system32" / "worm.exe") << "MZ";
    Write("infected.reg", kInfected);
    ASSERT_EQ(Kelvorn({"image", "import-reg", dir, (scratch.path() / "infected.reg").string()}, scratch.path()).status,
              0);
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream out(scratch.path() / name, std::ios::binary);
    out << text;
  }

  // The whole registry as .reg text, UTF-16 turned into 8-bit text (every
  // character here is ASCII).
  std::string Export() {
    fs::path file = scratch.path() / "export.reg";
    KelvornRun run = Kelvorn({"image", "export-reg", dir, "-o", file.string()}, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::string bytes = ReadAll(file), text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return text;
  }

  bool Exists(const std::string& relative) { return fs::exists(fs::path(dir) / relative); }

  kv::test::TempDir scratch;
  std::string dir;
};

TEST_F(RepairCommand, RepairShowAndUndoRoundTrip) {
  std::string before = Export();
  KelvornRun repair = Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir},
                       scratch.path());
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(repair.has("C:\\WINDOWS\\system32\\worm.exe: system repaired, startup references swept (2000)")) << repair.out;
  EXPECT_TRUE(repair.has("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run \"worm\": deleted "
                         "(was REG_SZ \"C:\\WINDOWS\\system32\\worm.exe /s\")"))
      << repair.out;
  EXPECT_TRUE(repair.has("\"again\": deleted")) << repair.out;
  EXPECT_TRUE(repair.has("\"Debugger\": deleted")) << repair.out;
  EXPECT_TRUE(repair.has("\"Userinit\": set to REG_SZ \"C:\\WINDOWS\\system32\\userinit.exe,\"")) << repair.out;
  EXPECT_FALSE(repair.has("\"keep\"")) << repair.out;
  EXPECT_FALSE(repair.has(": unchanged")) << "the summary lists changes only";
  EXPECT_TRUE(repair.has("Undo with: kelvorn journal undo 1")) << repair.out;
  std::string repaired = Export();
  EXPECT_NE(repaired, before);
  EXPECT_EQ(repaired.find("worm.exe /s"), std::string::npos);
  EXPECT_TRUE(Exists("C/WINDOWS/system32/worm.exe")) << "the user-mode road leaves the file";

  KelvornRun list = Kelvorn({"journal", "list"}, scratch.path(), dir);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.has("done       repair C:\\WINDOWS\\system32\\worm.exe --worm-id 30000")) << list.out;

  KelvornRun show = Kelvorn({"journal", "show", "1", "--image", dir}, scratch.path());
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.has("Session 1 (done): repair")) << show.out;
  EXPECT_TRUE(show.has("\"worm\": deleted")) << show.out;

  KelvornRun undo = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_TRUE(undo.has(" 0 conflicts, 0 failed.")) << undo.out;
  EXPECT_TRUE(Export() == before) << "the registry differs from its state before the repair";

  KelvornRun again = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.has("already undone")) << again.out;
  KelvornRun listed = Kelvorn({"journal", "list", "--image", dir}, scratch.path());
  EXPECT_TRUE(listed.has("undone")) << listed.out;
}

TEST_F(RepairCommand, UndoLeavesLaterChangesAloneUnlessForced) {
  std::string before = Export();
  ASSERT_EQ(Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir},
                    scratch.path())
                .status,
            0);
  // Someone sets Userinit again after the clean.
  Write("later.reg",
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]\n"
        "\"Userinit\"=\"C:\\\\WINDOWS\\\\system32\\\\userinit.exe,C:\\\\admin.exe\"\n");
  ASSERT_EQ(Kelvorn({"image", "import-reg", dir, (scratch.path() / "later.reg").string()}, scratch.path()).status, 0);

  KelvornRun undo = Kelvorn({"journal", "undo", "1", "--image", dir}, scratch.path());
  EXPECT_EQ(undo.status, 2);
  EXPECT_TRUE(undo.has("\"Userinit\": CONFLICT, left alone")) << undo.out;
  EXPECT_TRUE(undo.has("--force")) << undo.out;
  std::string afterUndo = Export();
  EXPECT_NE(afterUndo.find("C:\\\\admin.exe"), std::string::npos) << "the later change stays";
  EXPECT_NE(afterUndo.find("worm.exe /s"), std::string::npos) << "the other items were restored";

  KelvornRun forced = Kelvorn({"journal", "undo", "1", "--force", "--image", dir}, scratch.path());
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(Export() == before) << "the registry differs from its state before the repair";
}

TEST_F(RepairCommand, WormIdBelowTheSweepsKeepsTheRunValues) {
  KelvornRun repair = Kelvorn({"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "5", "--image", dir},
                       scratch.path());
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(repair.has("system repaired (Winlogon values, debugger hijacks) (1998)")) << repair.out;
  EXPECT_TRUE(repair.has("\"Userinit\": set to")) << repair.out;
  EXPECT_TRUE(repair.has("\"Debugger\": deleted")) << repair.out;
  EXPECT_FALSE(repair.has("\"worm\"")) << repair.out;
  EXPECT_NE(Export().find("worm.exe /s"), std::string::npos);
}

TEST_F(RepairCommand, ErrorsSayWhatFailed) {
  struct Case {
    const char* name;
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
  for (auto& c : cases) {
    for (auto& argument : c.arguments) {
      if (argument == "IMAGE") argument = dir;
    }
    KelvornRun run = Kelvorn(c.arguments, scratch.path());
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
  KelvornRun list = Kelvorn({"journal", "list", "--image", dir}, scratch.path());
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(list.has("No journal sessions")) << list.out;
}

}  // namespace
