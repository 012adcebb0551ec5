/*
 * Reads and writes on a handle the caller has already opened, through the file access object.
 * ReadAt seeks for itself, while ReadExact and WriteExact carry on from the current position, so
 * consecutive calls continue where the last one stopped. The only state shared between calls is
 * that position; a caller that must keep it takes CurrentPosition first and passes it to
 * RestorePosition afterwards.
 */
#include "scan/file_reader.h"

#include "scan/limits.h"

namespace kv::scan {

uint32_t ReadAt(const FileWrapObject* files, int32_t handle, uint64_t offset, void* buffer,
                uint32_t length) {
  if (buffer == nullptr) return 0;
  uint32_t got = 0;
  // Both limits keep the casts to signed 32-bit values exact. A length of 0 skips the seek too,
  // leaving the position alone.
  if (files != nullptr && handle != -1 && length != 0 && offset <= kMaxFileOffset && length <= kMaxFileOffset) {
    const int32_t target = static_cast<int32_t>(offset);
    if (files->seek(handle, target, kSeekSet) == target) {
      const int32_t count = files->read(handle, buffer, static_cast<int32_t>(length));
      // Never report more than was asked for, whatever the companion answers.
      if (count > 0) got = static_cast<uint32_t>(count) > length ? length : static_cast<uint32_t>(count);
    }
  }
  // Whatever the read did not deliver is zero: never stale bytes, nor any a
  // failed read left behind.
  if (got < length) std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - got);
  return got;
}

// Unlike ReadAt, this leaves the unread tail of buffer untouched, so callers must check the count
// returned.
uint32_t ReadExact(const FileWrapObject* files, int32_t handle, void* buffer, uint32_t count) {
  if (files == nullptr || handle == -1 || buffer == nullptr || count > kMaxFileOffset) return 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const int32_t got = files->read(handle, bytes + done, static_cast<int32_t>(count - done));
    if (got <= 0 || static_cast<uint32_t>(got) > count - done) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

bool WriteExact(const FileWrapObject* files, int32_t handle, const void* buffer, uint32_t count) {
  if (files == nullptr || handle == -1 || buffer == nullptr || count > kMaxFileOffset) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const int32_t put = files->write(handle, bytes + done, static_cast<int32_t>(count - done));
    // Stopping on 0 also prevents an endless loop when the file accepts nothing more. Bytes
    // already written stay in the file.
    if (put <= 0 || static_cast<uint32_t>(put) > count - done) return false;
    done += static_cast<uint32_t>(put);
  }
  return true;
}

int32_t CurrentPosition(const FileWrapObject* files, int32_t handle) {
  if (files == nullptr || handle == -1) return -1;
  return files->tell(handle);
}

void RestorePosition(const FileWrapObject* files, int32_t handle, int32_t position) {
  if (files == nullptr || handle == -1 || position < 0) return;
  files->seek(handle, position, kSeekSet);
}

}  // namespace kv::scan
