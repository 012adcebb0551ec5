// What the disinfector families repeat: reads at a position that say exactly
// what they got, the "MZ" test that tells a missing header from a failed read,
// the host's place planned and checked against the file length before the
// first byte changes, decimal text with overflow refused, the last bytes of a
// file, in-place decoding of a range in whole blocks, and file names built
// within the path buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "disinfect/frame.h"
#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// The largest position the file access object can seek to; longer files are
// outside the model and answer a length of -1.
constexpr int64_t kLargestFilePosition = 0x7FFFFFFF;

// ---- The frame for techniques that need the length ----

// RunDisinfector for a technique that takes the length as a 64-bit number. A
// file whose length cannot be had (beyond the largest position, or an object
// that fails) is declined: it must never pass for a file too short to hold a
// host.
template <typename Technique>
int32_t RunOnKnownLength(const DisinfectContext& context, FrameRules rules, Technique&& technique) {
  return RunDisinfector(context, rules, [&](int32_t handle, int32_t length) {
    if (length < 0) return Outcome::kDeclined;
    return technique(handle, static_cast<int64_t>(length));
  });
}

// ---- Reads and writes at a position ----

// Seeks to position (absolute) and reads up to count bytes into buffer, read
// after read until the count is complete or a read delivers nothing. The
// count read (0 at the end of the file), or -1 when the position is outside
// 0..kLargestFilePosition, the seek lands elsewhere or a read fails.
int32_t ReadUpToAt(FileWrapObject* files, int32_t handle, int64_t position, void* buffer, int32_t count);

// The same, true only when all count bytes were read.
bool ReadExactAt(FileWrapObject* files, int32_t handle, int64_t position, void* buffer, int32_t count);

// Seeks to position and writes count bytes; true only when all were written.
bool WriteExactAt(FileWrapObject* files, int32_t handle, int64_t position, const void* buffer, int32_t count);

// The little-endian signed 32-bit value at a file position; false on a failed
// seek or a short read.
bool ReadInt32At(FileWrapObject* files, int32_t handle, int64_t position, int32_t* value);

// Little-endian values inside bytes already read; false when the field does
// not lie wholly inside them.
bool LoadInt32(std::span<const uint8_t> bytes, size_t at, int32_t* value);
bool LoadUint16(std::span<const uint8_t> bytes, size_t at, uint16_t* value);

// The signed 32-bit value at `at`, or 0 when the field does not lie wholly
// inside bytes.
int32_t Int32At(std::span<const uint8_t> bytes, size_t at);

// ---- The host header ----

enum class MzAt : uint8_t {
  kPresent,     // "M", "Z" stand there
  kAbsent,      // the bytes were read and are something else (or fewer than two)
  kReadFailed,  // the seek failed or fewer than minimumCount bytes came back
};

// Reads up to readLength bytes (at most 4,096) at position into a cleared
// buffer and tests the first two for "MZ". Members differ in how much they
// read and how little they accept: a member that reads "up to 10 bytes, none
// read is a failure" passes (10, 1); one that wants exactly 2 passes (2, 2).
MzAt CheckMzAt(FileWrapObject* files, int32_t handle, int64_t position, int32_t readLength, int32_t minimumCount);

// True when bytes start with "MZ".
bool StartsWithMz(std::span<const uint8_t> bytes);

// ---- The cut plan ----

// The host lies at bytes [start, end) of the file: everything before start
// and everything from end on goes. Planned in 64 bits from the numbers the
// worm stored and checked against the file length before anything is written,
// so that a lying trailer can neither grow nor empty the file.
struct CutPlan {
  int64_t start = 0;
  int64_t end = 0;
};

// The plan for a file of length bytes, or nothing when it would leave an empty
// file or reach outside it: it needs 0 <= start < end <= length <= the
// largest file position.
std::optional<CutPlan> PlanCut(int64_t length, int64_t start, int64_t end);

// Carries out the plan: first drops the bytes from end on (when end < length),
// then strips start bytes (when start > 0), so the move covers only the host.
// false when a primitive fails; the file may then be cut already.
bool ApplyCut(FileWrapObject* files, int32_t handle, int64_t length, const CutPlan& plan);

// True when a stored offset or size lies strictly between 0 and the length:
// the range every stored number must pass unless a member says otherwise.
bool InsideFile(int64_t value, int64_t length);

// The repair of a technique that located the host at [start, end): cut when
// the plan holds (repaired), declined when it does not or a primitive fails.
Outcome CutToHost(FileWrapObject* files, int32_t handle, int64_t length, int64_t start, int64_t end);

// ---- Decimal text ----

// The value of decimal text the way the runtime's conversion reads it:
// leading blanks (space, tab, line breaks) skipped, an optional sign, digits
// up to the first non-digit or a zero byte. Nothing when there is no digit, or
// when the value does not fit a signed 32-bit offset (a longer number would
// wrap into a plausible one).
std::optional<int64_t> ParseDecimal(std::span<const uint8_t> text);

// ---- The tail ----

// Clears count bytes of buffer and reads the last count bytes of a file of
// length bytes into it. The count read, or -1 when the file is shorter than
// count, the seek fails or the read fails.
int32_t ReadTail(FileWrapObject* files, int32_t handle, int64_t length, uint8_t* buffer, int32_t count);

// ---- In-place decoding of a range ----

// An 8-bit rotation by n mod 8; a rotation by 0 leaves the byte as it is.
uint8_t RotateByteLeft(uint8_t value, int32_t n);
uint8_t RotateByteRight(uint8_t value, int32_t n);

// Length of the ten-step cipher's key.
constexpr size_t kTenStepKeySize = 9;

// The ten-step byte cipher undone over a buffer; positions restart at 0 for
// every buffer, so callers pass blocks whose lengths are multiples of 10
// except the last.
void DecodeTenStepCipher(std::span<uint8_t> bytes, const uint8_t (&key)[kTenStepKeySize]);

// What a range decoder does to the bytes of a block.
struct ByteTransform {
  enum class Kind : uint8_t {
    kInvert,       // b -> 255 - b
    kXor,          // b -> b XOR key
    kRunningXor,   // byte i of the range -> b XOR (i mod 256)
    kAdd,          // b -> b + amount (mod 256); a shift down is a negative amount
    kTenStep,      // DecodeTenStepCipher with tenStepKey, per block
    kCopy,         // unchanged: a plain move
  };
  Kind kind = Kind::kCopy;
  uint8_t key = 0;
  int32_t amount = 0;
  uint8_t tenStepKey[kTenStepKeySize] = {};
};

// Applies transform to a block read at range offset rangeOffset.
void ApplyTransform(const ByteTransform& transform, std::span<uint8_t> block, int64_t rangeOffset);

// A test of each decoded block before it is written (the first block must be
// "MZ", for instance); false ends the decoding with nothing of that block
// written.
using BlockCheck = std::function<bool(std::span<const uint8_t> decoded, int64_t rangeOffset)>;

struct RangeJob {
  int64_t source = 0;
  int64_t destination = 0;
  int64_t length = 0;
  int32_t blockSize = 1024;  // bytes per read and write, at most 65,536
  ByteTransform transform;
  BlockCheck check;          // optional
};

// Reads the range in whole blocks (then the remainder), decodes each and
// writes it at the destination. The job is refused before any byte moves when
// either range reaches outside a file of fileLength bytes or the destination
// lies inside the source ahead of it (the move would overwrite bytes not read
// yet). false on a refusal, a failed seek, a short read, a short write or a
// failed check; blocks before it are written already.
bool TransformRange(FileWrapObject* files, int32_t handle, int64_t fileLength, const RangeJob& job);

// ---- Names ----

// The path limit of every name buffer.
constexpr size_t kPathLimit = kv::engine::kPathSize - 1;

// Index just after the last backslash of path (0 when there is none): where
// the file-name part starts.
size_t FileNameStart(std::string_view path);

// Index of the last "." inside the file-name part, if any.
std::optional<size_t> LastDotInFileName(std::string_view path);

// True when name, taken from a file's contents, can only name a file beside
// the infected one: not empty, no "\", "/" or ":", not "." or "..", no ".."
// inside, no control character, and within the path limit.
bool IsPlainName(std::string_view name);

// Writes the parts one after another into out (kPathLimit + 1 bytes) with the
// closing zero; false, with out emptied, when they would not fit.
bool JoinPath(char* out, std::initializer_list<std::string_view> parts);

// True when two paths are the same text without regard to ASCII case.
bool SamePathCaseBlind(std::string_view left, std::string_view right);

}  // namespace kv::disinfect
