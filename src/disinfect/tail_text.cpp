/*
 * Locates a host from decimal text at the end of a file and cuts away what surrounds it. Each
 * routine runs inside RunOnKnownLength, reads a tail of fixed size and parses it in memory. The
 * number is either the host's size, counted back from where the record starts, or the host's
 * offset. A position in the tail becomes a file position by adding the file length less the tail
 * size. A tail that cannot be read whole is declined.
 */
#include "disinfect/tail_text.h"

#include <cstring>
#include <span>

#include "disinfect/helpers.h"
#include "disinfect/host_outcomes.h"

namespace kv::disinfect {
namespace {

constexpr int32_t kSizeTextTail = 256;
constexpr int32_t kSizeTextLastRecord = 250;    // the latest position a record can start at
constexpr int32_t kShortSizeTextTail = 25;
constexpr int32_t kShortRecordBeforeMarker = 15;  // the tag and name before the 0x02 byte
constexpr int32_t kDigitsTail = 10;
constexpr int32_t kDigitsTrailer = 21;
constexpr int32_t kNameTagTail = 117;
constexpr int32_t kByTagTail = 30;
constexpr int64_t kByTagFallbackHost = 0x7000;  // where the host lies when the tail names none
constexpr uint8_t kSizeMarker = 0x02;

bool ReadWholeTail(const DisinfectContext& context, int32_t handle, int32_t length, uint8_t* tail, int32_t count) {
  return ReadTail(context.files, handle, length, tail, count) == count;
}

// Parses from at to the end of the tail. at may equal tailSize, which gives an empty span, but
// must not pass it: the unsigned size would wrap.
std::optional<int64_t> DecimalAfter(const uint8_t* tail, int32_t tailSize, int32_t at) {
  return ParseDecimal(std::span<const uint8_t>(tail + at, static_cast<size_t>(tailSize - at)));
}

MzAt MzAtExactly(const DisinfectContext& context, int32_t handle, int64_t position) {
  return CheckMzAt(context.files, handle, position, 2, 2);
}

// A zero byte, then one of the worm's tags or, five bytes on, ".exe"; only
// where the pattern lies wholly inside the tail.
bool RecordStartsAt(const uint8_t* tail, int32_t position) {
  static constexpr const char* kTags[] = {"WhBoy", "WhBOY", "WHBOY", "BMW!!", "*-.-*"};
  if (tail[position] != 0) return false;
  // Zero byte and tag take six bytes, so 250 is the last position that fits in 256; the ".exe"
  // form takes ten and fits up to 246.
  if (position + 6 <= kSizeTextTail) {
    for (const char* tag : kTags) {
      if (std::memcmp(tail + position + 1, tag, 5) == 0) return true;
    }
  }
  return position + 10 <= kSizeTextTail && std::memcmp(tail + position + 6, ".exe", 4) == 0;
}

}  // namespace

int32_t DisinfectTailSizeText(const DisinfectContext& context) {
  // This worm's deletion is a plain one: no directives.
  DisinfectContext plain = context;
  // Changed in a copy because the caller's context is const; the lambda still reads through the
  // original.
  plain.carriesWormId = false;
  return RunOnKnownLength(plain, {false, FailedRemoval::kResult}, [&](int32_t handle, int32_t length) {
    uint8_t tail[kSizeTextTail];
    if (!ReadWholeTail(context, handle, length, tail, kSizeTextTail)) return Outcome::kDeclined;
    // Blanks the last byte in the buffer, not in the file, so it cannot be taken for a digit.
    tail[kSizeTextTail - 1] = 0;
    // Searching backwards picks the last 0x02 in the tail, so an earlier one in host data does not
    // win.
    int32_t marker = kSizeTextTail - 2;
    while (marker >= 1 && tail[marker] != kSizeMarker) --marker;
    if (marker < 1) return Outcome::kDelete;
    const std::optional<int64_t> size = DecimalAfter(tail, kSizeTextTail, marker + 1);
    if (!size) return Outcome::kDeclined;
    if (*size <= 0 || *size >= length) return Outcome::kDelete;
    int32_t record = kSizeTextLastRecord;
    while (record >= 1 && !RecordStartsAt(tail, record)) --record;
    if (record < 1) return Outcome::kDelete;
    // The host ends at the record's zero byte. With length 100000, record 200 and size 40000 it
    // ends at 99944 and starts at 59944.
    const int64_t hostEnd = int64_t{length} - kSizeTextTail + record;
    return CutWormFromFront(context.files, handle, length, hostEnd - *size, hostEnd);
  });
}

int32_t DisinfectShortTailSizeText(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kResult}, [&](int32_t handle, int32_t length) {
    uint8_t tail[kShortSizeTextTail];
    if (!ReadWholeTail(context, handle, length, tail, kShortSizeTextTail)) return Outcome::kDeclined;
    tail[kShortSizeTextTail - 1] = 0;
    int32_t marker = kShortSizeTextTail - 1;
    while (marker >= 1 && tail[marker] != kSizeMarker) --marker;
    if (marker < 1) return Outcome::kDelete;
    const std::optional<int64_t> size = DecimalAfter(tail, kShortSizeTextTail, marker + 1);
    if (!size) return Outcome::kDeclined;
    if (*size <= 0 || *size >= length) return Outcome::kDelete;
    // No tag is searched for here: the record's start follows from the marker. With length 50000
    // and marker 18 the host ends at 50000 - 25 + 18 - 15 = 49978; a size of 20000 puts its start
    // at 29978.
    const int64_t hostEnd = int64_t{length} - kShortSizeTextTail + marker - kShortRecordBeforeMarker;
    const int64_t hostStart = hostEnd - *size;
    // The host's "MZ" is looked at before anything is cut.
    if (hostStart <= 0 || hostStart + 2 > hostEnd) return Outcome::kDeclined;
    const MzAt mz = MzAtExactly(context, handle, hostStart);
    if (mz != MzAt::kPresent) return DeleteUnlessRead(mz);
    return CutWormFromFront(context.files, handle, length, hostStart, hostEnd);
  });
}

int32_t DisinfectTailDigits(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kResult}, [&](int32_t handle, int32_t length) {
    uint8_t digits[kDigitsTail];
    if (!ReadWholeTail(context, handle, length, digits, kDigitsTail)) return Outcome::kDeclined;
    const std::optional<int64_t> host = ParseDecimal(digits);
    if (!host) return Outcome::kDeclined;
    if (*host <= 0 || *host >= length) return Outcome::kDelete;
    const MzAt mz = MzAtExactly(context, handle, *host);
    if (mz != MzAt::kPresent) return DeleteUnlessRead(mz);
    // The digits fill the last ten of the trailer's 21 bytes, so the cut also drops the eleven
    // before them. With length 60000 and offset 20480 the host is 20480 up to 59979.
    return CutWormFromFront(context.files, handle, length, *host, int64_t{length} - kDigitsTrailer);
  });
}

int32_t DisinfectNameTagTail(const DisinfectContext& context) {
  return RunOnKnownLength(context, {true, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    uint8_t tail[kNameTagTail];
    if (!ReadWholeTail(context, handle, length, tail, kNameTagTail)) return Outcome::kDeclined;
    int32_t name = 0;
    while (name < kNameTagTail - 4 && std::memcmp(tail + name, "Name:", 5) != 0) ++name;
    if (name >= kNameTagTail - 4) return Outcome::kDeclined;
    // Starts one byte before the last so that blank + 1 stays inside the tail.
    int32_t blank = kNameTagTail - 2;
    while (blank >= 1 && !(tail[blank] == ' ' && tail[blank + 1] == 'W')) --blank;
    if (blank < 1) return Outcome::kDeclined;
    const std::optional<int64_t> host = DecimalAfter(tail, kNameTagTail, blank + 2);
    if (!host) return Outcome::kDeclined;
    if (*host == length) return Outcome::kDelete;
    // The host ends where "Name:" begins: with length 30000 and name 17 that is 30000 - 100 =
    // 29900.
    return CutWormFromFront(context.files, handle, length, *host, int64_t{length} - (kNameTagTail - name));
  });
}

int32_t DisinfectByTagTail(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kResult}, [&](int32_t handle, int32_t length) {
    uint8_t tail[kByTagTail];
    if (!ReadWholeTail(context, handle, length, tail, kByTagTail)) return Outcome::kDeclined;
    // Without a "BY:" tag these two values stand, and the host runs from the fallback offset to
    // the end of the file.
    int64_t host = kByTagFallbackHost;
    int64_t hostEnd = length;
    int32_t tag = kByTagTail - 3;
    while (tag >= 1 && std::memcmp(tail + tag, "BY:", 3) != 0) --tag;
    if (tag >= 1) {
      hostEnd = int64_t{length} - kByTagTail + tag;
      int32_t comma = tag + 2;
      while (comma < kByTagTail && tail[comma] != ',') ++comma;
      const std::optional<int64_t> size =
          comma < kByTagTail ? DecimalAfter(tail, kByTagTail, comma + 1) : std::nullopt;
      // A missing or out-of-range size keeps the fallback start, while hostEnd still excludes the
      // record.
      if (size && *size > 0 && *size <= length) host = hostEnd - *size;
    }
    // A size within the file length can still exceed hostEnd: length 50000 and tag 10 give hostEnd
    // 49980, so size 49990 gives -10.
    if (host <= 0) return Outcome::kDeclined;
    MzAt mz = MzAtExactly(context, handle, host);
    // The fallback is tried once, when the named place was read and holds no "MZ"; a failed read
    // is not retried elsewhere.
    if (mz == MzAt::kAbsent && host != kByTagFallbackHost) {
      host = kByTagFallbackHost;
      mz = MzAtExactly(context, handle, host);
    }
    if (mz != MzAt::kPresent) return DeleteUnlessRead(mz);
    return CutWormFromFront(context.files, handle, length, host, hostEnd);
  });
}

}  // namespace kv::disinfect
