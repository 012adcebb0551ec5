// The file calls the file access library and the native runtime both answer,
// over Win32, with the C runtime's conventions they are asked in.
#pragma once
#include <cstdint>

namespace kv::winkit {

// 0 when path names a file or folder, -1 when it does not (or is null).
int32_t FileExistsTest(const char* path);
// 1 when the file was deleted, 0 otherwise.
int32_t RemoveFile(const char* path);
// _chmod: write permission (0200) clears read-only, its absence sets it.
// 0 on success, -1 when the file is missing or its attributes cannot be set.
int32_t SetWritePermission(const char* path, int32_t permission);

}  // namespace kv::winkit
