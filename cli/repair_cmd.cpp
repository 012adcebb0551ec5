// kelvorn repair PATH --worm-id N | --from-scan REPORT.json [--image DIR]:
// the user-mode road into cleaning. The engine repairs the system around a
// detected file (Winlogon values, debugger hijacks and, for sweep WormIds
// from 30000, every autostart reference to the file) without touching the
// file; the summary comes from the journal session the repair was recorded
// in. --from-scan repairs around every file a `scan --json` report found,
// with the detection's own WormId and then the sweep for its file kind, so
// that nobody has to know the sweep ranges.
//
// Every path is checked before anything is opened for writing: Windows paths
// and host paths inside a drive folder of the image name a place in it (the
// file may already be gone, its folder may not); anything else is refused.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "disk_choice.h"
#include "image/codepage.h"
#include "image_arguments.h"
#include "image_lock.h"
#include "image/modules.h"
#include "journal/journal.h"
#include "journal_text.h"
#include "kelvorn/clean.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/kelvorn.h"
#include "registry/store.h"
#include "scan_clean.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

struct RepairOptions {
  std::string path;
  int64_t wormId = -1;
  bool wormIdGiven = false;
  std::string fromScan;
  std::string image;
  std::string label;
  bool noWait = false;
  DiskOptions disk;
};

// Everything a repair holds open, released in reverse order on every path.
class RepairRun {
 public:
  ~RepairRun() {
    if (engineStarted_) LibDeinit();
    if (sessionOpen_) {
      std::string ignored;
      kv::journal::EndCurrentSession(ignored);
    }
    if (journalLibrary_ != nullptr) dlclose(journalLibrary_);
    if (imageOpen_) KvCloseImage();
  }

  // The image alone: nothing in it is written yet.
  void OpenImage(const std::string& directory) {
    char text[1024] = {};
    if (KvOpenImage(directory.c_str(), text, sizeof text) != 1) {
      throw CommandError{"cannot open the system image " + directory + ": " + text};
    }
    imageOpen_ = true;
  }

  void OpenDatabases(const std::string& directory) {
    // Opened here so that a damaged or unusable database stops the repair
    // before the engine runs, rather than the engine finding "nothing".
    std::string error;
    if (kv::reg::CurrentStore(error) == nullptr) {
      throw CommandError{"cannot open the registry of the image " + directory + ": " + error};
    }
    if (kv::journal::CurrentJournal(error) == nullptr) {
      throw CommandError{"cannot open the journal of the image " + directory + ": " + error};
    }
  }

  // The journal library lies beside the engine; the engine binds the journal
  // only when the host has loaded it first.
  void LoadJournalLibrary() {
    fs::path directory = EngineFolder();
    fs::path library = directory / kv::image::MapLibraryName("pumerast.dll");
    journalLibrary_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (journalLibrary_ == nullptr) {
      throw CommandError{"cannot load the journal library " + library.string() + ": " + dlerror() +
                         " (without it no change could be recorded or undone, so nothing was repaired)"};
    }
  }

  int64_t BeginSession(const std::string& label) {
    std::string error;
    int64_t session = kv::journal::BeginCurrentSession(label, 42, error);
    if (session == 0) throw CommandError{"cannot begin a journal session: " + error};
    sessionOpen_ = true;
    return session;
  }

  void StartEngine() {
    if (LibInit() == 0) {
      throw CommandError{"the engine did not start (LibInit failed): check that its companion libraries and a "
                         "valid ferrunal.dat lie in " + EngineFolder().string()};
    }
    engineStarted_ = true;
  }

  void StopEngine() {
    if (engineStarted_) LibDeinit();
    engineStarted_ = false;
  }

  void EndSession() {
    std::string error;
    sessionOpen_ = false;
    if (!kv::journal::EndCurrentSession(error)) throw CommandError{"cannot end the journal session: " + error};
  }

  // Ends the session when something else already failed: the first failure
  // is the one to report.
  void EndSessionQuietly() {
    std::string ignored;
    sessionOpen_ = false;
    kv::journal::EndCurrentSession(ignored);
  }

 private:
  static fs::path EngineFolder() {
    fs::path directory = kv::image::EngineDirectory();
    if (!directory.empty()) return directory;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibInit), &info) != 0 && info.dli_fname != nullptr) {
      return fs::path(info.dli_fname).parent_path();
    }
    return {};
  }

  bool imageOpen_ = false;
  void* journalLibrary_ = nullptr;
  bool sessionOpen_ = false;
  bool engineStarted_ = false;
};

// One file to repair around: its Windows path for the engine and the
// WormIds to call the engine with, in order.
struct RepairTarget {
  std::string shown;       // UTF-8
  std::string enginePath;  // in the image's code page
  bool present = true;
  std::vector<int32_t> wormIds;
};

std::string Shown(kv::image::Image& image, const std::string& ansi) {
  std::string utf8;
  return kv::image::CodePage::For(image.profile().ansiCodePage).toUtf8(ansi, utf8) ? utf8 : ansi;
}

RepairTarget ResolveTarget(kv::image::Image& image, const std::string& path, std::vector<int32_t> wormIds) {
  if (path.empty() || path.size() >= 1024) {
    throw CommandError{"the path must be a Windows path in the image of at most 1,023 characters"};
  }
  kv::image::ResolvedPath resolved;
  std::string error;
  if (!ResolveArgument(image, path, kv::image::Resolve::kCreatable, resolved, error) || resolved.host) {
    if (error.empty()) error = "not a path of the image";
    throw CommandError{path + ": " + error + "; nothing was repaired"};
  }
  if (resolved.directory) throw CommandError{path + ": is a folder, not a detected file; nothing was repaired"};
  RepairTarget target;
  target.enginePath = resolved.windowsPath;
  target.shown = Shown(image, resolved.windowsPath);
  target.present = resolved.exists;
  target.wormIds = std::move(wormIds);
  return target;
}

// The detections of a `kelvorn scan --json` report: one JSON object per
// line, those with "result": "FOUND" naming a file, its WormId and its kind.
std::vector<RepairTarget> TargetsFromScan(kv::image::Image& image, const std::string& report) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (report != "-") {
    file.open(report);
    if (!file) throw CommandError{report + ": cannot read the scan report"};
    in = &file;
  }
  std::vector<RepairTarget> targets;
  std::string line;
  size_t number = 0;
  while (std::getline(*in, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
      throw CommandError{report + ", line " + std::to_string(number) +
                         ": not a JSON record; give the report of 'kelvorn scan --json' (one object per line)"};
    }
    if (!record.contains("result") || record["result"] != "FOUND") continue;
    if (!record.contains("path") || !record["path"].is_string() || !record.contains("worm_id") ||
        !record["worm_id"].is_number_integer()) {
      throw CommandError{report + ", line " + std::to_string(number) + ": a detection without its path or worm_id"};
    }
    int64_t wormId = record["worm_id"].get<int64_t>();
    if (wormId < 0 || wormId >= kProgramSweep) {
      throw CommandError{report + ", line " + std::to_string(number) + ": the WormId " + std::to_string(wormId) +
                         " is not one a scan reports"};
    }
    std::string kind = record.contains("type") && record["type"].is_string() ? record["type"].get<std::string>() : "";
    int32_t sweep = SweepWormIdFor(kind.size() == 1 ? kind[0] : 0);
    targets.push_back(ResolveTarget(image, record["path"].get<std::string>(), {static_cast<int32_t>(wormId), sweep}));
  }
  if (in->bad()) throw CommandError{report + ": cannot read the scan report"};
  if (targets.empty()) throw CommandError{report + ": the report names no detection; nothing to repair"};
  return targets;
}

std::string OutcomeText(int32_t result) {
  // The file itself is never touched on this road: 2000 says the sweep of
  // startup references ran, 1998 that only the resets ran.
  return result == KV_CLEAN_REMOVED ? "system repaired, startup references swept"
                                    : "system repaired (Winlogon values, debugger hijacks)";
}

void Repair(const RepairOptions& options, int& exitStatus) {
  std::string imageDirectory = RequireImageDirectory(options.image);
  if (options.fromScan.empty() && options.path.empty()) {
    throw CommandError{"give the detected file and its --worm-id, or --from-scan REPORT.json"};
  }
  if (!options.fromScan.empty() && !options.path.empty()) {
    throw CommandError{"give either PATH --worm-id N or --from-scan REPORT.json, not both"};
  }
  if (options.fromScan.empty()) {
    if (!options.wormIdGiven) throw CommandError{"--worm-id is required with PATH (the WormId the scan found)"};
    if (options.wormId < INT32_MIN || options.wormId > INT32_MAX) {
      throw CommandError{"the WormId " + std::to_string(options.wormId) + " is out of range"};
    }
  }

  RepairRun run;
  run.OpenImage(imageDirectory);
  kv::image::Image* image = kv::image::Current();
  if (image == nullptr) throw CommandError{"cannot open the system image " + imageDirectory};
  std::vector<RepairTarget> targets;
  if (options.fromScan.empty()) {
    targets.push_back(ResolveTarget(*image, options.path, {static_cast<int32_t>(options.wormId)}));
  } else {
    targets = TargetsFromScan(*image, options.fromScan);
  }
  run.OpenDatabases(imageDirectory);
  // Held until the session has ended and the summary is read.
  auto lock = LockImageForChange(imageDirectory, options.noWait);
  run.LoadJournalLibrary();
  std::string label = options.label;
  if (label.empty()) {
    label = options.fromScan.empty() ? "repair " + options.path + " --worm-id " + std::to_string(options.wormId)
                                     : "repair --from-scan " + options.fromScan;
  }
  int64_t session = run.BeginSession(label);
  run.StartEngine();
  std::vector<std::string> outcomes;
  for (const RepairTarget& target : targets) {
    int32_t best = 0;
    for (int32_t wormId : target.wormIds) {
      int32_t result = WORM_CleanUserMode(target.enginePath.c_str(), wormId, KV_DETECTION_TYPE_WORM);
      if (best != KV_CLEAN_REMOVED) best = result;
    }
    std::string line = target.shown + ": " + OutcomeText(best) + " (" + std::to_string(best) + ")";
    if (!target.present) line += "; the file itself is no longer in the image";
    outcomes.push_back(line);
  }
  run.StopEngine();
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  std::string refusal = journal != nullptr ? journal->refusal() : std::string();
  kv::reg::Store* store = kv::reg::CurrentStore();
  std::string registryFailure = store != nullptr ? store->databaseFailure() : std::string();
  std::string first = targets.size() == 1 ? targets.front().shown : options.fromScan;
  if (!refusal.empty() || !registryFailure.empty()) {
    run.EndSessionQuietly();
    std::string undo = " ('kelvorn journal show " + std::to_string(session) + "' lists what was changed and recorded)";
    if (!refusal.empty()) {
      throw CommandError{first + ": the repair stopped: the journal of the image could not record a change (" +
                         refusal + "), so that change and every later one were refused and the system is not fully "
                         "repaired" + undo};
    }
    throw CommandError{first + ": the repair stopped: " + registryFailure + undo};
  }
  run.EndSession();

  std::vector<kv::journal::Record> records = journal != nullptr ? journal->records(session)
                                                                : std::vector<kv::journal::Record>{};
  for (const std::string& line : outcomes) std::cout << line << "\n";
  // Repairs that force a value back record it every time; only the records
  // whose item really changed are listed here ('journal show' lists all).
  std::vector<kv::journal::Record> changed;
  for (const auto& record : records) {
    std::string change = RecordChange(record, true);
    if (change != "unchanged" && change != "absent, unchanged") changed.push_back(record);
  }
  for (const auto& line : RecordLines(changed, true)) std::cout << line << "\n";
  std::cout << "Journal session " << session << ": " << records.size() << " items recorded, " << changed.size()
            << " changed.";
  if (!records.empty()) std::cout << " Undo with: kelvorn journal undo " << session << " --image " << imageDirectory;
  std::cout << "\n";
  exitStatus = kExitOk;
}

CommandGroup group("repair", [](CLI::App& app, int& exitStatus) {
  auto options = std::make_shared<RepairOptions>();
  CLI::App* repair = app.add_subcommand(
      "repair", "Repair the system around a detected file (Winlogon values, debugger hijacks, and every autostart "
                "reference to it); the file itself is left alone (scan --clean cleans files)");
  repair->footer(
      "The WormId selects what is repaired. The WormId a scan reports (PATH: NAME (id N) FOUND, or \"worm_id\" in "
      "--json) resets the Winlogon values, removes debugger hijacks and, for a few worms, applies the cleaning "
      "directives of its signature record. The sweep WormIds sweep every startup reference to the file: 30000 to "
      "59999 for a program, 60000 and above for a library. --from-scan REPORT.json does both for every file a "
      "'kelvorn scan --json' report found, choosing the sweep from the file's kind.\n"
      "Exit status 0 repaired, 2 an error (a path outside the image is refused and nothing is changed).");
  repair->add_option("PATH", options->path,
                     "The detected file, as a Windows path in the image (or a host path below one of its drive "
                     "folders)");
  CLI::Option* wormId = repair->add_option("--worm-id", options->wormId,
                     "WormId of the detection, or a sweep: 30000-59999 for a program, 60000 and above for a library");
  repair->add_option("--from-scan", options->fromScan,
                     "Repair around every detection of a 'kelvorn scan --json' report ('-' reads standard input)");
  AddImageOption(*repair, options->image, "System image to repair");
  repair->add_option("--label", options->label, "Label of the journal session (default: the command line)");
  repair->add_flag("--no-wait", options->noWait, "Fail at once when another process is changing the image");
  AddDiskOptions(repair, options->disk);
  repair->callback([options, wormId, &exitStatus]() {
    options->wormIdGiven = wormId->count() > 0;
    RunOnImage(options->image, options->disk, true, [&] { Repair(*options, exitStatus); });
  });
});

}  // namespace

}  // namespace kv::cli
