/* Kelvorn status and result codes: every integer the engine returns to a
 * host, with one function that turns any of them into text. */
#ifndef KELVORN_STATUS_H
#define KELVORN_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slot status codes. */
#define KV_STATUS_OPEN_FAILED 1800    /* the file cannot be opened for scanning */
#define KV_STATUS_NULL_ARGUMENT 1802  /* a required argument is null */
#define KV_STATUS_DONE 1804           /* NoOpSlot, SetFileSlot */
#define KV_STATUS_CLEAN_FILE 1992     /* scanned, no signature matched */
#define KV_STATUS_DETECTED 1993       /* scanned, a detection was reported */

/* Clean result codes. */
#define KV_CLEAN_NOTHING 1998         /* not cleaned, nothing achieved */
#define KV_CLEAN_CLEANED 1999         /* disinfected */
#define KV_CLEAN_REMOVED 2000         /* removed, or given up */
#define KV_CLEAN_REMOVED_GONE 2001    /* removed and gone */
#define KV_CLEAN_PENDING 2012         /* removal pending until the next boot, or incomplete */

/* Mode a host passes to the clean slot to ask for file-only cleaning. */
#define KV_CLEAN_MODE_FILE_ONLY 2020

/* Detection type of every report this engine makes. */
#define KV_DETECTION_TYPE_WORM 14

/* Integrity results of the signature database check (0 also stands for a
 * missing path). */
#define KV_SIGDB_OK 1
#define KV_SIGDB_SHORT_RECORD 0
#define KV_SIGDB_CANNOT_OPEN 40
#define KV_SIGDB_CHECKSUM_MISMATCH 41
#define KV_SIGDB_SHORT_HEADER 42

/* File kinds of the executable inspection. */
#define KV_FILE_KIND_NOT_PE 0
#define KV_FILE_KIND_LIBRARY32 5026
#define KV_FILE_KIND_PROGRAM32 5027
#define KV_FILE_KIND_NATIVE 5028
#define KV_FILE_KIND_IMAGE64 5071

/* Text for a slot status, a clean result or a signature database integrity
 * code; never null. */
static inline const char* KvStatusText(int32_t code) {
  switch (code) {
    case KV_STATUS_OPEN_FAILED: return "the file cannot be opened for scanning";
    case KV_STATUS_NULL_ARGUMENT: return "a required argument is null";
    case KV_STATUS_DONE: return "done";
    case KV_STATUS_CLEAN_FILE: return "no signature matched";
    case KV_STATUS_DETECTED: return "a worm was detected";
    case KV_CLEAN_NOTHING: return "not cleaned";
    case KV_CLEAN_CLEANED: return "cleaned";
    case KV_CLEAN_REMOVED: return "removed";
    case KV_CLEAN_REMOVED_GONE: return "removed and gone";
    case KV_CLEAN_PENDING: return "removal pending at the next boot";
    case KV_SIGDB_OK: return "the signature database passes its integrity test";
    case KV_SIGDB_SHORT_RECORD: return "the signature database ends inside a record";
    case KV_SIGDB_CANNOT_OPEN: return "the signature database cannot be opened";
    case KV_SIGDB_CHECKSUM_MISMATCH: return "the signature database checksum does not match its records";
    case KV_SIGDB_SHORT_HEADER: return "the signature database header is shorter than 7 bytes";
    default: return "unknown status";
  }
}

#ifdef __cplusplus
}
#endif
#endif
