#include "scan/file_reader.h"

#include "scan/limits.h"

namespace kv::scan {

uint32_t ReadAt(const FileWrapObject* files, int32_t handle, uint64_t offset, void* buffer,
                uint32_t length) {
  if (buffer == nullptr) return 0;
  std::memset(buffer, 0, length);
  if (files == nullptr || handle == -1 || length == 0) return 0;
  if (offset > kMaxFileOffset || length > kMaxFileOffset) return 0;
  const int32_t target = static_cast<int32_t>(offset);
  if (files->seek(handle, target, kSeekSet) != target) return 0;
  const int32_t count = files->read(handle, buffer, static_cast<int32_t>(length));
  if (count <= 0) return 0;
  // Never report more than was asked for, whatever the companion answers.
  return static_cast<uint32_t>(count) > length ? length : static_cast<uint32_t>(count);
}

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
