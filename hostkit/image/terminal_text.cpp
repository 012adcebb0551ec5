/*
 * Walks a byte string once and copies it, turning what a terminal could act on into visible
 * escapes. The byte at each position picks the branch, and a sequence check decides how many bytes
 * from 0x80 up are taken together, so each pass moves on by at least one.
 */
#include "image/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace kv::image {

namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, format, value);
  out += escaped;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte
// there does not start one (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  uint8_t second = byte(i + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second >= 0xA0) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second >= 0x90) return 0;
  return length;
}

}  // namespace

std::string EscapedForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, "\\x%02X", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t length = Utf8SequenceLength(text, i); length == 0) {
      AppendEscape(out, "\\x%02X", c);
      ++i;
    } else if (c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      AppendEscape(out, "\\u%04X", static_cast<uint8_t>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kv::image
