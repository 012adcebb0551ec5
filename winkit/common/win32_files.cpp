/*
 * Thin wrappers over the ANSI Win32 attribute and delete calls that turn a null path or a failed
 * call into a plain failure code.
 */
#include "common/win32_files.h"

#include <windows.h>

namespace kv::winkit {

int32_t FileExistsTest(const char* path) {
  if (path == nullptr) return -1;
  return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES ? -1 : 0;
}

int32_t RemoveFile(const char* path) { return path != nullptr && DeleteFileA(path) ? 1 : 0; }

int32_t SetWritePermission(const char* path, int32_t permission) {
  if (path == nullptr) return -1;
  // Reading the current attributes first lets the change touch read-only alone; a hidden file
  // stays hidden.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  if (permission & 0200)
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    attributes |= FILE_ATTRIBUTE_READONLY;
  // No attribute left is spelled "normal".
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesA(path, attributes) ? 0 : -1;
}

}  // namespace kv::winkit
