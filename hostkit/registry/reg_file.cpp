/*
 * Turns .reg text into a list of registry changes, and registry trees back into .reg text. On the
 * way in, bytes become UTF-8, then logical lines, then RegChange records, and an import applies
 * these in one store transaction after the whole text has parsed. On the way out, the store's tree
 * walk feeds a Writer, which gathers UTF-8 and hands encoded chunks to a sink: a vector, or a
 * temporary file that is renamed over the target. The header's format steers both directions,
 * since REGEDIT4 carries string data in a code page while the store keeps UTF-16.
 */
#include "registry/reg_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "image/codepage.h"
#include "registry/limits.h"

namespace kv::reg {

namespace {

// Matched against a whole trimmed line, case included, when reading, and written as the first line
// when exporting.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\0')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\0')) text.remove_suffix(1);
  // Zero characters are stripped at both ends like blanks. The result is a view into the caller's
  // text and must not outlive it.
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test for a negative result, which ends a byte or rejects the data.
  return -1;
}

// ---------------------------------------------------------------- input ----

// The file's text as UTF-8: UTF-16LE with its mark, UTF-8 with its mark, or
// 8-bit text in the code page (what regedit writes for REGEDIT4 and for
// files saved as ANSI).
bool DecodeFile(const std::vector<uint8_t>& bytes, uint32_t codePage, std::string& text, RegParseError& error) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    // Starts behind the two-byte mark and puts the low byte first: 5B 00 becomes U+005B, the '['.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      wide.push_back(unit);
    }
    // Unpaired surrogates cannot be text of a name or a string.
    for (size_t i = 0; i < wide.size(); ++i) {
      if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
          wide[i + 1] <= 0xDFFF) {
        // A valid pair is stepped over as a whole; otherwise its second half would be taken for an
        // unpaired one in the next round.
        ++i;
      } else if (wide[i] >= 0xD800 && wide[i] <= 0xDFFF) {
        wide[i] = 0xFFFD;
      }
    }
    kv::image::Utf16ToUtf8(wide, text);
    return true;
  }
  // Refused by name, because without this test the bytes would fall through and be read as code
  // page text.
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    error = {0, "UTF-16 big-endian text is not supported; save the file as UTF-16LE or ANSI"};
    return false;
  }
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    text.assign(bytes.begin() + 3, bytes.end());
    // The converted text is thrown away; the conversion only proves that the bytes are valid
    // UTF-8.
    std::u16string check;
    if (!kv::image::Utf8ToUtf16(text, check)) {
      error = {0, "the file is marked as UTF-8 but is not valid UTF-8"};
      return false;
    }
    return true;
  }
  // No mark was found, so the bytes are read in the code page, even if they happen to be UTF-8.
  std::string ansi(bytes.begin(), bytes.end());
  if (!kv::image::CodePage::For(codePage).toUtf8(ansi, text)) {
    error = {0, "the file is not valid text in code page " + std::to_string(codePage)};
    return false;
  }
  return true;
}

struct Line {
  std::string text;
  uint32_t number;
};

// Physical lines, then logical ones: a value line whose data ends in '\'
// continues on the next line (regedit wraps long hex data that way).
bool SplitLines(const std::string& text, std::vector<Line>& lines, RegParseError& error) {
  std::vector<std::string_view> physical;
  size_t start = 0;
  // Runs one step past the end so that a last line without a line break is kept too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      physical.emplace_back(text.data() + start, i - start);
      // Takes "\r\n" as one break. In "a\r\nb" the break at 1 moves i to 2 and the next line
      // starts at 3; counted separately, the two would add an empty line and shift the numbers in
      // error messages.
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  for (size_t i = 0; i < physical.size(); ++i) {
    std::string_view first = Trim(physical[i]);
    // A joined line keeps the number of its first physical line, which is the one errors name.
    Line line{std::string(first), static_cast<uint32_t>(i + 1)};
    // Only value lines are joined, so a comment or key line that ends in '\' does not swallow the
    // line after it.
    bool valueLine = !first.empty() && (first.front() == '"' || first.front() == '@');
    while (valueLine && !line.text.empty() && line.text.back() == '\\' && i + 1 < physical.size()) {
      line.text.pop_back();
      // Trimming drops the indent of the continuation, so "01,\" followed by "  02" becomes
      // "01,02".
      line.text += Trim(physical[++i]);
      if (line.text.size() > kMaxRegLineLength) {
        error = {line.number, "line longer than " + std::to_string(kMaxRegLineLength) + " bytes"};
        return false;
      }
    }
    lines.push_back(std::move(line));
  }
  return true;
}

// ------------------------------------------------------------ parsing -----

struct Parser {
  // Needed for the string bytes inside REGEDIT4 hex data; the text of the lines is UTF-8 by now.
  uint32_t codePage;
  bool regedit4 = false;
  // The caller's list, filled as lines are parsed. After a failure it still holds the changes from
  // before the bad line, so it must not be applied then.
  std::vector<RegChange>& changes;
  RegParseError& error;
  // The key that value lines belong to. It is empty before the first key line and after a deleted
  // key, and a value line there is an error.
  std::optional<KeyPath> currentKey;

  bool fail(uint32_t line, std::string message) {
    error = {line, std::move(message)};
    return false;
  }

  bool parseKeyLine(const Line& line) {
    std::string_view text = line.text;
    size_t close = text.rfind(']');
    if (close == std::string_view::npos) return fail(line.number, "key line without a closing ']'");
    std::string_view rest = Trim(text.substr(close + 1));
    if (!rest.empty() && rest.front() != ';') return fail(line.number, "unexpected text after the key name");
    // The caller has seen the '[' at 0, so close is at least 1. In "[HKEY_USERS\A]" close is 13
    // and the 12 characters from 1 are taken.
    std::string_view inner = text.substr(1, close - 1);
    bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    size_t slash = inner.find('\\');
    // With no '\' in the name, slash is npos and the whole text is taken as the root's name.
    std::optional<Root> root = ParseRootName(inner.substr(0, slash));
    if (!root) return fail(line.number, "the key does not start with a registry root such as HKEY_LOCAL_MACHINE");
    KeyPath key;
    key.root = *root;
    if (slash != std::string_view::npos) {
      std::string_view path = inner.substr(slash + 1);
      size_t start = 0;
      for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
          std::string_view name = path.substr(start, i - start);
          // A trailing '\' is harmless; an empty name in the middle is not.
          if (name.empty() && i != path.size()) return fail(line.number, "empty key name in the path");
          if (!name.empty()) {
            // The limit counts characters but size() counts UTF-8 bytes, of which one UTF-16 unit
            // needs at most three. So 765 bytes leave room for any name of 255 units.
            if (name.size() > kMaxKeyNameLength * 3) return fail(line.number, "key name too long");
            key.components.emplace_back(name);
          }
          start = i + 1;
        }
      }
    }
    if (key.components.size() > kMaxKeyDepth) return fail(line.number, "key nested too deep");
    if (remove) {
      if (key.isRoot()) return fail(line.number, "a registry root cannot be deleted");
      changes.push_back(RegChange{RegChange::Kind::DeleteKey, key, {}, line.number});
      // Values after a deletion have no key to go to; parseValueLine rejects them instead of
      // giving them to the key before.
      currentKey.reset();
    } else {
      // Recorded for the key line itself, so a section without values still creates its key.
      changes.push_back(RegChange{RegChange::Kind::CreateKey, key, {}, line.number});
      currentKey = key;
    }
    return true;
  }

  // A quoted string starting at text[pos] == '"'; pos ends after the closing quote.
  bool parseQuoted(const Line& line, std::string_view text, size_t& pos, std::string& out) {
    out.clear();
    ++pos;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\' && pos + 1 < text.size()) {
        char next = text[pos + 1];
        // Just these two escapes exist. A '\' before another character stays as it is: "a\\b"
        // gives a\b, and "a\nb" keeps its backslash and its n.
        if (next == '\\' || next == '"') {
          out.push_back(next);
          pos += 2;
          continue;
        }
      }
      out.push_back(c);
      ++pos;
    }
    return fail(line.number, "string without its closing '\"'");
  }

  bool parseHexBytes(const Line& line, std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    size_t pos = 0;
    // True at the start and after a comma, which is how a leading or doubled comma is caught. A
    // comma at the very end passes, and empty text gives empty data.
    bool expectByte = true;
    while (pos < text.size()) {
      char c = text[pos];
      if (IsBlank(c)) {
        ++pos;
      } else if (c == ',') {
        if (expectByte) return fail(line.number, "empty byte in hex data");
        expectByte = true;
        ++pos;
      } else if (c == ';') {
        break;  // a comment after the data
      } else {
        if (!expectByte) return fail(line.number, "missing ',' between hex bytes");
        int high = HexDigit(c);
        if (high < 0) return fail(line.number, std::string("invalid character '") + c + "' in hex data");
        int value = high;
        ++pos;
        // The second digit is optional: "a5" gives 10 * 16 + 5 = 165, a lone "5" gives 5.
        if (pos < text.size() && HexDigit(text[pos]) >= 0) {
          value = value * 16 + HexDigit(text[pos]);
          ++pos;
        }
        if (pos < text.size() && HexDigit(text[pos]) >= 0) return fail(line.number, "hex byte with more than two digits");
        // Checked before the byte is added, so the buffer stops at the limit however long the line
        // is.
        if (out.size() >= kMaxValueSize) return fail(line.number, "value data too large");
        out.push_back(static_cast<uint8_t>(value));
        expectByte = false;
      }
    }
    return true;
  }

  // 8-bit string data of a REGEDIT4 file to the UTF-16 the store keeps,
  // zero by zero so embedded zeros (REG_MULTI_SZ) survive.
  bool ansiToUtf16(const Line& line, const std::vector<uint8_t>& ansi, std::vector<uint8_t>& out) {
    out.clear();
    const kv::image::CodePage& page = kv::image::CodePage::For(codePage);
    size_t start = 0;
    for (size_t i = 0; i <= ansi.size(); ++i) {
      // Text between zeros is converted run by run: 41 00 gives the run "A", written as 41 00,
      // then its zero as 00 00. The empty run at the end adds nothing.
      if (i == ansi.size() || ansi[i] == 0) {
        std::u16string wide;
        if (!page.toUtf16(std::string_view(reinterpret_cast<const char*>(ansi.data()) + start, i - start), wide)) {
          return fail(line.number, "string data not valid in code page " + std::to_string(codePage));
        }
        for (char16_t unit : wide) {
          // Low byte first, the order in which the store's UTF-16 data is kept.
          out.push_back(static_cast<uint8_t>(unit & 0xFF));
          out.push_back(static_cast<uint8_t>(unit >> 8));
        }
        // The end of the data also closes a run but is no zero of the input, so no terminator is
        // made up there.
        if (i < ansi.size()) {
          out.push_back(0);
          out.push_back(0);
        }
        start = i + 1;
      }
    }
    return true;
  }

  bool parseData(const Line& line, std::string_view data, Value& value, bool& remove) {
    remove = false;
    // data arrives trimmed from parseValueLine. With remove set, value keeps its name alone and no
    // data is read.
    if (data == "-") {
      remove = true;
      return true;
    }
    if (!data.empty() && data.front() == '"') {
      size_t pos = 0;
      std::string text;
      if (!parseQuoted(line, data, pos, text)) return false;
      std::string_view rest = Trim(data.substr(pos));
      if (!rest.empty() && rest.front() != ';') return fail(line.number, "unexpected text after the string");
      // Quoted text stands for type 1, REG_SZ; the other string types come in as hex(2) and
      // hex(7).
      value.type = 1;
      value.data = TextData(text);
      return true;
    }
    // Compared without regard to case, so "DWORD:" is accepted as well.
    if (data.size() >= 6 && SameName(data.substr(0, 6), "dword:")) {
      std::string_view digits = Trim(data.substr(6));
      size_t comment = digits.find(';');
      if (comment != std::string_view::npos) digits = Trim(digits.substr(0, comment));
      // Eight hex digits fill 32 bits exactly, so the loop below cannot overflow; "1f" gives 1 *
      // 16 + 15 = 31.
      if (digits.empty() || digits.size() > 8) return fail(line.number, "dword needs 1 to 8 hex digits");
      uint32_t number = 0;
      for (char c : digits) {
        int digit = HexDigit(c);
        if (digit < 0) return fail(line.number, "invalid hex digit in dword");
        number = number * 16 + static_cast<uint32_t>(digit);
      }
      value.type = 4;
      value.data = DwordData(number);
      return true;
    }
    if (data.size() >= 3 && SameName(data.substr(0, 3), "hex")) {
      std::string_view rest = data.substr(3);
      // Plain "hex:" means type 3, REG_BINARY; a number in parentheses replaces it.
      uint32_t type = 3;
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        // The '(' is at 0, so close == 1 is an empty "()" and close == 9 leaves eight digits, the
        // most a 32-bit type can hold.
        if (close == std::string_view::npos || close == 1 || close > 9) return fail(line.number, "invalid hex(type)");
        type = 0;
        for (char c : rest.substr(1, close - 1)) {
          int digit = HexDigit(c);
          if (digit < 0) return fail(line.number, "invalid type number in hex(type)");
          type = type * 16 + static_cast<uint32_t>(digit);
        }
        rest = rest.substr(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return fail(line.number, "expected ':' after hex");
      std::vector<uint8_t> bytes;
      if (!parseHexBytes(line, rest.substr(1), bytes)) return false;
      value.type = type;
      // REGEDIT4 writes these three string types, REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ, in 8-bit
      // text, so they are widened. Other types, and version 5.00 data, are taken byte for byte.
      if (regedit4 && (type == 1 || type == 2 || type == 7)) {
        if (!ansiToUtf16(line, bytes, value.data)) return false;
      } else {
        value.data = std::move(bytes);
      }
      return true;
    }
    return fail(line.number, "unknown value data (expected \"text\", dword:, hex: or -)");
  }

  bool parseValueLine(const Line& line) {
    if (!currentKey) return fail(line.number, "value outside a key section");
    std::string_view text = line.text;
    Value value;
    size_t pos = 0;
    // '@' is the key's default value, kept with an empty name. The caller has ruled out an empty
    // line, so front() is valid.
    if (text.front() == '@') {
      pos = 1;
    } else if (!parseQuoted(line, text, pos, value.name)) {
      return false;
    }
    // Three bytes for each character allowed, as for key names: 16383 * 3 = 49149.
    if (value.name.size() > kMaxValueNameLength * 3) return fail(line.number, "value name too long");
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '=') return fail(line.number, "expected '=' after the value name");
    std::string_view data = Trim(text.substr(pos + 1));
    bool remove = false;
    if (!parseData(line, data, value, remove)) return false;
    // Needed besides the limit in parseHexBytes, because widening REGEDIT4 strings can double the
    // data and quoted text is not measured there.
    if (value.data.size() > kMaxValueSize) {
      return fail(line.number, "value data of " + std::to_string(value.data.size()) + " bytes, more than the " +
                                   std::to_string(kMaxValueSize) + " an image's registry takes");
    }
    if (remove) {
      // Type and data are left at zero and empty; ApplyRegChanges uses the name alone.
      changes.push_back(RegChange{RegChange::Kind::DeleteValue, *currentKey, Value{value.name, 0, {}}, line.number});
    } else {
      changes.push_back(RegChange{RegChange::Kind::SetValue, *currentKey, std::move(value), line.number});
    }
    return true;
  }

  bool parse(const std::vector<Line>& lines) {
    // Empty lines may come before the header, but a comment may not: the first line with text has
    // to be the header.
    size_t i = 0;
    while (i < lines.size() && lines[i].text.empty()) ++i;
    if (i == lines.size()) return fail(1, "empty file: no REGEDIT4 or version 5.00 header");
    if (lines[i].text == kHeader5) {
      regedit4 = false;
    } else if (lines[i].text == kHeader4) {
      regedit4 = true;
    } else {
      return fail(lines[i].number, "not a registry file: expected \"REGEDIT4\" or \"" + std::string(kHeader5) + "\"");
    }
    for (++i; i < lines.size(); ++i) {
      // One bad line ends the parse, so the error describes the first problem in the file.
      const Line& line = lines[i];
      if (line.text.empty() || line.text.front() == ';') continue;
      if (line.text.front() == '[') {
        if (!parseKeyLine(line)) return false;
      } else if (line.text.front() == '"' || line.text.front() == '@') {
        if (!parseValueLine(line)) return false;
      } else {
        return fail(line.number, "line is neither a key, a value nor a comment");
      }
    }
    return true;
  }
};

// ------------------------------------------------------------- export -----

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The exact reverse of parseQuoted: C:\a is written as C:\\a and read back as C:\a.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A REG_SZ/REG_EXPAND_SZ written as "text" must read back to the same bytes:
// one terminator, no zero inside, no line break, valid UTF-16.
bool PlainString(const Value& value) {
  // Type 2 is turned away although it is text, because a quoted string reads back as type 1; it is
  // exported as hex(2).
  if (value.type != 1 || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  std::optional<std::string> text = ValueText(value);
  if (!text || text->find_first_of("\r\n") != std::string::npos) return false;
  // Builds the data again from its text and compares, so a missing terminator or other odd bytes
  // send the value to hex form instead of being lost.
  return TextData(*text) == value.data;
}

// Text is gathered in UTF-8 and handed to the sink in the file's encoding
// whenever a whole line ends and enough has gathered, so an export never
// holds more than one key's values and a chunk of text.
struct Writer {
  RegFormat format;
  const kv::image::CodePage& page;
  // Takes encoded bytes and answers false to refuse them. It is held by reference, so it must
  // outlive the writer.
  const std::function<bool(const std::vector<uint8_t>&)>& sink;
  std::string out;  // UTF-8 text not yet handed on
  // Once set, flush hands on nothing more, and Export's walk callback answers false.
  bool failed = false;
  // Why the export was refused (a name REGEDIT4 cannot carry); "" otherwise.
  std::string refusal;

  static constexpr size_t kChunk = 1u << 20;

  void flush(bool always) {
    // Callers flush after a complete line, so a chunk never ends inside a UTF-8 sequence, which
    // the conversion below could not read.
    if (failed || (!always && out.size() < kChunk) || out.empty()) return;
    std::u16string wide;
    kv::image::Utf8ToUtf16(out, wide);
    std::vector<uint8_t> bytes;
    if (format == RegFormat::Version5) {
      bytes.reserve(wide.size() * 2);
      for (char16_t unit : wide) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
      }
    } else {
      std::string ansi = page.fromUtf16(wide);
      bytes.assign(ansi.begin(), ansi.end());
    }
    out.clear();
    if (!sink(bytes)) failed = true;
  }

  void begin() {
    // The byte order mark goes straight to the sink, since out holds UTF-8 text and the mark must
    // come before the first chunk.
    if (format == RegFormat::Version5 && !sink(std::vector<uint8_t>{0xFF, 0xFE})) failed = true;
    out = std::string(format == RegFormat::Version5 ? kHeader5 : kHeader4) + "\r\n\r\n";
  }

  // line arrives holding the name and the type prefix, so these count towards the width of the
  // first line.
  void hexData(std::string line, const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) {
        line.push_back(',');
        // Wrapped as regedit does, so long data stays readable.
        if (line.size() > 76) {
          // The break follows a comma. With "@=hex:" (6 characters) the first line ends after 24
          // bytes, 6 + 24 * 3 = 78, plus the '\'; continuation lines, indented by 2, take 25
          // bytes.
          out += line;
          out += "\\\r\n";
          line = "  ";
          // Lets a value of many megabytes leave in chunks instead of piling up in out.
          flush(false);
        }
      }
      // High digit first: 165 is written as "a5".
      line.push_back(digits[bytes[i] >> 4]);
      line.push_back(digits[bytes[i] & 15]);
    }
    out += line;
    out += "\r\n";
  }

  void value(const Value& value) {
    // The empty name is written as '@', the form parseValueLine turns back into an empty name.
    std::string line = value.name.empty() ? std::string("@=") : "\"" + Escape(value.name) + "\"=";
    if (PlainString(value)) {
      std::string text = *ValueText(value);
      std::string ansi;
      // REGEDIT4 text must survive the code page; otherwise it goes as hex.
      if (format == RegFormat::Version5 || page.fromUtf8(text, ansi)) {
        out += line + "\"" + Escape(text) + "\"\r\n";
        return;
      }
    }
    // The dword form can carry only four bytes; type 4 data of another length goes out as hex(4),
    // which keeps its length.
    if (value.type == 4 && value.data.size() == 4) {
      uint32_t number;
      std::memcpy(&number, value.data.data(), 4);
      char digits[16];
      std::snprintf(digits, sizeof digits, "dword:%08x", number);
      out += line + digits + "\r\n";
      return;
    }
    std::vector<uint8_t> bytes = value.data;
    // The reverse of ansiToUtf16 for the same three types: 41 00 00 00 becomes 41 00. Left as
    // UTF-16, the data would be widened a second time when read back.
    if (format == RegFormat::Regedit4 && (value.type == 1 || value.type == 2 || value.type == 7)) {
      std::u16string wide;
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) wide.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
      std::string ansi = page.fromUtf16(wide);
      bytes.assign(ansi.begin(), ansi.end());
    }
    if (value.type == 3) {
      line += "hex:";
    } else {
      // The longest prefix, "hex(ffffffff):", has 14 characters and fits with its terminator.
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
      line += prefix;
    }
    hexData(std::move(line), bytes);
  }

  void entry(const KeyPath& top, const TreeEntry& entry) {
    // Paths from the walk are relative to top, but a key line needs the full name from the root
    // on.
    KeyPath key = top;
    key.components.insert(key.components.end(), entry.relativePath.begin(), entry.relativePath.end());
    if (format == RegFormat::Regedit4) {
      // A name outside the code page would become '?' and so name another
      // key or value on the way back in.
      std::string ansi;
      // Names are checked before the key's line is written, so a refused key leaves no part of
      // itself in out.
      std::string unfit = page.fromUtf8(key.text(), ansi) ? "" : "key [" + key.text() + "]";
      for (const Value& v : entry.values)
        if (unfit.empty() && !page.fromUtf8(v.name, ansi)) unfit = "value \"" + v.name + "\" of [" + key.text() + "]";
      if (!unfit.empty()) {
        refusal = "the " + unfit + " has a name code page " + std::to_string(page.number()) +
                  " cannot show, which REGEDIT4 would turn into '?'; export in the version 5.00 format "
                  "(without --regedit4), which keeps every name";
        failed = true;
        return;
      }
    }
    // Written for keys without values too, so that they are created again on import.
    out += "[" + key.text() + "]\r\n";
    for (const Value& v : entry.values) value(v);
    out += "\r\n";
    flush(false);
  }
};

// false when the sink refused bytes or the store failed part way.
bool Export(Store& store, const std::vector<KeyPath>& keys, RegFormat format, uint32_t codePage,
            const std::function<bool(const std::vector<uint8_t>&)>& sink, std::string* refusal = nullptr) {
  Writer writer{format, kv::image::CodePage::For(codePage), sink, {}, false, {}};
  // Copies the refusal out when Export ends, whichever return it takes; the pointer may be null
  // when the caller does not ask for it.
  struct Report {
    Writer& writer;
    std::string* refusal;
    ~Report() {
      if (refusal) *refusal = writer.refusal;
    }
  } report{writer, refusal};
  writer.begin();
  for (const KeyPath& key : keys) {
    bool walked = store.walkTree(key, [&](TreeEntry& entry) {
      writer.entry(key, entry);
      // Asks the walk to stop at the first refusal, as anything gathered afterwards would be
      // thrown away.
      return !writer.failed;
    });
    if (!walked) return false;
  }
  // Hands on what stayed below the chunk size; the sink may refuse this too, so failed is read
  // after it.
  writer.flush(true);
  return !writer.failed;
}

std::vector<uint8_t> ExportBytes(Store& store, const std::vector<KeyPath>& keys, RegFormat format,
                                 uint32_t codePage) {
  std::vector<uint8_t> result;
  Export(store, keys, format, codePage, [&](const std::vector<uint8_t>& bytes) {
    result.insert(result.end(), bytes.begin(), bytes.end());
    return true;
  });
  return result;
}

// Two roots are enough, because in Windows HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are views of
// keys under these.
std::vector<KeyPath> WholeRegistry() { return {KeyPath{Root::LocalMachine, {}}, KeyPath{Root::Users, {}}}; }

// A new file beside `target` that nothing else can have planted: a fresh
// random name, created exclusively, never through a link.
int CreateTemporaryBeside(const std::filesystem::path& target, std::filesystem::path& temporary,
                          std::string& error) {
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
    // The suffix is appended to the full target path, which keeps the file in the same folder, so
    // the later rename does not cross file systems.
    temporary = target;
    temporary += suffix;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    // Another name helps only when this one is taken; a missing folder or a denied permission
    // would fail 64 times alike.
    if (errno != EEXIST) break;
  }
  error = temporary.string() + ": cannot create: " + std::strerror(errno);
  return -1;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write has written nothing and is repeated; a partial one moves done forward
    // and the rest follows.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool ParseRegFile(const std::vector<uint8_t>& bytes, uint32_t ansiCodePage, std::vector<RegChange>& changes,
                  RegParseError& error) {
  changes.clear();
  error = {};
  // Checked here as well as in ImportRegFile, since this function can be handed bytes from
  // elsewhere.
  if (bytes.size() > kMaxRegFileSize) {
    error = {0, "file larger than " + std::to_string(kMaxRegFileSize) + " bytes"};
    return false;
  }
  std::string text;
  if (!DecodeFile(bytes, ansiCodePage, text, error)) return false;
  std::vector<Line> lines;
  if (!SplitLines(text, lines, error)) return false;
  Parser parser{ansiCodePage, false, changes, error, std::nullopt};
  return parser.parse(lines);
}

bool ApplyRegChanges(Store& store, const std::vector<RegChange>& changes, std::string& error) {
  // The changes run in file order inside one transaction, so later lines win: "[-K]" followed by
  // "[K]" leaves K empty. The false returned below makes the whole set fail.
  return store.Transact(
      [&] {
        for (const RegChange& change : changes) {
          std::string failure;
          bool ok = true;
          switch (change.kind) {
            case RegChange::Kind::CreateKey:
              // A root is not created; its section merely names the key for the values that
              // follow.
              ok = change.key.isRoot() || store.createKey(change.key, failure);
              break;
            case RegChange::Kind::DeleteKey:
              store.deleteKey(change.key);  // deleting what is not there is no error
              break;
            case RegChange::Kind::SetValue:
              ok = store.setValue(change.key, change.value, failure);
              break;
            case RegChange::Kind::DeleteValue:
              // As with keys, the result is not looked at: a value that is already absent is no
              // error.
              store.deleteValue(change.key, change.value.name);
              break;
          }
          if (!ok) {
            // The number recorded by the parser leads a failure in the store back to the line of
            // the file.
            error = "line " + std::to_string(change.line) + ": " + failure;
            return false;
          }
        }
        return true;
      },
      error);
}

bool ImportRegFile(Store& store, const std::filesystem::path& file, uint32_t ansiCodePage, std::string& error) {
  std::error_code sizeError;
  // Asked before reading, so an oversized file is refused without being loaded into memory.
  uintmax_t size = std::filesystem::file_size(file, sizeError);
  if (sizeError) {
    error = file.string() + ": cannot read: " + sizeError.message();
    return false;
  }
  if (size > kMaxRegFileSize) {
    error = file.string() + ": file larger than " + std::to_string(kMaxRegFileSize) + " bytes";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    error = file.string() + ": cannot read the file";
    return false;
  }
  std::vector<RegChange> changes;
  RegParseError parseError;
  if (!ParseRegFile(bytes, ansiCodePage, changes, parseError)) {
    error = file.string() + ":" + (parseError.line ? std::to_string(parseError.line) + ":" : std::string()) + " " +
            parseError.message + " (nothing was imported)";
    return false;
  }
  std::string applyError;
  if (!ApplyRegChanges(store, changes, applyError)) {
    error = file.string() + ": " + applyError + " (nothing was imported)";
    return false;
  }
  return true;
}

std::vector<uint8_t> ExportRegistry(Store& store, RegFormat format, uint32_t ansiCodePage) {
  return ExportBytes(store, WholeRegistry(), format, ansiCodePage);
}

std::vector<uint8_t> ExportKey(Store& store, const KeyPath& key, RegFormat format, uint32_t ansiCodePage) {
  return ExportBytes(store, {key}, format, ansiCodePage);
}

bool ExportRegFile(Store& store, const KeyPath* key, const std::filesystem::path& file, RegFormat format,
                   uint32_t ansiCodePage, std::string& error) {
  std::filesystem::path temporary;
  int fd = CreateTemporaryBeside(file, temporary, error);
  if (fd < 0) return false;
  // Saves errno at the moment of failure, as fsync, close and unlink may change it before the
  // message is built.
  int writeError = 0;
  std::string refusal;
  bool exported = Export(
      store, key ? std::vector<KeyPath>{*key} : WholeRegistry(), format, ansiCodePage,
      [&](const std::vector<uint8_t>& bytes) {
        if (WriteAll(fd, bytes)) return true;
        writeError = errno;
        return false;
      },
      &refusal);
  // Flushed before the rename, so a crash cannot leave the target's name on a file whose data
  // never reached the disk.
  bool ok = exported && fsync(fd) == 0;
  if (exported && !ok) writeError = errno;
  // close stands first so that it runs even when the export has failed; the other way round the
  // descriptor would leak.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    // The most specific cause comes first: a refused name, then a failed write, then the store. A
    // failing close alone ends in the general message.
    if (!refusal.empty()) {
      error = refusal + " (nothing was exported)";
    } else if (writeError != 0) {
      error = temporary.string() + ": cannot write: " + std::strerror(writeError);
    } else if (!store.databaseFailure().empty()) {
      error = store.databaseFailure() + " (nothing was exported)";
    } else {
      error = temporary.string() + ": cannot write the export";
    }
    unlink(temporary.c_str());
    return false;
  }
  // The target keeps its old content up to this point, and rename replaces it in one step.
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    error = file.string() + ": cannot replace: " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kv::reg
