// Fuzz target for the zero-run expander: the input's first byte chooses a
// fault of the file access object, the rest is the companion. The companion
// is never changed; an expansion that reports success wrote exactly the
// program the table describes, and one that fails leaves no output behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disinfect/zero_run.h"
#include "fixtures/memory_files.h"

namespace {

constexpr const char* kCompanion = "C:\\fuzz.dat";
constexpr const char* kOutput = "C:\\fuzz.$#$";
// Larger programs are valid but slow to build in memory; they prove nothing more.
constexpr int64_t kLargestExpansion = 1 << 20;

uint32_t Load32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The program a valid table describes, built straight from the bytes.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& companion, const kv::disinfect::ZeroRunPlan& plan) {
  std::vector<uint8_t> program;
  size_t from = static_cast<size_t>(plan.dataStart);
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < plan.runCount; ++i) {
    const uint64_t position = Load32(companion, 4 + 8 * size_t{i});
    const uint64_t length = Load32(companion, 8 + 8 * size_t{i});
    const size_t gap = static_cast<size_t>(position - previousEnd);
    program.insert(program.end(), companion.begin() + static_cast<std::ptrdiff_t>(from),
                   companion.begin() + static_cast<std::ptrdiff_t>(from + gap));
    from += gap;
    program.insert(program.end(), static_cast<size_t>(length), 0);
    previousEnd = position + length;
  }
  program.insert(program.end(), companion.begin() + static_cast<std::ptrdiff_t>(from), companion.end());
  return program;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> companion(data + 1, data + size);
  kv::test::MemoryFiles files;
  files.put(kCompanion, companion);

  kv::disinfect::ZeroRunPlan plan;
  bool valid = false;
  {
    const int32_t handle = files.object()->open(kCompanion, kOpenReadOnly, 0);
    valid = kv::disinfect::PlanZeroRuns(files.object(), handle, static_cast<int64_t>(companion.size()), &plan);
    files.object()->close(handle);
  }
  if (valid && plan.outputLength > kLargestExpansion) return 0;

  const uint8_t fault = data[0];
  const int at = (fault >> 2) + 1;
  switch (fault & 3) {
    case 1: files.faults().failReadAt = at; break;
    case 2: files.faults().shortWriteAt = at; break;
    case 3: files.faults().failWriteAt = at; break;
    default: break;
  }
  const int32_t result = kv::disinfect::ExpandZeroRuns(files.object(), kCompanion, kOutput);

  if (files.content(kCompanion) != companion || files.openHandles() != 0) std::abort();
  if (result == 1) {
    if (!valid || files.content(kOutput) != Expected(companion, plan)) std::abort();
  } else {
    if (files.exists(kOutput)) std::abort();
    if (valid && (fault & 3) == 0) std::abort();  // a valid table without a fault must expand
  }
  return 0;
}
