// The disinfectors by the name the action table gives them. Every argument
// form reaches a disinfector as one context (the dispatcher fills it as the
// form says); the object form has no out-flag.
#pragma once
#include <cstdint>

#include "clean/dispatch_table.h"
#include "disinfect/frame.h"

namespace kv::disinfect {

using Disinfector = int32_t (*)(const DisinfectContext& context);

// The routine serving cleaner; null for a cleaner that is not a disinfector.
Disinfector FindDisinfector(kv::clean::Cleaner cleaner);

}  // namespace kv::disinfect
