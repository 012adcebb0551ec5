// Heap, upper-casing and text conversion of the native runtime.
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/guarded.h"
#include "image/codepage.h"
#include "image/image.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace {

// Windows code page numbers with a meaning of their own.
constexpr uint32_t kCpAcp = 0, kCpOemCp = 1, kCpThreadAcp = 3;

// Looked up on each call, so the answer follows the current image. 1252, the Western European
// Windows code page, serves when there is none.
const kv::image::CodePage& ImageCodePage() {
  kv::image::Image* image = kv::image::Current();
  return kv::image::CodePage::For(image ? image->profile().ansiCodePage : 1252);
}

const kv::image::CodePage& CodePageFor(uint32_t number) {
  if (number == kCpAcp || number == kCpThreadAcp) return ImageCodePage();
  // The OEM code page is 437 whatever the image's ANSI code page is.
  if (number == kCpOemCp) return kv::image::CodePage::For(437);
  return kv::image::CodePage::For(number);
}

}  // namespace

extern "C" {

// malloc(0) may return null, which a caller would take for lack of memory; one byte avoids that.
KV_EXPORT void* mymalloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

// Zero counts and sizes become 1 for the same reason: 0 items of 8 bytes ask for 8 bytes.
KV_EXPORT void* mycalloc(size_t count, size_t size) {
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

// Takes blocks from both mymalloc and mycalloc; null is accepted.
KV_EXPORT void myfree(void* block) { std::free(block); }

KV_EXPORT char* mystrupr(char* text) {
  if (!text) return text;
  const kv::image::CodePage& codePage = ImageCodePage();
  if (codePage.singleByte()) {
    // One byte stays one byte here, so the text can be changed in place without allocating or
    // Guarded.
    for (char* p = text; *p; ++p) *p = codePage.upper(*p);
    return text;
  }
  // The failure value is the text itself, so the caller gets its string back even when the
  // conversion throws.
  return kv::image::Guarded<char*>(text, [&] {
    size_t length = std::strlen(text);
    std::string upper = codePage.upper(std::string_view(text, length));
    // The buffer is known to hold only the present length, so a result of another length is not
    // copied; then only a to z are raised.
    if (upper.size() == length) {
      std::memcpy(text, upper.data(), length);
    } else {
      for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 0x20);
    }
    return text;
  });
}

// Returns the number of UTF-16 units, or 0 on failure. With length -1, "ab" gives 3 because the
// zero is converted too; with an explicit length no terminator is added.
KV_EXPORT int32_t MultiByteToWideChar(uint32_t codePage, uint32_t /*flags*/, const char* text, int32_t length,
                                      char16_t* buffer, int32_t bufferSize) {
  if (!text || length < -1 || length == 0 || bufferSize < 0 || (bufferSize > 0 && !buffer)) return 0;
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    // -1: up to and with the terminating zero.
    size_t count = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    std::u16string wide;
    if (!CodePageFor(codePage).toUtf16(std::string_view(text, count), wide)) return 0;
    // A buffer size of 0 asks for the size needed and writes nothing.
    if (bufferSize == 0) return static_cast<int32_t>(wide.size());
    if (wide.size() > static_cast<size_t>(bufferSize)) return 0;  // too small: nothing usable
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
    return static_cast<int32_t>(wide.size());
  });
}

KV_EXPORT int32_t wxWideCharToMultiByte(uint32_t codePage, uint32_t /*flags*/, const char16_t* text, int32_t length,
                                        char* buffer, int32_t bufferSize, const char* defaultChar,
                                        int32_t* usedDefault) {
  // Cleared before the argument checks, so the flag is defined on the failure returns too.
  if (usedDefault) *usedDefault = 0;
  if (!text || length < -1 || length == 0 || bufferSize < 0 || (bufferSize > 0 && !buffer)) return 0;
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    size_t count = 0;
    if (length == -1) {
      while (text[count]) ++count;
      // The terminator is counted, and so converted and written like any other unit.
      ++count;
    } else {
      count = static_cast<size_t>(length);
    }
    bool lossy = false;
    std::string out = CodePageFor(codePage).fromUtf16(std::u16string_view(text, count), &lossy);
    if (lossy && defaultChar && *defaultChar && *defaultChar != '?') {
      // Re-run to put the caller's default character where '?' stood for a
      // missing one; a real '?' of the text stays.
      std::string fixed;
      for (size_t i = 0; i < count; ++i) {
        bool missing = false;
        std::string piece = CodePageFor(codePage).fromUtf16(std::u16string_view(text + i, 1), &missing);
        fixed += missing ? std::string(1, *defaultChar) : piece;
      }
      out = fixed;
    }
    // Set before the size checks, so a size query or a short buffer still reports the loss.
    if (usedDefault) *usedDefault = lossy ? 1 : 0;
    if (bufferSize == 0) return static_cast<int32_t>(out.size());
    if (out.size() > static_cast<size_t>(bufferSize)) return 0;
    std::memcpy(buffer, out.data(), out.size());
    return static_cast<int32_t>(out.size());
  });
}

}  // extern "C"
