// The host-offset disinfectors on infected files built in code: worm body,
// host, trailer. Each row says what the file must become (the host alone,
// deleted, or unchanged) and the result, out-flag and directive calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disinfect/host_offset.h"
#include "fixtures/memory_files.h"
#include "infected_files.h"

namespace kv::disinfect {
namespace {

using namespace kv::disinfect::test;

// Runs a table of cases, each pairing a disinfector with a builder for its infected file and the
// outcome expected. RunCase builds the file, stores it in memory, calls the disinfector in full
// clean mode and compares file, result, out-flag and directive count. The builders fill worm
// bodies with bytes that hold no "MZ", so the host's own start is the one a search can find. Two
// separate tests at the end cover what RunCase cannot set: the other mode and a failing read.
class HostOffset : public ::testing::TestWithParam<Case> {};

TEST_P(HostOffset, RepairsDeletesOrLeavesTheFile) { RunCase(GetParam()); }

// body | host | trailer, with H (and more) written into the trailer.
Bytes Trailered(size_t body, size_t trailer, const std::function<void(Bytes& trailerBytes, int32_t host)>& fill,
                const Bytes& host = Host()) {
  // Trailer bytes that fill does not set stay 0xEE. Four of them read as a negative number, so a
  // disinfector that reads H from the wrong place does not get a plausible offset by chance.
  Bytes tail(trailer, 0xEE);
  // The host follows the body directly, so the size of the body is the true H.
  fill(tail, static_cast<int32_t>(body));
  return Cat({Filler(body, 1), host, tail});
}

// The position at counts from the start of the trailer, while disinfectors read from the end of
// the file: the distance from the end is trailer - at. HAt(64, 15, 3) puts H 12 bytes from the
// end, and HAt(64, 18, 8) puts it 10 bytes from the end.
std::function<Bytes()> HAt(size_t body, size_t trailer, size_t at) {
  // The captures are by value because the builder runs long after HAt has returned; references to
  // its arguments would dangle.
  return [=] { return Trailered(body, trailer, [=](Bytes& t, int32_t h) { Put32(t, at, h); }); };
}

// Stores value in place of the true offset, for the cases where H is wrong. With a body of 64 and
// a trailer of 22 the file has 386 bytes, so 1 << 20 lies far beyond it, while 50 in a body of 100
// points at filler without "MZ".
std::function<Bytes()> StoredH(size_t body, size_t trailer, size_t at, int32_t value) {
  return [=] { return Trailered(body, trailer, [=](Bytes& t, int32_t) { Put32(t, at, value); }); };
}

Bytes PackerFile(const char* tag, int32_t sizeAdjust) {
  return Trailered(120, 24, [=](Bytes& t, int32_t h) {
    // Copies exactly 9 bytes, so tag must have at least that many. A string copy would stop at the
    // zero inside "Control\0k" and lose the last letter.
    std::memcpy(t.data(), tag, 9);
    Put32(t, 16, h);
    // An adjustment of -1 stores 299 for the 300-byte host, so offset, size and file length no
    // longer agree and the file must be left alone.
    Put32(t, 20, static_cast<int32_t>(Host().size()) + sizeAdjust);
  });
}

// A worm header with a host offset at the probe places.
Bytes ProbeFile(int32_t at48, int32_t at104, size_t body = 400, size_t gap = 0) {
  // The body is at least 148 bytes long so that the write at 144 stays inside it. The host starts
  // at body + gap: with 400 and 300 it is at 700 while the stored offset still says 400, which
  // tests the search forward. Without a gap the file ends at 700, so a first probe of 700 points
  // at its end and must delete, although the second probe holds the right 400.
  Bytes worm = Filler(std::max<size_t>(body, 148), 3);
  Put32(worm, 48, at48);
  Put32(worm, 104, at104);
  // Filler would leave arbitrary numbers at 144 and 52; zeros make them the same in each probe
  // case.
  Put32(worm, 144, 0);
  Put32(worm, 52, 0);
  return Cat({worm, Filler(gap, 9), Host()});
}

Bytes LocatorFile() {
  const int32_t worm = 143872;
  Bytes file = Filler(worm + 254, 5);
  // The host's size takes the last four bytes before the host, which starts at 143872 + 254 =
  // 144126.
  Put32(file, worm + 250, static_cast<int32_t>(Host().size()));
  Bytes tail(16, 0);
  return Cat({file, Host(), Filler(30, 2), tail});  // X = 0 at L - 16
}

Bytes BackDistanceFile(bool withPe) {
  Bytes host = Host();
  // Spoils only the PE signature; "MZ" and the pointer at 60 stay valid, so the deletion expected
  // for this file must come from the PE check.
  if (!withPe) host[64] = 'X';
  Bytes tail(25, 0x11);
  // The trailer stores the host's length, not its offset: the file has 200 + 300 + 25 = 525 bytes,
  // and 525 - 25 - 300 leads back to the host at 200.
  Put32(tail, 0, static_cast<int32_t>(host.size()));
  return Cat({Filler(200, 4), host, tail});
}

// Values after the outcome are positional: expected bytes, failing removal, out-flag, short form.
// So {}, true, 1 is a removal that fails and sets the out-flag, and {}, false, 0, true is a
// short-form call, for which RunCase expects no directives. CaseName turns all but letters and
// digits into underscores, and gtest needs unique names, so two names must differ in more than
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Family, HostOffset,
    ::testing::Values(
        Case{"by id 2481 reads H 14 bytes from the end", DisinfectTrailerOffsetById, 2481, HAt(100, 14, 0), 1,
             After::kHost},
        Case{"by id 2030 with a 28-byte trailer", DisinfectTrailerOffsetById, 2030, HAt(64, 28, 0), 1, After::kHost},
        Case{"by id with H 0 deletes", DisinfectTrailerOffsetById, 2337, StoredH(64, 21, 0, 0), 1, After::kDeleted},
        Case{"by id with H beyond the file deletes", DisinfectTrailerOffsetById, 2371, StoredH(64, 22, 0, 1 << 20), 1,
             After::kDeleted},
        Case{"by id with a negative H fails its seek", DisinfectTrailerOffsetById, 2371, StoredH(64, 22, 0, -4), 0,
             After::kUnchanged},
        Case{"by id with an unknown WormId", DisinfectTrailerOffsetById, 2000, HAt(100, 14, 0), 0, After::kUnchanged},
        Case{"by id without MZ at H deletes", DisinfectTrailerOffsetById, 2481, StoredH(100, 14, 0, 50), 1,
             After::kDeleted},
        Case{"by id, failed removal sets the out-flag", DisinfectTrailerOffsetById, 2481, StoredH(100, 14, 0, 0), 1,
             After::kUnchanged, {}, true, 1},
        Case{"by id, trailer longer than what is left declines before any write", DisinfectTrailerOffsetById, 2030,
             [] {
               // H is 20 in a 40-byte file, which leaves 20 bytes after it, fewer than the 28-byte
               // trailer; the host's length would be 40 - 20 - 28 = -8. The "MZ" at 20 is needed,
               // since without it the file would be deleted for lack of a host and the length
               // would not be tested.
               Bytes file(40, 0x20);
               Put32(file, 12, 20);  // L - 28
               file[20] = 'M';
               file[21] = 'Z';
               return file;
             },
             0, After::kUnchanged},
        Case{"eight-byte trailer", DisinfectEightByteTrailer, 2158, HAt(64, 8, 0), 1, After::kHost},
        Case{"eight-byte trailer without MZ", DisinfectEightByteTrailer, 2158, StoredH(64, 8, 0, 10), 1,
             After::kDeleted},
        Case{"eight-byte trailer, file shorter than 8", DisinfectEightByteTrailer, 2158, [] { return Bytes(5, 1); }, 0,
             After::kUnchanged},
        Case{"four-byte trailer", DisinfectFourByteTrailer, 2317, HAt(64, 4, 0), 1, After::kHost},
        Case{"trailer by size 2516: H 12 from the end, 15 cut", DisinfectTrailerOffsetBySize, 2516, HAt(64, 15, 3), 1,
             After::kHost},
        Case{"trailer by size 2570: H 10 from the end, 18 cut", DisinfectTrailerOffsetBySize, 2570, HAt(64, 18, 8), 1,
             After::kHost},
        Case{"trailer by size, unknown WormId", DisinfectTrailerOffsetBySize, 2158, HAt(64, 18, 8), 0,
             After::kUnchanged},
        Case{"marked eight-byte trailer", DisinfectMarkedEightByteTrailer, 2281,
             [] { return Trailered(64, 8, [](Bytes& t, int32_t h) { Put32(t, 0, h); Put32(t, 4, 0x55555555); }); }, 1,
             After::kHost},
        Case{"marked trailer with another marker", DisinfectMarkedEightByteTrailer, 2281,
             [] { return Trailered(64, 8, [](Bytes& t, int32_t h) { Put32(t, 0, h); Put32(t, 4, 0x55555554); }); }, 0,
             After::kUnchanged},
        Case{"marked trailer with H out of range is no proof", DisinfectMarkedEightByteTrailer, 2281,
             [] { return Trailered(64, 8, [](Bytes& t, int32_t) { Put32(t, 0, 0); Put32(t, 4, 0x55555555); }); }, 0,
             After::kUnchanged},
        Case{"text-marked trailer", DisinfectTextMarkedTrailer, 2305,
             [] {
               return Trailered(64, 20, [](Bytes& t, int32_t h) {
                 // The escape ends at 0D because S is not a hex digit, so this is one byte plus 13
                 // characters, 14 in all. Bytes 14 and 15 stay 0xEE before H at 16.
                 std::memcpy(t.data(), "\x0DSyphilis No.1", 14);
                 Put32(t, 16, h);
               });
             },
             1, After::kHost},
        Case{"text-marked trailer without its text", DisinfectTextMarkedTrailer, 2305, HAt(64, 20, 16), 0,
             After::kUnchanged},
        Case{"offset and size, 19-byte trailer", DisinfectOffsetSizeTrailer19, 2166,
             [] {
               return Trailered(64, 19, [](Bytes& t, int32_t h) {
                 // H is 64 and the size 300, which together reach exactly the start of the
                 // trailer; its last 11 bytes stay 0xEE.
                 Put32(t, 0, h);
                 Put32(t, 4, static_cast<int32_t>(Host().size()));
               });
             },
             1, After::kHost},
        Case{"offset and size with a size of 0 deletes", DisinfectOffsetSizeTrailer12, 2214,
             [] { return Trailered(64, 12, [](Bytes& t, int32_t h) { Put32(t, 0, h); Put32(t, 4, 0); }); }, 1,
             After::kDeleted},
        Case{"offset and size, 12-byte trailer", DisinfectOffsetSizeTrailer12, 2214,
             [] {
               return Trailered(64, 12, [](Bytes& t, int32_t h) {
                 Put32(t, 0, h);
                 Put32(t, 4, static_cast<int32_t>(Host().size()));
               });
             },
             1, After::kHost},
        Case{"host length trailer 2542", DisinfectHostLengthTrailer, 2542,
             [] { return Trailered(64, 8, [](Bytes& t, int32_t) { Put32(t, 0, static_cast<int32_t>(Host().size())); }); },
             1, After::kHost},
        Case{"host length trailer 2473 of 25 bytes", DisinfectHostLengthTrailer, 2473,
             [] { return Trailered(64, 25, [](Bytes& t, int32_t) { Put32(t, 0, static_cast<int32_t>(Host().size())); }); },
             1, After::kHost},
        Case{"header offset at 844", DisinfectHeaderOffset844, 2139,
             [] {
               Bytes worm = Filler(2000, 6);
               // No trailer follows, so the host runs from 2000 to the end of the file.
               Put32(worm, 844, 2000);
               return Cat({worm, Host()});
             },
             1, After::kHost},
        Case{"packer trailer", DisinfectPackerTrailer, 2048, [] { return PackerFile("Mrak1pack", 0); }, 1, After::kHost,
             {}, false, 0, true},
        Case{"packer trailer, Control tag", DisinfectPackerTrailer, 2311, [] { return PackerFile("Control\0k", 0); }, 1,
             After::kHost, {}, false, 0, true},
        Case{"packer trailer, size one byte short", DisinfectPackerTrailer, 2048,
             [] { return PackerFile("Mrak1pack", -1); }, 0, After::kUnchanged, {}, false, 0, true},
        Case{"packer trailer without its tag deletes", DisinfectPackerTrailer, 2048,
             [] { return PackerFile("Mrak2pack", 0); }, 1, After::kDeleted, {}, false, 0, true},
        Case{"packer tag missing, failed removal by the result", DisinfectPackerTrailer, 2048,
             [] { return PackerFile("Mrak2pack", 0); }, 0, After::kUnchanged, {}, true, 0, true},
        Case{"probe at 48", DisinfectHeaderOffsetProbe, 2025, [] { return ProbeFile(400, 0); }, 1, After::kHost},
        Case{"probe finds MZ 300 bytes after the stored offset", DisinfectHeaderOffsetProbe, 2026,
             [] { return ProbeFile(400, 0, 400, 300); }, 1, After::kHost},
        Case{"first probe at the file's end deletes at once", DisinfectHeaderOffsetProbe, 2027,
             [] { return ProbeFile(400 + 300, 400); }, 1, After::kDeleted},
        Case{"second probe when the first fails", DisinfectHeaderOffsetProbe, 2028, [] { return ProbeFile(-7, 400); },
             1, After::kHost},
        Case{"no probe succeeds", DisinfectHeaderOffsetProbe, 2029, [] { return ProbeFile(0, 0); }, 1, After::kDeleted},
        Case{"locator block with X 0", DisinfectLocatorBlock, 2487, LocatorFile, 1, After::kHost},
        Case{"locator block, file no longer than the worm", DisinfectLocatorBlock, 2487,
             [] { return Filler(143872, 1); }, 1, After::kDeleted},
        Case{"back distance with a PE host", DisinfectBackDistanceTrailer, 2566, [] { return BackDistanceFile(true); },
             1, After::kHost},
        Case{"back distance without PE deletes", DisinfectBackDistanceTrailer, 2567,
             [] { return BackDistanceFile(false); }, 1, After::kDeleted}),
    [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param.name); });

TEST(HostOffset, FileOnlyCleanDeletesWithoutDirectives) {
  MemoryFiles files;
  // The added () runs the builder at once. H is 0, so no host can be found and the worm is to be
  // deleted.
  files.put(kPath, StoredH(64, 8, 0, 0)());
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  // The 1 is the mode flag that RunCase always passes as 0; the file must still go, but with no
  // directive call.
  EXPECT_EQ(DisinfectEightByteTrailer(TestContext(files, 2158, 1, &outFlag)), 1);
  EXPECT_FALSE(files.exists(kPath));
  EXPECT_EQ(g_directiveCalls, 0);
}

TEST(HostOffset, AShortReadOfTheStoredOffsetLeavesTheFile) {
  MemoryFiles files;
  // The same bytes as in the "eight-byte trailer" case, which ends as the host alone, so only the
  // read fault can explain a different outcome here.
  const Bytes original = HAt(64, 8, 0)();
  files.put(kPath, original);
  files.faults().failReadAt = 1;
  int32_t outFlag = 0;
  // An offset that could not be read must not be taken for a missing host, since that would delete
  // a file that can be repaired.
  EXPECT_EQ(DisinfectEightByteTrailer(TestContext(files, 2158, 0, &outFlag)), 0);
  EXPECT_EQ(files.content(kPath), original);
}

}  // namespace
}  // namespace kv::disinfect
