// One engine user of `kelvorn scan`: the image opened, the engine started
// (LibInit), a scan object, a host reporter, and the file access object the
// command opens files with, so that the engine can classify the file for
// the file type letter of its DetectionInfo. A cleaning user also holds the
// journal session that every change of the run is recorded in.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvorn/scan.h"
#include "kelvorn/companion/file_access.h"
#include "scan_clean.h"

namespace kv::cli {

struct ScanOutcome {
  enum Kind : uint8_t { kOk = 0, kFound = 1, kError = 2, kSkipped = 3 };
  Kind kind = kOk;
  int32_t wormId = -1;
  uint64_t size = 0;     // bytes, as the file access library reports them (when asked for)
  char typeLetter = 0;   // DetectionInfo's letter; 0 when not asked for
  std::string wormName;  // kFound
  std::string error;     // kError
  CleanOutcome clean;    // kFound while cleaning
};

// What a run asks of each file besides its result.
struct ScanWants {
  bool typeLetter = false;   // the info slot classifies every file, not only the infected ones
  bool size = false;         // its length (the summary's total, --json's "size")
  uint64_t maxFileSize = 0;  // a larger file is skipped unscanned (0 = no limit); asks the length too
};

// What a run does with each detection it finds.
enum class DetectionAction : uint8_t {
  kClean,  // the engine's clean (--clean)
  kMove,   // saved in the image's quarantine, copied into a folder, removed (--move)
  kCopy,   // saved in the image's quarantine and copied into a folder (--copy)
};

// What a cleaning scan asks for.
struct CleanRequest {
  DetectionAction action = DetectionAction::kClean;
  bool fileOnly = false;          // kClean: the clean slot's mode 2020
  bool sweep = false;             // kClean: after a removal, sweep every startup reference to the file
  std::filesystem::path folder;   // kMove, kCopy: the host folder the copies go to
  std::string label;              // of the journal session
};

// The system image an engine user opens: an image directory, or a host
// folder opened as drive C of an image without a state folder (a scan of
// plain host files, which changes nothing and keeps nothing).
struct ScanImage {
  enum class Kind : uint8_t { kDirectory, kHostFolder };
  Kind kind = Kind::kDirectory;
  std::filesystem::path path;  // the image directory, or the host folder
};

// The host's reporter: keeps a copy of the last report of the current file.
struct ScanReporter {
  HostReporter procedures;  // first, so the engine's reporter pointer is this record
  DetectionReport report;
  bool hasReport;

  ScanReporter();
  void Reset() { hasReport = false; }
};

class EngineSession {
 public:
  EngineSession() = default;
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Opens the image and starts the engine; false with a message (what
  // failed and what to do) when either cannot be done. With a clean request
  // the journal library is loaded and a journal session begun before the
  // engine starts, so the engine records into it; no journal, no start.
  bool Start(const ScanImage& image, std::string& error, const CleanRequest* clean = nullptr);

  // Whether Start succeeded (and Finish has not run since).
  bool started() const { return files_ != nullptr; }

  // The journal session of a cleaning user; 0 otherwise.
  int64_t journalSession() const { return session_; }

  // Stops the engine and ends the journal session; false with a message
  // when the session could not be ended (undo then needs --force).
  bool Finish(std::string& error);

  // Scans one file by its engine path, a regular file as the caller's walk
  // (or its stat of a named file) has just seen: the open examines nothing,
  // and something else put under the name since is an error. hostPath only
  // serves the wording of an error. outcome.size is set only when wants
  // asks for it. A cleaning user cleans (or moves, or copies) each
  // detection at once and looks at the file again (outcome.clean).
  ScanOutcome Scan(const std::string& enginePath, const std::string& displayName,
                   const std::string& hostPath, const ScanWants& wants);

 private:
  void Stop();
  CleanOutcome Clean(const std::string& enginePath, const std::string& displayName, const std::string& hostPath,
                     char typeLetter);
  CleanOutcome SetAside(const std::string& enginePath);
  FileAfterClean LookAgain(const std::string& enginePath, const std::string& displayName,
                           const std::string& hostPath);

  bool imageOpen_ = false;
  void* journalLibrary_ = nullptr;
  int64_t session_ = 0;
  bool cleaning_ = false;
  CleanRequest request_;
  bool engineStarted_ = false;
  WormScanObject* object_ = nullptr;
  void* fileLibrary_ = nullptr;
  FileWrapObject* files_ = nullptr;
  DeleteFileWrapObjectProc deleteFiles_ = nullptr;
  ScanReporter reporter_;
  HostContextRecord context_{};
};

// The directory the engine was loaded from (its database lies there).
std::filesystem::path LoadedEngineDirectory();

}  // namespace kv::cli
