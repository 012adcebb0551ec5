// kelvorn.exe: drives kelvorn.dll on the running Windows system.
//
//   kelvorn scan [--clean] [--file-only] PATH...   scan files and folders (and clean what is found)
//   kelvorn repair PATH WORMID                     the system repairs around a detected file
//   kelvorn journal list                           the journal's sessions
//   kelvorn journal undo SESSION                   put back what a session changed
//
// Exit status: 0 nothing found (or done), 1 a worm was found and is still
// there, 2 an error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorn/clean.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/scan.h"
#include "host/scan_session.h"
#include "pumerast/journal_host.h"

namespace {

// Returns 2, the error status, so a caller can refuse a bad command line with a plain return
// Usage().
int Usage() {
  std::fprintf(stderr,
               "usage: kelvorn scan [--clean] [--file-only] PATH...\n"
               "       kelvorn repair PATH WORMID\n"
               "       kelvorn journal list\n"
               "       kelvorn journal undo SESSION\n");
  return 2;
}

// Keeps the trailing backslash: C:\tools\kelvorn.exe gives C:\tools\, ready for a file name to be
// appended. With no backslash, npos + 1 wraps to 0 and the result is empty.
std::string OwnDirectory() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  return text.substr(0, text.find_last_of('\\') + 1);
}

// A null module gives a null procedure, so Journal::Load can look up its five names without first
// checking that the library loaded. The step through void* keeps compilers from warning about a
// cast between unrelated function types.
template <typename Procedure>
Procedure Find(HMODULE module, const char* name) {
  return module == nullptr ? nullptr
                           : reinterpret_cast<Procedure>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The journal library's host calls, loaded from beside the host.
struct Journal {
  // Owned by this struct. The pointers below lead into this library and are valid only until the
  // destructor frees it.
  HMODULE library = nullptr;
  decltype(&KvJournalBegin) begin = nullptr;
  decltype(&KvJournalEnd) end = nullptr;
  decltype(&KvJournalSaveFile) saveFile = nullptr;
  decltype(&KvJournalList) list = nullptr;
  decltype(&KvJournalUndo) undo = nullptr;

  // All or nothing: one name that cannot be found fails the load, so the other commands never test
  // a single pointer. After a failure the destructor still frees a library that did load.
  bool Load() {
    library = LoadLibraryExA((OwnDirectory() + "pumerast.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    begin = Find<decltype(begin)>(library, "KvJournalBegin");
    end = Find<decltype(end)>(library, "KvJournalEnd");
    saveFile = Find<decltype(saveFile)>(library, "KvJournalSaveFile");
    list = Find<decltype(list)>(library, "KvJournalList");
    undo = Find<decltype(undo)>(library, "KvJournalUndo");
    if (begin && end && saveFile && list && undo) return true;
    std::fprintf(stderr, "kelvorn: cannot load the journal library pumerast.dll beside kelvorn.exe\n");
    return false;
  }
  ~Journal() {
    if (library != nullptr) FreeLibrary(library);
  }
};

// strnlen stops at the array's size, so a name that fills the array without a terminator is not
// read past its end. An empty name with id 42 becomes "WormId.42".
std::string WormName(const DetectionReport& report) {
  std::string name(report.wormName, strnlen(report.wormName, sizeof report.wormName));
  return name.empty() ? "WormId." + std::to_string(report.wormId) : name;
}

// One run of the scan command: Start once, then Walk for each path, then read the counters. The
// destructor takes down whatever part of Start succeeded, so a failed Start needs no cleanup by
// the caller.
class Scanner {
 public:
  bool Start(bool clean, bool fileOnly) {
    clean_ = clean;
    fileOnly_ = fileOnly;
    // A scan without cleaning changes nothing through this class, so it neither loads the journal
    // nor opens a session.
    if (clean_) {
      // The engine records on the journal only when its library is loaded first.
      if (!journal_.Load()) return false;
      journalSession_ = journal_.begin("scan --clean");
      if (journalSession_ == 0) {
        std::fprintf(stderr, "kelvorn: cannot begin a journal session (without it nothing could be undone, so nothing "
                             "was cleaned)\n");
        return false;
      }
    }
    if (LibInit() == 0) {
      std::fprintf(stderr, "kelvorn: the engine did not start: check that its companion DLLs and a valid "
                           "ferrunal.dat lie beside kelvorn.dll\n");
      return false;
    }
    // Set before Open, because from here on the engine needs LibDeinit even when Open fails.
    started_ = true;
    if (!engine_.Open(&CreateWormScanObject, &DeleteWormScanObject)) {
      std::fprintf(stderr, "kelvorn: the engine could not give a scan object or file access\n");
      return false;
    }
    return true;
  }

  // The order matters: the scan and file objects go back while the engine is still up, then the
  // engine stops, and the journal session ends last. started_ and journalSession_ tell how far
  // Start came.
  ~Scanner() {
    engine_.Close();
    if (started_) LibDeinit();
    if (journalSession_ != 0) journal_.end();
  }

  // Scans a file at once and a folder by recursion. A path that does not exist counts as an error
  // but does not stop the remaining paths.
  void Walk(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      std::printf("%s: error: not found\n", path.c_str());
      ++errors;
      return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ScanFile(path);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    // The names are collected and the search closed before descending. Cleaning therefore cannot
    // disturb a running enumeration, and no search handle stays open for each level of depth.
    std::vector<std::string> entries;
    do {
      std::string name = found.cFileName;
      // Links are not followed: a scan stays in the tree it was given.
      if (name == "." || name == ".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      entries.push_back(path + "\\" + name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    for (const std::string& entry : entries) Walk(entry);
  }

  // found counts files with a detection, remaining those of them still present at the end. Without
  // --clean the two rise together.
  int files = 0, found = 0, remaining = 0, errors = 0;

 private:
  void ScanFile(const std::string& path) {
    ++files;
    // The buffer size includes the terminator, so a path whose length equals KV_PATH_SIZE is
    // already too long.
    if (path.size() >= KV_PATH_SIZE) {
      std::printf("%s: error: longer than the engine's 1,023 characters\n", path.c_str());
      ++errors;
      return;
    }
    int32_t status = engine_.Scan(path);
    if (status == KV_STATUS_CLEAN_FILE) return;
    // A detection without a report is handled as an error too, since there would be no name or id
    // to print.
    if (status != KV_STATUS_DETECTED || !engine_.reporter.hasReport) {
      std::printf("%s: error: %s\n", path.c_str(), KvStatusText(status));
      ++errors;
      return;
    }
    ++found;
    // A copy, because Clean scans the file again and that scan may overwrite the reporter's
    // record. The line printed below must name the worm found first.
    const DetectionReport report = engine_.reporter.report;
    const std::string name = WormName(report);
    if (!clean_) {
      std::printf("%s: %s (WormId %d)\n", path.c_str(), name.c_str(), report.wormId);
      ++remaining;
      return;
    }
    std::printf("%s: %s (WormId %d): %s\n", path.c_str(), name.c_str(), report.wormId, Clean(path).c_str());
  }

  // Returns the text that ends the file's output line and raises remaining at most once. The
  // verdict comes from looking at the file again, not from the engine's result code.
  std::string Clean(const std::string& path) {
    // The file's bytes go into the journal before the engine may change it.
    if (journal_.saveFile(path.c_str()) == 0) {
      ++remaining;
      return "not cleaned: it could not be saved in the journal first";
    }
    int32_t code = engine_.Clean(path, fileOnly_ ? KV_CLEAN_MODE_FILE_ONLY : 0);
    std::string outcome = KvStatusText(code);
    // A file the engine deleted counts as dealt with, so remaining is not raised.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return outcome + ", gone";
    int32_t again = engine_.Scan(path);
    if (again == KV_STATUS_CLEAN_FILE) return outcome + ", the file is clean now";
    ++remaining;
    // Scan cleared hasReport on entry, so a report seen here belongs to the second scan and may
    // name another worm than the first.
    if (again == KV_STATUS_DETECTED && engine_.reporter.hasReport)
      return outcome + ", still detected as " + WormName(engine_.reporter.report);
    return outcome + ", the file cannot be read again";
  }

  // Declared before engine_, so it is destroyed after it and the journal library is unloaded last.
  Journal journal_;
  bool clean_ = false, fileOnly_ = false, started_ = false;
  int32_t journalSession_ = 0;
  kv::winkit::ScanSession engine_;
};

// Options may stand anywhere among the paths. An unknown argument that begins with a dash is
// refused, not taken as a file name, and --file-only is accepted only together with --clean.
int ScanCommand(const std::vector<std::string>& args) {
  bool clean = false, fileOnly = false;
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    if (arg == "--clean") clean = true;
    else if (arg == "--file-only") fileOnly = true;
    else if (!arg.empty() && arg[0] == '-') return Usage();
    else paths.push_back(arg);
  }
  if (paths.empty() || (fileOnly && !clean)) return Usage();
  Scanner scanner;
  if (!scanner.Start(clean, fileOnly)) return 2;
  for (const std::string& path : paths) scanner.Walk(path);
  std::printf("%d files scanned, %d worms found, %d left, %d errors\n", scanner.files, scanner.found,
              scanner.remaining, scanner.errors);
  // Errors outrank worms: three files left and one error exit with 2, not 1.
  return scanner.errors > 0 ? 2 : scanner.remaining > 0 ? 1 : 0;
}

int RepairCommand(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage();
  char* end = nullptr;
  long wormId = std::strtol(args[1].c_str(), &end, 10);
  // The first test catches text without digits, the second trailing characters. "12x" and "70000"
  // are refused, while 0 and 65535 pass.
  if (end == args[1].c_str() || *end != '\0' || wormId < 0 || wormId > 65535) return Usage();
  Journal journal;
  if (!journal.Load()) return 2;
  // Begun before LibInit, so that the engine's journal object joins this session instead of
  // beginning its own.
  int32_t session = journal.begin("repair");
  if (session == 0) {
    std::fprintf(stderr, "kelvorn: cannot begin a journal session, so nothing was repaired\n");
    return 2;
  }
  // Becomes 0 once the engine has run. The outcome of the repair itself is told by the printed
  // text, not by the exit status.
  int code = 2;
  if (LibInit() == 0) {
    std::fprintf(stderr, "kelvorn: the engine did not start\n");
  } else {
    int32_t result = WORM_CleanUserMode(args[0].c_str(), static_cast<int32_t>(wormId), KV_DETECTION_TYPE_WORM);
    std::printf("%s: %s (journal session %d)\n", args[0].c_str(), KvStatusText(result), session);
    LibDeinit();
    code = 0;
  }
  journal.end();
  return code;
}

int JournalCommand(const std::vector<std::string>& args) {
  Journal journal;
  // With no arguments the test stops before Load, so the usage text does not depend on the journal
  // library.
  if (args.empty() || !journal.Load()) return args.empty() ? Usage() : 2;
  if (args[0] == "list" && args.size() == 1) {
    // Captures nothing, which lets it convert to the plain function pointer the library expects. A
    // state outside 0 to 2 is shown as "open", which keeps the index inside the array.
    auto each = [](void*, int32_t session, const char* label, int32_t records, int32_t state) {
      const char* states[] = {"open", "ended", "undone"};
      std::printf("%d  %-14s %d changes, %s\n", session, label, records, states[state < 0 || state > 2 ? 0 : state]);
    };
    if (journal.list(each, nullptr) == 0) {
      std::fprintf(stderr, "kelvorn: cannot read the journal\n");
      return 2;
    }
    return 0;
  }
  if (args[0] == "undo" && args.size() == 2) {
    char* end = nullptr;
    long session = std::strtol(args[1].c_str(), &end, 10);
    // Session numbers start at 1, so 0 and negative numbers are refused before the library is
    // asked.
    if (end == args[1].c_str() || *end != '\0' || session <= 0) return Usage();
    char error[1024] = {};
    if (journal.undo(static_cast<int32_t>(session), error, sizeof error) == 0) {
      std::fprintf(stderr, "kelvorn: cannot undo session %ld: %s\n", session, error);
      return 2;
    }
    std::printf("session %ld undone\n", session);
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "scan") return ScanCommand(args);
  if (command == "repair") return RepairCommand(args);
  if (command == "journal") return JournalCommand(args);
  return Usage();
}
