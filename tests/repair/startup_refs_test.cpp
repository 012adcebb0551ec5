// The startup-reference driver: which forms of the path each case searches,
// which once-only repairs the flags select, and the journal records in order.
#include "repair/startup_refs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"
#include "repair/repair_env.h"

namespace kv::test {
namespace {

using kv::reg::Root;

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The same key as kRun, written with its root as journal records spell it. kRun is used to set
// values, this one to pick out records.
constexpr const char* kRunText = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// deleted is the expectation: true when some form of the case's path must reach this value.
struct RunValue {
  const char* name;
  const char* data;
  bool deleted;
};

// The file and the path are separate so that a case can search for a path that does not exist.
// With a null file nothing is created.
struct FormsCase {
  const char* name;
  const char* file;       // created in the image
  const char* path;       // handed to the driver
  char kind;
  std::vector<RunValue> values;
};

// Which Run values the forms of each path reach: full path, without the
// extension, bare name and bare name without the extension.
TEST(RemoveStartupReferences, FormsOfThePath) {
  // For C:\WINDOWS\system32\WORM.EXE the forms are the path itself, C:\WINDOWS\system32\WORM,
  // WORM.EXE and WORM. A library loses the two forms without extension, so "evil" stays. A program
  // outside the Windows directories loses the two bare names, since the same name there could mean
  // another file. explorer.exe loses them too, although it lies in the Windows directory.
  const FormsCase cases[] = {
      {"program in the system directory", "C:\\WINDOWS\\system32\\WORM.EXE", "C:\\WINDOWS\\system32\\WORM.EXE", 'E',
       {{"full", "C:\\WINDOWS\\SYSTEM32\\WORM.EXE /s", true},
        {"stripped", "c:\\windows\\system32\\worm", true},
        {"bare", "worm.exe", true},
        {"rundll", "rundll32 worm.exe,x", true},
        {"bare stripped", "WORM", true},
        {"other", "C:\\OTHER.EXE", false}}},
      {"library in the system directory", "C:\\WINDOWS\\system32\\EVIL.DLL", "C:\\WINDOWS\\system32\\EVIL.DLL", 'D',
       {{"full", "C:\\WINDOWS\\system32\\evil.dll", true},
        {"bare", "evil.dll", true},
        {"rundll", "rundll32.exe evil.dll,Start", true},
        {"cut", "C:\\WINDOWS\\system32\\evil", false},
        {"bare cut", "evil", false}}},
      {"program elsewhere: no bare names", "C:\\Apps\\WORM.EXE", "C:\\Apps\\WORM.EXE", 'E',
       {{"full", "\"C:\\Apps\\WORM.EXE\" -x", true},
        {"stripped", "C:\\Apps\\WORM", true},
        {"bare", "WORM.EXE", false},
        {"bare stripped", "WORM", false}}},
      {"explorer.exe is never searched by bare name", "C:\\WINDOWS\\explorer.exe", "C:\\WINDOWS\\explorer.exe", 'E',
       {{"full", "C:\\WINDOWS\\EXPLORER.EXE", true},
        {"stripped", "C:\\WINDOWS\\explorer", true},
        {"bare", "explorer.exe", false},
        {"bare stripped", "Explorer", false}}},
      {"long form of a short path", "C:\\Program Files\\Worm App\\worm.exe",
       "C:\\Program Files\\Worm App\\worm.exe", 'E',
       {{"long", "C:\\Program Files\\Worm App\\worm.exe /x", true},
        {"long stripped", "\"C:\\PROGRAM FILES\\WORM APP\\WORM\"", true},
        {"short", "C:\\PROGRA~1\\WORMAP~1\\worm.exe", true},
        {"bare", "worm.exe", false}}},
      {"no backslash: the text itself only", nullptr, "WORM.EXE", 'E',
       {{"same text", "WORM.EXE", true}, {"stripped", "WORM", false}}},
      {"missing file: searched as given", nullptr, "C:\\WINDOWS\\gone.exe", 'E',
       {{"full", "C:\\WINDOWS\\GONE.EXE", true}, {"bare", "gone.exe", true}, {"other", "gone2.exe", false}}},
  };
  for (const auto& c : cases) {
    ImageBuilder image;
    if (c.file != nullptr) image.file(c.file, "MZ");
    // Short names are given only to the case that needs them. They make
    // C:\PROGRA~1\WORMAP~1\worm.exe and the long path two spellings of one file, and a Run value
    // in either spelling must go.
    if (c.file != nullptr && std::string(c.file).find("Program Files") != std::string::npos) {
      image.shortName("C:\\Program Files", "PROGRA~1");
      image.shortName("C:\\Program Files\\Worm App", "WORMAP~1");
    }
    RepairEnv env(image);
    for (const auto& value : c.values) env.setText(Root::LocalMachine, kRun, value.name, value.data);

    env.begin();
    // Only the Run bit is passed, so the other startup locations play no part in the result.
    kv::repair::RemoveStartupReferences(env.context(), env.context().files, c.path, kv::repair::kRefRun, c.kind);

    std::vector<std::string> expectedRecords;
    for (const auto& value : c.values) {
      EXPECT_EQ(env.hasValue(Root::LocalMachine, kRun, value.name), !value.deleted) << c.name << ": " << value.name;
    }
    size_t runRecords = 0;
    for (const auto& line : env.recordLines()) {
      // Keeps records that begin with this key's text. The driver also has repairs that run
      // whatever the flags are, and their records must not be counted.
      if (line.rfind(std::string("V ") + kRunText + "|", 0) == 0) ++runRecords;
    }
    size_t deletions = std::count_if(c.values.begin(), c.values.end(), [](const RunValue& v) { return v.deleted; });
    // Each deleted value must be recorded exactly once, although several forms are searched. In
    // the first case five of the six values go, so five records are expected.
    EXPECT_EQ(runRecords, deletions) << c.name;
  }
}

// Deletions are recorded in the order the forms are searched: full path,
// without extension, bare name, bare name without extension.
TEST(RemoveStartupReferences, RecordsFollowTheOrderOfTheForms) {
  ImageBuilder image;
  image.file("C:\\WINDOWS\\system32\\WORM.EXE", "MZ");
  RepairEnv env(image);
  // The values are set in the reverse of the expected order, and each fits just one form. The
  // order of the records can therefore come only from the order of the searches, not from the
  // order in the key.
  env.setText(Root::LocalMachine, kRun, "bare stripped", "WORM");
  env.setText(Root::LocalMachine, kRun, "bare", "worm.exe");
  env.setText(Root::LocalMachine, kRun, "stripped", "C:\\WINDOWS\\system32\\worm");
  env.setText(Root::LocalMachine, kRun, "full", "C:\\WINDOWS\\system32\\worm.exe -s");

  env.begin();
  kv::repair::RemoveStartupReferences(env.context(), env.context().files, "C:\\WINDOWS\\system32\\WORM.EXE",
                                      kv::repair::kRefRun, 'E');
  std::vector<std::string> run;
  for (const auto& line : env.recordLines()) {
    if (line.find(kRunText) != std::string::npos) run.push_back(line);
  }
  const std::string prefix = std::string("V ") + kRunText + "|";
  EXPECT_EQ(run, (std::vector<std::string>{prefix + "full", prefix + "stripped", prefix + "bare",
                                           prefix + "bare stripped"}));
}

// On the NT family every WIN.INI location bit resets the user's load and run
// values once per pass: the number of records counts the passes.
struct PassCase {
  // Each repair records two values, load and run, so a case expects passes * repeats * 2 lines.
  const char* name;
  const char* file;
  const char* path;
  char kind;
  uint32_t flags;
  size_t passes;
  size_t repeats;  // WIN.INI repairs per pass
};

TEST(RemoveStartupReferences, LocationPassesPerForm) {
  // The path as given and the working path are searched in separate passes, so even a name without
  // a backslash takes 2. The form without extension makes 3 for a program elsewhere, and the two
  // bare names make 5 in the system directory. A library has the first two passes and its bare
  // name, which is 3. Several WIN.INI bits do not add passes but repeat the repair within each.
  const PassCase cases[] = {
      {"program in the system directory", "C:\\WINDOWS\\system32\\WORM.EXE", "C:\\WINDOWS\\system32\\WORM.EXE", 'E',
       kv::repair::kRefWinIniLoadRun, 5, 1},
      {"library in the system directory", "C:\\WINDOWS\\system32\\EVIL.DLL", "C:\\WINDOWS\\system32\\EVIL.DLL", 'D',
       kv::repair::kRefWinIniLoadRun, 3, 1},
      {"program elsewhere", "C:\\Apps\\WORM.EXE", "C:\\Apps\\WORM.EXE", 'E', kv::repair::kRefWinIniLoadRun, 3, 1},
      {"explorer in the Windows directory", "C:\\WINDOWS\\explorer.exe", "C:\\WINDOWS\\explorer.exe", 'E',
       kv::repair::kRefWinIniLoadRun, 3, 1},
      {"no backslash", nullptr, "WORM.EXE", 'E', kv::repair::kRefWinIniLoadRun, 2, 1},
      {"three WIN.INI bits", "C:\\Apps\\WORM.EXE", "C:\\Apps\\WORM.EXE", 'E',
       kv::repair::kRefWinIniLoadRun | kv::repair::kRefWinIniLoadRun2 | kv::repair::kRefWinIniLoadRun3, 3, 3},
      {"other kind behaves like a program", "C:\\WINDOWS\\WORM.SCR", "C:\\WINDOWS\\WORM.SCR", 'Q',
       kv::repair::kRefWinIniLoadRun, 5, 1},
  };
  const std::string windowsText = "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
  for (const auto& c : cases) {
    ImageBuilder image;
    if (c.file != nullptr) image.file(c.file, "MZ");
    RepairEnv env(image);
    env.begin();
    kv::repair::RemoveStartupReferences(env.context(), env.context().files, c.path, c.flags, c.kind);
    std::vector<std::string> expected;
    // With three passes and three WIN.INI bits this loop runs nine times and expects 18 lines. A
    // program in the system directory with one bit gets five rounds and 10 lines.
    for (size_t i = 0; i < c.passes * c.repeats; ++i) {
      expected.push_back("V " + windowsText + "|load");
      expected.push_back("V " + windowsText + "|run");
    }
    std::vector<std::string> got;
    for (const auto& line : env.recordLines()) {
      // Other repairs may record as well, so only lines for this key are compared.
      if (line.find(windowsText) != std::string::npos) got.push_back(line);
    }
    EXPECT_EQ(got, expected) << c.name;
  }
}

// On the older family the WIN.INI passes edit the file, one form per pass.
TEST(RemoveStartupReferences, OlderFamilyTakesEveryFormOutOfWinIni) {
  ImageBuilder image;
  // Platform 1 selects the older family, where load and run live in the file WIN.INI and not in
  // the registry.
  image.editProfile([](kv::image::Profile& profile) { profile.platformId = 1; });
  image.file("C:\\WINDOWS\\WORM.EXE", "MZ");
  // The line holds each of the four forms once, divided by a space, a semicolon and quotes, plus
  // one program that must stay.
  image.file("C:\\WINDOWS\\WIN.INI",
             "[windows]\r\nrun=worm.exe C:\\WINDOWS\\WORM.EXE;c:\\windows\\worm \"WORM\" keep.exe\r\n");
  RepairEnv env(image);
  env.begin();
  kv::repair::RemoveStartupReferences(env.context(), env.context().files, "C:\\WINDOWS\\WORM.EXE",
                                      kv::repair::kRefWinIniLoadRun, 'E');
  char run[1024] = "";
  // Reads the line back through the same profile interface a program would use. The empty default
  // means that a lost entry would fail the comparison below.
  GetPrivateProfileString("windows", "run", "", run, sizeof run, "WIN.INI");
  // All four forms are gone, while the semicolon and the empty pair of quotes remain. The program
  // that was kept comes back in upper case, so the repair rewrites the whole line and not just the
  // matches.
  EXPECT_STREQ(run, ";\"\" KEEP.EXE");
  EXPECT_TRUE(env.recordLines().empty()) << "INI edits are not journalled";
}

TEST(RemoveStartupReferences, SystemIniBitsTwicePerPass) {
  ImageBuilder image;
  image.file("C:\\Apps\\WORM.EXE", "MZ");
  RepairEnv env(image);
  env.begin();
  // Both bits select the same repair, and each one runs it, so the value is recorded twice in
  // every pass.
  kv::repair::RemoveStartupReferences(env.context(), env.context().files, "C:\\Apps\\WORM.EXE",
                                      kv::repair::kRefSystemIniShell | kv::repair::kRefSystemIniShell2, 'E');
  size_t shellRecords = 0;
  for (const auto& line : env.recordLines()) {
    if (line == "V HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon|Shell") ++shellRecords;
  }
  EXPECT_EQ(shellRecords, 3u * 2u);  // three passes, two repairs each
  // The location repair writes this spelling in capitals. The once-only Shell repair writes
  // "Explorer.exe", so the letter case shows which of the two set the value.
  EXPECT_EQ(env.text(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell"),
            "EXPLORER.EXE");
}

// Within a pass the location repairs run in ascending bit order: SYSTEM.INI
// (0x8), WIN.INI (0x10), RunServices, RunOnce, Run, WIN.INI again (0x100) and
// SYSTEM.INI again (0x400). The Run values go in the first pass; the INI resets
// of the NT family repeat in every pass.
TEST(RemoveStartupReferences, LocationRepairsRunInAscendingBitOrder) {
  ImageBuilder image;
  image.file("C:\\Apps\\WORM.EXE", "MZ");
  RepairEnv env(image);
  const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\";
  // One matching value in each of the three keys, all by full path, so the first pass deletes them
  // and later passes find nothing there to record.
  env.setText(Root::LocalMachine, base + "Run", "run", "C:\\Apps\\WORM.EXE");
  env.setText(Root::LocalMachine, base + "RunOnce", "once", "C:\\Apps\\WORM.EXE");
  env.setText(Root::LocalMachine, base + "RunServices", "svc", "C:\\Apps\\WORM.EXE");
  env.begin();
  using namespace kv::repair;
  // All seven location bits are combined, so their order in this expression has no effect and the
  // driver alone decides the sequence.
  RemoveStartupReferences(env.context(), env.context().files, "C:\\Apps\\WORM.EXE",
                          kRefSystemIniShell | kRefWinIniLoadRun | kRefRunServices | kRefRunOnce | kRefRun |
                              kRefWinIniLoadRun2 | kRefSystemIniShell2,
                          'E');
  const std::string shell = "V HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon|Shell";
  const std::string windows = "V HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows|";
  const std::string machine = "V HKEY_LOCAL_MACHINE\\" + base;
  // The first pass gives nine lines: one for the shell, two for WIN.INI, three deletions, two for
  // WIN.INI again and one for the shell again.
  std::vector<std::string> expected = {shell,
                                       windows + "load",
                                       windows + "run",
                                       machine + "RunServices|svc",
                                       machine + "RunOnce|once",
                                       machine + "Run|run",
                                       windows + "load",
                                       windows + "run",
                                       shell};
  // The second pass on the working path and the pass without ".EXE".
  for (int pass = 0; pass < 2; ++pass) {
    // The same sequence without the three deletions. Two such passes add 12 lines, for 21 in all.
    for (const std::string& line : {shell, windows + "load", windows + "run", windows + "load", windows + "run", shell}) {
      expected.push_back(line);
    }
  }
  std::vector<std::string> got;
  for (const auto& line : env.recordLines()) {
    // The windows prefix ends in a bar, so it matches values of that very key. The machine prefix
    // stops before the key name and so takes in Run, RunOnce and RunServices.
    if (line == shell || line.rfind(windows, 0) == 0 || line.rfind(machine, 0) == 0) got.push_back(line);
  }
  EXPECT_EQ(got, expected);
}

// Which once-only repair each bit selects, and the kinds that gate Uninstall
// (programs) and Notify (libraries). changed lists what the call repaired:
// U Userinit, S Shell, T Taskman, D debugger, I Uninstall entry, N Notify entry.
TEST(RemoveStartupReferences, OnceOnlyBitsSelectTheirRepairs) {
  using namespace kv::repair;
  // Each case sets up all six targets but names only those that may change, so a repair that runs
  // without its bit fails the test just as a missing one does.
  struct Case {
    const char* name;
    uint32_t flags;
    char kind;
    std::string changed;
  } cases[] = {
      {"no bits", 0, 'E', ""},
      {"userinit", kRefUserinit, 'E', "U"},
      {"shell", kRefShell, 'E', "S"},
      {"taskman", kRefTaskman, 'E', "T"},
      {"debuggers", kRefDebuggers, 'E', "D"},
      {"uninstall for a program", kRefUninstall, 'E', "I"},
      {"uninstall for kind X", kRefUninstall, 'X', "I"},
      {"no uninstall for a library", kRefUninstall, 'D', ""},
      {"no uninstall for another kind", kRefUninstall, 'Q', ""},
      {"notify for a library", kRefNotify, 'D', "N"},
      {"notify for kind L", kRefNotify, 'L', "N"},
      {"no notify for a program", kRefNotify, 'E', ""},
      {"location bits select none of them", 0x000033F7u, 'E', ""},  // all but the SYSTEM.INI bits
  };
  const std::string winlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  const std::string debugger = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe";
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Worm";
  const std::string notify = winlogon + "\\Notify\\Worm";
  // The standard program followed by an added entry. Any difference from this text later counts as
  // a repair.
  const std::string userinit = "C:\\WINDOWS\\system32\\userinit.exe,C:\\Apps\\WORM.EXE";
  for (const auto& c : cases) {
    ImageBuilder image;
    image.file("C:\\Apps\\WORM.EXE", "MZ");
    RepairEnv env(image);
    env.setText(Root::LocalMachine, winlogon, "Userinit", userinit);
    // This is not the path handed to the driver. The Shell repair must restore the default
    // whatever program was put there.
    env.setText(Root::LocalMachine, winlogon, "Shell", "evil.exe");
    env.setText(Root::LocalMachine, winlogon, "Taskman", "C:\\Apps\\WORM.EXE");
    env.setText(Root::LocalMachine, debugger, "Debugger", "C:\\Apps\\WORM.EXE");
    env.setText(Root::LocalMachine, uninstall, "UninstallString", "C:\\Apps\\WORM.EXE");
    env.setText(Root::LocalMachine, notify, "DllName", "C:\\Apps\\WORM.EXE");
    env.begin();
    RemoveStartupReferences(env.context(), env.context().files, "C:\\Apps\\WORM.EXE", c.flags, c.kind);
    // The letter's presence in changed is the expected answer, and each check below compares it
    // with what the registry shows.
    auto changed = [&](char item) { return c.changed.find(item) != std::string::npos; };
    EXPECT_EQ(env.text(Root::LocalMachine, winlogon, "Userinit") != userinit, changed('U')) << c.name;
    // Compared with the exact default, because a Shell value that was only changed or removed
    // would not be repaired.
    EXPECT_EQ(env.text(Root::LocalMachine, winlogon, "Shell") == "Explorer.exe", changed('S')) << c.name;
    EXPECT_EQ(!env.hasValue(Root::LocalMachine, winlogon, "Taskman"), changed('T')) << c.name;
    EXPECT_EQ(!env.hasValue(Root::LocalMachine, debugger, "Debugger"), changed('D')) << c.name;
    // For the Uninstall and Notify entries the whole key must go, not just the value that held the
    // path. Taskman and Debugger lose only their value.
    EXPECT_EQ(!env.hasKey(Root::LocalMachine, uninstall), changed('I')) << c.name;
    EXPECT_EQ(!env.hasKey(Root::LocalMachine, notify), changed('N')) << c.name;
  }
}

// Flags 0 run only the repairs that always run; once-only bits add theirs.
TEST(RemoveStartupReferences, OnceOnlyRepairsFollowTheirBits) {
  const std::string winlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  // The added entry is a different program from the one being removed, so the result shows that
  // the repair restores the standard text and does not search for the path.
  const std::string hijack = "C:\\WINDOWS\\system32\\userinit.exe,C:\\evil.exe";
  // The cast gives both elements one type, which the braced list needs for the loop.
  for (uint32_t flags : {0u, static_cast<uint32_t>(kv::repair::kRefUserinit)}) {
    ImageBuilder image;
    image.file("C:\\Apps\\WORM.EXE", "MZ");
    RepairEnv env(image);
    env.setText(Root::LocalMachine, winlogon, "Userinit", hijack);
    // This value does match the path. It must stay in both rounds because neither set of flags
    // includes the Run bit.
    env.setText(Root::LocalMachine, kRun, "worm", "C:\\Apps\\WORM.EXE");
    env.begin();
    kv::repair::RemoveStartupReferences(env.context(), env.context().files, "C:\\Apps\\WORM.EXE", flags, 'E');
    auto userinit = env.text(Root::LocalMachine, winlogon, "Userinit");
    if (flags == 0) {
      EXPECT_EQ(userinit, hijack);
    } else {
      // The trailing comma belongs to the standard form of this value, so the repair must keep it.
      EXPECT_EQ(userinit, "C:\\WINDOWS\\system32\\userinit.exe,");
    }
    EXPECT_TRUE(env.hasValue(Root::LocalMachine, kRun, "worm")) << "Run bit not set";
    // The key must not even be recorded, since a record would suggest a change that was never
    // made.
    for (const auto& line : env.recordLines()) EXPECT_EQ(line.find(kRunText), std::string::npos) << line;
  }
}

// A journal that keeps the file access object each record was given and
// checks the out value it is handed.
std::vector<FileWrapObject*> g_recordedObjects;
// Has the signature of the journal's recordValue procedure. A plain function pointer cannot
// capture anything, so the objects are gathered in the global vector, which the test clears
// between its steps. Returning 1 reports success to the caller.
int32_t KeepObject(RMDInfoObject*, FileWrapObject* files, const char*, const char*, int32_t, int32_t* out) {
  g_recordedObjects.push_back(files);
  EXPECT_EQ(*out, 0) << "the out value starts at 0";
  return 1;
}

TEST(RemoveStartupReferences, JournalGetsTheCallersObjectDuringTheCall) {
  ImageBuilder image;
  RepairEnv env(image);
  // Zeroed, so recordValue is the only procedure it offers. begin() is not used here because it
  // would bind the real journal.
  RMDInfoObject journal{};
  journal.recordValue = KeepObject;
  env.context().journal = &journal;
  // A copy works like the original but has another address, so comparing pointers shows which of
  // the two a record was given.
  FileWrapObject other = *env.context().files;
  g_recordedObjects.clear();
  // The WIN.INI repair is a good trigger: on the NT family it records load and run even though the
  // test has set neither.
  kv::repair::RemoveStartupReferences(env.context(), &other, "C:\\Apps\\WORM.EXE", kv::repair::kRefWinIniLoadRun, 'E');
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(g_recordedObjects.empty());
  for (FileWrapObject* files : g_recordedObjects) EXPECT_EQ(files, &other);
  g_recordedObjects.clear();
  kv::repair::JournalValue(env.context(), "HKEY_LOCAL_MACHINE\\SOFTWARE", "x");
  // Outside the driver a record gets the context's own object again, so the caller's object is in
  // use only while the call lasts.
  EXPECT_EQ(g_recordedObjects, std::vector<FileWrapObject*>{env.context().files});
  // The local journal is destroyed before env, which was declared earlier, so the context must not
  // still point to it when env is torn down.
  env.context().journal = nullptr;
}

TEST(RemoveStartupReferences, StoresTheFileAccessObjectAndIgnoresNull) {
  ImageBuilder image;
  RepairEnv env(image);
  FileWrapObject* files = env.context().files;
  env.begin();
  // Every flag is set, so the null path must be caught before any repair tries to use it.
  kv::repair::RemoveStartupReferences(env.context(), files, nullptr, 0xFFFFFFFFu, 'E');
  EXPECT_EQ(kv::engine::JournalFiles(env.context()), files);
  // Between calls the slot falls back to the engine's object, whatever an
  // earlier call was given.
  FileWrapObject other = *files;
  // Flags 0 and a path that does not exist still go through the code that swaps the object in and
  // back out.
  kv::repair::RemoveStartupReferences(env.context(), &other, "C:\\x.exe", 0, 'E');
  EXPECT_EQ(kv::engine::JournalFiles(env.context()), files);
  // A single pass called directly must also accept a null path, and reports success with 1.
  EXPECT_EQ(kv::repair::RunLocationPass(env.context(), files, nullptr, 0xFFFFFFFFu, 0), 1);
}

TEST(RemoveStartupReferences, HostilePathsEndQuietly) {
  ImageBuilder image;
  RepairEnv env(image);
  env.setText(Root::LocalMachine, kRun, "keep", "C:\\OTHER.EXE");
  // The first path has 1,023 characters, so with its terminator it just fills a 1,024-byte buffer,
  // and the second has 1,027 and does not fit. The rest climb above the root, carry an NT prefix,
  // are empty or have no file name after the backslash.
  std::vector<std::string> paths = {
      std::string(1023, 'A'),
      "C:\\" + std::string(1020, 'B') + ".exe",
      "C:\\..\\..\\..\\etc\\passwd",
      "\\??\\C:\\WINDOWS\\x.exe",
      "",
      "\\",
  };
  env.begin();
  for (const auto& path : paths) {
    kv::repair::RemoveStartupReferences(env.context(), env.context().files, path.c_str(), 0xFFFFFFFFu, 'E');
    // Run again as a library, since the kind decides which forms are searched and whether the
    // Uninstall or the Notify repair takes part.
    kv::repair::RemoveStartupReferences(env.context(), env.context().files, path.c_str(), 0xFFFFFFFFu, 'D');
    // An empty path, or a bare name cut from a lone backslash, must not be taken as a match for
    // any text. This unrelated value would be deleted if it were.
    EXPECT_TRUE(env.hasValue(Root::LocalMachine, kRun, "keep")) << path;
  }
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, kRun, "keep"));
}

TEST(StripListedExtension, Table) {
  // Five program extensions are removed in any letter case. The text must contain a backslash, so
  // A.EXE alone gives 0. Only the end of the file name counts: C:\X.EXE\A has its dot in a
  // directory, and A.EXE.TXT ends in an extension that is not listed.
  struct Case {
    const char* in;
    int32_t result;
    const char* out;
  } cases[] = {
      {"C:\\X\\A.EXE", 1, "C:\\X\\A"}, {"C:\\X\\A.com", 1, "C:\\X\\A"}, {"C:\\X\\A.Bat", 1, "C:\\X\\A"},
      {"C:\\X\\A.scr", 1, "C:\\X\\A"}, {"C:\\X\\A.PIF", 1, "C:\\X\\A"}, {"C:\\X\\A.DLL", 0, ""},
      {"A.EXE", 0, ""},                {"C:\\X.EXE\\A", 0, ""},         {"C:\\X\\A.EXE.TXT", 0, ""},
      {"C:\\X\\A.EXEX", 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh empty buffer for each row, so no row can pass on the text left by the one before.
    char out[1024] = "";
    EXPECT_EQ(kv::repair::StripListedExtension(c.in, out), c.result) << c.in;
    // The output is checked only on success. With result 0 the caller must not rely on what the
    // buffer holds.
    if (c.result == 1) {
      EXPECT_STREQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace kv::test
