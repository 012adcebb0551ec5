// The signature database ferrunal.dat: a 7-byte header (checksum, record
// count, key byte) and fixed 232-byte records; record n is WormId n. The
// format helpers below are shared by the engine's loader and the sigdb tool,
// so both read the file by the same rules.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/state.h"
#include "scan/signature.h"

namespace kv::scan {

using kv::engine::kHeaderSize;
using kv::engine::kRecordSize;
using kv::engine::kSignatureSize;

// Bounds of the record layout: three chained elements after the primary one,
// fifteen pattern bytes per element.
constexpr uint16_t kMaxChainCount = 3;
constexpr uint16_t kMaxPatternLength = 15;
constexpr uint32_t kPatternElementSize = 21;
constexpr uint32_t kFirstElementOffset = 24;          // element 0 in a record
constexpr uint32_t kPatternBytesOffset = 6;           // pattern bytes inside an element
constexpr uint32_t kChainCountOffset = 108;
constexpr uint32_t kTextFlagOffset = 110;
constexpr uint32_t kFallbackOffsetField = 87;          // element 3's file offset
constexpr uint32_t kNameOffset = 4;
constexpr uint32_t kNameSize = 20;
constexpr uint32_t kTextOffset = 112;                  // the 12-byte text field
constexpr uint32_t kTextSize = 12;

// The cleaning directives: bytes 124 to 231 of a record.
constexpr uint32_t kPresentOffset = 124;
constexpr uint32_t kFlagsOffset = 126;
constexpr uint32_t kWindowsCountOffset = 128;
constexpr uint32_t kSystemCountOffset = 130;
constexpr uint32_t kStartupWordOffset = 132;
constexpr uint32_t kRootWordOffset = 134;
constexpr uint32_t kWindowsNamesOffset = 136;
constexpr uint32_t kSystemNamesOffset = 172;
constexpr uint32_t kRootNameOffset = 208;
constexpr uint32_t kStartupNameOffset = 220;
constexpr uint32_t kDirectiveNameSize = 12;
constexpr uint32_t kMaxDirectoryNames = 3;             // names per directory

inline uint16_t ReadU16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
inline uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

inline void XorRange(uint8_t* record, uint32_t first, uint32_t last, uint8_t key) {
  for (uint32_t i = first; i <= last; ++i) record[i] ^= key;
}

// Applies the scrambling of one 232-byte record in place, in the loader's
// order. XOR is its own inverse and every condition reads a field that is
// never scrambled, so the same call scrambles and unscrambles. It does not
// force the name's last byte to 0; the loader does that afterwards.
inline void ScrambleRecord(uint8_t* record, uint8_t key) {
  XorRange(record, 4, 23, key);
  XorRange(record, 30, 44, key);
  // A stored chain count above 3 would reach past element 3 into the text
  // field and the cleaning directives; only the elements that exist are touched.
  uint16_t chainCount = ReadU16(record + kChainCountOffset);
  for (uint32_t k = 1; k <= chainCount && k <= kMaxChainCount; ++k) {
    XorRange(record, 30 + kPatternElementSize * k, 44 + kPatternElementSize * k, key);
  }
  if (ReadU32(record + kFallbackOffsetField) != 0) XorRange(record, 93, 107, key);
  if (ReadU16(record + kTextFlagOffset) == 1) XorRange(record, 112, 123, key);
}

// The record's part of the header checksum: the 60 stored pattern bytes,
// summed as stored, whatever the chain count and the lengths say.
inline uint32_t RecordPatternSum(const uint8_t* record) {
  uint32_t sum = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t k = 0; k < kMaxPatternLength; ++k) sum += record[30 + kPatternElementSize * j + k];
  }
  return sum;
}

// Why a record cannot be used safely by the matcher.
enum class RecordProblem : int32_t {
  kNone = 0,
  kChainCountTooLarge,      // chain count above 3
  kPatternLengthZero,       // an element in use has length 0 (it would match anything)
  kPatternLengthTooLarge,   // an element in use has length above 15
};

// Checks an unscrambled signature. The elements in use are element 0, the
// chained elements 1 to chain count, and element 3 when its file offset is
// not 0 (the fallback). *element receives the element at fault, or -1.
inline RecordProblem CheckSignatureBounds(const WormSignature& signature, int32_t* element) {
  if (element != nullptr) *element = -1;
  if (signature.chainCount > kMaxChainCount) return RecordProblem::kChainCountTooLarge;
  bool inUse[4] = {true, signature.chainCount >= 1, signature.chainCount >= 2,
                   signature.chainCount >= 3 || signature.elements[3].fileOffset != 0};
  for (int32_t j = 0; j < 4; ++j) {
    if (!inUse[j]) continue;
    uint16_t length = signature.elements[j].length;
    if (length == 0 || length > kMaxPatternLength) {
      if (element != nullptr) *element = j;
      return length == 0 ? RecordProblem::kPatternLengthZero : RecordProblem::kPatternLengthTooLarge;
    }
  }
  return RecordProblem::kNone;
}

inline const char* RecordProblemText(RecordProblem problem) {
  switch (problem) {
    case RecordProblem::kNone: return "ok";
    case RecordProblem::kChainCountTooLarge: return "chain count above 3";
    case RecordProblem::kPatternLengthZero: return "pattern length 0 in an element in use";
    case RecordProblem::kPatternLengthTooLarge: return "pattern length above 15 in an element in use";
  }
  return "unknown problem";
}

// Integrity test of the database at path through the file access object:
// 1 passes; 0 no path or a record shorter than 232 bytes; 40 cannot be
// opened; 41 checksum mismatch; 42 header shorter than 7 bytes.
int32_t CheckSignatureDatabase(const char* path);

// Loads ferrunal.dat from the engine's directory into g_state.header and
// g_state.table (from the runtime's calloc; the engine owns it until
// FreeSignatureTable). 1 on success; 0 with the header zeroed and no table.
// The table pointer must be null on entry (ReloadSignatures sets it aside).
int32_t LoadSignatureDatabase();

// The same from an explicit path (the engine's own call builds the path).
int32_t LoadSignatureDatabaseFrom(const char* path);

// Releases the table with myfree, clears the pointer and zeroes the header;
// does nothing when there is no table.
void FreeSignatureTable();

}  // namespace kv::scan
