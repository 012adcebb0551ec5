// Runs the scans of `kelvorn scan`: in this process with one worker, or in
// worker processes (fork; the engine is single-threaded, so each worker
// starts its own). Results reach the caller in the order of the list
// whatever the number of workers, so -j N prints what -j 1 prints.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scan_engine.h"
#include "scan_targets.h"

namespace kv::cli {

// Worker processes at most: more would only contend for the same disk.
inline constexpr unsigned kMaxWorkers = 64;
// Tasks handed to one worker before it answers: enough to keep it busy,
// few enough to share the work out evenly.
inline constexpr size_t kMaxTasksInFlight = 16;
// Bytes of tasks waiting in one worker's pipe; below the pipe's capacity,
// so the parent never blocks writing while a worker blocks answering.
inline constexpr size_t kMaxBytesInFlight = 32u << 10;

using Deliver = std::function<void(size_t index, const ScanOutcome& outcome)>;
// Gives the list to scan; called once the engines are starting, so that the
// walk and the engines' start overlap. The list must outlive the scan.
using Collect = std::function<const std::vector<ScanTarget>&()>;

// Scans every target that has an engine path; the others are delivered as
// their error. Files larger than maxFileSize (0 = no limit) are skipped.
// Throws CommandError when the engine cannot be started (the message says
// why).
void ScanTargets(const std::filesystem::path& imageDirectory, unsigned workers, bool wantLetter,
                 uint64_t maxFileSize, const Collect& collect, const Deliver& deliver);

}  // namespace kv::cli
