// What the scan object's slots do. CreateWormScanObject, DeleteWormScanObject
// and the slot procedures the object's record points to are the exports
// (engine/scan_exports.cpp); each hands the engine's context to the function
// here of the same name.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/scan.h"

namespace kv::scan {

// Slot 1: 1804.
int32_t NoOpSlot(WormScanObject* object);

// Slot 2: 1998 unless the clean of the current report achieved something.
int32_t CleanSlot(const kv::engine::EngineContext& context, WormScanObject* object, HostReporter* reporter, int32_t mode);

// Slot 3: scans the object's file against the signature table and hands a
// detection to the reporter. 1802 null display name or reporter, 1800 the file
// cannot be opened (or the context has no file access object), 1992 no match, 1993
// reported. A host handle stays open, positioned where the matcher left it; a
// file the engine opened is closed again.
int32_t ScanSlot(const kv::engine::EngineContext& context, WormScanObject* object, const char* displayName, HostReporter* reporter, int32_t unused);

// Slot 4: gives the object its file. 1802 when the path, the host context or
// the fifth pointer is null, or the path does not fit 1,023 characters
// (nothing changes then); else 1804. A handle other than -1 becomes the file
// and the host handle.
int32_t SetFileSlot(WormScanObject* object, int32_t handle, const char* path, HostContextRecord* hostContext,
                    void* required, int32_t unused, void* unusedPointer);

// Slot 5: fills info with the path, the file type letter of the file behind
// the file handle, the current report's WormId and type (-1 and 0 when the
// reporter has none) and "WORMSCAN". Nothing when info or reporter is null.
void InfoSlot(const kv::engine::EngineContext& context, WormScanObject* object, HostReporter* reporter, DetectionInfo* info);

// The file type letter of a file kind: 'E' program (and not an executable),
// 'X' 64-bit program, 'L' 64-bit library, 'D' 32-bit library, 'N' native.
char FileTypeLetter(int32_t fileKind, bool library);

}  // namespace kv::scan
