// The scanner's one way to read bytes of an untrusted file through the file
// access object: every offset is checked before the seek, every seek's answer
// is checked before the read, and the buffer is zeroed first, so a short or
// failed read leaves zero fields behind and never stale bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvorn/companion/file_access.h"

namespace kv::scan {

// Reads up to length bytes at offset into buffer after zeroing it. Returns
// the number of bytes read: 0 when there is no object or handle, when the
// offset lies beyond what a 32-bit signed seek can reach, or when the seek
// lands anywhere but at offset. The file position is where the read stopped
// (or unchanged when the seek failed).
uint32_t ReadAt(const FileWrapObject* files, int32_t handle, uint64_t offset, void* buffer,
                uint32_t length);

// The current position, or -1.
int32_t CurrentPosition(const FileWrapObject* files, int32_t handle);

// Seeks back to a position taken with CurrentPosition; nothing when it is -1.
void RestorePosition(const FileWrapObject* files, int32_t handle, int32_t position);

// Little-endian fields of a fixed-size buffer; the offset is checked when the
// code is compiled.
template <size_t Offset, size_t N>
inline uint16_t Le16(const uint8_t (&bytes)[N]) {
  static_assert(Offset + 2 <= N);
  uint16_t value;
  std::memcpy(&value, bytes + Offset, sizeof value);
  return value;
}

template <size_t Offset, size_t N>
inline uint32_t Le32(const uint8_t (&bytes)[N]) {
  static_assert(Offset + 4 <= N);
  uint32_t value;
  std::memcpy(&value, bytes + Offset, sizeof value);
  return value;
}

}  // namespace kv::scan
