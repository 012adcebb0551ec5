// The profile (INI) calls over the image; WIN.INI for the two without a file.
#include <cstring>

#include "image/guarded.h"
#include "image/image.h"
#include "image/ini.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace {

constexpr const char* kWinIni = "win.ini";

// Copies what fits, ends it with a zero and returns the length without that zero: "abcdef" into 4
// bytes gives "abc" and 3. A null default counts as empty text.
uint32_t DefaultOnly(const char* defaultText, char* buffer, uint32_t bufferSize) {
  // Size 0 must leave here, because bufferSize - 1 below would wrap around.
  if (!buffer || bufferSize == 0) return 0;
  size_t n = defaultText ? std::min<size_t>(std::strlen(defaultText), bufferSize - 1) : 0;
  if (n) std::memcpy(buffer, defaultText, n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

}  // namespace

extern "C" {

KV_EXPORT uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
                                           char* buffer, uint32_t bufferSize, const char* fileName) {
  // The failure argument is evaluated before the work runs, so the buffer already holds an empty
  // string if the work throws early.
  return kv::image::Guarded<uint32_t>(DefaultOnly(nullptr, buffer, bufferSize), [&] {
    kv::image::Image* image = kv::image::Current();
    // As on Windows, a null section or key asks for a list of names. The default text is not a
    // name, so that list is empty without an image.
    if (!image) return DefaultOnly(section && key ? defaultText : nullptr, buffer, bufferSize);
    return kv::image::GetPrivateProfileStringIn(*image, section, key, defaultText, buffer, bufferSize, fileName);
  });
}

KV_EXPORT uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t bufferSize,
                                            const char* fileName) {
  return kv::image::Guarded<uint32_t>(0, [&]() -> uint32_t {
    kv::image::Image* image = kv::image::Current();
    if (!image) {
      // A section is a list of strings closed by an extra zero, so an empty one takes two bytes. A
      // smaller buffer is left as it was.
      if (buffer && bufferSize >= 2) buffer[0] = buffer[1] = '\0';
      return 0;
    }
    return kv::image::GetPrivateProfileSectionIn(*image, section, buffer, bufferSize, fileName);
  });
}

KV_EXPORT int32_t WritePrivateProfileString(const char* section, const char* key, const char* text,
                                            const char* fileName) {
  return kv::image::Guarded<int32_t>(0, [&] {
    kv::image::Image* image = kv::image::Current();
    // Without an image nothing is written and the call reports failure.
    return image && kv::image::WritePrivateProfileStringIn(*image, section, key, text, fileName) ? 1 : 0;
  });
}

// The entries are zero-terminated "key=value" strings with one more zero at the end, the form
// AppendWininitLine builds for the same image call.
KV_EXPORT int32_t WritePrivateProfileSection(const char* section, const char* entries, const char* fileName) {
  return kv::image::Guarded<int32_t>(0, [&] {
    kv::image::Image* image = kv::image::Current();
    return image && kv::image::WritePrivateProfileSectionIn(*image, section, entries, fileName) ? 1 : 0;
  });
}

KV_EXPORT uint32_t GetProfileString(const char* section, const char* key, const char* defaultText, char* buffer,
                                    uint32_t bufferSize) {
  // Going through the exported call brings its Guarded and its handling of a missing image along.
  return GetPrivateProfileString(section, key, defaultText, buffer, bufferSize, kWinIni);
}

KV_EXPORT int32_t WriteProfileString(const char* section, const char* key, const char* text) {
  return WritePrivateProfileString(section, key, text, kWinIni);
}

}  // extern "C"
