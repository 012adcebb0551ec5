// Signature matching against tables built in code: table order, chains,
// the fallback element and records the matcher must never accept.
#include <vector>

#include <gtest/gtest.h>

#include "scan/matcher.h"
#include "scan_fixture.h"

namespace kv::test {
namespace {

using kv::scan::MatchChain;
using kv::scan::MatchFallback;
using kv::scan::MatchSignature;
using kv::sigdb::WormSignature;

// Placed at 0x400, these bytes put 0x5D at 0x405 and 0xC3 at 0x406, which is what the chained
// elements below look for.
const std::vector<uint8_t> kEntry = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xC3};
constexpr uint32_t kKey = 0x400;      // entry point file offset of ProgramWithEntryBytes
constexpr uint32_t kFileSize = 0x600;

// The fixture opens one generated program and puts its handle in both handle fields of the object.
// The tests then vary only the table and the key. The two marker bytes at 0x20 give chained and
// fallback elements a known place away from the entry point.
class MatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.ready());
    std::vector<uint8_t> bytes = ProgramWithEntryBytes(kEntry);
    // Several rows are placed relative to the end of the file, so a change in the builder's output
    // size must fail here and not as a puzzling match result.
    ASSERT_EQ(bytes.size(), kFileSize);
    bytes[0x20] = 0x4B;  // a marker inside the DOS header
    bytes[0x21] = 0x56;
    const int32_t handle = engine_.Open("C:\\sample.exe", bytes);
    ASSERT_NE(handle, -1);
    object_.fileHandle = handle;
    object_.hostHandle = handle;
  }

  EngineFiles engine_;
  WormScanObject object_{};
};

// Element 0 is the pattern at the key and chainCount counts only the elements after it, so
// chain[0] lands in elements[1]. A chain of three would fill elements[3], the slot that
// WithFallback writes.
WormSignature WithChain(WormSignature signature, std::vector<kv::sigdb::PatternElement> chain) {
  for (size_t k = 0; k < chain.size(); ++k) signature.elements[k + 1] = chain[k];
  signature.chainCount = static_cast<uint16_t>(chain.size());
  return signature;
}

// The fallback has the fixed slot 3 whatever the chain length, and chainCount stays as it was, so
// it is not counted as part of the chain.
WormSignature WithFallback(WormSignature signature, kv::sigdb::PatternElement fallback) {
  signature.elements[3] = fallback;
  return signature;
}

struct MatchCase {
  const char* name;
  std::vector<WormSignature> table;
  uint32_t key;
  int32_t expected;
};

TEST_F(MatcherTest, FindsTheFirstMatchingRecordInTableOrder) {
  const WormSignature match = Signature("Match", kKey, {0xE8, 0x00, 0x00});
  const WormSignature wrongBytes = Signature("Wrong", kKey, {0xE9});
  const WormSignature otherKey = Signature("Elsewhere", 0x200, {0x00});
  const auto fallbackOk = Element(0x20, {0x4B, 0x56});
  // The rows separate bytes that differ from bytes that cannot be read. A difference rejects the
  // record and the search goes on; with element 0 differing, even a fallback that would match is
  // not used. A read past the end hands the decision to the fallback. A partial read counts as
  // past the end too: four bytes wanted at 0x5FE find only two. A fallback offset of 0 means there
  // is none, though the file really does begin with MZ.
  const std::vector<MatchCase> rows = {
      {"two matching records give the lower number", {otherKey, match, Signature("Also", kKey, {0xE8})}, kKey, 1},
      {"a mismatching candidate goes on to the next", {wrongBytes, match}, kKey, 1},
      {"records of one key far apart: the first in table order",
       {wrongBytes, otherKey, Signature("Second", kKey, {0xE8}), otherKey, match}, kKey, 2},
      {"no record at the key", {otherKey, wrongBytes}, kKey, -1},
      {"empty table", {}, kKey, -1},
      {"chain count 0 matches on element 0 alone",
       {[&] {
         WormSignature s = match;
         s.elements[1] = Element(0x10, {0x99});  // not part of the chain
         return s;
       }()},
       kKey, 0},
      {"every chained element matches", {WithChain(match, {Element(0x405, {0x5D, 0xC3}), Element(0x20, {0x4B})})},
       kKey, 0},
      {"a chained element differs", {WithChain(match, {Element(0x405, {0x5D, 0xC4})}), match}, kKey, 1},
      {"chained element past the end, fallback found",
       {WithFallback(WithChain(match, {Element(0x10000, {0x01})}), fallbackOk)}, kKey, 0},
      {"chained element past the end, fallback differs",
       {WithFallback(WithChain(match, {Element(0x10000, {0x01})}), Element(0x20, {0x4B, 0x57}))}, kKey, -1},
      {"chained element past the end, no fallback", {WithChain(match, {Element(0x10000, {0x01})})}, kKey, -1},
      {"chained element cut by the end of the file",
       {WithFallback(WithChain(match, {Element(kFileSize - 2, {0, 0, 0, 0})}), fallbackOk)}, kKey, 0},
      {"element 0 differs though the fallback would match", {WithFallback(wrongBytes, fallbackOk)}, kKey, -1},
      {"file ends at the key: only the fallback", {WithFallback(Signature("AtEnd", kFileSize, {0x00}), fallbackOk)},
       kFileSize, 0},
      {"file ends before the key, no fallback", {Signature("Past", 0x700, {0x00})}, 0x700, -1},
      {"fallback at offset 0 is no fallback",
       {WithFallback(WithChain(match, {Element(0x10000, {0x01})}), Element(0, {'M', 'Z'}))}, kKey, -1},
  };
  for (const MatchCase& row : rows) {
    SCOPED_TRACE(row.name);
    // The table is built anew for each row and destroyed at the end of the iteration.
    InstalledTable table(engine_.context(), row.table);
    EXPECT_EQ(MatchSignature(engine_.context(), &object_, static_cast<int32_t>(row.key)), row.expected);
  }
}

TEST_F(MatcherTest, RecordsTheLayoutCannotHoldNeverMatch) {
  WormSignature emptyPattern = Signature("Empty", kKey, {});
  WormSignature longChain = Signature("LongChain", kKey, {0xE8});
  longChain.chainCount = 4;
  WormSignature longPattern = Signature("Long", kKey, {0xE8});
  // Only the length field is changed and the pattern still holds one byte, so the record has to be
  // refused on the field alone.
  longPattern.elements[0].length = 16;
  // The chained element at 0x10000 lies past the end of the file, which is what leads the matcher
  // to the fallback, here one with an empty pattern.
  WormSignature emptyFallback = WithFallback(WithChain(Signature("EmptyFallback", kKey, {0xE8}),
                                                       {Element(0x10000, {0x01})}),
                                             Element(0x20, {}));
  for (const WormSignature& signature : {emptyPattern, longChain, longPattern, emptyFallback}) {
    SCOPED_TRACE(signature.name);
    InstalledTable table(engine_.context(), {signature});
    EXPECT_EQ(MatchSignature(engine_.context(), &object_, kKey), -1);
    EXPECT_EQ(MatchFallback(engine_.context(), &object_, 0), -1);
  }
}

// MatchChain has three results: 0 when element 0 and the chain match, -1 when bytes differ or the
// record number is invalid, and -2 when the bytes cannot be read at the given position.
// MatchFallback gives 0 or -1.
TEST_F(MatcherTest, ChainAndFallbackResults) {
  const WormSignature match = Signature("Match", kKey, {0xE8, 0x00});
  InstalledTable table(engine_.context(), {WithFallback(WithChain(match, {Element(0x405, {0x5D})}), Element(0x20, {0x4B, 0x56})),
                        Signature("Short", kKey, {0x90})});
  EXPECT_EQ(MatchChain(engine_.context(), &object_, kKey, 0), 0);
  // The position is where the last read ended: after element 1.
  EXPECT_EQ(engine_.files()->tell(object_.fileHandle), 0x406);
  EXPECT_EQ(MatchChain(engine_.context(), &object_, kKey, 1), -1);
  EXPECT_EQ(MatchChain(engine_.context(), &object_, 0x10000, 0), -2);
  EXPECT_EQ(MatchChain(engine_.context(), &object_, -1, 0), -2);
  // One byte is left at 0x5FF and the pattern needs two, so this is a failed read (-2) and not a
  // mismatch (-1).
  EXPECT_EQ(MatchChain(engine_.context(), &object_, static_cast<int32_t>(kFileSize - 1), 0), -2);
  EXPECT_EQ(MatchFallback(engine_.context(), &object_, 0), 0);
  // The fallback leaves the position after its own two bytes: 0x20 + 2.
  EXPECT_EQ(engine_.files()->tell(object_.fileHandle), 0x22);
  // Record 1 was built without a fallback, and that gives the same -1 as a fallback that differs.
  EXPECT_EQ(MatchFallback(engine_.context(), &object_, 1), -1);
  // Record numbers outside the table.
  EXPECT_EQ(MatchChain(engine_.context(), &object_, kKey, 2), -1);
  EXPECT_EQ(MatchFallback(engine_.context(), &object_, -1), -1);
}

TEST_F(MatcherTest, NothingToMatchWithoutTableOrFile) {
  // This check must stay above the next line, which installs a table. The table holds a record
  // that would match the sample, so the later -1 results come from the null object and the closed
  // handle.
  EXPECT_EQ(MatchSignature(engine_.context(), &object_, kKey), -1);  // no table installed
  InstalledTable table(engine_.context(), {Signature("Match", kKey, {0xE8})});
  EXPECT_EQ(MatchSignature(engine_.context(), nullptr, kKey), -1);
  WormScanObject closed{};
  closed.fileHandle = -1;
  EXPECT_EQ(MatchSignature(engine_.context(), &closed, kKey), -1);
}

}  // namespace
}  // namespace kv::test
