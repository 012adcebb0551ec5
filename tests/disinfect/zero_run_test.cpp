// The zero-run companion on an image through the host kit's file object: the
// companion found beside the infected file, expanded into the program, which
// takes the infected file's name; hostile run tables end at once with the
// companion kept; and the expansion over the in-memory files, whose faults
// must never cost the companion.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disinfect/zero_run.h"
#include "fixtures/host_files.h"
#include "fixtures/memory_files.h"
#include "infected_files.h"
#include "rebuilt_host_samples.h"

namespace kv::disinfect {
namespace {

using kv::disinfect::test::Bytes;
using kv::disinfect::test::CaseName;
using kv::kvgen::ZeroRun;
using kv::kvgen::ZeroRunImage;

constexpr const char* kInfected = "C:\\Apps\\prog.exe";
constexpr const char* kCompanion = "C:\\Apps\\prog.dat";
constexpr const char* kTemp = "C:\\Apps\\prog.$#$";

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes Mz(size_t size) {
  Bytes bytes(size, 0x41);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  return bytes;
}
Bytes Zeros(size_t size) { return Bytes(size, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) { return kv::disinfect::test::Cat(parts); }

const Bytes& Program() {
  static const Bytes program = kv::kvgen::ProgramWithZeroRuns(5000, "prog.exe").bytes;
  return program;
}

struct ZeroRunCase {
  const char* name;
  std::function<Bytes()> companion;
  Bytes restored;  // empty: nothing is rebuilt, the companion stays
  std::map<std::string, std::string> others = {};  // further files beside them
};

void PrintTo(const ZeroRunCase& c, std::ostream* out) { *out << c.name; }

class ZeroRunCompanion : public ::testing::TestWithParam<ZeroRunCase> {};

TEST_P(ZeroRunCompanion, RebuildsTheProgramOrKeepsTheCompanion) {
  const ZeroRunCase& c = GetParam();
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  const Bytes companion = c.companion();
  host.image().file(kInfected, "MZ the worm").file(kCompanion, Text(companion));
  for (const auto& [path, bytes] : c.others) host.image().file(path, bytes);
  kv::engine::EngineContext engine{};
  engine.files = host.object();
  const int32_t result = RestoreZeroRunCompanion(ShortContext(engine, kInfected, nullptr));
  if (!c.restored.empty()) {
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(host.image().read(kInfected) == Text(c.restored)) << "the program, byte for byte";
    EXPECT_FALSE(host.image().exists(kCompanion));
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(host.image().exists(kInfected)) << "the worm goes whatever follows";
    EXPECT_TRUE(host.image().read(kCompanion) == Text(companion)) << "the companion is kept";
  }
  EXPECT_FALSE(host.image().exists(kTemp));
  for (const auto& [path, bytes] : c.others) {
    if (path != kTemp) {
      EXPECT_EQ(host.image().read(path), bytes) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Member, ZeroRunCompanion,
    ::testing::Values(
        ZeroRunCase{"the worm's squeeze", [] { return kv::kvgen::SqueezeZeroRuns(Program()); }, Program()},
        ZeroRunCase{"no runs", [] { return ZeroRunImage({}, Mz(300)); }, Mz(300)},
        ZeroRunCase{"adjacent runs", [] { return ZeroRunImage({{10, 5}, {15, 7}}, Mz(40)); },
                    Cat({Mz(10), Zeros(12), Bytes(30, 0x41)})},
        ZeroRunCase{"a run to the end", [] { return ZeroRunImage({{40, 100}}, Mz(40)); }, Cat({Mz(40), Zeros(100)})},
        ZeroRunCase{"a run at the start of the data", [] { return ZeroRunImage({{0, 0}, {2, 3}}, Mz(8)); },
                    Cat({Bytes{'M', 'Z'}, Zeros(3), Bytes(6, 0x41)})},
        // 8N + 4 is 4 in 32 bits: the table would pass for an empty one.
        ZeroRunCase{"a count that wraps", [] { return ZeroRunImage({}, Mz(64), 0x20000000u); }, {}},
        ZeroRunCase{"a count beyond the file", [] { return ZeroRunImage({{0, 1}}, Mz(64), 9); }, {}},
        ZeroRunCase{"descending runs", [] { return ZeroRunImage({{30, 2}, {10, 2}}, Mz(64)); }, {}},
        ZeroRunCase{"overlapping runs", [] { return ZeroRunImage({{10, 8}, {14, 2}}, Mz(64)); }, {}},
        ZeroRunCase{"a run beyond the output", [] { return ZeroRunImage({{65, 2}}, Mz(64)); }, {}},
        ZeroRunCase{"runs beyond the cap", [] { return ZeroRunImage({{10, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}}, Mz(64)); }, {}},
        ZeroRunCase{"a run just beyond the cap",
                    [] { return ZeroRunImage({{64, static_cast<uint32_t>(kMaxZeroRunOutput - 63)}}, Mz(64)); }, {}},
        ZeroRunCase{"a stale rebuild is written over from empty",
                    [] { return kv::kvgen::SqueezeZeroRuns(Program()); }, Program(),
                    {{kTemp, std::string(20000, 'S')}}},
        ZeroRunCase{"a folder and a file of other bytes are passed over",
                    [] { return kv::kvgen::SqueezeZeroRuns(Program()); }, Program(),
                    {{"C:\\Apps\\prog.txt", "not a run table"}, {"C:\\Apps\\prog.bak\\inner.exe", "x"}}}),
    [](const ::testing::TestParamInfo<ZeroRunCase>& info) { return CaseName(info.param.name); });

// A stale rebuild that is itself a valid run table is never taken for the
// companion: expanding it would write over the only copy being read.
TEST(ZeroRunNames, NeitherTheWormNorTheRebuildIsACompanion) {
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  const std::string table = Text(ZeroRunImage({}, Mz(50)));
  host.image().file(kInfected, table).file(kTemp, table);
  host.image().file(kInfected, table, 0x1);  // read-only: still removed first
  char name[1024] = {};
  EXPECT_EQ(FindZeroRunCompanion(host.object(), kInfected, name), 0);
  EXPECT_EQ(FindZeroRunCompanion(host.object(), "C:\\Apps\\PROG.EXE", name), 0);
}

// A file name without a dot has no companions: the worm is removed, 0.
TEST(ZeroRunNames, ANameWithoutADotIsRemovedOnly) {
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  host.image().file("C:\\Apps\\prog", "MZ worm").file(kCompanion, Text(ZeroRunImage({}, Mz(50))));
  kv::engine::EngineContext engine{};
  engine.files = host.object();
  EXPECT_EQ(RestoreZeroRunCompanion(ShortContext(engine, "C:\\Apps\\prog", nullptr)), 0);
  EXPECT_FALSE(host.image().exists("C:\\Apps\\prog"));
  EXPECT_TRUE(host.image().exists(kCompanion));
}

// The infected path cannot be freed (a folder stands there): the rebuilt
// program cannot take its name, and the companion stays.
TEST(ZeroRunNames, TheCompanionStaysWhenTheProgramCannotTakeTheName) {
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  const std::string table = Text(kv::kvgen::SqueezeZeroRuns(Program()));
  host.image().directory(kInfected).file("C:\\Apps\\prog.exe\\inside.txt", "kept").file(kCompanion, table);
  kv::engine::EngineContext engine{};
  engine.files = host.object();
  EXPECT_EQ(RestoreZeroRunCompanion(ShortContext(engine, kInfected, nullptr)), 0);
  EXPECT_EQ(host.image().read(kCompanion), table);
  EXPECT_EQ(host.image().read("C:\\Apps\\prog.exe\\inside.txt"), "kept");
  EXPECT_FALSE(host.image().exists(kTemp));
}

// The expansion over the in-memory files: any failing or empty read, any
// failing or short write, or a length change that fails, gives 0 with the output removed and the
// companion as it was.
TEST(ZeroRunExpansion, AnyFaultRemovesTheOutputAndKeepsTheCompanion) {
  const Bytes companion = kv::kvgen::SqueezeZeroRuns(Program());
  int reads = 0;
  int writes = 0;
  {
    kv::test::MemoryFiles files;
    files.put(kCompanion, companion);
    ASSERT_EQ(ExpandZeroRuns(files.object(), kCompanion, kTemp), 1);
    EXPECT_TRUE(files.content(kTemp) == Program());
    reads = files.reads();
    writes = files.writes();
  }
  std::vector<kv::test::FileFaults> faults;
  for (int n = 1; n <= reads; ++n) faults.push_back({.failReadAt = n});
  for (int n = 1; n <= reads; ++n) faults.push_back({.shortReadAt = n, .shortReadCount = 1});
  for (int n = 1; n <= reads; ++n) faults.push_back({.shortReadAt = n, .shortReadCount = 0});
  for (int n = 1; n <= writes; ++n) faults.push_back({.failWriteAt = n});
  for (int n = 1; n <= writes; ++n) faults.push_back({.shortWriteAt = n});
  faults.push_back({.failSetLength = true});
  for (const kv::test::FileFaults& fault : faults) {
    kv::test::MemoryFiles files;
    files.put(kCompanion, companion);
    files.faults() = fault;
    const int32_t result = ExpandZeroRuns(files.object(), kCompanion, kTemp);
    EXPECT_TRUE(files.content(kCompanion) == companion);
    EXPECT_EQ(files.openHandles(), 0);
    if (result == 1) {
      // A short read that the reader completes with a second read is no fault.
      EXPECT_TRUE(files.content(kTemp) == Program());
    } else {
      EXPECT_FALSE(files.exists(kTemp));
    }
    const bool emptyRead = fault.shortReadAt > 0 && fault.shortReadCount == 0;
    if (fault.failReadAt > 0 || emptyRead || fault.failWriteAt > 0 || fault.shortWriteAt > 0 || fault.failSetLength) {
      EXPECT_EQ(result, 0);
    }
  }
}

// The expansion never writes over the companion it reads.
TEST(ZeroRunExpansion, TheOutputIsNeverTheCompanion) {
  const Bytes companion = kv::kvgen::SqueezeZeroRuns(Program());
  for (const char* output : {kCompanion, "C:\\APPS\\PROG.DAT"}) {
    kv::test::MemoryFiles files;
    files.put(kCompanion, companion);
    EXPECT_EQ(ExpandZeroRuns(files.object(), kCompanion, output), 0) << output;
    EXPECT_TRUE(files.content(kCompanion) == companion) << output;
  }
}

}  // namespace
}  // namespace kv::disinfect
