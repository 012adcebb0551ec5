// The stand-in for every cleaner and disinfector that is not built yet: it
// declines (result 0, out-flag 0) and touches nothing, so the clean of such a
// WormId achieves nothing and the file stays as it is, to be repaired once its
// routine exists.
#pragma once
#include <cstdint>

namespace kv::disinfect {

// Clears the out-flag when one is given; always 0.
int32_t DeclineUntilBuilt(int32_t* outFlag);

}  // namespace kv::disinfect
