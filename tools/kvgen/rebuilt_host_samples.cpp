/*
 * Builds infected files together with the exact bytes a repair must give back, for two ways of
 * hiding a host. In the first the host moves to a companion file with its long zero runs squeezed
 * out; in the second it is encoded and appended to a PE file behind a marker. InfectRebuiltHost
 * ties it together: it makes a seeded host, passes it to SqueezeZeroRuns or EncryptedOverlayWorm
 * and keeps the untouched host as the expected result. Everything follows from the WormId and
 * fixed seeds, so repeated calls give identical bytes.
 */
#include "rebuilt_host_samples.h"

#include <cstring>
#include <string_view>

#include "pe_builder.h"

namespace kv::kvgen {
namespace {

constexpr std::string_view kDosText = "This program cannot be run in DOS mode";
constexpr std::string_view kMarker = "-=supernatural=-";
constexpr size_t kOverlayBlock = 4096;
constexpr size_t kPaddingSize = 7;

// Seeded bytes with no zero among them, so that every zero run is placed.
Bytes NonZeroBytes(size_t size, uint32_t seed) {
  // The xorshift steps below would stay at zero forever if they started there; the added constant
  // keeps seed 0 from doing so.
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  Bytes bytes(size);
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<uint8_t>(state >> 11);
    if (b == 0) b = 1;
  }
  return bytes;
}

// Writes little-endian and grows the buffer when the value ends past it, so writing at size()
// appends.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put(Bytes& bytes, size_t at, std::initializer_list<uint8_t> values) {
  if (bytes.size() < at + values.size()) bytes.resize(at + values.size());
  for (const uint8_t value : values) bytes[at++] = value;
}

void PutText(Bytes& bytes, size_t at, std::string_view text) {
  if (bytes.size() < at + text.size()) bytes.resize(at + text.size());
  std::memcpy(bytes.data() + at, text.data(), text.size());
}

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// A worm's own program: "MZ", then bytes with neither zero nor '-' (so no
// marker), no "MZ" after the first.
Bytes WormProgram(size_t size, uint32_t seed) {
  // The seed is altered so that a worm and a host made from the same WormId do not share their
  // bytes.
  Bytes bytes = NonZeroBytes(size, seed ^ 0x5EED);
  for (uint8_t& b : bytes) {
    if (b == '-' || b == 'M') b = 'w';
  }
  // Must follow the loop, which would turn this 'M' into 'w'.
  if (size >= 2) bytes[0] = 'M', bytes[1] = 'Z';
  return bytes;
}

// Cuts at the last dot: "prog.exe" gives "prog", "a.b.exe" gives "a.b", and a name without a dot
// comes back whole.
std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// ---- The worm's code, at fixed places of its CODE section ----

constexpr uint32_t kCodeVa = 0x1000;
constexpr uint32_t kCodeRaw = 0x400;
constexpr uint32_t kCodeSize = 0x4800;
constexpr uint32_t kEntryRva = 0x5000;
constexpr uint32_t kAllocatorRva = 0x2000;  // the routine the entry calls
constexpr uint32_t kDecoderRva = 0x1800;    // the loop the routine calls
constexpr uint32_t kHeaderOffset = 0x80;

// Valid inside the CODE section only: the entry at RVA 0x5000 lies at file offset 0x4400.
uint32_t FileOffsetOf(uint32_t rva) { return rva - kCodeVa + kCodeRaw; }

// A backward call's 32-bit distance from the end of the call at `from`.
uint32_t CallDistance(uint32_t from, uint32_t to) { return to - (from + 5); }

Bytes EntryCode(bool matches) {
  Bytes code(96, 0x90);
  Put(code, 0, {0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xF0, 0xB8, 0x00, 0x00, 0x40, 0x00});
  Put(code, 11, {0xE8});
  // The distance wraps modulo 2^32: the call at 0x500B to 0x1000 stores 0x1000 - 0x5010 =
  // 0xFFFFBFF0.
  Put32(code, 12, CallDistance(kEntryRva + 11, kCodeVa));
  Put(code, 16, {0xE8});
  Put32(code, 17, CallDistance(kEntryRva + 16, kCodeVa));
  // A test and a six-byte conditional jump, which ends at offset 29. Its distance 0x10 has to
  // agree with target below, 45.
  Put(code, 21, {0x84, 0xC0, 0x0F, 0x84, 0x10, 0x00, 0x00, 0x00});
  // The jump's target, 0x10 past the jump: three calls, the third into the
  // allocating routine.
  const uint32_t target = 29 + 0x10;
  Put(code, target, {0xE8});
  Put32(code, target + 1, CallDistance(kEntryRva + target, kCodeVa));
  Put(code, target + 5, {0xE8});
  Put32(code, target + 6, CallDistance(kEntryRva + target + 5, kCodeVa));
  Put(code, target + 10, {0xE8});
  Put32(code, target + 11, CallDistance(kEntryRva + target + 10, kAllocatorRva));
  Put(code, target + 15, {0x6A, 0x00, 0xE8});
  Put32(code, target + 18, CallDistance(kEntryRva + target + 17, kCodeVa));
  Put(code, target + 22, {0xC3});
  // Changes the first byte alone, so the calls and the jump keep their places in a near miss.
  if (!matches) code[0] = 0x90;
  return code;
}

Bytes AllocatorCode() {
  Bytes code(48, 0x90);
  Put(code, 0, {0x6A, 0x04, 0x68, 0x00, 0x30, 0x00, 0x00, 0x6A, 0x10, 0x6A, 0x00, 0xE8});
  Put32(code, 12, CallDistance(kAllocatorRva + 11, kCodeVa));
  Put(code, 20, {0xB9, 0x40, 0x00, 0x00, 0x00, 0xE8});
  Put32(code, 26, CallDistance(kAllocatorRva + 25, kDecoderRva));
  Put(code, 30, {0xC3});
  return code;
}

// A loop over EDX bytes at EAX that subtracts, then XORs, the reverse of the encoding in
// EncryptedOverlayWorm. Both jumps depend on the byte count: 0x0A skips from offset 5 to the
// return at 15, and 0xF6 goes back from 15 to 5.
Bytes DecoderCode(OverlayKeys keys) {
  Bytes code;
  Put(code, 0, {0x83, 0xFA, 0x00, 0x74, 0x0A});
  Put(code, 5, {0x80, 0x28, keys.subtract, 0x80, 0x30, keys.exclusive, 0x40, 0x4A, 0x75, 0xF6, 0xC3});
  return code;
}

}  // namespace

// Sizes below 512 are raised to 512 so that the headers fit. The header fields add short zero runs
// of their own, such as the three bytes after 0x80 at 0x3C.
HostFile ProgramWithZeroRuns(size_t size, std::string name, uint32_t seed) {
  if (size < 512) size = 512;
  Bytes bytes = NonZeroBytes(size, seed);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  Put32(bytes, 0x3C, kHeaderOffset);
  PutText(bytes, 0x4E, kDosText);
  Put(bytes, kHeaderOffset, {'P', 'E', 0, 0});
  // Clips at the end of the file, which small hosts need: at size 512 the run at 0x300 lies wholly
  // outside.
  auto zeros = [&](size_t at, size_t count) {
    for (size_t i = at; i < at + count && i < bytes.size(); ++i) bytes[i] = 0;
  };
  zeros(0x180, 64);
  zeros(0x300, size / 5);
  zeros(size / 2 + 40, 17);
  zeros(size - size / 16, size / 16);  // to the end of the file
  return {std::move(name), std::move(bytes)};
}

// Layout: a 32-bit count, a position and length pair per run, then the remaining bytes.
// countOverride stores a count that need not match the runs that follow.
Bytes ZeroRunImage(const std::vector<ZeroRun>& runs, const Bytes& data, std::optional<uint32_t> countOverride) {
  Bytes image;
  Put32(image, 0, countOverride.value_or(static_cast<uint32_t>(runs.size())));
  for (const ZeroRun& run : runs) {
    const size_t at = image.size();
    Put32(image, at, run.position);
    Put32(image, at + 4, run.length);
  }
  Append(image, data);
  return image;
}

// Positions refer to the original program, not to the squeezed data. With a minimum of 3, the
// bytes 41 00 00 00 42 give the run {1, 3} and the data 41 42; with a minimum of 4 all five bytes
// stay as data.
Bytes SqueezeZeroRuns(const Bytes& program, size_t minimumRun) {
  std::vector<ZeroRun> runs;
  Bytes data;
  for (size_t i = 0; i < program.size();) {
    size_t end = i;
    while (end < program.size() && program[end] == 0) ++end;
    // A minimum of 0 squeezes nothing. Without the second test a nonzero byte would count as a run
    // of length 0 and i would never advance.
    if (end - i >= minimumRun && minimumRun > 0) {
      runs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(end - i)});
      i = end;
      continue;
    }
    const size_t stop = end == i ? i + 1 : end;
    data.insert(data.end(), program.begin() + static_cast<std::ptrdiff_t>(i), program.begin() + static_cast<std::ptrdiff_t>(stop));
    i = stop;
  }
  return ZeroRunImage(runs, data);
}

std::string ZeroRunCompanionName(const std::string& name) { return Stem(name) + ".dat"; }

std::optional<Bytes> EncryptedOverlayWorm(const Bytes& host, OverlayKeys keys, const OverlayWormShape& shape) {
  if (host.size() < 256) return std::nullopt;
  kv::test::PeLayout layout;
  layout.entryPoint = kEntryRva;
  layout.headerOffset = kHeaderOffset;
  // The raw ranges join without gaps from 0x400 to 0x5600, which is where overlayStart puts the
  // overlay.
  layout.sections = {
      {"CODE", kCodeVa, kCodeSize, kCodeRaw, kCodeSize, kv::test::kSectionCode},
      {"DATA", 0x6000, 0x1000, 0x4C00, 0x200, kv::test::kSectionData},
      {"BSS", 0x7000, 0x1000, 0x4E00, 0x200, kv::test::kSectionData},
      {".idata", 0x8000, 0x1000, 0x5000, 0x200, kv::test::kSectionData},
      {".reloc", 0x9000, 0x1000, 0x5200, 0x200, kv::test::kSectionData},
      {".rsrc", 0xA000, 0x1000, 0x5400, 0x200, kv::test::kSectionData},
  };
  Bytes worm = kv::test::BuildPe(layout);
  const uint32_t overlayStart = 0x5600;
  worm.resize(overlayStart, 0);
  // The header values of the worm's own build.
  Put(worm, kHeaderOffset + 4 + 2, {static_cast<uint8_t>(shape.sectionCount), static_cast<uint8_t>(shape.sectionCount >> 8)});
  Put(worm, kHeaderOffset + 4 + 18, {0x8E, 0x81});
  Put32(worm, kHeaderOffset + 24 + 4, kCodeSize);
  // BaseOfData, a field of 32-bit images only, set to the address of the DATA section.
  Put32(worm, kHeaderOffset + 24 + 24, 0x6000);
  Put32(worm, kHeaderOffset + 24 + 64, shape.checksum);
  const Bytes entry = EntryCode(shape.entryMatches);
  std::copy(entry.begin(), entry.end(), worm.begin() + FileOffsetOf(kEntryRva));
  const Bytes allocator = AllocatorCode();
  std::copy(allocator.begin(), allocator.end(), worm.begin() + FileOffsetOf(kAllocatorRva));
  const Bytes decoder = DecoderCode(keys);
  std::copy(decoder.begin(), decoder.end(), worm.begin() + FileOffsetOf(kDecoderRva));

  // The worm's data before the marker, sized so that the host's first bytes
  // lie in the first block the repair reads and the padding lies wholly in
  // a last, shorter one.
  const size_t tail = kMarker.size() + host.size() + kPaddingSize;
  size_t prefix = 64;
  // A short host gets a longer prefix, so that the overlay is one block and 8 bytes: a host of 300
  // has a tail of 323 and a prefix of 3781, together 4104.
  if (prefix + tail < kOverlayBlock + 8) prefix = kOverlayBlock + 8 - tail;
  const size_t remainder = (prefix + tail - kOverlayBlock) % kOverlayBlock;
  // The last block must hold the 7 padding bytes and at least one more. A host of 8105 fills
  // exactly two blocks with prefix 64, so the prefix becomes 72.
  if (remainder < 8) prefix += 8 - remainder;
  // The marker and 256 host bytes have to lie in the first block, or the shape is refused.
  if (prefix + kMarker.size() + 256 > kOverlayBlock) return std::nullopt;

  Bytes overlay = WormProgram(prefix, 7);
  if (shape.withMarker) overlay.insert(overlay.end(), kMarker.begin(), kMarker.end());
  else overlay.insert(overlay.end(), kMarker.size(), 'w');
  // XOR first, then add, modulo 256. With exclusive 0x5A and subtract 0x11, 'M' (0x4D) becomes
  // 0x17, then 0x28.
  for (const uint8_t b : host) overlay.push_back(static_cast<uint8_t>((b ^ keys.exclusive) + keys.subtract));
  overlay.insert(overlay.end(), kPaddingSize, 0);
  // Can only shorten the overlay, and may cut into the host; 0 leaves it whole.
  if (shape.overlayOverride != 0 && shape.overlayOverride < overlay.size()) overlay.resize(shape.overlayOverride);
  Append(worm, overlay);
  return worm;
}

std::optional<InfectedSample> InfectRebuiltHost(int32_t wormId) {
  InfectedSample sample;
  switch (wormId) {
    case 108:
    case 2569: {
      const HostFile host = ProgramWithZeroRuns(wormId == 108 ? 5000 : 9000, wormId == 108 ? "prog.exe" : "tool.exe",
                                                static_cast<uint32_t>(wormId));
      const std::string companion = ZeroRunCompanionName(host.name);
      sample.infectedName = host.name;
      sample.infected = WormProgram(3000, static_cast<uint32_t>(wormId));
      // The infected file holds none of the host, so a repair depends on this companion alone.
      sample.companions = {{companion, SqueezeZeroRuns(host.bytes)}};
      sample.restoredName = host.name;
      sample.restored = host.bytes;
      sample.gone = {companion, Stem(host.name) + ".$#$"};
      return sample;
    }
    case 2584:
    case 2587: {
      const HostFile host = ProgramWithZeroRuns(6000, "game.exe", static_cast<uint32_t>(wormId));
      const OverlayKeys keys = wormId == 2584 ? OverlayKeys{0x11, 0x5A} : OverlayKeys{0xC3, 0x27};
      const std::optional<Bytes> worm = EncryptedOverlayWorm(host.bytes, keys);
      if (!worm) return std::nullopt;
      sample.infectedName = host.name;
      sample.infected = *worm;
      sample.restoredName = host.name;
      sample.restored = host.bytes;
      // The sample has no companion of this name; it only states that none may remain after the
      // repair.
      sample.gone = {Stem(host.name) + ".cln"};
      return sample;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kv::kvgen
