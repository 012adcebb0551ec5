/*
 * Supplies checked positioned I/O, host cutting, block decoding and path handling. Positioned
 * reads and writes go through SeekTo, which confines positions to 0..kLargestFilePosition and
 * demands that the seek land where asked. A cut runs from PlanCut, which judges the range against
 * the file length, to ApplyCut, which changes the file; CutToHost joins them into an Outcome.
 * TransformRange refuses a bad job first, then reads, decodes, optionally checks and writes block
 * after block. Both work in the infected file itself, so a failure midway leaves the earlier
 * changes in place.
 */
#include "disinfect/helpers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disinfect/primitives.h"

namespace kv::disinfect {
namespace {

constexpr int32_t kLargestMzRead = 4096;
constexpr int32_t kLargestBlock = 65536;

bool SeekTo(FileWrapObject* files, int32_t handle, int64_t position) {
  if (files == nullptr || position < 0 || position > kLargestFilePosition) return false;
  const auto wanted = static_cast<int32_t>(position);
  return files->seek(handle, wanted, kSeekSet) == wanted;
}

// Compares length with the space left instead of adding start and length, so large values cannot
// overflow. In a file of 100 bytes, start 90 with length 10 fits and length 11 does not.
bool FitsIn(int64_t fileLength, int64_t start, int64_t length) {
  return start >= 0 && length >= 0 && start <= fileLength && length <= fileLength - start;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int32_t ReadUpToAt(FileWrapObject* files, int32_t handle, int64_t position, void* buffer, int32_t count) {
  if (buffer == nullptr || count < 0 || !SeekTo(files, handle, position)) return -1;
  // Reads until the count is complete or a read delivers nothing: a pipe-like
  // object may deliver a short block in the middle of a file.
  auto* bytes = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const int32_t got = files->read(handle, bytes + done, count - done);
    // An object that claims more than it was asked for is as broken as a failed read.
    if (got < 0 || got > count - done) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool ReadExactAt(FileWrapObject* files, int32_t handle, int64_t position, void* buffer, int32_t count) {
  return ReadUpToAt(files, handle, position, buffer, count) == count;
}

bool WriteExactAt(FileWrapObject* files, int32_t handle, int64_t position, const void* buffer, int32_t count) {
  if (buffer == nullptr || count < 0 || !SeekTo(files, handle, position)) return false;
  // There is one write and no retry: a short write is a failure, though some bytes may be in the
  // file already.
  return files->write(handle, buffer, count) == count;
}

bool ReadInt32At(FileWrapObject* files, int32_t handle, int64_t position, int32_t* value) {
  uint8_t bytes[4];
  if (!ReadExactAt(files, handle, position, bytes, sizeof bytes)) return false;
  return LoadInt32(bytes, 0, value);
}

bool LoadInt32(std::span<const uint8_t> bytes, size_t at, int32_t* value) {
  // The size is tested first because size() - 4 would wrap to a huge number for a shorter span.
  if (bytes.size() < 4 || at > bytes.size() - 4) return false;
  // Assembled byte by byte, so neither alignment nor the machine's byte order matters: 10 02 00 00
  // gives 0x210. The memcpy keeps the bit pattern, so FF FF FF FF becomes -1.
  uint32_t raw = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                 static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  std::memcpy(value, &raw, sizeof raw);
  return true;
}

int32_t Int32At(std::span<const uint8_t> bytes, size_t at) {
  // Stays 0 when LoadInt32 refuses, so the caller cannot tell a missing field from a stored zero.
  int32_t value = 0;
  LoadInt32(bytes, at, &value);
  return value;
}

bool LoadUint16(std::span<const uint8_t> bytes, size_t at, uint16_t* value) {
  if (bytes.size() < 2 || at > bytes.size() - 2) return false;
  *value = static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
  return true;
}

MzAt CheckMzAt(FileWrapObject* files, int32_t handle, int64_t position, int32_t readLength, int32_t minimumCount) {
  if (readLength < 0 || readLength > kLargestMzRead) return MzAt::kReadFailed;
  std::vector<uint8_t> bytes(static_cast<size_t>(readLength), 0);
  const int32_t got = ReadUpToAt(files, handle, position, bytes.data(), readLength);
  // Too few bytes count as a failed read, not as a missing header. With minimumCount 1, a single
  // byte goes on to the test and gives kAbsent.
  if (got < 0 || got < minimumCount) return MzAt::kReadFailed;
  return StartsWithMz(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(got))) ? MzAt::kPresent
                                                                                        : MzAt::kAbsent;
}

bool StartsWithMz(std::span<const uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z'; }

std::optional<CutPlan> PlanCut(int64_t length, int64_t start, int64_t end) {
  if (length > kLargestFilePosition || start < 0 || start >= end || end > length) return std::nullopt;
  return CutPlan{start, end};
}

bool ApplyCut(FileWrapObject* files, int32_t handle, int64_t length, const CutPlan& plan) {
  if (!PlanCut(length, plan.start, plan.end)) return false;
  // The tail goes first because end is counted in the unstripped file. With length 1000 and plan
  // 200..975, the file shrinks to 975 bytes and then loses its first 200, leaving the 775 host
  // bytes.
  if (plan.end < length && SetFileLength(files, handle, static_cast<int32_t>(plan.end), 1) == 0) return false;
  if (plan.start > 0 && StripLeadingBytes(files, handle, static_cast<int32_t>(plan.start)) == 0) return false;
  return true;
}

bool InsideFile(int64_t value, int64_t length) { return value > 0 && value < length; }

Outcome CutToHost(FileWrapObject* files, int32_t handle, int64_t length, int64_t start, int64_t end) {
  const auto plan = PlanCut(length, start, end);
  if (!plan) return Outcome::kDeclined;
  // A failed primitive declines and so never leads to deletion, even though the tail may be gone
  // by then.
  return ApplyCut(files, handle, length, *plan) ? Outcome::kRepaired : Outcome::kDeclined;
}

std::optional<int64_t> ParseDecimal(std::span<const uint8_t> text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value is at most 0x7FFFFFFF before the next multiplication and
    // cannot overflow 64 bits. The sign is not applied yet, so -2147483647 passes and -2147483648
    // is refused.
    if (value > kLargestFilePosition) return std::nullopt;
    anyDigit = true;
  }
  // A lone sign or nothing but blanks ends here, kept apart from a real 0.
  if (!anyDigit) return std::nullopt;
  return negative ? -value : value;
}

int32_t ReadTail(FileWrapObject* files, int32_t handle, int64_t length, uint8_t* buffer, int32_t count) {
  if (buffer == nullptr || count < 0) return -1;
  // Cleared before the length check, so the buffer holds zeros and no old contents even when the
  // file is too short.
  std::memset(buffer, 0, static_cast<size_t>(count));
  if (length < count) return -1;
  return ReadUpToAt(files, handle, length - count, buffer, count);
}

uint8_t RotateByteLeft(uint8_t value, int32_t n) {
  // A C++ remainder keeps the sign of n, hence the second reduction: -3 becomes 5, and a left
  // rotation by 5 equals a right rotation by 3.
  const int shift = ((n % 8) + 8) % 8;
  if (shift == 0) return value;
  // The shift works on an int, and the cast drops the bits above the eighth: 0x81 rotated by 1
  // gives 0x103, stored as 0x03.
  return static_cast<uint8_t>((value << shift) | (value >> (8 - shift)));
}

uint8_t RotateByteRight(uint8_t value, int32_t n) {
  const int shift = ((n % 8) + 8) % 8;
  if (shift == 0) return value;
  return static_cast<uint8_t>((value >> shift) | (value << (8 - shift)));
}

void DecodeTenStepCipher(std::span<uint8_t> bytes, const uint8_t (&key)[kTenStepKeySize]) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    switch (i % 10) {
      case 0: b = static_cast<uint8_t>(~b); break;
      case 1: b ^= key[0]; break;
      case 2: b = RotateByteLeft(b, key[1]); break;
      case 3: b = RotateByteRight(b, key[2]); break;
      case 4: b = static_cast<uint8_t>(~RotateByteLeft(b, key[3])); break;
      // The XOR must precede the rotation: 0x01 with key 0x09 gives 0x08, then 0x01; in the other
      // order it would give 0x29.
      case 5: b = RotateByteRight(static_cast<uint8_t>(b ^ key[4]), 3); break;
      case 6: b = static_cast<uint8_t>(~RotateByteLeft(static_cast<uint8_t>(b ^ key[5]), 1)); break;
      case 7: b = static_cast<uint8_t>(~(b ^ key[6])); break;
      case 8: b ^= key[7]; break;
      case 9: b = static_cast<uint8_t>(static_cast<uint8_t>(~RotateByteRight(b, 3)) ^ key[8]); break;
    }
    bytes[i] = b;
  }
}

void ApplyTransform(const ByteTransform& transform, std::span<uint8_t> block, int64_t rangeOffset) {
  using Kind = ByteTransform::Kind;
  switch (transform.kind) {
    case Kind::kInvert:
      for (uint8_t& b : block) b = static_cast<uint8_t>(~b);
      break;
    case Kind::kXor:
      for (uint8_t& b : block) b ^= transform.key;
      break;
    case Kind::kRunningXor:
      for (size_t i = 0; i < block.size(); ++i) {
        // Counting from the range start carries the key across blocks: with blocks of 1000 bytes,
        // the second begins at 1000 & 0xFF = 232.
        block[i] ^= static_cast<uint8_t>((rangeOffset + static_cast<int64_t>(i)) & 0xFF);
      }
      break;
    case Kind::kAdd:
      for (uint8_t& b : block) b = static_cast<uint8_t>(b + transform.amount);
      break;
    case Kind::kTenStep:
      // rangeOffset plays no part here, so a job longer than one block needs a blockSize divisible
      // by ten. With the default 1024, byte 1024 would get step 0 instead of step 4.
      DecodeTenStepCipher(block, transform.tenStepKey);
      break;
    case Kind::kCopy:
      break;
  }
}

bool TransformRange(FileWrapObject* files, int32_t handle, int64_t fileLength, const RangeJob& job) {
  if (files == nullptr || job.blockSize <= 0 || job.blockSize > kLargestBlock) return false;
  if (fileLength < 0 || fileLength > kLargestFilePosition) return false;
  if (!FitsIn(fileLength, job.source, job.length) || !FitsIn(fileLength, job.destination, job.length)) return false;
  // Front to back, a destination ahead of the source inside it would be
  // overwritten before it is read.
  if (job.destination > job.source && job.destination < job.source + job.length) return false;

  std::vector<uint8_t> block(static_cast<size_t>(job.blockSize));
  for (int64_t done = 0; done < job.length;) {
    // The last block takes the remainder: 2500 bytes in blocks of 1024 go as 1024, 1024 and 452. A
    // length of 0 skips the loop and succeeds.
    const auto count = static_cast<int32_t>(std::min<int64_t>(job.blockSize, job.length - done));
    if (!ReadExactAt(files, handle, job.source + done, block.data(), count)) return false;
    const std::span<uint8_t> bytes(block.data(), static_cast<size_t>(count));
    ApplyTransform(job.transform, bytes, done);
    if (job.check && !job.check(bytes, done)) return false;
    // A destination below the source may overlap it, because each write ends before the next
    // unread source byte.
    if (!WriteExactAt(files, handle, job.destination + done, block.data(), count)) return false;
    done += count;
  }
  return true;
}

size_t FileNameStart(std::string_view path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

std::optional<size_t> LastDotInFileName(std::string_view path) {
  const size_t start = FileNameStart(path);
  const size_t dot = path.rfind('.');
  // A last dot before the name belongs to a directory: in C:\v1.2\setup it is at 5 and the name
  // starts at 8.
  if (dot == std::string_view::npos || dot < start) return std::nullopt;
  return dot;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > kPathLimit) return false;
  if (name == "." || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and be refused as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool JoinPath(char* out, std::initializer_list<std::string_view> parts) {
  if (out == nullptr) return false;
  size_t total = 0;
  for (const std::string_view part : parts) {
    // total never exceeds kPathLimit, so the subtraction cannot wrap. All parts are measured
    // before the first copy, so a refusal never leaves half a path.
    if (part.size() > kPathLimit - total) {
      out[0] = '\0';
      return false;
    }
    total += part.size();
  }
  size_t at = 0;
  for (const std::string_view part : parts) {
    // No part may point into out, since memcpy does not allow overlap.
    std::memcpy(out + at, part.data(), part.size());
    at += part.size();
  }
  out[at] = '\0';
  return true;
}

bool SamePathCaseBlind(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    // Only A to Z are folded; other bytes must match exactly, and a slash does not equal a
    // backslash.
    if (LowerAscii(left[i]) != LowerAscii(right[i])) return false;
  }
  return true;
}

}  // namespace kv::disinfect
