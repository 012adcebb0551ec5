// Prepended-body disinfectors: the worm put a body of a size known per
// variant in front of the host and stored no offset, so the host starts at
// that size. A file no longer than the body, or without "MZ" where the host
// should start, is pure worm and is deleted.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

int32_t DisinfectPrependedBodyById(const DisinfectContext& context);
int32_t DisinfectBodyAndTrailerById(const DisinfectContext& context);
int32_t DisinfectPrependedBody(const DisinfectContext& context);
int32_t DisinfectPrependedBodyTrailer17(const DisinfectContext& context);
int32_t DisinfectBodyWithStoredSize(const DisinfectContext& context);
int32_t DisinfectSecondBodyOffset(const DisinfectContext& context);
int32_t DisinfectBodyTextLine(const DisinfectContext& context);

}  // namespace kv::disinfect
