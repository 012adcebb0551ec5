// LibInit, LibDeinit and ReloadSignatures through the C ABI of a private copy
// of libkelvorn.so, one forked child per case; and, where the state itself
// must be seen, through the engine's static library in the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/bindings.h"
#include "engine/instance.h"
#include "engine_harness.h"
#include "journal/journal.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/kelvorn.h"

namespace kv::test {
namespace {

using kv::engine::g_engine;

// Builds the same text as EngineFolder::ObjectCounts, so the two can be compared as strings and a
// mismatch prints both numbers at once. Counts(1, 0) gives "created 1, deleted 0".
std::string Counts(int created, int deleted) {
  return "created " + std::to_string(created) + ", deleted " + std::to_string(deleted);
}

// gtest builds a new fixture per test, so each test starts with an undamaged folder and an empty
// probe log. Cases that loop inside one test share that folder: a file changed by one child stays
// changed for the next, although the child's memory is gone.
class LifecycleTest : public ::testing::Test {
 protected:
  // Runs before the test body and so before any fork; the children start with the image already
  // opened.
  void SetUp() override { image_.open(); }
  ImageBuilder image_;
  EngineFolder folder_;
};

// The user count must stay at 0 here and not drop below it. The closing LibInit shows this: had
// LibDeinit taken the count to -1, LibInit would answer 0 instead of 1.
TEST_F(LifecycleTest, DeinitAndReloadBeforeInitChangeNothing) {
  RunInChild([&](ChildChecks& checks) {
    folder_.SetProbeEnvironment();
    EngineExports engine;
    if (!engine.Open(folder_.Path("libkelvorn.so"))) return checks.Fail(std::string("dlopen: ") + dlerror());
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
    CHILD_EXPECT_EQ(checks, engine.reloadSignatures(0, nullptr), 0);
    CHILD_EXPECT(checks, !IsLoaded(folder_.Path("libosmerik.so")));
    // With no log written, ObjectCounts reads nothing and both numbers stay 0.
    CHILD_EXPECT_EQ(checks, folder_.ObjectCounts(), Counts(0, 0));
    // Still a working engine afterwards.
    CHILD_EXPECT_EQ(checks, engine.libInit(), 1);
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
  });
}

// LibInit and LibDeinit return the number of users after the call, here 1, 2, 1, 0. Only the first
// LibInit binds the companions and only the LibDeinit that reaches 0 lets them go.
TEST_F(LifecycleTest, CountsUsersAndReleasesEverythingAtZero) {
  RunInChild([&](ChildChecks& checks) {
    folder_.SetProbeEnvironment();
    EngineExports engine;
    if (!engine.Open(folder_.Path("libkelvorn.so"))) return checks.Fail(std::string("dlopen: ") + dlerror());
    CHILD_EXPECT_EQ(checks, engine.libInit(), 1);
    CHILD_EXPECT_EQ(checks, engine.libInit(), 2);
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 1);
    // One user left: everything stays bound.
    CHILD_EXPECT(checks, IsLoaded(folder_.Path("libosmerik.so")));
    CHILD_EXPECT(checks, IsLoaded(folder_.Path("libdravello.so")));
    // Two LibInit calls share one file access object, so the second must not create another.
    CHILD_EXPECT_EQ(checks, folder_.ObjectCounts(), Counts(1, 0));
    CHILD_EXPECT_EQ(checks, engine.reloadSignatures(0, nullptr), 1);
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
    // IsLoaded gives back the reference it takes, so the earlier checks do not keep the library
    // loaded and cannot spoil this one.
    CHILD_EXPECT(checks, !IsLoaded(folder_.Path("libosmerik.so")));
    CHILD_EXPECT(checks, !IsLoaded(folder_.Path("libdravello.so")));
    CHILD_EXPECT_EQ(checks, folder_.ObjectCounts(), Counts(1, 1));
    // One LibDeinit too many stays at 0 and, as the next count of objects shows, deletes nothing
    // twice.
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
    CHILD_EXPECT_EQ(checks, engine.reloadSignatures(0, nullptr), 0);
    // A second life binds afresh.
    CHILD_EXPECT_EQ(checks, engine.libInit(), 1);
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
    // The log runs on through both lives of the engine: one object created and deleted in each
    // makes 2 and 2.
    CHILD_EXPECT_EQ(checks, folder_.ObjectCounts(), Counts(2, 2));
  });
}

// A failing step of LibInit leaves nothing behind: no companion loaded, every
// file access object created also deleted.
struct FailureCase {
  // Becomes the last part of the gtest name, so it must be unique and made of letters, digits and
  // underscores only.
  std::string name;
  // Runs in the parent before the fork, where a gtest assertion still reaches the test result; it
  // touches only files in the folder.
  std::function<void(EngineFolder&)> damage;
  int expectedObjects;  // file access objects created (and deleted) on the way
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

// Takes over the fixture without its tests: the TEST_F cases of LifecycleTest are not repeated for
// each parameter.
class LibInitFailureTest : public LifecycleTest, public ::testing::WithParamInterface<FailureCase> {};

// Damages the folder first, then lets a fresh process try LibInit. Checks inside the child go
// through ChildChecks because a gtest failure recorded there would be lost with the process.
TEST_P(LibInitFailureTest, ReturnsZeroAndReleasesWhatWasBound) {
  GetParam().damage(folder_);
  RunInChild([&](ChildChecks& checks) {
    folder_.SetProbeEnvironment();
    EngineExports engine;
    if (!engine.Open(folder_.Path("libkelvorn.so"))) return checks.Fail(std::string("dlopen: ") + dlerror());
    CHILD_EXPECT_EQ(checks, engine.libInit(), 0);
    CHILD_EXPECT(checks, !IsLoaded(folder_.Path("libosmerik.so")));
    CHILD_EXPECT(checks, !IsLoaded(folder_.Path("libdravello.so")));
    // The same number serves for both counts: 1 where the step fails after the file access object
    // was made, 0 where no object was ever obtained.
    int n = GetParam().expectedObjects;
    CHILD_EXPECT_EQ(checks, folder_.ObjectCounts(), Counts(n, n));
    // Not initialised: the next calls see count 0.
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
    CHILD_EXPECT_EQ(checks, engine.reloadSignatures(0, nullptr), 0);
  });
}

// The expected counts show the order of LibInit's steps: a bad database or registry library still
// costs one object, so the file access object must exist before either is dealt with. Moving those
// steps would change the numbers here.
std::vector<FailureCase> FailureCases() {
  std::vector<FailureCase> cases = {
      {"DatabaseMissing", [](EngineFolder& f) { f.Remove("ferrunal.dat"); }, 1},
      {"DatabaseChecksumOffByOne",
       [](EngineFolder& f) {
         f.WriteDatabase(SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1, 2})).ChecksumDelta(1).Build());
       },
       1},
      {"DatabaseEndsInsideRecord",
       [](EngineFolder& f) {
         // Leaves 7 + 231 = 238 bytes, a cut that falls within the only record.
         f.WriteDatabase(SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1})).CutTo(7 + 231).Build());
       },
       1},
      {"DatabaseHeaderShort", [](EngineFolder& f) { f.WriteDatabase({0, 0, 0, 0, 1}); }, 1},
      {"DatabaseRecordBreaksLayout",
       [](EngineFolder& f) {
         // The record is changed before it is added and the checksum is left undisturbed, so the
         // refusal has to come from the record's contents.
         SigRecord record = SigRecord::Simple("A", 0x400, {1});
         record.chainCount = 4;
         f.WriteDatabase(SigDbBuilder().Add(record).Build());
       },
       1},
      {"FileAccessLibraryMissing", [](EngineFolder& f) { f.Remove("libosmerik.so"); }, 0},
      // A library without either file access procedure.
      {"FileAccessLibraryWithoutProcedures",
       [](EngineFolder& f) { f.Install("libosmerik.so", BuildLibDir() / "libpumerast.so"); }, 0},
      // The library loads but gives no object: it is released again.
      {"FileAccessObjectNotCreated",
       [](EngineFolder& f) { ASSERT_TRUE(WriteBytes(f.RefuseCreateFlag(), {})); }, 0},
      {"RegistryLibraryMissing", [](EngineFolder& f) { f.Remove("libdravello.so"); }, 1},
  };
  // Adds one case per registry procedure, since the lack of a single one must be enough to make
  // LibInit fail.
  for (const char* procedure : kRegistryProcedureNames) {
    // A string of its own, so that it can be joined to other text and copied into the closure,
    // which runs long after this loop has ended.
    std::string omitted = procedure;
    cases.push_back({"RegistryLibraryWithout" + omitted,
                     [omitted](EngineFolder& f) {
                       // The damaged library takes the place of the good one under the usual name.
                       // For GetRegistryKey the source is libdravello_without_GetRegistryKey.so,
                       // so the names in the list must match those the probes are built under.
                       f.Install("libdravello.so", ProbeDir() / ("libdravello_without_" + omitted + ".so"));
                     },
                     1});
  }
  return cases;
}

// The generator turns a case into a readable test name, such as
// Steps/LibInitFailureTest.ReturnsZeroAndReleasesWhatWasBound/DatabaseMissing, in place of a
// running number.
INSTANTIATE_TEST_SUITE_P(Steps, LibInitFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.name; });

// The journal and the engine id, seen in the engine's state: the static
// engine in a child. The platform library answers the engine's directory as
// the folder of the loaded libkelvorn.so, so the child loads the copy first
// (and never calls it) to give the static engine the same folder.
TEST_F(LifecycleTest, JournalIsBoundOnlyWhenTheHostLoadedIt) {
  // Each setting gets its own child, so the library loaded for the second cannot be seen by the
  // first.
  for (bool hostLoadsJournal : {false, true}) {
    SCOPED_TRACE(hostLoadsJournal ? "journal loaded by the host" : "no journal");
    RunInChild([&](ChildChecks& checks) {
      folder_.SetProbeEnvironment();
      // The handle is dropped on purpose: the copy has to stay loaded until the child ends, or the
      // static engine would lose its folder.
      if (dlopen(folder_.Path("libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
        return checks.Fail(std::string("dlopen: ") + dlerror());
      void* journalLibrary = nullptr;
      if (hostLoadsJournal) {
        // Has to come before LibInit, which binds the journal only if its library is already
        // there.
        journalLibrary = dlopen(folder_.Path("libpumerast.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (journalLibrary == nullptr) return checks.Fail(std::string("dlopen: ") + dlerror());
      }
      CHILD_EXPECT_EQ(checks, LibInit(), 1);
      // The id follows the journal: 42 with it, 0 without. LibInit returns 1 either way, so a
      // missing journal is no failure.
      CHILD_EXPECT_EQ(checks, g_engine.context.engineId, hostLoadsJournal ? 42 : 0);
      CHILD_EXPECT_EQ(checks, g_engine.context.journal != nullptr, hostLoadsJournal);
      CHILD_EXPECT(checks, g_engine.context.files != nullptr);
      CHILD_EXPECT(checks, g_engine.context.registry.addRegistryKeyWithDefVal != nullptr);
      CHILD_EXPECT(checks, g_engine.context.registry.deleteRegistryKey != nullptr);
      // The three records are those the EngineFolder constructor writes. The cast makes a failure
      // message show a number even if the field is a byte.
      CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 3);
      CHILD_EXPECT_EQ(checks, LibDeinit(), 0);
      // From here on the released state must look like one never initialised: pointers null and
      // counts 0, so that nothing later can follow a pointer into a closed library or a freed
      // table.
      CHILD_EXPECT_EQ(checks, g_engine.context.engineId, 0);
      CHILD_EXPECT(checks, g_engine.context.journal == nullptr);
      CHILD_EXPECT(checks, g_engine.context.files == nullptr);
      CHILD_EXPECT(checks, g_engine.context.signatures.entries == nullptr);
      CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 0);
      CHILD_EXPECT(checks, g_engine.context.registry.getRegistryKey == nullptr);
      CHILD_EXPECT(checks, g_engine.registryLibrary == nullptr);
      CHILD_EXPECT(checks, g_engine.fileAccessLibrary == nullptr);
    });
  }
}

TEST_F(LifecycleTest, ReloadKeepsTheOldTableWhenTheNewReadingFails) {
  RunInChild([&](ChildChecks& checks) {
    folder_.SetProbeEnvironment();
    if (dlopen(folder_.Path("libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
      return checks.Fail(std::string("dlopen: ") + dlerror());
    CHILD_EXPECT_EQ(checks, LibInit(), 1);
    // Kept to compare addresses later: the same pointer after a failed reload shows that the old
    // table was left in place, not freed and read again.
    kv::sigdb::WormSignature* table = g_engine.context.signatures.entries;
    CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 3);

    folder_.Remove("ferrunal.dat");
    // The result is 1 although the reading failed: it tells that the engine has a user, not that
    // the table was replaced.
    CHILD_EXPECT_EQ(checks, ReloadSignatures(0, nullptr), 1);
    CHILD_EXPECT(checks, g_engine.context.signatures.entries == table);
    CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 3);
    // Reads through the kept table to show that its contents, and not just its address, survived.
    CHILD_EXPECT_EQ(checks, std::string(g_engine.context.signatures.entries[1].name), "Kelvorn.Test.B");

    // The second way to fail: the file is there and can be read, but its checksum is off by one.
    // The table must not be given up before the new one has passed.
    folder_.WriteDatabase(SigDbBuilder().Add(SigRecord::Simple("X", 0x400, {1})).ChecksumDelta(1).Build());
    CHILD_EXPECT_EQ(checks, ReloadSignatures(0, nullptr), 1);
    CHILD_EXPECT(checks, g_engine.context.signatures.entries == table);
    CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 3);

    // A good file replaces the table.
    folder_.WriteDatabase(SigDbBuilder().Key(0x33).Add(SigRecord::Simple("Kelvorn.New", 0x400, {1})).Build());
    // A non-zero number and a real pointer, where the calls above pass 0 and null, give the same
    // result.
    CHILD_EXPECT_EQ(checks, ReloadSignatures(7, &checks), 1);
    // One record, not four: the new table replaces the old one and is not added to it. The key
    // byte below shows that the header changed along with the entries.
    CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 1);
    CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.keyByte), 0x33);
    CHILD_EXPECT(checks, g_engine.context.signatures.entries != nullptr);
    // A failed CHILD_EXPECT does not end the body, so the pointer is tested again before it is
    // followed; a crash would hide the message.
    if (g_engine.context.signatures.entries != nullptr) CHILD_EXPECT_EQ(checks, std::string(g_engine.context.signatures.entries[0].name), "Kelvorn.New");
    CHILD_EXPECT_EQ(checks, LibDeinit(), 0);
  });
}

// The same failed reload as above, but through the exported functions, where the state cannot be
// seen. The counts stand in for it: the user count stays 1 and no second file access object
// appears.
TEST_F(LifecycleTest, ReloadThroughTheExportKeepsWorkingWithoutTheFile) {
  RunInChild([&](ChildChecks& checks) {
    folder_.SetProbeEnvironment();
    EngineExports engine;
    if (!engine.Open(folder_.Path("libkelvorn.so"))) return checks.Fail(std::string("dlopen: ") + dlerror());
    CHILD_EXPECT_EQ(checks, engine.libInit(), 1);
    folder_.Remove("ferrunal.dat");
    CHILD_EXPECT_EQ(checks, engine.reloadSignatures(0, nullptr), 1);
    CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
    CHILD_EXPECT_EQ(checks, folder_.ObjectCounts(), Counts(1, 1));
  });
}

// A database the host chose as a file is read where it lies when LibInit
// loads it: whatever became of the file since the choice, the engine starts
// with a table the checksum covers or does not start, and never crashes.
TEST_F(LifecycleTest, ADatabaseChosenAsAFileLoadsAsItIsAtLibInit) {
  // A separate file beside ferrunal.dat, which stays valid in the folder. The refused rows
  // therefore also show that LibInit does not fall back on the default database.
  const std::filesystem::path chosen = folder_.Path("chosen.dat");
  const std::vector<uint8_t> first = SigDbBuilder()
                                         .Add(SigRecord::Simple("Kelvorn.First.A", 0x400, {1, 2}))
                                         .Add(SigRecord::Simple("Kelvorn.First.B", 0x600, {3}))
                                         .Build();
  const std::vector<uint8_t> other = SigDbBuilder().Key(0x21).Add(SigRecord::Simple("Kelvorn.Other", 0x400, {9})).Build();
  // Returns a closure to be run later in the child. It holds its own copy of the bytes, since the
  // argument is gone by then, and writes to the same path, so the chosen file itself changes.
  const auto rewrite = [&](std::vector<uint8_t> bytes) { return [&, bytes] { ASSERT_TRUE(WriteBytes(chosen, bytes)); }; };
  // Shortens the chosen file in place, so a size noted when it was chosen no longer holds when
  // LibInit reads it.
  const auto cut = [&](off_t size) { return [&, size] { ASSERT_EQ(truncate(chosen.c_str(), size), 0); }; };
  struct Row {
    const char* name;
    std::function<void()> change;
    const char* firstName;  // of the table LibInit loads; null: refused
  } rows[] = {
      {"unchanged", [] {}, "Kelvorn.First.A"},
      {"rewritten with another database", rewrite(other), "Kelvorn.Other"},
      {"rewritten with a damaged checksum",
       rewrite(SigDbBuilder().Add(SigRecord::Simple("Kelvorn.Bad", 0x400, {1})).ChecksumDelta(1).Build()), nullptr},
      {"cut inside its last record", cut(static_cast<off_t>(first.size()) - 100), nullptr},
      {"cut inside its header", cut(3), nullptr},
      {"emptied", cut(0), nullptr},
      {"another file renamed over its name", [&] {
         // A rename gives the name to another file but leaves the chosen one intact for whoever
         // still has it open, so the first database loads. Removing the name works the same way.
         ASSERT_TRUE(WriteBytes(folder_.Path("new.dat"), other));
         std::filesystem::rename(folder_.Path("new.dat"), chosen);
       }, "Kelvorn.First.A"},
      {"removed", [&] { std::filesystem::remove(chosen); }, "Kelvorn.First.A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The child's changes reach the real folder, so the file is written anew before each row.
    ASSERT_TRUE(WriteBytes(chosen, first));
    RunInChild([&](ChildChecks& checks) {
      folder_.SetProbeEnvironment();
      if (dlopen(folder_.Path("libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
        return checks.Fail(std::string("dlopen: ") + dlerror());
      const int fd = open(chosen.c_str(), O_RDONLY);
      CHILD_EXPECT_EQ(checks, KvUseSignatureDatabaseFile(fd, nullptr, 0), 1);
      // Closed before LibInit, so the engine has to rely on its own hold on the file, not on the
      // caller's descriptor. The renamed and removed rows depend on that.
      close(fd);
      // The change falls between the choice and the load, the gap this test is about.
      row.change();
      CHILD_EXPECT_EQ(checks, LibInit(), row.firstName != nullptr ? 1 : 0);
      const kv::engine::SignatureTable& table = g_engine.context.signatures;
      if (row.firstName == nullptr) {
        CHILD_EXPECT(checks, table.entries == nullptr);
        // A refused LibInit leaves no user to release, so LibDeinit is not called. RunInChild
        // still reports the child as finished after this return.
        return;
      }
      CHILD_EXPECT(checks, table.entries != nullptr);
      if (table.entries != nullptr) CHILD_EXPECT_EQ(checks, std::string(table.entries[0].name), row.firstName);
      CHILD_EXPECT_EQ(checks, LibDeinit(), 0);
    });
  }
}

// Directory and file name joined with exactly one backslash, whatever form
// the platform library answers the directory in.
TEST(ModulePathTest, JoinsWithExactlyOneBackslash) {
  // The length rows rest on "\osmerik.dll" being 12 characters. 1011 + 12 = 1023 characters and a
  // terminator fill 1024 bytes; with 1012 the terminator no longer fits and the result is 0.
  struct Row {
    const char* name;
    std::string directory;
    int32_t result;
    std::string path;
  } rows[] = {
      {"host folder without backslash", "/opt/kelvorn/lib", 1, "/opt/kelvorn/lib\\osmerik.dll"},
      {"Windows folder without backslash", "C:\\Program Files\\Kelvorn", 1, "C:\\Program Files\\Kelvorn\\osmerik.dll"},
      {"Windows folder with backslash", "C:\\Program Files\\Kelvorn\\", 1, "C:\\Program Files\\Kelvorn\\osmerik.dll"},
      {"drive root", "C:\\", 1, "C:\\osmerik.dll"},
      {"empty directory", "", 1, "\\osmerik.dll"},
      {"fills the buffer exactly", std::string(1023 - 12, 'd'), 1, std::string(1023 - 12, 'd') + "\\osmerik.dll"},
      {"one byte too long", std::string(1023 - 11, 'd'), 0, ""},
      {"directory as long as a buffer", std::string(1023, 'd'), 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char path[kv::engine::kPathSize];
    // Filled with a visible character so that a missing terminator shows. For a refused row the
    // path must be empty, which holds only if JoinModulePath writes a terminator even when it
    // fails.
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(kv::engine::JoinModulePath(row.directory.c_str(), "osmerik.dll", path), row.result);
    EXPECT_EQ(std::string(path), row.path);
  }
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// The sample database the build compiles from data/signatures.toml and
// data/sample-worms.toml is one the engine accepts, with the names and
// patterns the sources give (the sample worms end at WormId 17).
TEST_F(LifecycleTest, SampleDatabaseFromTheSourceLoads) {
  std::filesystem::path sample = BuildLibDir() / "ferrunal.dat";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "the sample database is not built";
  // Replaces the three-record database of the fixture, in the parent and so before the child's
  // LibInit.
  folder_.Install("ferrunal.dat", sample);
  RunInChild([&](ChildChecks& checks) {
    folder_.SetProbeEnvironment();
    if (dlopen(folder_.Path("libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
      return checks.Fail(std::string("dlopen: ") + dlerror());
    CHILD_EXPECT_EQ(checks, LibInit(), 1);
    // WormId 0 to 17 makes 18 records.
    CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.header.recordCount), 18);
    // Guards the indices below, which go up to 10: a wrong count is already noted above and must
    // not turn into a read past the table.
    if (g_engine.context.signatures.entries != nullptr && g_engine.context.signatures.header.recordCount == 18) {
      CHILD_EXPECT_EQ(checks, std::string(g_engine.context.signatures.entries[10].name), "Kelvorn.Sample.P32");
      // The largest signed 32-bit value has to come through the build and the load unchanged.
      CHILD_EXPECT_EQ(checks, uint32_t(g_engine.context.signatures.entries[4].elements[0].fileOffset), 0x7FFFFFFFu);
      CHILD_EXPECT_EQ(checks, std::string(g_engine.context.signatures.entries[0].name), "Kelvorn.Test.A");
      CHILD_EXPECT_EQ(checks, uint32_t(g_engine.context.signatures.entries[0].elements[0].fileOffset), 0x400u);
      CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.entries[0].elements[0].bytes[0]), 0xE8);
      CHILD_EXPECT_EQ(checks, int(g_engine.context.signatures.entries[2].chainCount), 3);
      CHILD_EXPECT_EQ(checks, uint32_t(g_engine.context.signatures.entries[1].elements[3].fileOffset), 0x640u);
      // Given an explicit length of 11, the comparison does not depend on a terminator in the
      // field.
      CHILD_EXPECT_EQ(checks, std::string(g_engine.context.signatures.entries[1].textField, 11), "KVTESTB.EXE");
    }
    CHILD_EXPECT_EQ(checks, LibDeinit(), 0);
  });
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// Through the C ABI: the scan-support library opens a journal session when
// the engine creates its journal, so the image's journal shows whether the
// engine bound it; the engine never loads that library itself, nor unloads
// the host's.
TEST_F(LifecycleTest, JournalSessionOnlyWhenTheHostLoadedTheLibrary) {
  for (bool hostLoadsJournal : {false, true}) {
    SCOPED_TRACE(hostLoadsJournal ? "journal loaded by the host" : "no journal");
    RunInChild([&](ChildChecks& checks) {
      folder_.SetProbeEnvironment();
      // Loaded before the engine's LibInit, as a host would do it, and from the same folder, so
      // that IsLoaded below asks about this very copy.
      if (hostLoadsJournal && dlopen(folder_.Path("libpumerast.so").c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
        return checks.Fail(std::string("dlopen: ") + dlerror());
      EngineExports engine;
      if (!engine.Open(folder_.Path("libkelvorn.so"))) return checks.Fail(std::string("dlopen: ") + dlerror());
      CHILD_EXPECT_EQ(checks, engine.libInit(), 1);
      kv::journal::Journal* journal = kv::journal::CurrentJournal();
      // Counts by label, since the journal may hold sessions of others; the check wants exactly
      // one from the engine, not just some.
      size_t engineSessions = 0;
      if (journal != nullptr)
        for (const auto& session : journal->sessions()) engineSessions += session.label == "engine" ? 1 : 0;
      CHILD_EXPECT_EQ(checks, engineSessions, hostLoadsJournal ? 1u : 0u);
      CHILD_EXPECT_EQ(checks, engine.libDeinit(), 0);
      // Checks both sides after the last release: without the host the library was never left
      // loaded by the engine, and with it the host's copy is still there.
      CHILD_EXPECT_EQ(checks, IsLoaded(folder_.Path("libpumerast.so")), hostLoadsJournal);
    });
  }
}

}  // namespace
}  // namespace kv::test
