// The file access object as the engine sees it. The file access library
// (osmerik.dll, libosmerik.so here) creates it; the engine calls only the
// fields named below. The procedures take no object argument: handles are
// the library's own small integers.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Open flags: the Windows C runtime's _open flags, and the combinations the
// engine uses.
enum : int32_t {
  kOpenReadOnly = 0x8000,          // binary, read only
  kOpenReadWrite = 0x8002,         // binary, read and write
  kOpenCreate = 0x102,             // create, read and write
  kOpenCreateBinary = 0x8102,      // binary, create, read and write
  kOpenAccessMask = 0x3,           // 0 read only, 1 write only, 2 read and write
  kOpenFlagAppend = 0x8,
  kOpenFlagCreate = 0x100,
  kOpenFlagTruncate = 0x200,
  kOpenFlagExclusive = 0x400,      // with create: fail when the file exists
  kOpenFlagBinary = 0x8000,
  // Any of these makes an open one that may change the file.
  kOpenChangingFlags = kOpenAccessMask | kOpenFlagCreate | kOpenFlagTruncate,
  // No C runtime flag, and never passed by the engine: a host's read-only
  // open of a file that may be longer than 32-bit offsets reach. The handle
  // stands for the file's first kMaxAddressableLength bytes: its length is at
  // most that, and reads end there.
  kOpenFlagAddressableStart = 0x10000,
  // No C runtime flag, and never passed by the engine: a host's read-only
  // open of a name its own walk (or its own stat of a named file) has just
  // seen to be a regular file. The open is confined as any other but makes
  // no stat: the handle learns its length only when asked, and whatever
  // stands under the name by then is what is read. A folder put there since
  // fails the first read (EISDIR), and the handle's close then fails too,
  // so the host learns that what it read was not the file.
  kOpenFlagSeenRegular = 0x20000,
  kPermissionReadWrite = 0600,     // clears read-only, as _chmod does
};

enum : int32_t { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

// The most bytes of a file that 32-bit signed offsets address.
constexpr int64_t kMaxAddressableLength = 0x7FFFFFFF;

using FwExistsProc = int32_t (*)(const char* path, int32_t mode);     // 0 exists, -1 absent
using FwOpenProc = int32_t (*)(const char* path, int32_t flags, int32_t permission);  // handle or -1
using FwSeekProc = int32_t (*)(int32_t handle, int32_t offset, int32_t origin);     // new position or -1
using FwReadProc = int32_t (*)(int32_t handle, void* buffer, int32_t count);         // bytes read, -1 error
using FwEofProc = int32_t (*)(int32_t handle);                                       // 1 at end, 0 not, -1 error
using FwWriteProc = int32_t (*)(int32_t handle, const void* buffer, int32_t count);  // bytes written, -1 error
using FwCloseProc = int32_t (*)(int32_t handle);
using FwTellProc = int32_t (*)(int32_t handle);
using FwSetLengthProc = int32_t (*)(int32_t handle, int32_t length);  // 0, or -1 on failure
using FwLengthProc = int32_t (*)(int32_t handle);                     // length or -1
using FwRenameProc = int32_t (*)(const char* oldPath, const char* newPath);  // 0 or -1
using FwRemoveProc = int32_t (*)(const char* path);                   // 1 when removed
using FwSetPermissionProc = int32_t (*)(const char* path, int32_t permission);

// Fields are counted from 1 in the comments; each is an 8-byte pointer.
struct FileWrapObject {
  FwExistsProc exists;            // 1
  FwOpenProc open;                // 2
  FwSeekProc seek;                // 3
  FwReadProc read;                // 4
  FwEofProc eof;                  // 5
  FwWriteProc write;              // 6
  FwCloseProc close;              // 7
  FwTellProc tell;                // 8
  void* reserved9;                // 9
  void* reserved10;               // 10
  void* reserved11;               // 11
  FwSetLengthProc setLength;      // 12
  void* reserved13;               // 13
  FwLengthProc length;            // 14
  FwRenameProc rename;            // 15
  void* reserved16;               // 16
  void* reserved17;               // 17
  void* reserved18;               // 18
  FwRemoveProc remove;            // 19
  FwSetPermissionProc setPermission;  // 20
};
static_assert(sizeof(void*) == 8, "the companion records assume 8-byte pointers");
static_assert(offsetof(FileWrapObject, read) == 3 * 8);
static_assert(offsetof(FileWrapObject, write) == 5 * 8);
static_assert(offsetof(FileWrapObject, setLength) == 11 * 8);
static_assert(offsetof(FileWrapObject, length) == 13 * 8);
static_assert(offsetof(FileWrapObject, remove) == 18 * 8);
static_assert(offsetof(FileWrapObject, setPermission) == 19 * 8);
static_assert(sizeof(FileWrapObject) == 20 * 8);

// Looked up by name in the file access library.
using CreateFileWrapObjectProc = int32_t (*)(FileWrapObject** object);  // non-zero = created
using DeleteFileWrapObjectProc = void (*)(FileWrapObject* object);

}  // extern "C"
