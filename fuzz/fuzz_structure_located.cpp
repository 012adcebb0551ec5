// Fuzz target for the resource walker, the overlay locator and the
// structure-located disinfectors built on them. The input's first bytes pick
// a member and a fault of the file access object; the rest is the infected
// file. The walks end within their visit budget whatever the tree; a member
// that reports a repair leaves one contiguous part of the original; one that
// declines without a fault leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disinfect/pe_locators.h"
#include "disinfect/structure_located.h"
#include "fixtures/memory_files.h"

namespace {

const kv::engine::EngineContext& EngineOver(kv::test::MemoryFiles& files) {
  static kv::engine::EngineContext engine{};
  engine = kv::engine::EngineContext{};
  engine.files = files.object();
  return engine;
}

constexpr const char* kPath = "C:\\fuzz.exe";
constexpr size_t kHeader = 4;

struct Member {
  int32_t (*disinfector)(const kv::disinfect::DisinfectContext&);
  int32_t wormId;
};

constexpr Member kMembers[] = {
    {kv::disinfect::DisinfectFirstResource, 2083},     {kv::disinfect::DisinfectNamedResourceHost, 2472},
    {kv::disinfect::DisinfectHeadResourceHost, 2541},  {kv::disinfect::DisinfectOverlayHost, 2395},
    {kv::disinfect::DisinfectLayeredOverlay, 2580},    {kv::disinfect::DisinfectEntryCodePointer, 2387},
    {kv::disinfect::DisinfectEntryKeyedOverlay, 2315},
};

int32_t NoDirectives(const kv::engine::EngineContext&, const char*, int32_t) { return 1; }

bool IsPartOf(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  if (part.empty() || part.size() > whole.size()) return false;
  for (size_t start = 0; start + part.size() <= whole.size(); ++start) {
    if (std::memcmp(whole.data() + start, part.data(), part.size()) == 0) return true;
  }
  return false;
}

// The walks and the locator on the bytes as they stand, with no fault.
void FuzzLocators(const std::vector<uint8_t>& bytes, uint8_t pick) {
  kv::test::MemoryFiles files;
  files.put(kPath, bytes);
  FileWrapObject* object = files.object();
  const int32_t handle = object->open(kPath, kOpenReadWrite, 0);
  const auto length = static_cast<int64_t>(bytes.size());
  const std::optional<int64_t> table = kv::disinfect::ResourceTableOffset(object, handle, length);
  // Without a table in the headers, the bytes themselves are the tree.
  const int64_t base = table ? *table : pick % 64;
  const int before = files.reads();
  kv::disinfect::FindFirstResourceData(object, handle, base);
  kv::disinfect::FindNamedResourceData(object, handle, base, (pick & 1) != 0 ? "MAINLY" : "HEAD");
  // Two reads at most per directory or entry visited, and a name string per entry.
  if (files.reads() - before > 6 * kv::disinfect::kMaxResourceVisits + 8) std::abort();
  const int64_t overlay = kv::disinfect::OverlayStart(object, handle);
  if (overlay < 0) std::abort();
  kv::disinfect::ImageStartsAt(object, handle, overlay, length);
  object->close(handle);
  if (files.content(kPath) != bytes) std::abort();
}

void FuzzMember(const uint8_t* data, const std::vector<uint8_t>& bytes) {
  const Member& member = kMembers[data[0] % (sizeof kMembers / sizeof kMembers[0])];
  const int faultKind = data[1] % 4;
  kv::test::MemoryFiles files;
  files.put(kPath, bytes);
  const int call = 1 + data[2] % 32;
  switch (faultKind) {
    case 1:
      files.faults().failReadAt = call;
      break;
    case 2:
      files.faults().failSeekAt = call;
      break;
    case 3:
      files.faults().failWriteAt = call;
      break;
    default:
      break;
  }
  files.faults().failRemove = (data[3] & 1) != 0;
  int32_t outFlag = 0;
  kv::disinfect::DisinfectContext context =
      kv::disinfect::FullContext(EngineOver(files), kPath, member.wormId, 1, &outFlag);
  context.directives = NoDirectives;
  const int32_t result = member.disinfector(context);
  if (result != 0 && result != 1) std::abort();
  if (outFlag != 0 && outFlag != 1) std::abort();
  if (files.openHandles() != 0) std::abort();
  if (!files.exists(kPath)) return;  // deleted: the safety net holds the original
  const std::vector<uint8_t> after = files.content(kPath);
  // Only the layered overlay may decline part way, with outer layers peeled
  // off already (more layers than its cap).
  const bool peels = member.disinfector == kv::disinfect::DisinfectLayeredOverlay;
  if (result == 0 && faultKind == 0 && after != bytes && !(peels && IsPartOf(after, bytes))) std::abort();
  // A repair always takes a worm off: a file left whole is no repair.
  if (result == 1 && outFlag == 0 && (after.size() >= bytes.size() || !IsPartOf(after, bytes))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const std::vector<uint8_t> bytes(data + kHeader, data + size);
  FuzzLocators(bytes, data[0]);
  FuzzMember(data, bytes);
  return 0;
}
