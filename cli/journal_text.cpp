/*
 * Turns journal records and registry values into one-line English text for the terminal.
 * RecordLines joins three parts for each record: its sequence number, the item from RecordItem and
 * the change from RecordChange, which uses DescribeValue for registry data. Nothing is kept
 * between calls, so the result depends on the arguments alone. Text taken from a record is escaped
 * before it is returned, and long value names and string data are also shortened. The command that
 * shows a session compares some of these texts, so their wording is more than decoration.
 */
#include "journal_text.h"

#include <cstdio>

#include "kelvorn/companion/registry.h"
#include "image/terminal_text.h"

namespace kv::cli {

using kv::image::EscapedForTerminal;

namespace {

constexpr size_t kShownTextLength = 120;  // longer texts are cut in listings

std::string TypeName(uint32_t type) {
  switch (type) {
    case kRegNone: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegDwordBigEndian: return "REG_DWORD_BIG_ENDIAN";
    case kRegLink: return "REG_LINK";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegQword: return "REG_QWORD";
    // An unlisted type is shown by its number, so 99 gives "type 99".
    default: return "type " + std::to_string(type);
  }
}

// Text for a listing: escaped, long text cut (at a character boundary).
std::string Printable(const std::string& text) {
  // The limit counts bytes before escaping, so the printed text can be longer than 120 characters.
  if (text.size() <= kShownTextLength) return EscapedForTerminal(text);
  // text[cut] is the first byte left out. If a three-byte character fills bytes 119 to 121, byte
  // 120 is a continuation byte, so the cut moves back to 119 and drops the whole character.
  size_t cut = kShownTextLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Escaping comes after the cut, so an escape sequence cannot be cut in half.
  return EscapedForTerminal(std::string_view(text).substr(0, cut)) + "...";
}

}  // namespace

std::string DescribeValue(const kv::reg::Value& value) {
  std::string type = TypeName(value.type);
  if (auto text = kv::reg::ValueText(value)) return type + " \"" + Printable(*text) + "\"";
  // A REG_DWORD of another length falls through to the byte count, for example "REG_DWORD (3
  // bytes)".
  if ((value.type == kRegDword) && value.data.size() == 4) {
    // The lowest byte comes first: 01 02 00 00 gives 0x00000201. Each byte is widened to unsigned
    // before the shift, since shifting a high byte by 24 as a signed int could overflow.
    uint32_t number = static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
                      static_cast<uint32_t>(value.data[2]) << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", number);
    return type + " " + text;
  }
  if (value.type == kRegMultiSz) {
    std::string joined;
    // The opening quote brings the separator with it, so the parts a and b give "a", "b". An empty
    // part still shows as a pair of quotes.
    for (const auto& part : kv::reg::MultiStrings(value.data)) joined += (joined.empty() ? "\"" : ", \"") + Printable(part) + "\"";
    return type + " " + (joined.empty() ? "(empty)" : joined);
  }
  return type + " (" + std::to_string(value.data.size()) + " bytes)";
}

std::string RecordItem(const kv::journal::Record& record) {
  switch (record.kind) {
    case kv::journal::RecordKind::Value:
      return EscapedForTerminal(record.keyText) + " \"" + Printable(record.valueName) + "\"";
    case kv::journal::RecordKind::Key:
    case kv::journal::RecordKind::CreatedKey:
      return EscapedForTerminal(record.keyText);
    case kv::journal::RecordKind::File:
    case kv::journal::RecordKind::Created:
      return EscapedForTerminal(record.filePath);
    case kv::journal::RecordKind::Rename:
      return EscapedForTerminal(record.filePath + " -> " + record.renamedTo);
  }
  // Reached only by a kind that none of the cases names.
  return {};
}

std::string RecordChange(const kv::journal::Record& record, bool sessionEnded) {
  using kv::journal::RecordKind;
  if (record.kind == RecordKind::Rename) return "renamed";
  if (record.kind == RecordKind::Created) {
    if (!record.afterKnown) return "created (the session did not end)";
    return record.existsAfter ? "created" : "created, gone again";
  }
  if (record.kind == RecordKind::File) {
    // The size comes from the saved bytes, so it describes the file before the change.
    std::string was = record.existed ? "file, " + std::to_string(record.fileBytes.size()) + " bytes" : "no file";
    // The journal keeps a file's state before the change only.
    if (!record.afterKnown && sessionEnded) return "saved before the change (" + was + ")";
    if (!record.afterKnown) return "recorded (" + was + "; the session did not end)";
    return (record.existsAfter ? "still there (" : "file deleted (") + was + ")";
  }
  if (record.kind == RecordKind::CreatedKey) {
    if (!record.afterKnown) return "key created (the session did not end)";
    return record.treeAfter.empty() ? "key created, gone again" : "key created";
  }
  if (record.kind == RecordKind::Key) {
    // Values are summed over the whole tree: two keys holding 3 and 1 values give "2 keys, 4
    // values".
    size_t values = 0;
    for (const auto& entry : record.treeBefore) values += entry.values.size();
    std::string was = std::to_string(record.treeBefore.size()) + " keys, " + std::to_string(values) + " values";
    if (!record.afterKnown) return "recorded (" + was + "; the session did not end)";
    if (record.treeBefore.empty()) return "no such key";
    return record.treeAfter.empty() ? "key deleted (" + was + ")" : "key changed (was " + was + ")";
  }
  std::string before = record.existed ? DescribeValue(record.before) : "";
  // Tested before existsAfter and after are used, since they mean nothing while the later state is
  // unknown.
  if (!record.afterKnown) {
    return "recorded (" + (record.existed ? "was " + before : std::string("absent")) + "; the session did not end)";
  }
  // With both absences handled first, the lines below can rely on the side they print being there.
  if (!record.existed && !record.existsAfter) return "absent, unchanged";
  if (!record.existed) return "created " + DescribeValue(record.after);
  if (!record.existsAfter) return "deleted (was " + before + ")";
  // The type counts as well as the bytes, so the same data stored under another type is reported
  // as "set to".
  if (record.before.type == record.after.type && record.before.data == record.after.data) return "unchanged";
  return "set to " + DescribeValue(record.after) + " (was " + before + ")";
}

std::vector<std::string> RecordLines(const std::vector<kv::journal::Record>& records, bool sessionEnded) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    lines.push_back("  #" + std::to_string(record.sequence) + "  " + RecordItem(record) + ": " + RecordChange(record, sessionEnded));
  }
  return lines;
}

}  // namespace kv::cli
