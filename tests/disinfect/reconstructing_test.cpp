// The reconstructing disinfectors: the tagged header that names the host's
// path, and the chain of length-and-marker blocks walked back to the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "disinfect/reconstructing.h"
#include "infected_files.h"

namespace kv::disinfect {
namespace {


using namespace kv::disinfect::test;

class TaggedHeader : public ::testing::TestWithParam<Case> {};

TEST_P(TaggedHeader, RepairsDeletesOrLeavesTheFile) { RunCase(GetParam()); }

// The header and the tail tag both begin with these eight bytes, so a search near the end of the
// file could take one for the other; the lengths used below keep them apart.
const Bytes kFeedBeef = {0xEF, 0xBE, 0xED, 0xFE, 0, 0, 0, 0};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The header block at `offset`: the tag, the host's path and its zero.
Bytes Header(const std::string& hostPath) { return Cat({kFeedBeef, Text(hostPath), Bytes(1, 0)}); }

// The tail tag pointing at offset, followed by `after` bytes.
Bytes TailTag(int32_t offset, size_t after) {
  // The tag proper is 12 bytes, eight of marker and four of offset. The filler behind it decides
  // how far from the end of the file the marker lies.
  Bytes tag = Cat({kFeedBeef, Bytes(4, 0), Filler(after, 3)});
  Put32(tag, 8, offset);
  return tag;
}

// worm | header | host | tail tag: an executable host right after the path,
// long enough to keep the header's own tag out of the last 512 bytes.
const Bytes kLongHost = Host(700);
Bytes TaggedExe(const std::string& hostPath, size_t afterTag = 20) {
  const Bytes worm = Filler(600, 1);
  // The stored offset is 600, the worm's length, where the header begins. With 20 bytes behind it
  // the tail takes 32, so the 700-byte host keeps the header more than 732 bytes from the end.
  return Cat({worm, Header(hostPath), kLongHost, TailTag(static_cast<int32_t>(worm.size()), afterTag)});
}

// A script host starts 280 bytes into its header, whatever lies before it.
Bytes TaggedScript(const std::string& hostPath) {
  const Bytes worm = Filler(600, 1);
  Bytes header = Header(hostPath);
  // The path must be short enough for its header to fit 280 bytes, or the unsigned subtraction
  // would wrap. C:\run.bat gives a header of 8 + 10 + 1 = 19 bytes and 261 bytes of padding.
  const Bytes pad = Filler(280 - header.size(), 9);
  return Cat({worm, header, pad, Host(), TailTag(static_cast<int32_t>(worm.size()), 20)});
}

// The tail tag is looked for in the last 512 bytes, and the positions in the names count from the
// start of that window. A tag at 500 has its offset at 508 to 511, the last place where it fits.
// At 501 and 503 the tag is found but its offset would run past the end, so the file stays; at 504
// the search no longer sees it, and the file is deleted as one without a tag.
INSTANTIATE_TEST_SUITE_P(
    Family, TaggedHeader,
    ::testing::Values(
        Case{"exe host after its path", DisinfectTaggedHeader, 2576, [] { return TaggedExe("C:\\apps\\prog.exe"); }, 1,
             After::kExpected, kLongHost},
        Case{"scr in capitals", DisinfectTaggedHeader, 2576, [] { return TaggedExe("D:\\x\\SAVER.SCR"); }, 1,
             After::kExpected, kLongHost},
        Case{"script host at 280", DisinfectTaggedHeader, 2576, [] { return TaggedScript("C:\\run.bat"); }, 1,
             After::kHost},
        Case{"com host at 280", DisinfectTaggedHeader, 2576, [] { return TaggedScript("C:\\tool.com"); }, 1,
             After::kHost},
        Case{"txt host stays", DisinfectTaggedHeader, 2576, [] { return TaggedExe("C:\\notes.txt"); }, 0,
             After::kUnchanged},
        Case{"path without a drive stays", DisinfectTaggedHeader, 2576, [] { return TaggedExe("apps/prog.exe"); }, 0,
             After::kUnchanged},
        Case{"header without its tag stays", DisinfectTaggedHeader, 2576,
             [] {
               Bytes file = TaggedExe("C:\\prog.exe");
               // Byte 600 is the first byte of the header's tag. The tail tag is left intact, so
               // the offset is still found and followed, and the check at its target has to fail.
               file[600] = 0;
               return file;
             },
             0, After::kUnchanged},
        Case{"header offset negative stays", DisinfectTaggedHeader, 2576,
             [] { return Cat({Filler(600, 1), Header("C:\\p.exe"), Host(), TailTag(-600, 20)}); }, 0,
             After::kUnchanged},
        Case{"header offset beyond the file stays", DisinfectTaggedHeader, 2576,
             [] { return Cat({Filler(600, 1), Header("C:\\p.exe"), Host(), TailTag(1 << 30, 20)}); }, 0,
             After::kUnchanged},
        // The tag itself is the header: the host would start after the tag.
        Case{"header at the tail tag stays", DisinfectTaggedHeader, 2576,
             [] {
               Bytes tail = Cat({kFeedBeef, Bytes(4, 0), Text("C:\\p.exe"), Bytes(1, 0), Text("MZ"), Bytes(20, 1)});
               Bytes file = Cat({Filler(800, 1), tail});
               // The dword at 808 is the offset field of the tag at 800, and it is set to 800, the
               // tag's own position.
               Put32(file, 808, 800);
               return file;
             },
             0, After::kUnchanged},
        Case{"no tail tag deletes", DisinfectTaggedHeader, 2576, [] { return Filler(2000, 1); }, 1, After::kDeleted},
        Case{"a tag at 500 ends the file with its offset", DisinfectTaggedHeader, 2576,
             [] { return TaggedExe("C:\\apps\\prog.exe", 0); }, 1, After::kExpected, kLongHost},
        Case{"a tag at 501 has no room for its offset and stays", DisinfectTaggedHeader, 2576,
             [] { return Cat({Filler(1000, 1), kFeedBeef, Bytes(3, 0)}); }, 0, After::kUnchanged},
        Case{"a tag at 503 has no room for its offset and stays", DisinfectTaggedHeader, 2576,
             [] { return Cat({Filler(1000, 1), kFeedBeef, Bytes(1, 0)}); }, 0, After::kUnchanged},
        Case{"a tag at 504 is not found", DisinfectTaggedHeader, 2576,
             [] { return Cat({Filler(1000, 1), kFeedBeef}); }, 1, After::kDeleted},
        Case{"no tail tag, failed removal sets the out-flag", DisinfectTaggedHeader, 2576,
             [] { return Filler(2000, 1); }, 1, After::kUnchanged, {}, true, 1},
        Case{"shorter than 512 bytes stays", DisinfectTaggedHeader, 2576, [] { return Filler(511, 1); }, 0,
             After::kUnchanged}),
    [](const auto& info) { return CaseName(info.param.name); });

// The chain: blocks of body, length and marker laid end to end.
const Bytes kMarkerL = {0x4C, 0xCC, 0x4D, 0x00};
const Bytes kMarkerE = {0x45, 0x4D, 0xC5, 0x00};

// The stored length is a separate argument so that a block can lie about its size, with a negative
// value or one larger than the file.
Bytes Block(const Bytes& body, const Bytes& marker, int32_t storedLength) {
  Bytes length(4);
  Put32(length, 0, storedLength);
  return Cat({body, length, marker});
}
// The honest form: the stored length is the body's real one, which lets a backward walk land on
// the start of the block.
Bytes Block(const Bytes& body, const Bytes& marker) {
  return Block(body, marker, static_cast<int32_t>(body.size()));
}

constexpr const char* kChainPath = "C:\\dir\\worm.dat";
// The repaired host appears under this name: the extension is replaced by .EXE in capitals and the
// directory is kept.
constexpr const char* kExePath = "C:\\dir\\worm.EXE";

// worm body | host block | two worm blocks
Bytes Chain() {
  // Each block takes its body plus 8 bytes. From the end the walk goes back 208 bytes, then 108,
  // then over the host block; the 1,100 bytes in front end in no marker, so the host is the block
  // where it stops. Both markers occur and must be accepted.
  return Cat({Filler(1100, 1), Block(Host(), kMarkerL), Block(Filler(100, 2), kMarkerE),
              Block(Filler(200, 4), kMarkerL)});
}

struct ChainCase {
  const char* name;
  Bytes file;
  int32_t result;
  bool repaired;  // the host under the EXE name; otherwise the file stays or goes as `deleted` says
  bool deleted = false;
  // Expected number of directive calls; in the rows below only the deletion of a worm without a
  // host makes one.
  int directiveCalls = 0;
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class ChainedMarkers : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainedMarkers, WalksBackToTheHost) {
  const ChainCase& c = GetParam();
  MemoryFiles files;
  files.put(kChainPath, c.file);
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  DisinfectContext context = FullContext(EngineOver(files), kChainPath, 2574, 0, &outFlag);
  context.directives = CountDirectives;
  EXPECT_EQ(DisinfectChainedMarkers(context), c.result);
  // Checked for every row, since declining half-way through the walk must close the file just as a
  // repair does.
  EXPECT_EQ(files.openHandles(), 0);
  EXPECT_EQ(g_directiveCalls, c.directiveCalls);
  EXPECT_EQ(outFlag, 0);
  if (c.repaired) {
    EXPECT_FALSE(files.exists(kChainPath));
    EXPECT_EQ(files.content(kExePath), Host());
  } else if (c.deleted) {
    EXPECT_FALSE(files.exists(kChainPath));
  } else {
    // Declining means that the bytes are untouched, not merely that the file still exists.
    EXPECT_EQ(files.content(kChainPath), c.file);
  }
}

// The short-chain row with a valid marker but no filler in front stays for its size alone. In the
// last two rows the nearest block is the bent one: -8 would move the walk forward, and 1 << 30
// would put the block's start before byte 0, so neither may be followed.
INSTANTIATE_TEST_SUITE_P(
    Family, ChainedMarkers,
    ::testing::Values(
        ChainCase{"host behind two worm blocks", Chain(), 1, true},
        ChainCase{"host block last in a short chain",
                  Cat({Filler(1100, 1), Block(Host(), kMarkerE)}), 1, true},
        ChainCase{"block start without MZ deletes",
                  Cat({Filler(1100, 1), Block(Filler(300, 5), kMarkerL), Block(Filler(100, 2), kMarkerE)}), 1,
                  false, true, 1},
        ChainCase{"no marker stays", Filler(3000, 1), 0, false},
        ChainCase{"shorter than a window stays", Cat({Block(Host(), kMarkerL)}), 0, false},
        ChainCase{"negative length stays",
                  Cat({Filler(1100, 1), Block(Host(), kMarkerL), Block(Filler(100, 2), kMarkerE, -8)}), 0, false},
        ChainCase{"length reaching before the file stays",
                  Cat({Filler(1100, 1), Block(Host(), kMarkerL), Block(Filler(100, 2), kMarkerE, 1 << 30)}), 0,
                  false}),
    [](const auto& info) { return CaseName(info.param.name); });

TEST(ChainedMarkersBesideItsHost, DeletesTheWormWithoutDirectives) {
  // Both modes must act alike here: a host already under the EXE name is left as it is, not
  // overwritten from the chain, and only the worm goes.
  for (int32_t mode : {0, 1}) {
    MemoryFiles files;
    files.put(kChainPath, Chain());
    files.put(kExePath, Host());
    g_directiveCalls = 0;
    int32_t outFlag = 0;
    DisinfectContext context = FullContext(EngineOver(files), kChainPath, 2575, mode, &outFlag);
    context.directives = CountDirectives;
    EXPECT_EQ(DisinfectChainedMarkers(context), 1);
    EXPECT_FALSE(files.exists(kChainPath));
    EXPECT_EQ(files.content(kExePath), Host());
    EXPECT_EQ(g_directiveCalls, 0);
    EXPECT_EQ(outFlag, 0);
  }
}

// A worm already named .exe is its own EXE name: it is walked, not deleted.
TEST(ChainedMarkersBesideItsHost, OwnNameIsNoCompanion) {
  MemoryFiles files;
  files.put(kPath, Chain());
  int32_t outFlag = 0;
  DisinfectContext context = FullContext(EngineOver(files), kPath, 2574, 1, &outFlag);
  EXPECT_EQ(DisinfectChainedMarkers(context), 1);
  // The result alone would not tell, as deleting the worm beside a host also gives 1; only the
  // host's bytes under the new name prove that the chain was walked.
  EXPECT_EQ(files.content("C:\\infected.EXE"), Host());
}

TEST(ChainedMarkersBesideItsHost, FailedRemovalSetsTheOutFlag) {
  MemoryFiles files;
  files.put(kChainPath, Chain());
  files.put(kExePath, Host());
  files.faults().failRemove = true;
  int32_t outFlag = 0;
  EXPECT_EQ(DisinfectChainedMarkers(FullContext(EngineOver(files), kChainPath, 2574, 1, &outFlag)), 1);
  // The result is 1 even though the worm is still on disk, so the out-flag is the caller's only
  // sign that the removal failed.
  EXPECT_EQ(outFlag, 1);
  EXPECT_EQ(files.content(kChainPath), Chain());
}

}  // namespace
}  // namespace kv::disinfect
