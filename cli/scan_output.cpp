// Lines, JSON records, the summary and the progress line of `kelvorn scan`.
#include "scan_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "command.h"
#include "scan_pool.h"
#include "image/terminal_text.h"
#include "kelvorn/status.h"
#include "version.h"

namespace kv::cli {

using kv::image::EscapedForTerminal;

namespace {

// The work is "long" once it has taken this long; shorter scans print no
// progress at all.
constexpr auto kProgressDelay = std::chrono::seconds(1);
// Counted from the last line drawn, so the progress line is redrawn at most about five times a
// second however fast files finish.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Gives the "result" field of a JSON record. The switch has no default; the return after it covers
// a value outside the enum, which is reported as an error rather than as OK.
const char* ResultWord(ScanOutcome::Kind kind) {
  switch (kind) {
    case ScanOutcome::kOk: return "OK";
    case ScanOutcome::kFound: return "FOUND";
    case ScanOutcome::kError: return "ERROR";
    case ScanOutcome::kSkipped: return "SKIPPED";
  }
  return "ERROR";
}

// A megabyte here is 1024 * 1024 bytes: 1572864 bytes give "1.50 MB", and a total of 5000 bytes
// rounds down to "0.00 MB".
std::string Megabytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "2026:12:23 22:00:00", local time, as scanners users know write it.
std::string DateText(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local);
  return text;
}

// File names need not be valid UTF-8; JSON output must be.
std::string Dump(const nlohmann::json& value) {
  // The indent of -1 keeps a record on one line, which one-record-per-line output relies on. The
  // replace handler puts U+FFFD in place of invalid bytes where the default would throw, so two
  // names that differ only in such bytes can look alike in the output.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Throws CommandError when a log is asked for and cannot be opened. The destructor does not run
// then, but log_ is still null at that point, so there is nothing to close.
ScanReport::ScanReport(const ReportOptions& options) : options_(options) {
  if (!options_.logFile.empty()) {
    log_ = std::fopen(options_.logFile.c_str(), "a");
    if (log_ == nullptr) {
      throw CommandError{options_.logFile + ": cannot open the log file: " + std::strerror(errno) +
                         " (check the folder exists and is writable)"};
    }
  }
  // Progress is drawn with terminal control codes on stderr, so it is allowed only when stderr is
  // a terminal; a redirected stderr never receives them.
  progressAllowed_ = isatty(STDERR_FILENO) == 1 && !options_.quiet;
  // Elapsed time is measured on the steady clock, which a change of the system time does not
  // disturb; the system clock serves only the printed dates.
  start_ = lastProgress_ = std::chrono::steady_clock::now();
  startDate_ = std::chrono::system_clock::now();
  // Each run's header, so that a log appended to by many runs can be read.
  // Only with a log: the date costs reading the time zone.
  if (log_ != nullptr) {
    Log("-------------------------------------------------------------------------------");
    Log("kelvorn " + std::string(kVersion) + ": " + EscapedForTerminal(options_.commandLine));
    Log("Start Date: " + DateText(startDate_));
  }
}

ScanReport::~ScanReport() {
  ClearProgress();
  if (log_ != nullptr) std::fclose(log_);
}

void ScanReport::Log(const std::string& line) {
  if (log_ != nullptr) {
    std::fputs(line.c_str(), log_);
    std::fputc('\n', log_);
  }
}

// Writes one finished line to stdout and to the log; with quiet, to the log alone. The progress
// line is cleared first, because stdout and stderr may share a terminal and the text would
// otherwise run on from it.
void ScanReport::Emit(const std::string& line) {
  ClearProgress();
  if (options_.quiet) {
    Log(line);
    return;
  }
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  Log(line);
  // Nobody reads the report any more (a closed pipe): stop the scan.
  if (std::ferror(stdout)) g_scanInterrupted = 1;
}

// Takes the result of one file: counts it, then prints and logs it as the options ask, then gives
// the progress line a chance to redraw. Counting comes first and does not depend on what is shown,
// so the summary and exit status are the same with or without -i or quiet.
void ScanReport::File(const ShownPath& shown, const ScanOutcome& outcome) {
  // Counts every file, while totals_.scanned leaves out errors and skipped files: 10 files with 1
  // error and 2 skipped give done_ 10 and scanned 7.
  ++done_;
  switch (outcome.kind) {
    case ScanOutcome::kOk:
      ++totals_.scanned;
      totals_.bytes += outcome.size;
      break;
    case ScanOutcome::kFound:
      ++totals_.scanned;
      ++totals_.infected;
      totals_.bytes += outcome.size;
      break;
    case ScanOutcome::kError: ++totals_.errors; break;
    case ScanOutcome::kSkipped: ++totals_.skipped; break;
  }

  const CleanOutcome& clean = outcome.clean;
  switch (clean.word) {
    case CleanOutcome::kNone: break;
    case CleanOutcome::kCleaned: ++totals_.cleaned; break;
    case CleanOutcome::kRemoved: ++totals_.removed; break;
    case CleanOutcome::kPendingAtBoot: ++totals_.pendingAtBoot; break;
    case CleanOutcome::kNotCleaned: ++totals_.notCleaned; break;
    case CleanOutcome::kMoved: ++totals_.moved; break;
    case CleanOutcome::kCopied: ++totals_.copied; break;
    case CleanOutcome::kNotMoved: ++totals_.notMoved; break;
    case CleanOutcome::kNotCopied: ++totals_.notCopied; break;
  }
  // For a move or copy the JSON record carries no "clean_code", which belongs to the engine's own
  // clean.
  const bool setAside = options_.action != DetectionAction::kClean;

  // Detections and errors show even with -i. A skipped file has no text line at all; it appears
  // only in the summary's count and, without -i, as a JSON record.
  bool show = outcome.kind == ScanOutcome::kFound || outcome.kind == ScanOutcome::kError ||
              (outcome.kind == ScanOutcome::kOk && !options_.infectedOnly);
  // The lines are made only for a file that shows: most files of a scan
  // with -i do not.
  std::string text;
  std::string cleanText;
  if (show && !options_.json) {
    // Text lines carry escaped names, so control characters in a file name cannot act on the
    // terminal. JSON records take the raw name, since the JSON writer does its own escaping.
    std::string path = EscapedForTerminal(shown.Joined());
    if (outcome.kind == ScanOutcome::kFound) {
      text = path + ": " + EscapedForTerminal(outcome.wormName) + " (id " + std::to_string(outcome.wormId) + ") FOUND";
    }
    else if (outcome.kind == ScanOutcome::kOk) text = path + ": OK";
    else if (outcome.kind == ScanOutcome::kError) text = path + ": ERROR " + EscapedForTerminal(outcome.error);
    // The outcome of the clean follows on a line of its own, as "PATH: WORD";
    // a moved or copied file says where it went.
    if (clean.word != CleanOutcome::kNone) {
      cleanText = path + ": " + CleanWord(clean.word);
      if (clean.word == CleanOutcome::kMoved || clean.word == CleanOutcome::kCopied) {
        cleanText += " to " + EscapedForTerminal(clean.savedTo);
        if (clean.quarantineId != 0) cleanText += " (quarantine copy " + std::to_string(clean.quarantineId) + ")";
      }
      if (!clean.reason.empty()) cleanText += " (" + EscapedForTerminal(clean.reason) + ")";
      // A sweep code of 0 adds nothing to the line. KV_CLEAN_REMOVED is the one answer that counts
      // as swept; another code is printed as it came.
      if (clean.sweepCode != 0) cleanText += clean.sweepCode == KV_CLEAN_REMOVED ? " (startup references swept)"
                                             : " (startup references not swept: the engine answered " +
                                                   std::to_string(clean.sweepCode) + ")";
    }
  }

  if (options_.json) {
    // One object for every file, skipped ones included (except with -i).
    if (show || (outcome.kind == ScanOutcome::kSkipped && !options_.infectedOnly)) {
      nlohmann::json record = {{"path", shown.Joined()}, {"result", ResultWord(outcome.kind)}};
      if (outcome.kind != ScanOutcome::kError) record["size"] = outcome.size;
      if (outcome.kind == ScanOutcome::kFound) {
        record["name"] = outcome.wormName;
        record["worm_id"] = outcome.wormId;
      }
      // The letter is wrapped in a string because the JSON library would store a bare char as a
      // number.
      if (outcome.typeLetter != 0) record["type"] = std::string(1, outcome.typeLetter);
      if (outcome.kind == ScanOutcome::kError) record["error"] = outcome.error;
      if (clean.word != CleanOutcome::kNone) {
        record["clean"] = CleanWord(clean.word);
        if (!setAside) record["clean_code"] = clean.code;
        if (!clean.reason.empty()) record["clean_reason"] = clean.reason;
        if (!clean.savedTo.empty()) record["saved_to"] = clean.savedTo;
        if (clean.quarantineId != 0) record["quarantine_id"] = clean.quarantineId;
        if (clean.sweepCode != 0) record["sweep_code"] = clean.sweepCode;
      }
      ClearProgress();
      std::string line = Dump(record);
      if (!options_.quiet) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
      }
      Log(line);
      if (std::ferror(stdout)) g_scanInterrupted = 1;
    }
  } else if (options_.quiet && outcome.kind == ScanOutcome::kError) {
    // With quiet, an error still reaches the user on stderr, while a detection goes through Emit
    // to the log only. This holds for text output; with --json and quiet, errors go to the log
    // alone.
    std::fprintf(stderr, "kelvorn: %s\n", text.c_str());
    Log(text);
  } else if (show && !text.empty()) {
    Emit(text);
    if (!cleanText.empty()) Emit(cleanText);
  }
  ShowProgress(false);
}

// Must be called before Summary, which prints the session number and puts the image directory into
// the undo command.
void ScanReport::CleanSession(int64_t session, const std::string& imageDirectory) {
  session_ = session;
  imageDirectory_ = imageDirectory;
}

void ScanReport::Summary(uint64_t signatures, uint64_t directories, double seconds) {
  totals_.signatures = signatures;
  totals_.directories = directories;
  ClearProgress();
  // Nothing may draw over the finished summary, so progress stays off from here on.
  progressAllowed_ = false;
  const auto end = std::chrono::system_clock::now();
  if (!options_.summary) {
    if (log_ != nullptr) Log("End Date: " + DateText(end));
    return;
  }
  std::string endDate = DateText(end);
  char time[96];
  // The fraction is cut off, not rounded, for the minutes and seconds: 125.75 seconds give
  // "125.750 sec (2 m 5 s)".
  auto whole = static_cast<long long>(seconds);
  std::snprintf(time, sizeof time, "%.3f sec (%lld m %lld s)", seconds, whole / 60, whole % 60);
  if (options_.json) {
    nlohmann::json summary = {{"summary",
                               {{"signatures", signatures},
                                {"directories", directories},
                                {"files", totals_.scanned},
                                {"infected", totals_.infected},
                                {"skipped", totals_.skipped},
                                {"errors", totals_.errors},
                                {"data_scanned_bytes", totals_.bytes},
                                {"seconds", seconds},
                                {"engine_version", kVersion},
                                {"database", options_.databasePath},
                                {"start_date", DateText(startDate_)},
                                {"end_date", endDate}}}};
    if (options_.cleaning) {
      // A reference into the summary object, so the counts added below end up in what is printed.
      // Only the counts of the chosen action are added.
      nlohmann::json& counts = summary["summary"];
      switch (options_.action) {
        case DetectionAction::kClean:
          counts["cleaned"] = totals_.cleaned;
          counts["removed"] = totals_.removed;
          counts["pending_at_boot"] = totals_.pendingAtBoot;
          counts["not_cleaned"] = totals_.notCleaned;
          break;
        case DetectionAction::kMove:
          counts["moved"] = totals_.moved;
          counts["not_moved"] = totals_.notMoved;
          break;
        case DetectionAction::kCopy:
          counts["copied"] = totals_.copied;
          counts["not_copied"] = totals_.notCopied;
          break;
      }
      counts["journal_session"] = session_;
    }
    if (!options_.quiet) {
      std::fputs(Dump(summary).c_str(), stdout);
      std::fputc('\n', stdout);
    }
    Log(Dump(summary));
  }
  std::vector<std::string> lines = {
      "",
      "----------- SCAN SUMMARY -----------",
      "Engine version: " + std::string(kVersion),
      "Signature database: " + EscapedForTerminal(options_.databasePath),
      "Signatures loaded: " + std::to_string(signatures),
      "Scanned directories: " + std::to_string(directories),
      "Scanned files: " + std::to_string(totals_.scanned),
      "Infected files: " + std::to_string(totals_.infected),
  };
  if (options_.cleaning && options_.action == DetectionAction::kClean) {
    lines.push_back("Cleaned files: " + std::to_string(totals_.cleaned));
    lines.push_back("Removed files: " + std::to_string(totals_.removed));
    lines.push_back("Removals pending at boot: " + std::to_string(totals_.pendingAtBoot));
    lines.push_back("Not cleaned: " + std::to_string(totals_.notCleaned));
  } else if (options_.cleaning && options_.action == DetectionAction::kMove) {
    lines.push_back("Moved files: " + std::to_string(totals_.moved));
    lines.push_back("Not moved: " + std::to_string(totals_.notMoved));
  } else if (options_.cleaning) {
    lines.push_back("Copied files: " + std::to_string(totals_.copied));
    lines.push_back("Not copied: " + std::to_string(totals_.notCopied));
  }
  lines.push_back("Skipped files: " + std::to_string(totals_.skipped));
  lines.push_back("Errors: " + std::to_string(totals_.errors));
  lines.push_back("Data scanned: " + Megabytes(totals_.bytes));
  lines.push_back(std::string("Time: ") + time);
  lines.push_back("Start Date: " + DateText(startDate_));
  lines.push_back("End Date:   " + endDate);
  if (options_.cleaning && session_ != 0) {
    lines.push_back("Journal session: " + std::to_string(session_) + " (undo with: kelvorn journal undo " +
                    std::to_string(session_) + " --image " + EscapedForTerminal(imageDirectory_) + ")");
  }
  // With --json the log holds the JSON records and the summary object.
  if (!options_.json) {
    for (const std::string& line : lines) Emit(line);
  }
  std::fflush(stdout);
}

// A detection outranks errors: 1 infected file and 3 errors give kExitFound. Files that were
// cleaned, removed or moved still count as infected, and skipped files do not change the status.
int ScanReport::ExitStatus() const {
  if (totals_.infected > 0) return kExitFound;
  if (totals_.errors > 0) return kExitError;
  return kExitOk;
}

// Runs after each file, so the line stands still while one long file is scanned. With force the
// two time limits are passed over, but not the check that progress is allowed.
void ScanReport::ShowProgress(bool force) {
  if (!progressAllowed_) return;
  auto now = std::chrono::steady_clock::now();
  // lastProgress_ starts equal to start_, so the first line can appear at 1.0 second and the next
  // from 0.2 seconds after it.
  if (!force && (now - start_ < kProgressDelay || now - lastProgress_ < kProgressInterval)) return;
  lastProgress_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // Result lines still in the stdout buffer go out first; otherwise they could land on top of the
  // progress line later.
  std::fflush(stdout);
  // The codes return to the line's start and erase it, and no newline follows, so each redraw
  // replaces the last. The rate is the average since the start: 500 files after 2 seconds show 250
  // files/s.
  std::fprintf(stderr, "\r\033[Kkelvorn: %llu files, %llu infected, %llu errors, %.0f files/s",
               static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(totals_.infected), static_cast<unsigned long long>(totals_.errors),
               seconds > 0 ? static_cast<double>(done_) / seconds : 0.0);
  std::fflush(stderr);
  progressShown_ = true;
}

// Does nothing unless a progress line is on screen, so it can be called before any output, and the
// erase codes are never sent where no progress was drawn.
void ScanReport::ClearProgress() {
  if (!progressShown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progressShown_ = false;
}

}  // namespace kv::cli
