/* Kelvorn engine: the exports a host calls (libkelvorn.so).
 *
 * The host calls LibInit, LibDeinit and ReloadSignatures one at a time and
 * never while a scan or a clean runs. The engine creates no threads. */
#ifndef KELVORN_KELVORN_H
#define KELVORN_KELVORN_H

#include <stdint.h>
#include "kelvorn/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the companion libraries, loads ferrunal.dat from the engine's
 * directory. Returns the new reference count (1 on the first successful call),
 * or 0 when a binding or the database load failed; a failure releases
 * everything bound before it. */
int32_t LibInit(void);

/* Counts down; at zero releases everything. Returns the remaining count, 0
 * when the engine was not initialised or has just been torn down. */
int32_t LibDeinit(void);

/* Reads the signature database again; a failed reading keeps the old table.
 * Returns 0 when the engine is not initialised, 1 otherwise. Both arguments
 * are ignored. */
int32_t ReloadSignatures(uint16_t unused, void* unusedPointer);

#ifdef __cplusplus
}
#endif
#endif
