// The host kit's debug channel. The C calls of the companions can answer
// only a code; the reason behind a refusal or a failure (which path, which
// rule, which database error) goes here. With KELVORN_DEBUG=1 in the
// environment (`kelvorn --debug` sets it) each reason is printed on standard
// error as "kelvorn: debug: REASON", escaped for the terminal; otherwise it
// costs one getenv.
#pragma once
#include <string>
#include <string_view>

#include "kelvorn/export.h"

namespace kv::image {

// The name of the switch, and the value that turns it on.
inline constexpr const char* kDebugVariable = "KELVORN_DEBUG";

KV_EXPORT bool DebugEnabled();

// Prints the reason when the switch is on; an empty one is left out.
KV_EXPORT void DebugReason(std::string_view reason);

// done, after printing reason when it is false: for calls that fill an
// error text the C call cannot hand on.
inline bool DebugOnFailure(bool done, const std::string& reason) {
  if (!done) DebugReason(reason);
  return done;
}

}  // namespace kv::image
