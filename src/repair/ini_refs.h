// Program lists of WIN.INI ([Windows] load, run), SYSTEM.INI ([boot] shell)
// and the commands of C:\AUTOEXEC.BAT. On the NT family the INI entries are
// registry values, which are reset whatever the path.
#pragma once
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/file_access.h"

namespace kv::repair {

// Size of one block of AUTOEXEC.BAT processed on its own.
constexpr int32_t kAutoexecBlockSize = 512;

// Takes path (uppercased full path or bare name) out of the entry key of
// section in iniFile ("WIN.INI" or "SYSTEM.INI"). Always 1.
int32_t RemoveIniReferences(const kv::engine::EngineContext& context, const char* path, const char* iniFile, const char* section,
                            const char* key, int32_t bareName);

// Removes path from the text of the work copy C:\AUTOEXEC.KV and puts the copy
// in place of C:\AUTOEXEC.BAT. 1 when the batch file was replaced, 0 when the
// work copy cannot be opened (nothing changes then but C:\AUTOEXEC.BAT's
// permission).
int32_t RemoveAutoexecReferences(const kv::engine::EngineContext& context, FileWrapObject* fileAccess, const char* path, int32_t bareName);

// The token rule on one text in place (at most kTextBufferSize bytes): each
// occurrence of path bounded before (bare-name mode) and after is cut out.
// forAutoexec: CR and LF also end a token, the text is joined directly and
// not normalised again; otherwise the blanks after the occurrence are skipped
// and the text is normalised. Returns the number of occurrences removed.
int32_t RemoveTokenOccurrences(char* text, uint32_t size, const char* path, int32_t bareName,
                               bool forAutoexec);

}  // namespace kv::repair
