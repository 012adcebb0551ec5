// Text in the image's ANSI code page: conversion to and from the host's
// UTF-8 and the runtime's UTF-16, and case folding the way Windows does it
// for file, section and key names.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvorn/export.h"

namespace kv::image {

class KV_EXPORT CodePage {
 public:
  // The code page with this Windows number; one object per number for the
  // life of the process. A number iconv does not know falls back to 1252.
  static const CodePage& For(uint32_t number);

  uint32_t number() const { return number_; }
  bool singleByte() const { return singleByte_; }

  // false when the input is not valid text of the source encoding, or (for
  // the conversions into the code page) holds a character it cannot show.
  bool toUtf8(std::string_view ansi, std::string& out) const;
  bool fromUtf8(std::string_view utf8, std::string& out) const;
  bool toUtf16(std::string_view ansi, std::u16string& out) const;
  // Characters the code page cannot show become '?', and usedDefault says so.
  std::string fromUtf16(std::u16string_view text, bool* usedDefault = nullptr) const;

  // Upper case as Windows compares names (ASCII and the letters of the code
  // page; other bytes unchanged).
  std::string upper(std::string_view ansi) const;
  char upper(char c) const { return static_cast<char>(upperTable_[static_cast<uint8_t>(c)]); }
  bool equalsNoCase(std::string_view a, std::string_view b) const;

 private:
  KV_INTERNAL explicit CodePage(uint32_t number);
  KV_INTERNAL bool convertMultiByte(const char* from, const char* to, std::string_view in, std::string& out) const;

  uint32_t number_;
  std::string iconvName_;
  bool singleByte_ = true;
  // Text of the bytes 0x00-0x7F alone is the same in this code page as in
  // UTF-8, both ways: such text converts by a copy.
  bool asciiSame_ = false;
  std::array<char16_t, 256> toUnicode_{};
  std::unordered_map<char16_t, uint8_t> fromUnicode_;
  std::array<uint8_t, 256> upperTable_{};
};

// UTF-8 <-> UTF-16 without a code page; false on malformed input.
KV_EXPORT bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
KV_EXPORT bool Utf16ToUtf8(std::u16string_view text, std::string& out);
// Simple upper-case mapping of one UTF-16 unit (Latin, Greek, Cyrillic).
KV_EXPORT char16_t UpperUnit(char16_t c);

}  // namespace kv::image
