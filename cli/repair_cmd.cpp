// kelvorn repair PATH --worm-id N [--image DIR]: the user-mode road into
// cleaning. The engine repairs the system around a detected file (Winlogon
// values, debugger hijacks and, for sweep WormIds from 30000, every autostart
// reference to the file) without touching the file; the summary comes from
// the journal session the repair was recorded in.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "image_lock.h"
#include "image/modules.h"
#include "journal/journal.h"
#include "journal_text.h"
#include "kelvorn/clean.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/kelvorn.h"
#include "registry/store.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

struct RepairOptions {
  std::string path;
  int64_t wormId = -1;
  std::string image;
  std::string label;
  bool noWait = false;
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

  void OpenImage(const std::string& directory) {
    char text[1024] = {};
    if (KvOpenImage(directory.c_str(), text, sizeof text) != 1) {
      throw CommandError{"cannot open the system image " + directory + ": " + text};
    }
    imageOpen_ = true;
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

void Repair(const RepairOptions& options, int& exitStatus) {
  std::string imageDirectory = options.image;
  if (imageDirectory.empty()) {
    if (const char* named = std::getenv("KELVORN_IMAGE"); named != nullptr && *named != 0) imageDirectory = named;
  }
  if (imageDirectory.empty()) throw CommandError{"no system image: give --image DIR or set KELVORN_IMAGE"};
  if (options.path.empty() || options.path.size() >= 1024) {
    throw CommandError{"the path must be a Windows path in the image of at most 1,023 characters"};
  }
  if (options.wormId < INT32_MIN || options.wormId > INT32_MAX) {
    throw CommandError{"the WormId " + std::to_string(options.wormId) + " is out of range"};
  }

  RepairRun run;
  run.OpenImage(imageDirectory);
  // Held until the session has ended and the summary is read.
  auto lock = LockImageForChange(imageDirectory, options.noWait);
  run.LoadJournalLibrary();
  std::string label = options.label.empty()
                          ? "repair " + options.path + " --worm-id " + std::to_string(options.wormId)
                          : options.label;
  int64_t session = run.BeginSession(label);
  run.StartEngine();
  int32_t result = WORM_CleanUserMode(options.path.c_str(), static_cast<int32_t>(options.wormId),
                                      KV_DETECTION_TYPE_WORM);
  run.StopEngine();
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  std::string refusal = journal != nullptr ? journal->refusal() : std::string();
  kv::reg::Store* store = kv::reg::CurrentStore();
  std::string registryFailure = store != nullptr ? store->databaseFailure() : std::string();
  if (!refusal.empty() || !registryFailure.empty()) {
    run.EndSessionQuietly();
    std::string undo = " ('kelvorn journal show " + std::to_string(session) + "' lists what was changed and recorded)";
    if (!refusal.empty()) {
      throw CommandError{options.path + ": the repair stopped: the journal of the image could not record a change (" +
                         refusal + "), so that change and every later one were refused and the system is not fully "
                         "repaired" + undo};
    }
    throw CommandError{options.path + ": the repair stopped: " + registryFailure + undo};
  }
  run.EndSession();

  std::vector<kv::journal::Record> records = journal != nullptr ? journal->records(session)
                                                                : std::vector<kv::journal::Record>{};
  // The file itself is never touched on this road: 2000 says the sweep of
  // startup references ran, 1998 that only the resets ran.
  const char* outcome = result == KV_CLEAN_REMOVED ? "system repaired, startup references swept"
                                                   : "system repaired (Winlogon values, debugger hijacks)";
  std::cout << options.path << ": " << outcome << " (" << result << ")\n";
  // Repairs that force a value back record it every time; only the records
  // whose item really changed are listed here ('journal show' lists all).
  std::vector<kv::journal::Record> changed;
  for (const auto& record : records) {
    std::string change = RecordChange(record);
    if (change != "unchanged" && change != "absent, unchanged") changed.push_back(record);
  }
  for (const auto& line : RecordLines(changed)) std::cout << line << "\n";
  std::cout << "Journal session " << session << ": " << records.size() << " items recorded, " << changed.size()
            << " changed.";
  if (!records.empty()) std::cout << " Undo with: kelvorn journal undo " << session << " --image " << imageDirectory;
  std::cout << "\n";
  exitStatus = kExitOk;
}

CommandGroup group("repair", [](CLI::App& app, int& exitStatus) {
  auto options = std::make_shared<RepairOptions>();
  CLI::App* repair = app.add_subcommand(
      "repair", "Repair the system around a detected file (Winlogon values, debugger hijacks, and for WormIds "
                "from 30000 every autostart reference to it); the file itself is left alone");
  repair->add_option("PATH", options->path, "The detected file, as a Windows path in the image")->required();
  repair->add_option("--worm-id", options->wormId, "WormId of the detection; 30000-59999 sweeps for a program, "
                                                   "60000 and above for a library")
      ->required();
  repair->add_option("--image", options->image, "System image to repair (default: $KELVORN_IMAGE)");
  repair->add_option("--label", options->label, "Label of the journal session (default: the command line)");
  repair->add_flag("--no-wait", options->noWait, "Fail at once when another process is changing the image");
  repair->callback([options, &exitStatus]() { Repair(*options, exitStatus); });
});

}  // namespace

}  // namespace kv::cli
