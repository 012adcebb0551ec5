// No exception crosses the C ABI: every runtime call that may allocate runs
// inside Guarded, which answers the call's failure value instead.
#pragma once
#include <utility>

namespace wexlund {

template <typename Result, typename Work>
Result Guarded(Result failure, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return failure;
  }
}

}  // namespace wexlund
