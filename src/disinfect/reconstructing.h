// Reconstructing disinfectors: the worm did not leave the host as one run of
// bytes at a stored offset. The tagged header points from a tail tag at a
// header holding the host's path, with the host after it; the chained
// markers close each appended block with its length and a marker, and the
// walk goes back block by block to the host.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

int32_t DisinfectTaggedHeader(const DisinfectContext& context);
int32_t DisinfectChainedMarkers(const DisinfectContext& context);

}  // namespace kv::disinfect
