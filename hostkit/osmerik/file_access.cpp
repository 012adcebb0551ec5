// The file access library: the engine's FileWrapObject over the system
// image. Handles are small integers into a fixed table; each open file has
// its own read buffer holding the pages around the last read, so the many
// small header reads of a scan cost one system call per page instead of one
// per read, and reads past the end of a read-only file none at all.
//
// Threads share the table: a slot is claimed and given back atomically, and
// nothing is locked while the system is asked to open, read or close. A
// handle is used by one thread at a time, as the engine uses its scan
// objects, so the calls on an open handle touch only its own slot.
#include "kelvorn/companion/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "image/files.h"
#include "image/guarded.h"
#include "image/image.h"
#include "image/limits.h"
#include "image/modules.h"
#include "image/paths.h"
#include "kelvorn/export.h"

namespace {

using kv::image::kMaxOpenFiles;
using kv::image::kReadBufferSize;
using kv::image::kReadPageSize;

// Handle numbers start at 3, as the C runtime's do, so 0 is never a file.
constexpr int32_t kFirstHandle = 3;

// A slot is free, being filled by the open that claimed it, or open. Only
// the thread that holds a claimed or open slot touches its other fields; the
// release of the state publishes them to the next holder.
enum SlotState : uint8_t { kSlotFree = 0, kSlotClaimed = 1, kSlotOpen = 2 };

// All zero is a free slot, so the table needs no initialisation at load and
// the pages of slots never used are never touched.
struct OpenFile {
  std::atomic<uint8_t> state{kSlotFree};
  int fd = 0;
  bool writable = false;
  bool written = false;  // flushed before the close returns
  bool append = false;
  int64_t position = 0;
  // bytes [bufferStart, bufferStart + bufferLength) of the file
  int64_t bufferStart = 0;
  size_t bufferLength = 0;
  // A read-only handle learns its length once, from the open when its lookup
  // examined the descriptor, else at the first ask: the scan road may ask
  // twice per file (the host and the matcher), and reads past it need no
  // system call. -1 while unknown.
  int64_t knownLength = 0;
  // Opened with kOpenFlagAddressableStart: the file ends, for this handle,
  // at kMaxAddressableLength.
  bool addressableStart = false;
  // Opened with kOpenFlagSeenRegular, unexamined; failed once a read or the
  // length found something else there (or the read failed), which the close
  // then reports.
  bool unexamined = false;
  bool failed = false;
  unsigned char* buffer = nullptr;  // the slot's kReadBufferSize bytes of readBuffers
  // The host's chosen signature database (chosenHolds keeps it): read from
  // its mapped bytes with no system call, or through its descriptor, which
  // the handle shares and never closes.
  bool inMemory = false;
  const unsigned char* memory = nullptr;
  bool sharedDescriptor = false;
};

// Allocated once: opening a file allocates nothing. The buffers lie apart
// from the table, so finding a free slot reads one small array.
constinit OpenFile openFiles[kMaxOpenFiles];
unsigned char readBuffers[kMaxOpenFiles][kReadBufferSize];
std::shared_ptr<const kv::image::ChosenSignatureDatabase> chosenHolds[kMaxOpenFiles];

OpenFile* Lookup(int32_t handle) {
  if (handle < kFirstHandle || handle - kFirstHandle >= kMaxOpenFiles) return nullptr;
  OpenFile* file = &openFiles[handle - kFirstHandle];
  return file->state.load(std::memory_order_acquire) == kSlotOpen ? file : nullptr;
}

// The lowest free slot, claimed for the caller; -1 when every slot is taken.
int32_t ClaimSlot() {
  for (int32_t i = 0; i < kMaxOpenFiles; ++i) {
    uint8_t expected = kSlotFree;
    if (openFiles[i].state.load(std::memory_order_relaxed) == kSlotFree &&
        openFiles[i].state.compare_exchange_strong(expected, kSlotClaimed, std::memory_order_acquire))
      return i;
  }
  return -1;
}

// The type and length of an open file. A read-only handle takes them as its
// open brought them in: on a FUSE or network volume a stat that syncs costs a
// round trip to the file system per file, and the length is read as of the
// open anyway. A handle that writes asks for the current ones.
bool StatOpenFile(int fd, bool writable, mode_t& mode, int64_t& size) {
#ifdef AT_STATX_DONT_SYNC
  if (!writable) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &st) != 0) return false;
    mode = st.stx_mode;
    size = static_cast<int64_t>(st.stx_size);
    return true;
  }
#endif
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  mode = st.st_mode;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

int64_t LengthOf(OpenFile& file) {
  if (file.knownLength >= 0) return file.knownLength;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t length = -1;
  if (!StatOpenFile(file.fd, file.writable, mode, size)) {
    file.failed = true;
  } else if (!S_ISREG(mode)) {
    // Only an unexamined open can hold anything but a regular file.
    file.failed = true;
    errno = S_ISDIR(mode) ? EISDIR : EACCES;
  } else {
    length = size;
  }
  if (file.addressableStart) length = std::min(length, kMaxAddressableLength);
  if (!file.writable) file.knownLength = length;
  return length;
}

int OpenHostOrImage(const char* path, int32_t flags, int32_t permission, int64_t& length) {
  length = -1;
  kv::image::Image* image = kv::image::Current();
  if (image) return kv::image::OpenImageFile(*image, path, flags, permission, &length);
  // Without an image only the engine's own files beside it can be read.
  kv::image::ResolvedPath resolved;
  if ((flags & kOpenChangingFlags) != 0 || kv::image::ResolveHostPath(path, resolved) != kv::image::PathStatus::kOk ||
      resolved.directory) {
    errno = EACCES;
    return -1;
  }
  return kv::image::OpenHostFile(resolved, O_RDONLY);
}

int32_t FwExists(const char* path, int32_t /*mode*/) {
  if (!path) return -1;
  return kv::image::Guarded<int32_t>(-1, [&] {
    kv::image::Image* image = kv::image::Current();
    if (image) return kv::image::PathExists(*image, path) ? 0 : -1;
    kv::image::ResolvedPath resolved;
    return kv::image::ResolveHostPath(path, resolved) == kv::image::PathStatus::kOk ? 0 : -1;
  });
}

int32_t FwOpen(const char* path, int32_t flags, int32_t permission) {
  if (!path) return -1;
  const bool addressableStart = (flags & kOpenFlagAddressableStart) != 0;
  const bool seenRegular = (flags & kOpenFlagSeenRegular) != 0;
  flags &= ~kOpenFlagAddressableStart;
  if ((addressableStart || seenRegular) && (flags & kOpenChangingFlags) != 0) {
    errno = EINVAL;  // a shortened view of a file, or an unexamined one, is never written
    return -1;
  }
  const int32_t slot = ClaimSlot();
  if (slot < 0) {
    errno = EMFILE;
    return -1;
  }
  OpenFile& file = openFiles[slot];
  std::shared_ptr<const kv::image::ChosenSignatureDatabase> chosen;
  if ((flags & kOpenChangingFlags) == 0 && kv::image::EndsInDatabaseName(path)) {
    chosen = kv::image::Guarded<std::shared_ptr<const kv::image::ChosenSignatureDatabase>>(
        nullptr, [&] { return kv::image::ChosenDatabaseAt(path); });
  }
  int64_t length = -1;
  int fd = -1;
  file.memory = nullptr;
  file.sharedDescriptor = false;
  if (chosen && chosen->descriptor >= 0) {
    // Read where it lies, at this handle's own position: its length is asked
    // when needed, since the file may change meanwhile.
    fd = chosen->descriptor;
    file.sharedDescriptor = true;
    chosenHolds[slot] = std::move(chosen);
  } else if (chosen) {
    length = static_cast<int64_t>(chosen->size);
    file.memory = chosen->data;
    chosenHolds[slot] = std::move(chosen);
  } else {
    fd = kv::image::Guarded<int32_t>(-1, [&] { return OpenHostOrImage(path, flags, permission, length); });
    if (fd < 0) {
      file.state.store(kSlotFree, std::memory_order_release);
      return -1;
    }
  }
  file.inMemory = fd < 0;
  file.fd = fd;
  file.buffer = readBuffers[slot];
  file.writable = (flags & kOpenAccessMask) != 0;
  file.written = false;
  file.append = (flags & kOpenFlagAppend) != 0;
  file.position = 0;
  file.bufferStart = 0;
  file.bufferLength = 0;
  file.addressableStart = addressableStart;
  file.unexamined = seenRegular;
  file.failed = false;
  file.knownLength = file.writable ? -1 : addressableStart ? std::min(length, kMaxAddressableLength) : length;
  file.state.store(kSlotOpen, std::memory_order_release);
  return kFirstHandle + slot;
}

int32_t FwSeek(int32_t handle, int32_t offset, int32_t origin) {
  OpenFile* file = Lookup(handle);
  if (!file) return -1;
  int64_t base;
  switch (origin) {
    case kSeekSet:
      base = 0;
      break;
    case kSeekCur:
      base = file->position;
      break;
    case kSeekEnd:
      base = LengthOf(*file);
      break;
    default:
      return -1;
  }
  if (base < 0) return -1;
  int64_t target = base + offset;
  if (target < 0 || target > std::numeric_limits<int32_t>::max()) {
    errno = EINVAL;
    return -1;
  }
  file->position = target;
  return static_cast<int32_t>(target);
}

// atEnd is set when the read met the file's end.
ssize_t ReadAt(int fd, void* buffer, size_t count, int64_t offset, bool& atEnd) {
  size_t done = 0;
  atEnd = false;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) {
      atEnd = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int32_t FwRead(int32_t handle, void* buffer, int32_t count) {
  OpenFile* file = Lookup(handle);
  if (!file || !buffer || count < 0) return -1;
  if (count == 0) return 0;
  size_t wanted = static_cast<size_t>(count);
  if (file->addressableStart) {
    // Reads end where the offsets do; the file's own end needs no length.
    const int64_t end = file->knownLength >= 0 ? file->knownLength : kMaxAddressableLength;
    if (file->position >= end) return 0;
    wanted = std::min(wanted, static_cast<size_t>(end - file->position));
    count = static_cast<int32_t>(wanted);
  }
  if (file->inMemory) {
    if (file->position >= file->knownLength) return 0;
    const size_t n = std::min(wanted, static_cast<size_t>(file->knownLength - file->position));
    std::memcpy(buffer, file->memory + file->position, n);
    file->position += static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
  }
  // Served from the buffer when the whole request lies in it.
  if (file->position >= file->bufferStart &&
      static_cast<uint64_t>(file->position - file->bufferStart) <= file->bufferLength &&
      wanted <= file->bufferLength - static_cast<size_t>(file->position - file->bufferStart)) {
    std::memcpy(buffer, file->buffer + (file->position - file->bufferStart), wanted);
    file->position += count;
    return count;
  }
  if (file->knownLength >= 0 && file->position >= file->knownLength) return 0;
  // The pages the request touches, when they fit the buffer; a larger read
  // goes straight to the caller's memory.
  const int64_t pageStart = file->position & ~static_cast<int64_t>(kReadPageSize - 1);
  const size_t intoPage = static_cast<size_t>(file->position - pageStart);
  ssize_t n;
  bool atEnd = false;
  int64_t end = 0;
  if (wanted > kReadBufferSize - intoPage) {
    n = ReadAt(file->fd, buffer, wanted, file->position, atEnd);
    end = file->position + n;
  } else {
    const size_t pages = (intoPage + wanted + kReadPageSize - 1) & ~(kReadPageSize - 1);
    ssize_t filled = ReadAt(file->fd, file->buffer, pages, pageStart, atEnd);
    end = pageStart + filled;
    if (filled < 0) {
      file->bufferLength = 0;
      file->failed = true;
      return -1;
    }
    file->bufferStart = pageStart;
    file->bufferLength = static_cast<size_t>(filled);
    const size_t available = file->bufferLength > intoPage ? file->bufferLength - intoPage : 0;
    n = static_cast<ssize_t>(std::min(wanted, available));
    std::memcpy(buffer, file->buffer + intoPage, static_cast<size_t>(n));
  }
  if (n < 0) {
    file->failed = true;
    return -1;
  }
  // A read that met the end tells a read-only handle its length, as a stat
  // then would: later reads past it, and the length, need no system call.
  if (atEnd && !file->writable && file->knownLength < 0)
    file->knownLength = file->addressableStart ? std::min(end, kMaxAddressableLength) : end;
  file->position += n;
  return static_cast<int32_t>(n);
}

int32_t FwEof(int32_t handle) {
  OpenFile* file = Lookup(handle);
  if (!file) return -1;
  int64_t length = LengthOf(*file);
  if (length < 0) return -1;
  return file->position >= length ? 1 : 0;
}

int32_t FwWrite(int32_t handle, const void* buffer, int32_t count) {
  OpenFile* file = Lookup(handle);
  if (!file || !buffer || count < 0 || !file->writable) return -1;
  if (file->append) {
    int64_t length = LengthOf(*file);
    if (length < 0) return -1;
    file->position = length;
  }
  if (file->position + count > std::numeric_limits<int32_t>::max()) return -1;
  file->bufferLength = 0;  // the buffer may hold the bytes being replaced
  size_t done = 0;
  while (done < static_cast<size_t>(count)) {
    ssize_t n = pwrite(file->fd, static_cast<const char*>(buffer) + done, static_cast<size_t>(count) - done,
                       file->position + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == 0 && count > 0) return -1;
  file->written = file->written || done > 0;
  file->position += static_cast<int64_t>(done);
  return static_cast<int32_t>(done);
}

int32_t FwClose(int32_t handle) {
  OpenFile* file = Lookup(handle);
  if (!file) return -1;
  if (file->inMemory || file->sharedDescriptor) {
    chosenHolds[handle - kFirstHandle].reset();
    file->inMemory = false;
    file->memory = nullptr;
    file->sharedDescriptor = false;
    file->fd = 0;
    file->bufferLength = 0;
    file->state.store(kSlotFree, std::memory_order_release);
    return 0;
  }
  // A repair that replaces a file by its rewritten copy relies on the bytes
  // being on disk once the close reports success.
  bool flushed = !file->written || fsync(file->fd) == 0;
  // A host that opened a name unexamined learns here whether it read a file.
  bool read = !(file->unexamined && file->failed);
  int result = close(file->fd);
  file->fd = 0;
  file->bufferLength = 0;
  file->state.store(kSlotFree, std::memory_order_release);
  return result == 0 && flushed && read ? 0 : -1;
}

int32_t FwTell(int32_t handle) {
  OpenFile* file = Lookup(handle);
  return file ? static_cast<int32_t>(file->position) : -1;
}

int32_t FwSetLength(int32_t handle, int32_t length) {
  OpenFile* file = Lookup(handle);
  if (!file || length < 0 || !file->writable) return -1;
  file->bufferLength = 0;
  if (ftruncate(file->fd, length) != 0) return -1;
  file->written = true;
  return 0;
}

int32_t FwLength(int32_t handle) {
  OpenFile* file = Lookup(handle);
  if (!file) return -1;
  int64_t length = LengthOf(*file);
  return length < 0 || length > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(length);
}

int32_t FwRename(const char* oldPath, const char* newPath) {
  kv::image::Image* image = kv::image::Current();
  if (!image || !oldPath || !newPath) return -1;
  return kv::image::Guarded<int32_t>(-1, [&] { return kv::image::RenameFile(*image, oldPath, newPath) ? 0 : -1; });
}

int32_t FwRemove(const char* path) {
  kv::image::Image* image = kv::image::Current();
  if (!image || !path) return 0;
  return kv::image::Guarded<int32_t>(0, [&] { return kv::image::RemoveFile(*image, path) ? 1 : 0; });
}

int32_t FwSetPermission(const char* path, int32_t permission) {
  kv::image::Image* image = kv::image::Current();
  if (!image || !path) return -1;
  return kv::image::Guarded<int32_t>(-1, [&] { return kv::image::SetPermission(*image, path, permission) ? 0 : -1; });
}

// The fields the engine never calls answer "not supported" instead of
// jumping through a null pointer.
int32_t FwUnsupported() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

extern "C" KV_EXPORT int32_t CreateFileWrapObject(FileWrapObject** object) {
  if (!object) return 0;
  auto* created = new (std::nothrow) FileWrapObject{};
  if (!created) return 0;
  void* unsupported = reinterpret_cast<void*>(&FwUnsupported);
  created->exists = FwExists;
  created->open = FwOpen;
  created->seek = FwSeek;
  created->read = FwRead;
  created->eof = FwEof;
  created->write = FwWrite;
  created->close = FwClose;
  created->tell = FwTell;
  created->reserved9 = unsupported;
  created->reserved10 = unsupported;
  created->reserved11 = unsupported;
  created->setLength = FwSetLength;
  created->reserved13 = unsupported;
  created->length = FwLength;
  created->rename = FwRename;
  created->reserved16 = unsupported;
  created->reserved17 = unsupported;
  created->reserved18 = unsupported;
  created->remove = FwRemove;
  created->setPermission = FwSetPermission;
  *object = created;
  return 1;
}

extern "C" KV_EXPORT void DeleteFileWrapObject(FileWrapObject* object) { delete object; }
