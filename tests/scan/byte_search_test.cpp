// The two byte searches agree, and FindBytes refuses bad arguments.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/byte_search.h"

namespace kv::test {
namespace {

using kv::scan::FindBytes;
using kv::scan::FindBytesBySkipTable;

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The length comes from size(), not from a terminator, so strings with zero bytes inside are
// searched whole. The cast is there because the searches take signed lengths.
int32_t Length(const std::string& text) { return static_cast<int32_t>(text.size()); }

// The expected value is the zero-based offset of the first occurrence, or -1 when there is none.
struct SearchCase {
  const char* name;
  std::string buffer;
  std::string pattern;
  int32_t expected;
};

TEST(ByteSearch, BothSearchesFindTheFirstOccurrence) {
  // Rows with zero bytes pass an explicit length, since building a string from a plain literal
  // stops at the first zero. The overlap row catches a search that skips too far: "ababac" fails
  // at offset 0 on its last byte, yet the match starts at 2, inside the bytes already compared.
  const std::vector<SearchCase> rows = {
      {"pattern equals the buffer", std::string("MZ\x90\x00", 4), std::string("MZ\x90\x00", 4), 0},
      {"at the start", "MZ rest", "MZ", 0},
      {"at the end", "xxxxMZ", "MZ", 4},
      {"two occurrences give the lower", "abMZcdMZ", "MZ", 2},
      {"only its first bytes at the end", "xxxxxM", "MZ", -1},
      {"longer than the buffer", "MZ", "MZP", -1},
      {"single byte", "abcabc", "c", 2},
      {"single byte absent", "abcabc", "d", -1},
      {"repeated prefix", "aaaaaaab", "aaab", 4},
      {"overlapping candidates", "abababac", "ababac", 2},
      {"first and last byte match but middle differs", "aXcabc", "abc", 3},
      {"bytes above 0x7F", std::string("\x01\xFF\xFE\x80\xFF\xFE", 6), std::string("\xFF\xFE", 2), 1},
      {"zero bytes inside", std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
      {"case is not folded", "Autorun AUTORUN", "AUTORUN", 8},
      {"absent", "the quick brown fox", "dog", -1},
  };
  for (const SearchCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindBytes(Bytes(row.buffer), Length(row.buffer), Bytes(row.pattern), Length(row.pattern)),
              row.expected);
    EXPECT_EQ(FindBytesBySkipTable(Bytes(row.buffer), Length(row.buffer), Bytes(row.pattern),
                                   Length(row.pattern)),
              row.expected);
  }
}

// Each call spoils one argument and keeps the others usable, so a -1 can be traced to that
// argument. The pattern "cd" does occur in the buffer, at offset 2.
TEST(ByteSearch, FindBytesRefusesBadArguments) {
  const std::string buffer = "abcdef";
  const std::string pattern = "cd";
  EXPECT_EQ(FindBytes(nullptr, 6, Bytes(pattern), 2), -1);
  EXPECT_EQ(FindBytes(Bytes(buffer), 6, nullptr, 2), -1);
  EXPECT_EQ(FindBytes(Bytes(buffer), 0, Bytes(pattern), 2), -1);
  EXPECT_EQ(FindBytes(Bytes(buffer), -6, Bytes(pattern), 2), -1);
  EXPECT_EQ(FindBytes(Bytes(buffer), 6, Bytes(pattern), 0), -1);
  EXPECT_EQ(FindBytes(Bytes(buffer), 6, Bytes(pattern), -2), -1);
  // Here both lengths are valid alone, but two pattern bytes cannot fit in a buffer of one.
  EXPECT_EQ(FindBytes(Bytes(buffer), 1, Bytes(pattern), 2), -1);
  EXPECT_EQ(FindBytesBySkipTable(Bytes(buffer), 6, Bytes(pattern), 0), -1);
  EXPECT_EQ(FindBytesBySkipTable(Bytes(buffer), -6, Bytes(pattern), 2), -1);
}

// The pattern is 299 times 'a' and then 'b'. At every start from 0 to 999 the first 299 bytes
// agree and only the last differs, so the first full match is at 1000, with its 'b' at offset
// 1299.
TEST(ByteSearch, PatternsLongerThanTheStackCopy) {
  std::string pattern(300, 'a');
  pattern.back() = 'b';
  const std::string buffer = std::string(1000, 'a') + pattern + "tail";
  EXPECT_EQ(FindBytes(Bytes(buffer), Length(buffer), Bytes(pattern), Length(pattern)), 1000);
  EXPECT_EQ(FindBytesBySkipTable(Bytes(buffer), Length(buffer), Bytes(pattern), Length(pattern)), 1000);
  // The pattern may be a block of the buffer being searched.
  EXPECT_EQ(FindBytes(Bytes(buffer), Length(buffer), Bytes(buffer) + 1000, 300), 1000);
}

TEST(ByteSearch, AgreeWithTheStandardSearchOnSmallAlphabets) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 random(20061222);
  for (int round = 0; round < 3000; ++round) {
    // Three letters and short patterns make full and partial matches frequent. A pattern can also
    // come out longer than its buffer, in which case std::search returns the end and the expected
    // value is -1.
    std::uniform_int_distribution<int> bufferLength(1, 40), patternLength(1, 6), letter(0, 2);
    std::string buffer(static_cast<size_t>(bufferLength(random)), 'a');
    std::string pattern(static_cast<size_t>(patternLength(random)), 'a');
    for (char& c : buffer) c = static_cast<char>('a' + letter(random));
    for (char& c : pattern) c = static_cast<char>('a' + letter(random));
    const auto found = std::search(buffer.begin(), buffer.end(), pattern.begin(), pattern.end());
    const int32_t expected = found == buffer.end() ? -1 : static_cast<int32_t>(found - buffer.begin());
    ASSERT_EQ(FindBytes(Bytes(buffer), Length(buffer), Bytes(pattern), Length(pattern)), expected)
        << buffer << " / " << pattern;
    ASSERT_EQ(FindBytesBySkipTable(Bytes(buffer), Length(buffer), Bytes(pattern), Length(pattern)), expected)
        << buffer << " / " << pattern;
  }
}

}  // namespace
}  // namespace kv::test
