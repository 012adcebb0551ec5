// The cleaning directives stored with each signature record: startup places
// to search and companion files to delete.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::clean {

// Reads the WormId's record from the ferrunal.dat beside the host executable
// and carries out its directives for path (full path or bare name). 1 when the
// record was read (whatever it asked for), 0 for a null path or when reading
// the record failed (RemoveDebuggerHijacks has run by then).
int32_t ApplyCleaningDirectives(const kv::engine::EngineContext& context, const char* path, int32_t wormId);

}  // namespace kv::clean
