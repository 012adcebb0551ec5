// The file repair primitives at their boundaries, through an in-memory file
// access object that injects faults, and through the host kit's real object
// on an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "disinfect/primitives.h"
#include "fixtures/host_files.h"
#include "fixtures/memory_files.h"

namespace kv::disinfect {
namespace {

using kv::test::FailReadAt;
using kv::test::FailSeekAt;
using kv::test::FailSetLength;
using kv::test::FailWriteAt;
using kv::test::FileFaults;
using kv::test::MemoryFiles;
using kv::test::Numbered;
using kv::test::ShortReadAt;
using kv::test::ShortWriteAt;

constexpr const char* kPath = "C:\\infected.exe";

// An offset at or past the end gives an empty vector, so the expected tail for a strip of the
// whole file needs no special case and no iterator is formed beyond the end.
std::vector<uint8_t> From(const std::vector<uint8_t>& bytes, size_t offset) {
  return offset >= bytes.size() ? std::vector<uint8_t>{} : std::vector<uint8_t>(bytes.begin() + offset, bytes.end());
}

struct StripCase {
  const char* name;
  size_t size;
  int32_t offset;
  int32_t result;
  // Read only when the result is not 1; a success is compared with the exact expected tail
  // instead.
  bool changed;  // the file differs from the original afterwards
  FileFaults faults;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const StripCase& c, std::ostream* out) { *out << c.name; }

class Strip : public ::testing::TestWithParam<StripCase> {};

TEST_P(Strip, LeavesTheTailOrReportsFailure) {
  const StripCase& c = GetParam();
  MemoryFiles files;
  const auto original = Numbered(c.size);
  files.put(kPath, original);
  const int32_t handle = files.object()->open(kPath, kOpenReadWrite, 0);
  ASSERT_NE(handle, -1);
  // The faults are set after the open, so none of them can strike the open itself and the case
  // tests the strip alone.
  files.faults() = c.faults;

  EXPECT_EQ(StripLeadingBytes(files.object(), handle, c.offset), c.result);
  const auto after = files.content(kPath);
  if (c.result == 1) {
    EXPECT_EQ(after, From(original, static_cast<size_t>(c.offset)));
  } else {
    // A strip that fails half-way may leave moved and unmoved blocks mixed, but the length must be
    // the old one: cutting the file is the last step, taken only once the whole tail has been
    // moved.
    EXPECT_EQ(after != original, c.changed) << "bytes " << after.size();
    if (c.changed) {
      EXPECT_EQ(after.size(), original.size()) << "a failed move keeps the old length";
    }
  }
  files.object()->close(handle);
}

// The sizes sit around the 1,024-byte block: 3,000 - 500 is two blocks and 452 bytes, 1,500 - 476
// is exactly one. A read that returns fewer bytes than asked, 17 or even 1, must be carried on
// from; one that returns none before the end is a failure. The changed flag follows from the call
// that fails: the first read and the first two seeks come before any write, while the second read,
// the third write and the fifth seek come after a block has been written.
INSTANTIATE_TEST_SUITE_P(
    Primitives, Strip,
    ::testing::Values(
        StripCase{"offset zero keeps everything", 3000, 0, 1, false, {}},
        StripCase{"one block and a part", 3000, 500, 1, true, {}},
        StripCase{"tail an exact multiple of the block", 1024 + 3 * 1024, 1024, 1, true, {}},
        StripCase{"tail of exactly one block", 1500, 476, 1, true, {}},
        StripCase{"offset equal to the length empties the file", 2048, 2048, 1, true, {}},
        StripCase{"offset beyond the length moves nothing", 2048, 2049, 0, false, {}},
        StripCase{"negative offset", 2048, -1, 0, false, {}},
        StripCase{"empty file, offset zero", 0, 0, 1, false, {}},
        StripCase{"a short read mid-file is not the end", 5000, 100, 1, true, ShortReadAt(2, 17)},
        StripCase{"a short first read is not the end", 5000, 100, 1, true, ShortReadAt(1, 1)},
        StripCase{"an empty read mid-file fails the move", 5000, 100, 0, true, ShortReadAt(2, 0)},
        StripCase{"an empty first read changes nothing", 5000, 100, 0, false, ShortReadAt(1, 0)},
        StripCase{"a failing read stops the move", 5000, 100, 0, true, FailReadAt(2)},
        StripCase{"a failing first read changes nothing", 5000, 100, 0, false, FailReadAt(1)},
        StripCase{"a failing write", 5000, 100, 0, true, FailWriteAt(3)},
        StripCase{"a short write", 5000, 100, 0, true, ShortWriteAt(2)},
        StripCase{"a failing first seek", 5000, 100, 0, false, FailSeekAt(1)},
        StripCase{"a failing seek to the destination", 5000, 100, 0, false, FailSeekAt(2)},
        StripCase{"a failing seek mid-move", 5000, 100, 0, true, FailSeekAt(5)},
        StripCase{"a failing length change", 5000, 100, 0, true, FailSetLength()}),
    [](const ::testing::TestParamInfo<StripCase>& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores in these names. The cast matters
      // because isalnum is undefined for a negative char.
      for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

struct LengthCase {
  const char* name;
  size_t size;
  int32_t count;
  // 1 keeps the first count bytes, 0 drops the last count bytes: of 100 bytes with a count of 40,
  // 40 remain in the first case and 60 in the second.
  uint8_t keepFirst;
  int32_t result;
  size_t newSize;
  bool failSetLength;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class Length : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Length, KeepsOrDropsOrChangesNothing) {
  const LengthCase& c = GetParam();
  MemoryFiles files;
  const auto original = Numbered(c.size);
  files.put(kPath, original);
  const int32_t handle = files.object()->open(kPath, kOpenReadWrite, 0);
  files.faults().failSetLength = c.failSetLength;

  EXPECT_EQ(SetFileLength(files.object(), handle, c.count, c.keepFirst), c.result);
  const auto after = files.content(kPath);
  // This must stop the test on a mismatch: the comparison below walks the original by the new size
  // and would read past its end if the file had grown.
  ASSERT_EQ(after.size(), c.newSize);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), original.begin())) << "the first bytes stay";
  files.object()->close(handle);
}

// A count equal to the length is valid both ways, leaving 100 bytes or none; 101 is refused rather
// than clamped. On refusal or failure the expected size is the old one.
INSTANTIATE_TEST_SUITE_P(
    Primitives, Length,
    ::testing::Values(LengthCase{"keep the first count", 100, 40, 1, 1, 40, false},
                      LengthCase{"drop the last count", 100, 40, 0, 1, 60, false},
                      LengthCase{"keep all of it", 100, 100, 1, 1, 100, false},
                      LengthCase{"drop all of it", 100, 100, 0, 1, 0, false},
                      LengthCase{"keep more than there is", 100, 101, 1, 0, 100, false},
                      LengthCase{"drop more than there is", 100, 101, 0, 0, 100, false},
                      LengthCase{"negative count kept", 100, -1, 1, 0, 100, false},
                      LengthCase{"negative count dropped", 100, -5, 0, 0, 100, false},
                      LengthCase{"the length change fails", 100, 40, 1, 0, 100, true}));

TEST(Primitives, PlanNewLength) {
  // Starts at a value no successful plan can give, so a call that returned true without setting
  // the length would be noticed.
  int64_t length = -1;
  EXPECT_TRUE(PlanNewLength(10, 0, false, &length));
  EXPECT_EQ(length, 10);
  EXPECT_TRUE(PlanNewLength(10, 10, false, &length));
  EXPECT_EQ(length, 0);
  // A negative current length is refused as well, even with a count of 0.
  EXPECT_FALSE(PlanNewLength(-1, 0, true, &length));
  EXPECT_FALSE(PlanNewLength(10, -1, true, &length));
  EXPECT_FALSE(PlanNewLength(10, 11, false, &length));
}

// The same cuts through the host kit's file object on an image file.
TEST(Primitives, ThroughTheHostKitFileObject) {
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  const auto original = Numbered(3 * 1024 + 300);
  host.image().file("C:\\WINDOWS\\prog.exe", std::string(original.begin(), original.end()));
  FileWrapObject* files = host.object();

  int32_t handle = files->open("C:\\WINDOWS\\prog.exe", kOpenReadWrite, 0);
  ASSERT_NE(handle, -1);
  // Of 3,372 bytes, 1,324 go from the front and 2,048 stay; dropping the last 10 leaves 2,038, so
  // the request to keep 5,000 must be refused.
  EXPECT_EQ(StripLeadingBytes(files, handle, 1024 + 300), 1);
  EXPECT_EQ(SetFileLength(files, handle, 10, 0), 1);
  EXPECT_EQ(SetFileLength(files, handle, 5000, 1), 0);
  files->close(handle);
  auto expected = From(original, 1024 + 300);
  expected.resize(expected.size() - 10);
  const std::string after = host.image().read("C:\\WINDOWS\\prog.exe");
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.end()), expected);

  // Beyond the end: nothing moves, nothing is cut.
  handle = files->open("C:\\WINDOWS\\prog.exe", kOpenReadWrite, 0);
  EXPECT_EQ(StripLeadingBytes(files, handle, 1 << 20), 0);
  files->close(handle);
  EXPECT_EQ(host.image().read("C:\\WINDOWS\\prog.exe"), after);

  // A handle opened for reading only cannot be cut.
  handle = files->open("C:\\WINDOWS\\prog.exe", kOpenReadOnly, 0);
  // 100 is well inside the 2,038 bytes, so the access mode is the only thing that can make these
  // two calls fail.
  EXPECT_EQ(StripLeadingBytes(files, handle, 100), 0);
  EXPECT_EQ(SetFileLength(files, handle, 100, 1), 0);
  files->close(handle);
  EXPECT_EQ(host.image().read("C:\\WINDOWS\\prog.exe"), after);
}

}  // namespace
}  // namespace kv::disinfect
