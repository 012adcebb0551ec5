// The file access library over the live Windows system: the engine's
// FileWrapObject through the Win32 file API, with Windows' own path rules.
// Handles are small integers into a fixed table.
#include <windows.h>

#include <mutex>
#include <new>

#include "common/win32_files.h"
#include "kelvorn/companion/file_access.h"

namespace {

// Handle numbers start at 3, as the C runtime's do, so 0 is never a file.
constexpr int32_t kFirstHandle = 3;
// With the first number at 3, valid handles run from 3 to 66.
constexpr int32_t kMaxOpenFiles = 64;

// One slot of the table. INVALID_HANDLE_VALUE marks it free, and append is carried out by FwWrite
// before it writes.
struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool append = false;
};

OpenFile openFiles[kMaxOpenFiles];
// Guards the table and is held during the file operation as well, so another thread cannot close a
// handle in use. Reads and writes on different handles therefore wait for one another too.
std::mutex tableMutex;

// The caller must hold tableMutex. Handle 66 leads to slot 63, while 67, numbers below 3 and
// closed handles give null.
OpenFile* Lookup(int32_t handle) {
  if (handle < kFirstHandle || handle - kFirstHandle >= kMaxOpenFiles) return nullptr;
  OpenFile* file = &openFiles[handle - kFirstHandle];
  return file->handle != INVALID_HANDLE_VALUE ? file : nullptr;
}

// A move of zero bytes from the current place reports the position without changing it; -1 when
// the system refuses.
int64_t Position(HANDLE handle) {
  LARGE_INTEGER zero = {}, at = {};
  return SetFilePointerEx(handle, zero, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

int32_t FwExists(const char* path, int32_t /*mode*/) { return kv::winkit::FileExistsTest(path); }

// Returns the lowest free handle number, or -1. The slot is sought before the file is opened, so a
// full table cannot leave behind a newly created or emptied file.
int32_t FwOpen(const char* path, int32_t flags, int32_t /*permission*/) {
  if (path == nullptr) return -1;
  std::lock_guard<std::mutex> lock(tableMutex);
  int32_t slot = -1;
  for (int32_t i = 0; i < kMaxOpenFiles && slot < 0; ++i)
    if (openFiles[i].handle == INVALID_HANDLE_VALUE) slot = i;
  if (slot < 0) return -1;
  int32_t access = flags & kOpenAccessMask;
  // 0 reads, 1 writes, and the other values of the access bits ask for both.
  DWORD desired = access == 0 ? GENERIC_READ : access == 1 ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
  bool create = (flags & kOpenFlagCreate) != 0;
  bool exclusive = (flags & kOpenFlagExclusive) != 0;
  bool truncate = (flags & 0x200) != 0;
  // The exclusive flag counts only together with create, and then outranks truncate: an existing
  // file makes the open fail instead of being emptied.
  DWORD disposition = create ? (exclusive ? CREATE_NEW : truncate ? CREATE_ALWAYS : OPEN_ALWAYS)
                             : (truncate ? TRUNCATE_EXISTING : OPEN_EXISTING);
  HANDLE handle = CreateFileA(path, desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // A directory opens only with backup semantics; anything that is not a plain file is refused.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return -1;
  }
  openFiles[slot].handle = handle;
  openFiles[slot].append = (flags & 0x8) != 0;
  return kFirstHandle + slot;
}

// Positions must fit the 32-bit result. Moving 100 bytes past the end of a file of 2,147,483,600
// bytes would reach 2,147,483,700, above INT32_MAX, so the old position is restored and -1
// returned.
int32_t FwSeek(int32_t handle, int32_t offset, int32_t origin) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  if (file == nullptr || origin < kSeekSet || origin > kSeekEnd) return -1;
  DWORD method = origin == kSeekSet ? FILE_BEGIN : origin == kSeekCur ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER move = {}, at = {};
  move.QuadPart = offset;
  int64_t before = Position(file->handle);
  if (!SetFilePointerEx(file->handle, move, &at, method)) return -1;
  if (at.QuadPart < 0 || at.QuadPart > INT32_MAX) {
    LARGE_INTEGER back = {};
    back.QuadPart = before;
    SetFilePointerEx(file->handle, back, nullptr, FILE_BEGIN);
    return -1;
  }
  return static_cast<int32_t>(at.QuadPart);
}

// Loops until count bytes have arrived or the file ends, so a short result means the end or an
// error after some data. At the end it returns 0, and an error before the first byte gives -1.
int32_t FwRead(int32_t handle, void* buffer, int32_t count) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  if (file == nullptr || buffer == nullptr || count < 0) return -1;
  DWORD done = 0;
  char* at = static_cast<char*>(buffer);
  while (done < static_cast<DWORD>(count)) {
    DWORD got = 0;
    if (!ReadFile(file->handle, at + done, static_cast<DWORD>(count) - done, &got, nullptr))
      return done > 0 ? static_cast<int32_t>(done) : -1;
    if (got == 0) break;
    done += got;
  }
  return static_cast<int32_t>(done);
}

// 1 at or beyond the end, 0 before it, -1 for a bad handle. An empty file is at its end as soon as
// it is opened.
int32_t FwEof(int32_t handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  LARGE_INTEGER size = {};
  if (file == nullptr || !GetFileSizeEx(file->handle, &size)) return -1;
  int64_t at = Position(file->handle);
  if (at < 0) return -1;
  return at >= size.QuadPart ? 1 : 0;
}

int32_t FwWrite(int32_t handle, const void* buffer, int32_t count) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  if (file == nullptr || buffer == nullptr || count < 0) return -1;
  // Append mode moves to the end before each call, whatever seeks came before.
  if (file->append) {
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(file->handle, zero, nullptr, FILE_END)) return -1;
  }
  DWORD done = 0;
  const char* at = static_cast<const char*>(buffer);
  while (done < static_cast<DWORD>(count)) {
    DWORD put = 0;
    // A write that succeeds with zero bytes is treated as a failure, since the loop would
    // otherwise never finish.
    if (!WriteFile(file->handle, at + done, static_cast<DWORD>(count) - done, &put, nullptr) || put == 0)
      return done > 0 ? static_cast<int32_t>(done) : -1;
    done += put;
  }
  return static_cast<int32_t>(done);
}

int32_t FwClose(int32_t handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  if (file == nullptr) return -1;
  // The slot is freed even if CloseHandle fails, so the number can be given out again by the next
  // open.
  BOOL closed = CloseHandle(file->handle);
  *file = OpenFile{};
  return closed ? 0 : -1;
}

int32_t FwTell(int32_t handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  if (file == nullptr) return -1;
  int64_t at = Position(file->handle);
  // A position that does not fit in 32 bits is reported as -1, not cut down.
  return at < 0 || at > INT32_MAX ? -1 : static_cast<int32_t>(at);
}

// SetEndOfFile cuts or extends at the current position, so the pointer is moved to length and then
// put back. Cutting a file to 100 bytes at position 500 leaves the position at 500, beyond the new
// end.
int32_t FwSetLength(int32_t handle, int32_t length) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  if (file == nullptr || length < 0) return -1;
  int64_t at = Position(file->handle);
  LARGE_INTEGER end = {};
  end.QuadPart = length;
  bool ok = at >= 0 && SetFilePointerEx(file->handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(file->handle);
  // The position stays where it was, as _chsize leaves it.
  LARGE_INTEGER back = {};
  back.QuadPart = at < 0 ? 0 : at;
  SetFilePointerEx(file->handle, back, nullptr, FILE_BEGIN);
  return ok ? 0 : -1;
}

int32_t FwLength(int32_t handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  OpenFile* file = Lookup(handle);
  LARGE_INTEGER size = {};
  if (file == nullptr || !GetFileSizeEx(file->handle, &size) || size.QuadPart > INT32_MAX) return -1;
  return static_cast<int32_t>(size.QuadPart);
}

// Without flags, MoveFileExA also refuses to move a file to another volume, as that would need a
// copy.
int32_t FwRename(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) return -1;
  // rename's rule: an existing target is not replaced.
  return MoveFileExA(oldPath, newPath, 0) ? 0 : -1;
}

int32_t FwRemove(const char* path) { return kv::winkit::RemoveFile(path); }

int32_t FwSetPermission(const char* path, int32_t permission) {
  return kv::winkit::SetWritePermission(path, permission);
}

}  // namespace

extern "C" {

// Returns 1 with a filled object the caller must release through DeleteFileWrapObject, or 0.
// Objects hold nothing but procedures and share the one handle table.
int32_t CreateFileWrapObject(FileWrapObject** object) {
  if (object == nullptr) return 0;
  *object = new (std::nothrow) FileWrapObject{};
  if (*object == nullptr) return 0;
  FileWrapObject& o = **object;
  o.exists = FwExists;
  o.open = FwOpen;
  o.seek = FwSeek;
  o.read = FwRead;
  o.eof = FwEof;
  o.write = FwWrite;
  o.close = FwClose;
  o.tell = FwTell;
  o.setLength = FwSetLength;
  o.length = FwLength;
  o.rename = FwRename;
  o.remove = FwRemove;
  o.setPermission = FwSetPermission;
  return 1;
}

// Closes no files: handles opened through the object stay in the table until FwClose.
void DeleteFileWrapObject(FileWrapObject* object) { delete object; }

}  // extern "C"
