#include "disinfect/host_offset.h"

#include <cstring>

#include "clean/dispatch_table.h"
#include "disinfect/helpers.h"
#include "disinfect/primitives.h"
#include "scan/byte_search.h"

namespace kv::disinfect {
namespace {

constexpr FrameRules kPlain{false, FailedRemoval::kOutFlag};
constexpr FrameRules kNormalAttributesFirst{true, FailedRemoval::kOutFlag};

bool InRange(int64_t offset, int32_t length) { return offset > 0 && offset < length; }

// Strip H, then keep the first (L - H) - trailer bytes.
Outcome StripAndCutTrailer(FileWrapObject* files, int32_t handle, int32_t length, int32_t host, int32_t trailer) {
  if (StripLeadingBytes(files, handle, host) == 0) return Outcome::kDeclined;
  return SetFileLength(files, handle, length - host - trailer, 1) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
}

Outcome StripAndKeep(FileWrapObject* files, int32_t handle, int32_t host, int32_t hostSize) {
  if (StripLeadingBytes(files, handle, host) == 0) return Outcome::kDeclined;
  return SetFileLength(files, handle, hostSize, 1) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
}

// The members that differ only in numbers.
enum class HostRead : uint8_t {
  kExact,      // fewer bytes than asked: 0
  kAtLeastOne  // none at all: 0
};

struct StoredOffsetMember {
  kv::clean::Cleaner cleaner;
  int32_t wormId;          // 0: every WormId of the member
  int32_t offsetFromEnd;   // H (or D) at L - offsetFromEnd; 0: at fixedOffset
  int32_t fixedOffset;
  bool storesHostLength;   // the value is the host length D, H = L - D - trailer
  bool negativeDeclines;   // a negative H fails its seek (0) instead of proving a pure worm
  int32_t hostBytes;       // read at H for the check
  HostRead hostRead;
  int32_t trailer;         // kept after the strip: L - H - trailer; -1 keeps everything
  bool normalAttributesFirst;
};

using kv::clean::Cleaner;

constexpr StoredOffsetMember kMembers[] = {
    {Cleaner::kDisinfectTrailerOffsetById, 2030, 28, 0, false, true, 4, HostRead::kExact, 28, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2482, 28, 0, false, true, 4, HostRead::kExact, 28, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2583, 28, 0, false, true, 4, HostRead::kExact, 28, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2337, 21, 0, false, true, 4, HostRead::kExact, 21, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2338, 26, 0, false, true, 4, HostRead::kExact, 26, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2404, 26, 0, false, true, 4, HostRead::kExact, 26, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2371, 22, 0, false, true, 4, HostRead::kExact, 22, false},
    {Cleaner::kDisinfectTrailerOffsetById, 2481, 14, 0, false, true, 4, HostRead::kExact, 14, false},
    {Cleaner::kDisinfectEightByteTrailer, 0, 8, 0, false, false, 10, HostRead::kAtLeastOne, 8, false},
    {Cleaner::kDisinfectFourByteTrailer, 0, 4, 0, false, false, 2, HostRead::kExact, 4, false},
    {Cleaner::kDisinfectTrailerOffsetBySize, 2503, 4, 0, false, false, 2, HostRead::kExact, 10, true},
    {Cleaner::kDisinfectTrailerOffsetBySize, 2516, 12, 0, false, false, 2, HostRead::kExact, 15, true},
    {Cleaner::kDisinfectTrailerOffsetBySize, 2570, 10, 0, false, false, 2, HostRead::kExact, 18, true},
    {Cleaner::kDisinfectTrailerOffsetBySize, 2581, 10, 0, false, false, 2, HostRead::kExact, 18, true},
    {Cleaner::kDisinfectHostLengthTrailer, 2473, 25, 0, true, false, 2, HostRead::kExact, 25, true},
    {Cleaner::kDisinfectHostLengthTrailer, 2475, 25, 0, true, false, 2, HostRead::kExact, 25, true},
    {Cleaner::kDisinfectHostLengthTrailer, 2477, 25, 0, true, false, 2, HostRead::kExact, 25, true},
    {Cleaner::kDisinfectHostLengthTrailer, 2558, 25, 0, true, false, 2, HostRead::kExact, 25, true},
    {Cleaner::kDisinfectHostLengthTrailer, 2542, 8, 0, true, false, 2, HostRead::kExact, 8, true},
    {Cleaner::kDisinfectHeaderOffset844, 0, 0, 844, false, false, 4096, HostRead::kAtLeastOne, -1, false},
};

const StoredOffsetMember* FindMember(Cleaner cleaner, int32_t wormId) {
  for (const StoredOffsetMember& member : kMembers) {
    if (member.cleaner == cleaner && (member.wormId == 0 || member.wormId == wormId)) return &member;
  }
  return nullptr;
}

int32_t RunStoredOffsetMember(const DisinfectContext& context, Cleaner cleaner) {
  const StoredOffsetMember* member = FindMember(cleaner, context.wormId);
  // A WormId the member has no numbers for: 0 before the file is opened.
  if (member == nullptr) return 0;
  FileWrapObject* files = context.files;
  const FrameRules rules = member->normalAttributesFirst ? kNormalAttributesFirst : kPlain;
  return RunDisinfector(context, rules, [&](int32_t handle, int32_t length) {
    const int64_t at = member->offsetFromEnd != 0 ? int64_t{length} - member->offsetFromEnd : member->fixedOffset;
    int32_t stored = 0;
    if (!ReadInt32At(files, handle, at, &stored)) return Outcome::kDeclined;
    const int64_t host =
        member->storesHostLength ? int64_t{length} - stored - member->trailer : int64_t{stored};
    if (host < 0 && member->negativeDeclines) return Outcome::kDeclined;
    if (!InRange(host, length)) return Outcome::kDelete;
    uint8_t bytes[4096] = {};
    const int32_t got = ReadUpToAt(files, handle, host, bytes, member->hostBytes);
    if (got < 0 || (member->hostRead == HostRead::kExact ? got != member->hostBytes : got < 1)) {
      return Outcome::kDeclined;
    }
    if (!StartsWithMz({bytes, static_cast<size_t>(got)})) return Outcome::kDelete;
    const auto hostStart = static_cast<int32_t>(host);
    if (member->trailer < 0) {
      return StripLeadingBytes(files, handle, hostStart) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
    }
    return StripAndCutTrailer(files, handle, length, hostStart, member->trailer);
  });
}

// One place of the worm's header that may hold the host offset.
bool ProbeHostOffset(FileWrapObject* files, int32_t handle, int32_t length, int32_t probe, int32_t* host) {
  int32_t stored = 0;
  if (!ReadInt32At(files, handle, probe, &stored)) return false;
  if (stored == length) {
    *host = stored;  // the worm recorded the end of the file: no host
    return true;
  }
  if (stored >= length || stored < 1) return false;
  uint8_t bytes[4096] = {};
  const int32_t got = ReadUpToAt(files, handle, stored, bytes, sizeof bytes);
  if (got < 2) return false;
  if (StartsWithMz({bytes, static_cast<size_t>(got)})) {
    *host = stored;
    return true;
  }
  const uint8_t mz[] = {'M', 'Z'};
  const int32_t at = kv::scan::FindBytes(bytes, got, mz, 2);
  if (at < 0) return false;
  *host = stored + at;
  return true;
}

// The host found by a distance stored back from a 25-byte trailer, with its
// PE signature checked, cut out; false on any failure.
bool CutBackDistanceHost(FileWrapObject* files, int32_t handle, int32_t length) {
  const int64_t trailer = int64_t{length} - 25;
  int32_t distance = 0;
  if (!ReadInt32At(files, handle, trailer, &distance) || !InRange(distance, length)) return false;
  const int64_t host = trailer - distance;
  if (!InRange(host, length)) return false;
  uint8_t header[100] = {};
  if (ReadUpToAt(files, handle, host, header, sizeof header) != 100 || !StartsWithMz({header, static_cast<size_t>(100)})) return false;
  int32_t peOffset = 0;
  std::memcpy(&peOffset, header + 60, 4);
  uint8_t pe[100] = {};
  if (ReadUpToAt(files, handle, host + peOffset, pe, sizeof pe) != 100) return false;
  if (std::memcmp(pe, "PE\0\0", 4) != 0) return false;
  if (SetFileLength(files, handle, static_cast<int32_t>(trailer), 1) == 0) return false;
  return StripLeadingBytes(files, handle, static_cast<int32_t>(host)) != 0;
}

}  // namespace

int32_t DisinfectTrailerOffsetById(const DisinfectContext& c) {
  return RunStoredOffsetMember(c, Cleaner::kDisinfectTrailerOffsetById);
}
int32_t DisinfectEightByteTrailer(const DisinfectContext& c) {
  return RunStoredOffsetMember(c, Cleaner::kDisinfectEightByteTrailer);
}
int32_t DisinfectFourByteTrailer(const DisinfectContext& c) {
  return RunStoredOffsetMember(c, Cleaner::kDisinfectFourByteTrailer);
}
int32_t DisinfectTrailerOffsetBySize(const DisinfectContext& c) {
  return RunStoredOffsetMember(c, Cleaner::kDisinfectTrailerOffsetBySize);
}
int32_t DisinfectHostLengthTrailer(const DisinfectContext& c) {
  return RunStoredOffsetMember(c, Cleaner::kDisinfectHostLengthTrailer);
}
int32_t DisinfectHeaderOffset844(const DisinfectContext& c) {
  return RunStoredOffsetMember(c, Cleaner::kDisinfectHeaderOffset844);
}

int32_t DisinfectMarkedEightByteTrailer(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kNormalAttributesFirst, [&](int32_t handle, int32_t length) {
    int32_t host = 0;
    uint32_t marker = 0;
    // An offset out of range is a read problem here, not proof of a pure worm.
    if (!ReadInt32At(files, handle, int64_t{length} - 8, &host) || !InRange(host, length)) return Outcome::kDeclined;
    if (!ReadInt32At(files, handle, int64_t{length} - 4, reinterpret_cast<int32_t*>(&marker)) ||
        marker != 0x55555555u) {
      return Outcome::kDeclined;
    }
    uint8_t bytes[2] = {};
    if (ReadUpToAt(files, handle, host, bytes, 2) != 2) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(2)})) return Outcome::kDelete;
    return StripAndCutTrailer(files, handle, length, host, 8);
  });
}

int32_t DisinfectTextMarkedTrailer(const DisinfectContext& context) {
  static constexpr char kMarker[] = "\x0DSyphilis No.1";  // 14 bytes
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    int32_t host = 0;
    if (!ReadInt32At(files, handle, int64_t{length} - 4, &host)) return Outcome::kDeclined;
    if (!InRange(host, length)) return Outcome::kDelete;
    uint8_t tail[16] = {};
    if (ReadUpToAt(files, handle, int64_t{length} - 20, tail, 16) != 16) return Outcome::kDeclined;
    if (std::memcmp(tail, kMarker, 14) != 0) return Outcome::kDeclined;
    uint8_t bytes[16] = {};
    if (ReadUpToAt(files, handle, host, bytes, 16) != 16) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(16)})) return Outcome::kDelete;
    return StripAndCutTrailer(files, handle, length, host, 20);
  });
}

namespace {

// H and the host size S stored side by side near the end.
Outcome OffsetAndSize(FileWrapObject* files, int32_t handle, int32_t length, int32_t hostFromEnd,
                      int32_t sizeFromEnd, int32_t hostBytes, HostRead hostRead) {
  int32_t host = 0;
  int32_t size = 0;
  if (!ReadInt32At(files, handle, int64_t{length} - hostFromEnd, &host)) return Outcome::kDeclined;
  if (!InRange(host, length)) return Outcome::kDelete;
  if (!ReadInt32At(files, handle, int64_t{length} - sizeFromEnd, &size)) return Outcome::kDeclined;
  if (!InRange(size, length)) return Outcome::kDelete;
  uint8_t bytes[10] = {};
  const int32_t got = ReadUpToAt(files, handle, host, bytes, hostBytes);
  if (got < 0 || (hostRead == HostRead::kExact ? got != hostBytes : got < 1)) return Outcome::kDeclined;
  if (!StartsWithMz({bytes, static_cast<size_t>(got)})) return Outcome::kDelete;
  return StripAndKeep(files, handle, host, size);
}

}  // namespace

int32_t DisinfectOffsetSizeTrailer19(const DisinfectContext& context) {
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    return OffsetAndSize(context.files, handle, length, 19, 15, 10, HostRead::kAtLeastOne);
  });
}

int32_t DisinfectOffsetSizeTrailer12(const DisinfectContext& context) {
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    return OffsetAndSize(context.files, handle, length, 12, 8, 4, HostRead::kExact);
  });
}

int32_t DisinfectPackerTrailer(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  int32_t length = 0;
  FileHandle handle(files, OpenInfectedFile(context, kPlain, &length));
  if (!handle.valid()) return 0;
  uint8_t tag[12] = {};
  if (ReadUpToAt(files, handle.get(), int64_t{length} - 24, tag, 12) != 12) return Conclude(context, &handle, kPlain, Outcome::kDeclined);
  const bool packed = std::memcmp(tag, "Mrak1pack", 9) == 0 || std::memcmp(tag, "Control\0k", 9) == 0;
  // A missing tag is the one deletion of this family reported by the result.
  if (!packed) return Conclude(context, &handle, FrameRules{false, FailedRemoval::kResult}, Outcome::kDelete);
  const Outcome outcome = [&] {
    int32_t host = 0;
    int32_t size = 0;
    if (!ReadInt32At(files, handle.get(), int64_t{length} - 8, &host) ||
        !ReadInt32At(files, handle.get(), int64_t{length} - 4, &size)) {
      return Outcome::kDeclined;
    }
    if (host <= 0 || size <= 0 || size >= length) return Outcome::kDelete;
    uint8_t bytes[2] = {};
    if (ReadUpToAt(files, handle.get(), host, bytes, 2) != 2) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(2)})) return Outcome::kDelete;
    if (int64_t{size} != int64_t{length} - (int64_t{host} + 24)) return Outcome::kDeclined;
    if (SetFileLength(files, handle.get(), length - 24, 1) == 0) return Outcome::kDeclined;
    return StripLeadingBytes(files, handle.get(), host) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
  }();
  return Conclude(context, &handle, kPlain, outcome);
}

int32_t DisinfectHeaderOffsetProbe(const DisinfectContext& context) {
  static constexpr int32_t kProbes[] = {48, 104, 144, 52};
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    int32_t host = 0;
    bool found = false;
    for (int32_t probe : kProbes) {
      if (ProbeHostOffset(files, handle, length, probe, &host)) {
        found = true;
        break;
      }
    }
    if (!found || host == length) return Outcome::kDelete;
    return StripLeadingBytes(files, handle, host) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
  });
}

int32_t DisinfectLocatorBlock(const DisinfectContext& context) {
  static constexpr int32_t kWormSize = 143872;  // 0x23200
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    if (length <= kWormSize) return Outcome::kDelete;
    int32_t locator = 0;
    if (!ReadInt32At(files, handle, int64_t{length} - 16, &locator)) return Outcome::kDeclined;
    if (locator == 0) {
      locator = kWormSize;
    } else if (!InRange(locator, length)) {
      return Outcome::kDelete;
    }
    int32_t size = 0;
    if (!ReadInt32At(files, handle, int64_t{locator} + 250, &size)) return Outcome::kDeclined;
    const int64_t host = int64_t{locator} + 254;
    if (size <= 0 || host + size >= length) return Outcome::kDeclined;
    return StripAndKeep(files, handle, static_cast<int32_t>(host), size);
  });
}

int32_t DisinfectBackDistanceTrailer(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    // This member deletes on every failure, a failed read or cut included.
    return CutBackDistanceHost(files, handle, length) ? Outcome::kRepaired : Outcome::kDelete;
  });
}

}  // namespace kv::disinfect
