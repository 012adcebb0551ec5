#include "disinfect/primitives.h"

#include <cstdint>
#include <limits>

#include "kelvorn/companion/runtime.h"

namespace kv::disinfect {
namespace {

constexpr int64_t kLargestPosition = std::numeric_limits<int32_t>::max();

// The buffer is released on every way out.
class BlockBuffer {
 public:
  BlockBuffer() : bytes_(static_cast<uint8_t*>(mycalloc(kShiftBlockSize + 1, 1))) {}
  ~BlockBuffer() {
    if (bytes_ != nullptr) myfree(bytes_);
  }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

bool SeekTo(FileWrapObject* files, int32_t handle, int64_t position) {
  if (position < 0 || position > kLargestPosition) return false;
  const auto wanted = static_cast<int32_t>(position);
  return files->seek(handle, wanted, kSeekSet) == wanted;
}

}  // namespace

bool PlanNewLength(int64_t length, int64_t count, bool keepFirst, int64_t* newLength) {
  if (length < 0 || count < 0 || length < count) return false;
  *newLength = keepFirst ? count : length - count;
  return true;
}

int32_t ShiftContentsDown(FileWrapObject* files, int32_t handle, int32_t offset) {
  if (files == nullptr || offset < 0) return 0;
  BlockBuffer buffer;
  if (buffer.get() == nullptr) return 0;
  // Absolute positions for both ends: a relative seek that went wrong would
  // write every later block to the wrong place.
  int64_t source = offset;
  int64_t destination = 0;
  for (;;) {
    if (!SeekTo(files, handle, source)) return 0;
    const int32_t got = files->read(handle, buffer.get(), kShiftBlockSize);
    if (got < 0 || got > kShiftBlockSize) return 0;
    // Only a read of nothing is the end: a pipe-like object may deliver a
    // short block in the middle of a file. And only at the file's end: a
    // read of nothing before it would cut the host short.
    if (got == 0) {
      const int32_t length = files->seek(handle, 0, kSeekEnd);
      return length >= 0 && length <= source ? 1 : 0;
    }
    if (!SeekTo(files, handle, destination)) return 0;
    if (files->write(handle, buffer.get(), got) != got) return 0;
    source += got;
    destination += got;
  }
}

int32_t SetFileLength(FileWrapObject* files, int32_t handle, int32_t count, uint8_t keepFirst) {
  if (files == nullptr) return 0;
  const int32_t length = files->seek(handle, 0, kSeekEnd);
  if (length < 0) return 0;
  int64_t newLength = 0;
  if (!PlanNewLength(length, count, keepFirst != 0, &newLength)) return 0;
  return files->setLength(handle, static_cast<int32_t>(newLength)) < 0 ? 0 : 1;
}

int32_t StripLeadingBytes(FileWrapObject* files, int32_t handle, int32_t offset) {
  if (ShiftContentsDown(files, handle, offset) == 0) return 0;
  return SetFileLength(files, handle, offset, 0);
}

}  // namespace kv::disinfect
