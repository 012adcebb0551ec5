// No exception crosses the C ABI: every companion call that may allocate or
// throw runs inside Guarded, which answers the call's failure value instead
// and hands the exception's text to the debug channel.
#pragma once
#include <exception>
#include <utility>

#include "image/debug.h"

namespace kv::image {

template <typename Result, typename Work>
Result Guarded(Result failure, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& thrown) {
    DebugReason(thrown.what());
    return failure;
  } catch (...) {
    return failure;
  }
}

}  // namespace kv::image
