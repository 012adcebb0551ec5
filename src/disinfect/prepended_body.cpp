// Prepended-body disinfectors. The fixed-size members are rows of one table
// read by one routine; the stored-size body, the second body offset and the
// text line have mechanisms of their own. The whole cut is planned and checked
// against the file length before the first write.
#include "disinfect/prepended_body.h"

#include <optional>

#include "clean/dispatch_table.h"
#include "disinfect/helpers.h"

namespace kv::disinfect {
namespace {

using kv::clean::Cleaner;

constexpr FailedRemoval kOutFlag = FailedRemoval::kOutFlag;

struct BodyRow {
  Cleaner serves;
  int32_t wormId;  // 0: any WormId
  int32_t body;    // B: the host starts here
  int32_t trailer; // T: bytes after the host
  bool normalAttributesFirst;
  // Without "MZ" at B, the host offset stored 10 bytes from the end is tried
  // (the host then ends 18 bytes before the end).
  bool storedOffsetFallback;
};

constexpr Cleaner kById = Cleaner::kDisinfectPrependedBodyById;
constexpr Cleaner kBodyAndTrailer = Cleaner::kDisinfectBodyAndTrailerById;

// clang-format off
constexpr BodyRow kBodyRows[] = {
  {kById, 2226, 131070, 0, true, true},   {kById, 2240, 66060, 0, true, true},
  {kById, 2241, 76823, 0, true, true},    {kById, 2260, 40960, 0, true, true},
  {kById, 2273, 242688, 0, true, true},   {kById, 2279, 106508, 0, true, true},
  {kById, 2291, 49151, 0, true, true},    {kById, 2295, 49152, 0, true, true},
  {kById, 2312, 73728, 0, true, true},    {kById, 2313, 55294, 0, true, true},
  {kById, 2314, 211968, 0, true, true},   {kById, 2320, 1288704, 0, true, true},
  {kById, 2325, 24068, 0, true, true},    {kById, 2327, 99999, 0, true, true},
  {kById, 2330, 35840, 0, true, true},    {kById, 2335, 464837, 0, true, true},
  {kById, 2336, 30000, 0, true, true},    {kById, 2339, 1276928, 0, true, true},
  {kById, 2348, 32767, 0, true, true},    {kById, 2349, 45080, 0, true, true},
  {kById, 2361, 162304, 0, true, true},   {kById, 2448, 17407, 0, true, true},
  {kById, 2449, 2357, 0, true, true},     {kById, 2471, 23552, 0, true, true},
  {kById, 2478, 214016, 0, true, true},   {kById, 2479, 51200, 0, true, true},
  {kById, 2485, 51200, 0, true, true},    {kById, 2480, 32256, 0, true, true},
  {kById, 2499, 32256, 0, true, true},    {kById, 2484, 60416, 0, true, true},
  {kById, 2486, 136704, 0, true, true},   {kById, 2489, 1289728, 0, true, true},
  {kById, 2494, 44544, 0, true, true},    {kById, 2495, 95744, 0, true, true},
  {kById, 2505, 1536000, 0, true, true},  {kById, 2507, 12288, 0, true, true},
  {kById, 2513, 28686, 0, true, true},    {kById, 2515, 5632, 0, true, true},
  {kById, 2517, 49669, 0, true, true},    {kById, 2521, 118784, 0, true, true},
  {kById, 2522, 94208, 0, true, true},    {kById, 2539, 36059, 0, true, true},
  {kById, 2540, 1288704, 0, true, true},  {kById, 2543, 60516, 0, true, true},

  {kBodyAndTrailer, 2243, 22016, 83968, true, false}, {kBodyAndTrailer, 2244, 83968, 0, true, false},
  {kBodyAndTrailer, 2245, 23552, 114, true, false},   {kBodyAndTrailer, 2299, 5632, 5640, true, false},
  {kBodyAndTrailer, 2331, 3584, 5, true, false},      {kBodyAndTrailer, 2340, 6152, 6148, true, false},
  {kBodyAndTrailer, 2343, 6144, 3, true, false},      {kBodyAndTrailer, 2344, 6144, 6144, true, false},
  {kBodyAndTrailer, 2352, 6144, 6144, true, false},   {kBodyAndTrailer, 2408, 67072, 4, true, false},
  {kBodyAndTrailer, 2502, 19968, 114, true, false},   {kBodyAndTrailer, 2504, 2048, 3, true, false},
  {kBodyAndTrailer, 2506, 46320, 291, true, false},   {kBodyAndTrailer, 2514, 13823, 5, true, false},
  {kBodyAndTrailer, 2518, 8192, 3, true, false},      {kBodyAndTrailer, 2526, 20000, 1, true, false},
  {kBodyAndTrailer, 2529, 19613, 5, true, false},     {kBodyAndTrailer, 2532, 20480, 2, true, false},

  {Cleaner::kDisinfectPrependedBody, 0, 24576, 0, false, false},
  {Cleaner::kDisinfectPrependedBodyTrailer17, 0, 57344, 17, true, false},
};
// clang-format on

constexpr int32_t kFallbackOffsetAt = 10;
constexpr int32_t kFallbackTrailer = 18;

const BodyRow* FindBodyRow(Cleaner member, int32_t wormId) {
  for (const BodyRow& row : kBodyRows) {
    if (row.serves == member && (row.wormId == 0 || row.wormId == wormId)) return &row;
  }
  return nullptr;
}

Outcome StoredOffsetFallback(FileWrapObject* files, int32_t handle, int64_t length) {
  int32_t host = 0;
  if (!ReadInt32At(files, handle, length - kFallbackOffsetAt, &host)) return Outcome::kDeclined;
  if (!InsideFile(host, length)) return Outcome::kDelete;
  switch (CheckMzAt(files, handle, host, 10, 10)) {
    case MzAt::kPresent:
      return CutToHost(files, handle, length, host, length - kFallbackTrailer);
    case MzAt::kAbsent:
      return Outcome::kDelete;
    case MzAt::kReadFailed:
      break;
  }
  return Outcome::kDeclined;
}

Outcome RunBodyRow(const BodyRow& row, FileWrapObject* files, int32_t handle, int64_t length) {
  if (length <= row.body) return Outcome::kDelete;
  switch (CheckMzAt(files, handle, row.body, 4, 4)) {
    case MzAt::kPresent:
      return CutToHost(files, handle, length, row.body, length - row.trailer);
    case MzAt::kAbsent:
      return row.storedOffsetFallback ? StoredOffsetFallback(files, handle, length) : Outcome::kDelete;
    case MzAt::kReadFailed:
      break;
  }
  return Outcome::kDeclined;
}

int32_t DisinfectByBodyRow(Cleaner member, const DisinfectContext& context) {
  const BodyRow* row = FindBodyRow(member, context.wormId);
  if (row == nullptr) {
    if (context.outFlag != nullptr) *context.outFlag = 0;
    return 0;
  }
  return RunOnKnownLength(context, FrameRules{row->normalAttributesFirst, kOutFlag},
                          [&](int32_t handle, int64_t length) { return RunBodyRow(*row, context.files, handle, length); });
}

// ---- The bodies that store where their host lies ----

// A number the worm stored beside a program at a fixed place, or what becomes
// of the file without it.
struct StoredNumber {
  std::optional<int32_t> number;
  Outcome otherwise = Outcome::kDeclined;
};

// The file must reach past programAt and hold "MZ" there (read in mzRead
// bytes), else it holds no host and is deleted; then the 32-bit number at
// numberAt is read. A failed read declines.
StoredNumber ReadStoredNumber(FileWrapObject* files, int32_t handle, int64_t length, int64_t programAt,
                              int32_t mzRead, int64_t numberAt) {
  if (programAt >= length) return {std::nullopt, Outcome::kDelete};
  switch (CheckMzAt(files, handle, programAt, mzRead, mzRead)) {
    case MzAt::kPresent:
      break;
    case MzAt::kAbsent:
      return {std::nullopt, Outcome::kDelete};
    case MzAt::kReadFailed:
      return {std::nullopt, Outcome::kDeclined};
  }
  int32_t number = 0;
  if (!ReadInt32At(files, handle, numberAt, &number)) return {std::nullopt, Outcome::kDeclined};
  return {number};
}

// The host follows the body and its size is stored inside the body.
constexpr int64_t kStoredSizeBody = 13416;
constexpr int64_t kStoredSizeAt = 13180;

Outcome BodyWithStoredSize(FileWrapObject* files, int32_t handle, int64_t length) {
  const StoredNumber size = ReadStoredNumber(files, handle, length, kStoredSizeBody, 4, kStoredSizeAt);
  if (!size.number) return size.otherwise;
  if (*size.number <= 0 || kStoredSizeBody + *size.number >= length) return Outcome::kDeclined;
  return CutToHost(files, handle, length, kStoredSizeBody, kStoredSizeBody + *size.number);
}

// A first image follows the body; the host lies a stored distance after it.
constexpr int64_t kFirstImageAt = 65540;
constexpr int64_t kSecondDistanceAt = 65536;

Outcome SecondBodyOffset(FileWrapObject* files, int32_t handle, int64_t length) {
  const StoredNumber distance = ReadStoredNumber(files, handle, length, kFirstImageAt, 2, kSecondDistanceAt);
  if (!distance.number) return distance.otherwise;
  if (!InsideFile(*distance.number, length)) return Outcome::kDeclined;
  const int64_t host = kFirstImageAt + *distance.number;
  if (!InsideFile(host, length)) return Outcome::kDeclined;
  switch (CheckMzAt(files, handle, host, 2, 2)) {
    case MzAt::kPresent:
      return CutToHost(files, handle, length, host, length);
    case MzAt::kAbsent:
      return Outcome::kDelete;
    case MzAt::kReadFailed:
      break;
  }
  return Outcome::kDeclined;
}

// ---- The body followed by a text line ----

constexpr int64_t kTextLineBody = 244152;
constexpr int32_t kTextLineRead = 256;

Outcome BodyTextLine(FileWrapObject* files, int32_t handle, int64_t length) {
  if (length <= kTextLineBody) return Outcome::kDelete;
  uint8_t line[kTextLineRead] = {};
  const int32_t got = ReadUpToAt(files, handle, kTextLineBody, line, kTextLineRead);
  if (got <= 0) return Outcome::kDeclined;
  for (int32_t i = 0; i + 1 < got; ++i) {
    // A line that ends the file leaves no host: declined by the plan, not
    // turned into an empty file.
    if (line[i] == 0x0D && line[i + 1] == 0x0A) return CutToHost(files, handle, length, kTextLineBody + i + 2, length);
  }
  return Outcome::kDeclined;
}

}  // namespace

int32_t DisinfectPrependedBodyById(const DisinfectContext& context) {
  return DisinfectByBodyRow(Cleaner::kDisinfectPrependedBodyById, context);
}
int32_t DisinfectBodyAndTrailerById(const DisinfectContext& context) {
  return DisinfectByBodyRow(Cleaner::kDisinfectBodyAndTrailerById, context);
}
int32_t DisinfectPrependedBody(const DisinfectContext& context) {
  return DisinfectByBodyRow(Cleaner::kDisinfectPrependedBody, context);
}
int32_t DisinfectPrependedBodyTrailer17(const DisinfectContext& context) {
  return DisinfectByBodyRow(Cleaner::kDisinfectPrependedBodyTrailer17, context);
}

int32_t DisinfectBodyWithStoredSize(const DisinfectContext& context) {
  return RunOnKnownLength(context, FrameRules{false, kOutFlag}, [&](int32_t handle, int64_t length) {
    return BodyWithStoredSize(context.files, handle, length);
  });
}

int32_t DisinfectSecondBodyOffset(const DisinfectContext& context) {
  return RunOnKnownLength(context, FrameRules{false, kOutFlag}, [&](int32_t handle, int64_t length) {
    return SecondBodyOffset(context.files, handle, length);
  });
}

int32_t DisinfectBodyTextLine(const DisinfectContext& context) {
  return RunOnKnownLength(context, FrameRules{true, kOutFlag}, [&](int32_t handle, int64_t length) {
    return BodyTextLine(context.files, handle, length);
  });
}

}  // namespace kv::disinfect
