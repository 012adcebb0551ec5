// What `kelvorn scan` prints: one line (or one JSON object) per file, the
// summary block, the same text in a log file, and a progress line on a
// terminal.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "scan_engine.h"
#include "scan_targets.h"

namespace kv::cli {

struct ReportOptions {
  bool json = false;
  bool infectedOnly = false;  // -i: no OK lines
  bool summary = true;
  bool quiet = false;         // --quiet: nothing on standard output, errors on standard error
  bool cleaning = false;      // --clean, --move, --copy: outcome lines and counts
  DetectionAction action = DetectionAction::kClean;  // which of them
  std::string logFile;        // appended to; empty = none
  std::string commandLine;    // the run's header in the log
  std::string databasePath;   // named in the summary
};

struct ScanTotals {
  uint64_t signatures = 0;
  uint64_t directories = 0;
  uint64_t scanned = 0;
  uint64_t infected = 0;
  uint64_t skipped = 0;
  uint64_t errors = 0;
  uint64_t bytes = 0;
  // Outcomes of the cleans (--clean).
  uint64_t cleaned = 0;
  uint64_t removed = 0;
  uint64_t pendingAtBoot = 0;
  uint64_t notCleaned = 0;
  // --move, --copy.
  uint64_t moved = 0;
  uint64_t copied = 0;
  uint64_t notMoved = 0;
  uint64_t notCopied = 0;
};

class ScanReport {
 public:
  // Throws CommandError when the log file cannot be opened.
  explicit ScanReport(const ReportOptions& options);
  ~ScanReport();
  ScanReport(const ScanReport&) = delete;
  ScanReport& operator=(const ScanReport&) = delete;

  void File(const ShownPath& shown, const ScanOutcome& outcome);
  // Files the walk left out by their names, counted as skipped.
  void Filtered(uint64_t files) { totals_.skipped += files; }
  // The journal session of a cleaning run, named in the summary with the
  // command that undoes it.
  void CleanSession(int64_t session, const std::string& imageDirectory);
  void Summary(uint64_t signatures, uint64_t directories, double seconds);
  const ScanTotals& totals() const { return totals_; }
  // 1 something found, else 2 an error, else 0.
  int ExitStatus() const;

 private:
  void Emit(const std::string& line);  // to stdout (text mode) and the log
  void Log(const std::string& line);
  void ShowProgress(bool force);
  void ClearProgress();

  ReportOptions options_;
  ScanTotals totals_;
  int64_t session_ = 0;
  std::string imageDirectory_;
  uint64_t done_ = 0;
  std::FILE* log_ = nullptr;
  bool progressAllowed_ = false;
  bool progressShown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastProgress_;
  std::chrono::system_clock::time_point startDate_;
};

}  // namespace kv::cli
