// WORM_CleanUserMode through the C ABI of a private copy of libkelvorn.so,
// beside its companions and a signature database of 2,001 records.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "fixtures/sigdb_builder.h"
#include "image/modules.h"
#include "journal/journal.h"
#include "kelvorn/clean.h"
#include "kelvorn/kelvorn.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// Valid record numbers run from 0 to 2000, which makes 2000, the last of the directive ids, the
// last record and 2001 the first number past the end.
constexpr int kRecordCount = 2001;
// Records that carry directives: the WormIds whose directives the user-mode
// clean applies and neighbours of theirs that it must leave alone.
constexpr int kDirectiveIds[] = {1493, 1601, 1804, 1994, 1995, 1999, 2000};
// These are the numbers just below and above the listed ids, leaving out those that are listed
// themselves (1995 follows 1994) and 2001, which has no record. 1250 is an extra one from outside
// those groups.
constexpr int kNeighbourIds[] = {1250, 1492, 1494, 1600, 1602, 1803, 1805, 1993, 1996, 1998};
constexpr const char* kPath = "C:\\WINDOWS\\system32\\WORM.EXE";
constexpr const char* kWinlogon = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kRun = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kDebugger =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe";

// The environment variable wins over the directory compiled in, and an empty variable counts as
// unset.
fs::path LibDir() {
  const char* dir = std::getenv("KELVORN_LIB_DIR");
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(KELVORN_LIB_DIR);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Entry points looked up by name with dlsym. Nothing checks these signatures against the library,
// so they must be kept equal to the exported C functions by hand. They stay null until the suite
// setup has found them.
struct Engine {
  int32_t (*libInit)() = nullptr;
  int32_t (*libDeinit)() = nullptr;
  int32_t (*clean)(const char*, int32_t, int16_t) = nullptr;
};

class UserModeClean : public ::testing::Test {
 protected:
  // One copy of the engine for the suite: a loaded library keeps its
  // identity, and LibInit/LibDeinit give each test a fresh binding.
  static void SetUpTestSuite() {
    if (folder_ != nullptr) return;  // both suites share the one copy
    // The libraries are opened from this folder and no handle is closed here, so the folder has to
    // outlive the first suite that uses it.
    static TempDir folder;  // removed at exit, after every suite
    folder_ = &folder;
    for (const char* name : {"libkelvorn.so", "libosmerik.so", "libdravello.so", "libpumerast.so"}) {
      fs::copy_file(LibDir() / name, folder_->path() / name, fs::copy_options::overwrite_existing);
    }
    SigDirectives drop;
    drop.present = 1;
    drop.systemCount = 1;
    drop.systemNames = {"drop1.exe", "", ""};
    SigDbBuilder builder;
    for (int i = 0; i < kRecordCount; ++i) {
      SigRecord record = SigRecord::Simple("Test." + std::to_string(i), 0x1000 + i, {0x55, 0x8B, 0xEC});
      for (int id : kDirectiveIds) {
        if (i == id) record.directives = drop;
      }
      // Neighbours carry the very same directive as the listed ids, so a different outcome can
      // only come from the WormId.
      for (int id : kNeighbourIds) {
        if (i == id) record.directives = drop;
      }
      builder.Add(record);
    }
    ASSERT_TRUE(WriteBytes((folder_->path() / "ferrunal.dat").string(), builder.Build()));
    // The journal is used when the host has loaded it first.
    journal_ = dlopen((folder_->path() / "libpumerast.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(journal_, nullptr) << dlerror();
    void* engine = dlopen((folder_->path() / "libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << dlerror();
    engine_.libInit = reinterpret_cast<int32_t (*)()>(dlsym(engine, "LibInit"));
    engine_.libDeinit = reinterpret_cast<int32_t (*)()>(dlsym(engine, "LibDeinit"));
    engine_.clean = reinterpret_cast<int32_t (*)(const char*, int32_t, int16_t)>(dlsym(engine, "WORM_CleanUserMode"));
    ASSERT_TRUE(engine_.libInit && engine_.libDeinit && engine_.clean);
  }

  void SetUp() override {
    // A fatal failure in the suite setup leaves this pointer null, and the second suite returns
    // early from that setup. This check stops each test before it calls through null.
    ASSERT_NE(engine_.clean, nullptr);
    image.editProfile([](kv::image::Profile& profile) {
      profile.hostExecutable = (folder_->path() / "host").string();
    });
    kv::image::AllowHostDirectory(folder_->path());
    image.file(kPath, "MZ").file("C:\\WINDOWS\\system32\\drop1.exe", "x");
    image.open();
    RegistryBuilder reg;
    // The worm is appended after the genuine entry, so a correct repair cuts the value back to
    // "...userinit.exe," and keeps the comma.
    reg.sz(kWinlogon, "Userinit", "C:\\WINDOWS\\system32\\userinit.exe,C:\\WINDOWS\\system32\\WORM.EXE")
        .sz(kWinlogon, "Taskman", kPath)
        .sz(kRun, "full", "C:\\WINDOWS\\system32\\WORM.EXE /s")
        .sz(kRun, "stripped", "C:\\WINDOWS\\system32\\worm")
        .sz(kRun, "keep", "C:\\WINDOWS\\notepad.exe")
        .sz(kDebugger, "Debugger", "C:\\evil.exe");
    // Tests compare this text with the export of a fresh RegistryBuilder, which reads the open
    // image's registry rather than starting an empty one.
    before_ = reg.exportText();
  }

  // This runs after a failed test too, so a bound engine does not leak into the next test, whose
  // LibInit must return 1 again. A test that did not get through LibInit skips the call.
  void TearDown() override {
    if (initialised_) {
      EXPECT_EQ(engine_.libDeinit(), 0);
    }
  }

  // Kept out of SetUp because one test has to call the engine before LibInit. The flag is set
  // straight after LibInit succeeds, so TearDown unbinds the engine even if the journal checks
  // below fail.
  void Init() {
    ASSERT_EQ(engine_.libInit(), 1);
    initialised_ = true;
    kv::journal::Journal* journal = kv::journal::CurrentJournal();
    ASSERT_NE(journal, nullptr);
    session_ = journal->openSession();
    ASSERT_NE(session_, 0) << "LibInit bound no journal";
  }

  // Key texts compare without regard to case, as the registry does.
  std::vector<std::string> RecordLines() {
    // A file record becomes its path and any other record "KEY|VALUE", all in upper case, for
    // example "...\RUN|FULL". The journal's order is kept, and the sweep test relies on it.
    std::vector<std::string> lines;
    for (const auto& record : kv::journal::CurrentJournal()->records(session_)) {
      lines.push_back(Upper(record.kind == kv::journal::RecordKind::File ? record.filePath
                                                                         : record.keyText + "|" + record.valueName));
    }
    return lines;
  }

  static TempDir* folder_;
  static void* journal_;
  static Engine engine_;
  ImageBuilder image;
  std::string before_;
  int64_t session_ = 0;
  bool initialised_ = false;
};

TempDir* UserModeClean::folder_ = nullptr;
void* UserModeClean::journal_ = nullptr;
Engine UserModeClean::engine_;

TEST_F(UserModeClean, OtherDetectionTypesTouchNothing) {
  Init();
  // 13 and 15 sit on either side of 14, the type the other tests pass. With 14, ids 30000 and
  // 60000 sweep the registry and 1493 deletes drop1.exe, so finding nothing changed shows that the
  // type alone holds them back.
  for (int16_t type : {13, 15, 0, -1, 114}) {
    for (int32_t wormId : {30000, 60000, 1493, 5}) {
      EXPECT_EQ(engine_.clean(kPath, wormId, type), KV_CLEAN_NOTHING) << type << " " << wormId;
    }
  }
  EXPECT_EQ(RegistryBuilder().exportText(), before_);
  EXPECT_TRUE(RecordLines().empty());
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\drop1.exe"));
}

TEST_F(UserModeClean, RefusedBeforeLibInitAndForNullPath) {
  // The same arguments after Init return KV_CLEAN_REMOVED in the sweep test, so the refusal here
  // comes from the missing LibInit.
  EXPECT_EQ(engine_.clean(kPath, 30000, 14), KV_CLEAN_NOTHING);
  Init();
  EXPECT_EQ(engine_.clean(nullptr, 30000, 14), KV_CLEAN_NOTHING);
  EXPECT_EQ(RegistryBuilder().exportText(), before_);
}

struct SweepCase {
  const char* name;
  int32_t wormId;
  bool program;  // kind 'E' with 0x006BCFFF; otherwise 'D' with 0x00323FFF
};

// GoogleTest finds this overload through the argument's namespace and shows the case name in
// failures instead of the raw bytes of the struct.
void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

class UserModeSweep : public UserModeClean, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(UserModeSweep, SweepsWithTheKindAndFlagsOfItsRange) {
  const SweepCase& c = GetParam();
  Init();
  EXPECT_EQ(engine_.clean(kPath, c.wormId, 14), KV_CLEAN_REMOVED);
  RegistryBuilder reg;
  EXPECT_EQ(reg.text(kWinlogon, "Userinit"), "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_FALSE(reg.hasValue(kDebugger, "Debugger"));
  EXPECT_FALSE(reg.hasValue(kRun, "full"));
  EXPECT_TRUE(reg.hasValue(kRun, "keep"));
  // Only the program sweep tries the name without its extension and the
  // Taskman value (0x400000).
  EXPECT_EQ(reg.hasValue(kRun, "stripped"), !c.program);
  // 0x006BCFFF & 0x400000 is 0x400000, while 0x00323FFF & 0x400000 is 0, so the library sweep
  // leaves Taskman in place.
  EXPECT_EQ(reg.hasValue(kWinlogon, "Taskman"), !c.program);
  EXPECT_TRUE(image.exists(kPath)) << "the user-mode clean leaves the file";

  // Records in the order of the work: Winlogon first, the Run values last.
  auto lines = RecordLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), Upper(std::string(kWinlogon) + "|Userinit"));
  // A missing line gives lines.size(), so "less than count" means the record exists. A position
  // below another one that is itself below count proves presence and order together, which is how
  // Taskman is checked.
  auto position = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), Upper(line)) - lines.begin();
  };
  auto count = static_cast<long>(lines.size());
  EXPECT_LT(position(std::string(kDebugger) + "|Debugger"), count);
  EXPECT_LT(position(std::string(kDebugger) + "|Debugger"), position(std::string(kRun) + "|full"));
  EXPECT_LT(position(std::string(kRun) + "|full"), count);
  if (c.program) {
    EXPECT_LT(position(std::string(kWinlogon) + "|Taskman"), position(std::string(kRun) + "|full"));
    EXPECT_LT(position(std::string(kRun) + "|full"), position(std::string(kRun) + "|stripped"));
    EXPECT_LT(position(std::string(kRun) + "|stripped"), count);
  }
}

// The cases are the edges of both ranges: 30000 to 59999 sweeps as a program, and 60000 up to the
// largest int32_t as a library.
INSTANTIATE_TEST_SUITE_P(Ranges, UserModeSweep,
                         ::testing::Values(SweepCase{"first program sweep", 30000, true},
                                           SweepCase{"last program sweep", 59999, true},
                                           SweepCase{"first library sweep", 60000, false},
                                           SweepCase{"largest WormId", 0x7FFFFFFF, false}));

TEST_F(UserModeClean, DatabaseWormIds) {
  Init();
  // At the record count: Winlogon and debugger repairs, then refused.
  EXPECT_EQ(engine_.clean(kPath, kRecordCount, 14), KV_CLEAN_NOTHING);
  RegistryBuilder reg;
  EXPECT_EQ(reg.text(kWinlogon, "Userinit"), "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_FALSE(reg.hasValue(kDebugger, "Debugger"));
  EXPECT_TRUE(reg.hasValue(kRun, "full"));
  EXPECT_TRUE(reg.hasValue(kWinlogon, "Taskman"));

  // 1250 has directives too, but is not one of the WormIds that use them.
  EXPECT_EQ(engine_.clean(kPath, 1250, 14), KV_CLEAN_NOTHING);
  EXPECT_TRUE(image.exists("C:\\WINDOWS\\system32\\drop1.exe"));
  // The result stays KV_CLEAN_NOTHING although drop1.exe is deleted, so callers cannot learn from
  // it that a directive was applied. The Run value naming the worm also stays, since ids in the
  // database range do not sweep it.
  EXPECT_EQ(engine_.clean(kPath, 1493, 14), KV_CLEAN_NOTHING);
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\drop1.exe"));
  EXPECT_TRUE(reg.hasValue(kRun, "full"));
  EXPECT_EQ(engine_.clean(kPath, -5, 14), KV_CLEAN_NOTHING);
}

// Exactly the listed WormIds apply their directives; their neighbours, whose
// records ask for the same deletion, do not.
TEST_F(UserModeClean, OnlyTheListedWormIdsApplyDirectives) {
  Init();
  const char* drop = "C:\\WINDOWS\\system32\\drop1.exe";
  for (int id : kDirectiveIds) {
    // The file is laid out again for each id because the call before may have deleted it.
    // Otherwise a listed id would pass on a file that was already gone.
    image.file(drop, "x");
    EXPECT_EQ(engine_.clean(kPath, id, 14), KV_CLEAN_NOTHING) << id;
    EXPECT_FALSE(image.exists(drop)) << id;
  }
  for (int id : kNeighbourIds) {
    image.file(drop, "x");
    EXPECT_EQ(engine_.clean(kPath, id, 14), KV_CLEAN_NOTHING) << id;
    EXPECT_TRUE(image.exists(drop)) << id;
  }
}

}  // namespace
}  // namespace kv::test
