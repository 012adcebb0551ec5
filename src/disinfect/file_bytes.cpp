/*
 * Gives the disinfectors positioned reads that tell a failure, -1, from the end of the file, a
 * count below the request, and a two-byte test for an executable header.
 */
#include "disinfect/file_bytes.h"

#include <limits>

namespace kv::disinfect {

int32_t ReadAt(FileWrapObject* files, int32_t handle, int64_t offset, void* buffer, int32_t count) {
  if (offset < 0 || offset > std::numeric_limits<int32_t>::max() || count < 0) return -1;
  const auto position = static_cast<int32_t>(offset);
  if (files->seek(handle, position, kSeekSet) != position) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const int32_t got = files->read(handle, bytes + done, count - done);
    // A count above the request would carry done, and the next read, past the buffer.
    if (got < 0 || got > count - done) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool StartsWithMz(const uint8_t* bytes, int32_t count) { return count >= 2 && bytes[0] == 'M' && bytes[1] == 'Z'; }

}  // namespace kv::disinfect
