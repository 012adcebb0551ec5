/* Kelvorn host kit: the configuration call of the companion libraries
 * (libkvimage.so, shared by libosmerik, libdravello, libpumerast, libgorvandt,
 * libwexlund and libmoltrave2).
 *
 * One system image is open per process. A host names it with KvOpenImage
 * before LibInit; otherwise the first companion call opens the image named by
 * the environment variable KELVORN_IMAGE. */
#ifndef KELVORN_HOSTKIT_H
#define KELVORN_HOSTKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the image directory (image.toml, registry.db, journal.db,
 * quarantine/, one folder per drive), closing any image open before.
 * Returns 1 on success; 0 with a message in errorText (when not null,
 * zero-terminated, cut to errorSize) on failure, leaving no image open. */
int32_t KvOpenImage(const char* imageDirectory, char* errorText, uint32_t errorSize);

/* Closes the open image, if any. */
void KvCloseImage(void);

#ifdef __cplusplus
}
#endif
#endif
