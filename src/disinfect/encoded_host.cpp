/*
 * Rebuilds hosts that a worm stored in altered form: inverted, XORed, shifted by a constant,
 * enciphered, or with the head saved elsewhere. Each routine hands RunOnKnownLength a lambda that
 * gets the open handle and the file length and answers with an Outcome. The lambdas first prove
 * the layout, answering kDelete when no host is found and kDeclined when a read fails or a value
 * is unusable, and then decode and cut. Offsets refer to the file as it stands at that step, so
 * whether the decoding comes before or after the cut decides which offsets are right.
 */
#include "disinfect/encoded_host.h"

#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "disinfect/helpers.h"
#include "disinfect/host_outcomes.h"
#include "disinfect/primitives.h"
#include "kelvorn/companion/runtime.h"
#include "scan/byte_search.h"
#include "scan/file_reader.h"
#include "scan/pe_file.h"

namespace kv::disinfect {
namespace {

using Name = char[kPathLimit + 1];

MzAt MzAtExactly(FileWrapObject* files, int32_t handle, int64_t position) {
  return CheckMzAt(files, handle, position, 2, 2);
}

// A move of length bytes within the file, each block decoded on the way.
bool MoveDecoded(FileWrapObject* files, int32_t handle, int64_t fileLength, int64_t source, int64_t destination,
                 int64_t length, int32_t blockSize, const ByteTransform& transform, BlockCheck check = {}) {
  // Source and destination may be equal, which decodes in place. An empty check lets each block
  // through; otherwise the check sees the decoded bytes before they are written.
  RangeJob job;
  job.source = source;
  job.destination = destination;
  job.length = length;
  job.blockSize = blockSize;
  job.transform = transform;
  job.check = std::move(check);
  return TransformRange(files, handle, fileLength, job);
}

// Key and amount keep their zero defaults for kinds that have no use for them. The ten-step key is
// not set here; its caller reads it into the returned object.
ByteTransform Transform(ByteTransform::Kind kind, uint8_t key = 0, int32_t amount = 0) {
  ByteTransform transform;
  transform.kind = kind;
  transform.key = key;
  transform.amount = amount;
  return transform;
}

// NOTs the bytes at start, start + stride, ... below count of the first
// count bytes of the file. true when done or when nothing lies in range;
// false for a stride below 1 or a failed read or write.
bool InvertEveryNth(FileWrapObject* files, int32_t handle, int64_t count, int64_t start, int64_t stride) {
  // A stride of zero would never leave the inner loop, and a negative start would index before the
  // block.
  if (stride < 1 || start < 0) return false;
  if (start >= count) return true;
  constexpr int32_t kBlock = 16384;
  std::vector<uint8_t> block(kBlock);
  // The position runs on across blocks, so the stride does not restart at a block edge. With start
  // 475 and stride 22 the last hit in the first block is 16381; the next is 16403, index 19 of the
  // second block.
  int64_t position = start;
  for (int64_t offset = 0; offset < count; offset += kBlock) {
    const auto got = static_cast<int32_t>(count - offset < kBlock ? count - offset : kBlock);
    if (!ReadExactAt(files, handle, offset, block.data(), got)) return false;
    for (; position < offset + got; position += stride) block[position - offset] = static_cast<uint8_t>(~block[position - offset]);
    if (!WriteExactAt(files, handle, offset, block.data(), got)) return false;
  }
  return true;
}

// --- The ten-step cipher host ---

constexpr int32_t kTenStepBody = 41984;
constexpr int32_t kTenStepKeyAt = 117;
constexpr int32_t kTenStepBlock = 1000;

// --- The inverted host ---

struct InvertedRow {
  int32_t start;    // where the second inversion begins
  int32_t stride1;  // the first inversion, from position 0
  int32_t stride2;
  int32_t wormIds[5];  // 0 ends the list
};

// A byte hit by both inversions ends unchanged. In the first row stride 1 inverts everything and
// the second pass puts 475, 497, 519 and so on back. In the row {479, 2, 11} position 479 is odd
// and inverted once, while 490 is even, hit twice and left as stored.
constexpr InvertedRow kInvertedRows[] = {
    {475, 1, 22, {2204, 2211, 2262}},
    {479, 2, 11, {2202}}, {485, 2, 11, {2238}}, {486, 2, 11, {2201}}, {488, 2, 11, {2268}},
    {516, 2, 11, {2272}}, {527, 2, 11, {2203}}, {548, 2, 11, {2267}}, {566, 2, 11, {2383}},
    {588, 2, 11, {2293}}, {589, 2, 11, {2237}},
    {516, 2, 13, {2284}}, {521, 2, 13, {2568}}, {522, 2, 13, {2208, 2261, 2269}},
    {524, 2, 13, {2205, 2370}}, {615, 2, 13, {2307, 2308}}, {624, 2, 13, {2283}}, {628, 2, 13, {2222}},
    {629, 2, 13, {2263}}, {630, 2, 13, {2223}}, {632, 2, 13, {2221}}, {634, 2, 13, {2207, 2228}},
    {635, 2, 13, {2213, 2218, 2220, 2224, 2265}}, {636, 2, 13, {2210, 2219, 2277, 2319, 2490}},
    {637, 2, 13, {2206, 2209, 2550, 2551}}, {638, 2, 13, {2242, 2294}}, {639, 2, 13, {2251}},
    {640, 2, 13, {2239}}, {643, 2, 13, {2381}}, {648, 2, 13, {2252}}, {659, 2, 13, {2236}},
    {671, 2, 13, {2388}}, {672, 2, 13, {2276}}, {674, 2, 13, {2301}}, {677, 2, 13, {2278}},
    {697, 2, 13, {2266}},
};

const InvertedRow* FindInvertedRow(int32_t wormId) {
  for (const InvertedRow& row : kInvertedRows) {
    for (int32_t id : row.wormIds) {
      if (id == wormId) return &row;
    }
  }
  return nullptr;
}

constexpr int32_t kInvertedHeader = 8;       // the host size and 4 bytes more before the host
constexpr uint8_t kInvertedM = 0xB2;         // NOT of "M"

// The body size P from the last 4 bytes, the host size S at P, and the
// inverted "M" at P + 8. kRepaired means the layout holds: host [P + 8, P + 8 + S).
Outcome LocateInvertedHost(FileWrapObject* files, int32_t handle, int64_t length, int64_t body, int64_t* size) {
  // A body size that leaves no room for a host behind the 8 header bytes means there is nothing to
  // save.
  if (body <= 0 || body + kInvertedHeader >= length) return Outcome::kDelete;
  int32_t stored = 0;
  if (!ReadInt32At(files, handle, body, &stored)) return Outcome::kDeclined;
  uint8_t head[10] = {};
  if (!ReadExactAt(files, handle, body + kInvertedHeader, head, 4)) return Outcome::kDeclined;
  // A wrong byte that was really read speaks for a file without a host; a failed read above proves
  // nothing and is declined instead.
  if (head[0] != kInvertedM) return Outcome::kDelete;
  // A host size beyond the file would leave a cut-off host behind.
  if (stored <= 0 || stored > length - body - kInvertedHeader) return Outcome::kDeclined;
  *size = stored;
  return Outcome::kRepaired;
}

// --- The inverted data-section host ---

constexpr int32_t kCodeScan = 16384;
// Both offsets count from the section's raw data in the file, not from its address in memory.
constexpr int32_t kDataStartAt = 48;  // in the worm's .data: the inversion's start
constexpr int32_t kDataBodyAt = 60;   // in the worm's .data: the body size P

// --- The shifted-header host ---

constexpr int32_t kShiftedBody = 74185;
constexpr uint8_t kShiftedMarker[11] = {0x08, 0x00, 0x09, 0x00, 0xA0, 0xA0, 0xA0, 0x00, 0xA0, 0x00, 0xA0};
constexpr int32_t kShiftedHead = 152;
constexpr int32_t kMarkerSearchBlock = 1024;
// Blocks advance by 1024 - 11 = 1013 bytes. A marker at 1020 runs over the first block's edge but
// lies whole in the second, at index 7.
constexpr int32_t kMarkerSearchStep = kMarkerSearchBlock - static_cast<int32_t>(sizeof kShiftedMarker);

// The two failures must stay apart: the caller deletes the file when the marker is missing but
// leaves it alone when a read failed.
enum class Search : uint8_t { kFound, kNotFound, kIoError };

// The host starts right after the marker, searched from start to the end of
// the file in overlapping blocks so that a marker across a block edge is seen.
Search FindHostAfterPattern(FileWrapObject* files, int32_t handle, int64_t length, int64_t start, int64_t* host) {
  uint8_t block[kMarkerSearchBlock];
  for (int64_t offset = start; offset < length; offset += kMarkerSearchStep) {
    const auto count = static_cast<int32_t>(length - offset < kMarkerSearchBlock ? length - offset : kMarkerSearchBlock);
    if (!ReadExactAt(files, handle, offset, block, count)) return Search::kIoError;
    const int32_t at = kv::scan::FindBytesBySkipTable(block, count, kShiftedMarker, sizeof kShiftedMarker);
    if (at >= 0) {
      *host = offset + at + static_cast<int64_t>(sizeof kShiftedMarker);
      return Search::kFound;
    }
    // This block reached the end of the file; another step would only read part of the overlap
    // again.
    if (offset + count >= length) break;
  }
  return Search::kNotFound;
}

// --- The decremented host ---

constexpr int32_t kDecrementedTrailer = 15;
// The text field covers the bytes from 14 to 5 before the end, inside the 15-byte trailer that is
// cut away.
constexpr int32_t kDecrementedTextAt = 14;  // from the end
constexpr int32_t kDecrementedText = 10;
constexpr int64_t kDecrementedBase = 3752;
constexpr int32_t kDecrementBlock = 1024;

// --- The XOR pair block ---

constexpr int32_t kPairBody = 36864;
// The encoded bytes fill 40960 to 41459 and their key follows directly, 41460 to 41959. That is
// why a file must be longer than 41960 to hold both and more.
constexpr int32_t kPairEncodedAt = 40960;
constexpr int32_t kPairKeyAt = 41460;
constexpr int32_t kPairLength = 500;
constexpr int32_t kPairSmallest = 41960;
constexpr int32_t kPairTrailer = 14;

// --- The single-byte XOR host ---

struct SingleXorRow {
  int32_t wormId;
  int32_t body;
  int32_t trailer;
};
constexpr SingleXorRow kSingleXorRows[] = {
    {2500, 16384, 26}, {2508, 13312, 2}, {2509, 13312, 2}, {2512, 28160, 21}};
// XOR with one key on both bytes cancels out between them, so this difference shows an encoded
// "MZ" before the key is known.
constexpr uint8_t kMzXor = 'M' ^ 'Z';
constexpr int32_t kXorBlock = 2048;

// --- The saved head block ---

constexpr int32_t kSavedHead = 32768;
constexpr int32_t kSavedHeadFrom = 2;         // the first two bytes were never overwritten
// The saved block starts with the host's byte 2, so each header field sits two lower than in the
// host: 60 becomes 58.
constexpr int32_t kSavedPeOffsetAt = 58;      // e_lfanew (60) of the saved bytes from 2
constexpr int32_t kCopyBlock = 1024;

// --- The keyed companion ---

constexpr int32_t kKeyedExtensionAt = 20844;
constexpr int32_t kKeyedExtensionRead = 5;
constexpr int32_t kKeyedKeyAt = 20512;
constexpr int32_t kKeyedKeyLength = 65;
constexpr int32_t kKeyedHead = 32768;
// As 1040 is 16 times 65, each block begins at key byte 0. The range splits into 31 full blocks
// and a last one of 528 bytes.
constexpr int32_t kKeyedBlock = 1040;  // 16 keys long

// The saved head XORed back from the companion into the infected file, the
// key position running with the range position; the first block must come
// out as "MZ" before it is written.
bool DecodeKeyedBlocks(FileWrapObject* files, int32_t source, int32_t destination,
                       const uint8_t (&key)[kKeyedKeyLength]) {
  uint8_t block[kKeyedBlock];
  for (int32_t offset = 0; offset < kKeyedHead; offset += kKeyedBlock) {
    const int32_t count = kKeyedHead - offset < kKeyedBlock ? kKeyedHead - offset : kKeyedBlock;
    if (!ReadExactAt(files, source, offset, block, count)) return false;
    for (int32_t i = 0; i < count; ++i) block[i] ^= key[(offset + i) % kKeyedKeyLength];
    // A wrong key or a foreign companion is noticed here, while the infected file is still
    // unchanged.
    if (offset == 0 && !StartsWithMz(std::span<const uint8_t>(block, static_cast<size_t>(count)))) return false;
    if (!WriteExactAt(files, destination, offset, block, count)) return false;
  }
  return true;
}

}  // namespace

int32_t DisinfectTenStepCipherHost(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    if (length <= kTenStepBody) return Outcome::kDelete;
    // The host's first 41984 bytes were saved at the end of the file. With a length of 100000 they
    // start at 58016, are decoded to position 0, and the file is then cut to 58016.
    const int64_t saved = int64_t{length} - kTenStepBody;
    ByteTransform cipher = Transform(ByteTransform::Kind::kTenStep);
    // The key lies at 117, inside the range the move overwrites, so it has to be read first.
    if (!ReadExactAt(context.files, handle, kTenStepKeyAt, cipher.tenStepKey, kTenStepKeySize))
      return Outcome::kDeclined;
    // The first decoded block must be the host's header before anything is written.
    const bool moved = MoveDecoded(context.files, handle, length, saved, 0, kTenStepBody, kTenStepBlock, cipher,
                                   [](std::span<const uint8_t> decoded, int64_t offset) {
                                     return offset != 0 || StartsWithMz(decoded);
                                   });
    if (!moved) return Outcome::kDeclined;
    // The cut drops the saved bytes and so must wait until the move has succeeded.
    if (SetFileLength(context.files, handle, static_cast<int32_t>(saved), 1) == 0) return Outcome::kDeclined;
    return Outcome::kRepaired;
  });
}

int32_t DisinfectInvertedHost(const DisinfectContext& context) {
  const InvertedRow* row = FindInvertedRow(context.wormId);
  // Without a row the strides are unknown; the file is not even opened.
  if (row == nullptr) return 0;
  return RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    int32_t body = 0;
    if (!ReadInt32At(context.files, handle, int64_t{length} - 4, &body)) return Outcome::kDeclined;
    int64_t size = 0;
    const Outcome located = LocateInvertedHost(context.files, handle, length, body, &size);
    // kRepaired from LocateInvertedHost only says that the layout holds; nothing has been written
    // yet.
    if (located != Outcome::kRepaired) return located;
    const int64_t host = int64_t{body} + kInvertedHeader;
    // The cut comes first because the inversions below count from the host's first byte, which is
    // position 0 only afterwards.
    if (CutWormFromFront(context.files, handle, length, host, host + size) != Outcome::kRepaired) return Outcome::kDeclined;
    // At most the first P bytes of the host are inverted. With P at 50000, a host of 80000 keeps
    // its last 30000 bytes as they are, and a host of 20000 is treated to its end.
    const int64_t inverted = body < size ? body : size;
    if (!InvertEveryNth(context.files, handle, inverted, 0, row->stride1) ||
        !InvertEveryNth(context.files, handle, inverted, row->start, row->stride2))
      return Outcome::kDeclined;
    return Outcome::kRepaired;
  });
}

int32_t DisinfectInvertedDataSectionHost(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    FileWrapObject* files = context.files;
    uint8_t section[40] = {};
    // The reader answers a missing .data header and one it could not read
    // alike; neither proves a pure worm, and nothing else says where the
    // worm's body ends.
    if (kv::scan::ReadNamedSectionHeader(files, handle, ".data", section) == 0) return Outcome::kDeclined;
    const auto data = kv::scan::Le32<kv::scan::kSectionRawOffsetField>(section);
    // The second byte of the section's raw offset goes into both patterns as part of a
    // little-endian address. For a raw offset of 0xA000 that address is 0x0040A030, whose low byte
    // 0x30 equals kDataStartAt.
    const auto x = static_cast<uint8_t>(data >> 8);
    const uint8_t addPattern[6] = {0x81, 0x05, 0x30, x, 0x40, 0x00};
    const uint8_t loadPattern[6] = {0x8B, 0x0D, 0x30, x, 0x40, 0x00};
    int32_t storedStart = 0;
    int32_t body = 0;
    if (!ReadInt32At(files, handle, int64_t{data} + kDataStartAt, &storedStart) ||
        !ReadInt32At(files, handle, int64_t{data} + kDataBodyAt, &body))
      return Outcome::kDeclined;
    int64_t size = 0;
    if (body <= 0 || int64_t{length} <= int64_t{body} + kInvertedHeader) return Outcome::kDelete;
    int32_t stored = 0;
    if (!ReadInt32At(files, handle, body, &stored)) return Outcome::kDeclined;
    // The host's "MZ" is stored unaltered in this layout, so LocateInvertedHost, which expects an
    // inverted "M", cannot serve here.
    const MzAt mz = MzAtExactly(files, handle, int64_t{body} + kInvertedHeader);
    if (mz != MzAt::kPresent) return DeleteUnlessRead(mz);
    if (stored <= 0 || stored > int64_t{length} - body - kInvertedHeader) return Outcome::kDeclined;
    size = stored;

    const uint32_t entry = kv::scan::EntryPointFileOffset(files, handle);
    // The code searched is the 16384 bytes that end at the entry point, so the entry must lie
    // beyond that distance from the start of the file.
    if (entry == kv::scan::kNoFileOffset || int64_t{entry} - kCodeScan <= 0) return Outcome::kDeclined;
    std::vector<uint8_t> code(kCodeScan);
    if (!ReadExactAt(files, handle, int64_t{entry} - kCodeScan, code.data(), kCodeScan)) return Outcome::kDeclined;
    const int32_t add = kv::scan::FindBytes(code.data(), kCodeScan, addPattern, 6);
    // The four bytes behind the 6-byte pattern are read as a number, so all ten must lie in the
    // block.
    if (add < 0 || add + 10 > kCodeScan) return Outcome::kDeclined;
    // The start is a sum: the value stored in .data, the constant behind the add pattern and, in
    // the first code shape below, one more byte. 500, 16 and 4 would give 520.
    int64_t start = int64_t{storedStart} + Int32At(code, add + 6);
    const int32_t load = kv::scan::FindBytes(code.data(), kCodeScan, loadPattern, 6);
    // Every byte read below lies inside the block.
    if (load < 0 || load + 40 > kCodeScan) return Outcome::kDeclined;
    const uint8_t* at = code.data() + load;
    int64_t stride = 0;
    // The bytes behind the load tell two code shapes apart. The first carries a one-byte addition
    // to the start and a one-byte stride at 39; the second adds nothing and has a four-byte stride
    // at 36. Any other shape leaves the parameters unknown and the file is declined.
    if (at[6] == 0x83 && at[7] == 0xC1) {
      start += at[8];
      if (at[37] != 0x83 || at[38] != 0xC1) return Outcome::kDeclined;
      stride = at[39];
    } else if (at[6] == 0x3B && at[7] == 0x0D) {
      if (at[34] != 0x81 || at[35] != 0xC1) return Outcome::kDeclined;
      stride = Int32At(code, load + 36);
    } else {
      return Outcome::kDeclined;
    }
    // Parameters that would loop for ever or reach outside the host stop
    // here, before anything is cut.
    if (stride < 1 || start < 0 || start > std::numeric_limits<int32_t>::max()) return Outcome::kDeclined;
    const int64_t host = int64_t{body} + kInvertedHeader;
    // The cut puts the host at position 0, which the start found above counts from.
    if (CutWormFromFront(files, handle, length, host, host + size) != Outcome::kRepaired) return Outcome::kDeclined;
    if (!InvertEveryNth(files, handle, body < size ? body : size, start, stride)) return Outcome::kDeclined;
    return Outcome::kRepaired;
  });
}

int32_t DisinfectShiftedHeaderHost(const DisinfectContext& context) {
  return RunOnKnownLength(context, {true, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    if (length <= kShiftedBody) return Outcome::kDelete;
    int64_t host = 0;
    // The marker is looked for only behind the fixed body size, so a match inside the worm's body
    // is not taken for the host.
    switch (FindHostAfterPattern(context.files, handle, length, kShiftedBody, &host)) {
      case Search::kFound: break;
      case Search::kNotFound: return Outcome::kDelete;
      case Search::kIoError: return Outcome::kDeclined;
    }
    uint8_t head[kShiftedHead];
    if (!ReadExactAt(context.files, handle, host, head, kShiftedHead)) return Outcome::kDeclined;
    // Two 0xA0 bytes stand where "MZ" belongs. Subtracting 2 would give 0x9E, so these two are set
    // outright and the subtraction starts at index 2.
    if (head[0] != 0xA0 || head[1] != 0xA0) return Outcome::kDelete;
    head[0] = 'M';
    head[1] = 'Z';
    // The subtraction wraps around within a byte: 0x01 becomes 0xFF.
    for (int32_t i = 2; i < kShiftedHead; ++i) head[i] = static_cast<uint8_t>(head[i] - 2);
    // The header is mended at its old place because the offset is valid only before the cut. The
    // host runs to the end of the file; there is no trailer to drop.
    if (!WriteExactAt(context.files, handle, host, head, kShiftedHead)) return Outcome::kDeclined;
    return CutWormFromFront(context.files, handle, length, host, length);
  });
}

int32_t DisinfectDecrementedHost(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    uint8_t text[kDecrementedText];
    if (!ReadExactAt(context.files, handle, int64_t{length} - kDecrementedTextAt, text, kDecrementedText))
      return Outcome::kDeclined;
    static constexpr uint8_t kZeros[6] = {};
    // A field that begins with six zero bytes holds no number at all and marks a file without a
    // host; other text that does not parse is declined below.
    if (std::memcmp(text, kZeros, sizeof kZeros) == 0) return Outcome::kDelete;
    const std::optional<int64_t> stored = ParseDecimal(text);
    if (!stored) return Outcome::kDeclined;
    // A stored 20000 puts the host at 23752. In a file of 100000 bytes it ends at 99985, which
    // makes it 76233 bytes long.
    const int64_t host = *stored + kDecrementedBase;
    const int64_t hostEnd = int64_t{length} - kDecrementedTrailer;
    if (host <= 0 || host >= hostEnd) return Outcome::kDelete;
    uint8_t mz[2];
    if (!ReadExactAt(context.files, handle, host, mz, 2)) return Outcome::kDeclined;
    // The host is stored with each byte one higher, so "MZ" must appear as "N[" here.
    if (mz[0] != 'M' + 1 || mz[1] != 'Z' + 1) return Outcome::kDeclined;
    if (CutWormFromFront(context.files, handle, length, host, hostEnd) != Outcome::kRepaired) return Outcome::kDeclined;
    const int64_t hostLength = hostEnd - host;
    // After the cut the file holds nothing but the host, so the whole of it is decoded in place
    // from position 0.
    const bool decoded = MoveDecoded(context.files, handle, hostLength, 0, 0, hostLength, kDecrementBlock,
                                     Transform(ByteTransform::Kind::kAdd, 0, -1));
    return decoded ? Outcome::kRepaired : Outcome::kDeclined;
  });
}

int32_t DisinfectXorPairBlock(const DisinfectContext& context) {
  return RunOnKnownLength(context, {true, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    if (length <= kPairSmallest) return Outcome::kDelete;
    // The host's own start is not encoded: the altered 500 bytes begin 4096 bytes into it.
    const MzAt mz = MzAtExactly(context.files, handle, kPairBody);
    if (mz != MzAt::kPresent) return DeleteUnlessRead(mz);
    uint8_t encoded[kPairLength];
    uint8_t key[kPairLength];
    if (!ReadExactAt(context.files, handle, kPairEncodedAt, encoded, kPairLength) ||
        !ReadExactAt(context.files, handle, kPairKeyAt, key, kPairLength))
      return Outcome::kDeclined;
    for (int32_t i = 0; i < kPairLength; ++i) encoded[i] ^= key[i];
    // The decoded bytes are written before the cut, while their offset in the infected file still
    // holds.
    if (!WriteExactAt(context.files, handle, kPairEncodedAt, encoded, kPairLength)) return Outcome::kDeclined;
    return CutWormFromFront(context.files, handle, length, kPairBody, int64_t{length} - kPairTrailer);
  });
}

int32_t DisinfectSingleByteXorHost(const DisinfectContext& context) {
  const SingleXorRow* row = nullptr;
  for (const SingleXorRow& candidate : kSingleXorRows) {
    if (candidate.wormId == context.wormId) row = &candidate;
  }
  if (row == nullptr) return 0;
  return RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    if (row->body >= length) return Outcome::kDelete;
    uint8_t head[2];
    if (!ReadExactAt(context.files, handle, row->body, head, 2)) return Outcome::kDeclined;
    if ((head[0] ^ head[1]) != kMzXor) return Outcome::kDelete;
    // The key is whatever turns the first byte into "M". Stored bytes 0x6D and 0x7A differ by 0x17
    // as required and give the key 0x20.
    const auto key = static_cast<uint8_t>(head[0] ^ 'M');
    // The host must lie between body and trailer before a byte is decoded.
    const int64_t hostEnd = int64_t{length} - row->trailer;
    if (hostEnd <= row->body) return Outcome::kDeclined;
    // Decoding runs to the end of the file and alters the trailer too, which does no harm because
    // the cut drops it. For WormId 2500 and a length of 50000 the host kept is 16384 up to 49974.
    const bool decoded = MoveDecoded(context.files, handle, length, row->body, row->body, int64_t{length} - row->body,
                                     kXorBlock, Transform(ByteTransform::Kind::kXor, key));
    if (!decoded) return Outcome::kDeclined;
    return CutWormFromFront(context.files, handle, length, row->body, hostEnd);
  });
}

int32_t DisinfectSavedHeadBlock(const DisinfectContext& context) {
  return RunOnKnownLength(context, {false, FailedRemoval::kResult}, [&](int32_t handle, int32_t length) {
    if (length <= kSavedHead) return Outcome::kDelete;
    const int64_t saved = int64_t{length} - kSavedHead;
    int32_t peOffset = 0;
    if (!ReadInt32At(context.files, handle, saved + kSavedPeOffsetAt, &peOffset)) return Outcome::kDeclined;
    // The PE header is looked for inside the saved bytes only.
    const int64_t signatureAt = saved + int64_t{peOffset} - kSavedHeadFrom;
    // The stored offset comes from the file and may be anything, so the four signature bytes must
    // lie between the saved block's start and the end of the file.
    if (signatureAt < saved || signatureAt + 4 > length) return Outcome::kDeclined;
    uint8_t signature[4];
    if (!ReadExactAt(context.files, handle, signatureAt, signature, 4)) return Outcome::kDeclined;
    if (std::memcmp(signature, "PE\0\0", 4) != 0) return Outcome::kDelete;
    // The block goes to position 2, behind the two bytes that were never lost. In a file of 100000
    // bytes it comes from 67232, which is also the length the file is cut to.
    if (!MoveDecoded(context.files, handle, length, saved, kSavedHeadFrom, kSavedHead, kCopyBlock,
                     Transform(ByteTransform::Kind::kCopy)))
      return Outcome::kDeclined;
    if (SetFileLength(context.files, handle, static_cast<int32_t>(saved), 1) == 0) return Outcome::kDeclined;
    return Outcome::kRepaired;
  });
}

int32_t DisinfectKeyedCompanion(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  // Kept outside the lambda because the companion is removed after the lambda has ended and its
  // handle on that file is gone.
  Name companion;
  bool repaired = false;
  const int32_t result = RunOnKnownLength(context, {true, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
    char extension[kKeyedExtensionRead] = {};
    if (!ReadExactAt(files, handle, kKeyedExtensionAt, extension, kKeyedExtensionRead)) return Outcome::kDeclined;
    // The fifth byte is overwritten with the terminator, so at most four characters of the
    // extension count.
    extension[kKeyedExtensionRead - 1] = 0;
    const std::string_view path = context.path;
    const std::optional<size_t> dot = LastDotInFileName(path);
    // The path is cut before its dot, so the stored extension has to bring its own: C:\A\b.scr
    // with ".exe" makes C:\A\b.exe.
    if (!IsPlainName(extension) || !JoinPath(companion, {dot ? path.substr(0, *dot) : path, extension}))
      return Outcome::kDeclined;
    // The infected file itself is no companion.
    if (SamePathCaseBlind(companion, path) || files->exists(companion, 0) == -1) return Outcome::kDelete;
    wxSetFileAttributes(companion, kAttrNormal);
    FileHandle saved(files, files->open(companion, kOpenReadWrite, 0));
    if (!saved.valid()) return Outcome::kDeclined;
    uint8_t key[kKeyedKeyLength];
    if (!ReadExactAt(files, handle, kKeyedKeyAt, key, kKeyedKeyLength)) return Outcome::kDeclined;
    // A companion too short to give every saved byte back is left alone, and
    // so is an infected file shorter than the head the worm overwrote:
    // writing the head back would grow it.
    if (files->length(saved.get()) < kKeyedHead || length < kKeyedHead) return Outcome::kDeclined;
    const bool decoded = DecodeKeyedBlocks(files, saved.get(), handle, key);
    if (!decoded) return Outcome::kDeclined;
    // Set only after the whole head is written back. The steps below delete the companion, the
    // sole source of those bytes, and must not run after any other outcome.
    repaired = true;
    return Outcome::kRepaired;
  });
  if (!repaired) return result;
  wxSetFileAttributes(companion, kAttrNormal);
  files->setPermission(companion, kPermissionReadWrite);
  // The infected file is already repaired, so a companion that cannot be removed raises the
  // out-flag and leaves the result at 1.
  if (files->remove(companion) != 1 && context.outFlag != nullptr) *context.outFlag = 1;
  return 1;
}

}  // namespace kv::disinfect
