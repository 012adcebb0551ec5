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

void XorRange(uint8_t* record, uint32_t first, uint32_t last, uint8_t key) {
  for (uint32_t i = first; i <= last; ++i) record[i] ^= key;
}

void ScrambleRecord(uint8_t* record, uint8_t key) {
  const uint32_t patternBytes = kFirstElementOffset + kPatternBytesOffset;  // 30, element 0's
  XorRange(record, kNameOffset, kNameOffset + kNameSize - 1, key);
  XorRange(record, patternBytes, patternBytes + kMaxPatternLength - 1, key);
  // A stored chain count above 3 would reach past element 3 into the text
  // field and the cleaning directives; only the elements that exist are touched.
  const uint16_t chainCount = ReadU16(record + kChainCountOffset);
  for (uint32_t k = 1; k <= chainCount && k <= kMaxChainCount; ++k) {
    const uint32_t first = patternBytes + kPatternElementSize * k;
    XorRange(record, first, first + kMaxPatternLength - 1, key);
  }
  if (ReadU32(record + kFallbackOffsetField) != 0) {
    const uint32_t first = patternBytes + kPatternElementSize * kMaxChainCount;
    XorRange(record, first, first + kMaxPatternLength - 1, key);
  }
  if (ReadU16(record + kTextFlagOffset) == 1) XorRange(record, kTextOffset, kTextOffset + kTextSize - 1, key);
}

void ScrambleDirectiveNames(uint8_t* record, uint8_t key) {
  XorRange(record, kWindowsNamesOffset, kRecordSize - 1, key);
}

uint32_t RecordPatternSum(const uint8_t* record) {
  uint32_t sum = 0;
  for (uint32_t j = 0; j < kElementCount; ++j) {
    const uint8_t* bytes = record + kFirstElementOffset + kPatternElementSize * j + kPatternBytesOffset;
    for (uint32_t k = 0; k < kMaxPatternLength; ++k) sum += bytes[k];
  }
  return sum;
}

WormSignature DecodeSignature(const uint8_t* record, uint8_t key) {
  uint8_t plain[kRecordSize];
  std::memcpy(plain, record, kRecordSize);
  ScrambleRecord(plain, key);
  plain[kNameOffset + kNameSize - 1] = 0;
  WormSignature signature;
  std::memcpy(&signature, plain, kSignatureSize);
  return signature;
}

void DecodeDirectiveName(const uint8_t* record, uint32_t offset, uint8_t key, char* out) {
  for (uint32_t i = 0; i < kDirectiveNameSize; ++i) out[i] = static_cast<char>(record[offset + i] ^ key);
  out[kDirectiveNameSize] = 0;
}

RecordProblem CheckSignatureBounds(const WormSignature& signature, int32_t* element) {
  if (element != nullptr) *element = -1;
  if (signature.chainCount > kMaxChainCount) return RecordProblem::kChainCountTooLarge;
  const bool inUse[kElementCount] = {true, signature.chainCount >= 1, signature.chainCount >= 2,
                                     signature.chainCount >= 3 || signature.elements[3].fileOffset != 0};
  for (int32_t j = 0; j < static_cast<int32_t>(kElementCount); ++j) {
    if (!inUse[j]) continue;
    const uint16_t length = signature.elements[j].length;
    if (length == 0 || length > kMaxPatternLength) {
      if (element != nullptr) *element = j;
      return length == 0 ? RecordProblem::kPatternLengthZero : RecordProblem::kPatternLengthTooLarge;
    }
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
