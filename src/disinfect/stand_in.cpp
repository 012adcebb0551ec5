/*
 * Gives callers a fixed refusal without looking at any file.
 */
#include "disinfect/stand_in.h"

namespace kv::disinfect {

int32_t DeclineUntilBuilt(int32_t* outFlag) {
  if (outFlag != nullptr) *outFlag = 0;
  return 0;
}

}  // namespace kv::disinfect
