// Tail-text disinfectors: the worm appended a short text record after the
// host (a tag, and the host's size or offset in decimal digits). Each finds
// the record by its marker bytes, cuts it off and strips the worm.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// Its WormId and mode flag are not used: it never calls the directives.
int32_t DisinfectTailSizeText(const DisinfectContext& context);
int32_t DisinfectShortTailSizeText(const DisinfectContext& context);
int32_t DisinfectTailDigits(const DisinfectContext& context);
int32_t DisinfectNameTagTail(const DisinfectContext& context);
int32_t DisinfectByTagTail(const DisinfectContext& context);

// The runtime's decimal conversion over at most count bytes: leading blanks
// skipped, an optional sign, digits up to the first other byte; no digits
// give 0. A value beyond 32 bits is held at the largest one of its sign.
int32_t DecimalValue(const uint8_t* text, int32_t count);

}  // namespace kv::disinfect
