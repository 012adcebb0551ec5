#include "kelvorn/sigdb_format.h"

namespace kv::sigdb {

int32_t DecodeSigdbHeader(const uint8_t* bytes, size_t size, SignatureDbHeader* header) {
  *header = SignatureDbHeader{};
  if (bytes == nullptr || size < kHeaderSize) return KV_SIGDB_SHORT_HEADER;
  header->checksum = ReadU32(bytes);
  header->recordCount = ReadU16(bytes + 4);
  header->keyByte = bytes[6];
  return KV_SIGDB_OK;
}

namespace {

inline uint64_t LoadWord(const uint8_t* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline void XorWord(uint8_t* at, uint64_t keys) {
  const uint64_t word = LoadWord(at) ^ keys;
  std::memcpy(at, &word, sizeof word);
}

// A word whose last count bytes, in memory order, are 0xFF and the rest 0.
inline uint64_t LastBytesMask(uint32_t count) {
  uint8_t bytes[8] = {};
  std::memset(bytes + 8 - count, 0xFF, count);
  return LoadWord(bytes);
}

// Eight bytes at a time; the bytes left over are the last ones of a word
// ending at last, whose bytes already done are masked out of the key.
inline void XorBytes(uint8_t* record, uint32_t first, uint32_t last, uint8_t key) {
  const uint32_t count = last - first + 1;
  if (count < 8) {
    for (uint32_t i = first; i <= last; ++i) record[i] ^= key;
    return;
  }
  const uint64_t keys = 0x0101010101010101ull * key;
  const uint32_t words = count / 8;
  for (uint32_t w = 0; w < words; ++w) XorWord(record + first + 8 * w, keys);
  if (const uint32_t rest = count % 8; rest != 0) XorWord(record + last - 7, keys & LastBytesMask(rest));
}

// The bytes of a word added pairwise into four 16-bit lanes.
inline uint64_t ByteLanes(const uint8_t* at) {
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  const uint64_t word = LoadWord(at);
  return (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
}

}  // namespace

void XorRange(uint8_t* record, uint32_t first, uint32_t last, uint8_t key) { XorBytes(record, first, last, key); }

void ScrambleRecord(uint8_t* record, uint8_t key) {
  const uint32_t patternBytes = kFirstElementOffset + kPatternBytesOffset;  // 30, element 0's
  XorBytes(record, kNameOffset, kNameOffset + kNameSize - 1, key);
  XorBytes(record, patternBytes, patternBytes + kMaxPatternLength - 1, key);
  // A stored chain count above 3 would reach past element 3 into the text
  // field and the cleaning directives; only the elements that exist are touched.
  const uint16_t chainCount = ReadU16(record + kChainCountOffset);
  for (uint32_t k = 1; k <= chainCount && k <= kMaxChainCount; ++k) {
    const uint32_t first = patternBytes + kPatternElementSize * k;
    XorBytes(record, first, first + kMaxPatternLength - 1, key);
  }
  if (ReadU32(record + kFallbackOffsetField) != 0) {
    const uint32_t first = patternBytes + kPatternElementSize * kMaxChainCount;
    XorBytes(record, first, first + kMaxPatternLength - 1, key);
  }
  if (ReadU16(record + kTextFlagOffset) == 1) XorBytes(record, kTextOffset, kTextOffset + kTextSize - 1, key);
}

void ScrambleDirectiveNames(uint8_t* record, uint8_t key) {
  XorBytes(record, kWindowsNamesOffset, kRecordSize - 1, key);
}

uint32_t RecordPatternSum(const uint8_t* record) {
  // Each element's 15 pattern bytes are summed as two words of 8, the 16th
  // byte (the next field's first) taken off again. Eight words of at most
  // 2 x 255 a lane, and the lanes' total, stay below 65,536.
  uint64_t lanes = 0;
  uint32_t extra = 0;
#pragma GCC unroll 4
  for (uint32_t j = 0; j < kElementCount; ++j) {
    const uint8_t* bytes = record + kFirstElementOffset + kPatternElementSize * j + kPatternBytesOffset;
    lanes += ByteLanes(bytes) + ByteLanes(bytes + 8);
    extra += bytes[kMaxPatternLength];
  }
  return static_cast<uint32_t>((lanes * 0x0001000100010001ull) >> 48) - extra;
}

WormSignature DecodeSignature(const uint8_t* record, uint8_t key) {
  // The scrambling reads and changes only the first 124 bytes, so it is
  // undone in the copy the table keeps.
  static_assert(kTextOffset + kTextSize == kSignatureSize);
  WormSignature signature;
  std::memcpy(&signature, record, kSignatureSize);
  ScrambleRecord(reinterpret_cast<uint8_t*>(&signature), key);
  signature.name[kNameSize - 1] = 0;
  return signature;
}

void DecodeDirectiveName(const uint8_t* record, uint32_t offset, uint8_t key, char* out) {
  for (uint32_t i = 0; i < kDirectiveNameSize; ++i) out[i] = static_cast<char>(record[offset + i] ^ key);
  out[kDirectiveNameSize] = 0;
}

RecordProblem CheckSignatureBounds(const WormSignature& signature, int32_t* element) {
  if (element != nullptr) *element = -1;
  const uint16_t chainCount = signature.chainCount;
  if (chainCount > kMaxChainCount) return RecordProblem::kChainCountTooLarge;
  // Element 0, the chained ones, and element 3 as the fallback.
  const uint32_t last = signature.elements[3].fileOffset != 0 ? kElementCount - 1 : chainCount;
  for (uint32_t j = 0; j <= last; ++j) {
    const uint16_t length = signature.elements[j].length;
    if (length - 1u < kMaxPatternLength) continue;  // 1 to 15
    if (j > chainCount && j != kElementCount - 1) continue;  // between the chain and the fallback
    if (element != nullptr) *element = static_cast<int32_t>(j);
    return length == 0 ? RecordProblem::kPatternLengthZero : RecordProblem::kPatternLengthTooLarge;
  }
  return RecordProblem::kNone;
}

const char* RecordProblemText(RecordProblem problem) {
  switch (problem) {
    case RecordProblem::kNone: return "ok";
    case RecordProblem::kChainCountTooLarge: return "chain count above 3";
    case RecordProblem::kPatternLengthZero: return "pattern length 0 in an element in use";
    case RecordProblem::kPatternLengthTooLarge: return "pattern length above 15 in an element in use";
  }
  return "unknown problem";
}

}  // namespace kv::sigdb
