// Host-offset disinfectors: the worm prepended itself and wrote where the
// host now starts, in a trailer after the host or in its own header. Each
// reads that offset, checks for "MZ" there and cuts the worm (and any
// trailer) away; an offset that proves there is no host deletes the file.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// The members whose trailers differ only in numbers, one table row each.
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

// The members with a mechanism of their own.
int32_t DisinfectPackerTrailer(const DisinfectContext& context);  // short form
int32_t DisinfectHeaderOffsetProbe(const DisinfectContext& context);
int32_t DisinfectLocatorBlock(const DisinfectContext& context);
int32_t DisinfectBackDistanceTrailer(const DisinfectContext& context);

}  // namespace kv::disinfect
