// The encrypted overlay over the in-memory files: the host decoded from the
// worm's overlay with the keys read out of its code takes the infected
// file's name; a file that is not the worm's program, or anything that
// cannot be read or written whole, leaves the infected file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "disinfect/encrypted_overlay.h"
#include "infected_files.h"
#include "rebuilt_host_samples.h"

namespace kv::disinfect {
namespace {

using kv::disinfect::test::Bytes;
using kv::disinfect::test::CaseName;
using kv::disinfect::test::CountDirectives;
using kv::disinfect::test::g_directiveCalls;
using kv::kvgen::OverlayKeys;
using kv::kvgen::OverlayWormShape;
using kv::test::FileFaults;
using kv::test::MemoryFiles;

constexpr const char* kInfected = "C:\\Games\\game.exe";
constexpr const char* kCleaned = "C:\\Games\\game.cln";
constexpr OverlayKeys kKeys{0x11, 0x5A};

const Bytes& TheHost() {
  static const Bytes host = kv::kvgen::ProgramWithZeroRuns(6000, "game.exe").bytes;
  return host;
}

Bytes Worm(const OverlayWormShape& shape = {}, OverlayKeys keys = kKeys, const Bytes& host = TheHost()) {
  return kv::kvgen::EncryptedOverlayWorm(host, keys, shape).value_or(Bytes{});
}

enum class Expect { kHost, kUnchanged };

struct OverlayCase {
  const char* name;
  std::function<Bytes()> file;
  Expect expect;
  FileFaults faults = {};
  std::function<void(MemoryFiles&)> before = {};
  int32_t result = -1;  // -1: 1 for kHost, 0 for kUnchanged
};

void PrintTo(const OverlayCase& c, std::ostream* out) { *out << c.name; }

class EncryptedOverlay : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(EncryptedOverlay, DecodesTheHostOrLeavesTheFile) {
  const OverlayCase& c = GetParam();
  MemoryFiles files;
  const Bytes original = c.file();
  ASSERT_FALSE(original.empty());
  files.put(kInfected, original);
  if (c.before) c.before(files);
  files.faults() = c.faults;
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 0, &outFlag);
  context.directives = CountDirectives;
  const int32_t expected = c.result != -1 ? c.result : c.expect == Expect::kHost ? 1 : 0;
  EXPECT_EQ(DisinfectEncryptedOverlay(context), expected);
  EXPECT_EQ(files.openHandles(), 0);
  EXPECT_EQ(outFlag, 0);
  if (c.expect == Expect::kHost) {
    EXPECT_TRUE(files.content(kInfected) == TheHost()) << "the host, byte for byte";
    EXPECT_FALSE(files.exists(kCleaned));
    EXPECT_EQ(g_directiveCalls, 1);
  } else {
    EXPECT_TRUE(files.content(kInfected) == original) << "the worm stays as it was";
    EXPECT_EQ(g_directiveCalls, 0);
  }
}

// Writes: the first piece of the host, then one per later block read.
INSTANTIATE_TEST_SUITE_P(
    Member, EncryptedOverlay,
    ::testing::Values(
        OverlayCase{"host decoded", [] { return Worm(); }, Expect::kHost},
        OverlayCase{"other keys", [] { return Worm({}, OverlayKeys{0xC3, 0x27}); }, Expect::kHost},
        OverlayCase{"five sections", [] { return Worm({.sectionCount = 5}); }, Expect::kUnchanged},
        OverlayCase{"checksum other than 0", [] { return Worm({.checksum = 0x1234}); }, Expect::kUnchanged},
        OverlayCase{"entry code of another program", [] { return Worm({.entryMatches = false}); }, Expect::kUnchanged},
        OverlayCase{"no marker", [] { return Worm({.withMarker = false}); }, Expect::kUnchanged},
        OverlayCase{"overlay shorter than 1024 bytes", [] { return Worm({.overlayOverride = 1000}); }, Expect::kUnchanged},
        OverlayCase{"subtraction key 0", [] { return Worm({}, OverlayKeys{0, 0x5A}); }, Expect::kUnchanged},
        OverlayCase{"exclusive key 0", [] { return Worm({}, OverlayKeys{0x11, 0}); }, Expect::kUnchanged},
        OverlayCase{"short first write", [] { return Worm(); }, Expect::kUnchanged, {.shortWriteAt = 1}},
        OverlayCase{"short later write", [] { return Worm(); }, Expect::kUnchanged, {.shortWriteAt = 2}},
        OverlayCase{"failing later write", [] { return Worm(); }, Expect::kUnchanged, {.failWriteAt = 2}},
        OverlayCase{"an existing cleaned file is written anew", [] { return Worm(); }, Expect::kHost, {},
                    [](MemoryFiles& files) { files.put(kCleaned, Bytes(9000, 0xEE)); }}),
    [](const ::testing::TestParamInfo<OverlayCase>& info) { return CaseName(info.param.name); });

// The worm pads its overlay with seven zero bytes, which only a last read
// shorter than a block drops; a last read of seven bytes or fewer is not
// written at all. Bytes are appended behind a sample to place the end.
struct TailCase {
  const char* name;
  size_t zerosToABlock;  // 1: zeros up to a whole block after the first
  Bytes after;          // then these bytes
  size_t dropped;       // bytes at the end that must not be written
};

void PrintTo(const TailCase& c, std::ostream* out) { *out << c.name; }

class EncryptedOverlayTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(EncryptedOverlayTail, TheLastReadDecidesWhatIsWritten) {
  const TailCase& c = GetParam();
  Bytes worm = Worm();
  const std::string marker = "-=supernatural=-";
  const auto found = std::search(worm.begin(), worm.end(), marker.begin(), marker.end());
  ASSERT_NE(found, worm.end());
  const size_t hostStart = static_cast<size_t>(found - worm.begin()) + marker.size();
  const size_t overlay = 0x5600;
  if (c.zerosToABlock != 0) {
    const size_t rest = (worm.size() - overlay - 4096) % 4096;
    worm.insert(worm.end(), 4096 - rest, 0);
  }
  worm.insert(worm.end(), c.after.begin(), c.after.end());
  Bytes expected(worm.begin() + static_cast<std::ptrdiff_t>(hostStart),
                 worm.end() - static_cast<std::ptrdiff_t>(c.dropped));
  for (uint8_t& b : expected) b = static_cast<uint8_t>((b - kKeys.subtract) ^ kKeys.exclusive);

  MemoryFiles files;
  files.put(kInfected, worm);
  int32_t outFlag = 0;
  DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 1, &outFlag);
  EXPECT_EQ(DisinfectEncryptedOverlay(context), 1);
  EXPECT_TRUE(files.content(kInfected) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Member, EncryptedOverlayTail,
    ::testing::Values(TailCase{"padding in a shorter last read", 0, {}, 7},
                      TailCase{"a last whole block keeps its zeros", 1, {}, 0},
                      TailCase{"a last read of five bytes", 1, Bytes(5, 0x33), 5},
                      TailCase{"a last read of seven bytes", 1, Bytes(7, 0x33), 7},
                      TailCase{"a last read of eight bytes", 1, Bytes(8, 0x33), 0},
                      TailCase{"a last read without padding", 0, Bytes(9, 0x33), 0}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return CaseName(info.param.name); });

// A read of a later block that fails is an error, not the end of the file:
// the infected file, which holds the only copy of the host, stays.
TEST(EncryptedOverlayReads, AFailingOverlayReadKeepsTheWorm) {
  const Bytes worm = Worm();
  // Count the reads of a clean run, then fail each read of the overlay: the
  // first block, the last, shorter one, and the reads that find the end.
  int readsOfARun = 0;
  {
    MemoryFiles files;
    files.put(kInfected, worm);
    int32_t outFlag = 0;
    DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 1, &outFlag);
    ASSERT_EQ(DisinfectEncryptedOverlay(context), 1);
    readsOfARun = files.reads();
  }
  ASSERT_GT(readsOfARun, 4);
  for (int failAt = readsOfARun - 3; failAt <= readsOfARun; ++failAt) {
    MemoryFiles files;
    files.put(kInfected, worm);
    files.faults().failReadAt = failAt;
    int32_t outFlag = 0;
    DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 1, &outFlag);
    EXPECT_EQ(DisinfectEncryptedOverlay(context), 0) << failAt;
    EXPECT_TRUE(files.content(kInfected) == worm) << failAt;
    EXPECT_EQ(files.openHandles(), 0);
  }
}

// Every read of the repair in turn fails or comes back empty: the worm is
// never removed without its whole host in its place. (A failed read inside
// the section walk can be one the mapping did not need.)
TEST(EncryptedOverlayReads, NoFailingOrEmptyReadCostsTheHost) {
  const Bytes worm = Worm();
  int readsOfARun = 0;
  {
    MemoryFiles files;
    files.put(kInfected, worm);
    int32_t outFlag = 0;
    ASSERT_EQ(DisinfectEncryptedOverlay(FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 1, &outFlag)), 1);
    readsOfARun = files.reads();
  }
  for (const bool empty : {false, true}) {
    for (int read = 1; read <= readsOfARun; ++read) {
      MemoryFiles files;
      files.put(kInfected, worm);
      if (empty) {
        files.faults().shortReadAt = read;
        files.faults().shortReadCount = 0;
      } else {
        files.faults().failReadAt = read;
      }
      int32_t outFlag = 0;
      const int32_t result =
          DisinfectEncryptedOverlay(FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 1, &outFlag));
      SCOPED_TRACE(std::string(empty ? "empty read " : "failing read ") + std::to_string(read));
      EXPECT_TRUE(files.content(kInfected) == (result == 1 ? TheHost() : worm));
      EXPECT_FALSE(files.exists(kCleaned) && result == 1);
      EXPECT_EQ(files.openHandles(), 0);
    }
  }
}

// An infected file already named ".cln" is not its own output: the host is
// decoded under another name and then takes the infected file's.
TEST(EncryptedOverlayNames, AnInfectedClnFileIsNotOverwritten) {
  for (const char* path : {"C:\\Games\\game.cln", "C:\\Games\\GAME.CLN"}) {
    MemoryFiles files;
    files.put(path, Worm());
    int32_t outFlag = 0;
    DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), path, 2587, 1, &outFlag);
    EXPECT_EQ(DisinfectEncryptedOverlay(context), 1) << path;
    EXPECT_TRUE(files.content(path) == TheHost()) << path;
    EXPECT_FALSE(files.exists(std::string(path) + ".cln"));
    EXPECT_FALSE(files.exists(std::string(path).substr(0, std::string(path).size() - 4) + ".cln.cln"));
  }
}

// The removal of the worm fails: the out-flag says so, and the decoded host
// is kept on the disk under its ".cln" name when it cannot take the path.
TEST(EncryptedOverlayRemoval, AFailedRemovalSetsTheOutFlag) {
  MemoryFiles files;
  files.put(kInfected, Worm());
  files.faults().failRemove = true;
  files.faults().failRename = true;
  int32_t outFlag = 0;
  DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2587, 1, &outFlag);
  EXPECT_EQ(DisinfectEncryptedOverlay(context), 0);
  EXPECT_EQ(outFlag, 1);
  EXPECT_TRUE(files.content(kCleaned) == TheHost());
}

// The mode flag 1 decodes without the directives.
TEST(EncryptedOverlayModes, FileOnlyCleanRunsNoDirectives) {
  MemoryFiles files;
  files.put(kInfected, Worm());
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(files), kInfected, 2584, 1, &outFlag);
  context.directives = CountDirectives;
  EXPECT_EQ(DisinfectEncryptedOverlay(context), 1);
  EXPECT_EQ(g_directiveCalls, 0);
  EXPECT_TRUE(files.content(kInfected) == TheHost());
}

}  // namespace
}  // namespace kv::disinfect
