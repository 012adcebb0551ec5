// Damaged and hostile infections of the encoded-host, name-restoring and
// tail-text families: lying trailers, hosts the numbers would cut off,
// names from file contents that are no plain names, failed reads, files
// whose length cannot be had. None may leave a garbled, empty or grown file
// reported as cleaned; the ones that decline leave every byte as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "clean/dispatch_table.h"
#include "disinfect/disinfectors.h"
#include "disinfect/infected_files.h"
#include "fixtures/memory_files.h"
#include "hidden_host_samples.h"

namespace kv::disinfect {
namespace {


using kv::kvgen::Bytes;
using kv::kvgen::InfectedSample;
using kv::test::MemoryFiles;

constexpr const char* kFolder = "C:\\Docs\\";

// Stands in for the directive runner and does nothing but answer 1, so these tests exercise the
// file handling alone.
int32_t NoDirectives(const kv::engine::EngineContext&, const char*, int32_t) { return 1; }

// Writes the value low byte first whatever the host's byte order: 0x7FFFFF00 becomes 00 FF FF 7F.
// It does not check bounds, so the four bytes from `at` must already exist.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Overwrites in place and never grows the buffer, so `at` plus the text's length must fit. The
// length comes from the string object, which lets a caller put a terminating zero into the sample
// by building the string with an explicit count.
void PutText(Bytes& bytes, size_t at, const std::string& text) { std::memcpy(bytes.data() + at, text.data(), text.size()); }

// The bytes of a tail record: digits replaced at the end of the file.
void ReplaceEnd(Bytes& bytes, const std::string& tail) { PutText(bytes, bytes.size() - tail.size(), tail); }

// One row of the damage table: a sound sample is built for the WormId, `damage` spoils it, and the
// routine must then return `result`.
struct DamageCase {
  const char* name;
  int32_t wormId;
  // Takes the whole sample rather than only the infected bytes, so a row can also spoil a
  // companion file, as the too-short companion does.
  std::function<void(InfectedSample&)> damage;
  int32_t result;  // 0: declined, every file as it was
};

// Found by GoogleTest through argument lookup; without it a failing row would be printed as a raw
// byte dump of the struct.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// Resolves the routine from the WormId through the dispatch table, so a wrong table row fails here
// too. The file access object is passed separately from the files so that a test can hand in an
// altered copy of it. A missing routine gives -1, which matches neither a decline (0) nor a
// success (1).
int32_t CallMember(MemoryFiles& files, FileWrapObject* object, int32_t wormId, const std::string& path, int32_t* outFlag) {
  const Disinfector disinfector = FindDisinfector(kv::clean::LookupAction(wormId).cleaner);
  EXPECT_NE(disinfector, nullptr);
  DisinfectContext context = FullContext(kv::disinfect::test::EngineOver(object), path.c_str(), wormId, 1, outFlag);
  // Must come after FullContext, so that this runner is the one in place when the routine is
  // called.
  context.directives = NoDirectives;
  (void)files;
  return disinfector == nullptr ? -1 : disinfector(context);
}

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, DeclinesAndLeavesEveryByte) {
  const DamageCase& c = GetParam();
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(c.wormId, kv::kvgen::DefaultHost(c.wormId));
  ASSERT_TRUE(sample);
  // The damage is done before the files are stored, so the sample in memory stays the exact
  // reference for the byte comparisons below.
  c.damage(*sample);
  MemoryFiles files;
  const std::string path = kFolder + sample->infectedName;
  files.put(path, sample->infected);
  for (const auto& [name, bytes] : sample->companions) files.put(kFolder + name, bytes);
  // Starts at a value no outcome here expects, so the later check for 0 shows that the call really
  // stored it.
  int32_t outFlag = 7;
  EXPECT_EQ(CallMember(files, files.object(), c.wormId, path, &outFlag), c.result);
  EXPECT_EQ(outFlag, 0);
  ASSERT_TRUE(files.exists(path)) << "declined: nothing deleted, nothing renamed";
  EXPECT_TRUE(files.content(path) == sample->infected) << "byte-identical";
  for (const auto& [name, bytes] : sample->companions) EXPECT_TRUE(files.content(kFolder + name) == bytes) << name;
  // Comparing contents would miss a routine that writes and then puts the old bytes back, so
  // writes and length changes are counted as well. The handle count catches an early return that
  // forgets to close a file.
  EXPECT_EQ(files.writes(), 0);
  EXPECT_EQ(files.lengthChanges(), 0);
  EXPECT_EQ(files.openHandles(), 0);
}

// The data-section worm's loop: its stride byte lies 39 bytes after the load
// instruction at file offset 0x3000.
constexpr size_t kStrideByte = 0x3000 + 39;

// Offsets such as 4096, 15000 and 20844 refer to the layout kvgen gives these samples. If that
// layout changes, a row may hit unrelated bytes and no longer test what its name says, so the
// offsets have to follow the generator.
INSTANTIATE_TEST_SUITE_P(
    Infections, Damaged,
    ::testing::Values(
        DamageCase{"inverted host size beyond the file", 2204,
                   [](InfectedSample& s) { Put32(s.infected, 4096, 0x7FFFFF00); }, 0},
        DamageCase{"inverted data section stride of zero", 2186,
                   [](InfectedSample& s) { s.infected[kStrideByte] = 0; }, 0},
        DamageCase{"single-byte XOR host too short for its trailer", 2500,
                   [](InfectedSample& s) { s.infected.resize(16384 + 26); }, 0},
        DamageCase{"encoded document size beyond the file", 2389,
                   [](InfectedSample& s) { Put32(s.infected, s.infected.size() - 4, 0x00100000); }, 0},
        DamageCase{"encoded document size of zero", 2389,
                   [](InfectedSample& s) { Put32(s.infected, s.infected.size() - 4, 0); }, 0},
        DamageCase{"stored name climbing out of the folder", 2097,
                   [](InfectedSample& s) { PutText(s.infected, 15000, std::string("..\\evil.exe\0", 13)); }, 0},
        DamageCase{"stored name with a drive", 2097,
                   [](InfectedSample& s) { PutText(s.infected, 15000, std::string("C:evil.exe\0", 11)); }, 0},
        DamageCase{"stored name with a control character", 2097,
                   [](InfectedSample& s) { PutText(s.infected, 15000, std::string("a\x01b.exe\0", 8)); }, 0},
        DamageCase{"stored name that is empty", 2097, [](InfectedSample& s) { s.infected[15000] = 0; }, 0},
        DamageCase{"stored extension with a separator", 2160, [](InfectedSample& s) { ReplaceEnd(s.infected, "a\\b"); },
                   0},
        DamageCase{"stored extension of two dots", 2160, [](InfectedSample& s) { ReplaceEnd(s.infected, "..x"); }, 0},
        DamageCase{"companion extension climbing out", 2384,
                   [](InfectedSample& s) { PutText(s.infected, 20844, "..\\"); }, 0},
        DamageCase{"keyed companion too short", 2384,
                   [](InfectedSample& s) { s.companions[0].second.resize(30000); }, 0},
        DamageCase{"tail size text that leaves no worm before the host", 2115,
                   [](InfectedSample& s) {
                     // A host two bytes shorter than the file leaves 2 bytes for everything else,
                     // yet the record alone takes two marker bytes plus its digits.
                     const std::string size = std::to_string(s.infected.size() - 2);
                     ReplaceEnd(s.infected, "\x02" + size + "\x01");
                   },
                   0},
        DamageCase{"tail size text without digits", 2115,
                   [](InfectedSample& s) { ReplaceEnd(s.infected, "\x02xxxx\x01"); }, 0},
        DamageCase{"short tail size that leaves no worm before the host", 2297,
                   [](InfectedSample& s) { ReplaceEnd(s.infected, std::string("\x02") + "10000" + std::string(1, '\0')); }, 0},
        DamageCase{"tail digits pointing into the trailer", 2409,
                   [](InfectedSample& s) {
                     Bytes& b = s.infected;
                     // In a file of 20000 bytes the digits become 19985, an offset inside the last
                     // 15 bytes, where no host can begin.
                     ReplaceEnd(b, std::to_string(b.size() - 15));
                     // Puts a program signature at the offset the digits name, so a check for MZ
                     // alone would accept it and the decline has to come from the position. The
                     // digits at the very end are not overwritten.
                     PutText(b, b.size() - 15, "MZ");
                   },
                   0},
        DamageCase{"name tag host beyond its tail", 2524,
                   [](InfectedSample& s) {
                     // The number is taken before the old 17-byte tail is cut. From a file of
                     // 50000 bytes it is 49995; the new tail has 18 bytes and starts at 49983, so
                     // the number reaches past the bytes in front of the tail.
                     std::string tail = "Name:Kangen W" + std::to_string(s.infected.size() - 5);
                     s.infected.resize(s.infected.size() - 17);
                     s.infected.insert(s.infected.end(), tail.begin(), tail.end());
                   },
                   0},
        DamageCase{"document type of length zero", 2579,
                   [](InfectedSample& s) { Put32(s.infected, s.infected.size() - 8, 0); }, 0},
        DamageCase{"decremented host offset without digits", 2300,
                   [](InfectedSample& s) { PutText(s.infected, s.infected.size() - 14, "   abcdefg"); }, 0},
        DamageCase{"saved head PE offset below the saved bytes", 2296,
                   [](InfectedSample& s) { Put32(s.infected, s.infected.size() - 32768 + 58, 0xFFFFFF00); }, 0}),
    [](const ::testing::TestParamInfo<DamageCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so spaces and
      // hyphens become underscores. Names must still differ after this replacement. The cast is
      // needed because isalnum is undefined for negative char values.
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// A file whose length cannot be had (beyond what the file access object
// answers) is declined by every member, never taken for a short file.
class UnknownLength : public ::testing::TestWithParam<int32_t> {};

// Uses the pure worm, the very file a routine would normally delete, so taking the -1 for a short
// length would show up as a missing file.
TEST_P(UnknownLength, IsDeclined) {
  const int32_t wormId = GetParam();
  const std::optional<InfectedSample> worm = kv::kvgen::PureWorm(wormId);
  ASSERT_TRUE(worm);
  MemoryFiles files;
  const std::string path = kFolder + worm->infectedName;
  files.put(path, worm->infected);
  // A copy, so that only the length callback is replaced and the others keep working on the stored
  // files.
  FileWrapObject object = *files.object();
  object.length = [](int32_t) -> int32_t { return -1; };
  int32_t outFlag = 7;
  EXPECT_EQ(CallMember(files, &object, wormId, path, &outFlag), 0);
  EXPECT_TRUE(files.exists(path));
  EXPECT_TRUE(files.content(path) == worm->infected);
}

INSTANTIATE_TEST_SUITE_P(EveryMember, UnknownLength,
                         ::testing::Values(2561, 2204, 2186, 2280, 2300, 2386, 2500, 2296, 2384, 2225, 2137, 2097,
                                           2160, 2451, 2389, 2579, 2115, 2297, 2409, 2524, 2571));

TEST(ShiftedHeaderHost, FindsTheMarkerInTheLastKibibyteOfALargeFile) {
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(2280, kv::kvgen::KnownHost(kv::kvgen::HostKind::kProgram, 300, "host.exe"));
  ASSERT_TRUE(sample);
  // Filler between the worm body and the marker pushes it into the last KiB
  // of a 1 MiB file.
  const size_t filler = (1u << 20) - sample->infected.size();
  // Inserting at the end of the worm body leaves the offsets before it alone, moves all that
  // follows, and makes the file exactly 1048576 bytes long. With a host of only 300 bytes, a
  // search that stops before the end of the file would miss the marker.
  sample->infected.insert(sample->infected.begin() + 74185, filler, 0x90);
  ASSERT_GT(sample->infected.size() - 300 - 11, sample->infected.size() - 1024);
  MemoryFiles files;
  files.put("C:\\host.exe", sample->infected);
  int32_t outFlag = 0;
  EXPECT_EQ(CallMember(files, files.object(), 2280, "C:\\host.exe", &outFlag), 1);
  EXPECT_TRUE(files.content("C:\\host.exe") == sample->restored);
}

TEST(ShiftedHeaderHost, AFailedReadDuringTheSearchIsNoDeletion) {
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(2280, kv::kvgen::DefaultHost(2280));
  ASSERT_TRUE(sample);
  MemoryFiles files;
  files.put("C:\\host.exe", sample->infected);
  // The fault is set after the file is stored and strikes during the marker search. A read error
  // must not count as "marker not found", since a file without a host is one to delete.
  files.faults().failReadAt = 2;
  int32_t outFlag = 0;
  EXPECT_EQ(CallMember(files, files.object(), 2280, "C:\\host.exe", &outFlag), 0);
  EXPECT_TRUE(files.content("C:\\host.exe") == sample->infected);
  EXPECT_EQ(outFlag, 0);
}

TEST(DocumentDropper, AFileNameWithoutDotIsNoTwinOfItself) {
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(2137, kv::kvgen::DefaultHost(2137));
  ASSERT_TRUE(sample);
  MemoryFiles files;
  // With no dot there is no extension to take off, so a host name derived from this one can be the
  // file's own name. Finding that name on disk must not count as finding the victim.
  files.put("C:\\Docs\\report", sample->infected);
  int32_t outFlag = 0;
  EXPECT_EQ(CallMember(files, files.object(), 2137, "C:\\Docs\\report", &outFlag), 1);
  EXPECT_TRUE(files.content("C:\\Docs\\report") == sample->restored) << "repaired in place, not removed";
}

TEST(DocumentDropper, TheVictimBesideItLeavesOnlyTheCopyToRemove) {
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(2225, kv::kvgen::DefaultHost(2225));
  ASSERT_TRUE(sample);
  MemoryFiles files;
  files.put(kFolder + sample->infectedName, sample->infected);
  // Three bytes that differ from the sample's restored host, so the last check proves the existing
  // document was kept and not overwritten by the embedded copy.
  files.put(kFolder + sample->restoredName, {'d', 'o', 'c'});
  int32_t outFlag = 0;
  EXPECT_EQ(CallMember(files, files.object(), 2225, kFolder + sample->infectedName, &outFlag), 1);
  EXPECT_FALSE(files.exists(kFolder + sample->infectedName));
  EXPECT_TRUE(files.content(kFolder + sample->restoredName) == Bytes({'d', 'o', 'c'}));
}

// The sample's companions are deliberately not stored. The only file the derived name could match
// is the worm itself, and decoding that as a host would be wrong.
TEST(KeyedCompanion, ACompanionNameEqualToTheFileItselfIsNoCompanion) {
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(2384, kv::kvgen::DefaultHost(2384));
  ASSERT_TRUE(sample);
  PutText(sample->infected, 20844, ".EXE");  // game.exe's own extension
  MemoryFiles files;
  files.put(kFolder + sample->infectedName, sample->infected);
  int32_t outFlag = 0;
  EXPECT_EQ(CallMember(files, files.object(), 2384, kFolder + sample->infectedName, &outFlag), 1);
  EXPECT_FALSE(files.exists(kFolder + sample->infectedName)) << "no host to restore: the worm goes";
}

// The check of the decoded block has to come before the first write, because a host decoded over
// the file with a wrong key could not be recovered. The write count proves that order, beyond the
// unchanged contents.
TEST(TenStepCipherHost, AFirstBlockThatDoesNotDecodeToMzWritesNothing) {
  std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(2561, kv::kvgen::DefaultHost(2561));
  ASSERT_TRUE(sample);
  sample->infected[117] ^= 0x55;  // the key is wrong now
  MemoryFiles files;
  files.put("C:\\host.exe", sample->infected);
  int32_t outFlag = 0;
  EXPECT_EQ(CallMember(files, files.object(), 2561, "C:\\host.exe", &outFlag), 0);
  EXPECT_TRUE(files.content("C:\\host.exe") == sample->infected);
  EXPECT_EQ(files.writes(), 0);
}

}  // namespace
}  // namespace kv::disinfect
