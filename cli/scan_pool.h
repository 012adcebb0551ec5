// Runs the scans of `kelvorn scan`: in this process with one worker, or in
// worker processes (fork; the engine is single-threaded, so each worker
// starts its own). Results reach the caller in the walk's order whatever the
// number of workers, so -j N prints what -j 1 prints.
#pragma once
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scan_engine.h"
#include "scan_limits.h"
#include "scan_targets.h"

namespace kv::cli {

// Set by the command's signal handlers: the scan stops before its next file
// and unwinds, so that its temporary folders are removed.
extern volatile sig_atomic_t g_scanInterrupted;

using Deliver = std::function<void(const ScanTarget& target, const ScanOutcome& outcome)>;
// Runs the walk, handing each file to the sink in order.
using WalkFiles = std::function<void(TargetSink& sink)>;

// Scans the files of the walk as it finds them. Files without an engine path
// are delivered as their error; files larger than maxFileSize (0 = no limit)
// are skipped. Outcomes are delivered in the walk's order. Returns the
// number of folders walked. Throws CommandError when the engine cannot be
// started (the message says why).
uint64_t ScanTargets(const std::filesystem::path& imageDirectory, unsigned workers, bool wantLetter,
                     uint64_t maxFileSize, const WalkFiles& walk, const Deliver& deliver);

}  // namespace kv::cli
