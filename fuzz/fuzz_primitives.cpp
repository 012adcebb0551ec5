// Fuzz target for the file repair primitives and their length planner: the
// input chooses the cut, a fault of the file access object and the file's
// bytes. A cut that reports success must leave exactly the planned bytes; a
// cut that reports failure must leave the file at its old length; with no
// fault the outcome is the planner's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disinfect/primitives.h"
#include "fixtures/memory_files.h"

namespace {

constexpr const char* kPath = "C:\\fuzz.exe";
constexpr size_t kHeader = 8;

// The bytes the cut should leave, or false when it should not happen.
bool Expected(bool strip, const std::vector<uint8_t>& bytes, int32_t amount, bool keepFirst,
              std::vector<uint8_t>* out) {
  const auto size = static_cast<int64_t>(bytes.size());
  int64_t newLength = 0;
  if (strip) {
    if (amount < 0 || !kv::disinfect::PlanNewLength(size, amount, false, &newLength)) return false;
    out->assign(bytes.begin() + amount, bytes.end());
    return true;
  }
  if (!kv::disinfect::PlanNewLength(size, amount, keepFirst, &newLength)) return false;
  out->assign(bytes.begin(), bytes.begin() + newLength);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const bool strip = (data[0] & 1) != 0;
  const bool keepFirst = (data[0] & 2) != 0;
  int16_t raw = 0;
  std::memcpy(&raw, data + 1, sizeof raw);
  const std::vector<uint8_t> bytes(data + kHeader, data + size);
  // Mostly amounts around the file's length, now and then a negative one.
  const int32_t amount = static_cast<int32_t>(raw) % static_cast<int32_t>(bytes.size() + 1100);
  const int faultKind = data[3] % 8;
  const int faultCall = 1 + data[4] % 16;

  kv::test::MemoryFiles files;
  files.put(kPath, bytes);
  FileWrapObject* object = files.object();
  const int32_t handle = object->open(kPath, kOpenReadWrite, 0);
  kv::test::FileFaults& faults = files.faults();
  switch (faultKind) {
    case 1: faults.failReadAt = faultCall; break;
    case 2: faults.shortReadAt = faultCall; faults.shortReadCount = data[5]; break;
    case 3: faults.failWriteAt = faultCall; break;
    case 4: faults.shortWriteAt = faultCall; break;
    case 5: faults.failSeekAt = faultCall; break;
    case 6: faults.failSetLength = (data[5] & 1) != 0; break;
    default: break;
  }

  const int32_t result = strip ? kv::disinfect::StripLeadingBytes(object, handle, amount)
                               : kv::disinfect::SetFileLength(object, handle, amount, keepFirst ? 1 : 0);
  object->close(handle);
  const std::vector<uint8_t> after = files.content(kPath);
  std::vector<uint8_t> expected;
  const bool planned = Expected(strip, bytes, amount, keepFirst, &expected);
  if (result != 0 && result != 1) std::abort();
  if (result == 1 && (!planned || after != expected)) std::abort();
  if (result == 0 && after.size() != bytes.size()) std::abort();
  // A short read only delays the move; nothing else may fail without a fault.
  const bool harmless = faultKind == 0 || faultKind == 2 || faultKind == 7 || (faultKind == 6 && !faults.failSetLength);
  if (harmless && result != (planned ? 1 : 0)) std::abort();
  if (result == 0 && !planned && after != bytes) std::abort();
  return 0;
}
