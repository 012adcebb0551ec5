// Reads of the infected file for the disinfectors: a checked seek, then reads
// until the count is complete or a read delivers nothing.
#pragma once
#include <cstdint>

#include "disinfect/helpers.h"  // ReadInt32At
#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// The number of bytes read into buffer from offset (at most count); -1 when
// the offset is negative or beyond 32 bits, the seek lands elsewhere or a
// read fails.
int32_t ReadAt(FileWrapObject* files, int32_t handle, int64_t offset, void* buffer, int32_t count);

// The executable host check: "M" and "Z" at the start of bytes.
bool StartsWithMz(const uint8_t* bytes, int32_t count);

}  // namespace kv::disinfect
