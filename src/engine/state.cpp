// The engine-wide state record: zero until the first successful LibInit.
#include "engine/state.h"

namespace kv::engine {

EngineState g_state{};

}  // namespace kv::engine
