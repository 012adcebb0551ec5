/*
 * Builds repeatable test files in which a filler program body surrounds, precedes or replaces part
 * of a host, together with the outcome expected after cleaning. An id selects a layout:
 * InfectHiddenHost encodes or appends the host and keeps the untouched bytes as the expected
 * result, while PureWorm makes the same kind of body with no host to recover, so the expected
 * outcome is deletion. Filler and hosts come from a generator seeded by the id, so equal input
 * gives equal bytes. The size tables and id lists near the top are shared by both builders and by
 * DefaultHost, which picks a host that meets each layout's size and type checks.
 */
#include "hidden_host_samples.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pe_builder.h"

namespace kv::kvgen {
namespace {

// --- Bytes ---

class Random {
 public:
  // Seed 0 still yields a non-zero state. That matters because the xorshift in next() would never
  // leave zero.
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
  uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<uint8_t>(state_ >> 11);
  }

 private:
  uint32_t state_;
};

Bytes RandomBytes(size_t size, uint32_t seed) {
  Random random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = random.next();
  return bytes;
}

// Writes little-endian and grows the buffer if needed, so 4096 becomes 00 10 00 00. Le32 relies on
// the growth, as it starts from an empty buffer.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutText(Bytes& bytes, size_t at, std::string_view text) {
  if (bytes.size() < at + text.size()) bytes.resize(at + text.size());
  std::memcpy(bytes.data() + at, text.data(), text.size());
}

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
void Append(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

Bytes Le32(uint32_t value) {
  Bytes bytes;
  Put32(bytes, 0, value);
  return bytes;
}

// Half-open range without a bounds check: callers must ensure from <= to <= size, which is why the
// layouts test the host's size first.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

// A worm body: an "MZ" program of its own, no zero byte, no 0x02 and no
// text the tail searches look for.
Bytes WormBody(size_t size, uint32_t seed) {
  // The seed is changed so that the body differs from a host or padding drawn by RandomBytes with
  // the same id.
  Bytes body = RandomBytes(size, seed ^ 0x5EED);
  // Setting the top bit leaves values 0x80 to 0xFF, so past the leading MZ no ASCII text, digit or
  // control byte can occur by chance. Markers added later stay unique within the body.
  for (uint8_t& b : body) b = static_cast<uint8_t>(0x80 | (b & 0x7F));
  if (size >= 2) {
    body[0] = 'M';
    body[1] = 'Z';
  }
  return body;
}

// Pads with zeros on the left but never shortens: 7000 at width 10 gives 0000007000, while a
// longer number keeps all its digits.
std::string Digits(uint64_t value, size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool StartsWithMz(const Bytes& bytes) { return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z'; }

// For a host cleaned in place: infected and restored names are equal, so gone stays empty.
InfectedSample SameName(const std::string& name, Bytes infected, const Bytes& restored) {
  InfectedSample sample;
  sample.infectedName = name;
  sample.infected = std::move(infected);
  sample.restoredName = name;
  sample.restored = restored;
  return sample;
}

// Lists the infected name as gone only when it differs from the restored one; otherwise the file
// that must disappear would also be the one that must exist.
InfectedSample Renamed(const std::string& infectedName, Bytes infected, const std::string& restoredName,
                       const Bytes& restored) {
  InfectedSample sample = SameName(infectedName, std::move(infected), restored);
  sample.restoredName = restoredName;
  if (restoredName != infectedName) sample.gone.push_back(infectedName);
  return sample;
}

// Leaves restoredName empty, which is how WriteHiddenHostSample knows that there is no expected
// file to write.
InfectedSample Deleted(const std::string& name, Bytes worm) {
  InfectedSample sample;
  sample.infectedName = name;
  sample.infected = std::move(worm);
  sample.gone.push_back(name);
  return sample;
}

// Uses the low three bits of the count, so raw key bytes can serve as counts: 0x8B rotates by 3.
uint8_t RotateLeft(uint8_t value, int bits) {
  const int n = bits & 7;
  return n == 0 ? value : static_cast<uint8_t>((value << n) | (value >> (8 - n)));
}
// Turning right by n is turning left by 8 - n; a count of 0 becomes 8, which the mask in
// RotateLeft takes back to 0.
uint8_t RotateRight(uint8_t value, int bits) { return RotateLeft(value, 8 - (bits & 7)); }
uint8_t Not(uint8_t value) { return static_cast<uint8_t>(~value); }

// The worm's ten-step cipher, block by block (positions restart per block).
void EncodeTenStep(uint8_t* bytes, size_t count, const uint8_t* k) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    switch (i % 10) {
      case 0: b = Not(b); break;
      case 1: b ^= k[0]; break;
      case 2: b = RotateRight(b, k[1]); break;
      case 3: b = RotateLeft(b, k[2]); break;
      case 4: b = RotateRight(Not(b), k[3]); break;
      case 5: b = RotateLeft(b, 3) ^ k[4]; break;
      case 6: b = RotateRight(Not(b), 1) ^ k[5]; break;
      case 7: b = Not(b) ^ k[6]; break;
      case 8: b ^= k[7]; break;
      case 9: b = RotateLeft(Not(b ^ k[8]), 3); break;
    }
    bytes[i] = b;
  }
}

void InvertEveryNth(Bytes& bytes, size_t count, size_t start, size_t stride) {
  // Clamping to the buffer lets callers pass a fixed region larger than a short host. A start at
  // or past the limit changes nothing, and a second identical call restores the bytes.
  count = std::min(count, bytes.size());
  for (size_t i = start; i < count; i += stride) bytes[i] = Not(bytes[i]);
}

// --- The WormIds and their constants ---

struct InvertedRow {
  // stride1 is the step of the pass from offset 0, stride2 that of the pass from start. Bytes hit
  // by both passes are inverted twice and stay plain.
  int start, stride1, stride2;
  std::vector<int32_t> wormIds;
};

const std::vector<InvertedRow>& InvertedRows() {
  static const std::vector<InvertedRow> rows = {
      {475, 1, 22, {2204, 2211, 2262}}, {479, 2, 11, {2202}}, {485, 2, 11, {2238}}, {486, 2, 11, {2201}},
      {488, 2, 11, {2268}}, {516, 2, 11, {2272}}, {527, 2, 11, {2203}}, {548, 2, 11, {2267}},
      {566, 2, 11, {2383}}, {588, 2, 11, {2293}}, {589, 2, 11, {2237}}, {516, 2, 13, {2284}},
      {521, 2, 13, {2568}}, {522, 2, 13, {2208, 2261, 2269}}, {524, 2, 13, {2205, 2370}},
      {615, 2, 13, {2307, 2308}}, {624, 2, 13, {2283}}, {628, 2, 13, {2222}}, {629, 2, 13, {2263}},
      {630, 2, 13, {2223}}, {632, 2, 13, {2221}}, {634, 2, 13, {2207, 2228}},
      {635, 2, 13, {2213, 2218, 2220, 2224, 2265}}, {636, 2, 13, {2210, 2219, 2277, 2319, 2490}},
      {637, 2, 13, {2206, 2209, 2550, 2551}}, {638, 2, 13, {2242, 2294}}, {639, 2, 13, {2251}},
      {640, 2, 13, {2239}}, {643, 2, 13, {2381}}, {648, 2, 13, {2252}}, {659, 2, 13, {2236}},
      {671, 2, 13, {2388}}, {672, 2, 13, {2276}}, {674, 2, 13, {2301}}, {677, 2, 13, {2278}},
      {697, 2, 13, {2266}}};
  return rows;
}

// The returned pointer stays valid because it refers to the static table. An id in no row gives
// null, which callers use as the test for this layout.
const InvertedRow* FindInverted(int32_t wormId) {
  for (const InvertedRow& row : InvertedRows()) {
    if (std::find(row.wormIds.begin(), row.wormIds.end(), wormId) != row.wormIds.end()) return &row;
  }
  return nullptr;
}

const std::vector<int32_t> kTailSizeText = {2115, 2145, 2155, 2168, 2178, 2196, 2235, 2250, 2253, 2289,
                                            2290, 2292, 2302, 2303, 2304, 2306, 2333, 2334, 2391, 2393,
                                            2399, 2400, 2401, 2402, 2403, 2436, 2450, 2455, 2459, 2466,
                                            2467, 2468, 2469, 2488, 2496, 2497, 2498, 2552};
const std::vector<int32_t> kShortTailSizeText = {2297, 2379, 2564};
const std::vector<int32_t> kDataSection = {2186, 2187, 2188, 2189, 2190, 2191, 2192, 2193,
                                           2195, 2197, 2198, 2212, 2215, 2216, 2217, 2287};
const std::vector<int32_t> kSavedHead = {2296, 2309, 2322, 2363, 2368, 2372, 2373, 2374};

bool In(const std::vector<int32_t>& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Returns the body size, which is also the host's offset in the infected file; 0 means that the id
// does not use this layout.
int32_t DropperBody(int32_t wormId) {
  switch (wormId) {
    case 2225: return 45568;
    case 2229: return 54272;
    case 2254: return 43008;
    case 2527: return 128512;
    case 2528: return 396288;
    case 2573: return 88064;
    case 2137: return 43008;
    default: return 0;
  }
}

// Same convention as DropperBody: 0 marks an id outside this group.
int32_t MediaBody(int32_t wormId) {
  switch (wormId) {
    case 2451:
    case 2453: return 47104;
    case 2452: return 68096;
    case 2454: return 46592;
    default: return 0;
  }
}

struct XorRow {
  // body is the number of bytes before the encoded host, trailer the number of random bytes after
  // it.
  int32_t body, trailer;
};
std::optional<XorRow> SingleXor(int32_t wormId) {
  switch (wormId) {
    case 2500: return XorRow{16384, 26};
    case 2508:
    case 2509: return XorRow{13312, 2};
    case 2512: return XorRow{28160, 21};
    default: return std::nullopt;
  }
}

constexpr size_t kTenStepBody = 41984;
constexpr uint8_t kEncodedDocumentMarker[16] = {0x05, 0xA1, 0xAB, 0x9F, 0xA8, 0xED, 0xC3, 0x45,
                                                0x89, 0xF4, 0x36, 0x93, 0x15, 0xA9, 0x47, 0xEB};
constexpr uint8_t kShiftedMarker[11] = {0x08, 0x00, 0x09, 0x00, 0xA0, 0xA0, 0xA0, 0x00, 0xA0, 0x00, 0xA0};

// The data-section worm: a program whose code names the inversion's start
// addend and stride, its .data holding the start and its own size.
constexpr uint32_t kDataRaw = 0x5400;
constexpr uint32_t kEntryFileOffset = 0x5000;
constexpr uint32_t kDataWormSize = 0x5600;

Bytes DataSectionWorm(int32_t wormId, uint32_t start, uint32_t startAddend, uint8_t codeAddend, uint32_t stride) {
  kv::test::PeLayout layout;
  layout.sections = {{".text", 0x1000, 0x5000, 0x400, 0x5000, kv::test::kSectionCode},
                     {".data", 0x6000, 0x200, kDataRaw, 0x200, kv::test::kSectionData}};
  // Converts the file offset to a virtual address: 0x5000 - 0x400 + 0x1000 = 0x5C00, still inside
  // .text.
  layout.entryPoint = 0x1000 + (kEntryFileOffset - 0x400);
  layout.minimumSize = kDataWormSize;
  // Both address operands read 0x00405430: their low half is the file offset kDataRaw + 48, where
  // the start value is patched in below.
  const auto x = static_cast<uint8_t>(kDataRaw >> 8);
  Bytes add = {0x81, 0x05, 0x30, x, 0x40, 0x00};
  Append(add, Le32(startAddend));
  Bytes load = {0x8B, 0x0D, 0x30, x, 0x40, 0x00};
  Bytes loop(40, 0x90);
  std::copy(load.begin(), load.end(), loop.begin());
  // The id's parity selects the code shape. Even ids carry an extra one-byte addend and a one-byte
  // stride; odd ids have no addend and a four-byte stride that exactly fills bytes 36 to 39.
  // InfectHiddenHost must use the same parity rule when it encodes the host.
  if (wormId % 2 == 0) {
    loop[6] = 0x83, loop[7] = 0xC1, loop[8] = codeAddend;
    loop[37] = 0x83, loop[38] = 0xC1, loop[39] = static_cast<uint8_t>(stride);
  } else {
    loop[6] = 0x3B, loop[7] = 0x0D;
    loop[34] = 0x81, loop[35] = 0xC1;
    Bytes n = Le32(stride);
    std::copy(n.begin(), n.end(), loop.begin() + 36);
  }
  layout.patches.push_back(kv::test::PatchAt(0x2000, add));
  layout.patches.push_back(kv::test::PatchAt(0x3000, loop));
  layout.patches.push_back(kv::test::PatchAt(kDataRaw + 48, Le32(start)));
  layout.patches.push_back(kv::test::PatchAt(kDataRaw + 60, Le32(kDataWormSize)));
  Bytes worm = kv::test::BuildPe(layout);
  // Fixes the length at 0x5600, matching the size stored at kDataRaw + 60, so data appended by the
  // caller starts exactly there.
  worm.resize(kDataWormSize);
  return worm;
}

}  // namespace

// Fills the host with seeded random bytes, then stamps the signature of its type over the start.
// The layouts check these first bytes, and some pick the restored extension by them.
HostFile KnownHost(HostKind kind, size_t size, std::string name, uint32_t seed) {
  HostFile host{std::move(name), RandomBytes(size, seed)};
  Bytes& b = host.bytes;
  auto head = [&](std::string_view bytes) { PutText(b, 0, bytes); };
  switch (kind) {
    case HostKind::kProgram:
      head("MZ");
      // The PE signature needs bytes 0x80 to 0x83, so a smaller program gets just its MZ.
      if (b.size() >= 0x84) {
        Put32(b, 60, 0x80);
        // The explicit length keeps the two zero bytes, which a plain literal would lose in the
        // conversion to string_view.
        PutText(b, 0x80, std::string_view("PE\0\0", 4));
      }
      break;
    case HostKind::kWordDocument: head("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); break;
    case HostKind::kPdf: head("%PDF-1.4\n"); break;
    case HostKind::kZipDocument: head(std::string_view("PK\x03\x04\x14\x00", 6)); break;
    case HostKind::kJpeg: head(std::string_view("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10)); break;
    case HostKind::kMp3: head("\xFF\xFB\x90\x64"); break;
    case HostKind::kOther: head("GIF89a"); break;
  }
  // Cuts the buffer back when a signature longer than the requested size made it grow.
  b.resize(size);
  return host;
}

// Ids handled one by one are listed here, the rest come from the shared tables. Nothing removes
// duplicates, so an id belongs in one place, and a new one needs a branch in both InfectHiddenHost
// and PureWorm.
std::vector<int32_t> HiddenHostWormIds() {
  std::vector<int32_t> ids = {2561, 2280, 2300, 2386, 2500, 2508, 2509, 2512, 2384, 2225, 2229, 2254,
                              2527, 2528, 2573, 2137, 2097, 2160, 2451, 2452, 2453, 2454, 2389, 2579,
                              2582, 2409, 2524, 2525, 2571};
  for (const InvertedRow& row : InvertedRows()) ids.insert(ids.end(), row.wormIds.begin(), row.wormIds.end());
  for (const auto* list : {&kTailSizeText, &kShortTailSizeText, &kDataSection, &kSavedHead})
    ids.insert(ids.end(), list->begin(), list->end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Sizes must satisfy the checks in InfectHiddenHost: 50000 covers the 41984 bytes that 2561
// replaces, 40000 covers the 32770 of the saved-head group, and the default 6000 covers the 5096
// needed by 2386.
HostFile DefaultHost(int32_t wormId) {
  const auto seed = static_cast<uint32_t>(wormId);
  if (DropperBody(wormId) != 0) return KnownHost(HostKind::kWordDocument, 6000, "report.doc", seed);
  if (MediaBody(wormId) != 0)
    return KnownHost(wormId % 2 == 0 ? HostKind::kMp3 : HostKind::kJpeg, 5000,
                     wormId % 2 == 0 ? "song.mp3" : "photo.jpg", seed);
  switch (wormId) {
    case 2097: return KnownHost(HostKind::kPdf, 4000, "holiday plans.pdf", seed);
    case 2160: return KnownHost(HostKind::kJpeg, 4000, "beach.jpg", seed);
    case 2389: return KnownHost(HostKind::kWordDocument, 3000, "memo.doc", seed);
    case 2579: return KnownHost(HostKind::kPdf, 3000, "paper.pdf", seed);
    case 2582: return KnownHost(HostKind::kProgram, 3000, "prog.exe", seed);
    case 2384: return KnownHost(HostKind::kProgram, 40000, "game.exe", seed);
    case 2561: return KnownHost(HostKind::kProgram, 50000, "host.exe", seed);
    default: break;
  }
  if (In(kSavedHead, wormId)) return KnownHost(HostKind::kProgram, 40000, "host.exe", seed);
  return KnownHost(HostKind::kProgram, 6000, "host.exe", seed);
}

// The first matching branch builds the file. A host too small or of the wrong type gives nullopt,
// as does an unknown id; otherwise the unmodified host becomes the expected result.
std::optional<InfectedSample> InfectHiddenHost(int32_t wormId, const HostFile& host) {
  const Bytes& h = host.bytes;
  const auto seed = static_cast<uint32_t>(wormId);
  const std::string exe = Stem(host.name) + ".exe";

  // --- Encoded hosts ---
  if (wormId == 2561) {
    if (h.size() < kTenStepBody || !StartsWithMz(h)) return std::nullopt;
    Bytes file = WormBody(kTenStepBody, seed);
    // The nine key bytes are taken from the body itself, so the infected file carries what is
    // needed to decode it.
    const Bytes key = Slice(file, 117, 126);
    // The rest of the host stays plain behind the body and its encoded head goes last. A
    // 50000-byte host gives 41984 + 8016 + 41984 = 91984 bytes.
    Append(file, Slice(h, kTenStepBody, h.size()));
    Bytes saved = Slice(h, 0, kTenStepBody);
    // The last block is 984 bytes. As 1000 is a multiple of ten, the step pattern continues evenly
    // from block to block.
    for (size_t at = 0; at < saved.size(); at += 1000)
      EncodeTenStep(saved.data() + at, std::min<size_t>(1000, saved.size() - at), key.data());
    Append(file, saved);
    return SameName(host.name, file, h);
  }
  if (const InvertedRow* row = FindInverted(wormId)) {
    if (h.empty() || h[0] != 'M') return std::nullopt;
    const size_t body = 4096;
    Bytes encoded = h;
    // With start 479 and strides 2 and 11, offset 479 is inverted once, but 490 is hit by both
    // passes and stays plain. The order of the passes does not matter.
    InvertEveryNth(encoded, body, row->start, row->stride2);
    InvertEveryNth(encoded, body, 0, row->stride1);
    Bytes file = WormBody(body, seed);
    Append(file, Le32(static_cast<uint32_t>(h.size())));
    Append(file, RandomBytes(4, seed));
    Append(file, encoded);
    // The file ends with the body size. The host length is at offset 4096 and the encoded host at
    // 4104, after four filler bytes.
    Append(file, Le32(body));
    return SameName(host.name, file, h);
  }
  if (In(kDataSection, wormId)) {
    if (!StartsWithMz(h)) return std::nullopt;
    const uint32_t start = 100 + static_cast<uint32_t>(wormId % 7), addend = 20;
    const uint8_t codeAddend = 3;
    const uint32_t stride = 5 + static_cast<uint32_t>(wormId % 4);
    Bytes encoded = h;
    // For 2186 the start is 102, so the first inverted offset is 102 + 20 + 3 = 125 and the stride
    // is 7. The sum must match the values that DataSectionWorm writes into the program.
    InvertEveryNth(encoded, kDataWormSize, start + addend + (wormId % 2 == 0 ? codeAddend : 0), stride);
    Bytes file = DataSectionWorm(wormId, start, addend, codeAddend, stride);
    Append(file, Le32(static_cast<uint32_t>(h.size())));
    Append(file, RandomBytes(4, seed));
    Append(file, encoded);
    return SameName(host.name, file, h);
  }
  if (wormId == 2280) {
    if (h.size() < 152 || !StartsWithMz(h)) return std::nullopt;
    Bytes file = WormBody(74185 + 3000, seed);
    Append(file, Bytes(std::begin(kShiftedMarker), std::end(kShiftedMarker)));
    Bytes shifted = h;
    // The first two bytes are overwritten rather than shifted, so they can be recovered only
    // because the host is known to begin with MZ.
    shifted[0] = shifted[1] = 0xA0;
    for (size_t i = 2; i < 152; ++i) shifted[i] = static_cast<uint8_t>(shifted[i] + 2);
    Append(file, shifted);
    return SameName(host.name, file, h);
  }
  if (wormId == 2300) {
    if (!StartsWithMz(h)) return std::nullopt;
    const size_t body = 8192;
    Bytes file = WormBody(body, seed);
    // Addition wraps, so 0xFF is stored as 0x00.
    for (uint8_t b : h) file.push_back(static_cast<uint8_t>(b + 1));
    file.push_back(0x20);
    // Stores 8192 - 3752 = 4440 as 0000004440. With the two line ends this makes the 14-byte tail
    // that PureWorm fills with zeros.
    Append(file, Digits(body - 3752, 10));
    Append(file, "\r\n\r\n");
    return SameName(host.name, file, h);
  }
  if (wormId == 2386) {
    if (h.size() < 5096 || !StartsWithMz(h)) return std::nullopt;
    Bytes encoded = h;
    // The key is the host's own next 500 bytes, 4596 to 5095, which stay unchanged, so the same
    // XOR undoes it. This is why 5096 bytes are required.
    for (size_t i = 0; i < 500; ++i) encoded[4096 + i] ^= encoded[4596 + i];
    Bytes file = WormBody(36864, seed);
    Append(file, encoded);
    Append(file, RandomBytes(14, seed));
    return SameName(host.name, file, h);
  }
  if (std::optional<XorRow> row = SingleXor(wormId)) {
    if (!StartsWithMz(h)) return std::nullopt;
    // The key lies between 0x40 and 0x7F and is never zero, so every host byte changes. For 2500
    // it is 0x44, which turns M (0x4D) into 0x09.
    const auto key = static_cast<uint8_t>(0x40 + wormId % 64);
    Bytes file = WormBody(static_cast<size_t>(row->body), seed);
    for (uint8_t b : h) file.push_back(b ^ key);
    Append(file, RandomBytes(static_cast<size_t>(row->trailer), seed));
    return SameName(host.name, file, h);
  }
  if (In(kSavedHead, wormId)) {
    if (h.size() < 32770 || !StartsWithMz(h)) return std::nullopt;
    Bytes file = h;
    const Bytes worm = WormBody(32770, seed);
    // The shared MZ stays in place. Bytes 2 to 32769 are overwritten and their originals appended,
    // so the file grows by 32768 bytes.
    std::copy(worm.begin() + 2, worm.end(), file.begin() + 2);
    Append(file, Slice(h, 2, 32770));
    return SameName(host.name, file, h);
  }
  if (wormId == 2384) {
    if (h.size() < 32768 || !StartsWithMz(h)) return std::nullopt;
    Bytes file = h;
    Bytes worm = WormBody(32768, seed);
    PutText(worm, 20844, ".dat");
    worm[20848] = 0x90;
    std::copy(worm.begin(), worm.end(), file.begin());
    // The 65 key bytes end at offset 20576, before the text written at 20844, so that patch does
    // not alter the key.
    const Bytes key = Slice(worm, 20512, 20577);
    Bytes saved = Slice(h, 0, 32768);
    for (size_t i = 0; i < saved.size(); ++i) saved[i] ^= key[i % 65];
    InfectedSample sample = SameName(host.name, file, h);
    const std::string companion = Stem(host.name) + ".dat";
    // The overwritten head survives only in this companion, so the infected file keeps the host's
    // length. The companion is also listed as gone, since cleaning must remove it.
    sample.companions.push_back({companion, saved});
    sample.gone.push_back(companion);
    return sample;
  }

  // --- Name-restoring ---
  if (const int32_t body = DropperBody(wormId); body != 0) {
    Bytes file = WormBody(static_cast<size_t>(body), seed);
    Bytes document = h;
    if (wormId == 2528) {
      // The key is the low byte of the offset, so it repeats every 256 bytes and leaves offsets 0,
      // 256 and so on unchanged.
      for (size_t i = 0; i < document.size(); ++i) document[i] ^= static_cast<uint8_t>(i);
    }
    Append(file, document);
    const std::string infected = host.name + ".exe";
    const size_t dot = infected.rfind('.');
    // Replaces just the last extension: report.doc.exe is restored as report.doc.DOC.
    return Renamed(infected, file, infected.substr(0, dot + 1) + "DOC", h);
  }
  if (wormId == 2097) {
    if (host.name.size() >= 255) return std::nullopt;
    Bytes file = WormBody(15260, seed);
    PutText(file, 15000, host.name);
    // The body has no zero bytes, so the name needs this terminator. The limit of 254 characters
    // keeps name and terminator within the 260 bytes left after offset 15000.
    file[15000 + host.name.size()] = 0;
    Append(file, h);
    return Renamed("setup.exe", file, host.name, h);
  }
  if (wormId == 2160) {
    // The extension is stored as the last three bytes of the file with no length, so another size
    // could not be read back.
    if (Extension(host.name).size() != 3) return std::nullopt;
    Bytes file = WormBody(172032, seed);
    Append(file, h);
    Bytes trailer = WormBody(32, seed);
    Append(trailer, Extension(host.name));
    Append(file, trailer);
    return Renamed(exe, file, host.name, h);
  }
  if (const int32_t body = MediaBody(wormId); body != 0) {
    Bytes file = WormBody(static_cast<size_t>(body), seed);
    Append(file, h);
    return Renamed(exe, file, host.name, h);
  }
  if (wormId == 2389) {
    if (h.size() < 1024) return std::nullopt;
    const size_t body = 20480;
    Bytes file = WormBody(body, seed);
    Bytes document = h;
    // Wraps at 256: the 0xD0 that opens a Word document becomes 0x34.
    for (size_t i = 0; i < 1024; ++i) document[i] = static_cast<uint8_t>(document[i] + 100);
    Append(file, document);
    // The 24-byte trailer is the marker, the body size and the host size, in that order.
    Append(file, Bytes(std::begin(kEncodedDocumentMarker), std::end(kEncodedDocumentMarker)));
    Append(file, Le32(body));
    Append(file, Le32(static_cast<uint32_t>(h.size())));
    return Renamed(exe, file, Stem(host.name) + ".DOC", h);
  }
  if (wormId == 2579 || wormId == 2582) {
    if (h.size() < 10) return std::nullopt;
    Bytes file = WormBody(12288, seed);
    Append(file, h);
    Append(file, Le32(static_cast<uint32_t>(h.size())));
    Append(file, RandomBytes(4, seed));
    std::string restored = Stem(host.name);
    // The stored data holds no name, so the extension follows from the first bytes. A program
    // instead keeps its full name: prog.exe is infected as prog.exe.exe.
    if (h[0] == '%') restored += ".pdf";
    else if (h[0] == 0xD0) restored += ".doc";
    else if (h[0] == 'P') restored += ".docx";
    else if (StartsWithMz(h)) restored = host.name;
    return Renamed(StartsWithMz(h) ? host.name + ".exe" : exe, file, restored, h);
  }

  // --- Tail text ---
  if (In(kTailSizeText, wormId)) {
    Bytes file = WormBody(5000, seed);
    Append(file, h);
    // The record is a zero, the text, the host name, 0x02, the host size in decimal and 0x01. The
    // host ends where the record starts, so its size gives its beginning.
    Bytes record = {0};
    Append(record, "WhBoy");
    Append(record, host.name);
    record.push_back(0x02);
    Append(record, std::to_string(h.size()));
    record.push_back(0x01);
    Append(file, record);
    return SameName(host.name, file, h);
  }
  if (In(kShortTailSizeText, wormId)) {
    // The upper limit keeps the decimal size to five digits.
    if (!StartsWithMz(h) || h.size() > 99999) return std::nullopt;
    Bytes file = WormBody(4000, seed);
    Append(file, h);
    Append(file, "WhBoy.host.exe.");  // the 15 bytes before the marker
    file.push_back(0x02);
    Append(file, std::to_string(h.size()));
    file.push_back(0);
    return SameName(host.name, file, h);
  }
  if (wormId == 2409) {
    if (!StartsWithMz(h)) return std::nullopt;
    const size_t body = 7000;
    Bytes file = WormBody(body, seed);
    Append(file, h);
    Append(file, "--SUPERD--");
    file.push_back(' ');
    // The number is the host's offset, not its length.
    Append(file, Digits(body, 10));
    return SameName(host.name, file, h);
  }
  if (wormId == 2524 || wormId == 2525) {
    const size_t body = 9000;
    Bytes file = WormBody(body, seed);
    Append(file, h);
    Append(file, "Name:Kangen W" + std::to_string(body));
    return SameName(host.name, file, h);
  }
  if (wormId == 2571) {
    if (!StartsWithMz(h)) return std::nullopt;
    Bytes file = WormBody(20000, seed);
    Append(file, h);
    Append(file, "BY:Melhacker," + std::to_string(h.size()));
    return SameName(host.name, file, h);
  }
  return std::nullopt;
}

std::optional<InfectedSample> PureWorm(int32_t wormId) {
  const auto seed = static_cast<uint32_t>(wormId);
  const std::string name = "worm.exe";
  if (wormId == 2561) return Deleted(name, WormBody(kTenStepBody, seed));
  if (FindInverted(wormId) != nullptr) {
    Bytes file = WormBody(4096, seed);
    // The trailer names a body of 4096 bytes, which is the whole file, so no room is left for a
    // host.
    Put32(file, file.size() - 4, 4096);
    return Deleted(name, file);
  }
  if (In(kDataSection, wormId)) return Deleted(name, DataSectionWorm(wormId, 100, 20, 3, 5));
  if (wormId == 2280) return Deleted(name, WormBody(74185, seed));
  if (wormId == 2300) {
    Bytes file = WormBody(8192, seed);
    std::fill(file.end() - 14, file.end(), 0);
    return Deleted(name, file);
  }
  // 41960 is 36864 + 5096, the body plus the smallest host accepted by the infecting branch, but
  // the bytes there are filler.
  if (wormId == 2386) return Deleted(name, WormBody(41960, seed));
  if (std::optional<XorRow> row = SingleXor(wormId)) return Deleted(name, WormBody(static_cast<size_t>(row->body), seed));
  if (In(kSavedHead, wormId)) return Deleted(name, WormBody(32768, seed));
  if (wormId == 2384) {
    Bytes file = WormBody(40000, seed);
    PutText(file, 20844, ".dat");
    return Deleted(name, file);  // its companion is missing
  }
  if (const int32_t body = DropperBody(wormId); body != 0)
    return Deleted("letter.doc.exe", WormBody(static_cast<size_t>(body), seed));
  if (wormId == 2097) return Deleted(name, WormBody(15260, seed));
  if (wormId == 2160) return Deleted(name, WormBody(172032, seed));
  if (const int32_t body = MediaBody(wormId); body != 0) return Deleted(name, WormBody(static_cast<size_t>(body), seed));
  if (wormId == 2389) return Deleted(name, WormBody(30000, seed));  // no marked trailer
  if (wormId == 2579 || wormId == 2582) {
    Bytes file = WormBody(12288, seed);
    Put32(file, file.size() - 8, 0x7FFFFFF0);  // a host length beyond the file
    return Deleted(name, file);
  }
  if (In(kTailSizeText, wormId) || In(kShortTailSizeText, wormId)) return Deleted(name, WormBody(6000, seed));
  if (wormId == 2409) {
    Bytes file = WormBody(7000, seed);
    PutText(file, file.size() - 10, Digits(7000, 10));  // the host would start at the end
    return Deleted(name, file);
  }
  if (wormId == 2524 || wormId == 2525) {
    Bytes file = WormBody(9000, seed);
    const std::string tail = "Name:Kangen W";
    Append(file, tail);
    // The tail text brings the file to 9013 bytes, and the four digits to 9017, the number
    // written.
    Append(file, std::to_string(file.size() + 4));  // the host offset is the file's length
    return Deleted(name, file);
  }
  if (wormId == 2571) return Deleted(name, WormBody(30000, seed));
  return std::nullopt;
}

}  // namespace kv::kvgen
