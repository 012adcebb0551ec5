// The signature database format, ferrunal.dat: a 7-byte header (checksum,
// record count, key byte) and fixed 232-byte records; record n is WormId n.
// One module for the engine's loader and cleaning directives, `kelvorn
// sigdb`, `kelvorn info` and kvgen, so every reader follows the same rules.
// It holds no state and does no I/O: callers hand it bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvorn/status.h"

namespace kv::sigdb {

inline constexpr const char* kDatabaseFileName = "ferrunal.dat";

constexpr uint32_t kHeaderSize = 7;
constexpr uint32_t kRecordSize = 232;      // one record in the file
constexpr uint32_t kSignatureSize = 124;   // the part of a record the engine keeps in memory

// Bounds of the record layout: three chained elements after the primary one,
// fifteen pattern bytes per element.
constexpr uint16_t kMaxChainCount = 3;
constexpr uint16_t kMaxPatternLength = 15;
constexpr uint32_t kElementCount = 4;

// Record layout (offsets in a 232-byte record).
constexpr uint32_t kNameOffset = 4;
constexpr uint32_t kNameSize = 20;
constexpr uint32_t kFirstElementOffset = 24;     // element 0
constexpr uint32_t kPatternElementSize = 21;
constexpr uint32_t kPatternBytesOffset = 6;      // pattern bytes inside an element
constexpr uint32_t kFallbackOffsetField = 87;    // element 3's file offset
constexpr uint32_t kChainCountOffset = 108;
constexpr uint32_t kTextFlagOffset = 110;
constexpr uint32_t kTextOffset = 112;            // the 12-byte text field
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
constexpr uint32_t kMaxDirectoryNames = 3;       // names per directory

#pragma pack(push, 1)
// The header as stored at offset 0.
struct SignatureDbHeader {
  uint32_t checksum;
  uint16_t recordCount;
  uint8_t keyByte;
};

struct PatternElement {
  uint32_t fileOffset;   // where the bytes must appear; element 0's is the entry-point key
  uint16_t length;       // 1 to 15
  uint8_t bytes[kMaxPatternLength];
};

// One signature as the engine keeps it: the first 124 bytes of a record,
// unscrambled.
struct WormSignature {
  uint8_t reserved[4];          // not interpreted
  char name[kNameSize];         // zero-terminated (byte 23 of the record forced to 0)
  PatternElement elements[kElementCount];  // element 0 primary, 1-3 chained, 3 also the fallback
  uint16_t chainCount;          // 0 to 3
  uint16_t textFieldScrambled;  // 1 = textField was scrambled
  char textField[kTextSize];
};
#pragma pack(pop)
static_assert(sizeof(SignatureDbHeader) == kHeaderSize);
static_assert(sizeof(PatternElement) == kPatternElementSize);
static_assert(sizeof(WormSignature) == kSignatureSize);
static_assert(offsetof(WormSignature, name) == kNameOffset);
static_assert(offsetof(WormSignature, elements) == kFirstElementOffset);
static_assert(offsetof(WormSignature, chainCount) == kChainCountOffset);
static_assert(offsetof(WormSignature, textFieldScrambled) == kTextFlagOffset);
static_assert(offsetof(WormSignature, textField) == kTextOffset);

// Little-endian fields of untrusted bytes.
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

// Decodes the header from the first size bytes of a file. KV_SIGDB_OK, or
// KV_SIGDB_SHORT_HEADER (header zeroed) when fewer than 7 bytes are given.
int32_t DecodeSigdbHeader(const uint8_t* bytes, size_t size, SignatureDbHeader* header);

// File offset of record n.
inline uint64_t RecordOffset(uint32_t n) { return kHeaderSize + static_cast<uint64_t>(kRecordSize) * n; }

// XORs bytes first to last (inclusive) of a record with key.
void XorRange(uint8_t* record, uint32_t first, uint32_t last, uint8_t key);

// Applies the scrambling of one 232-byte record in place, in the loader's
// order. XOR is its own inverse and every condition reads a field that is
// never scrambled, so the same call scrambles and unscrambles. It does not
// force the name's last byte to 0 (DecodeSignature does) and leaves the
// directive names alone (ScrambleDirectiveNames). It reads and changes only
// the first 124 bytes, so a WormSignature's bytes may be given as well.
void ScrambleRecord(uint8_t* record, uint8_t key);

// The directive names (bytes 136 to 231), scrambled whole.
void ScrambleDirectiveNames(uint8_t* record, uint8_t key);

// The record's part of the header checksum: the 60 stored pattern bytes,
// summed as stored, whatever the chain count and the lengths say.
uint32_t RecordPatternSum(const uint8_t* record);

// The signature of a stored record: unscrambled with key, the name's last
// byte forced to 0, the first 124 bytes copied out. record is not changed.
WormSignature DecodeSignature(const uint8_t* record, uint8_t key);

// One directive name at offset of a stored record, unscrambled into out
// (13 bytes, zero-terminated).
void DecodeDirectiveName(const uint8_t* record, uint32_t offset, uint8_t key, char* out);

// Why a record cannot be used safely by the matcher.
enum class RecordProblem : int32_t {
  kNone = 0,
  kChainCountTooLarge,      // chain count above 3
  kPatternLengthZero,       // an element in use has length 0 (it would match anything)
  kPatternLengthTooLarge,   // an element in use has length above 15
};

// Checks an unscrambled signature. The elements in use are element 0, the
// chained elements 1 to chain count, and element 3 when its file offset is
// not 0 (the fallback). *element (when not null) receives the element at
// fault, or -1.
RecordProblem CheckSignatureBounds(const WormSignature& signature, int32_t* element);
const char* RecordProblemText(RecordProblem problem);

}  // namespace kv::sigdb
