// The prepended-body disinfectors: a body of known size in front of the
// host, sometimes a trailer after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disinfect/prepended_body.h"
#include "infected_files.h"

namespace kv::disinfect {
namespace {

using namespace kv::disinfect::test;

class PrependedBody : public ::testing::TestWithParam<Case> {};

TEST_P(PrependedBody, RepairsDeletesOrLeavesTheFile) { RunCase(GetParam()); }

// The sizes are captured by value because the returned function runs after this call has ended;
// references to the parameters would dangle by then.
std::function<Bytes()> BodyHost(size_t body, size_t trailer = 0) {
  return [=] { return Cat({Filler(body, 1), Host(), Filler(trailer, 2)}); };
}

// No host follows the filler, whatever the size: a file of exactly the body's length and a longer
// one without a host can both be made from it.
std::function<Bytes()> BodyOnly(size_t size) {
  return [=] { return Filler(size, 1); };
}

// A body of another size than the variant's, with the host's offset 10
// bytes from the end of an 18-byte trailer.
Bytes FallbackFile(size_t body) {
  Bytes tail = Filler(18, 3);
  // Offset 8 of the 18-byte tail is 10 bytes from its end. With a body of 3,000 the dword says
  // 3,000, which is where the host starts.
  Put32(tail, 8, static_cast<int32_t>(body));
  return Cat({Filler(body, 1), Host(), tail});
}

Bytes StoredSizeFile() {
  Bytes body = Filler(13416, 1);
  // The host's length sits inside the body, at 13,180 of 13,416. The 40 bytes after the host go
  // only if the remainder is cut to that length, so stripping the body alone would fail the case.
  Put32(body, 13180, static_cast<int32_t>(Host().size()));
  return Cat({body, Host(), Filler(40, 2)});
}

Bytes SecondOffsetFile(bool hostHasMz) {
  Bytes first = Filler(65540 + 100, 1);
  // The second program starts at 65,540, and the dword just before it, at 65,536, counts from
  // there: 65,540 + 100 = 65,640, the end of this part and the start of the host.
  first[65540] = 'M';
  first[65541] = 'Z';
  Put32(first, 65536, 100);  // the host at 65,640
  Bytes host = Host();
  // One changed byte is enough to lose the MZ; the offsets stay valid, so the missing host alone
  // decides the outcome.
  if (!hostHasMz) host[0] = 'N';
  return Cat({first, host});
}

Bytes TextLineFile(const std::string& line) {
  // The line and its CR LF belong to what is stripped: with 10 characters that is 244,152 + 10 + 2
  // = 244,164 bytes.
  Bytes body = Filler(244152, 1);
  Bytes text(line.begin(), line.end());
  return Cat({body, text, Bytes{0x0D, 0x0A}, Host()});
}

// Result 1 covers a restored host as well as a deleted file, so each row also states what must be
// left. In these rows 0 goes with an unchanged file: a member that declines must do so before its
// first write. For 2449 the body is 2,357 bytes; with a 3,000-byte body no host is found there,
// and the offset stored in the tail is used instead.
INSTANTIATE_TEST_SUITE_P(
    Family, PrependedBody,
    ::testing::Values(
        Case{"by id 2449 strips 2,357 bytes and cuts nothing else", DisinfectPrependedBodyById, 2449,
             BodyHost(2357), 1, After::kHost},
        Case{"by id falls back to the stored offset and cuts 18", DisinfectPrependedBodyById, 2449,
             [] { return FallbackFile(3000); }, 1, After::kHost},
        Case{"by id, a file of exactly the body is deleted", DisinfectPrependedBodyById, 2515, BodyOnly(5632), 1,
             After::kDeleted},
        Case{"by id, no host either way", DisinfectPrependedBodyById, 2515, BodyOnly(9000), 1, After::kDeleted},
        Case{"by id, unknown WormId", DisinfectPrependedBodyById, 2244, BodyHost(2357), 0, After::kUnchanged},
        Case{"body and trailer 2244 leaves the rest whole", DisinfectBodyAndTrailerById, 2244, BodyHost(83968, 7), 1,
             After::kExpected, Cat({Host(), Filler(7, 2)})},
        Case{"body and trailer 2331 cuts 5", DisinfectBodyAndTrailerById, 2331, BodyHost(3584, 5), 1, After::kHost},
        Case{"body and trailer 2243, remainder shorter than the trailer declines before any write",
             DisinfectBodyAndTrailerById, 2243, BodyHost(22016, 10), 0, After::kUnchanged},
        Case{"body and trailer without MZ deletes", DisinfectBodyAndTrailerById, 2504, BodyOnly(4000), 1,
             After::kDeleted},
        Case{"one body 2169", DisinfectPrependedBody, 2169, BodyHost(24576), 1, After::kHost},
        Case{"one body with a 17-byte trailer", DisinfectPrependedBodyTrailer17, 2227, BodyHost(57344, 17), 1,
             After::kHost},
        Case{"stored size", DisinfectBodyWithStoredSize, 2298, StoredSizeFile, 1, After::kHost},
        Case{"stored size, file no longer than the body", DisinfectBodyWithStoredSize, 2298, BodyOnly(13416), 1,
             After::kDeleted},
        Case{"second body offset", DisinfectSecondBodyOffset, 2501, [] { return SecondOffsetFile(true); }, 1,
             After::kHost},
        Case{"second body offset, host without MZ", DisinfectSecondBodyOffset, 2501,
             [] { return SecondOffsetFile(false); }, 1, After::kDeleted},
        Case{"text line of 10 characters strips 244,164 bytes", DisinfectBodyTextLine, 2185,
             [] { return TextLineFile("0123456789"); }, 1, After::kHost},
        Case{"text line without its end", DisinfectBodyTextLine, 2185,
             [] { return Cat({Filler(244152, 1), Bytes(300, 'x')}); }, 0, After::kUnchanged}),
    [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param.name); });

}  // namespace
}  // namespace kv::disinfect
