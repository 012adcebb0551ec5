// kelvorn scan [options] PATH...: scans files with the engine and reports
// each one, as the scanners users know do.
//
// PATH arguments are Windows paths in the image (C:\WINDOWS) or host paths
// inside its drive folders when an image is given (--image or
// KELVORN_IMAGE), and files are shown by their Windows paths; without an
// image they are host paths, scanned through an image whose drive C is the
// deepest folder holding them all and which keeps nothing (no state folder,
// nothing made on disk), and files are shown as given.
//
// --include/--exclude/--exclude-dir take shell globs (*, ?, [...]) matched
// against the file or folder name without regard to case, as Windows
// compares names; they filter the walk, not files named as arguments.
//
// --clean cleans each detection as it is found (--file-only: the file alone,
// the clean slot's mode 2020) and prints the outcome on the next line:
//   C:\WINDOWS\x.exe: Worm.Name FOUND
//   C:\WINDOWS\x.exe: REMOVED
// (CLEANED, REMOVED, REMOVAL PENDING AT BOOT, or NOT CLEANED (why)), the word
// taken from the file's state after the clean, not from the engine's code
// alone. The run is one journal session, so one `kelvorn journal undo`
// reverses it; it scans and cleans in this one process, in order, whatever
// -j says. Cleaning needs a real image: plain host folders are scanned
// without one, so there is no journal to record the changes in.
//
// --move DIR / --copy DIR do what the scanners users know do with DIR (a
// host folder outside the image), and keep each file in the image's
// quarantine too, in one journal session as a clean does, so that
// `kelvorn quarantine restore` and `journal undo` give it back. '-' alone
// scans standard input from a temporary copy, shown as "stdin".
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "disk_choice.h"
#include "image_arguments.h"
#include "image_lock.h"
#include "kelvorn/companion/file_access.h"
#include "scan_database.h"
#include "scan_output.h"
#include "scan_pool.h"
#include "scan_targets.h"

namespace kv::cli {

namespace {

struct ScanArguments {
  std::vector<std::string> paths;
  std::string database;
  std::string image;
  DiskOptions disk;
  bool recursive = false;
  bool infectedOnly = false;
  bool noSummary = false;
  bool quiet = false;
  std::vector<std::string> fileLists;
  bool json = false;
  std::string logFile;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> excludeDir;
  std::string maxFileSize;
  unsigned jobs = 1;
  bool clean = false;
  bool fileOnly = false;
  bool sweep = false;
  std::string moveTo;  // --move DIR
  std::string copyTo;  // --copy DIR
  bool noWait = false;

  // Whether each detection is cleaned, moved or copied.
  bool actsOnDetections() const { return clean || !moveTo.empty() || !copyTo.empty(); }
  DetectionAction action() const {
    return !moveTo.empty() ? DetectionAction::kMove : !copyTo.empty() ? DetectionAction::kCopy : DetectionAction::kClean;
  }
  // The option as the user gave it, for messages.
  std::string actionOption() const { return !moveTo.empty() ? "--move" : !copyTo.empty() ? "--copy" : "--clean"; }
};

// The label of the run's journal session: the command as given, cut short.
std::string SessionLabel(const ScanArguments& arguments) {
  std::string label = !arguments.moveTo.empty()   ? "scan --move " + arguments.moveTo
                      : !arguments.copyTo.empty() ? "scan --copy " + arguments.copyTo
                      : arguments.fileOnly        ? "scan --clean --file-only"
                      : arguments.sweep           ? "scan --clean --sweep"
                                                  : "scan --clean";
  for (const std::string& path : arguments.paths) {
    if (label.size() > 200) {
      label += " ...";
      break;
    }
    label += " " + path;
  }
  return label;
}

void NoteInterruption(int) { g_scanInterrupted = 1; }

// While a scan runs, an interrupt, a termination or a closed output stops it
// between two files instead of killing it, so a temporary image (standard
// input's) is removed.
class InterruptGuard {
 public:
  InterruptGuard() {
    struct sigaction note {};
    note.sa_handler = NoteInterruption;
    sigemptyset(&note.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &note, &previous_[i]);
  }
  ~InterruptGuard() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  std::array<struct sigaction, 4> previous_{};
};

// The paths of -f lists, after those of the command line; blank lines are
// left out, and a line is a path as given (no quoting).
void ReadFileLists(ScanArguments& arguments) {
  for (const std::string& list : arguments.fileLists) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (list != "-") {
      file.open(list);
      if (!file) throw CommandError{list + ": cannot read the file list"};
      in = &file;
    }
    for (std::string line; std::getline(*in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      arguments.paths.push_back(line);
    }
    if (in->bad()) throw CommandError{list + ": cannot read the file list"};
  }
  if (arguments.paths.empty()) {
    throw CommandError{arguments.fileLists.empty() ? "give the files or folders to scan (PATH, or -f FILE)"
                                                   : "the file lists name no path to scan"};
  }
}

// The command line as given, cut short, for the log's header.
std::string CommandLineForLog() {
  std::ifstream own("/proc/self/cmdline", std::ios::binary);
  std::string line;
  std::string word;
  bool first = true;
  while (std::getline(own, word, '\0')) {
    if (first) {
      first = false;
      continue;
    }
    if (line.size() > 400) {
      line += " ...";
      break;
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return line;
}

// '-' scans what standard input gives, through a temporary copy: alone, and
// only to look (a copy has nothing to clean).
void CheckStandardInputRun(const ScanArguments& arguments) {
  if (arguments.actsOnDetections()) {
    throw CommandError{arguments.actionOption() + " cannot be used with '-': standard input is scanned from a "
                       "temporary copy, so there is no file to act on (save it below a drive folder of an image and "
                       "scan that with " + arguments.actionOption() + ")"};
  }
  if (arguments.paths.size() != 1 || !arguments.fileLists.empty()) {
    throw CommandError{"'-' scans standard input alone: give no other PATH and no -f with it"};
  }
}

// The host folder of --move/--copy: an existing folder outside the image,
// so that a copy neither lands among the files scanned nor in the image's
// own state.
std::filesystem::path CopyFolder(const ScanArguments& arguments, const ScanSpace& space) {
  const std::string& given = !arguments.moveTo.empty() ? arguments.moveTo : arguments.copyTo;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(given, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    throw CommandError{arguments.actionOption() + " " + given +
                       ": not an existing folder (make it first); nothing was scanned"};
  }
  if (space.Holds(folder)) {
    throw CommandError{arguments.actionOption() + " " + given + ": the folder lies inside the image " +
                       space.imageDirectory().string() + "; give a folder outside it (the image's quarantine keeps "
                       "a copy of each file anyway); nothing was scanned"};
  }
  return folder;
}

int RunScan(const ScanArguments& given) {
  auto start = std::chrono::steady_clock::now();
  std::optional<std::filesystem::path> database;
  if (!given.database.empty()) database = std::filesystem::absolute(given.database);
  DatabaseInUse databaseInUse = UseDatabase(database);
  ScanArguments arguments = given;
  const bool standardInput =
      std::find(arguments.paths.begin(), arguments.paths.end(), kStandardInput) != arguments.paths.end();
  if (standardInput) CheckStandardInputRun(arguments);
  ReadFileLists(arguments);

  WalkOptions walk;
  walk.recursive = arguments.recursive;
  walk.include = arguments.include;
  walk.exclude = arguments.exclude;
  walk.excludeDir = arguments.excludeDir;
  for (const auto* patterns : {&walk.include, &walk.exclude, &walk.excludeDir}) {
    for (const std::string& pattern : *patterns) {
      // The patterns match one name, never a path: a '/' would match nothing.
      if (pattern.find_first_of("/\\") != std::string::npos) {
        throw CommandError{"the pattern '" + pattern + "' holds a folder separator, but --include, --exclude and "
                           "--exclude-dir match a file or folder name only (give '*.exe', and scan the folder "
                           "itself for files below it)"};
      }
    }
  }
  uint64_t maxFileSize = 0;
  if (!arguments.maxFileSize.empty() && !ParseSize(arguments.maxFileSize, maxFileSize)) {
    throw CommandError{"--max-filesize " + arguments.maxFileSize + ": not a size (give bytes, or a number with K, M or G)"};
  }

  std::string imageDirectory = ImageDirectoryOrEmpty(arguments.image);
  std::string error;
  std::unique_ptr<ScanSpace> space;
  if (standardInput) {
    // Standard input is kept whole, so at most what the engine's offsets
    // address; --max-filesize skips what is longer.
    constexpr auto kMaxStandardInput = static_cast<uint64_t>(kMaxAddressableLength);
    space = maxFileSize != 0 ? ScanSpace::ForStandardInput(std::min(maxFileSize, kMaxStandardInput), false, error)
                             : ScanSpace::ForStandardInput(kMaxStandardInput, true, error);
  } else if (imageDirectory.empty()) {
    space = ScanSpace::ForHostPaths(arguments.paths);
  } else {
    space = ScanSpace::ForImage(imageDirectory, error);
  }
  if (!space) throw CommandError{error};
  if (arguments.actsOnDetections() && space->temporary()) {
    const std::string option = arguments.actionOption();
    throw CommandError{option + " needs a system image, so that every change is journaled and can be undone; "
                       "host folders are scanned without one, so nothing of the run is kept, journal and "
                       "all. Make one with 'kelvorn image init DIR', put the files below DIR/C, and run "
                       "'kelvorn scan " + option + (option == "--clean" ? "" : " FOLDER") + " --image DIR C:\\...'"};
  }
  std::filesystem::path copyFolder;
  if (arguments.action() != DetectionAction::kClean) {
    copyFolder = CopyFolder(arguments, *space);
  }
  // A run that changes files gives a refused database's reason before its
  // journal session begins; a scan hears it once the engine has refused.
  if (database && arguments.actsOnDetections()) ExplainRefusedDatabase(databaseInUse);
  std::unique_ptr<kv::image::ChangeLock> lock;
  if (arguments.actsOnDetections()) lock = LockImageForChange(space->imageDirectory().string(), arguments.noWait);

  ReportOptions reportOptions;
  reportOptions.json = arguments.json;
  reportOptions.infectedOnly = arguments.infectedOnly;
  reportOptions.summary = !arguments.noSummary;
  reportOptions.cleaning = arguments.actsOnDetections();
  reportOptions.action = arguments.action();
  reportOptions.logFile = arguments.logFile;
  reportOptions.quiet = arguments.quiet;
  if (!arguments.logFile.empty()) reportOptions.commandLine = CommandLineForLog();
  reportOptions.databasePath = databaseInUse.path.string();
  ScanReport report(reportOptions);
  InterruptGuard interrupts;

  std::optional<CleanRun> clean;
  if (arguments.actsOnDetections()) {
    clean.emplace();
    clean->request.action = arguments.action();
    clean->request.fileOnly = arguments.fileOnly;
    clean->request.sweep = arguments.sweep;
    clean->request.folder = copyFolder;
    clean->request.label = SessionLabel(arguments);
  }
  uint64_t directories = 0;
  uint64_t filtered = 0;
  // Waited for once the results are written, and before the image goes.
  EndingWorkers workers;
  try {
    ScanWants wants;
    wants.typeLetter = arguments.json;
    // A file's size shows in --json's records and the summary's total alone.
    wants.size = arguments.json || reportOptions.summary;
    wants.maxFileSize = maxFileSize;
    directories = ScanTargets(
        space->image(), arguments.jobs, wants,
        [&](TargetSink& sink) {
          space->Collect(arguments.paths, walk, sink);
          filtered = sink.filtered;  // read once the walk has ended
        },
        [&](const ShownPath& shown, const ScanOutcome& outcome) { report.File(shown, outcome); }, workers,
        clean ? &*clean : nullptr);
  } catch (const CommandError& failure) {
    // An engine that refused the chosen database did not start.
    if (database) ExplainRefusedDatabase(databaseInUse);
    // What was cleaned before the stop is in the session all the same.
    if (clean && clean->session != 0) {
      throw CommandError{failure.message + "; what was cleaned until then is journal session " +
                         std::to_string(clean->session) + " (kelvorn journal undo " +
                         std::to_string(clean->session) + " --image " + space->imageDirectory().string() + ")"};
    }
    throw;
  }

  report.Filtered(filtered);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (clean) report.CleanSession(clean->session, space->imageDirectory().string());
  report.Summary(reportOptions.summary ? MatchableRecords(databaseInUse) : 0, directories, seconds);
  // The results are written while the workers leave.
  std::fflush(stdout);
  workers.Wait();
  int status = report.ExitStatus();
  if (clean && !clean->finishError.empty()) {
    std::fprintf(stderr, "kelvorn: %s\n", clean->finishError.c_str());
    if (status == kExitOk) status = kExitError;
  }
  return status;
}

CommandGroup group("scan", [](CLI::App& app, int& exitStatus) {
  auto arguments = std::make_shared<ScanArguments>();
  CLI::App* scan = app.add_subcommand("scan", "Scan files for worms; exit status 0 clean, 1 found, 2 error");
  scan->add_option("PATH", arguments->paths,
                   "Files or folders: Windows paths in the image (C:\\WINDOWS) or host paths; '-' alone scans "
                   "standard input (shown as stdin)");
  scan->add_option("-f,--file-list", arguments->fileLists,
                   "Also scan the paths this file lists, one a line ('-' reads standard input)")
      ->allow_extra_args(false);
  scan->add_option("-d,--database", arguments->database,
                   "Signature database to use (default: ferrunal.dat beside the engine)");
  scan->add_option("--image", arguments->image, "System image to scan in (default: $KELVORN_IMAGE)");
  scan->add_flag("-r,--recursive", arguments->recursive, "Scan folders and their subfolders");
  scan->add_flag("-i,--infected,-o,--suppress-ok-results", arguments->infectedOnly,
                 "Print only infected files (and errors), no OK lines");
  scan->add_flag("--quiet", arguments->quiet,
                 "Print nothing but errors (on standard error); the exit status tells the result");
  scan->add_flag("--no-summary", arguments->noSummary, "Leave out the summary");
  scan->add_option("-l,--log", arguments->logFile, "Append the report to this file");
  scan->add_option("--include", arguments->include, "Scan only files whose name matches this glob (repeatable)")
      ->allow_extra_args(false);
  scan->add_option("--exclude", arguments->exclude, "Leave out files whose name matches this glob (repeatable)")
      ->allow_extra_args(false);
  scan->add_option("--exclude-dir", arguments->excludeDir, "Do not enter folders whose name matches this glob")
      ->allow_extra_args(false);
  scan->add_option("--max-filesize", arguments->maxFileSize, "Skip files larger than this (e.g. 25M)");
  scan->add_flag("--json", arguments->json, "One JSON object per file and a summary object");
  scan->add_option("-j,--jobs", arguments->jobs, "Worker processes (each runs its own engine; --clean uses one)")
      ->check(CLI::Range(1u, kMaxWorkers));
  CLI::Option* clean = scan->add_flag(
      "--clean", arguments->clean,
      "Clean each detection (disinfect or remove, as the engine decides), recorded in one journal session");
  CLI::Option* fileOnly =
      scan->add_flag("--file-only", arguments->fileOnly, "With --clean: clean the file only, no system repairs")
          ->needs(clean);
  scan->add_flag("--sweep", arguments->sweep,
                 "With --clean: after each removal, also remove every autostart entry that still starts the removed "
                 "file (the sweep 'kelvorn repair --from-scan' makes), in the same journal session")
      ->needs(clean)
      ->excludes(fileOnly);
  CLI::Option* move = scan->add_option(
      "--move", arguments->moveTo,
      "Move each infected file into this host folder (outside the image), kept first in the image's quarantine "
      "(kelvorn quarantine list|restore) and in one journal session; a file that cannot be copied stays in place");
  CLI::Option* copy = scan->add_option(
      "--copy", arguments->copyTo,
      "Copy each infected file into this host folder (outside the image), kept also in the image's quarantine and "
      "in one journal session; the file stays in place");
  clean->excludes(move)->excludes(copy);
  move->excludes(copy);
  scan->add_flag("--no-wait", arguments->noWait,
                 "With --clean, --move or --copy: fail at once when another process is changing the image");
  AddDiskOptions(scan, arguments->disk);
  scan->callback([arguments, &exitStatus] {
    RunOnImage(arguments->image, arguments->disk, arguments->actsOnDetections(),
               [&] { exitStatus = RunScan(*arguments); });
  });
});

}  // namespace

}  // namespace kv::cli
