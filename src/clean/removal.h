// The ways the clean actions remove files: now, at the next boot (the NT
// family's pending renames, or the [rename] section of wininit.ini on the
// older family), below the Windows directory at the next boot; and the two
// restorations that go with a removal: a saved host back from its .ZMX name,
// and a Winsock layered service provider unregistered by the LSP removal
// library. Every failure is silent unless a result is named.
#pragma once
#include <cstdint>

#include "kelvorn/companion/file_access.h"

namespace kv::clean {

// The [rename] section is read and written whole, up to this many bytes
// (the older family's limit for a profile section).
constexpr uint32_t kWininitSectionSize = 32 * 1024;

// Permission 0600, then the removal. The removal's result (1 = removed).
int32_t ForceDelete(FileWrapObject* files, const char* path);

// ForceDelete when the exists test does not report the file absent.
void DeleteIfPresent(FileWrapObject* files, const char* path);

// Normal attributes (hidden, system and read-only cleared), then the removal.
void RemoveWithNormalAttributes(FileWrapObject* files, const char* path);

// Schedules the file's deletion at the next boot, when it still exists: a
// pending entry for a path already removed would delete whatever is put
// there later.
void DeleteAtNextBoot(FileWrapObject* files, const char* path);

// NT family only: the Windows directory, one '\', and name (given with or
// without its leading '\') deleted at the next boot.
void DeleteWindowsFileAtBoot(const char* name);

// Older family only: "NUL=" and the short form of path as the first entry of
// wininit.ini's [rename] section, every older entry kept whole after it. An
// entry that does not fit beside the old ones is refused (nothing written),
// as is a section too large to be read whole.
void AddWininitDelete(FileWrapObject* files, const char* path);

// The saved host's name: path with the extension of its last component
// replaced by "ZMX" (the whole path when that component has no '.'). false
// when the name does not fit 1,024 bytes.
bool ZmxName(const char* path, char* out);

// Renames the .ZMX file beside the removed infected file back to its path.
void RestoreFromZmx(FileWrapObject* files, const char* path);

// Loads the LSP removal library, calls its UninstallLsp with the provider
// name and flag, and unloads it. Its result, or 0 when the library or its
// export is missing.
int32_t RunUninstallLsp(const char* providerName, uint16_t flag);

}  // namespace kv::clean
