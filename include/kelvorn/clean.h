/* Kelvorn engine: the user-mode clean export (libkelvorn.so). */
#ifndef KELVORN_CLEAN_H
#define KELVORN_CLEAN_H

#include <stdint.h>
#include "kelvorn/export.h"
#include "kelvorn/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Repairs the system around a detected file: resets the Winlogon values and
 * removes image-file debugger hijacks on every call; for wormId 30000 and
 * above sweeps every autostart location for references to path (programs
 * below 60000, libraries from 60000) and returns 2000; otherwise returns 1998,
 * applying the database cleaning directives for a few WormIds. A
 * detectionType other than 14 returns 1998 at once and changes nothing. The
 * engine must be initialised (LibInit). path is the detected file's full
 * path, a zero-terminated 8-bit string; a null path changes nothing. */
KV_EXPORT int32_t WORM_CleanUserMode(const char* path, int32_t wormId, int16_t detectionType);

#ifdef __cplusplus
}
#endif
#endif
