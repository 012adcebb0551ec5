// The shared disinfector helpers at their boundaries: reads that say what they
// got, the "MZ" test, the cut plan, decimal text, the tail, the range decoder,
// the name builders and the staged output, through the in-memory file access object.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "disinfect/helpers.h"
#include "disinfect/staged_output.h"
#include "fixtures/memory_files.h"

namespace kv::disinfect {
namespace {

using kv::test::FailReadAt;
using kv::test::FailSeekAt;
using kv::test::FailWriteAt;
using kv::test::FileFaults;
using kv::test::MemoryFiles;
using kv::test::Numbered;
using kv::test::ShortReadAt;

constexpr const char* kPath = "C:\\infected.exe";

// Works for a row type that has a C string called name. Characters that googletest refuses in a
// test name become underscores, so rows of one table need names that still differ afterwards.
template <typename Param>
std::string RowName(const ::testing::TestParamInfo<Param>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// An open file in memory with faults armed after the open.
struct OpenFile {
  explicit OpenFile(const std::vector<uint8_t>& bytes, FileFaults faults = {}) {
    files.put(kPath, bytes);
    handle = files.object()->open(kPath, kOpenReadWrite, 0);
    files.faults() = faults;
  }
  // The destructor body runs before the members are destroyed, so files is still alive when the
  // handle is closed.
  ~OpenFile() { files.object()->close(handle); }
  MemoryFiles files;
  int32_t handle = -1;
};

// ---- Reads at a position ----

struct ReadCase {
  const char* name;
  size_t size;
  int64_t position;
  int32_t count;
  FileFaults faults;
  int32_t got;  // ReadUpToAt's answer
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
class ReadAt : public ::testing::TestWithParam<ReadCase> {};

// Each reader gets its own freshly opened file because the faults are placed by call number: a
// second reader on the same file would already be past a fault set for the first call.
TEST_P(ReadAt, SaysWhatItGot) {
  const ReadCase& c = GetParam();
  const auto bytes = Numbered(c.size);
  {
    OpenFile file(bytes, c.faults);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.count), 0xEE);
    const int32_t got = ReadUpToAt(file.files.object(), file.handle, c.position, buffer.data(), c.count);
    EXPECT_EQ(got, c.got);
    // With got at -1 or 0 the loop does not run, so only bytes that were really delivered are
    // compared.
    for (int32_t i = 0; i < got; ++i) EXPECT_EQ(buffer[i], bytes[static_cast<size_t>(c.position) + i]) << i;
  }
  {
    OpenFile file(bytes, c.faults);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.count));
    // ReadExactAt must be true just where ReadUpToAt delivers the full count; a short answer and a
    // failure are both false to it.
    EXPECT_EQ(ReadExactAt(file.files.object(), file.handle, c.position, buffer.data(), c.count), c.got == c.count);
  }
}

// An answer of 0 means the end of the file and -1 means a failure, and callers depend on the
// difference. Reading 4 bytes at 98 of 100 gives 2. The position 1 << 32 would become 0, a valid
// place, if it were cut to 32 bits, so it has to be refused before any narrowing.
INSTANTIATE_TEST_SUITE_P(
    Helpers, ReadAt,
    ::testing::Values(ReadCase{"whole read", 100, 10, 4, {}, 4}, ReadCase{"read at the end", 100, 96, 4, {}, 4},
                      ReadCase{"short read past the end", 100, 98, 4, {}, 2},
                      ReadCase{"nothing at the end", 100, 100, 4, {}, 0},
                      ReadCase{"negative position", 100, -1, 4, {}, -1},
                      ReadCase{"position beyond 32 bits", 100, int64_t{1} << 32, 4, {}, -1},
                      ReadCase{"position just past the largest", 100, kLargestFilePosition + 1, 4, {}, -1},
                      ReadCase{"failed seek", 100, 10, 4, FailSeekAt(1), -1},
                      ReadCase{"failed read", 100, 10, 4, FailReadAt(1), -1},
                      ReadCase{"a short read by the object is read on", 100, 10, 4, ShortReadAt(1, 3), 4},
                      ReadCase{"a failed read after a short one", 100, 10, 4, [] {
                        // The first read hands over 3 of the 4 bytes and the second, for the
                        // missing one, fails. The answer is -1 and not 3, so a failure is not
                        // mistaken for the end of the file.
                        FileFaults faults = ShortReadAt(1, 3);
                        faults.failReadAt = 2;
                        return faults;
                      }(), -1}),
    RowName<ReadCase>);

// The lowest byte comes first: FE FF FF FF is 0xFFFFFFFE, which is -2 as a signed value. The file
// has eight bytes, so a four-byte value can start at 4 at the latest and a two-byte value at 6.
// The Load functions keep the same limits on a buffer in memory.
TEST(ReadAt, LittleEndianValues) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0xFF, 0xFF};
  int32_t value = 0;
  OpenFile file(bytes);
  ASSERT_TRUE(ReadInt32At(file.files.object(), file.handle, 0, &value));
  EXPECT_EQ(value, 0x04030201);
  ASSERT_TRUE(ReadInt32At(file.files.object(), file.handle, 4, &value));
  EXPECT_EQ(value, -2);
  EXPECT_FALSE(ReadInt32At(file.files.object(), file.handle, 5, &value)) << "three bytes are not a value";

  EXPECT_TRUE(LoadInt32(bytes, 4, &value));
  EXPECT_EQ(value, -2);
  EXPECT_FALSE(LoadInt32(bytes, 5, &value));
  EXPECT_FALSE(LoadInt32(std::span<const uint8_t>(bytes.data(), 3), 0, &value));
  uint16_t half = 0;
  EXPECT_TRUE(LoadUint16(bytes, 6, &half));
  EXPECT_EQ(half, 0xFFFF);
  EXPECT_FALSE(LoadUint16(bytes, 7, &half));
}

TEST(ReadAt, WritesWholeOrReportsFailure) {
  OpenFile file(Numbered(50));
  const uint8_t bytes[3] = {9, 8, 7};
  EXPECT_TRUE(WriteExactAt(file.files.object(), file.handle, 10, bytes, 3));
  EXPECT_FALSE(WriteExactAt(file.files.object(), file.handle, -5, bytes, 3));
  // The fault number counts from the opening of the file system object, so the next write is one
  // more than those already made.
  file.files.faults().failWriteAt = file.files.writes() + 1;
  EXPECT_FALSE(WriteExactAt(file.files.object(), file.handle, 0, bytes, 3));
  const auto after = file.files.content(kPath);
  EXPECT_EQ(after[10], 9);
  EXPECT_EQ(after[12], 7);
  // Neither the refused position nor the failed write may have changed the file, so byte 0 still
  // has its first value.
  EXPECT_EQ(after[0], Numbered(50)[0]);
}

// ---- The "MZ" test ----

struct MzCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int64_t position;
  // readLength is how many bytes are asked for, and minimumCount is how few may arrive before the
  // read counts as failed.
  int32_t readLength;
  int32_t minimumCount;
  FileFaults faults;
  MzAt expected;
};
void PrintTo(const MzCase& c, std::ostream* out) { *out << c.name; }
class Mz : public ::testing::TestWithParam<MzCase> {};

// Absent is a statement about the file's content, while a failed read says nothing about it. A
// caller that took one for the other could act on a file it never managed to read.
TEST_P(Mz, TellsNoFromAReadFailure) {
  const MzCase& c = GetParam();
  OpenFile file(c.bytes, c.faults);
  EXPECT_EQ(CheckMzAt(file.files.object(), file.handle, c.position, c.readLength, c.minimumCount), c.expected);
}

// The header starts at offset 4, so a test at offset 3 sees "xM" and must answer absent.
const std::vector<uint8_t> kHostAt4 = {'x', 'x', 'x', 'x', 'M', 'Z', 0x90, 0, 3, 0};

// The two one-byte rows show what the minimum decides: both get the single byte at offset 1 of a
// two-byte file. With a minimum of 1 that is a valid read without a header, with a minimum of 2 it
// is a failed read.
INSTANTIATE_TEST_SUITE_P(
    Helpers, Mz,
    ::testing::Values(MzCase{"present", kHostAt4, 4, 2, 2, {}, MzAt::kPresent},
                      MzCase{"present, up to ten read", kHostAt4, 4, 10, 1, {}, MzAt::kPresent},
                      MzCase{"absent", kHostAt4, 3, 2, 2, {}, MzAt::kAbsent},
                      MzCase{"lower case is not a header", {'m', 'z', 0, 0}, 0, 2, 2, {}, MzAt::kAbsent},
                      MzCase{"one byte read, one accepted: no header", {'x', 'M'}, 1, 10, 1, {}, MzAt::kAbsent},
                      MzCase{"one byte read, two wanted", {'x', 'M'}, 1, 2, 2, {}, MzAt::kReadFailed},
                      MzCase{"none read at the end", kHostAt4, 10, 10, 1, {}, MzAt::kReadFailed},
                      MzCase{"failed seek", kHostAt4, 4, 2, 2, FailSeekAt(1), MzAt::kReadFailed},
                      MzCase{"failed read", kHostAt4, 4, 2, 2, FailReadAt(1), MzAt::kReadFailed},
                      MzCase{"position out of reach", kHostAt4, -4, 2, 2, {}, MzAt::kReadFailed},
                      MzCase{"a read longer than the cap", kHostAt4, 4, 5000, 2, {}, MzAt::kReadFailed}),
    RowName<MzCase>);

// ---- The cut plan ----

struct CutCase {
  const char* name;
  int64_t length;
  int64_t start;
  int64_t end;
  bool planned;
};
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }
class Cut : public ::testing::TestWithParam<CutCase> {};

// A plan exists only for 0 <= start < end <= length, with the length itself no larger than
// kLargestFilePosition. The end is exclusive, so start 999 and end 1000 keep one byte, while equal
// values keep nothing and are refused.
TEST_P(Cut, PlansOnlyAHostInsideTheFile) {
  const CutCase& c = GetParam();
  const auto plan = PlanCut(c.length, c.start, c.end);
  ASSERT_EQ(plan.has_value(), c.planned);
  if (!plan) return;
  EXPECT_EQ(plan->start, c.start);
  EXPECT_EQ(plan->end, c.end);
}

// In the wrapping row the end is 0x80000010, which is negative as a signed 32-bit number and would
// pass a check against the length of 1000. The 64-bit values keep it large. In the row with the
// large trailer the host would have 850 - 900 = -50 bytes.
INSTANTIATE_TEST_SUITE_P(
    Helpers, Cut,
    ::testing::Values(CutCase{"strip and trailer", 1000, 100, 990, true}, CutCase{"strip only", 1000, 100, 1000, true},
                      CutCase{"trailer only", 1000, 0, 990, true}, CutCase{"one byte of host", 1000, 999, 1000, true},
                      CutCase{"empty host", 1000, 500, 500, false},
                      CutCase{"trailer larger than the rest (keep count negative)", 1000, 900, 850, false},
                      CutCase{"end beyond the file (grown file)", 1000, 100, 1001, false},
                      CutCase{"start at the end", 1000, 1000, 1000, false},
                      CutCase{"negative start", 1000, -1, 900, false},
                      CutCase{"sum that would wrap in 32 bits", 1000, 0x7FFFFFF0, int64_t{0x7FFFFFF0} + 0x20, false},
                      CutCase{"file beyond the largest position", kLargestFilePosition + 1, 1, 2, false},
                      CutCase{"empty file", 0, 0, 0, false}),
    RowName<CutCase>);

// The cut drops 1234 bytes in front and 10 behind, so 3756 bytes must remain, moved to the start
// of the file.
TEST(Cut, LeavesExactlyTheHost) {
  const auto bytes = Numbered(5000);
  OpenFile file(bytes);
  const auto plan = PlanCut(5000, 1234, 4990);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(ApplyCut(file.files.object(), file.handle, 5000, *plan));
  EXPECT_EQ(file.files.content(kPath), std::vector<uint8_t>(bytes.begin() + 1234, bytes.begin() + 4990));
}

// This plan is built by hand and does not come from PlanCut: its end of 200 lies past the 100
// bytes of the file. ApplyCut has to check the plan itself, before its first write.
TEST(Cut, RefusesAPlanForAnotherLength) {
  const auto bytes = Numbered(100);
  OpenFile file(bytes);
  EXPECT_FALSE(ApplyCut(file.files.object(), file.handle, 100, CutPlan{10, 200}));
  EXPECT_EQ(file.files.content(kPath), bytes);
  EXPECT_EQ(file.files.writes(), 0);
}

// Only the false result is pinned here; the test makes no promise about the file's content after a
// failed cut.
TEST(Cut, AFailedPrimitiveIsReported) {
  const auto bytes = Numbered(3000);
  OpenFile file(bytes, FailWriteAt(1));
  EXPECT_FALSE(ApplyCut(file.files.object(), file.handle, 3000, CutPlan{100, 2900}));
}

// ---- Decimal text ----

struct DecimalCase {
  const char* name;
  std::string text;
  std::optional<int64_t> value;
};
void PrintTo(const DecimalCase& c, std::ostream* out) { *out << c.name; }
class Decimal : public ::testing::TestWithParam<DecimalCase> {};

// The text is handed over with its length and needs no closing zero. No value means refusal, which
// keeps text without digits apart from a real 0.
TEST_P(Decimal, ReadsLikeTheRuntimeButRefusesNoDigitsAndOverflow) {
  const DecimalCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
  EXPECT_EQ(ParseDecimal(std::span<const uint8_t>(bytes, c.text.size())), c.value);
}

// Blanks and one sign may come first, then digits up to the first other byte: " \t-45x" gives -45.
// 4294967396 is 2^32 + 100 and would wrap to 100, a believable offset, so it is refused. The
// literal with the zero byte is split because "\034" would be read as a single octal escape; its
// length of 5 keeps the bytes behind the zero.
INSTANTIATE_TEST_SUITE_P(
    Helpers, Decimal,
    ::testing::Values(DecimalCase{"plain", "12345", 12345}, DecimalCase{"leading zeros", "0000012345", 12345},
                      DecimalCase{"zeros are zero", "000", 0}, DecimalCase{"blanks and sign", " \t-45x", -45},
                      DecimalCase{"plus sign", "+7", 7}, DecimalCase{"stops at a zero byte", std::string("12\0" "34", 5), 12},
                      DecimalCase{"stops at a letter", "99W", 99}, DecimalCase{"no digits", "abc", std::nullopt},
                      DecimalCase{"empty", "", std::nullopt}, DecimalCase{"sign only", "-", std::nullopt},
                      DecimalCase{"blanks only", "   ", std::nullopt},
                      DecimalCase{"largest offset", "2147483647", 2147483647},
                      DecimalCase{"one past the largest offset", "2147483648", std::nullopt},
                      DecimalCase{"a number that would wrap", "4294967396", std::nullopt},
                      DecimalCase{"twenty digits", "99999999999999999999", std::nullopt}),
    RowName<DecimalCase>);

// ---- The tail ----

TEST(Tail, ReadsTheLastBytesOrSaysWhy) {
  const auto bytes = Numbered(300);
  {
    OpenFile file(bytes);
    uint8_t tail[25];
    ASSERT_EQ(ReadTail(file.files.object(), file.handle, 300, tail, 25), 25);
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 25), std::vector<uint8_t>(bytes.end() - 25, bytes.end()));
  }
  {
    OpenFile file(Numbered(20));
    uint8_t tail[25];
    // The filler makes the clearing visible: the first byte can only be 0 afterwards if ReadTail
    // wrote to the buffer before giving up.
    std::fill(std::begin(tail), std::end(tail), 0xEE);
    EXPECT_EQ(ReadTail(file.files.object(), file.handle, 20, tail, 25), -1) << "a file shorter than the tail";
    EXPECT_EQ(tail[0], 0) << "the buffer is cleared";
  }
  {
    OpenFile file(bytes, FailSeekAt(1));
    uint8_t tail[25];
    EXPECT_EQ(ReadTail(file.files.object(), file.handle, 300, tail, 25), -1);
  }
  {
    OpenFile file(bytes, FailReadAt(1));
    uint8_t tail[25];
    EXPECT_EQ(ReadTail(file.files.object(), file.handle, 300, tail, 25), -1);
  }
}

// ---- The byte coders ----

TEST(Coders, Rotations) {
  EXPECT_EQ(RotateByteLeft(0x81, 1), 0x03);
  EXPECT_EQ(RotateByteRight(0x81, 1), 0xC0);
  EXPECT_EQ(RotateByteLeft(0x81, 9), 0x03) << "by n mod 8";
  EXPECT_EQ(RotateByteRight(0x5A, 0), 0x5A);
  EXPECT_EQ(RotateByteRight(0x5A, 8), 0x5A);
  EXPECT_EQ(RotateByteLeft(0x5A, 255), RotateByteLeft(0x5A, 7));
}

// A zero key turns the keyed exclusive ors and rotations into no change, which leaves the fixed
// parts of the steps to be seen alone: the complement at positions 0 and 7 and the rotation by 3
// at position 5. Eleven bytes are needed to reach the start of the second round.
TEST(Coders, TenStepCipherWithAZeroKey) {
  const uint8_t key[kTenStepKeySize] = {};
  std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x11};
  const auto original = bytes;
  DecodeTenStepCipher(bytes, key);
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(~original[0]));
  EXPECT_EQ(bytes[1], original[1]);
  EXPECT_EQ(bytes[2], original[2]) << "rotation by 0";
  EXPECT_EQ(bytes[5], RotateByteRight(original[5], 3));
  EXPECT_EQ(bytes[7], static_cast<uint8_t>(~original[7]));
  EXPECT_EQ(bytes[8], original[8]);
  EXPECT_EQ(bytes[10], static_cast<uint8_t>(~original[10])) << "position 10 starts the steps again";
}

// The worm's side of each step, written from the steps' inverses, so that a
// decoder that drops or swaps a step cannot reproduce the text.
void EncodeTenStep(std::vector<uint8_t>& bytes, const uint8_t (&k)[kTenStepKeySize]) {
  // The step follows from the position modulo 10. Step 0 uses no key byte and the other nine use
  // k[0] to k[8] in order, so the key index is one behind the step number.
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    switch (i % 10) {
      case 0: b = static_cast<uint8_t>(~b); break;
      case 1: b ^= k[0]; break;
      case 2: b = RotateByteRight(b, k[1]); break;
      case 3: b = RotateByteLeft(b, k[2]); break;
      case 4: b = RotateByteRight(static_cast<uint8_t>(~b), k[3]); break;
      // This step rotates first and then applies the key, so the decoder has to apply the key
      // first and rotate back after it. The reverse order would give other bytes for most keys.
      case 5: b = static_cast<uint8_t>(RotateByteLeft(b, 3) ^ k[4]); break;
      case 6: b = static_cast<uint8_t>(RotateByteRight(static_cast<uint8_t>(~b), 1) ^ k[5]); break;
      case 7: b = static_cast<uint8_t>(~b ^ k[6]); break;
      case 8: b ^= k[7]; break;
      case 9: b = RotateByteLeft(static_cast<uint8_t>(~(b ^ k[8])), 3); break;
    }
    bytes[i] = b;
  }
}

TEST(Coders, TenStepCipherUndoesTheWormsSteps) {
  // The rotation amounts in k[1] to k[3] are 3, 5 and 6. They differ and none is a multiple of 8,
  // so a rotation that is left out or takes its neighbour's key byte changes the text.
  const uint8_t key[kTenStepKeySize] = {0x5A, 3, 5, 6, 0xC3, 0x0F, 0xF0, 0x81, 0x7E};
  const auto original = Numbered(1000);
  auto bytes = original;
  EncodeTenStep(bytes, key);
  // Without this check an encoder and a decoder that both did nothing would pass.
  EXPECT_NE(bytes, original);
  DecodeTenStepCipher(bytes, key);
  EXPECT_EQ(bytes, original);
}

// ---- The range decoder ----

struct RangeCase {
  const char* name;
  size_t size;
  RangeJob job;
  FileFaults faults;
  bool result;
  bool unchanged;  // nothing written at all
};
void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }
class Range : public ::testing::TestWithParam<RangeCase> {};

// The source range is decoded in a separate copy and then laid over the untouched input, so
// overlapping ranges cannot disturb the expected bytes. It uses ApplyTransform itself, so these
// rows test the blocks, offsets and moves of TransformRange, not the arithmetic of the transforms.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& bytes, const RangeJob& job) {
  auto out = bytes;
  std::vector<uint8_t> range(bytes.begin() + job.source, bytes.begin() + job.source + job.length);
  for (int64_t done = 0; done < job.length; done += job.blockSize) {
    // The last block takes what is left: 5000 bytes in blocks of 2048 are 2048, 2048 and 904.
    const int64_t count = std::min<int64_t>(job.blockSize, job.length - done);
    // The offset within the range goes along because a transform can depend on its position, as
    // the running exclusive or does.
    ApplyTransform(job.transform, std::span<uint8_t>(range.data() + done, static_cast<size_t>(count)), done);
  }
  std::copy(range.begin(), range.end(), out.begin() + job.destination);
  return out;
}

// Rows that are neither successful nor unchanged failed midway: some blocks may already be
// written, so only the result and the file length are checked for them.
TEST_P(Range, DecodesInWholeBlocksOrRefusesBeforeWriting) {
  const RangeCase& c = GetParam();
  const auto bytes = Numbered(c.size);
  OpenFile file(bytes, c.faults);
  EXPECT_EQ(TransformRange(file.files.object(), file.handle, static_cast<int64_t>(c.size), c.job), c.result);
  const auto after = file.files.content(kPath);
  EXPECT_EQ(after.size(), bytes.size()) << "a range decoder never changes the length";
  if (c.result) {
    EXPECT_EQ(after, Expected(bytes, c.job));
  }
  if (c.unchanged) {
    EXPECT_EQ(after, bytes);
    EXPECT_EQ(file.files.writes(), 0);
  }
}

RangeJob Job(int64_t source, int64_t destination, int64_t length, int32_t blockSize, ByteTransform transform,
             BlockCheck check = {}) {
  return RangeJob{source, destination, length, blockSize, transform, std::move(check)};
}
// The key is for the exclusive or and the amount for the addition; a kind that uses neither can
// leave both at 0.
ByteTransform Kind(ByteTransform::Kind kind, uint8_t key = 0, int32_t amount = 0) {
  ByteTransform transform;
  transform.kind = kind;
  transform.key = key;
  transform.amount = amount;
  return transform;
}
ByteTransform TenStep() {
  ByteTransform transform = Kind(ByteTransform::Kind::kTenStep);
  const uint8_t key[kTenStepKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::copy(std::begin(key), std::end(key), transform.tenStepKey);
  return transform;
}
// A block check that refuses whatever it is shown. In the row that uses it the job must stop at
// the first block with nothing written.
bool NeverMz(std::span<const uint8_t>, int64_t) { return false; }

using K = ByteTransform::Kind;
// Moving down is allowed because a block is written only over bytes that have already been read.
// Moving up inside the source is refused, since a write could land on bytes still to be read. The
// bounds are exact: 8016 + 41984 is the full 50000, while 4000 + 1001 is one byte past 5000. The
// ten-step rows use blocks of 1000, a multiple of ten, so each block begins at step 0.
INSTANTIATE_TEST_SUITE_P(
    Helpers, Range,
    ::testing::Values(
        RangeCase{"invert in place", 5000, Job(100, 100, 4000, 1024, Kind(K::kInvert)), {}, true, false},
        RangeCase{"xor in place", 5000, Job(0, 0, 5000, 2048, Kind(K::kXor, 0x5C)), {}, true, false},
        RangeCase{"running xor", 5000, Job(10, 10, 3000, 1024, Kind(K::kRunningXor)), {}, true, false},
        RangeCase{"shift down by 100", 3000, Job(500, 500, 1024, 1024, Kind(K::kAdd, 0, -100)), {}, true, false},
        RangeCase{"add one", 3000, Job(0, 0, 3000, 1024, Kind(K::kAdd, 0, 1)), {}, true, false},
        RangeCase{"ten steps moved down", 50000, Job(8016, 0, 41984, 1000, TenStep()), {}, true, false},
        RangeCase{"copy down", 5000, Job(3000, 2, 1999, 1024, Kind(K::kCopy)), {}, true, false},
        RangeCase{"empty range", 5000, Job(100, 100, 0, 1024, Kind(K::kInvert)), {}, true, true},
        RangeCase{"source beyond the end", 5000, Job(4000, 0, 1001, 1024, Kind(K::kCopy)), {}, false, true},
        RangeCase{"destination beyond the end", 5000, Job(0, 4500, 501, 1024, Kind(K::kCopy)), {}, false, true},
        RangeCase{"negative source", 5000, Job(-1, 0, 10, 1024, Kind(K::kCopy)), {}, false, true},
        RangeCase{"destination ahead inside the source", 5000, Job(0, 100, 1000, 1024, Kind(K::kCopy)), {}, false,
                  true},
        RangeCase{"zero block size", 5000, Job(0, 0, 10, 0, Kind(K::kCopy)), {}, false, true},
        RangeCase{"a check on the first block stops before any write", 5000,
                  Job(1000, 0, 3000, 1000, TenStep(), NeverMz), {}, false, true},
        RangeCase{"a failed read writes nothing", 5000, Job(0, 0, 5000, 1024, Kind(K::kInvert)), FailReadAt(1),
                  false, true},
        RangeCase{"a range past the data read is not a whole block", 5000, Job(0, 0, 5000, 1024, Kind(K::kInvert)),
                  FailReadAt(3), false, false},
        RangeCase{"a failed write", 5000, Job(0, 0, 5000, 1024, Kind(K::kInvert)), FailWriteAt(2), false, false}),
    RowName<RangeCase>);

// An exclusive or over zero bytes leaves the key itself in the file, so it can be read off
// directly. The key is one byte wide and wraps: at position 300 it is 300 - 256 = 44.
TEST(Range, RunningKeyAtPosition300) {
  std::vector<uint8_t> bytes(2000, 0);
  OpenFile file(bytes);
  ASSERT_TRUE(TransformRange(file.files.object(), file.handle, 2000, Job(0, 0, 2000, 1024, Kind(K::kRunningXor))));
  const auto after = file.files.content(kPath);
  EXPECT_EQ(after[300], 44);
  EXPECT_EQ(after[1024 + 3], static_cast<uint8_t>((1024 + 3) & 0xFF)) << "the key runs on across blocks";
}

// ---- Names ----

struct NameCase {
  const char* name;
  std::string text;
  bool plain;
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }
class PlainName : public ::testing::TestWithParam<NameCase> {};

// An accepted name can be appended to a folder without leaving it. Separators, a drive colon and
// dot names are refused because they could lead elsewhere.
TEST_P(PlainName, RefusesAnythingButANameBeside) { EXPECT_EQ(IsPlainName(GetParam().text), GetParam().plain); }

// The eight-bit row guards the control character test: 0xE9 is -23 where char is signed and would
// fall below the blank if compared without a cast. Two dots in a row are refused even inside a
// name. A length of exactly kPathLimit is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Helpers, PlainName,
    ::testing::Values(NameCase{"document", "report.doc", true}, NameCase{"extension", ".mp3", true},
                      NameCase{"eight-bit letters", "r\xE9sum\xE9.doc", true}, NameCase{"empty", "", false},
                      NameCase{"backslash", "..\\..\\WINDOWS\\win.ini", false},
                      NameCase{"slash", "a/b", false}, NameCase{"drive", "C:win.ini", false},
                      NameCase{"dot dot", "..", false}, NameCase{"dot", ".", false},
                      NameCase{"dot dot inside", "a..b", false}, NameCase{"control character", "a\nb", false},
                      NameCase{"delete character", "a\x7F", false},
                      NameCase{"longest", std::string(kPathLimit, 'a'), true},
                      NameCase{"too long", std::string(kPathLimit + 1, 'a'), false}),
    RowName<NameCase>);

// The folder part "C:\Docs\" has 8 characters, so the name starts at 8. The dot of ".doc" is at 14
// and that of ".exe" at 18, and the later one counts. The search must stop at the last backslash,
// or the dot of a folder would be taken for an extension.
TEST(Names, TheLastDotOfTheFileNamePart) {
  EXPECT_EQ(FileNameStart("C:\\Docs\\report.doc.exe"), 8u);
  EXPECT_EQ(FileNameStart("virus"), 0u);
  EXPECT_EQ(LastDotInFileName("C:\\Docs\\report.doc.exe"), std::optional<size_t>(18));
  EXPECT_EQ(LastDotInFileName("C:\\a.b\\virus"), std::nullopt) << "a dot in a folder name is not an extension";
  EXPECT_EQ(LastDotInFileName("virus.exe"), std::optional<size_t>(5));
}

TEST(Names, JoinsWithinThePathLimit) {
  // The limit counts characters without the closing zero, hence one more byte.
  char out[kPathLimit + 1];
  ASSERT_TRUE(JoinPath(out, {"C:\\Docs\\", "report", ".doc"}));
  EXPECT_STREQ(out, "C:\\Docs\\report.doc");
  const std::string half(512, 'a');
  EXPECT_TRUE(JoinPath(out, {half, std::string(kPathLimit - 512, 'b')}));
  EXPECT_EQ(std::string(out).size(), kPathLimit);
  // 512 and kPathLimit - 511 add up to one character over the limit. The join fails as a whole and
  // empties the buffer, so a caller never finds a shortened path there.
  EXPECT_FALSE(JoinPath(out, {half, std::string(kPathLimit - 511, 'b')}));
  EXPECT_STREQ(out, "");
}

// The case with DOCX makes sure that the lengths are compared too, and that one path being the
// beginning of the other is not enough.
TEST(Names, SamePathWithoutRegardToCase) {
  EXPECT_TRUE(SamePathCaseBlind("C:\\Docs\\Report.DOC", "c:\\docs\\report.doc"));
  EXPECT_FALSE(SamePathCaseBlind("C:\\Docs\\Report.DOC", "C:\\Docs\\Report.DOCX"));
  EXPECT_FALSE(SamePathCaseBlind("C:\\a", "C:\\b"));
}

// ---- The staged output.

constexpr const char* kStaged = "C:\\infected.$#$";

// opens is the expected answer of Open and finishes that of Finish. A row can open and still not
// finish, because a later write fails.
struct StagedCase {
  const char* name;
  FileFaults faults;
  bool opens;
  bool finishes;
};

void PrintTo(const StagedCase& c, std::ostream* out) { *out << c.name; }

class StagedOutputRows : public ::testing::TestWithParam<StagedCase> {};

// A file left under the temporary name keeps no tail; a write that fails or
// comes short makes the file incomplete, so it cannot be put in place; the
// file it replaces is never touched.
TEST_P(StagedOutputRows, CompleteOrNotPutInPlace) {
  const StagedCase& c = GetParam();
  MemoryFiles files;
  // The stale file is longer than the 3200 bytes written below, so without emptying it on opening
  // its old end would remain behind the new content.
  files.put(kStaged, std::vector<uint8_t>(5000, 'S'));
  files.put(kPath, Numbered(10));
  files.faults() = c.faults;
  StagedOutput output(files.object(), kStaged);
  EXPECT_EQ(output.Open(), c.opens);
  const std::vector<uint8_t> bytes = Numbered(100);
  // The answers of the writes are not looked at: StagedOutput has to remember a failure until
  // Finish reports it. The calls are also made after a failed Open and must do no harm then.
  output.Write(bytes.data(), 100);
  output.WriteZeros(3000);
  output.Write(bytes.data(), 100);
  EXPECT_EQ(output.Finish(), c.finishes);
  EXPECT_EQ(files.openHandles(), 0);
  if (!c.finishes) {
    // Refusing to put the file in place does not remove it; the temporary file goes away only with
    // the call to Discard.
    EXPECT_FALSE(output.PutInPlace("C:\\new.exe"));
    EXPECT_FALSE(files.exists("C:\\new.exe"));
    output.Discard();
    EXPECT_FALSE(files.exists(kStaged));
  } else {
    EXPECT_EQ(output.written(), 3200);
    EXPECT_TRUE(output.PutInPlace("C:\\new.exe"));
    std::vector<uint8_t> expected = bytes;
    // The expected content is 100 numbered bytes, zeros up to 3100, then the same 100 bytes again,
    // which makes the 3200 that written() reports.
    expected.resize(3100, 0);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(files.content("C:\\new.exe") == expected);
  }
  EXPECT_TRUE(files.content(kPath) == Numbered(10));
}

// The fault numbers depend on how the output is split: write 1 is the first piece, the 3000 zeros
// take writes 2 and 3, and write 4 is the last piece. A change to the size of the zero block would
// move the later faults to other writes. When emptying fails, Open itself must refuse, since the
// stale tail could not be cut off.
INSTANTIATE_TEST_SUITE_P(
    Helpers, StagedOutputRows,
    ::testing::Values(StagedCase{"written whole over a longer stale file", {}, true, true},
                      StagedCase{"emptying fails", {.failSetLength = true}, false, false},
                      StagedCase{"first write short", {.shortWriteAt = 1}, true, false},
                      StagedCase{"a zero block fails", {.failWriteAt = 2}, true, false},
                      StagedCase{"last write short", {.shortWriteAt = 4}, true, false}),
    RowName<StagedCase>);

}  // namespace
}  // namespace kv::disinfect
