// The repair journal of the scan-support library (pumerast.dll,
// libpumerast.so here) as the engine sees it: a record whose leading fields are
// procedure pointers, each taking the journal itself first. The engine calls
// the 4th, 7th and 8th fields and ignores every result.
#pragma once
#include <cstddef>
#include <cstdint>
#include "kelvorn/companion/file_access.h"

extern "C" {

struct RMDInfoObject;

// A file about to be deleted; attributes as the runtime's attribute query
// returns them for the path.
using RecordFileProc = int32_t (*)(RMDInfoObject* journal, FileWrapObject* files, const char* path,
                                   int32_t engineId, int32_t attributes, int32_t* out);
// A registry value about to change or be deleted. keyText is the root's full
// name and the key path with '\' separators; "" names the default value.
using RecordValueProc = int32_t (*)(RMDInfoObject* journal, FileWrapObject* files, const char* keyText,
                                    const char* valueName, int32_t engineId, int32_t* out);
// A registry key about to be deleted with its subkeys.
using RecordKeyProc = int32_t (*)(RMDInfoObject* journal, FileWrapObject* files, const char* keyText,
                                  int32_t engineId, int32_t one, int32_t alsoOne, int32_t* out);

struct RMDInfoObject {
  void* reserved1;
  void* reserved2;
  void* reserved3;
  RecordFileProc recordFile;    // 4
  void* reserved5;
  void* reserved6;
  RecordValueProc recordValue;  // 7
  RecordKeyProc recordKey;      // 8
};
static_assert(offsetof(RMDInfoObject, recordFile) == 3 * 8);
static_assert(offsetof(RMDInfoObject, recordValue) == 6 * 8);
static_assert(offsetof(RMDInfoObject, recordKey) == 7 * 8);

using CreateRMDInfoObjectProc = int32_t (*)(RMDInfoObject** journal);  // non-zero = created
using DeleteRMDInfoObjectProc = void (*)(RMDInfoObject* journal);

}  // extern "C"
