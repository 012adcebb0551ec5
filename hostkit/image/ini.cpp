/*
 * Serves Win32-style profile reads and writes by parsing INI text into a list of lines, where each
 * line keeps its raw text beside the parsed name and value. A call loads the file afresh through
 * LoadDocument and builds its own IniDocument, so no state is shared between calls. Readers copy
 * their answer into the caller's buffer with CopyList or CopyText and treat a failed load as an
 * empty file. Writers stop at a failed load; otherwise they edit the line list and pass text() to
 * ReplaceFileContent. Lookups stop at the first match, and names are compared through the code
 * page.
 */
#include "image/ini.h"

#include <cerrno>
#include <cstring>

#include "image/codepage.h"
#include "image/files.h"
#include "image/limits.h"

namespace kv::image {

namespace {

constexpr size_t npos = std::string::npos;

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  // All-blank text has to leave here: substr would throw on a start of npos. For " a b " begin is
  // 1 and end is 3, so three characters are kept.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// Entries of a double-zero-terminated list, bounded by the list's own end.
std::vector<std::string> SplitEntries(const char* entries) {
  std::vector<std::string> out;
  const char* p = entries;
  size_t total = 0;
  while (*p && total < kMaxIniFileSize) {
    size_t n = std::strlen(p);
    out.emplace_back(p, n);
    // Steps over the entry and its zero, so p rests on the next entry or on the zero that closes
    // the list. For "a\0b\0\0" this gives "a" and "b"; a list that starts with a zero gives none.
    p += n + 1;
    total += n + 1;
  }
  return out;
}

// Copies a list of names as "a\0b\0\0"; when it does not fit, what fits is
// kept, ended by two zeros, and the result is size - 2, as Windows does.
uint32_t CopyList(const std::vector<std::string>& items, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // A single byte cannot hold the two closing zeros, so one zero is all the caller gets.
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  uint32_t used = 0;
  for (const auto& item : items) {
    if (item.size() + 1 > size - 1 - used) {
      size_t room = size - 2 - used;
      std::memcpy(buffer + used, item.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + used, item.data(), item.size());
    used += static_cast<uint32_t>(item.size());
    buffer[used++] = '\0';
  }
  // The closing zero is written but not counted: "a" and "b" in a large enough buffer become
  // "a\0b\0\0" and the result is 4.
  buffer[used] = '\0';
  if (used == 0) buffer[1] = '\0';  // an empty list is two zeros
  return used;
}

uint32_t CopyText(std::string_view text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // One byte is held back for the zero, and size is known not to be 0 here, so size - 1 cannot
  // wrap. "abcdef" into 4 bytes gives "abc" and returns 3.
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

std::string Unquote(const std::string& value) {
  // Takes off one matching pair at most. The length test keeps a lone quote, which is its own
  // front and back, from being cut as a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// A line end inside a name or value would write lines of its own (a new
// section, a new key): such a write is refused.
bool HasLineEnd(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

bool LoadDocument(Image& image, const char* fileName, std::string& path, std::string& text) {
  if (!fileName || !*fileName) return false;
  // The path is set before the read, so a writer has it even when the file does not exist yet and
  // is about to be created.
  path = ProfileFilePath(image, fileName);
  if (ReadWholeFile(image, path, kMaxIniFileSize, text)) return true;
  // Nothing that may set errno can go between the failed read and the test below, or a missing
  // file could be taken for an error. The false result matters to writers: going on would replace
  // a file they could not read with one built from nothing.
  text.clear();
  return errno == ENOENT;  // a missing file reads as empty; anything else is an error
}

// The header line of a section.
std::string SectionHeader(std::string_view section) {
  // GCC 12 at -O3 sees an overlap inside std::string's insert that cannot
  // happen: its false -Wrestrict, silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  return "[" + std::string(section) + "]";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace

IniDocument::Line IniDocument::Parse(std::string raw) {
  Line line;
  line.raw = std::move(raw);
  std::string trimmed = Trim(line.raw);
  // Blank lines and comments stay kOther with no name, so lookups pass over them while text()
  // still writes them back.
  if (trimmed.empty() || trimmed[0] == ';') return line;
  if (trimmed[0] == '[') {
    size_t close = trimmed.find(']');
    line.kind = Kind::kSection;
    // With close at 3 in "[ab] x", two characters from index 1 are taken, giving "ab". Without a
    // closing bracket the rest of the line is the name.
    line.name = Trim(std::string_view(trimmed).substr(1, close == npos ? npos : close - 1));
    return line;
  }
  line.kind = Kind::kEntry;
  // The first '=' divides the line, so "a = b=c" has the key "a" and the value "b=c". A line
  // without one is a key with an empty value.
  size_t equals = trimmed.find('=');
  line.name = Trim(std::string_view(trimmed).substr(0, equals));
  if (equals != npos) line.value = Trim(std::string_view(trimmed).substr(equals + 1));
  return line;
}

// The code page is held by reference and must outlive the document.
IniDocument::IniDocument(const CodePage& codePage, std::string_view text) : codePage_(codePage) {
  size_t crlf = text.find("\r\n"), lf = text.find('\n');
  // The first line end decides for the whole document. In "a\nb\r\n" the lone LF at 1 comes before
  // the CR LF at 3, so LF is used; text without any line end keeps the CR LF default.
  if (lf != npos && (crlf == npos || lf < crlf)) lineEnd_ = "\n";
  size_t start = 0;
  // Text that ends in a line end adds no empty last line: "a\nb\n" makes two lines, since start
  // then equals the size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == npos ? npos : end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines_.push_back(Parse(std::string(raw)));
    if (end == npos) break;
    start = end + 1;
  }
}

std::string IniDocument::text() const {
  std::string out;
  // Raw lines hold no line end of their own, so one is added to each, the last included. A file
  // whose last line had none gains one when written.
  for (const auto& line : lines_) out += line.raw + lineEnd_;
  return out;
}

size_t IniDocument::findSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && codePage_.equalsNoCase(lines_[i].name, section)) return i;
  return npos;
}

size_t IniDocument::sectionEnd(size_t header) const {
  // Stops at the next header of whatever name, so a later section with the same name is not joined
  // to this one.
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
  return i;
}

size_t IniDocument::findKey(size_t header, std::string_view key) const {
  size_t end = sectionEnd(header);
  for (size_t i = header + 1; i < end; ++i)
    if (lines_[i].kind == Kind::kEntry && codePage_.equalsNoCase(lines_[i].name, key)) return i;
  return npos;
}

std::vector<std::string> IniDocument::sectionNames() const {
  std::vector<std::string> names;
  for (const auto& line : lines_)
    if (line.kind == Kind::kSection) {
      bool seen = false;
      // Names that differ only in case count as one, and the spelling met first is listed.
      for (const auto& name : names) seen = seen || codePage_.equalsNoCase(name, line.name);
      if (!seen) names.push_back(line.name);
    }
  return names;
}

bool IniDocument::hasSection(std::string_view section) const { return findSection(section) != npos; }

std::vector<std::string> IniDocument::keys(std::string_view section) const {
  std::vector<std::string> keys;
  size_t header = findSection(section);
  if (header == npos) return keys;
  // Duplicate keys are listed as often as they occur, unlike section names.
  for (size_t i = header + 1, end = sectionEnd(header); i < end; ++i)
    if (lines_[i].kind == Kind::kEntry) keys.push_back(lines_[i].name);
  return keys;
}

std::optional<std::string> IniDocument::value(std::string_view section, std::string_view key) const {
  size_t header = findSection(section);
  if (header == npos) return std::nullopt;
  size_t line = findKey(header, key);
  if (line == npos) return std::nullopt;
  // A key without '=' gives an empty string, not nullopt, so a caller does not fall back to its
  // default for it.
  return lines_[line].value;
}

std::vector<std::string> IniDocument::entries(std::string_view section) const {
  std::vector<std::string> out;
  size_t header = findSection(section);
  if (header == npos) return out;
  for (size_t i = header + 1, end = sectionEnd(header); i < end; ++i)
    if (lines_[i].kind == Kind::kEntry) out.push_back(Trim(lines_[i].raw));
  return out;
}

void IniDocument::setValue(std::string_view section, std::string_view key, std::string_view value) {
  std::string raw = std::string(key) + "=" + std::string(value);
  size_t header = findSection(section);
  if (header == npos) {
    lines_.push_back(Parse(SectionHeader(section)));
    lines_.push_back(Parse(raw));
    return;
  }
  size_t line = findKey(header, key);
  if (line != npos) {
    // The line keeps its place but takes the caller's spelling of the key, and spacing around the
    // old '=' is lost. Parsing it again keeps name and value in step with raw.
    lines_[line] = Parse(raw);
    return;
  }
  // After the section's last entry, so trailing blank lines stay between sections.
  size_t at = header + 1;
  // With the header at 0, an entry at 1, a blank line at 2 and the next header at 3, the new line
  // goes in at 2. A section without entries gets it right below its header.
  for (size_t i = header + 1, end = sectionEnd(header); i < end; ++i)
    if (lines_[i].kind == Kind::kEntry) at = i + 1;
  lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(at), Parse(raw));
}

bool IniDocument::removeKey(std::string_view section, std::string_view key) {
  size_t header = findSection(section);
  if (header == npos) return false;
  size_t line = findKey(header, key);
  if (line == npos) return false;
  // Just the first match goes; a duplicate further down in the section becomes the one that is
  // read.
  lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(line));
  return true;
}

bool IniDocument::removeSection(std::string_view section) {
  size_t header = findSection(section);
  if (header == npos) return false;
  // The range runs up to the next header, so comments and blank lines at the section's end go with
  // it.
  lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(header),
               lines_.begin() + static_cast<ptrdiff_t>(sectionEnd(header)));
  return true;
}

void IniDocument::replaceSection(std::string_view section, const std::vector<std::string>& entries) {
  std::vector<Line> body;
  for (const auto& entry : entries) body.push_back(Parse(entry));
  size_t header = findSection(section);
  if (header == npos) {
    lines_.push_back(Parse(SectionHeader(section)));
    lines_.insert(lines_.end(), body.begin(), body.end());
    return;
  }
  // Blank lines and comments at the end of the section stay where they are.
  size_t end = sectionEnd(header);
  // Starting at the header makes the erase range below empty when the section has no entries.
  size_t lastEntry = header;
  for (size_t i = header + 1; i < end; ++i)
    if (lines_[i].kind == Kind::kEntry) lastEntry = i;
  std::vector<Line> kept;
  for (size_t i = header + 1; i <= lastEntry; ++i)
    if (lines_[i].kind != Kind::kEntry && !Trim(lines_[i].raw).empty()) kept.push_back(lines_[i]);
  lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(header + 1), lines_.begin() + static_cast<ptrdiff_t>(lastEntry + 1));
  // Comments that stood between the old entries are gathered ahead of the new ones; blank lines
  // between them are dropped.
  kept.insert(kept.end(), body.begin(), body.end());
  lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(header + 1), kept.begin(), kept.end());
}

std::string ProfileFilePath(const Image& image, std::string_view fileName) {
  bool hasFolder = fileName.find_first_of("\\/:") != std::string_view::npos;
  if (!hasFolder) return image.profile().windowsDirectory + "\\" + std::string(fileName);
  // Index 0 is valid because a separator was found, so the name is not empty. "C:x.ini" counts as
  // full, while "sub\x.ini" is placed below the Windows directory.
  bool full = (fileName.size() >= 2 && fileName[1] == ':') || fileName[0] == '\\' || fileName[0] == '/';
  return full ? std::string(fileName) : image.profile().windowsDirectory + "\\" + std::string(fileName);
}

uint32_t GetPrivateProfileStringIn(Image& image, const char* section, const char* key, const char* defaultText,
                                   char* buffer, uint32_t bufferSize, const char* fileName) {
  if (!buffer || bufferSize == 0) return 0;
  std::string path, text;
  if (!LoadDocument(image, fileName, path, text)) text.clear();
  IniDocument document(CodePage::For(image.profile().ansiCodePage), text);
  // The section is tested before the key: a null section lists the sections even when a key is
  // given.
  if (!section) return CopyList(document.sectionNames(), buffer, bufferSize);
  if (!key) return CopyList(document.keys(section), buffer, bufferSize);
  if (auto value = document.value(section, key)) return CopyText(Unquote(*value), buffer, bufferSize);
  // The default loses its trailing spaces but keeps its quotes, unlike a value from the file.
  std::string fallback = defaultText ? defaultText : "";
  while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
  return CopyText(fallback, buffer, bufferSize);
}

uint32_t GetPrivateProfileSectionIn(Image& image, const char* section, char* buffer, uint32_t bufferSize,
                                    const char* fileName) {
  if (!buffer || bufferSize == 0) return 0;
  std::string path, text;
  if (!section || !LoadDocument(image, fileName, path, text)) text.clear();
  IniDocument document(CodePage::For(image.profile().ansiCodePage), text);
  return CopyList(section ? document.entries(section) : std::vector<std::string>{}, buffer, bufferSize);
}

bool WritePrivateProfileStringIn(Image& image, const char* section, const char* key, const char* text,
                                 const char* fileName) {
  if (!section) return !key && !text;  // all three null: flush the cache, which there is none of
  if (HasLineEnd(section) || HasLineEnd(key) || HasLineEnd(text)) return false;
  std::string path, content;
  if (!LoadDocument(image, fileName, path, content)) return false;
  IniDocument document(CodePage::For(image.profile().ansiCodePage), content);
  if (!key) {
    // Removing what is not there succeeds without touching the file, so no empty file is created
    // for it.
    if (!document.removeSection(section)) return true;
  } else if (!text) {
    if (!document.removeKey(section, key)) return true;
  } else {
    document.setValue(section, key, text);
  }
  return ReplaceFileContent(image, path, document.text());
}

bool WritePrivateProfileSectionIn(Image& image, const char* section, const char* entries, const char* fileName) {
  if (!section || HasLineEnd(section)) return false;
  // Each entry is checked by itself, because a search of the raw list would end at the first zero.
  // This comes before the load, so a refused list changes nothing.
  if (entries)
    for (const auto& entry : SplitEntries(entries))
      if (HasLineEnd(entry.c_str())) return false;
  std::string path, content;
  if (!LoadDocument(image, fileName, path, content)) return false;
  IniDocument document(CodePage::For(image.profile().ansiCodePage), content);
  if (!entries) {
    if (!document.removeSection(section)) return true;
  } else {
    // An empty list is not the same as null: it leaves the section's header in place, or creates
    // it, with no entries.
    document.replaceSection(section, SplitEntries(entries));
  }
  return ReplaceFileContent(image, path, document.text());
}

}  // namespace kv::image
