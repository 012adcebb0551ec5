// Host-offset disinfectors. The trailer members are rows of one table read by
// one routine; the packer trailer, the header probe, the locator block and
// the back-distance trailer have mechanisms of their own. Every member plans
// the whole cut in 64 bits and checks it against the file length before the
// first write: a trailer that lies about the host never leaves a grown, empty
// or half-cut file behind a result of 1.
#include "disinfect/host_offset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "clean/dispatch_table.h"
#include "disinfect/helpers.h"
#include "scan/byte_search.h"
#include "scan/pe_file.h"

namespace kv::disinfect {
namespace {

using kv::clean::Cleaner;

constexpr FailedRemoval kOutFlag = FailedRemoval::kOutFlag;

// Where a row finds its numbers.
struct FromEnd {
  int32_t distance = 0;  // the value at L - distance; 0 when the row has none
};

enum class Marker : uint8_t {
  kNone,
  kFiveFives,     // 0x55555555 at L - 4
  kSyphilisText,  // 0x0D "Syphilis No.1" in the 16 bytes at L - 20
};

enum class Stored : uint8_t {
  kHostOffset,  // the value is H
  kHostLength,  // the value is the host length D; H = L - D - T
};

enum class SizeRead : uint8_t {
  kNone,
  kWithOffset,        // read together with H, before any check
  kAfterOffsetCheck,  // read only once H passed its range check
};

struct TrailerRow {
  Cleaner serves;
  std::array<int32_t, 4> wormIds;  // the variant's WormIds; all 0: any WormId
  bool normalAttributesFirst;
  Stored stored;
  int32_t fixedPosition;  // H at this file offset when > 0, instead of from the end
  FromEnd offsetAt;
  SizeRead sizeRead;
  FromEnd sizeAt;         // S: the host keeps S bytes from H
  int32_t trailer;        // T: without S the host ends at L - T
  Marker marker;
  Outcome offsetOutOfRange;
  // The by-WormId trailer proves a pure worm only by an H of 0 or at least
  // L; a negative H is a seek that cannot be made, so it declines.
  bool negativeOffsetDeclines;
  int32_t mzReadLength;   // bytes read at H for the "MZ" test, and how few are enough
  int32_t mzMinimum;
};

constexpr Outcome kDelete = Outcome::kDelete;
constexpr Outcome kDecline = Outcome::kDeclined;
constexpr std::array<int32_t, 4> kAnyWormId = {0, 0, 0, 0};

// clang-format off
constexpr TrailerRow kTrailerRows[] = {
  // serves                          wormIds                 attrs  stored                fixed  H at  size read                    S at  T   marker                  H out of range  neg.   MZ read
  {Cleaner::kDisinfectTrailerOffsetById,     {2030, 2482, 2583},     false, Stored::kHostOffset,  0,   {28}, SizeRead::kNone,             {0},  28, Marker::kNone,         kDelete, true,   4, 4},
  {Cleaner::kDisinfectTrailerOffsetById,     {2337},                 false, Stored::kHostOffset,  0,   {21}, SizeRead::kNone,             {0},  21, Marker::kNone,         kDelete, true,   4, 4},
  {Cleaner::kDisinfectTrailerOffsetById,     {2338, 2404},           false, Stored::kHostOffset,  0,   {26}, SizeRead::kNone,             {0},  26, Marker::kNone,         kDelete, true,   4, 4},
  {Cleaner::kDisinfectTrailerOffsetById,     {2371},                 false, Stored::kHostOffset,  0,   {22}, SizeRead::kNone,             {0},  22, Marker::kNone,         kDelete, true,   4, 4},
  {Cleaner::kDisinfectTrailerOffsetById,     {2481},                 false, Stored::kHostOffset,  0,   {14}, SizeRead::kNone,             {0},  14, Marker::kNone,         kDelete, true,   4, 4},
  {Cleaner::kDisinfectEightByteTrailer,      kAnyWormId,             false, Stored::kHostOffset,  0,    {8}, SizeRead::kNone,             {0},   8, Marker::kNone,         kDelete, false, 10, 1},
  {Cleaner::kDisinfectFourByteTrailer,       kAnyWormId,             false, Stored::kHostOffset,  0,    {4}, SizeRead::kNone,             {0},   4, Marker::kNone,         kDelete, false,  2, 2},
  {Cleaner::kDisinfectTrailerOffsetBySize,   {2503},                 true,  Stored::kHostOffset,  0,    {4}, SizeRead::kNone,             {0},  10, Marker::kNone,         kDelete, false,  2, 2},
  {Cleaner::kDisinfectTrailerOffsetBySize,   {2516},                 true,  Stored::kHostOffset,  0,   {12}, SizeRead::kNone,             {0},  15, Marker::kNone,         kDelete, false,  2, 2},
  {Cleaner::kDisinfectTrailerOffsetBySize,   {2570, 2581},           true,  Stored::kHostOffset,  0,   {10}, SizeRead::kNone,             {0},  18, Marker::kNone,         kDelete, false,  2, 2},
  {Cleaner::kDisinfectMarkedEightByteTrailer, kAnyWormId,            true,  Stored::kHostOffset,  0,    {8}, SizeRead::kNone,             {0},   8, Marker::kFiveFives,    kDecline, false, 2, 2},
  {Cleaner::kDisinfectTextMarkedTrailer,     kAnyWormId,             false, Stored::kHostOffset,  0,    {4}, SizeRead::kNone,             {0},  20, Marker::kSyphilisText, kDelete, false, 16, 16},
  {Cleaner::kDisinfectOffsetSizeTrailer19,   kAnyWormId,             false, Stored::kHostOffset,  0,   {19}, SizeRead::kAfterOffsetCheck, {15},  0, Marker::kNone,         kDelete, false, 10, 1},
  {Cleaner::kDisinfectOffsetSizeTrailer12,   kAnyWormId,             false, Stored::kHostOffset,  0,   {12}, SizeRead::kWithOffset,       {8},   0, Marker::kNone,         kDelete, false,  4, 4},
  {Cleaner::kDisinfectHostLengthTrailer,     {2473, 2475, 2477, 2558}, true, Stored::kHostLength, 0,   {25}, SizeRead::kNone,             {0},  25, Marker::kNone,         kDelete, false,  2, 2},
  {Cleaner::kDisinfectHostLengthTrailer,     {2542},                 true,  Stored::kHostLength,  0,    {8}, SizeRead::kNone,             {0},   8, Marker::kNone,         kDelete, false,  2, 2},
  {Cleaner::kDisinfectHeaderOffset844,       kAnyWormId,             false, Stored::kHostOffset, 844,   {0}, SizeRead::kNone,             {0},   0, Marker::kNone,         kDelete, false, 4096, 1},
};
// clang-format on

constexpr uint32_t kFiveFives = 0x55555555;
constexpr uint8_t kSyphilisText[14] = {0x0D, 'S', 'y', 'p', 'h', 'i', 'l', 'i', 's', ' ', 'N', 'o', '.', '1'};

bool ServesWormId(const TrailerRow& row, int32_t wormId) {
  if (row.wormIds == kAnyWormId) return true;
  for (const int32_t id : row.wormIds) {
    if (id != 0 && id == wormId) return true;
  }
  return false;
}

const TrailerRow* FindTrailerRow(Cleaner member, int32_t wormId) {
  for (const TrailerRow& row : kTrailerRows) {
    if (row.serves == member && ServesWormId(row, wormId)) return &row;
  }
  return nullptr;
}

// The outcome of an "MZ" test at a host start that passed its range check.
Outcome HostCheck(MzAt mz) {
  switch (mz) {
    case MzAt::kPresent:
      return Outcome::kRepaired;  // the caller goes on to cut
    case MzAt::kAbsent:
      return Outcome::kDelete;
    case MzAt::kReadFailed:
      break;
  }
  return Outcome::kDeclined;
}

Outcome RunTrailerRow(const TrailerRow& row, FileWrapObject* files, int32_t handle, int64_t length) {
  int32_t stored = 0;
  const int64_t storedAt = row.fixedPosition > 0 ? row.fixedPosition : length - row.offsetAt.distance;
  if (!ReadInt32At(files, handle, storedAt, &stored)) return Outcome::kDeclined;

  int32_t size = 0;
  if (row.sizeRead == SizeRead::kWithOffset &&
      !ReadInt32At(files, handle, length - row.sizeAt.distance, &size)) {
    return Outcome::kDeclined;
  }
  int32_t marker = 0;
  if (row.marker == Marker::kFiveFives && !ReadInt32At(files, handle, length - 4, &marker)) {
    return Outcome::kDeclined;
  }

  const int64_t host = row.stored == Stored::kHostLength ? length - stored - row.trailer : stored;
  if (host < 0 && row.negativeOffsetDeclines) return Outcome::kDeclined;
  if (!InsideFile(host, length)) return row.offsetOutOfRange;

  if (row.marker == Marker::kFiveFives && static_cast<uint32_t>(marker) != kFiveFives) return Outcome::kDeclined;
  if (row.marker == Marker::kSyphilisText) {
    uint8_t text[16] = {};
    if (!ReadExactAt(files, handle, length - 20, text, sizeof text)) return Outcome::kDeclined;
    if (std::memcmp(text, kSyphilisText, sizeof kSyphilisText) != 0) return Outcome::kDeclined;
  }
  if (row.sizeRead == SizeRead::kAfterOffsetCheck &&
      !ReadInt32At(files, handle, length - row.sizeAt.distance, &size)) {
    return Outcome::kDeclined;
  }
  if (row.sizeRead != SizeRead::kNone && !InsideFile(size, length)) return Outcome::kDelete;

  const Outcome mz = HostCheck(CheckMzAt(files, handle, host, row.mzReadLength, row.mzMinimum));
  if (mz != Outcome::kRepaired) return mz;

  const int64_t end = row.sizeRead != SizeRead::kNone ? host + size : length - row.trailer;
  return CutToHost(files, handle, length, host, end);
}

int32_t DisinfectByTrailerRow(Cleaner member, const DisinfectContext& context) {
  const TrailerRow* row = FindTrailerRow(member, context.wormId);
  if (row == nullptr) {
    if (context.outFlag != nullptr) *context.outFlag = 0;
    return 0;
  }
  return RunOnKnownLength(context, FrameRules{row->normalAttributesFirst, kOutFlag},
                          [&](int32_t handle, int64_t length) {
                            return RunTrailerRow(*row, context.files, handle, length);
                          });
}

// ---- The packer trailer ----

constexpr int32_t kPackerTrailer = 24;
constexpr uint8_t kMrakTag[9] = {'M', 'r', 'a', 'k', '1', 'p', 'a', 'c', 'k'};
constexpr uint8_t kControlTag[9] = {'C', 'o', 'n', 't', 'r', 'o', 'l', 0, 'k'};

struct Decision {
  Outcome outcome;
  FailedRemoval removal;
};

Decision PackerTrailer(FileWrapObject* files, int32_t handle, int64_t length) {
  uint8_t tag[12] = {};
  if (!ReadExactAt(files, handle, length - kPackerTrailer, tag, sizeof tag)) return {Outcome::kDeclined, kOutFlag};
  if (std::memcmp(tag, kMrakTag, sizeof kMrakTag) != 0 && std::memcmp(tag, kControlTag, sizeof kControlTag) != 0) {
    return {Outcome::kDelete, FailedRemoval::kResult};
  }
  int32_t host = 0;
  int32_t size = 0;
  if (!ReadInt32At(files, handle, length - 8, &host) || !ReadInt32At(files, handle, length - 4, &size)) {
    return {Outcome::kDeclined, kOutFlag};
  }
  if (host <= 0 || size <= 0 || size >= length) return {Outcome::kDelete, kOutFlag};
  const Outcome mz = HostCheck(CheckMzAt(files, handle, host, 2, 2));
  if (mz != Outcome::kRepaired) return {mz, kOutFlag};
  // The size must fill the whole space between the host start and the trailer.
  if (int64_t{size} != length - (int64_t{host} + kPackerTrailer)) return {Outcome::kDeclined, kOutFlag};
  return {CutToHost(files, handle, length, host, length - kPackerTrailer), kOutFlag};
}

// ---- The header probe ----

constexpr int32_t kProbeOffsets[] = {48, 104, 144, 52};
constexpr int32_t kProbeRead = 4096;

enum class Probe : uint8_t { kFound, kFailed, kReadFailed };

struct ProbeAnswer {
  Probe probe;
  int64_t host;
};

// One place of the worm's header. A failed seek or read is not a failed probe:
// it says nothing about the file, so the member declines.
ProbeAnswer ProbeHostOffset(FileWrapObject* files, int32_t handle, int64_t length, int32_t probeOffset) {
  int32_t stored = 0;
  if (!ReadInt32At(files, handle, probeOffset, &stored)) return {Probe::kReadFailed, 0};
  if (stored == length) return {Probe::kFound, stored};  // the worm records the end of the file: no host
  if (!InsideFile(stored, length)) return {Probe::kFailed, 0};
  std::array<uint8_t, kProbeRead> bytes{};
  const int32_t got = ReadUpToAt(files, handle, stored, bytes.data(), kProbeRead);
  // The stored offset lies inside the file, so fewer bytes than the file
  // holds from there is a read that went wrong, not a short host.
  if (got < 0 || got < std::min<int64_t>(kProbeRead, length - stored)) return {Probe::kReadFailed, 0};
  if (got < 2) return {Probe::kFailed, 0};
  if (StartsWithMz(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(got)))) return {Probe::kFound, stored};
  static constexpr uint8_t kMz[2] = {'M', 'Z'};
  const int32_t at = kv::scan::FindBytes(bytes.data(), got, kMz, 2);
  if (at < 0) return {Probe::kFailed, 0};
  return {Probe::kFound, int64_t{stored} + at};
}

Outcome HeaderOffsetProbe(FileWrapObject* files, int32_t handle, int64_t length) {
  for (const int32_t probeOffset : kProbeOffsets) {
    const ProbeAnswer answer = ProbeHostOffset(files, handle, length, probeOffset);
    if (answer.probe == Probe::kReadFailed) return Outcome::kDeclined;
    if (answer.probe == Probe::kFailed) continue;
    if (answer.host == length) return Outcome::kDelete;
    return CutToHost(files, handle, length, answer.host, length);
  }
  return Outcome::kDelete;
}

// ---- The locator block ----

constexpr int64_t kLocatorWormSize = 143872;  // 0x23200
constexpr int64_t kLocatorSizeAt = 250;
constexpr int64_t kLocatorHostAt = 254;

Outcome LocatorBlock(FileWrapObject* files, int32_t handle, int64_t length) {
  if (length <= kLocatorWormSize) return Outcome::kDelete;
  int32_t stored = 0;
  if (!ReadInt32At(files, handle, length - 16, &stored)) return Outcome::kDeclined;
  int64_t locator = 0;
  if (InsideFile(stored, length)) {
    locator = stored;
  } else if (stored == 0) {
    locator = kLocatorWormSize;
  } else {
    return Outcome::kDelete;
  }
  int32_t size = 0;
  if (!ReadInt32At(files, handle, locator + kLocatorSizeAt, &size)) return Outcome::kDeclined;
  const int64_t host = locator + kLocatorHostAt;
  if (size <= 0 || host + size >= length) return Outcome::kDeclined;
  return CutToHost(files, handle, length, host, host + size);
}

// ---- The back-distance trailer ----

constexpr int32_t kBackDistanceTrailer = 25;
constexpr int32_t kHeaderRead = 100;

// Outcome::kDelete when what was read proves there is no host; a read or a
// cut that fails declines instead, so an I/O error never deletes a file.
Outcome CutBackDistanceHost(FileWrapObject* files, int32_t handle, int64_t length) {
  const int64_t trailer = length - kBackDistanceTrailer;
  int32_t distance = 0;
  if (!ReadInt32At(files, handle, trailer, &distance)) return Outcome::kDeclined;
  if (!InsideFile(distance, length)) return Outcome::kDelete;
  const int64_t host = trailer - distance;
  if (!InsideFile(host, length)) return Outcome::kDelete;

  uint8_t header[kHeaderRead] = {};
  if (!ReadExactAt(files, handle, host, header, kHeaderRead)) return Outcome::kDeclined;
  if (!StartsWithMz(header)) return Outcome::kDelete;
  int32_t peOffset = 0;
  LoadInt32(header, kv::scan::kDosNewHeaderOffsetField, &peOffset);
  const int64_t peAt = host + peOffset;
  if (peAt < 0 || peAt >= length) return Outcome::kDelete;
  uint8_t pe[kHeaderRead] = {};
  if (!ReadExactAt(files, handle, peAt, pe, kHeaderRead)) return Outcome::kDeclined;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return Outcome::kDelete;
  return CutToHost(files, handle, length, host, trailer);
}

}  // namespace

int32_t DisinfectTrailerOffsetById(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectTrailerOffsetById, context);
}
int32_t DisinfectEightByteTrailer(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectEightByteTrailer, context);
}
int32_t DisinfectFourByteTrailer(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectFourByteTrailer, context);
}
int32_t DisinfectTrailerOffsetBySize(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectTrailerOffsetBySize, context);
}
int32_t DisinfectMarkedEightByteTrailer(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectMarkedEightByteTrailer, context);
}
int32_t DisinfectTextMarkedTrailer(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectTextMarkedTrailer, context);
}
int32_t DisinfectOffsetSizeTrailer19(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectOffsetSizeTrailer19, context);
}
int32_t DisinfectOffsetSizeTrailer12(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectOffsetSizeTrailer12, context);
}
int32_t DisinfectHostLengthTrailer(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectHostLengthTrailer, context);
}
int32_t DisinfectHeaderOffset844(const DisinfectContext& context) {
  return DisinfectByTrailerRow(Cleaner::kDisinfectHeaderOffset844, context);
}

int32_t DisinfectPackerTrailer(const DisinfectContext& context) {
  int32_t length32 = 0;
  FileHandle handle(context.files, OpenInfectedFile(context, FrameRules{false, kOutFlag}, &length32));
  if (!handle.valid()) return 0;
  const Decision decision = length32 < 0 ? Decision{Outcome::kDeclined, kOutFlag}
                                         : PackerTrailer(context.files, handle.get(), length32);
  return Conclude(context, &handle, FrameRules{false, decision.removal}, decision.outcome);
}

int32_t DisinfectHeaderOffsetProbe(const DisinfectContext& context) {
  return RunOnKnownLength(context, FrameRules{false, kOutFlag}, [&](int32_t handle, int64_t length) {
    return HeaderOffsetProbe(context.files, handle, length);
  });
}

int32_t DisinfectLocatorBlock(const DisinfectContext& context) {
  return RunOnKnownLength(context, FrameRules{false, kOutFlag}, [&](int32_t handle, int64_t length) {
    return LocatorBlock(context.files, handle, length);
  });
}

int32_t DisinfectBackDistanceTrailer(const DisinfectContext& context) {
  return RunOnKnownLength(context, FrameRules{false, kOutFlag}, [&](int32_t handle, int64_t length) {
    return CutBackDistanceHost(context.files, handle, length);
  });
}

}  // namespace kv::disinfect
