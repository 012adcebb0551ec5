// Hard limits of the scanner: every loop over untrusted file structure and
// every buffer of the scanner is bounded by one of these.
#pragma once
#include <cstdint>

namespace kv::scan {

// Section headers walked by the section-table loops. The loader of the NT 5
// family refuses images with more sections, so a larger count comes from a
// damaged or hostile header; walking it would cost thousands of reads per file.
constexpr uint32_t kMaxSectionCount = 96;

// Pattern bytes of one signature element, and so the most the matcher's
// compare buffer ever receives in one read.
constexpr uint32_t kMatchBufferSize = 15;

// Patterns up to this length are compared by FindBytes through a copy on the
// stack; longer ones through a heap copy.
constexpr int32_t kFindBytesStackPattern = 100;

// Largest file offset the file access object can reach: its offsets are
// 32-bit signed.
constexpr uint64_t kMaxFileOffset = 0x7FFFFFFF;

}  // namespace kv::scan
