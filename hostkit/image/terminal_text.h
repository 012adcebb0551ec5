// Text from an image (file names, registry text, journal labels) made safe
// for a terminal line: nothing in it can move the cursor, change colours or
// forge a line of the report.
#pragma once
#include <string>
#include <string_view>

#include "kelvorn/export.h"

namespace kv::image {

// text with every control character escaped: C0 controls and DEL as \xNN,
// the C1 controls (U+0080..U+009F, which some terminals obey as ESC
// sequences) as \u00NN, and bytes that are not UTF-8 as \xNN. Printable
// UTF-8 passes unchanged.
KV_EXPORT std::string EscapedForTerminal(std::string_view text);

}  // namespace kv::image
