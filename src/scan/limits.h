// Hard limits of the scanner: every loop over untrusted file structure and
// every buffer of the scanner is bounded by one of these.
#pragma once
#include <cstdint>

namespace kv::scan {

// Section headers walked by the section-table loops: every count the file
// header's 16-bit field can state. Loaders since NT 6 accept that many, so a
// lower cap would map the sections past it wrongly (and take the wrong one for
// the last). The walk stays bounded: at most two 40-byte reads per section, and
// it stops at the first header the file does not hold in full.
constexpr uint32_t kMaxSectionCount = 0xFFFF;

// Patterns up to this length are compared by FindBytes through a copy on the
// stack; longer ones through a heap copy.
constexpr int32_t kFindBytesStackPattern = 100;

// Largest file offset the file access object can reach: its offsets are
// 32-bit signed.
constexpr uint64_t kMaxFileOffset = 0x7FFFFFFF;

}  // namespace kv::scan
