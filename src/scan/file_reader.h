// The engine's one way to read bytes of an untrusted file through the file
// access object: every offset is checked before the seek, every seek's answer
// is checked before the read, and what a read does not deliver is zeroed, so
// a short or failed read leaves zero fields behind and never stale bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvorn/companion/file_access.h"

namespace kv::scan {

// Reads up to length bytes at offset into buffer; the rest of the buffer is
// zeroed, so a short or failed read leaves zeros. Returns
// the number of bytes read: 0 when there is no object or handle, when the
// offset lies beyond what a 32-bit signed seek can reach, or when the seek
// lands anywhere but at offset. The file position is where the read stopped
// (or unchanged when the seek failed).
uint32_t ReadAt(const FileWrapObject* files, int32_t handle, uint64_t offset, void* buffer,
                uint32_t length);

// Reads count bytes at the current position into buffer, going on after
// short reads; the number of bytes read, less than count only at the end of
// the file or on an error. A companion that answers more than was asked for
// ends the reading.
uint32_t ReadExact(const FileWrapObject* files, int32_t handle, void* buffer, uint32_t count);

// Writes count bytes at the current position, going on after short writes;
// false when the file takes fewer.
bool WriteExact(const FileWrapObject* files, int32_t handle, const void* buffer, uint32_t count);

// A handle the engine opened through the file access object, closed when the
// guard goes out of scope, on every path. Never give it a handle the host
// passed in: the engine does not close those.
class EngineFileHandle {
 public:
  EngineFileHandle(const FileWrapObject* files, const char* path, int32_t flags, int32_t permission = 0)
      : files_(files), handle_(files != nullptr && path != nullptr ? files->open(path, flags, permission) : -1) {}
  ~EngineFileHandle() { close(); }
  EngineFileHandle(EngineFileHandle&& other) noexcept : files_(other.files_), handle_(other.handle_) {
    other.handle_ = -1;
  }
  EngineFileHandle(const EngineFileHandle&) = delete;
  EngineFileHandle& operator=(const EngineFileHandle&) = delete;
  EngineFileHandle& operator=(EngineFileHandle&&) = delete;

  bool valid() const { return handle_ != -1; }
  int32_t handle() const { return handle_; }
  // Closes now; the guard then holds nothing.
  void close() {
    if (handle_ != -1) files_->close(handle_);
    handle_ = -1;
  }

 private:
  const FileWrapObject* files_;
  int32_t handle_;
};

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
