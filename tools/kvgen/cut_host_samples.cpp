// The layouts of the host-offset and prepended-body worms, written from how
// each worm builds its file (not from the engine's tables, so a sample checks
// the engine's numbers rather than repeating them).
#include "cut_host_samples.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace kv::kvgen {
namespace {

using Bytes = std::vector<uint8_t>;

// Pseudo-random bytes with no "MZ" pair anywhere.
Bytes Filler(size_t size, uint32_t seed) {
  // The same size and seed give the same bytes, which lets a sample be rebuilt and compared byte
  // for byte.
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(state >> 16);
    // Checked as each byte is made, against a predecessor that is already final. Changing the
    // second byte to 'z' breaks the pair and cannot start a new one.
    if (i > 0 && bytes[i - 1] == 'M' && bytes[i] == 'Z') bytes[i] = 'z';
  }
  return bytes;
}

// A worm body: an executable of its own, so it starts with "MZ".
Bytes WormBody(size_t size, uint32_t seed = 99) {
  // The body is filler with the first two bytes overwritten, so its only "MZ" is at offset 0. A
  // search that begins inside the body therefore does not stop at a chance match there.
  Bytes bytes = Filler(size, seed);
  if (size >= 2) {
    bytes[0] = 'M';
    bytes[1] = 'Z';
    if (size >= 3 && bytes[2] == 'Z') bytes[2] = 'z';
  }
  return bytes;
}

// Takes pointers because an initializer list of Bytes would copy each part, and some bodies here
// exceed a megabyte. The order of the list is the order in the file.
Bytes Cat(std::initializer_list<const Bytes*> parts) {
  Bytes all;
  for (const Bytes* part : parts) all.insert(all.end(), part->begin(), part->end());
  return all;
}

void Put32(Bytes& bytes, size_t at, int64_t value) {
  // Keeps the low 32 bits, so sizes and negative numbers both pass through. The four bytes at `at`
  // must already exist: unlike PutInt32 in carriers.cpp, this does not grow the buffer.
  const auto raw = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(raw >> (8 * i));
}

bool IsIn(int32_t wormId, std::initializer_list<int32_t> ids) {
  return std::find(ids.begin(), ids.end(), wormId) != ids.end();
}

// ---- Host-offset worms: worm | host | trailer ----

constexpr size_t kWormSize = 4096;

// Positions count from the start of the trailer, and each stored number takes four bytes, so
// offsetAt + 4 and sizeAt + 4 must not exceed size. A sizeAt of -1 means that no host size is
// stored, since 0 is a valid place.
struct Trailer {
  size_t size;
  size_t offsetAt;     // where H (or the host length) lies in the trailer
  int64_t sizeAt = -1; // where the host size lies, if the worm stores one
  bool storesHostLength = false;
};

// Gives the trailer's shape for a WormId, or nothing when the worm uses another layout. For 2503
// the trailer is 10 bytes with the number at 6, so it fills the last four bytes.
std::optional<Trailer> TrailerOf(int32_t wormId) {
  if (IsIn(wormId, {2030, 2482, 2583})) return Trailer{28, 0};
  if (wormId == 2337) return Trailer{21, 0};
  if (IsIn(wormId, {2338, 2404})) return Trailer{26, 0};
  if (wormId == 2371) return Trailer{22, 0};
  if (wormId == 2481) return Trailer{14, 0};
  if (IsIn(wormId, {2158, 2456, 2457, 2458, 2483, 2523})) return Trailer{8, 0};
  if (wormId == 2317) return Trailer{4, 0};
  if (wormId == 2503) return Trailer{10, 6};
  if (wormId == 2516) return Trailer{15, 3};
  if (IsIn(wormId, {2570, 2581})) return Trailer{18, 8};
  // Kept apart from the other 8-byte trailers because MarkTrailer fills its second four bytes with
  // a mark.
  if (wormId == 2281) return Trailer{8, 0};
  if (IsIn(wormId, {2305, 2385, 2563})) return Trailer{20, 16};
  if (wormId == 2166) return Trailer{19, 0, 4};
  if (wormId == 2214) return Trailer{12, 0, 4};
  // The flag changes the meaning of the number at offsetAt: TrailerWorm writes the host's length
  // there instead of its offset.
  if (IsIn(wormId, {2473, 2475, 2477, 2558})) return Trailer{25, 0, -1, true};
  if (wormId == 2542) return Trailer{8, 0, -1, true};
  if (IsIn(wormId, {2048, 2311, 2491, 2492, 2493})) return Trailer{24, 16, 20};
  if (IsIn(wormId, {2566, 2567})) return Trailer{25, 0};
  return std::nullopt;
}

constexpr uint8_t kSyphilis[14] = {0x0D, 'S', 'y', 'p', 'h', 'i', 'l', 'i', 's', ' ', 'N', 'o', '.', '1'};

// The marks a worm writes into its trailer besides the numbers.
void MarkTrailer(int32_t wormId, Bytes& tail) {
  // Marks have to stay clear of the stored numbers. The 14-byte mark and the 12-byte tags both end
  // before offset 16, where the trailers that carry them keep their first number.
  if (wormId == 2281) Put32(tail, 4, 0x55555555);
  if (IsIn(wormId, {2305, 2385, 2563})) std::memcpy(tail.data(), kSyphilis, sizeof kSyphilis);
  if (IsIn(wormId, {2048, 2491, 2493})) std::memcpy(tail.data(), "Mrak1pack\0\0\0", 12);
  if (IsIn(wormId, {2311, 2492})) std::memcpy(tail.data(), "Control\0k\0\0\0", 12);
}

// Builds worm, host and trailer in that order. A storedOffset of 0 asks for a trailer that points
// to no host, while the host bytes are still placed in the file; other values are the host's
// offset.
Bytes TrailerWorm(int32_t wormId, const Trailer& trailer, const Bytes& host, int64_t storedOffset) {
  const Bytes worm = WormBody(kWormSize);
  // Trailer bytes that neither a mark nor a number covers keep the value 0xEE.
  Bytes tail(trailer.size, 0xEE);
  MarkTrailer(wormId, tail);
  if (trailer.storesHostLength) {
    // Without a host to name, the length spans worm and host together: 4096 + 512 = 4608 for
    // PureCutWorm's 512-byte host. Counted back from the trailer, that reaches offset 0, the
    // worm's own start.
    Put32(tail, trailer.offsetAt, storedOffset == 0 ? static_cast<int64_t>(kWormSize + host.size()) : host.size());
  } else if (IsIn(wormId, {2566, 2567})) {
    Put32(tail, trailer.offsetAt, storedOffset == 0 ? 0 : static_cast<int64_t>(host.size()));  // back from the trailer
  } else {
    Put32(tail, trailer.offsetAt, storedOffset);
  }
  // The host size is written even when storedOffset is 0, so for such a pure worm only the offset
  // says that there is no host.
  if (trailer.sizeAt >= 0) Put32(tail, static_cast<size_t>(trailer.sizeAt), host.size());
  return Cat({&worm, &host, &tail});
}

constexpr int32_t kProbePlaces[] = {48, 104, 144, 52};

// Both ends of a range are included. The gaps matter: 2030 and 2048, for example, are left out
// because TrailerOf describes them.
bool IsProbeWorm(int32_t wormId) {
  static const std::pair<int32_t, int32_t> kRanges[] = {
      {2025, 2029}, {2031, 2047}, {2049, 2053}, {2055, 2082}, {2086, 2096}, {2098, 2114}, {2116, 2117},
      {2119, 2136}, {2138, 2138}, {2146, 2154}, {2156, 2157}, {2159, 2159}, {2161, 2165}, {2167, 2167},
      {2170, 2177}, {2179, 2184}, {2194, 2194}, {2199, 2200}, {2234, 2234}, {2246, 2246}, {2248, 2249},
      {2255, 2259}, {2270, 2270}, {2274, 2275}, {2282, 2282}, {2285, 2286}, {2288, 2288}, {2310, 2310},
      {2318, 2318}, {2323, 2324}, {2369, 2369}, {2377, 2378}, {2390, 2390}, {2405, 2407}, {2439, 2447},
      {2460, 2465}, {2470, 2470}};
  for (const auto& [first, last] : kRanges) {
    if (wormId >= first && wormId <= last) return true;
  }
  return false;
}

// The worm's header names the host at one of its probe places; every third
// variant names a spot 300 bytes early and the host's "MZ" is searched for.
Bytes ProbeWorm(int32_t wormId, const Bytes& host, bool pure) {
  Bytes worm = WormBody(kWormSize);
  // Clears the four places first; otherwise random filler in an unused one could be read as an
  // offset.
  for (const int32_t place : kProbePlaces) Put32(worm, static_cast<size_t>(place), 0);
  // The WormId picks the place, so the samples together use all four. For 2025 the remainder by 4
  // is 1, which gives place 104.
  const size_t place = static_cast<size_t>(kProbePlaces[wormId % 4]);
  if (pure) {
    Put32(worm, place, kWormSize);  // the end of the file: the worm alone
    return worm;
  }
  // WormId 2025 is divisible by 3, so it stores 4096 - 300 = 3796 although its host starts at
  // 4096. The bytes between are filler without "MZ", so the search first meets the host.
  Put32(worm, place, wormId % 3 == 0 ? kWormSize - 300 : kWormSize);
  return Cat({&worm, &host});
}

Bytes Offset844Worm(const Bytes& host, bool pure) {
  Bytes worm = WormBody(kWormSize);
  // The pure and the infected sample store the same 4096; only the file's length tells them apart.
  Put32(worm, 844, kWormSize);
  if (pure) return worm;  // H equals the length: no host
  return Cat({&worm, &host});
}

constexpr size_t kLocatorX = 150000;

// The numbers form a chain: the first four bytes of the 16-byte tail hold X, and the host's length
// lies at X + 250. The host begins right after that field, at X + 254 = 150254.
Bytes LocatorWorm(const Bytes& host) {
  Bytes worm = WormBody(kLocatorX + 254);
  Put32(worm, kLocatorX + 250, host.size());
  Bytes tail(16, 0);
  Put32(tail, 0, kLocatorX);
  // Separates the host from the tail, so the host's end follows from the stored length and not
  // from where the tail begins.
  const Bytes gap = Filler(40, 3);
  return Cat({&worm, &host, &gap, &tail});
}

// ---- Prepended-body worms: body | host | trailer ----

struct Body {
  // Size in bytes of the worm in front of the host; no number in the file records it.
  size_t body;
  size_t trailer = 0;
};

// Looks the WormId up in two tables: bodies with nothing after the host, then bodies with their
// trailer sizes. An id must stand in one table only, because the first match wins.
std::optional<Body> BodyOf(int32_t wormId) {
  static const std::pair<int32_t, size_t> kBodies[] = {
      {2226, 131070}, {2240, 66060},   {2241, 76823},   {2260, 40960},   {2273, 242688}, {2279, 106508},
      {2291, 49151},  {2295, 49152},   {2312, 73728},   {2313, 55294},   {2314, 211968}, {2320, 1288704},
      {2325, 24068},  {2327, 99999},   {2330, 35840},   {2335, 464837},  {2336, 30000},  {2339, 1276928},
      {2348, 32767},  {2349, 45080},   {2361, 162304},  {2448, 17407},   {2449, 2357},   {2471, 23552},
      {2478, 214016}, {2479, 51200},   {2485, 51200},   {2480, 32256},   {2499, 32256},  {2484, 60416},
      {2486, 136704}, {2489, 1289728}, {2494, 44544},   {2495, 95744},   {2505, 1536000}, {2507, 12288},
      {2513, 28686},  {2515, 5632},    {2517, 49669},   {2521, 118784},  {2522, 94208},  {2539, 36059},
      {2540, 1288704}, {2543, 60516},  {2169, 24576}};
  for (const auto& [id, body] : kBodies) {
    if (id == wormId) return Body{body};
  }
  // A trailer can be longer than the body. For 2243 a 4000-byte host makes a file of 22016 + 4000
  // + 83968 = 109984 bytes.
  static const std::pair<int32_t, Body> kWithTrailers[] = {
      {2243, {22016, 83968}}, {2244, {83968, 0}},  {2245, {23552, 114}}, {2299, {5632, 5640}},
      {2331, {3584, 5}},      {2340, {6152, 6148}}, {2343, {6144, 3}},   {2344, {6144, 6144}},
      {2352, {6144, 6144}},   {2408, {67072, 4}},  {2502, {19968, 114}}, {2504, {2048, 3}},
      {2506, {46320, 291}},   {2514, {13823, 5}},  {2518, {8192, 3}},    {2526, {20000, 1}},
      {2529, {19613, 5}},     {2532, {20480, 2}},  {2227, {57344, 17}}};
  for (const auto& [id, body] : kWithTrailers) {
    if (id == wormId) return body;
  }
  return std::nullopt;
}

Bytes StoredSizeWorm(const Bytes& host) {
  Bytes worm = WormBody(13416);
  // The host's length lies inside the body, 236 bytes before its end, and is needed because 8 more
  // bytes follow the host.
  Put32(worm, 13180, host.size());
  const Bytes tail = Filler(8, 4);
  return Cat({&worm, &host, &tail});
}

// The last four bytes of the first body hold the second body's size, so the host starts at 65540 +
// 2048 = 67588. The second body has its own "MZ", so the first "MZ" after the worm is not the
// host's.
Bytes SecondBodyWorm(const Bytes& host) {
  Bytes worm = WormBody(65540);
  const Bytes second = WormBody(2048, 7);  // the first executable image
  Put32(worm, 65536, second.size());
  return Cat({&worm, &second, &host});
}

Bytes TextLineWorm(const Bytes& host) {
  const Bytes worm = WormBody(244152);
  // The line is 19 bytes long, so the host starts at 244152 + 19 = 244171, directly after the line
  // break.
  const std::string line = "kvgen sample line\r\n";
  const Bytes text(line.begin(), line.end());
  return Cat({&worm, &text, &host});
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers both a failed open and a failed write, since writing to a stream that did not
  // open leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Asks the same lookups that InfectCutHost uses, so ids added to those tables appear here by
// themselves. The seven ids named in the condition have their own branches there and must be kept
// in step by hand. The result is in ascending order.
std::vector<int32_t> CutHostWormIds() {
  std::vector<int32_t> ids;
  for (int32_t id = 2000; id < 2601; ++id) {
    if (TrailerOf(id) || IsProbeWorm(id) || BodyOf(id) || IsIn(id, {2139, 2140, 2141, 2487, 2298, 2501, 2185})) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::vector<uint8_t> KnownProgram(size_t size, uint32_t seed) {
  // A smaller size is raised to 256, which leaves room for the signature at 0x80 and meets the
  // minimum that InfectCutHost demands.
  Bytes bytes = Filler(std::max<size_t>(size, 256), seed);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  if (bytes[2] == 'Z') bytes[2] = 'z';
  // The four bytes at 60 hold 0x80, the place where the next step puts the signature; the two must
  // change together.
  Put32(bytes, 60, 0x80);
  std::memcpy(bytes.data() + 0x80, "PE\0\0", 4);
  return bytes;
}

// Keeps the untouched host as the expected result, then wraps it in the layout of the first lookup
// that knows the WormId.
std::optional<CutSample> InfectCutHost(int32_t wormId, const std::vector<uint8_t>& host) {
  if (host.size() < 256 || host[0] != 'M' || host[1] != 'Z') return std::nullopt;
  CutSample sample;
  sample.restored = host;
  if (const auto trailer = TrailerOf(wormId)) {
    // The host follows the 4096-byte worm directly, so kWormSize is its true offset.
    sample.infected = TrailerWorm(wormId, *trailer, host, kWormSize);
  } else if (IsProbeWorm(wormId)) {
    sample.infected = ProbeWorm(wormId, host, false);
  } else if (IsIn(wormId, {2139, 2140, 2141})) {
    sample.infected = Offset844Worm(host, false);
  } else if (wormId == 2487) {
    sample.infected = LocatorWorm(host);
  } else if (const auto body = BodyOf(wormId)) {
    const Bytes worm = WormBody(body->body);
    // Without a trailer this filler is empty, and the file ends with the host.
    const Bytes tail = Filler(body->trailer, 5);
    sample.infected = Cat({&worm, &host, &tail});
  } else if (wormId == 2298) {
    sample.infected = StoredSizeWorm(host);
  } else if (wormId == 2501) {
    sample.infected = SecondBodyWorm(host);
  } else if (wormId == 2185) {
    sample.infected = TextLineWorm(host);
  } else {
    return std::nullopt;
  }
  return sample;
}

// Builds each pure worm so that its own layout leads to no host: a stored number that names none,
// a missing tag, or a body with nothing after it. The special cases must come before the general
// trailer branch, which would otherwise take their ids.
std::optional<CutSample> PureCutWorm(int32_t wormId) {
  CutSample sample;
  sample.removed = true;
  const Bytes host = KnownProgram(512);
  if (wormId == 2281) {
    // The marked trailer names a place inside the worm, where no "MZ" stands.
    sample.infected = TrailerWorm(wormId, *TrailerOf(wormId), Filler(512, 8), kWormSize);
  } else if (IsIn(wormId, {2048, 2311, 2491, 2492, 2493})) {
    Bytes worm = WormBody(kWormSize);
    // Zeros fill the 24 bytes where the infected form has its tag and numbers.
    worm.resize(kWormSize + 24, 0);  // no packer tag
    sample.infected = worm;
  } else if (const auto trailer = TrailerOf(wormId)) {
    // The 512 host bytes are still in this file; the 0 passed here makes the trailer name no host.
    sample.infected = TrailerWorm(wormId, *trailer, host, 0);
  } else if (IsProbeWorm(wormId)) {
    sample.infected = ProbeWorm(wormId, host, true);
  } else if (IsIn(wormId, {2139, 2140, 2141})) {
    sample.infected = Offset844Worm(host, true);
  } else if (wormId == 2487) {
    // Shorter than kLocatorX, so the place where the host's length would be stored does not exist.
    sample.infected = WormBody(143872);
  } else if (const auto body = BodyOf(wormId)) {
    // The trailer is left out as well, so the file is exactly as long as the body.
    sample.infected = WormBody(body->body);
  } else if (wormId == 2298) {
    sample.infected = WormBody(13416);
  } else if (wormId == 2501) {
    sample.infected = WormBody(65540);
  } else if (wormId == 2185) {
    sample.infected = WormBody(244152);
  } else {
    return std::nullopt;
  }
  return sample;
}

void WriteCutHostSample(const std::filesystem::path& directory, int32_t wormId, bool pure) {
  // Only the infected form uses this 4000-byte host.
  const std::optional<CutSample> sample = pure ? PureCutWorm(wormId) : InfectCutHost(wormId, KnownProgram(4000));
  // Checked before the directory is created, so an unknown WormId leaves nothing on disk.
  if (!sample) throw std::runtime_error("no host-offset or prepended-body sample for WormId " + std::to_string(wormId));
  std::filesystem::create_directories(directory);
  const std::string name = "CUT" + std::to_string(wormId) + ".EXE";
  WriteBytes(directory / name, sample->infected);
  std::printf("infected %s\n", name.c_str());
  if (sample->removed) {
    std::printf("gone %s\n", name.c_str());
  } else {
    // The infected file keeps its own name, so a repaired copy can be compared with the .expected
    // file beside it.
    WriteBytes(directory / (name + ".expected"), sample->restored);
    std::printf("restored %s\n", name.c_str());
  }
}

}  // namespace kv::kvgen
