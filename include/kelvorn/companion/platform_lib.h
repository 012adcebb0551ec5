// The platform library (gorvandt.dll, libgorvandt.so here). On Windows the
// engine imports these by ordinal; here it links them by name. The ordinal of
// each operation is given beside it.
#pragma once
#include <cstdint>

extern "C" {

using ModuleHandle = void*;

// 1: directory of a loaded module ("kelvorn.dll"); non-zero on success. The
// text may or may not end in a backslash.
int32_t gvGetModuleDirectory(const char* moduleName, char* buffer, uint32_t bufferSize);
// 5: load a library by full path (the Windows file name is mapped to this
// platform's file name); 0 on failure.
ModuleHandle gvLoadLibrary(const char* path);
// 6: release a library.
void gvFreeLibrary(ModuleHandle module);
// 7: procedure lookup; null when absent.
void* gvGetProcAddress(ModuleHandle module, const char* procedureName);
// 12: a file name, without directory, that does not exist yet in directory
// and starts with prefix; buffer holds at least 1,024 bytes. Non-zero on success.
int32_t gvGetUniqueFileName(const char* directory, const char* prefix, char* buffer);
// 13: long form of a path into a 1,024-byte buffer; 1 on success.
int32_t gvGetLongPathName(const char* path, char* buffer);
// 14: Windows directory without a trailing backslash; the length written.
uint32_t gvGetWindowsDirectory(char* buffer, uint32_t bufferSize);
// 15: platform identifier: 2 = NT family, 1 = the older family.
int32_t gvGetPlatformId(void);

}  // extern "C"
