// The two verdicts the encoded-host, name-restoring and tail-text families
// draw from the shared helpers: what a missing "MZ" means, and a cut that
// must leave a host and take a worm off its front.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"
#include "disinfect/helpers.h"

namespace kv::disinfect {

// No "MZ" proves the file holds no host; a failed read proves nothing.
inline Outcome DeleteUnlessRead(MzAt mz) { return mz == MzAt::kAbsent ? Outcome::kDelete : Outcome::kDeclined; }

// Keeps the host bytes [start, end). A plan that would empty or grow the
// file, or a host start of 0, is refused before anything is written.
inline Outcome CutWormFromFront(FileWrapObject* files, int32_t handle, int64_t length, int64_t start, int64_t end) {
  const std::optional<CutPlan> plan = start > 0 ? PlanCut(length, start, end) : std::nullopt;
  if (!plan) return Outcome::kDeclined;
  return ApplyCut(files, handle, length, *plan) ? Outcome::kRepaired : Outcome::kDeclined;
}

}  // namespace kv::disinfect
