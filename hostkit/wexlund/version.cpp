// The OS version record and the two kernel32 procedures the Winlogon
// repairs look up, answered from the image's profile.
#include <cstdlib>
#include <cstring>

#include "image/codepage.h"
#include "image/image.h"
#include "image/guarded.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace {

constexpr uint32_t kOsVersionInfoWSize = 276;  // OSVERSIONINFOW, without the Ex fields

// Returns the current image's profile, or a default-constructed one when no image is set. The
// fallback is static so that the returned reference stays valid after the call.
const kv::image::Profile& ProfileOrDefault() {
  static const kv::image::Profile fallback;
  kv::image::Image* image = kv::image::Current();
  return image ? image->profile() : fallback;
}

uint32_t BuildNumber(const kv::image::Profile& profile) {
  // The older family keeps the version in the high word of the build number.
  if (profile.ntFamily()) return profile.buildNumber;
  // Version 4.10 build 2222 becomes 0x040A08AE: major in the top byte, minor in the next, and the
  // build cut to its low 16 bits so it can't spill into them.
  return (profile.majorVersion << 24) | (profile.minorVersion << 16) | (profile.buildNumber & 0xFFFF);
}

}  // namespace

extern "C" {

KV_EXPORT uint16_t wxGetVersionEx(WxOsVersionInfo* info) {
  // A larger size is accepted, but only the first 148 bytes are ever written; size itself is kept
  // across the clearing.
  if (!info || info->size < sizeof(WxOsVersionInfo)) return 0;
  const kv::image::Profile& profile = ProfileOrDefault();
  uint32_t size = info->size;
  std::memset(info, 0, sizeof(*info));
  info->size = size;
  info->majorVersion = profile.majorVersion;
  info->minorVersion = profile.minorVersion;
  info->buildNumber = BuildNumber(profile);
  info->platformId = static_cast<uint32_t>(profile.platformId);
  // Copies at most 127 bytes; the last byte, cleared above, remains the terminator.
  std::strncpy(info->csdVersion, profile.csdVersion.c_str(), sizeof(info->csdVersion) - 1);
  return 1;
}

KV_EXPORT int32_t GetVersionExW(WxOsVersionInfoExW* info) {
  // Exactly two sizes are accepted, 276 and 284, because the size decides below how much of the
  // caller's record may be written.
  if (!info || (info->size != sizeof(WxOsVersionInfoExW) && info->size != kOsVersionInfoWSize)) return 0;
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    const kv::image::Profile& profile = ProfileOrDefault();
    uint32_t size = info->size;
    // Clears the caller's stated size, not sizeof(*info): a 276-byte record would otherwise be
    // overrun by 8 bytes.
    std::memset(info, 0, size);
    info->size = size;
    info->majorVersion = profile.majorVersion;
    info->minorVersion = profile.minorVersion;
    info->buildNumber = BuildNumber(profile);
    info->platformId = static_cast<uint32_t>(profile.platformId);
    std::u16string csd;
    kv::image::CodePage::For(profile.ansiCodePage).toUtf16(profile.csdVersion, csd);
    // Caps the copy at 127 UTF-16 units, leaving the zeroed 128th as terminator.
    std::memcpy(info->csdVersion, csd.data(), std::min<size_t>(csd.size(), 127) * sizeof(char16_t));
    // The service pack, suite and product fields lie past byte 276, so they exist only in the
    // longer record.
    if (size == sizeof(WxOsVersionInfoExW)) {
      // "Service Pack 3" -> 3; other texts give 0.
      uint16_t major = 0;
      size_t digit = profile.csdVersion.find_first_of("0123456789");
      // rfind with position 0 tests only the start of the text, making this a prefix check. The
      // number is then read from the first digit and ends at the first character that isn't one.
      if (profile.csdVersion.rfind("Service Pack", 0) == 0 && digit != std::string::npos)
        major = static_cast<uint16_t>(std::strtoul(profile.csdVersion.c_str() + digit, nullptr, 10));
      info->servicePackMajor = major;
      info->suiteMask = profile.suiteMask;
      info->productType = profile.productType;
    }
    return 1;
  });
}

KV_EXPORT void GetNativeSystemInfo(WxSystemInfo* info) {
  if (!info) return;
  const kv::image::Profile& profile = ProfileOrDefault();
  std::memset(info, 0, sizeof(*info));
  info->processorArchitecture = profile.processorArchitecture;
  info->pageSize = profile.processorArchitecture == 6 ? 8192 : 4096;
  // Every architecture other than 0 (x86) gets the 64-bit address ceiling.
  bool wide = profile.processorArchitecture != 0;
  info->minimumApplicationAddress = reinterpret_cast<void*>(0x10000);
  info->maximumApplicationAddress = reinterpret_cast<void*>(wide ? 0x7FFFFFEFFFFull : 0x7FFEFFFFull);
  // Bit 0 stands for the single processor reported on the next line, so the two must change
  // together.
  info->activeProcessorMask = 1;
  info->numberOfProcessors = 1;
  switch (profile.processorArchitecture) {
    case 9: info->processorType = 8664; break;   // PROCESSOR_AMD_X8664
    case 6: info->processorType = 2200; break;   // PROCESSOR_INTEL_IA64
    case 12: info->processorType = 0; break;
    default: info->processorType = 586; break;   // PROCESSOR_INTEL_PENTIUM
  }
  info->allocationGranularity = 65536;
  info->processorLevel = 6;
}

}  // extern "C"
