// One signature as it lives in the engine's table: the first 124 bytes of a
// database record, unscrambled.
#pragma once
#include <cstdint>

namespace kv::scan {

#pragma pack(push, 1)
struct PatternElement {
  uint32_t fileOffset;   // where the bytes must appear; element 0's is the entry-point key
  uint16_t length;       // 1 to 15
  uint8_t bytes[15];
};

struct WormSignature {
  uint8_t reserved[4];          // not interpreted
  char name[20];                // zero-terminated (byte 23 of the record forced to 0)
  PatternElement elements[4];   // element 0 primary, 1-3 chained, 3 also the fallback
  uint16_t chainCount;          // 0 to 3
  uint16_t textFieldScrambled;  // 1 = textField was scrambled
  char textField[12];
};
#pragma pack(pop)
static_assert(sizeof(PatternElement) == 21);
static_assert(sizeof(WormSignature) == 124);
static_assert(__builtin_offsetof(WormSignature, elements) == 24);
static_assert(__builtin_offsetof(WormSignature, chainCount) == 108);
static_assert(__builtin_offsetof(WormSignature, textFieldScrambled) == 110);
static_assert(__builtin_offsetof(WormSignature, textField) == 112);

}  // namespace kv::scan
