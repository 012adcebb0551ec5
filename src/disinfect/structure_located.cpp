// Structure-located hosts. Every cut is planned against the file length
// before the first write, so a resource size or a stored offset that lies
// leaves the file as it was instead of half cut, emptied or grown.
#include "disinfect/structure_located.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "disinfect/helpers.h"
#include "disinfect/pe_locators.h"
#include "scan/file_reader.h"
#include "scan/pe_file.h"

namespace kv::disinfect {
namespace {

constexpr FrameRules kPlainOpen{false, FailedRemoval::kOutFlag};
constexpr FrameRules kNormalAttributesFirst{true, FailedRemoval::kOutFlag};

// The file offset of an RVA or a virtual address, -1 when it maps nowhere.
int64_t FileOffset(uint32_t mapped) { return mapped == kv::scan::kNoFileOffset ? -1 : int64_t{mapped}; }

MzAt MzAtExactly(FileWrapObject* files, int32_t handle, int64_t position) {
  return CheckMzAt(files, handle, position, 2, 2);
}

// What "MZ" at a host start that passed its range check leads to; present
// leads on to the cut.
std::optional<Outcome> UnlessMz(MzAt mz, Outcome whenAbsent) {
  switch (mz) {
    case MzAt::kPresent:
      return std::nullopt;
    case MzAt::kAbsent:
      return whenAbsent;
    case MzAt::kReadFailed:
      break;
  }
  return Outcome::kDeclined;
}

// The inspection reads a failed header read as zero fields, and those can
// place the host outside the file or at bytes that are no program. A
// deletion cannot be undone, so the position it rests on is found a second
// time (again()) and must be the same.
template <typename Again>
Outcome Confirmed(Outcome verdict, int64_t position, Again again) {
  if (verdict != Outcome::kDelete) return verdict;
  return again() == position ? Outcome::kDelete : Outcome::kDeclined;
}

// ---- Resource hosts ----

// The host is the resource's data: size bytes at its RVA's file offset. A
// data position outside the file proves there is no host; a missing "MZ"
// there leads to whenNoMz. An RVA that maps nowhere proves nothing: the
// section walk answers a header it could not read the same way.
Outcome CutToResource(FileWrapObject* files, int32_t handle, int64_t length, const ResourceData& data,
                      Outcome whenNoMz) {
  auto locate = [&] { return FileOffset(kv::scan::RvaToFileOffset(files, handle, data.rva)); };
  const int64_t host = locate();
  if (host < 0) return Outcome::kDeclined;
  if (!InsideFile(host, length)) return Confirmed(Outcome::kDelete, host, locate);
  if (const auto stop = UnlessMz(MzAtExactly(files, handle, host), whenNoMz)) return Confirmed(*stop, host, locate);
  return CutToHost(files, handle, length, host, host + int64_t{data.size});
}

Outcome NamedResourceHost(FileWrapObject* files, int32_t handle, int64_t length, std::string_view name) {
  const std::optional<int64_t> table = ResourceTableOffset(files, handle, length);
  if (!table) return Outcome::kDeclined;
  const std::optional<ResourceData> data = FindNamedResourceData(files, handle, *table, name);
  if (!data) return Outcome::kDeclined;
  return CutToResource(files, handle, length, *data, Outcome::kDelete);
}

int32_t DisinfectByResourceName(const DisinfectContext& context, std::string_view name) {
  return RunOnKnownLength(context, kPlainOpen, [&](int32_t handle, int64_t length) {
    return NamedResourceHost(context.files, handle, length, name);
  });
}

// ---- Overlay hosts ----

enum class Layer : uint8_t {
  kNested,       // another image: strip up to it
  kHostOverlay,  // the host's own overlay: what is left is the host
  kReadFailed,
};

// What the overlay at start holds: a nested image at start or just after
// one zero byte (its start in *next), or the host's own data.
Layer NextLayer(FileWrapObject* files, int32_t handle, int64_t start, int64_t length, uint8_t firstByte,
                int64_t* next) {
  for (const int64_t candidate : {start, start + 1}) {
    if (candidate != start && firstByte != 0) break;
    const std::optional<bool> image = ImageStartsAt(files, handle, candidate, length);
    if (!image) return Layer::kReadFailed;
    if (*image) {
      *next = candidate;
      return Layer::kNested;
    }
  }
  return Layer::kHostOverlay;
}

Outcome PeelLayers(FileWrapObject* files, int32_t handle, int64_t length) {
  auto locate = [&] { return OverlayStart(files, handle); };
  int64_t start = locate();
  if (start <= 0) return Outcome::kDeclined;
  if (start >= length) return Confirmed(Outcome::kDelete, start, locate);
  if (const auto stop = UnlessMz(CheckMzAt(files, handle, start, 10, 10), Outcome::kDelete))
    return Confirmed(*stop, start, locate);

  int64_t current = length;
  for (int32_t layer = 1;; ++layer) {
    if (CutToHost(files, handle, current, start, current) != Outcome::kRepaired) return Outcome::kDeclined;
    current -= start;
    // No section end proves nothing: a failed header read looks the same.
    // Sections that end at or past the end of what is left carry no further
    // layer: what is left is the host.
    start = OverlayStart(files, handle);
    if (start <= 0) return Outcome::kDeclined;
    if (start >= current) return Outcome::kRepaired;
    uint8_t head[4] = {};
    const int64_t wanted = std::min<int64_t>(sizeof head, current - start);
    const int32_t got = ReadUpToAt(files, handle, start, head, sizeof head);
    // A read that comes short before the end of the file is a failed read.
    if (got < wanted) return Outcome::kDeclined;
    if (got < static_cast<int32_t>(sizeof head)) return Outcome::kRepaired;
    int64_t next = 0;
    const Layer found = NextLayer(files, handle, start, current, head[0], &next);
    if (found == Layer::kReadFailed) return Outcome::kDeclined;
    if (found == Layer::kHostOverlay) return Outcome::kRepaired;
    // More nested images than any worm makes: what is left is not known to be the host.
    if (layer == kMaxOverlayLayers) return Outcome::kDeclined;
    start = next;
  }
}

// ---- Entry-code members ----

struct CodeByte {
  uint8_t at;
  uint8_t value;
};

bool CodeMatches(const uint8_t* code, std::initializer_list<CodeByte> pattern) {
  for (const CodeByte& expected : pattern) {
    if (code[expected.at] != expected.value) return false;
  }
  return true;
}

constexpr int32_t kPointerCodeSize = 64;
constexpr int32_t kPointerAddressAt = 47;

Outcome FollowCodePointer(FileWrapObject* files, int32_t handle, int64_t length) {
  uint8_t code[kPointerCodeSize];
  const int64_t entry = FileOffset(kv::scan::EntryPointFileOffset(files, handle));
  if (!ReadExactAt(files, handle, entry, code, sizeof code)) return Outcome::kDeclined;
  if (!CodeMatches(code,
                   {{0, 0x55}, {1, 0x8B}, {43, 0x64}, {46, 0xA1}, {51, 0x89}, {52, 0x06}, {53, 0x8B}, {59, 0x33}}))
    return Outcome::kDeclined;
  auto locate = [&] { return FileOffset(kv::scan::VaToFileOffset(files, handle, kv::scan::Le32<kPointerAddressAt>(code))); };
  const int64_t pointer = locate();
  if (!InsideFile(pointer, length)) return Outcome::kDeclined;
  int32_t host = 0;
  if (!ReadInt32At(files, handle, pointer, &host)) return Outcome::kDeclined;
  if (host >= length) return Confirmed(Outcome::kDelete, pointer, locate);
  // 0 would name the worm's own header: stripping nothing must not pass for a repair.
  if (host <= 0) return Outcome::kDeclined;
  if (const auto stop = UnlessMz(MzAtExactly(files, handle, host), Outcome::kDelete))
    return Confirmed(*stop, pointer, locate);
  return CutToHost(files, handle, length, host, length);
}

constexpr int32_t kKeyedCodeSize = 32;
constexpr int32_t kMarkerSize = 24;
constexpr uint8_t kKeyedCodeStart[] = {0x55, 0x8B, 0xEC, 0x81, 0xEC, 0x14, 0x02, 0x00, 0x00};

Outcome CheckKeyedMarker(FileWrapObject* files, int32_t handle, int64_t length) {
  uint8_t code[kKeyedCodeSize];
  const int64_t entry = FileOffset(kv::scan::EntryPointFileOffset(files, handle));
  if (!ReadExactAt(files, handle, entry, code, sizeof code)) return Outcome::kDeclined;
  if (std::memcmp(code, kKeyedCodeStart, sizeof kKeyedCodeStart) != 0 || !CodeMatches(code, {{14, 0x80}, {15, 0xB0}}))
    return Outcome::kDeclined;
  const uint8_t key = code[20];
  const int64_t markerAt = FileOffset(kv::scan::VaToFileOffset(files, handle, kv::scan::Le32<16>(code)));
  if (markerAt <= 0 || markerAt > length) return Outcome::kDeclined;
  uint8_t marker[kMarkerSize];
  if (!ReadExactAt(files, handle, markerAt, marker, sizeof marker)) return Outcome::kDeclined;
  for (uint8_t& b : marker) b ^= key;

  auto locate = [&] { return OverlayStart(files, handle); };
  const int64_t overlay = locate();
  if (overlay <= 0) return Outcome::kDeclined;
  if (overlay + kMarkerSize >= length) return Confirmed(Outcome::kDelete, overlay, locate);
  uint8_t front[32];
  if (!ReadExactAt(files, handle, overlay, front, sizeof front)) return Outcome::kDeclined;
  if (std::memcmp(front, marker, sizeof marker) != 0) return Outcome::kDeclined;
  const int64_t host = overlay + kMarkerSize;
  if (const auto stop = UnlessMz(MzAtExactly(files, handle, host), Outcome::kDelete))
    return Confirmed(*stop, overlay, locate);
  return CutToHost(files, handle, length, host, length);
}

}  // namespace

int32_t DisinfectFirstResource(const DisinfectContext& context) {
  return RunOnKnownLength(context, kPlainOpen, [&](int32_t handle, int64_t length) {
    const std::optional<int64_t> table = ResourceTableOffset(context.files, handle, length);
    if (!table) return Outcome::kDeclined;
    const std::optional<ResourceData> data = FindFirstResourceData(context.files, handle, *table);
    if (!data) return Outcome::kDeclined;
    // This worm's first resource may be something else than a program: no "MZ" proves nothing.
    return CutToResource(context.files, handle, length, *data, Outcome::kDeclined);
  });
}

int32_t DisinfectNamedResourceHost(const DisinfectContext& context) {
  return DisinfectByResourceName(context, "MAINLY");
}

int32_t DisinfectHeadResourceHost(const DisinfectContext& context) { return DisinfectByResourceName(context, "HEAD"); }

int32_t DisinfectOverlayHost(const DisinfectContext& context) {
  return RunOnKnownLength(context, kNormalAttributesFirst, [&](int32_t handle, int64_t length) {
    auto locate = [&] { return OverlayStart(context.files, handle); };
    const int64_t start = locate();
    if (start <= 0) return Outcome::kDeclined;
    if (start >= length) return Confirmed(Outcome::kDelete, start, locate);
    if (const auto stop = UnlessMz(MzAtExactly(context.files, handle, start), Outcome::kDelete))
      return Confirmed(*stop, start, locate);
    return CutToHost(context.files, handle, length, start, length);
  });
}

int32_t DisinfectLayeredOverlay(const DisinfectContext& context) {
  return RunOnKnownLength(context, kPlainOpen,
                          [&](int32_t handle, int64_t length) { return PeelLayers(context.files, handle, length); });
}

int32_t DisinfectEntryCodePointer(const DisinfectContext& context) {
  return RunOnKnownLength(context, kPlainOpen, [&](int32_t handle, int64_t length) {
    return FollowCodePointer(context.files, handle, length);
  });
}

int32_t DisinfectEntryKeyedOverlay(const DisinfectContext& context) {
  return RunOnKnownLength(context, kPlainOpen, [&](int32_t handle, int64_t length) {
    return CheckKeyedMarker(context.files, handle, length);
  });
}

}  // namespace kv::disinfect
