// Runs the scans of `kelvorn scan`: in this process with one worker, or in
// worker processes (fork; the engine is single-threaded, so each worker has
// its own copy of the engine this process starts while its walk reads the
// first folder). The walk runs ahead of the forks, so a tree of few files
// gets fewer workers than asked for, and one with nothing to scan none. Results
// reach the caller in the walk's order whatever the number of workers, so
// -j N prints what -j 1 prints.
//
// A cleaning run scans and cleans in this process, one file after the
// other, whatever the number of workers: the journal session is the
// process's, so every change of the run lands in it, in order, and one undo
// reverses the run.
#pragma once
#include <sys/types.h>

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

using Deliver = std::function<void(const ShownPath& path, const ScanOutcome& outcome)>;
// Runs the walk, handing each file to the sink in order.
using WalkFiles = std::function<void(TargetSink& sink)>;

// Worker processes told to end, waited for when this goes: the command
// writes its results while they leave, and none outlives it (each holds the
// image's folders open, which would keep a volume busy).
class EndingWorkers {
 public:
  EndingWorkers() = default;
  ~EndingWorkers();
  EndingWorkers(const EndingWorkers&) = delete;
  EndingWorkers& operator=(const EndingWorkers&) = delete;

  void Add(pid_t pid) { pids_.push_back(pid); }
  void Wait();

 private:
  std::vector<pid_t> pids_;
};

// A cleaning run: what it asks for, and the journal session it used.
struct CleanRun {
  CleanRequest request;
  int64_t session = 0;      // set as soon as the session is begun
  std::string finishError;  // set when the session could not be ended
};

// Scans the files of the walk as it finds them: each one the walk has seen
// to be a regular file (the sink's contract), opened without a stat. Files
// without an engine path are delivered as their error; files larger than
// wants.maxFileSize (0 = no limit) are skipped. Outcomes are delivered in
// the walk's order. Returns the number of folders walked. Throws
// CommandError when the engine cannot be started (the message says why).
// Worker processes are left to ending, told to end. With clean, each
// detection is cleaned as it is found.
uint64_t ScanTargets(const ScanImage& image, unsigned workers, const ScanWants& wants, const WalkFiles& walk,
                     const Deliver& deliver, EndingWorkers& ending, CleanRun* clean = nullptr);

}  // namespace kv::cli
