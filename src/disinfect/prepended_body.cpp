#include "disinfect/prepended_body.h"

#include <cstring>

#include "disinfect/helpers.h"
#include "disinfect/primitives.h"

namespace kv::disinfect {
namespace {

constexpr FrameRules kPlain{false, FailedRemoval::kOutFlag};
constexpr FrameRules kNormalAttributesFirst{true, FailedRemoval::kOutFlag};

bool InRange(int64_t offset, int32_t length) { return offset > 0 && offset < length; }

struct BodySize {
  int32_t wormId;
  int32_t body;
};

// The variants of one worm; a variant whose body does not fit falls back to
// an offset stored 10 bytes from the end.
constexpr BodySize kBodiesById[] = {
    {2226, 131070}, {2240, 66060},   {2241, 76823},   {2260, 40960},  {2273, 242688}, {2279, 106508},
    {2291, 49151},  {2295, 49152},   {2312, 73728},   {2313, 55294},  {2314, 211968}, {2320, 1288704},
    {2325, 24068},  {2327, 99999},   {2330, 35840},   {2335, 464837}, {2336, 30000},  {2339, 1276928},
    {2348, 32767},  {2349, 45080},   {2361, 162304},  {2448, 17407},  {2449, 2357},   {2471, 23552},
    {2478, 214016}, {2479, 51200},   {2485, 51200},   {2480, 32256},  {2499, 32256},  {2484, 60416},
    {2486, 136704}, {2489, 1289728}, {2494, 44544},   {2495, 95744},  {2505, 1536000}, {2507, 12288},
    {2513, 28686},  {2515, 5632},    {2517, 49669},   {2521, 118784}, {2522, 94208},  {2539, 36059},
    {2540, 1288704}, {2543, 60516},
};

struct BodyAndTrailer {
  int32_t wormId;
  int32_t body;
  int32_t trailer;  // 0 leaves the stripped file whole
};

constexpr BodyAndTrailer kBodiesAndTrailers[] = {
    {2243, 22016, 83968}, {2244, 83968, 0},   {2245, 23552, 114}, {2299, 5632, 5640}, {2331, 3584, 5},
    {2340, 6152, 6148},   {2343, 6144, 3},    {2344, 6144, 6144}, {2352, 6144, 6144}, {2408, 67072, 4},
    {2502, 19968, 114},   {2504, 2048, 3},    {2506, 46320, 291}, {2514, 13823, 5},   {2518, 8192, 3},
    {2526, 20000, 1},     {2529, 19613, 5},   {2532, 20480, 2},
};

Outcome Strip(FileWrapObject* files, int32_t handle, int32_t host) {
  return StripLeadingBytes(files, handle, host) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
}

// Strip the body, then keep the first (L - body) - trailer bytes.
Outcome StripAndCut(FileWrapObject* files, int32_t handle, int32_t length, int32_t body, int32_t trailer) {
  if (StripLeadingBytes(files, handle, body) == 0) return Outcome::kDeclined;
  return SetFileLength(files, handle, length - body - trailer, 1) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
}

// One fixed body: a file no longer than it is deleted, 4 bytes are read
// where the host starts and checked for "MZ", the body goes and then the
// trailer (-1: nothing cut).
int32_t FixedBody(const DisinfectContext& context, FrameRules rules, int32_t body, int32_t trailer) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, rules, [&](int32_t handle, int32_t length) {
    if (length <= body) return Outcome::kDelete;
    uint8_t bytes[4] = {};
    if (ReadUpToAt(files, handle, body, bytes, 4) != 4) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(4)})) return Outcome::kDelete;
    return trailer < 0 ? Strip(files, handle, body) : StripAndCut(files, handle, length, body, trailer);
  });
}

}  // namespace

int32_t DisinfectPrependedBodyById(const DisinfectContext& context) {
  const BodySize* variant = nullptr;
  for (const BodySize& row : kBodiesById) {
    if (row.wormId == context.wormId) variant = &row;
  }
  if (variant == nullptr) return 0;
  const int32_t body = variant->body;
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kNormalAttributesFirst, [&](int32_t handle, int32_t length) {
    if (length <= body) return Outcome::kDelete;
    uint8_t bytes[10] = {};
    if (ReadUpToAt(files, handle, body, bytes, 4) != 4) return Outcome::kDeclined;
    if (StartsWithMz({bytes, static_cast<size_t>(4)})) return Strip(files, handle, body);
    // Another build of the worm: the host's offset 10 bytes from the end.
    int32_t host = 0;
    if (!ReadInt32At(files, handle, int64_t{length} - 10, &host)) return Outcome::kDeclined;
    if (!InRange(host, length)) return Outcome::kDelete;
    if (ReadUpToAt(files, handle, host, bytes, 10) != 10) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(10)})) return Outcome::kDelete;
    return StripAndCut(files, handle, length, host, 18);
  });
}

int32_t DisinfectBodyAndTrailerById(const DisinfectContext& context) {
  for (const BodyAndTrailer& row : kBodiesAndTrailers) {
    if (row.wormId == context.wormId) return FixedBody(context, kNormalAttributesFirst, row.body, row.trailer);
  }
  return 0;
}

int32_t DisinfectPrependedBody(const DisinfectContext& context) { return FixedBody(context, kPlain, 24576, -1); }

int32_t DisinfectPrependedBodyTrailer17(const DisinfectContext& context) {
  return FixedBody(context, kNormalAttributesFirst, 57344, 17);
}

int32_t DisinfectBodyWithStoredSize(const DisinfectContext& context) {
  static constexpr int32_t kBody = 13416;
  static constexpr int32_t kSizeAt = 13180;
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    if (kBody >= length) return Outcome::kDelete;
    uint8_t bytes[4] = {};
    if (ReadUpToAt(files, handle, kBody, bytes, 4) != 4) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(4)})) return Outcome::kDelete;
    int32_t size = 0;
    if (!ReadInt32At(files, handle, kSizeAt, &size)) return Outcome::kDeclined;
    if (size <= 0 || int64_t{kBody} + size >= length) return Outcome::kDeclined;
    if (StripLeadingBytes(files, handle, kBody) == 0) return Outcome::kDeclined;
    return SetFileLength(files, handle, size, 1) == 0 ? Outcome::kDeclined : Outcome::kRepaired;
  });
}

int32_t DisinfectSecondBodyOffset(const DisinfectContext& context) {
  static constexpr int32_t kFirstImage = 65540;
  static constexpr int32_t kDistanceAt = 65536;
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    if (kFirstImage >= length) return Outcome::kDelete;
    uint8_t bytes[2] = {};
    if (ReadUpToAt(files, handle, kFirstImage, bytes, 2) != 2) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(2)})) return Outcome::kDelete;
    int32_t distance = 0;
    if (!ReadInt32At(files, handle, kDistanceAt, &distance) || !InRange(distance, length)) return Outcome::kDeclined;
    const int64_t host = int64_t{kFirstImage} + distance;
    if (!InRange(host, length)) return Outcome::kDeclined;
    if (ReadUpToAt(files, handle, host, bytes, 2) != 2) return Outcome::kDeclined;
    if (!StartsWithMz({bytes, static_cast<size_t>(2)})) return Outcome::kDelete;
    return Strip(files, handle, static_cast<int32_t>(host));
  });
}

int32_t DisinfectBodyTextLine(const DisinfectContext& context) {
  static constexpr int32_t kBody = 244152;
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kNormalAttributesFirst, [&](int32_t handle, int32_t length) {
    if (length <= kBody) return Outcome::kDelete;
    uint8_t line[256] = {};
    const int32_t got = ReadUpToAt(files, handle, kBody, line, sizeof line);
    if (got <= 0) return Outcome::kDeclined;
    // The host follows the first line end; it is not checked for "MZ".
    for (int32_t i = 0; i + 1 < got; ++i) {
      if (line[i] == 0x0D && line[i + 1] == 0x0A) return Strip(files, handle, kBody + i + 2);
    }
    return Outcome::kDeclined;
  });
}

}  // namespace kv::disinfect
