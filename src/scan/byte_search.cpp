#include "scan/byte_search.h"

#include <cstring>

#include "kelvorn/companion/runtime.h"
#include "scan/limits.h"

namespace kv::scan {
namespace {

bool ValidArguments(const uint8_t* buffer, int32_t bufferLength, const uint8_t* pattern,
                    int32_t patternLength) {
  return buffer != nullptr && pattern != nullptr && bufferLength > 0 && patternLength > 0 &&
         patternLength <= bufferLength;
}

// The candidate loop of FindBytes over a pattern copy it owns.
int32_t FindWithCopy(const uint8_t* buffer, int32_t bufferLength, const uint8_t* pattern,
                     int32_t patternLength) {
  const uint8_t first = pattern[0];
  const uint8_t lastByte = pattern[patternLength - 1];
  // Positions past this one cannot hold the whole pattern.
  const int32_t lastStart = bufferLength - patternLength;
  int32_t from = 0;
  while (from <= lastStart) {
    const void* hit = std::memchr(buffer + from, first, static_cast<size_t>(lastStart - from + 1));
    if (hit == nullptr) return -1;
    const int32_t p = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - buffer);
    if (buffer[p + patternLength - 1] == lastByte &&
        std::memcmp(buffer + p, pattern, static_cast<size_t>(patternLength)) == 0) {
      return p;
    }
    from = p + 1;
  }
  return -1;
}

}  // namespace

int32_t FindBytes(const uint8_t* buffer, int32_t bufferLength, const uint8_t* pattern,
                  int32_t patternLength) {
  if (!ValidArguments(buffer, bufferLength, pattern, patternLength)) return -1;
  // The pattern may be a block of the same buffer; compare against a copy.
  if (patternLength <= kFindBytesStackPattern) {
    uint8_t copy[kFindBytesStackPattern];
    std::memcpy(copy, pattern, static_cast<size_t>(patternLength));
    return FindWithCopy(buffer, bufferLength, copy, patternLength);
  }
  auto* copy = static_cast<uint8_t*>(mycalloc(static_cast<size_t>(patternLength) + 2, 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, pattern, static_cast<size_t>(patternLength));
  const int32_t found = FindWithCopy(buffer, bufferLength, copy, patternLength);
  myfree(copy);
  return found;
}

int32_t FindBytesBySkipTable(const uint8_t* buffer, int32_t bufferLength, const uint8_t* pattern,
                             int32_t patternLength) {
  // Callers pass valid arguments; refusing bad ones costs nothing and keeps a
  // negative length from turning into a read before the buffer.
  if (!ValidArguments(buffer, bufferLength, pattern, patternLength)) return -1;
  int32_t skip[256];
  for (int32_t& entry : skip) entry = -1;
  for (int32_t i = 0; i + 1 < patternLength; ++i) skip[pattern[i]] = i;

  const int32_t last = patternLength - 1;
  int32_t s = 0;
  while (s <= bufferLength - patternLength) {
    int32_t j = last;
    while (j >= 0 && buffer[s + j] == pattern[j]) --j;
    if (j < 0) return s;
    // The shift is at least 1: the entry is at most patternLength - 2.
    s += last - skip[buffer[s + last]];
  }
  return -1;
}

}  // namespace kv::scan
