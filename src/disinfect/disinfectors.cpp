#include "disinfect/disinfectors.h"

namespace kv::disinfect {

// No technique is built yet: each family adds its members here.
Disinfector FindDisinfector(kv::clean::Cleaner /*cleaner*/) { return nullptr; }

}  // namespace kv::disinfect
