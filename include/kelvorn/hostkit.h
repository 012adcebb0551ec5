/* Kelvorn host kit: the configuration call of the companion libraries
 * (libkvimage.so, shared by libosmerik, libdravello, libpumerast, libgorvandt,
 * libwexlund and libmoltrave2).
 *
 * One system image is open per process. A host names it with KvOpenImage
 * (or opens a host folder with KvOpenHostFolder) before LibInit; otherwise
 * the first companion call opens the image named by the environment variable
 * KELVORN_IMAGE. */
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

/* Opens the host folder as drive C of an image without a state folder,
 * closing any image open before, as KvOpenImage does. Its profile is that of
 * the Windows version named as `kelvorn image init --version` names them
 * ("xp", "2000", "2003", "vista", "7", "98", "me", "95"; null or empty means
 * "xp"). Nothing outside the folder is reachable through the image: ".."
 * stops at the folder and links are not followed out of it. Nothing is read
 * or made besides the folder's own files, so such an image keeps nothing:
 * its registry is empty and refuses every change, files have only their own
 * attributes (setting attributes fails), and there is no journal,
 * quarantine or change lock (a journal session and KvLockImage fail, saying
 * why). Meant for scans, which change nothing. Returns 1 on success; 0 with
 * a message in errorText (as for KvOpenImage) on failure, leaving no image
 * open. */
int32_t KvOpenHostFolder(const char* folder, const char* windowsVersion, char* errorText, uint32_t errorSize);

/* Closes the open image, if any, releasing its change lock when held. */
void KvCloseImage(void);

/* The change lock of the open image: one process at a time changes an image
 * (clean, repair, undo, import, quarantine restore and purge); scans need no
 * lock. A host that drives a clean takes it before LibInit's clean calls and
 * releases it after. With wait non-zero, blocks while another process holds
 * it; otherwise fails at once. Returns 1 when this process holds the lock
 * (also when it already did); 0 with a message in errorText (as for
 * KvOpenImage) when no image is open, the image is a host folder's
 * (KvOpenHostFolder) or the lock cannot be had. The lock is released by
 * KvUnlockImage, KvOpenImage, KvOpenHostFolder, KvCloseImage, or the end of
 * the process. */
int32_t KvLockImage(int32_t wait, char* errorText, uint32_t errorSize);

/* Releases the change lock taken with KvLockImage; nothing when not held. */
void KvUnlockImage(void);

/* Makes the engine read the size bytes at bytes as its signature database,
 * ferrunal.dat in its own folder and beside the host executable, for the
 * rest of this process and the processes it forks, instead of the files
 * there; call it before LibInit. The bytes are copied and sealed, so they
 * stay what the host checked. Returns 1 on success; 0 with a message in
 * errorText (as for KvOpenImage) on failure, leaving the choice made before. */
int32_t KvUseSignatureDatabase(const void* bytes, uint32_t size, char* errorText, uint32_t errorSize);

/* The same with the regular file open as descriptor, read where it lies
 * instead of copied: the host kit keeps a duplicate of the descriptor
 * (close-on-exec) and reads it only at offsets of its own, from its start,
 * so the host's position is left as it was, every reader keeps its own, and
 * the processes this one forks read it alike; the host may close its
 * descriptor afterwards. The file is read as it is when it is read, so a
 * change to it reaches the engine: the engine's load counts the checksum
 * again over exactly the records it decodes, from the same bytes, and
 * refuses a mismatch, so a file changed while the engine starts is refused
 * or loads a table whose checksum holds, never one the checksum does not
 * cover. What asks for the database by a file path of its own rather than
 * through the file access library gets a sealed copy of what the file holds
 * at its first ask. Returns 1 on success; 0 with a message in errorText on
 * failure (not a regular file, no open descriptor, or no descriptor left to
 * duplicate it), leaving the choice made before. */
int32_t KvUseSignatureDatabaseFile(int32_t descriptor, char* errorText, uint32_t errorSize);

#ifdef __cplusplus
}
#endif
#endif
