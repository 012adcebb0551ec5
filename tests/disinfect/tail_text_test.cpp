// The tail-text disinfectors: a text record after the host names its size or
// offset in decimal digits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disinfect/helpers.h"
#include "disinfect/tail_text.h"
#include "infected_files.h"

namespace kv::disinfect {
namespace {

using namespace kv::disinfect::test;

class TailText : public ::testing::TestWithParam<Case> {};

TEST_P(TailText, RepairsDeletesOrLeavesTheFile) { RunCase(GetParam()); }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// worm | host | record
std::function<Bytes()> WithRecord(size_t worm, const std::string& record) {
  return [=] { return Cat({Filler(worm, 1), Host(), Text(record)}); };
}

const std::string kZero(1, '\0');

// The record of the size-text worm: it starts at position 200 of the last
// 256 bytes when 40 more bytes follow it.
const std::string kLateRecord = kZero + "WHBOYx.exe\x02" "300" + kZero;

// A host holding, 100 bytes before the record, a zero and "WhBoy" too.
Bytes HostWithEarlyTag() {
  Bytes host = Host();
  host[199] = 0;
  std::memcpy(host.data() + 200, "WhBoy", 5);
  return host;
}

INSTANTIATE_TEST_SUITE_P(
    Family, TailText,
    ::testing::Values(
        Case{"size text after a tag", DisinfectTailSizeText, 2115,
             WithRecord(1000, kZero + "WhBoyprog.exe\x02" "300" + kZero), 1, After::kHost},
        Case{"size text after a name only", DisinfectTailSizeText, 2145,
             WithRecord(1000, kZero + "abcde.exe\x02" "300" + kZero), 1, After::kHost},
        Case{"the last tag wins", DisinfectTailSizeText, 2155,
             [] { return Cat({Filler(1000, 1), HostWithEarlyTag(), Text(kLateRecord), Bytes(40, 'p')}); }, 1,
             After::kExpected, HostWithEarlyTag()},
        Case{"size text 000 deletes", DisinfectTailSizeText, 2115,
             WithRecord(1000, kZero + "WhBoyprog.exe\x02" "000" + kZero), 1, After::kDeleted,
             {}, false, 0, false, true},
        // Padding after the record keeps the host's bytes (which may hold a
        // 0x02 of their own) out of the last 256.
        Case{"size text without its 0x02 deletes", DisinfectTailSizeText, 2115,
             WithRecord(1000, kZero + "WhBoyprog.exe" "300" + kZero + std::string(240, 'p')), 1, After::kDeleted, {},
             false, 0, false, true},
        Case{"size text, failed removal by the result", DisinfectTailSizeText, 2115,
             WithRecord(1000, kZero + "WhBoyprog.exe" "300" + kZero), 0, After::kUnchanged, {}, true, 0, false, true},
        Case{"short tail size text", DisinfectShortTailSizeText, 2297,
             WithRecord(500, std::string(15, 'r') + "\x02" "300" + "x"), 1, After::kHost},
        Case{"short tail without MZ at the host", DisinfectShortTailSizeText, 2379,
             WithRecord(500, std::string(15, 'r') + "\x02" "301" + "x"), 1, After::kDeleted},
        Case{"tail digits with leading zeros", DisinfectTailDigits, 2409,
             WithRecord(12345, std::string(11, 't') + "0000012345"), 1, After::kHost},
        Case{"tail digits out of range delete", DisinfectTailDigits, 2409,
             WithRecord(500, std::string(11, 't') + "0009999999"), 1, After::kDeleted},
        Case{"name tag tail", DisinfectNameTagTail, 2524,
             WithRecord(500, "Name:" + std::string(60, 'n') + " W500" + std::string(7, 'x')), 1, After::kHost},
        Case{"name tag tail pointing at the end deletes", DisinfectNameTagTail, 2525,
             [] {
               const std::string tail = "Name:" + std::string(60, 'n') + " W";
               const size_t length = 500 + 300 + tail.size() + 3;  // three digits
               return Cat({Filler(500, 1), Host(), Text(tail + std::to_string(length))});
             },
             1, After::kDeleted},
        Case{"name tag tail without Name: stays", DisinfectNameTagTail, 2524,
             WithRecord(500, "Nome:" + std::string(60, 'n') + " W500" + std::string(7, 'x')), 0, After::kUnchanged},
        Case{"by-tag tail", DisinfectByTagTail, 2571, WithRecord(1000, "BY:x,300zz"), 1, After::kHost},
        Case{"by-tag tail falls back to 28,672 and cuts nothing at the end", DisinfectByTagTail, 2571,
             WithRecord(28672, std::string(40, 'q')), 1, After::kExpected, Cat({Host(), Bytes(40, 'q')})},
        Case{"by-tag tail without a host deletes", DisinfectByTagTail, 2571,
             [] { return Filler(40000, 1); }, 1, After::kDeleted}),
    [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param.name); });

// The records' digits are read with the shared decimal reader: leading
// blanks, a sign, digits up to the first other byte, never beyond the bytes
// given; text without digits and values beyond 32 bits are no numbers.
TEST(TailText, DecimalValue) {
  struct Row {
    const char* text;
    std::optional<int64_t> value;
  };
  const Row rows[] = {{"300", 300}, {"  42x", 42}, {"-7", -7}, {"+9", 9}, {"abc", std::nullopt}, {"", std::nullopt},
                      {"0000012345", 12345}, {"99999999999", std::nullopt}, {"-99999999999", std::nullopt}};
  for (const Row& row : rows) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(row.text);
    EXPECT_EQ(ParseDecimal(std::span<const uint8_t>(bytes, std::strlen(row.text))), row.value) << row.text;
  }
  EXPECT_EQ(ParseDecimal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("12345"), 3)), 123)
      << "never beyond the count";
}

}  // namespace
}  // namespace kv::disinfect
