// Text in the image's ANSI code page: conversion to and from the host's
// UTF-8 and the runtime's UTF-16, and case folding the way Windows does it
// for file, section and key names.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvorn/export.h"

namespace kv::image {

class KV_EXPORT CodePage {
 public:
  // The code page with this Windows number; one object per number for the
  // life of the process. A number iconv does not know falls back to 1252.
  static const CodePage& For(uint32_t number);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  uint32_t number() const { return number_; }
  bool singleByte() const { return asciiKnown_ || tableSingleByte(); }
  // Text of the bytes 0x00-0x7F alone is the same in this code page as in
  // UTF-8, both ways: such text converts by a copy.
  KV_INTERNAL bool asciiSame() const;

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
  char upper(char c) const {
    if (asciiKnown_ && static_cast<uint8_t>(c) < 0x80) return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    return tableUpper(c);
  }
  bool equalsNoCase(std::string_view a, std::string_view b) const;

 private:
  struct Table;

  KV_INTERNAL explicit CodePage(uint32_t number);
  KV_INTERNAL bool convertMultiByte(const char* from, const char* to, std::string_view in, std::string& out) const;
  // Built from iconv on first use: loading its modules costs more than a
  // scan of ASCII names ever needs.
  KV_INTERNAL const Table& table() const;
  // Outside the table's header: the inline calls above reach them from
  // other libraries.
  char tableUpper(char c) const;
  bool tableSingleByte() const;
  uint32_t number_;
  std::string iconvName_;
  // Single-byte with ASCII as its lower half, known without the table.
  bool asciiKnown_ = false;
  mutable std::atomic<const Table*> table_{nullptr};
};

// UTF-8 <-> UTF-16 without a code page; false on malformed input.
KV_EXPORT bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
KV_EXPORT bool Utf16ToUtf8(std::u16string_view text, std::string& out);
// Simple upper-case mapping of one UTF-16 unit (Latin, Greek, Cyrillic).
KV_EXPORT char16_t UpperUnit(char16_t c);

}  // namespace kv::image
