// Profile (INI) files with the Win32 rules: sections and keys compare
// without regard to case, the first of duplicate sections or keys is the one
// read and changed, section reads give zero-terminated entries ended by a
// second zero, a section write replaces the section's lines (duplicate keys
// such as wininit.ini's NUL=... lines survive it), and everything the
// change does not touch (comments, blank lines, line ends) is kept.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "kelvorn/export.h"

namespace kv::image {

class CodePage;

class KV_EXPORT IniDocument {
 public:
  IniDocument(const CodePage& codePage, std::string_view text);

  // The whole file; line ends as the file had them (CR LF for a new file).
  std::string text() const;

  std::vector<std::string> sectionNames() const;
  bool hasSection(std::string_view section) const;
  // Keys of the first section of that name, in file order.
  std::vector<std::string> keys(std::string_view section) const;
  // The value of the first such key: blanks around it removed, quotes kept.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  // Entry lines of the section ("key=value", or the line when it has no '='),
  // comments and blank lines left out.
  std::vector<std::string> entries(std::string_view section) const;

  void setValue(std::string_view section, std::string_view key, std::string_view value);
  bool removeKey(std::string_view section, std::string_view key);
  bool removeSection(std::string_view section);
  // Replaces the lines of the section (created at the end when missing).
  void replaceSection(std::string_view section, const std::vector<std::string>& entries);

 private:
  enum class Kind { kOther, kSection, kEntry };
  struct Line {
    std::string raw;
    Kind kind = Kind::kOther;
    std::string name;   // section name or key, blanks removed
    std::string value;  // entry value, blanks removed
  };
  KV_INTERNAL static Line Parse(std::string raw);
  // Index of the header of the first section of that name, or npos.
  KV_INTERNAL size_t findSection(std::string_view section) const;
  // One past the last line of the section that starts at header.
  KV_INTERNAL size_t sectionEnd(size_t header) const;
  KV_INTERNAL size_t findKey(size_t header, std::string_view key) const;

  const CodePage& codePage_;
  std::vector<Line> lines_;
  std::string lineEnd_ = "\r\n";
};

// The file a profile call names: a bare name lives in the Windows directory.
KV_EXPORT std::string ProfileFilePath(const Image& image, std::string_view fileName);

// The Win32 profile calls on an image, with their buffer rules. A missing
// file reads as empty. Writes are staged (new file, flush, rename).
KV_EXPORT uint32_t GetPrivateProfileStringIn(Image& image, const char* section, const char* key,
                                             const char* defaultText, char* buffer, uint32_t bufferSize,
                                             const char* fileName);
KV_EXPORT uint32_t GetPrivateProfileSectionIn(Image& image, const char* section, char* buffer,
                                              uint32_t bufferSize, const char* fileName);
KV_EXPORT bool WritePrivateProfileStringIn(Image& image, const char* section, const char* key, const char* text,
                                           const char* fileName);
// entries: "k=v\0k2=v2\0\0"; null deletes the section.
KV_EXPORT bool WritePrivateProfileSectionIn(Image& image, const char* section, const char* entries,
                                            const char* fileName);

}  // namespace kv::image
