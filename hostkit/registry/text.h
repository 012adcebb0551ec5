// Conversions between the UTF-8 the registry store keeps, the image's 8-bit
// ANSI code page the engine speaks, and the UTF-16LE of registry data.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvorn/export.h"

namespace kv::reg {

// nullopt when the text cannot be converted (bytes invalid in the code page,
// characters the code page lacks, an unknown code page). Code page 65001 is
// UTF-8 itself.
KV_EXPORT std::optional<std::string> AnsiToUtf8(std::string_view text, uint32_t codePage);
KV_EXPORT std::optional<std::string> Utf8ToAnsi(std::string_view text, uint32_t codePage);
// UTF-16LE bytes (any length; an odd last byte is dropped) to UTF-8; unpaired
// surrogates become U+FFFD.
KV_EXPORT std::string Utf16ToUtf8(const uint8_t* data, size_t size);
// UTF-8 to UTF-16LE bytes, without a terminator; invalid bytes become U+FFFD.
KV_EXPORT std::vector<uint8_t> Utf8ToUtf16(std::string_view text);

}  // namespace kv::reg
