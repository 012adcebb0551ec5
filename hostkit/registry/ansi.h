// The registry as the 8-bit callers see it (the registry access library and
// the runtime's Reg* calls): names and text in the image's ANSI code page,
// converted to and from the store's UTF-8 and UTF-16 here, in one place.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvorn/export.h"
#include "registry/store.h"

namespace kv::reg {

// The code page of the process's image (1252 when none is open).
KV_EXPORT uint32_t CurrentCodePage();

// Code page text to UTF-8; nullopt when it is not valid in the code page.
// A null pointer is the empty text.
KV_EXPORT std::optional<std::string> FromAnsi(const char* text);
// UTF-8 to the code page; characters it cannot show become '?'.
KV_EXPORT std::string ToAnsi(std::string_view utf8);

// The key a root or open handle and an 8-bit path name; nullopt when the
// handle is not valid or the path is not text of the code page.
KV_EXPORT std::optional<KeyPath> AnsiKey(uint64_t rootOrHandle, const char* path);

// A value as zero-terminated 8-bit text:
//   REG_SZ, REG_EXPAND_SZ  the text up to its first zero (unexpanded); data
//                          without a terminator ends at the end of the data;
//   REG_MULTI_SZ           its first string, as an 8-bit reader of the data
//                          sees it;
//   REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD
//                          the number in decimal;
//   anything else          nullopt: binary data is not text.
// Characters the code page cannot show become '?'.
KV_EXPORT std::optional<std::string> RenderValueText(const Value& value);

// Data for a value of a text type given as 8-bit data in the code page, as
// RegSetValueExA takes it: REG_SZ/REG_EXPAND_SZ up to the first zero (or the
// end), REG_MULTI_SZ string by string; stored as UTF-16LE with terminators.
// Other types are returned unchanged.
KV_EXPORT std::optional<std::vector<uint8_t>> DataFromAnsi(uint32_t type, const uint8_t* data, size_t size);

// The data of a value as the runtime's 8-bit RegEnumValue hands it out:
// text types converted to the code page with their zeros kept where the
// data has them (a value stored without a terminator gets none), other
// types unchanged.
KV_EXPORT std::vector<uint8_t> AnsiData(const Value& value);

}  // namespace kv::reg
