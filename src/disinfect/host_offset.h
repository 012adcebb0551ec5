// Host-offset disinfectors: the worm put itself in front of the host and
// wrote where the host now starts, in a trailer after the host or in its own
// header. Each reads that offset, checks "MZ" there, strips the worm off the
// front and cuts the trailer; a stored offset that is 0, out of range or not
// at "MZ" proves the file pure worm, and it is deleted.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

int32_t DisinfectTrailerOffsetById(const DisinfectContext& context);
int32_t DisinfectEightByteTrailer(const DisinfectContext& context);
int32_t DisinfectFourByteTrailer(const DisinfectContext& context);
int32_t DisinfectTrailerOffsetBySize(const DisinfectContext& context);
int32_t DisinfectMarkedEightByteTrailer(const DisinfectContext& context);
int32_t DisinfectTextMarkedTrailer(const DisinfectContext& context);
int32_t DisinfectOffsetSizeTrailer19(const DisinfectContext& context);
int32_t DisinfectOffsetSizeTrailer12(const DisinfectContext& context);
int32_t DisinfectHostLengthTrailer(const DisinfectContext& context);
int32_t DisinfectHeaderOffset844(const DisinfectContext& context);
// Short form: never calls the cleaning directives.
int32_t DisinfectPackerTrailer(const DisinfectContext& context);
int32_t DisinfectHeaderOffsetProbe(const DisinfectContext& context);
int32_t DisinfectLocatorBlock(const DisinfectContext& context);
int32_t DisinfectBackDistanceTrailer(const DisinfectContext& context);

}  // namespace kv::disinfect
