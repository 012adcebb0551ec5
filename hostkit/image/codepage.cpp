/*
 * Converts text between ANSI code pages, UTF-8 and UTF-16, and folds case for name comparison.
 * Callers get a shared page from For, and its lookup table is built through iconv the first time a
 * call cannot be answered without it. Single-byte pages then convert and fold by array and map
 * lookups, while multi-byte pages go through iconv on each call and fold by way of UTF-16.
 * Conversions between a page and UTF-8 pass through UTF-16, unless the text is ASCII that the page
 * shares or the page is itself UTF-8.
 */
#include "image/codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kv::image {

char16_t UpperUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c < 0xB5) return c;
  if (c == 0xB5) return 0x39C;
  // 0xF7 is the division sign, and subtracting 0x20 would turn it into the multiplication sign
  // 0xD7. 0xFF gets its own line because its capital, 0x178, lies outside this block.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Upper and lower case alternate here, and which parity is the capital changes from range to
  // range: 0x101 gives 0x100, but in the next range 0x13A gives 0x139. Units between the ranges,
  // such as 0x138, fall through unchanged.
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? c - 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  if (c == 0x192) return 0x191;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  // Final sigma shares its capital with the ordinary sigma 0x3C3, so both fold to 0x3A3.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3AC && c <= 0x3AF) {
    static const char16_t accented[] = {0x386, 0x388, 0x389, 0x38A};
    // These capitals have no common offset, hence the table: 0x3AD indexes entry 1 and gives
    // 0x388.
    return accented[c - 0x3AC];
  }
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0x490 && c <= 0x4BF) return (c & 1) ? c - 1 : c;
  return c;
}

// On false, out holds whatever was decoded before the malformed sequence, so callers must test the
// result before using it.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    uint8_t b = static_cast<uint8_t>(utf8[i]);
    uint32_t cp;
    size_t extra;
    if (b < 0x80) { cp = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
    else return false;
    // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end of
    // the text is refused before its missing bytes are read.
    if (extra > utf8.size() - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t t = static_cast<uint8_t>(utf8[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Overlong forms and surrogates are malformed.
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Beyond 0xFFFF a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, whose top ten
      // bits (0x3D) give 0xD83D and low ten bits (0x200) give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by a low one; a low one met on its own is refused below.
      // The pair 0xD83D 0xDE00 comes back as 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

namespace {

std::string IconvName(uint32_t number) {
  switch (number) {
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "CP" + std::to_string(number);
  }
}

// Opening a converter is the test itself; the descriptor is closed at once and nothing is
// converted.
bool IconvKnows(const std::string& name) {
  iconv_t cd = iconv_open("UTF-16LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

}  // namespace

// What probing the 256 bytes found out about a page, not changed once published. For a multi-byte
// page fromUnicode stays empty and conversions do not read toUnicode; only the flags and upper
// serve it.
struct CodePage::Table {
  bool singleByte = true;
  bool asciiSame = false;
  std::array<char16_t, 256> toUnicode{};
  std::unordered_map<char16_t, uint8_t> fromUnicode;
  std::array<uint8_t, 256> upper{};
};

namespace {

// 1252 is also what an unknown number falls back to, so iconv need not be
// asked about it; its lower half is ASCII, as is that of the byte-for-byte
// table made when iconv cannot convert it.
constexpr uint32_t kDefaultCodePage = 1252;

}  // namespace

const CodePage& CodePage::For(uint32_t number) {
  // The page last asked for answers without the lock: a process asks for its
  // image's page on every path it looks up. Only a page of its own number is
  // kept here, so each number keeps its one object.
  static std::atomic<const CodePage*> last{nullptr};
  if (const CodePage* page = last.load(std::memory_order_acquire); page != nullptr && page->number_ == number)
    return *page;
  static std::mutex mutex;
  static std::map<uint32_t, std::unique_ptr<CodePage>> pages;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = pages.find(number);
  if (known == pages.end()) {
    // A number iconv does not know answers with 1252, and is remembered so.
    uint32_t actual = number == kDefaultCodePage || IconvKnows(IconvName(number)) ? number : kDefaultCodePage;
    auto& page = pages[actual];
    if (!page) page.reset(new CodePage(actual));
    // The unknown number gets an object of its own whose number() answers 1252. As that differs
    // from the number asked for, it is not put in last, and later requests find it in the map
    // under the lock.
    if (actual != number) pages[number].reset(new CodePage(actual));
    known = pages.find(number);
  }
  const CodePage* page = known->second.get();
  if (page->number_ == number) last.store(page, std::memory_order_release);
  return *page;
}

CodePage::CodePage(uint32_t number)
    : number_(number), iconvName_(IconvName(number)), asciiKnown_(number == kDefaultCodePage) {}

CodePage::~CodePage() { delete table_.load(); }

const CodePage::Table& CodePage::table() const {
  // Checked once without the lock and again under it, so that threads arriving together build one
  // table. The mutex is shared by all pages, and nothing called during the build may come back to
  // table().
  if (const Table* built = table_.load(std::memory_order_acquire)) return *built;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (const Table* built = table_.load(std::memory_order_relaxed)) return *built;
  auto t = std::make_unique<Table>();
  // Probe each byte alone: a byte that needs a second one makes the code page
  // a multi-byte one (Shift-JIS, GBK...), handled through iconv per call.
  iconv_t cd = iconv_open("UTF-16LE", iconvName_.c_str());
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char16_t unit = 0;
    char* inPtr = &in;
    size_t inLeft = 1;
    char* outPtr = reinterpret_cast<char*>(&unit);
    size_t outLeft = sizeof(unit);
    // Puts the converter back in its initial state, so that a lead byte or failure from the
    // previous probe cannot colour this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // EINVAL is iconv's answer to an incomplete sequence, which marks a lead byte. Other errors
    // leave the page single-byte.
    if (r == static_cast<size_t>(-1) && errno == EINVAL) t->singleByte = false;
    // Bytes the code page leaves undefined map to the C1 control of the
    // same number, as Windows does for 0x81, 0x8D, 0x8F, 0x90, 0x9D of 1252.
    if (r == static_cast<size_t>(-1) || outLeft != 0) unit = static_cast<char16_t>(b);
    t->toUnicode[b] = unit;
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  // UTF-8 shares its lower half with ASCII by definition. Other multi-byte pages keep asciiSame
  // false, so even their plain ASCII text goes through iconv.
  if (number_ == 65001) {
    t->singleByte = false;
    t->asciiSame = true;
  }
  if (t->singleByte) {
    for (int b = 255; b >= 0; --b) t->fromUnicode[t->toUnicode[b]] = static_cast<uint8_t>(b);
    // A lower byte wins the reverse map, so an ASCII byte that maps to itself
    // is also what its character maps back to.
    t->asciiSame = true;
    for (int b = 0; b < 0x80; ++b) t->asciiSame = t->asciiSame && t->toUnicode[b] == static_cast<char16_t>(b);
    for (int b = 0; b < 256; ++b) {
      auto it = t->fromUnicode.find(UpperUnit(t->toUnicode[b]));
      // A capital the page lacks leaves the byte as it was. In 1252, byte 0xE9 folds to 0xC9 and
      // 0xFF to 0x9F (U+0178), but 0xB5 stays, since U+039C is not in the page.
      t->upper[b] = it == t->fromUnicode.end() ? static_cast<uint8_t>(b) : it->second;
    }
  } else {
    for (int b = 0; b < 256; ++b)
      t->upper[b] = (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 0x20) : static_cast<uint8_t>(b);
  }
  // The release store pairs with the acquire load at the top, so a reader that sees the pointer
  // sees a filled table. From here table_ owns it, and the destructor frees it.
  table_.store(t.release(), std::memory_order_release);
  return *table_.load(std::memory_order_relaxed);
}

char CodePage::tableUpper(char c) const { return static_cast<char>(table().upper[static_cast<uint8_t>(c)]); }

bool CodePage::tableSingleByte() const { return table().singleByte; }

bool CodePage::asciiSame() const { return asciiKnown_ || table().asciiSame; }

bool CodePage::convertMultiByte(const char* from, const char* to, std::string_view in,
                                std::string& out) const {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The whole input is converted in one call; output that outgrew this buffer would count as a
  // failure, with out left empty.
  std::string buffer(in.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || r > 0) return false;  // r > 0: lossy conversion
  buffer.resize(buffer.size() - outLeft);
  out = std::move(buffer);
  return true;
}

namespace {

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsAscii(std::u16string_view text) {
  for (char16_t unit : text)
    if (unit >= 0x80) return false;
  return true;
}

}  // namespace

bool CodePage::toUtf16(std::string_view ansi, std::u16string& out) const {
  out.clear();
  if (asciiKnown_ && IsAscii(ansi)) {
    out.assign(ansi.begin(), ansi.end());
    return true;
  }
  if (singleByte()) {
    const Table& t = table();
    out.reserve(ansi.size());
    // The cast to unsigned keeps bytes from 0x80 up from becoming negative indexes. Single-byte
    // text cannot fail to convert.
    for (char c : ansi) out.push_back(t.toUnicode[static_cast<uint8_t>(c)]);
    return true;
  }
  std::string bytes;
  if (!convertMultiByte(iconvName_.c_str(), "UTF-16LE", ansi, bytes)) return false;
  out.resize(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return true;
}

std::string CodePage::fromUtf16(std::u16string_view text, bool* usedDefault) const {
  if (usedDefault) *usedDefault = false;
  std::string out;
  if (asciiKnown_ && IsAscii(text)) {
    out.reserve(text.size());
    for (char16_t unit : text) out.push_back(static_cast<char>(unit));
    return out;
  }
  if (singleByte()) {
    const Table& t = table();
    out.reserve(text.size());
    for (char16_t unit : text) {
      auto it = t.fromUnicode.find(unit);
      if (it == t.fromUnicode.end()) {
        out.push_back('?');
        if (usedDefault) *usedDefault = true;
      } else {
        out.push_back(static_cast<char>(it->second));
      }
    }
    return out;
  }
  // Character by character, so one unshowable character costs only itself.
  for (size_t i = 0; i < text.size(); ++i) {
    // A high surrogate is sent together with the unit after it, because half a pair does not
    // convert alone. A pair the page cannot show costs one '?'.
    size_t units = (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
    std::string bytes(units * 2, '\0');
    for (size_t k = 0; k < units; ++k) {
      bytes[2 * k] = static_cast<char>(text[i + k] & 0xFF);
      bytes[2 * k + 1] = static_cast<char>(text[i + k] >> 8);
    }
    std::string piece;
    if (convertMultiByte("UTF-16LE", iconvName_.c_str(), bytes, piece)) {
      out += piece;
    } else {
      out.push_back('?');
      if (usedDefault) *usedDefault = true;
    }
    i += units - 1;
  }
  return out;
}

bool CodePage::toUtf8(std::string_view ansi, std::string& out) const {
  if (IsAscii(ansi) && asciiSame()) {
    out.assign(ansi);
    return true;
  }
  if (number_ == 65001) {
    // The UTF-16 result is thrown away; the conversion only proves the bytes well formed before
    // they are copied.
    std::u16string check;
    if (!Utf8ToUtf16(ansi, check)) return false;
    out.assign(ansi);
    return true;
  }
  std::u16string wide;
  return toUtf16(ansi, wide) && Utf16ToUtf8(wide, out);
}

bool CodePage::fromUtf8(std::string_view utf8, std::string& out) const {
  if (IsAscii(utf8) && asciiSame()) {
    out.assign(utf8);
    return true;
  }
  std::u16string wide;
  if (!Utf8ToUtf16(utf8, wide)) return false;
  if (number_ == 65001) {
    out.assign(utf8);
    return true;
  }
  bool lossy = false;
  // When this answers false for a character the page lacks, out still holds the text with '?' in
  // its place.
  out = fromUtf16(wide, &lossy);
  return !lossy;
}

std::string CodePage::upper(std::string_view ansi) const {
  if (singleByte()) {
    std::string out(ansi);
    for (char& c : out) c = upper(c);
    return out;
  }
  // Multi-byte text is folded as characters, because the second byte of a Shift-JIS character can
  // have the value of an ASCII letter. Text that does not decode has just its a-z bytes folded.
  std::u16string wide;
  if (!toUtf16(ansi, wide)) {
    std::string out(ansi);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return out;
  }
  for (char16_t& unit : wide) unit = UpperUnit(unit);
  return fromUtf16(wide);
}

bool CodePage::equalsNoCase(std::string_view a, std::string_view b) const {
  if (singleByte()) {
    // Single-byte folding keeps the length, so different sizes settle it. The multi-byte path
    // compares the folded strings, whose lengths may differ from the originals.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (upper(a[i]) != upper(b[i])) return false;
    return true;
  }
  return upper(a) == upper(b);
}

}  // namespace kv::image
