#include "disinfect/reconstructing.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "disinfect/helpers.h"
#include "disinfect/primitives.h"
#include "kelvorn/companion/runtime.h"

namespace kv::disinfect {
namespace {

constexpr FrameRules kByOutFlag{false, FailedRemoval::kOutFlag};

constexpr uint8_t kFeedBeef[8] = {0xEF, 0xBE, 0xED, 0xFE, 0, 0, 0, 0};
constexpr int32_t kTagBlockSize = 512;
constexpr int32_t kScriptHostOffset = 280;

bool EndsWithCaseBlind(const uint8_t* text, int32_t end, const char* suffix) {
  const auto length = static_cast<int32_t>(std::strlen(suffix));
  return end >= length && strncasecmp(reinterpret_cast<const char*>(text + end - length), suffix,
                                      static_cast<size_t>(length)) == 0;
}

// Where the host starts inside the header block at offset, or -1 when the
// block holds no drive path of a known host kind.
int64_t TaggedHostStart(const uint8_t* block, int64_t offset) {
  if (std::memcmp(block, kFeedBeef, 8) != 0) return -1;
  int32_t colon = 8;
  while (colon <= 510 && !(block[colon] == ':' && block[colon + 1] == '\\')) ++colon;
  if (colon > 510) return -1;
  int32_t end = colon;
  while (end < kTagBlockSize && block[end] != 0) ++end;
  if (end >= kTagBlockSize) return -1;
  if (EndsWithCaseBlind(block, end, ".exe") || EndsWithCaseBlind(block, end, ".scr")) {
    for (int32_t at = end + 1; at <= 510; ++at) {
      if (block[at] == 'M' && block[at + 1] == 'Z') return offset + at;
    }
    return -1;
  }
  for (const char* script : {".cmd", ".bat", ".pif", ".com"}) {
    if (EndsWithCaseBlind(block, end, script)) return offset + kScriptHostOffset;
  }
  return -1;
}

// The path with the extension of its file-name part replaced by "EXE"; the
// path itself when the name has no dot.
std::string WithExeExtension(const std::string& path) {
  const size_t name = path.find_last_of('\\');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return path;
  return path.substr(0, dot + 1) + "EXE";
}

constexpr uint8_t kMarkers[2][4] = {{0x4C, 0xCC, 0x4D, 0x00}, {0x45, 0x4D, 0xC5, 0x00}};
constexpr int32_t kWindow = 1024;

bool IsMarker(const uint8_t* bytes) {
  return std::memcmp(bytes, kMarkers[0], 4) == 0 || std::memcmp(bytes, kMarkers[1], 4) == 0;
}

struct ChainEnd {
  int64_t marker = 0;  // K: where the last marker met starts
  int64_t start = 0;   // H: where its block starts
};

// Walks the marker chain back from the end of the file. false when a window
// cannot be read or a block length is negative or reaches before the file.
bool WalkChain(FileWrapObject* files, int32_t handle, int32_t length, ChainEnd* end) {
  int64_t window = int64_t{length} - kWindow;
  int32_t count = 0;
  uint8_t bytes[kWindow];
  for (;;) {
    const int32_t skip = count == 0 ? 4 : 6;
    if (!ReadExactAt(files, handle, window, bytes, kWindow)) return false;
    if (count > 0 && bytes[kWindow - 2] == 'M' && bytes[kWindow - 1] == 'Z') return true;
    end->start = 0;
    int32_t i = kWindow - skip;
    while (i >= 4) {
      if (!IsMarker(bytes + i)) {
        --i;
        continue;
      }
      const int32_t blockLength = Int32At(bytes, i - 4);
      end->marker = window + i;
      end->start = window + i - 4 - int64_t{blockLength};
      // A negative length would walk forward for ever; one reaching before
      // the file names no block.
      if (blockLength < 0 || end->start < 0) return false;
      if (end->start < window) break;
      ++count;
      i = i - 8 - blockLength;
    }
    if (count <= 2) return true;
    window = end->start - 1022;
  }
}

}  // namespace

int32_t DisinfectTaggedHeader(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  return RunDisinfector(context, kByOutFlag, [&](int32_t handle, int32_t length) {
    uint8_t block[kTagBlockSize] = {};
    if (length < kTagBlockSize) return Outcome::kDeclined;
    const int64_t tailStart = int64_t{length} - kTagBlockSize;
    if (!ReadExactAt(files, handle, tailStart, block, kTagBlockSize)) return Outcome::kDeclined;
    int32_t tag = 0;
    while (tag <= 503 && std::memcmp(block + tag, kFeedBeef, 8) != 0) ++tag;
    if (tag > 503) return Outcome::kDelete;
    const int64_t tagStart = tailStart + tag;
    // A tag in the last eleven bytes has no room for its header offset:
    // nothing names the header, so nothing is cut.
    int32_t header = 0;
    if (!LoadInt32(block, static_cast<size_t>(tag) + 8, &header)) return Outcome::kDeclined;
    std::memset(block, 0, sizeof block);
    if (!ReadExactAt(files, handle, header, block, kTagBlockSize)) return Outcome::kDeclined;
    const int64_t hostStart = TaggedHostStart(block, header);
    // A host that would start at or after the tag is no host: nothing is cut.
    if (hostStart < 0 || hostStart >= tagStart) return Outcome::kDeclined;
    if (SetFileLength(files, handle, static_cast<int32_t>(tagStart), 1) == 0) return Outcome::kDeclined;
    if (StripLeadingBytes(files, handle, static_cast<int32_t>(hostStart)) == 0) return Outcome::kDeclined;
    return Outcome::kRepaired;
  });
}

int32_t DisinfectChainedMarkers(const DisinfectContext& context) {
  if (context.files == nullptr || context.path == nullptr) return 0;
  const std::string path = context.path;
  const std::string exe = WithExeExtension(path);
  // The path itself is no companion, whatever the case of its extension.
  const bool besideItsHost = strcasecmp(exe.c_str(), path.c_str()) != 0 && context.files->exists(exe.c_str(), 0) != -1;
  if (besideItsHost) {
    if (context.outFlag != nullptr) *context.outFlag = 0;
    wxSetFileAttributes(exe.c_str(), kAttrNormal);
    context.files->setPermission(context.path, kPermissionReadWrite);
    if (context.files->remove(context.path) != 1 && context.outFlag != nullptr) *context.outFlag = 1;
    return 1;
  }
  FileWrapObject* files = context.files;
  bool repaired = false;
  const int32_t result = RunDisinfector(context, kByOutFlag, [&](int32_t handle, int32_t length) {
    ChainEnd end;
    if (!WalkChain(files, handle, length, &end) || end.start == 0) return Outcome::kDeclined;
    uint8_t mz[2] = {};
    if (end.start >= length) return Outcome::kDelete;
    if (!ReadExactAt(files, handle, end.start, mz, 2)) return Outcome::kDeclined;
    if (!StartsWithMz(mz)) return Outcome::kDelete;
    SetFileLength(files, handle, static_cast<int32_t>(end.marker - 4), 1);
    if (StripLeadingBytes(files, handle, static_cast<int32_t>(end.start)) == 0) return Outcome::kDeclined;
    repaired = true;
    return Outcome::kRepaired;
  });
  if (repaired && exe != path) files->rename(context.path, exe.c_str());
  return result;
}

}  // namespace kv::disinfect
