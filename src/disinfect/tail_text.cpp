#include "disinfect/tail_text.h"

#include <cstring>
#include <limits>

#include "disinfect/helpers.h"
#include "disinfect/primitives.h"

namespace kv::disinfect {
namespace {

constexpr FrameRules kByResult{false, FailedRemoval::kResult};

bool Matches(const uint8_t* bytes, int32_t count, int32_t at, const char* pattern) {
  const auto length = static_cast<int32_t>(std::strlen(pattern));
  return at >= 0 && at + length <= count && std::memcmp(bytes + at, pattern, static_cast<size_t>(length)) == 0;
}

bool StartsWithMzAt(FileWrapObject* files, int32_t handle, int64_t at, bool* mz) {
  uint8_t bytes[2] = {};
  if (ReadUpToAt(files, handle, at, bytes, 2) != 2) return false;
  *mz = StartsWithMz({bytes, 2});
  return true;
}

}  // namespace

int32_t DecimalValue(const uint8_t* text, int32_t count) {
  int32_t at = 0;
  while (at < count && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < count && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < count && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value <= std::numeric_limits<int32_t>::max()) value = value * 10 + (text[at] - '0');
  }
  if (value > std::numeric_limits<int32_t>::max()) {
    return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t DisinfectTailSizeText(const DisinfectContext& given) {
  static constexpr const char* kTags[] = {"WhBoy", "WhBOY", "WHBOY", "BMW!!", "*-.-*"};
  DisinfectContext context = given;
  context.carriesWormId = false;
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kByResult, [&](int32_t handle, int32_t length) {
    uint8_t tail[256] = {};
    if (ReadUpToAt(files, handle, int64_t{length} - 256, tail, 256) != 256) return Outcome::kDeclined;
    tail[255] = 0;
    int32_t mark = 254;
    while (mark >= 1 && tail[mark] != 0x02) --mark;
    if (mark < 1) return Outcome::kDelete;
    const int32_t size = DecimalValue(tail + mark + 1, 255 - mark - 1);
    if (size <= 0 || size >= length) return Outcome::kDelete;
    // The record starts with a zero byte before the tag or the host's old
    // name; the backward search takes the last one.
    int32_t start = 250;
    for (; start >= 1; --start) {
      if (tail[start] != 0) continue;
      bool tagged = false;
      for (const char* tag : kTags) tagged = tagged || Matches(tail, 256, start + 1, tag);
      if (tagged || Matches(tail, 256, start + 6, ".exe")) break;
    }
    if (start < 1) return Outcome::kDelete;
    if (SetFileLength(files, handle, length - 256 + start, 1) == 0) return Outcome::kDeclined;
    const int32_t cut = length - 256 + start;
    return StripLeadingBytes(files, handle, cut - size) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
  });
}

int32_t DisinfectShortTailSizeText(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kByResult, [&](int32_t handle, int32_t length) {
    uint8_t tail[25] = {};
    if (ReadUpToAt(files, handle, int64_t{length} - 25, tail, 25) != 25) return Outcome::kDeclined;
    tail[24] = 0;
    int32_t mark = 24;
    while (mark >= 1 && tail[mark] != 0x02) --mark;
    if (mark < 1) return Outcome::kDelete;
    const int32_t size = DecimalValue(tail + mark + 1, 24 - mark - 1);
    if (size <= 0 || size >= length) return Outcome::kDelete;
    // The cut lies 15 bytes before the 0x02 byte.
    const int32_t kept = length - 25 + mark - 15;
    if (SetFileLength(files, handle, kept, 1) == 0) return Outcome::kDeclined;
    const int64_t host = int64_t{kept} - size;
    bool mz = false;
    if (!StartsWithMzAt(files, handle, host, &mz)) return Outcome::kDeclined;
    if (!mz) return Outcome::kDelete;
    return StripLeadingBytes(files, handle, static_cast<int32_t>(host)) == 0 ? Outcome::kDeclined
                                                                               : Outcome::kRepaired;
  });
}

int32_t DisinfectTailDigits(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kByResult, [&](int32_t handle, int32_t length) {
    uint8_t digits[11] = {};
    const int32_t got = ReadUpToAt(files, handle, int64_t{length} - 10, digits, 11);
    if (got <= 0) return Outcome::kDeclined;
    digits[10] = 0;
    const int32_t host = DecimalValue(digits, 10);
    if (host <= 0 || host >= length) return Outcome::kDelete;
    bool mz = false;
    if (!StartsWithMzAt(files, handle, host, &mz)) return Outcome::kDeclined;
    if (!mz) return Outcome::kDelete;
    if (SetFileLength(files, handle, length - 21, 1) == 0) return Outcome::kDeclined;
    return StripLeadingBytes(files, handle, host) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
  });
}

int32_t DisinfectNameTagTail(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, FrameRules{true, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    uint8_t tail[117] = {};
    if (ReadUpToAt(files, handle, int64_t{length} - 117, tail, 117) != 117) return Outcome::kDeclined;
    int32_t name = 0;
    while (name < 113 && !Matches(tail, 117, name, "Name:")) ++name;
    if (name >= 113) return Outcome::kDeclined;
    const int32_t trailer = 117 - name;
    int32_t mark = 115;
    while (mark >= 1 && !Matches(tail, 117, mark, " W")) --mark;
    if (mark < 1) return Outcome::kDeclined;
    const int32_t host = DecimalValue(tail + mark + 2, 117 - mark - 2);
    if (host == length) return Outcome::kDelete;
    // Not range-checked further: an offset the strip cannot use fails it.
    if (StripLeadingBytes(files, handle, host) == 0) return Outcome::kDeclined;
    return SetFileLength(files, handle, length - host - trailer, 1) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
  });
}

int32_t DisinfectByTagTail(const DisinfectContext& context) {
  static constexpr int32_t kFixedHost = 28672;  // 0x7000
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kByResult, [&](int32_t handle, int32_t length) {
    uint8_t tail[30] = {};
    if (ReadUpToAt(files, handle, int64_t{length} - 30, tail, 30) != 30) return Outcome::kDeclined;
    int64_t host = kFixedHost;
    int32_t tag = 27;
    while (tag >= 1 && !Matches(tail, 30, tag, "BY:")) --tag;
    const bool tagged = tag >= 1;
    const int32_t cut = length - 30 + tag;
    if (tagged) {
      int32_t comma = tag + 2;
      while (comma < 30 && tail[comma] != ',') ++comma;
      if (comma < 30) {
        const int32_t size = DecimalValue(tail + comma + 1, 30 - comma - 1);
        if (size > 0 && size <= length) host = int64_t{cut} - size;
      }
    }
    bool mz = false;
    if (!StartsWithMzAt(files, handle, host, &mz)) return Outcome::kDeclined;
    if (!mz) {
      host = kFixedHost;
      if (!StartsWithMzAt(files, handle, host, &mz)) return Outcome::kDeclined;
      if (!mz) return Outcome::kDelete;
    }
    if (tagged && SetFileLength(files, handle, cut, 1) == 0) return Outcome::kDeclined;
    return StripLeadingBytes(files, handle, static_cast<int32_t>(host)) == 0 ? Outcome::kDeclined
                                                                               : Outcome::kRepaired;
  });
}

}  // namespace kv::disinfect
