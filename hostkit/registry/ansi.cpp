/*
 * Converts registry text between the 8-bit code page callers and the store's UTF-8 names and
 * UTF-16LE data. FromAnsi and ToAnsi do the text conversion for the other functions and look the
 * code page up again on each call, so results follow the image that is current at that moment.
 * Invalid code page input comes back as nullopt, while output that cannot be represented is
 * replaced instead of failing.
 */
#include "registry/ansi.h"

#include <cstring>

#include "image/codepage.h"
#include "image/image.h"
#include "registry/handles.h"

namespace kv::reg {

uint32_t CurrentCodePage() {
  const kv::image::Image* image = kv::image::Current();
  return image ? image->profile().ansiCodePage : 1252;
}

std::optional<std::string> FromAnsi(const char* text) {
  if (!text) return std::string();
  std::string out;
  if (!kv::image::CodePage::For(CurrentCodePage()).toUtf8(text, out)) return std::nullopt;
  return out;
}

std::string ToAnsi(std::string_view utf8) {
  std::u16string wide;
  if (!kv::image::Utf8ToUtf16(utf8, wide)) {
    // Damaged UTF-8 from a damaged database: keep the ASCII, mark the rest.
    std::string out(utf8);
    // Works byte by byte, so a damaged text keeps its length and a two-byte sequence becomes two
    // question marks.
    for (char& c : out) {
      if (static_cast<uint8_t>(c) >= 0x80) c = '?';
    }
    return out;
  }
  return kv::image::CodePage::For(CurrentCodePage()).fromUtf16(wide);
}

std::optional<KeyPath> AnsiKey(uint64_t rootOrHandle, const char* path) {
  std::optional<std::string> utf8 = FromAnsi(path);
  if (!utf8) return std::nullopt;
  return ResolveKey(rootOrHandle, *utf8);
}

std::optional<std::string> RenderValueText(const Value& value) {
  switch (value.type) {
    case 1:  // REG_SZ
    case 2:  // REG_EXPAND_SZ
      return ToAnsi(*ValueText(value));
    case 7: {  // REG_MULTI_SZ
      std::vector<std::string> strings = MultiStrings(value.data);
      return strings.empty() ? std::string() : ToAnsi(strings.front());
    }
    case 4:  // REG_DWORD
    case 5: {  // REG_DWORD_BIG_ENDIAN
      if (value.data.size() < 4) return std::nullopt;
      uint32_t number;
      std::memcpy(&number, value.data.data(), 4);
      // The bytes 00 00 00 2A load as 0x2A000000 on a little-endian host; the swap gives 42.
      if (value.type == 5) number = __builtin_bswap32(number);
      return std::to_string(number);
    }
    case 11: {  // REG_QWORD
      if (value.data.size() < 8) return std::nullopt;
      uint64_t number;
      std::memcpy(&number, value.data.data(), 8);
      return std::to_string(number);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> DataFromAnsi(uint32_t type, const uint8_t* data, size_t size) {
  if (size > 0 && !data) return std::nullopt;
  if (type != 1 && type != 2 && type != 7) {
    return size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
  }
  const char* text = reinterpret_cast<const char*>(data);
  if (type != 7) {
    // The data may lack a zero, so the scan is bounded by size; the std::string copy then supplies
    // the terminator FromAnsi needs.
    size_t length = size == 0 ? 0 : strnlen(text, size);
    std::optional<std::string> utf8 = FromAnsi(std::string(text, length).c_str());
    if (!utf8) return std::nullopt;
    return TextData(*utf8);
  }
  std::vector<std::string> strings;
  size_t start = 0;
  // For "ab\0c\0\0" start goes 0, 3, 5 and stops at the empty string. Without a final zero, start
  // passes size and ends the loop.
  while (start < size) {
    size_t length = strnlen(text + start, size - start);
    if (length == 0) break;  // the empty string ends the list
    std::optional<std::string> utf8 = FromAnsi(std::string(text + start, length).c_str());
    if (!utf8) return std::nullopt;
    strings.push_back(std::move(*utf8));
    start += length + 1;
  }
  return MultiStringData(strings);
}

std::vector<uint8_t> AnsiData(const Value& value) {
  if (value.type != 1 && value.type != 2 && value.type != 7) return value.data;
  std::u16string wide;
  wide.reserve(value.data.size() / 2);
  // Joins low byte first and drops an odd last byte. Zeros are converted like other characters, so
  // terminators and list separators survive.
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  std::string ansi = kv::image::CodePage::For(CurrentCodePage()).fromUtf16(wide);
  return std::vector<uint8_t>(ansi.begin(), ansi.end());
}

}  // namespace kv::reg
