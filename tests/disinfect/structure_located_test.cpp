// The structure-located disinfectors on kvgen's samples and on worms bent
// one field at a time, and the resource walker and overlay locator on
// hostile trees: loops, fan-out, deep chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "clean/dispatch_table.h"
#include "disinfect/disinfectors.h"
#include "disinfect/pe_locators.h"
#include "disinfect/structure_located.h"
#include "infected_files.h"
#include "structure_host_samples.h"

namespace kv::disinfect::test {
namespace {

using kv::kvgen::InfectedSample;
using kv::kvgen::ResourceEntry;
using kv::kvgen::StructureHost;
using kv::kvgen::StructureOptions;

// Goes from the WormId to its action and from the action's cleaner to the function, so the tests
// that use it cover the table entries as well as the members.
Disinfector MemberOf(int32_t wormId) { return FindDisinfector(kv::clean::LookupAction(wormId).cleaner); }

// An id without a sample gives an empty file rather than a crash; the case that uses it then fails
// on its expected result.
Bytes Infected(int32_t wormId, const Bytes& host, const StructureOptions& options = {}) {
  const std::optional<InfectedSample> sample = kv::kvgen::InfectStructureHost(wormId, host, options);
  return sample ? sample->infected : Bytes{};
}

// Counts the worm images in front of the host; the flag says whether the generator puts a zero
// byte between them or lays them back to back.
StructureOptions Layers(int32_t count, bool zeroBetween = true) {
  StructureOptions options;
  options.layers = count;
  options.zeroBetweenLayers = zeroBetween;
  return options;
}

Bytes DefaultInfected(int32_t wormId) { return Infected(wormId, kv::kvgen::DefaultStructureHost(wormId)); }

// Unlike Infected, this takes the sample without a check, so the id must be one the generator
// knows.
Bytes Pure(int32_t wormId) { return kv::kvgen::PureStructureWorm(wormId)->infected; }

// Works on a copy, so a sample can be bent in place of an argument. The checked access throws if
// an offset lies past the sample instead of writing outside it.
Bytes Bent(Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
  size_t i = at;
  for (const uint8_t value : values) bytes.at(i++) = value;
  return bytes;
}

Bytes With32(Bytes bytes, size_t at, int32_t value) {
  Put32(bytes, at, value);
  return bytes;
}

ResourceEntry Leaf(uint16_t id, uint32_t rva, uint32_t size) { return kv::kvgen::LeafEntry(id, rva, size); }
// A template because a resource directory is named either by a number or by a string. Callers
// spell out uint16_t or std::string to pick the kind of entry.
template <typename Name>
ResourceEntry Dir(Name name, std::vector<ResourceEntry> entries) {
  return kv::kvgen::DirectoryEntry(name, std::move(entries));
}

// A worm whose only resource below RCDATA carries name.
Bytes NamedWorm(const Bytes& data, const std::string& name) {
  // The generator places the data first and hands over its address and size, so the leaf points at
  // real bytes and the name is the only thing under test.
  return kv::kvgen::WormWithResources(data, 7, [&](uint32_t rva, uint32_t size) {
    return std::vector<ResourceEntry>{Dir(uint16_t{10}, {Dir(name, {Leaf(uint16_t{0x409}, rva, size)})})};
  });
}

// A worm whose first leaf (three levels down) gives rva and size.
Bytes FirstLeafWorm(const Bytes& data, uint32_t rvaShift, int64_t sizeShift) {
  // The shifts bend the leaf away from the data that is really there. The size shift is signed, so
  // minus the data's length stores a size of 0, and 0x10000 makes the resource reach past the end
  // of the file.
  return kv::kvgen::WormWithResources(data, 7, [&](uint32_t rva, uint32_t size) {
    return std::vector<ResourceEntry>{
        Dir(uint16_t{10},
            {Dir(uint16_t{1}, {Leaf(uint16_t{0x409}, rva + rvaShift, static_cast<uint32_t>(size + sizeShift))})})};
  });
}

const Bytes kHost = StructureHost(0x300, 99);
// The host's own overlay starts with a zero byte, the same byte that can separate two worm images,
// so a layered walk must not strip it as a separator.
const Bytes kHostWithOverlay = StructureHost(0x300, 98, 0x40, 0x00);
// Has no MZ at its start, so wherever it takes the host's place there is no program to restore.
const Bytes kNotAProgram = Bytes(0x300, 0x41);
// "MZ" and nothing of a PE: no section table to find an overlay in.
const Bytes kDosProgram = Cat({{'M', 'Z'}, Bytes(0x1FE, 0)});
// A host cut short inside its last section.
const Bytes kTruncatedHost = Bytes(kHost.begin(), kHost.end() - 0x40);

// The entry code of the pointer worm is .text's start (0x400), its pointer
// the first dword of .data (0x600); the keyed worm's marker lies at 0x600
// and its overlay starts at 0x800.
constexpr size_t kCode = 0x400;
constexpr size_t kData = 0x600;
constexpr size_t kOverlay = 0x800;

// With an empty host this is the worm alone, which the table uses for a file that has no resource
// table.
Bytes HostAfter(const Bytes& worm, const Bytes& host) { return Cat({worm, host}); }

// clang-format off
const Case kCases[] = {
  // First resource.
  {"first resource through two subdirectories", DisinfectFirstResource, 2083, [] { return DefaultInfected(2083); }, 1, After::kExpected, kv::kvgen::DefaultStructureHost(2083)},
  {"first resource data without MZ kept", DisinfectFirstResource, 2084, [] { return FirstLeafWorm(kNotAProgram, 0, 0); }, 0, After::kUnchanged},
  {"first resource size past the end kept", DisinfectFirstResource, 2085, [] { return FirstLeafWorm(kHost, 0, 0x10000); }, 0, After::kUnchanged},
  {"first resource of size 0 kept", DisinfectFirstResource, 2271, [] { return FirstLeafWorm(kHost, 0, -static_cast<int64_t>(kHost.size())); }, 0, After::kUnchanged},
  {"first resource data past the end deletes", DisinfectFirstResource, 2392, [] { return Pure(2392); }, 1, After::kDeleted},
  {"first resource data mapping nowhere kept", DisinfectFirstResource, 2392, [] { return FirstLeafWorm(kHost, 0x7FFF0000, 0); }, 0, After::kUnchanged},
  {"no section table kept", DisinfectOverlayHost, 2395, [] { return kDosProgram; }, 0, After::kUnchanged},
  {"layered: no section table kept", DisinfectLayeredOverlay, 2580, [] { return kDosProgram; }, 0, After::kUnchanged},
  {"keyed: no section table kept", DisinfectEntryKeyedOverlay, 2315, [] { return kDosProgram; }, 0, After::kUnchanged},
  {"first resource removal failing sets the out-flag", DisinfectFirstResource, 2083, [] { return Pure(2083); }, 1, After::kUnchanged, {}, true, 1},
  {"no resource table kept", DisinfectFirstResource, 2083, [] { return HostAfter(Infected(2395, kHost), {}); }, 0, After::kUnchanged},
  // Named resources.
  {"MAINLY below an ID entry", DisinfectNamedResourceHost, 2472, [] { return DefaultInfected(2472); }, 1, After::kExpected, kv::kvgen::DefaultStructureHost(2472)},
  {"MAINLY with a trailing blank not found", DisinfectNamedResourceHost, 2472, [] { return NamedWorm(kHost, "MAINLY "); }, 0, After::kUnchanged},
  {"MAINLX not found", DisinfectNamedResourceHost, 2472, [] { return NamedWorm(kHost, "MAINLX"); }, 0, After::kUnchanged},
  {"lower-case mainly not found", DisinfectNamedResourceHost, 2472, [] { return NamedWorm(kHost, "mainly"); }, 0, After::kUnchanged},
  {"MAINLY without MZ deletes", DisinfectNamedResourceHost, 2472, [] { return Pure(2472); }, 1, After::kDeleted},
  {"HEAD found", DisinfectHeadResourceHost, 2541, [] { return NamedWorm(kHost, "HEAD"); }, 1, After::kExpected, kHost},
  {"HEADER not found", DisinfectHeadResourceHost, 2541, [] { return NamedWorm(kHost, "HEADER"); }, 0, After::kUnchanged},
  {"HEAD not found where MAINLY is", DisinfectHeadResourceHost, 2541, [] { return NamedWorm(kHost, "MAINLY"); }, 0, After::kUnchanged},
  // Overlay.
  {"overlay host", DisinfectOverlayHost, 2395, [] { return DefaultInfected(2395); }, 1, After::kExpected, kv::kvgen::DefaultStructureHost(2395)},
  {"overlay host keeps its own overlay", DisinfectOverlayHost, 2520, [] { return Infected(2520, kHostWithOverlay); }, 1, After::kExpected, kHostWithOverlay},
  {"no overlay deletes", DisinfectOverlayHost, 2395, [] { return Pure(2395); }, 1, After::kDeleted},
  {"overlay without MZ deletes", DisinfectOverlayHost, 2395, [] { return Infected(2395, kNotAProgram); }, 1, After::kDeleted},
  // Layered overlay.
  {"two images, one zero byte", DisinfectLayeredOverlay, 2580, [] { return DefaultInfected(2580); }, 1, After::kExpected, kv::kvgen::DefaultStructureHost(2580)},
  {"host overlay starting with zero kept whole", DisinfectLayeredOverlay, 2580, [] { return Infected(2580, kHostWithOverlay); }, 1, After::kExpected, kHostWithOverlay},
  {"host overlay starting MZ without PE kept", DisinfectLayeredOverlay, 2580, [] { return Infected(2580, Cat({kHost, {'M', 'Z', 1, 2, 3, 4}})); }, 1, After::kExpected, Cat({kHost, {'M', 'Z', 1, 2, 3, 4}})},
  {"images back to back", DisinfectLayeredOverlay, 2580, [] { return Infected(2580, kHost, Layers(3, false)); }, 1, After::kExpected, kHost},
  {"one layer", DisinfectLayeredOverlay, 2580, [] { return Infected(2580, kHost, Layers(1)); }, 1, After::kExpected, kHost},
  {"layers up to the cap", DisinfectLayeredOverlay, 2580, [] { return Infected(2580, kHost, Layers(kMaxOverlayLayers)); }, 1, After::kExpected, kHost},
  {"host whose sections run past the end", DisinfectLayeredOverlay, 2580, [] { return Infected(2580, kTruncatedHost, Layers(1)); }, 1, After::kExpected, kTruncatedHost},
  {"no overlay deletes", DisinfectLayeredOverlay, 2580, [] { return Pure(2580); }, 1, After::kDeleted},
  {"first overlay without MZ deletes", DisinfectLayeredOverlay, 2580, [] { return Infected(2395, kNotAProgram); }, 1, After::kDeleted},
  // Entry-code pointer.
  {"code pointer", DisinfectEntryCodePointer, 2387, [] { return DefaultInfected(2387); }, 1, After::kExpected, kv::kvgen::DefaultStructureHost(2387)},
  {"code pattern byte 59 differs", DisinfectEntryCodePointer, 2387, [] { return Bent(DefaultInfected(2387), kCode + 59, {0x31}); }, 0, After::kUnchanged},
  {"code pattern byte 0 differs", DisinfectEntryCodePointer, 2387, [] { return Bent(DefaultInfected(2387), kCode, {0x56}); }, 0, After::kUnchanged},
  {"stored 0 kept", DisinfectEntryCodePointer, 2387, [] { return With32(DefaultInfected(2387), kData, 0); }, 0, After::kUnchanged},
  {"stored negative kept", DisinfectEntryCodePointer, 2387, [] { return With32(DefaultInfected(2387), kData, -4); }, 0, After::kUnchanged},
  {"stored past the end deletes", DisinfectEntryCodePointer, 2387, [] { return Pure(2387); }, 1, After::kDeleted},
  {"stored offset without MZ deletes", DisinfectEntryCodePointer, 2387, [] { return With32(DefaultInfected(2387), kData, 0x810); }, 1, After::kDeleted},
  {"pointer address outside the image kept", DisinfectEntryCodePointer, 2387, [] { return With32(DefaultInfected(2387), kCode + 47, 0x100); }, 0, After::kUnchanged},
  // Entry-keyed overlay.
  {"keyed marker", DisinfectEntryKeyedOverlay, 2315, [] { return DefaultInfected(2315); }, 1, After::kExpected, kv::kvgen::DefaultStructureHost(2315)},
  {"marker differs kept", DisinfectEntryKeyedOverlay, 2315, [] { return Bent(DefaultInfected(2315), kOverlay + 23, {0x00}); }, 0, After::kUnchanged},
  {"key differs kept", DisinfectEntryKeyedOverlay, 2315, [] { return Bent(DefaultInfected(2315), kCode + 20, {0x5B}); }, 0, After::kUnchanged},
  {"code byte 15 differs kept", DisinfectEntryKeyedOverlay, 2315, [] { return Bent(DefaultInfected(2315), kCode + 15, {0xB1}); }, 0, After::kUnchanged},
  {"marker matches, host without MZ deletes", DisinfectEntryKeyedOverlay, 2315, [] { return Infected(2315, kNotAProgram); }, 1, After::kDeleted},
  {"no overlay deletes", DisinfectEntryKeyedOverlay, 2315, [] { return Pure(2315); }, 1, After::kDeleted},
};
// clang-format on

class StructureLocated : public ::testing::TestWithParam<Case> {};

// The rows separate two kinds of failure. Where the structure is found and shows that no program
// follows, such as a missing overlay or one without MZ, the file is deleted. Where the structure
// itself does not fit, such as a differing code byte, a stored offset of 0 or an address outside
// the image, the file is kept, because nothing is proven about it. The one row with result 1 and
// an unchanged file is the removal that fails, and there the out-flag must say so.
TEST_P(StructureLocated, LeavesTheHostDeletesOrKeeps) { RunCase(GetParam()); }

// The index is appended because several rows share a name, such as the three called "no overlay
// deletes", and GoogleTest needs unique test names.
INSTANTIATE_TEST_SUITE_P(Members, StructureLocated, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return CaseName(info.param.name) + "_" + std::to_string(info.index);
                         });

// Every WormId reaches its member through the dispatcher's table, restores
// its sample byte for byte and deletes its pure worm.
class StructureSamples : public ::testing::TestWithParam<int32_t> {};

TEST_P(StructureSamples, RestoreAndDelete) {
  const int32_t wormId = GetParam();
  const Disinfector member = MemberOf(wormId);
  // Stops the test here, since calling a member that was not found would go through a null
  // pointer.
  ASSERT_NE(member, nullptr);
  {
    // The restore has its own file store in this block, so the deletion below starts with a fresh
    // one and with nothing left open.
    MemoryFiles files;
    files.put(kPath, DefaultInfected(wormId));
    int32_t outFlag = 0;
    EXPECT_EQ(member(TestContext(files, wormId, 0, &outFlag)), 1);
    EXPECT_EQ(files.content(kPath), kv::kvgen::DefaultStructureHost(wormId));
    EXPECT_EQ(files.openHandles(), 0);
  }
  MemoryFiles files;
  files.put(kPath, Pure(wormId));
  // The counter is shared between tests and the restore above may have moved it, so it is reset
  // just before the call whose directives are counted.
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  EXPECT_EQ(member(TestContext(files, wormId, 0, &outFlag)), 1);
  EXPECT_FALSE(files.exists(kPath));
  EXPECT_EQ(g_directiveCalls, 1);
}

// The ids come from the generator's own list, so an id added there is tested here without another
// edit.
INSTANTIATE_TEST_SUITE_P(EveryWormId, StructureSamples, ::testing::ValuesIn(kv::kvgen::StructureHostWormIds()),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "WormId" + std::to_string(info.param);
                         });

// The reads a member makes before its first write: the walk that locates
// the host, and the first block of the move.
int LocatingReads(int32_t wormId) {
  MemoryFiles files;
  files.put(kPath, DefaultInfected(wormId));
  // Failing the first write stops the member as soon as it begins to move the host, which freezes
  // the read count at that point.
  files.faults().failWriteAt = 1;
  int32_t outFlag = 0;
  MemberOf(wormId)(TestContext(files, wormId, 0, &outFlag));
  // The last read fetched the first block to be moved and is not part of the search: if 12 reads
  // were made, 11 of them located the host.
  return files.reads() - 1;
}

// A failed read anywhere, or an empty one while the host is located, never
// deletes and never passes for a repair: a result of 1 leaves the host, and
// the handle is closed. (The move itself takes an empty read for
// the end of the file.)
TEST(StructureLocatedFaults, AFailedReadIsNoRepair) {
  for (const int32_t wormId : kv::kvgen::StructureHostWormIds()) {
    const int locating = LocatingReads(wormId);
    // Guards the probe itself: with a count this low the member would hardly have looked at the
    // structure, and the loop below would skip nearly all its empty reads.
    ASSERT_GT(locating, 3) << wormId;
    // Goes on beyond the locating reads where these are fewer than 24, so that a failure during
    // the move is covered too. A number higher than the reads made leaves the fault unused, and
    // the run is then a plain repair.
    for (int call = 1; call <= 24; ++call) {
      for (const bool empty : {false, true}) {
        if (empty && call > locating) continue;
        SCOPED_TRACE("WormId " + std::to_string(wormId) + (empty ? " empty" : " failed") + " read " +
                     std::to_string(call));
        MemoryFiles files;
        files.put(kPath, DefaultInfected(wormId));
        if (empty) {
          files.faults().shortReadAt = call;
          // A short read of 0 bytes is how an empty read is made: the call succeeds but delivers
          // nothing.
          files.faults().shortReadCount = 0;
        } else {
          files.faults().failReadAt = call;
        }
        int32_t outFlag = 0;
        const int32_t result = MemberOf(wormId)(TestContext(files, wormId, 0, &outFlag));
        ASSERT_TRUE(files.exists(kPath)) << "a read that fails proves nothing";
        // Only a claimed repair is held to the host's bytes. With any other result the content is
        // left open, as a move broken off half-way may have changed the file.
        if (result == 1) {
          EXPECT_EQ(files.content(kPath), kv::kvgen::DefaultStructureHost(wormId));
        }
        EXPECT_EQ(files.openHandles(), 0);
      }
    }
  }
}

// More nested images than the cap: the file is not reported as cleaned, and
// what is left still ends with the host.
TEST(LayeredOverlay, MoreLayersThanTheCapDecline) {
  MemoryFiles files;
  // One layer more than the row "layers up to the cap", which still gives the host back; together
  // they pin the limit from both sides.
  files.put(kPath, Infected(2580, kHost, Layers(kMaxOverlayLayers + 1)));
  int32_t outFlag = 0;
  EXPECT_EQ(DisinfectLayeredOverlay(TestContext(files, 2580, 0, &outFlag)), 0);
  const Bytes left = files.content(kPath);
  // Must hold before the comparison below, which steps back from the end by the host's size and
  // would leave the vector if less were left.
  ASSERT_GT(left.size(), kHost.size());
  EXPECT_TRUE(std::equal(kHost.begin(), kHost.end(), left.end() - static_cast<std::ptrdiff_t>(kHost.size())));
  EXPECT_EQ(outFlag, 0);
}

// ---- Hostile resource trees ----

void Put16(Bytes& bytes, size_t at, uint16_t value) {
  // Low byte first, as the resource structures store their numbers.
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A directory at `at` with `ids` ID entries.
void DirectoryAt(Bytes& tree, size_t at, uint16_t named, uint16_t ids) {
  // Grows the tree only when it is too short and fills with zeros, so directories can be added in
  // any order without cutting what is there. The header is 16 bytes, with the count of named
  // entries at 12 and of ID entries at 14; the entries follow from offset 16, eight bytes each.
  if (tree.size() < at + 16) tree.resize(at + 16, 0);
  Put16(tree, at + 12, named);
  Put16(tree, at + 14, ids);
}

// An entry is two dwords, the name or ID first and then the offset, which counts from the start of
// the tree.
void EntryAt(Bytes& tree, size_t at, uint32_t name, uint32_t offset) {
  if (tree.size() < at + 8) tree.resize(at + 8, 0);
  Put32(tree, at, static_cast<int32_t>(name));
  Put32(tree, at + 4, static_cast<int32_t>(offset));
}

// The high bit changes what a field means: in the offset it marks a subdirectory instead of a data
// entry, in the name it marks the offset of a string instead of an ID.
constexpr uint32_t kSub = 0x80000000u;

struct TreeCase {
  const char* name;
  std::function<Bytes()> tree;
  bool alsoInAWorm = true;  // a worm's section pads the tree with zeros, which a truncation needs not to have
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

const TreeCase kHostileTrees[] = {
    {"root pointing back at itself",
     [] {
       Bytes tree;
       DirectoryAt(tree, 0, 0, 1);
       // The subdirectory at offset 0 is the root itself, so a walk without a limit would never
       // reach a leaf.
       EntryAt(tree, 16, 1, kSub | 0);
       return tree;
     }},
    {"two directories pointing at each other",
     [] {
       Bytes tree;
       DirectoryAt(tree, 0, 0, 1);
       // A directory with one entry takes 16 + 8 = 24 bytes, so the second directory starts at 24
       // and its own entry lies at 40.
       EntryAt(tree, 16, 1, kSub | 24);
       DirectoryAt(tree, 24, 0, 1);
       EntryAt(tree, 40, 1, kSub | 0);
       return tree;
     }},
    {"a named entry whose subdirectory is the root",
     [] {
       Bytes tree;
       DirectoryAt(tree, 0, 1, 1);
       // The name matches what the walk is looking for, yet going down leads back to the root, so
       // finding the name must not be taken for finding the data.
       EntryAt(tree, 16, kSub | 40, kSub | 0);
       EntryAt(tree, 24, 10, kSub | 0);
       tree.resize(40, 0);
       // The string lies at offset 40: a 16-bit length of 6, then MAINLY in 16-bit characters
       // without a terminator.
       tree.insert(tree.end(), {6, 0, 'M', 0, 'A', 0, 'I', 0, 'N', 0, 'L', 0, 'Y', 0});
       return tree;
     }},
    {"every entry to the same empty directory",
     [] {
       Bytes tree;
       DirectoryAt(tree, 0, 0, 0xFFFF);
       // The entries end at 16 + 8 * 65,535 = 524,296, and the one empty directory they all share
       // is put there.
       const size_t empty = 16 + 8 * size_t{0xFFFF};
       for (size_t i = 0; i < 0xFFFF; ++i) EntryAt(tree, 16 + 8 * i, 10, kSub | static_cast<uint32_t>(empty));
       DirectoryAt(tree, empty, 0, 0);
       return tree;
     }},
    {"fan-out to distinct empty directories",
     [] {
       Bytes tree;
       const size_t count = 0xFFFF;
       DirectoryAt(tree, 0, 0, count);
       const size_t first = 16 + 8 * count;
       // Each entry has its own directory, 16 bytes further on than the last. No directory comes
       // up twice and none is deep, so neither a check for loops nor a depth limit would end this
       // walk early; a bound on visits does.
       for (size_t i = 0; i < count; ++i) EntryAt(tree, 16 + 8 * i, 10, kSub | static_cast<uint32_t>(first + 16 * i));
       tree.resize(first + 16 * count, 0);
       return tree;
     }},
    {"a chain deeper than the cap",
     [] {
       Bytes tree;
       for (size_t level = 0; level < 300; ++level) {
         DirectoryAt(tree, 24 * level, 0, 1);
         // Each level points to the next, 24 bytes on. The last one, level 299, points at 7,200,
         // the end of the tree, so the chain never comes to a leaf.
         EntryAt(tree, 24 * level + 16, 1, kSub | static_cast<uint32_t>(24 * (level + 1)));
       }
       return tree;
     }},
    {"a truncated directory",
     [] {
       Bytes tree;
       // The header promises 40 entries but the tree ends after the first, at byte 24, and that
       // entry's subdirectory would start just there. Every further read hits the end of the file.
       DirectoryAt(tree, 0, 0, 40);
       EntryAt(tree, 16, 1, kSub | 24);
       return tree;
     },
     false},
};

class HostileTrees : public ::testing::TestWithParam<TreeCase> {};

// Both walks find nothing within their visit budget; the members keep the file.
TEST_P(HostileTrees, EndQuicklyWithNothing) {
  // The tree is first used as a whole file, with the resource base at 0, so the walkers meet it
  // without any PE headers around it.
  const Bytes tree = GetParam().tree();
  MemoryFiles files;
  files.put(kPath, tree);
  const int32_t handle = files.object()->open(kPath, kOpenReadWrite, 0);
  ASSERT_NE(handle, -1);
  EXPECT_FALSE(FindFirstResourceData(files.object(), handle, 0));
  EXPECT_FALSE(FindNamedResourceData(files.object(), handle, 0, "MAINLY"));
  // A read or two per visit: the budget bounds the walk, not the tree.
  EXPECT_LE(files.reads(), 4 * kMaxResourceVisits + 16);
  files.object()->close(handle);

  if (!GetParam().alsoInAWorm) return;
  // These members search a resource tree: 2083 for the first leaf, 2472 for MAINLY and 2541 for
  // HEAD.
  for (const int32_t wormId : {2083, 2472, 2541}) {
    SCOPED_TRACE(wormId);
    MemoryFiles worms;
    const Bytes worm = kv::kvgen::WormWithResourceSection(tree, 7);
    worms.put(kPath, worm);
    int32_t outFlag = 0;
    EXPECT_EQ(MemberOf(wormId)(TestContext(worms, wormId, 0, &outFlag)), 0);
    // A tree that yields nothing is no proof of a worm without a host, so the members must neither
    // delete nor change the file.
    EXPECT_EQ(worms.content(kPath), worm);
    // The wider margin leaves room for the reads that find the resource section before the walk
    // starts.
    EXPECT_LE(worms.reads(), 4 * kMaxResourceVisits + 256);
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, HostileTrees, ::testing::ValuesIn(kHostileTrees),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return CaseName(info.param.name); });

// The first-leaf walk reads one data entry and nothing after it; the named
// walk passes over another type's leaf to reach the name.
TEST(ResourceWalks, FirstLeafAndNamedLeaf) {
  // Each leaf has its own address and size, so the values returned show which branch was taken.
  const std::vector<ResourceEntry> root = {
      Dir(uint16_t{3}, {Dir(uint16_t{1}, {Leaf(uint16_t{0x409}, 0x1111, 11)})}),
      Dir(uint16_t{10}, {Dir(std::string("MAINLY"), {Leaf(uint16_t{0x409}, 0x2222, 22)})}),
      Dir(uint16_t{14}, {Dir(std::string("HEAD"), {Leaf(uint16_t{0x409}, 0x3333, 33)})}),
  };
  Bytes tree = kv::kvgen::ResourceTreeBytes(root);
  MemoryFiles files;
  files.put(kPath, tree);
  const int32_t handle = files.object()->open(kPath, kOpenReadWrite, 0);
  const std::optional<ResourceData> first = FindFirstResourceData(files.object(), handle, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rva, 0x1111u);
  EXPECT_EQ(first->size, 11u);
  // A walk that read on to later entries or other branches would still find the right leaf, but it
  // would show in this count.
  EXPECT_EQ(files.reads(), 7) << "three directories, three entries and one data entry";
  const std::optional<ResourceData> mainly = FindNamedResourceData(files.object(), handle, 0, "MAINLY");
  ASSERT_TRUE(mainly);
  EXPECT_EQ(mainly->rva, 0x2222u);
  const std::optional<ResourceData> head = FindNamedResourceData(files.object(), handle, 0, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, 33u);
  // MAIN is only the beginning of an existing name; a comparison limited to the length asked for
  // would wrongly match MAINLY.
  EXPECT_FALSE(FindNamedResourceData(files.object(), handle, 0, "MAIN"));
  files.object()->close(handle);

  // The same tree one byte short: the last data entry cannot be read.
  tree.pop_back();
  files.put(kPath, tree);
  const int32_t cut = files.object()->open(kPath, kOpenReadWrite, 0);
  // HEAD's data entry is the one that lost its byte. A partly read entry must count as nothing
  // found, while MAINLY, which is complete, must still be reached.
  EXPECT_FALSE(FindNamedResourceData(files.object(), cut, 0, "HEAD"));
  EXPECT_TRUE(FindNamedResourceData(files.object(), cut, 0, "MAINLY"));
  files.object()->close(cut);
}

// ---- The fuzz target's seeds ----

// The seed corpus of the structure-located fuzz target, made from the
// samples above as text seeds (a comment saying what each holds, then hex
// byte pairs); this test keeps the committed seeds equal to what the samples
// make. Run it with KELVORN_UPDATE_FUZZ_SEEDS=1 to write them again.
struct FuzzSeed {
  // The name of the seed without its extension; the test adds .hex.
  std::string file;
  std::string says;
  Bytes bytes;
};

std::vector<FuzzSeed> FuzzSeeds() {
  // Header: member (in the target's order), fault kind, fault call, removal fails.
  const int32_t members[] = {2083, 2472, 2541, 2395, 2580, 2387, 2315};
  // The position in the list above becomes the first byte of the seed, so the order has to match
  // the target's. 2580 stands at index 4, which is why the two extra seeds below begin with 4.
  std::vector<FuzzSeed> seeds;
  for (uint8_t i = 0; i < std::size(members); ++i) {
    const std::string id = std::to_string(members[i]);
    seeds.push_back({id + "_sample", "the sample of WormId " + id + ": the host comes back",
                     Cat({{i, 0, 0, 0}, DefaultInfected(members[i])})});
    seeds.push_back(
        {id + "_pure", "the pure worm of WormId " + id + ": deleted", Cat({{i, 0, 0, 0}, Pure(members[i])})});
  }
  seeds.push_back({"2580_host_overlay", "a layered infection whose host has an overlay starting with 0x00",
                   Cat({{4, 0, 0, 0}, Infected(2580, kHostWithOverlay)})});
  // The fault call counts from 0, so 10 is the eleventh read; the 1 before it selects the failing
  // read.
  seeds.push_back({"2580_read_fault", "a layered infection with its eleventh read failing",
                   Cat({{4, 1, 10, 0}, DefaultInfected(2580)})});
  for (const TreeCase& tree : kHostileTrees) {
    const Bytes bytes = tree.tree();
    // Keeps the corpus small: the chain of 300 levels is 7,200 bytes and the two wide trees exceed
    // 500,000, so these are left out. The truncated tree does pass, though in the worm's section
    // zeros follow it.
    if (bytes.size() > 4096) continue;
    // Member 0 is 2083, so these seeds start the walk for the first leaf.
    seeds.push_back({"tree_" + CaseName(tree.name), std::string("a worm whose resource tree is ") + tree.name,
                     Cat({{0, 0, 0, 0}, kv::kvgen::WormWithResourceSection(bytes, 7)})});
  }
  return seeds;
}

std::string SeedText(const FuzzSeed& seed) {
  std::string text = "# " + seed.says + "\n# member, fault kind, fault call, removal fails; then the file\n";
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < seed.bytes.size(); ++i) {
    text += kDigits[seed.bytes[i] >> 4];
    text += kDigits[seed.bytes[i] & 15];
    // A line ends after 32 byte pairs or after the last one, and a blank follows every other pair.
    // So no line ends in a blank, and a seed with any bytes ends in a newline.
    text += (i % 32 == 31 || i + 1 == seed.bytes.size()) ? '\n' : ' ';
  }
  return text;
}

TEST(StructureFuzzSeeds, CommittedSeedsMatchTheSamples) {
  const std::filesystem::path corpus =
      std::filesystem::path(KELVORN_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_structure_located";
  // Only the presence of the variable counts: any value, even 0, turns updating on.
  const bool update = std::getenv("KELVORN_UPDATE_FUZZ_SEEDS") != nullptr;
  for (const FuzzSeed& seed : FuzzSeeds()) {
    SCOPED_TRACE(seed.file);
    const std::filesystem::path path = corpus / (seed.file + ".hex");
    const std::string text = SeedText(seed);
    if (update) {
      std::filesystem::create_directories(corpus);
      // Binary mode here and in the read below keeps newlines as they are, so the comparison gives
      // the same answer on every platform.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
      ASSERT_TRUE(out.good());
      // An update run writes without comparing; a second run without the variable does the check.
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing seed; run with KELVORN_UPDATE_FUZZ_SEEDS=1";
    // The extra parentheses around the first iterator are needed, since without them the line
    // would declare a function.
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, text) << "stale seed; run with KELVORN_UPDATE_FUZZ_SEEDS=1";
  }
}

}  // namespace
}  // namespace kv::disinfect::test
