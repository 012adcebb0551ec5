// The platform library and the native runtime as kelvorn.dll binds them:
// loaded by full path from the folder of kelvorn.dll itself, never through
// the normal search for a library (the host's folder, the current folder,
// PATH), where a planted DLL of the same name could be found first.
#pragma once
#include <cstdint>

namespace kv::platform {

enum class Companion { kPlatformLibrary, kNativeRuntime };

// The procedure exported by the companion under ordinal, or under name; null
// when the companion or the procedure is missing. Both companions are loaded
// at the first call, together or not at all, and stay loaded as long as
// kelvorn.dll does.
void* CompanionProcedure(Companion companion, uint16_t ordinal);
void* CompanionProcedure(Companion companion, const char* name);

}  // namespace kv::platform
