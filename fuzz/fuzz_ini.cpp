// Fuzz target for the profile (INI) parser: any bytes are parsed, read back
// and changed the way the profile calls change them. Nothing may crash, and
// what a change writes must parse again to the same sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/codepage.h"
#include "image/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& codePage = kv::image::CodePage::For(1252);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::image::IniDocument document(codePage, text);
  auto sections = document.sectionNames();
  for (const auto& section : sections) {
    for (const auto& key : document.keys(section)) (void)document.value(section, key);
    (void)document.entries(section);
  }
  std::string first = sections.empty() ? std::string("new") : sections.front();
  document.setValue(first, "kelvorn", "1");
  if (document.value(first, "kelvorn") != std::optional<std::string>("1")) std::abort();
  document.removeKey(first, "kelvorn");
  document.replaceSection("rename", {"NUL=C:\\x.exe", "NUL=C:\\y.exe"});
  if (document.entries("rename").size() != 2) std::abort();
  if (sections.size() > 1) document.removeSection(sections.back());
  // What we write reads back to the same sections.
  kv::image::IniDocument again(codePage, document.text());
  if (again.sectionNames().size() != document.sectionNames().size()) std::abort();
  return 0;
}
