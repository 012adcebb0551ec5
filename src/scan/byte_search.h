// First occurrence of a byte string in a buffer. Bytes compare as unsigned
// values, exactly. Both searches give the same index for the same valid
// input; neither writes to its inputs.
#pragma once
#include <cstdint>

namespace kv::scan {

// Index of the first occurrence of pattern in buffer, or -1. -1 also when a
// pointer is null, a length is 0 or negative, the pattern is longer than the
// buffer, or memory for a pattern of more than 100 bytes is short.
int32_t FindBytes(const uint8_t* buffer, int32_t bufferLength, const uint8_t* pattern,
                  int32_t patternLength);

// The same by the Horspool method (a skip table of the pattern's bytes). It
// gives -1 for the arguments FindBytes refuses instead of reading through them.
int32_t FindBytesBySkipTable(const uint8_t* buffer, int32_t bufferLength, const uint8_t* pattern,
                             int32_t patternLength);

}  // namespace kv::scan
