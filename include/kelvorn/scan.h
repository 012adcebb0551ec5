/* Kelvorn engine: the scan object and the records it exchanges with a host.
 *
 * A host creates a WormScanObject with CreateWormScanObject, calls its slots
 * (the five procedure pointers at its start) with the object as first
 * argument, and deletes it with DeleteWormScanObject. Detections come back as
 * DetectionReport records through the host's own HostReporter object.
 *
 * Every record here is byte-packed; sizes and field offsets are fixed and
 * pinned below. Pointers are 8 bytes. */
#ifndef KELVORN_SCAN_H
#define KELVORN_SCAN_H

#include <stddef.h>
#include <stdint.h>

#include "kelvorn/status.h"

#ifdef __cplusplus
extern "C" {
#define KV_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define KV_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#define KV_PATH_SIZE 1024             /* every path field: at most 1,023 characters and a zero */
#define KV_WORM_NAME_SIZE 256         /* DetectionReport.wormName */
#define KV_DISPLAY_NAME_SIZE 2042     /* DetectionReport.displayName */
#define KV_INFO_TAG "WORMSCAN"        /* DetectionInfo.tag */

/* Bit of HostContextRecord.cleanFlags: run the system repairs before the
 * file's clean also in file-only cleaning. */
#define KV_HOST_CONTEXT_PRE_CLEAN_IN_FILE_ONLY 0x2u

typedef struct WormScanObject WormScanObject;
typedef struct HostReporter HostReporter;
typedef struct DetectionReport DetectionReport;
typedef struct DetectionInfo DetectionInfo;
typedef struct HostContextRecord HostContextRecord;

#pragma pack(push, 1)

/* A detection, built zeroed by the engine and handed to the host's reporter. */
struct DetectionReport {
  uint16_t wormId;                         /* 0: number of the matching signature record */
  uint16_t detectionType;                  /* 2: always KV_DETECTION_TYPE_WORM (14) */
  uint8_t reserved4[16];                   /* 4: zero */
  char wormName[KV_WORM_NAME_SIZE];        /* 20: from the signature record, zero-padded */
  char displayName[KV_DISPLAY_NAME_SIZE];  /* 276: the host's display name, zero-padded,
                                              not terminated when it fills the field */
  uint8_t reserved2318[264];               /* 2318: zero */
};

/* Filled by the info slot. */
struct DetectionInfo {
  char path[KV_PATH_SIZE];     /* 0: the object's path, zero-terminated */
  char fileTypeLetter;         /* 1024: 'E', 'X', 'L', 'D' or 'N' */
  int32_t wormId;              /* 1025 (unaligned): the current report's WormId, sign-extended */
  uint16_t detectionType;      /* 1029: the current report's detection type */
  char tag[9];                 /* 1031: "WORMSCAN" and a zero */
};

/* The host's per-file record, given to SetFileSlot and handed on to the clean.
 * The engine reads only fileOnlyClean and cleanFlags; the rest is the host's. */
struct HostContextRecord {
  uint8_t hostData[1040];       /* 0: the host's own */
  uint8_t fileOnlyClean;        /* 1040: 1 makes the clean slot clean the file only */
  uint8_t hostData1041[18];     /* 1041: the host's own */
  uint32_t cleanFlags;          /* 1059 (unaligned, little-endian): KV_HOST_CONTEXT_* bits */
};

/* The host's reporter. The engine calls only addReport and currentReport,
 * each with the reporter itself first; the other pointers are the host's. A
 * host that needs more state puts this record at the start of its own. */
struct HostReporter {
  void* hostProcedure1;
  void* hostProcedure2;
  void* hostProcedure3;
  /* 4th: takes a copy of the report (the engine's copy lives only during the
   * call). The result is ignored. */
  int32_t (*addReport)(HostReporter* reporter, const DetectionReport* report);
  void* hostProcedure5;
  void* hostProcedure6;
  /* 7th: stores the address of the host's current report in *report and
   * answers non-zero, or answers 0 when there is none. */
  int32_t (*currentReport)(HostReporter* reporter, DetectionReport** report);
};

/* Slot procedure types. */
typedef int32_t (*NoOpSlotProc)(WormScanObject* object);
typedef int32_t (*CleanSlotProc)(WormScanObject* object, HostReporter* reporter, int32_t mode);
typedef int32_t (*ScanSlotProc)(WormScanObject* object, const char* displayName, HostReporter* reporter,
                                int32_t unused);
typedef int32_t (*SetFileSlotProc)(WormScanObject* object, int32_t handle, const char* path,
                                   HostContextRecord* hostContext, void* required, int32_t unused,
                                   void* unusedPointer);
typedef void (*InfoSlotProc)(WormScanObject* object, HostReporter* reporter, DetectionInfo* info);

/* The scan object. Hosts call the slots and read nothing else. */
struct WormScanObject {
  NoOpSlotProc noOp;              /* slot 1: answers KV_STATUS_DONE */
  CleanSlotProc clean;            /* slot 2: cleans the file of the current report */
  ScanSlotProc scan;              /* slot 3: KV_STATUS_DETECTED, _CLEAN_FILE, _OPEN_FAILED, _NULL_ARGUMENT */
  SetFileSlotProc setFile;        /* slot 4: gives the object its file; KV_STATUS_DONE */
  InfoSlotProc info;              /* slot 5: fills a DetectionInfo */
  int32_t fileHandle;             /* 40: handle scans read through, -1 when none is open */
  int32_t hostHandle;             /* 44: handle the host gave with the file, or -1 */
  char path[KV_PATH_SIZE];        /* 48: the file's path, zero-terminated */
  HostContextRecord* hostContext; /* 1072: given with the file */
};

#pragma pack(pop)

KV_STATIC_ASSERT(sizeof(void*) == 8, "the scan records assume 8-byte pointers");
KV_STATIC_ASSERT(sizeof(DetectionReport) == 2582, "DetectionReport size");
KV_STATIC_ASSERT(offsetof(DetectionReport, detectionType) == 2, "DetectionReport.detectionType");
KV_STATIC_ASSERT(offsetof(DetectionReport, wormName) == 20, "DetectionReport.wormName");
KV_STATIC_ASSERT(offsetof(DetectionReport, displayName) == 276, "DetectionReport.displayName");
KV_STATIC_ASSERT(offsetof(DetectionReport, reserved2318) == 2318, "DetectionReport tail");
KV_STATIC_ASSERT(sizeof(DetectionInfo) == 1040, "DetectionInfo size");
KV_STATIC_ASSERT(offsetof(DetectionInfo, fileTypeLetter) == 1024, "DetectionInfo.fileTypeLetter");
KV_STATIC_ASSERT(offsetof(DetectionInfo, wormId) == 1025, "DetectionInfo.wormId");
KV_STATIC_ASSERT(offsetof(DetectionInfo, detectionType) == 1029, "DetectionInfo.detectionType");
KV_STATIC_ASSERT(offsetof(DetectionInfo, tag) == 1031, "DetectionInfo.tag");
KV_STATIC_ASSERT(offsetof(HostContextRecord, fileOnlyClean) == 1040, "HostContextRecord.fileOnlyClean");
KV_STATIC_ASSERT(offsetof(HostContextRecord, cleanFlags) == 1059, "HostContextRecord.cleanFlags");
KV_STATIC_ASSERT(sizeof(HostContextRecord) == 1063, "HostContextRecord size");
KV_STATIC_ASSERT(offsetof(HostReporter, addReport) == 3 * 8, "HostReporter.addReport is the 4th pointer");
KV_STATIC_ASSERT(offsetof(HostReporter, currentReport) == 6 * 8, "HostReporter.currentReport is the 7th pointer");
KV_STATIC_ASSERT(offsetof(WormScanObject, clean) == 8, "slot 2");
KV_STATIC_ASSERT(offsetof(WormScanObject, info) == 32, "slot 5");
KV_STATIC_ASSERT(offsetof(WormScanObject, fileHandle) == 40, "WormScanObject.fileHandle");
KV_STATIC_ASSERT(offsetof(WormScanObject, hostHandle) == 44, "WormScanObject.hostHandle");
KV_STATIC_ASSERT(offsetof(WormScanObject, path) == 48, "WormScanObject.path");
KV_STATIC_ASSERT(offsetof(WormScanObject, hostContext) == 1072, "WormScanObject.hostContext");
KV_STATIC_ASSERT(sizeof(WormScanObject) == 1080, "WormScanObject size");

/* Stores a new, empty scan object in *object and returns 1; returns 0 when
 * object is null or memory is short. The 32-bit value is ignored. The host
 * owns the object and releases it with DeleteWormScanObject. Needs the
 * initialised engine (LibInit) before its slots are used. */
int32_t CreateWormScanObject(WormScanObject** object, int32_t unused);

/* Frees the object; returns 0 when it is null, else 1. A handle the host gave
 * with SetFileSlot stays open: it is the host's. */
int32_t DeleteWormScanObject(WormScanObject* object);

#undef KV_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
#endif
