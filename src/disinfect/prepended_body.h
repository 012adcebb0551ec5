// Prepended-body disinfectors: the worm put a body of a size known per
// variant in front of the host (and sometimes a trailer after it) and stored
// no offset. Each checks for "MZ" where the host must start and strips the
// body; a file no longer than the body, or without "MZ" there, is deleted.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// The members that differ only in body and trailer sizes, one table row each.
int32_t DisinfectPrependedBodyById(const DisinfectContext& context);
int32_t DisinfectBodyAndTrailerById(const DisinfectContext& context);
int32_t DisinfectPrependedBody(const DisinfectContext& context);
int32_t DisinfectPrependedBodyTrailer17(const DisinfectContext& context);

// The members with a mechanism of their own.
int32_t DisinfectBodyWithStoredSize(const DisinfectContext& context);
int32_t DisinfectSecondBodyOffset(const DisinfectContext& context);
int32_t DisinfectBodyTextLine(const DisinfectContext& context);

}  // namespace kv::disinfect
