// The engine as kelvorn.dll under Windows (wine): each case loads a private
// copy of the engine and its companions from a folder of its own, by full
// path, so that the engine's process-wide state starts afresh; the files and
// registry keys the engine works on are the live system's.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cut_host_samples.h"
#include "hidden_host_samples.h"
#include "host/scan_session.h"
#include "kelvorn/clean.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/scan.h"
#include "pe_builder.h"
#include "rebuilt_host_samples.h"
#include "sigdb_builder.h"
#include "structure_host_samples.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kv::test::SigDbBuilder;
using kv::test::SigRecord;

// EngineFolder copies these next to the engine, and IsCompanion recognises modules by them. A
// library missing from the list would be neither copied nor checked by the decoy cases.
const char* const kCompanions[] = {"osmerik.dll", "dravello.dll", "moltrave2.dll", "gorvandt.dll", "wexlund.dll",
                                   "pumerast.dll"};
// Taken relative to HKEY_CURRENT_USER by RunValues, so it is the live autostart key of the user
// running the tests.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The result has no trailing backslash: C:\out\engine_test.exe gives C:\out, and callers put the
// separator in themselves. The engine, its host program and the companions have to lie in this
// folder, since the cases copy them from here.
std::string ExecutableDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path);
  return text.substr(0, text.find_last_of('\\'));
}

// A file that could not be opened also gives false, because writing to a failed stream leaves it
// failed. An empty vector makes an empty file. The stream closes on return, so the engine finds no
// handle of the test's own still open.
bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// An unreadable file gives nullopt and an empty file gives an empty vector, so callers can tell a
// deleted file from one cut to nothing.
std::optional<Bytes> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for folders as well as files, since it asks for attributes and opens nothing.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Removes a folder and everything in it.
void RemoveTree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  // A folder that is not there ends the search at once, and the call below then fails without
  // effect. That lets EngineFolder clear a folder that may never have existed.
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      // Following these two entries would recurse into the same folder without end or climb into
      // the parent and delete what lies beside it.
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      // Windows refuses to delete a read-only file, and the permission cases make such files. The
      // directory test below reads the attributes found by the search, so resetting them here does
      // not disturb it.
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(path);
      else
        DeleteFileA(path.c_str());
    } while (FindNextFileA(search, &found));
    // The open search keeps the folder in use, so it has to be closed before the folder itself can
    // be removed.
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

// The three records the scanning cases match, each at a program's entry point.
SigDbBuilder SmallDatabase() {
  // Ids follow the order of adding and start at 0: A is 0, B is 1, C is 2. DatabaseUpTo and
  // HostDatabase count on these three places, so a fourth record here would shift the ids of
  // everything they add.
  SigDbBuilder builder;
  builder.Add(SigRecord::Simple("Kelvorn.Test.A", 0x400, {0xE8, 0, 0, 0, 0, 0x5D}))
      .Add(SigRecord::Simple("Kelvorn.Test.B", 0x600, {0x60, 0xE8}))
      .Add(SigRecord::Simple("Kelvorn.Test.C", 0x1000, {0x55, 0x8B, 0xEC}));
  return builder;
}

// A database with records up to wormId, so that a report of it is one the
// engine cleans; the fillers match nothing.
Bytes DatabaseUpTo(int32_t wormId) {
  // The small database fills ids 0 to 2, so the fillers begin at 3. For wormId 20 that makes 18
  // fillers and 21 records, the last with id 20. A wormId below 3 adds none and leaves the three
  // records.
  SigDbBuilder builder = SmallDatabase();
  for (int32_t id = 3; id <= wormId; ++id)
    builder.Add(SigRecord::Simple("Kelvorn.Filler." + std::to_string(id), 0x7000000, {0xF1, 0xF2, 0xF3, 0xF4}));
  return builder.Build();
}

// Builds a plain program with the given bytes laid over it at 0x400, the offset that record A and
// the host cases' record 10 are made for. The bytes therefore decide which record matches; the
// 0x90 bytes used by several cases match none.
Bytes ProgramWith(const Bytes& entryBytes) {
  kv::test::PeLayout layout = kv::test::SimpleProgram();
  layout.patches.push_back(kv::test::PatchAt(0x400, entryBytes));
  return kv::test::BuildPe(layout);
}

// A folder C:\kvtest\NAME with the engine, its companions and a database,
// and a files folder beside them for the case's own files.
class EngineFolder {
 public:
  // Each case passes a name of its own, because the folder is emptied here and removed at the end.
  // An empty database writes no ferrunal.dat, and leftOut names one companion to leave out.
  EngineFolder(const std::string& name, const Bytes& database, const char* leftOut = nullptr)
      : dir_("C:\\kvtest\\" + name) {
    // Clears what a run that was broken off may have left, so that an old journal or database
    // cannot influence this case.
    RemoveTree(dir_);
    // CreateDirectoryA makes one level at a time, so the order is parent first. When C:\kvtest
    // already exists the call fails harmlessly.
    CreateDirectoryA("C:\\kvtest", nullptr);
    CreateDirectoryA(dir_.c_str(), nullptr);
    CreateDirectoryA(files().c_str(), nullptr);
    const std::string from = ExecutableDirectory();
    for (const char* name : {"kelvorn.dll", "kelvorn.exe"})
      CopyFileA((from + "\\" + name).c_str(), (dir_ + "\\" + name).c_str(), FALSE);
    for (const char* companion : kCompanions)
      if (leftOut == nullptr || std::strcmp(companion, leftOut) != 0)
        CopyFileA((from + "\\" + companion).c_str(), (dir_ + "\\" + companion).c_str(), FALSE);
    if (!database.empty()) WriteFileBytes(dir_ + "\\ferrunal.dat", database);
  }

  // The order matters: the engine's users are released, then the library, then the folder, because
  // Windows does not delete the file of a loaded module. The host program cases never call Load,
  // so engine_ is null there and only the folder goes.
  ~EngineFolder() {
    if (engine_ != nullptr) {
      // LibDeinit returns the users still left, so after two LibInit calls it gives 1, then 0, and
      // the loop ends. A case may have released everything already; the extra call then returns 0.
      // The pointer is null when Load did not find the export.
      while (libDeinit && libDeinit() > 0) {
      }
      FreeLibrary(engine_);
    }
    RemoveTree(dir_);
  }

  // Loads the engine by full path (flags as LoadLibraryEx takes them) and
  // finds its exports by name.
  bool Load(DWORD flags = LOAD_WITH_ALTERED_SEARCH_PATH) {
    // With LOAD_WITH_ALTERED_SEARCH_PATH Windows looks for the engine's own imports first in the
    // engine's folder; with 0 it uses the normal search. The decoy cases try both.
    engine_ = LoadLibraryExA((dir_ + "\\kelvorn.dll").c_str(), nullptr, flags);
    if (engine_ == nullptr) return false;
    libInit = Export<decltype(libInit)>("LibInit");
    libDeinit = Export<decltype(libDeinit)>("LibDeinit");
    reloadSignatures = Export<decltype(reloadSignatures)>("ReloadSignatures");
    createWormScanObject = Export<decltype(createWormScanObject)>("CreateWormScanObject");
    deleteWormScanObject = Export<decltype(deleteWormScanObject)>("DeleteWormScanObject");
    cleanUserMode = Export<decltype(cleanUserMode)>("WORM_CleanUserMode");
    // A missing export gives false but leaves engine_ set, so the destructor still frees the
    // library.
    return libInit && libDeinit && reloadSignatures && createWormScanObject && deleteWormScanObject && cleanUserMode;
  }

  // Lies inside dir_, so the case's files go when the folder is removed. The host program's output
  // and journal are kept one level up, outside what the cases scan.
  std::string files() const { return dir_ + "\\files"; }
  const std::string& dir() const { return dir_; }

  // The types come from the engine's own declarations, so a changed signature shows at compile
  // time. The pointers are null before Load and must not be used once the folder object is gone,
  // since its destructor unloads the library.
  decltype(&LibInit) libInit = nullptr;
  decltype(&LibDeinit) libDeinit = nullptr;
  decltype(&ReloadSignatures) reloadSignatures = nullptr;
  decltype(&CreateWormScanObject) createWormScanObject = nullptr;
  decltype(&DeleteWormScanObject) deleteWormScanObject = nullptr;
  decltype(&WORM_CleanUserMode) cleanUserMode = nullptr;

 private:
  template <typename Procedure>
  Procedure Export(const char* name) {
    // The step through void* avoids the warning GCC gives for a direct cast between unlike
    // function pointer types. An export that is not found stays null, which Load tests for.
    return reinterpret_cast<Procedure>(reinterpret_cast<void*>(GetProcAddress(engine_, name)));
  }

  std::string dir_;
  HMODULE engine_ = nullptr;
};

// An initialised engine with a scan session (a scan object and a file access
// object of the engine's own file access library).
class Engine {
 public:
  // The && chain stops at the first failure: the session is opened only after LibInit has returned
  // 1, its result for a first user. Cases assert loaded() before anything else.
  Engine(const std::string& name, const Bytes& database) : folder_(name, database) {
    loaded_ = folder_.Load() && folder_.libInit() == 1 &&
              session_.Open(folder_.createWormScanObject, folder_.deleteWormScanObject);
  }

  bool loaded() const { return loaded_; }
  EngineFolder& folder() { return folder_; }
  std::string file(const std::string& name) const { return folder_.files() + "\\" + name; }

  // Scan fills the session's reporter when something is detected. The cleaning cases skip it and
  // put a report in with reporter.Give, so they reach a removal for an id without a file that
  // matches its record.
  int32_t Scan(const std::string& path) { return session_.Scan(path); }
  int32_t Clean(const std::string& path, int32_t mode = 0) { return session_.Clean(path, mode); }

 private:
  // Declared before session_, so it is destroyed after it: the session ends while the engine whose
  // functions it was given is still loaded.
  EngineFolder folder_;
  bool loaded_ = false;
  // The public reference below binds to a member of this object, so session_ has to stay declared
  // ahead of it.
  kv::winkit::ScanSession session_;

 public:
  // The session's reporter.
  kv::winkit::Reporter& reporter = session_.reporter;
};

// ---- lifecycle ----

struct LifecycleRow {
  // Serves as the test's name and as part of its folder's name. GoogleTest needs names that are
  // unique within the suite and made of letters, digits and underscores.
  const char* name;
  const char* leftOut;     // a companion not copied beside the engine
  bool database;           // ferrunal.dat present
  // With 0 the checksum stays right; with any other value the stored sum no longer fits the
  // content.
  int32_t checksumDelta;   // damage to the database
  int32_t expected;        // LibInit's result
};

class Lifecycle : public ::testing::TestWithParam<LifecycleRow> {};

TEST_P(Lifecycle, InitialisesOnlyWithEverythingBesideTheEngine) {
  const LifecycleRow& row = GetParam();
  // The empty vector makes EngineFolder write no database file at all, which is a different
  // failure from a damaged one.
  Bytes database = row.database ? SmallDatabase().ChecksumDelta(row.checksumDelta).Build() : Bytes{};
  EngineFolder folder(std::string("life_") + row.name, database, row.leftOut);
  // Loading has to succeed even with a companion missing. The lack is to show in LibInit's result,
  // not in LoadLibraryEx.
  ASSERT_TRUE(folder.Load());
  EXPECT_EQ(folder.libInit(), row.expected);
  // GetModuleHandleA with a bare name finds a module of that name from whatever folder, so a
  // companion that an earlier case left loaded in this process would fail these checks too.
  // LibDeinit gives 0 because a failed start counts no user.
  if (row.expected == 0) {
    // A failed start keeps nothing loaded.
    EXPECT_EQ(GetModuleHandleA("osmerik.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("dravello.dll"), nullptr);
    EXPECT_EQ(folder.libDeinit(), 0);
  }
}

// The first row is the working set. The others take away or damage one thing each, so a wrong
// result points to its cause.
INSTANTIATE_TEST_SUITE_P(
    Bindings, Lifecycle,
    ::testing::Values(LifecycleRow{"everything", nullptr, true, 0, 1},
                      LifecycleRow{"no_file_access_library", "osmerik.dll", true, 0, 0},
                      LifecycleRow{"no_registry_library", "dravello.dll", true, 0, 0},
                      LifecycleRow{"no_database", nullptr, false, 0, 0},
                      LifecycleRow{"damaged_database", nullptr, true, 1, 0}),
    [](const ::testing::TestParamInfo<LifecycleRow>& info) { return std::string(info.param.name); });

// Follows the count through 1, 2, 1, 0. The companions stay loaded while one user is left and go
// with the last. ReloadSignatures gives 0 before the first LibInit and 1 while the engine is in
// use.
TEST(LifecycleCounts, CountsUsersAndReleasesTheCompanionsWithTheLast) {
  EngineFolder folder("life_counts", SmallDatabase().Build());
  ASSERT_TRUE(folder.Load());
  EXPECT_EQ(folder.reloadSignatures(0, nullptr), 0);
  EXPECT_EQ(folder.libInit(), 1);
  EXPECT_NE(GetModuleHandleA("osmerik.dll"), nullptr);
  EXPECT_NE(GetModuleHandleA("dravello.dll"), nullptr);
  EXPECT_EQ(folder.libInit(), 2);
  EXPECT_EQ(folder.reloadSignatures(0, nullptr), 1);
  EXPECT_EQ(folder.libDeinit(), 1);
  EXPECT_NE(GetModuleHandleA("osmerik.dll"), nullptr);
  EXPECT_EQ(folder.libDeinit(), 0);
  EXPECT_EQ(GetModuleHandleA("osmerik.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleA("dravello.dll"), nullptr);
  // One release too many must stay at 0. The loop in EngineFolder's destructor relies on that, as
  // it calls LibDeinit again after this.
  EXPECT_EQ(folder.libDeinit(), 0);
}

// ---- scanning ----

struct ScanRow {
  const char* name;
  Bytes file;
  int32_t status;
  // Null means that no report is expected.
  const char* wormName;
  char letter;
};

class Scanning : public ::testing::TestWithParam<ScanRow> {};

TEST_P(Scanning, ReportsTheRecordThatMatchesAtTheEntryPoint) {
  const ScanRow& row = GetParam();
  Engine engine(std::string("scan_") + row.name, SmallDatabase().Build());
  ASSERT_TRUE(engine.loaded());
  // The name holds a space, so the path has to pass through the session and the engine as one
  // piece.
  const std::string path = engine.file("Sample File.exe");
  ASSERT_TRUE(WriteFileBytes(path, row.file));
  EXPECT_EQ(engine.Scan(path), row.status);
  // The presence of a report is asserted first, because the fields read after it mean something
  // only when the reporter received one.
  if (row.wormName != nullptr) {
    ASSERT_TRUE(engine.reporter.hasReport);
    EXPECT_STREQ(engine.reporter.report.wormName, row.wormName);
    EXPECT_EQ(engine.reporter.report.detectionType, KV_DETECTION_TYPE_WORM);
  } else {
    EXPECT_FALSE(engine.reporter.hasReport);
  }
  EXPECT_TRUE(Exists(path)) << "scanning changes nothing";
}

// The first row carries the bytes of record A at the place that record names. The second is a
// valid program without a match. The last two are no programs at all, and they have to come out as
// clean files and not as errors.
INSTANTIATE_TEST_SUITE_P(
    Files, Scanning,
    ::testing::Values(ScanRow{"worm_at_entry", ProgramWith({0xE8, 0, 0, 0, 0, 0x5D}), KV_STATUS_DETECTED,
                              "Kelvorn.Test.A", 'E'},
                      ScanRow{"clean_program", ProgramWith({0x90, 0x90, 0x90}), KV_STATUS_CLEAN_FILE, nullptr, 'E'},
                      ScanRow{"not_an_executable", Bytes{'h', 'e', 'l', 'l', 'o'}, KV_STATUS_CLEAN_FILE, nullptr, 'N'},
                      ScanRow{"empty_file", Bytes{}, KV_STATUS_CLEAN_FILE, nullptr, 'N'}),
    [](const ::testing::TestParamInfo<ScanRow>& info) { return std::string(info.param.name); });

// The path lies in the case's folder but nothing is written there. The status differs from the one
// for a clean file, so a caller can tell an unread file from a harmless one.
TEST(ScanningPaths, AMissingFileIsNotOpened) {
  Engine engine("scan_missing", SmallDatabase().Build());
  ASSERT_TRUE(engine.loaded());
  EXPECT_EQ(engine.Scan(engine.file("absent.exe")), KV_STATUS_OPEN_FAILED);
}

// ---- cleaning ----

TEST(Cleaning, TheGenericRemovalDeletesTheDetectedWorm) {
  // WormId 10 takes the generic removal.
  Engine engine("clean_generic", DatabaseUpTo(20));
  ASSERT_TRUE(engine.loaded());
  const std::string path = engine.file("worm.exe");
  // The content matches no record. What the clean does is decided by the id given to the reporter
  // below, not by the bytes of the file.
  ASSERT_TRUE(WriteFileBytes(path, ProgramWith({0x90})));
  engine.reporter.Give(10);
  int32_t code = engine.Clean(path);
  // Both codes stand for a removal, so either is accepted; the check that the file is gone settles
  // it.
  EXPECT_TRUE(code == KV_CLEAN_REMOVED || code == KV_CLEAN_REMOVED_GONE) << code;
  EXPECT_FALSE(Exists(path));
}

// Repeats the generic removal with the same id and a similar file, changing only the report's
// type, so the type alone accounts for the different outcome.
TEST(Cleaning, AReportOfAnotherKindChangesNothing) {
  Engine engine("clean_other_kind", DatabaseUpTo(20));
  ASSERT_TRUE(engine.loaded());
  const std::string path = engine.file("file.exe");
  ASSERT_TRUE(WriteFileBytes(path, ProgramWith({0x90})));
  engine.reporter.Give(10);
  // Set after Give, which prepares the report; the other way round Give could overwrite it.
  engine.reporter.report.detectionType = 3;
  EXPECT_EQ(engine.Clean(path), KV_CLEAN_NOTHING);
  EXPECT_TRUE(Exists(path));
}

// ---- deletion at the next boot ----

constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The entries of PendingFileRenameOperations (sources and targets in turn).
std::vector<std::string> PendingRenames() {
  std::vector<std::string> entries;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return entries;
  DWORD size = 0;
  // Asks for the size first. A missing value is the usual state when nothing is pending, and gives
  // an empty list.
  if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::string data(size, '\0');
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                         &size) == ERROR_SUCCESS) {
      data.resize(size);
      for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\0', at);
        // Data without a final null still gives its last string.
        if (end == std::string::npos) end = data.size();
        entries.push_back(data.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  RegCloseKey(key);
  return entries;
}

bool PendingDeletionOf(const std::string& path) {
  std::vector<std::string> entries = PendingRenames();
  for (size_t i = 0; i + 1 < entries.size(); ++i)
    if (_stricmp(entries[i].c_str(), ("\\??\\" + path).c_str()) == 0 && entries[i + 1].empty()) return true;
  return false;
}

// Runs wineboot's restart, which does what Windows does at boot with the
// pending renames; false when it cannot be run.
bool RestartWindows() {
  char system[MAX_PATH] = {};
  if (GetSystemDirectoryA(system, MAX_PATH) == 0) return false;
  // The path is quoted so that a space in it does not split the program's name.
  std::string command = "\"" + std::string(system) + "\\wineboot.exe\" -r";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcess wants a writable command line, hence data() of a string that is not const.
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  // Gives up after 60 seconds and reports false. The process is not ended in that case, but its
  // handles are closed either way.
  bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended;
}

// Wine's ntdll exports wine_get_version and that of Windows does not. The module is loaded in
// every process, so its handle is only borrowed and needs no release.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(BootDeletion, ScheduledByTheCleanAndDoneByTheNextBoot) {
  // On Windows itself the boot would be a real one.
  if (!UnderWine()) GTEST_SKIP() << "the next boot is played by wineboot -r, under wine only";
  // WormId 1151 is deleted at the next boot.
  Engine engine("boot_delete", DatabaseUpTo(1151));
  ASSERT_TRUE(engine.loaded());
  const std::string worm = engine.file("bootworm.exe");
  ASSERT_TRUE(WriteFileBytes(worm, ProgramWith({0x90})));
  engine.reporter.Give(1151);
  // Three separate things are checked before the restart: the code, the file still in place, and
  // the registry entry. Only then does the file's absence afterwards prove that the boot did the
  // work.
  EXPECT_EQ(engine.Clean(worm), KV_CLEAN_PENDING);
  EXPECT_TRUE(Exists(worm)) << "nothing is deleted before the boot";
  ASSERT_TRUE(PendingDeletionOf(worm)) << "recorded where Windows looks at boot";
  ASSERT_TRUE(RestartWindows());
  // Skips only when both the entry and the file are untouched, which means the restart ignored the
  // list. If just one of them is left, the restart did half the work and the checks below fail.
  if (PendingDeletionOf(worm) && Exists(worm))
    GTEST_SKIP() << "this wine's wineboot -r does not process PendingFileRenameOperations";
  EXPECT_FALSE(Exists(worm));
  EXPECT_FALSE(PendingDeletionOf(worm));
}

// ---- user-mode clean: the live registry ----

class RunValues {
 public:
  // Works on the user's real Run key, creating it when absent. The destructor takes the test's
  // values out again, also when an assertion ends the case early.
  RunValues() { RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr); }
  ~RunValues() {
    // A value the engine has already removed makes this call fail, which is harmless. One that an
    // undo put back is still in the list and goes here.
    for (const std::string& name : names_) RegDeleteValueA(key_, name.c_str());
    RegCloseKey(key_);
  }
  // The name is noted before the value is written, so the destructor knows of it. The size counts
  // the closing null, as REG_SZ data does: "C:\a" is stored as 5 bytes.
  void Set(const std::string& name, const std::string& text) {
    names_.push_back(name);
    RegSetValueExA(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }
  // No buffer is passed, so the call only tells whether the value exists; its text is not
  // compared.
  bool Has(const std::string& name) const {
    return RegQueryValueExA(key_, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }

 private:
  HKEY key_ = nullptr;
  std::vector<std::string> names_;
};

TEST(UserModeClean, RemovesTheAutostartReferencesToTheWormOnly) {
  Engine engine("user_mode", SmallDatabase().Build());
  ASSERT_TRUE(engine.loaded());
  const std::string worm = engine.file("kvworm.exe");
  ASSERT_TRUE(WriteFileBytes(worm, ProgramWith({0x90})));
  RunValues run;
  run.Set("KelvornTestWorm", worm);
  // Points into the same folder and differs in the file name only, so a match by folder would
  // wrongly remove it too.
  run.Set("KelvornTestOther", engine.file("other.exe"));
  // Id 30001 is far beyond the three records of this database, so the removal of references must
  // not depend on a record for the id.
  EXPECT_EQ(engine.folder().cleanUserMode(worm.c_str(), 30001, KV_DETECTION_TYPE_WORM), KV_CLEAN_REMOVED);
  EXPECT_FALSE(run.Has("KelvornTestWorm"));
  EXPECT_TRUE(run.Has("KelvornTestOther"));
}

TEST(UserModeClean, AnotherDetectionTypeChangesNothing) {
  Engine engine("user_mode_type", SmallDatabase().Build());
  ASSERT_TRUE(engine.loaded());
  const std::string worm = engine.file("kvworm.exe");
  RunValues run;
  run.Set("KelvornTestWorm", worm);
  // Same call as in the case before except for the type. The worm file is not written here, since
  // the call is expected to change nothing.
  EXPECT_EQ(engine.folder().cleanUserMode(worm.c_str(), 30001, 3), KV_CLEAN_NOTHING);
  EXPECT_TRUE(run.Has("KelvornTestWorm"));
}

// ---- one sample per disinfector family, made by the sample generator ----

using kv::kvgen::InfectedSample;

struct FamilyRow {
  const char* name;
  int32_t wormId;
  // Gives nullopt when the generator has no sample for the id. Both the small adapters below and a
  // generator function taken directly fit this type.
  std::function<std::optional<InfectedSample>(int32_t)> make;
};

// Brings the cut-host generator's result into the common sample form. Host and infected file share
// one name because the host is restored in place; companions and gone stay empty, so the test's
// loops over them do nothing.
std::optional<InfectedSample> CutHost(int32_t wormId) {
  auto cut = kv::kvgen::InfectCutHost(wormId, kv::kvgen::KnownProgram(3000));
  if (!cut) return std::nullopt;
  InfectedSample sample;
  sample.infectedName = "PROG.EXE";
  sample.infected = cut->infected;
  sample.restoredName = "PROG.EXE";
  sample.restored = cut->restored;
  return sample;
}

// Lets the generator choose the host from the id, as the host has to suit the way that worm hides
// it.
std::optional<InfectedSample> HiddenHost(int32_t wormId) {
  return kv::kvgen::InfectHiddenHost(wormId, kv::kvgen::DefaultHost(wormId));
}

std::optional<InfectedSample> StructureHost(int32_t wormId) {
  return kv::kvgen::InfectStructureHost(wormId, kv::kvgen::DefaultStructureHost(wormId));
}

class Families : public ::testing::TestWithParam<FamilyRow> {};

TEST_P(Families, TheHostComesBackByteForByte) {
  const FamilyRow& row = GetParam();
  std::optional<InfectedSample> sample = row.make(row.wormId);
  // Must come before the sample is used at all, since reading an empty optional is undefined.
  ASSERT_TRUE(sample) << "no sample for WormId " << row.wormId;
  Engine engine(std::string("family_") + row.name, DatabaseUpTo(row.wormId));
  ASSERT_TRUE(engine.loaded());
  const std::string infected = engine.file(sample->infectedName);
  ASSERT_TRUE(WriteFileBytes(infected, sample->infected));
  // The sample's further files have to lie beside the infected one before the clean starts.
  for (const auto& [name, bytes] : sample->companions) ASSERT_TRUE(WriteFileBytes(engine.file(name), bytes));
  engine.reporter.Give(row.wormId);
  EXPECT_EQ(engine.Clean(infected), KV_CLEAN_CLEANED);
  // Read under the restored name, which may differ from the infected one, as in families where the
  // worm renamed its host.
  std::optional<Bytes> restored = ReadFileBytes(engine.file(sample->restoredName));
  ASSERT_TRUE(restored) << sample->restoredName;
  // Compared inside EXPECT_TRUE so that a failure does not print two whole programs.
  EXPECT_TRUE(*restored == sample->restored) << "the host, byte for byte";
  for (const std::string& name : sample->gone) EXPECT_FALSE(Exists(engine.file(name))) << name;
}

// The structure_located row takes the first id the generator lists, so that list must not be
// empty. The others name an id of their family.
INSTANTIATE_TEST_SUITE_P(
    OnePerFamily, Families,
    ::testing::Values(FamilyRow{"host_offset", 2030, CutHost}, FamilyRow{"prepended_body", 2169, CutHost},
                      FamilyRow{"encoded_host", 2204, HiddenHost}, FamilyRow{"name_restoring", 2097, HiddenHost},
                      FamilyRow{"tail_text", 2115, HiddenHost},
                      FamilyRow{"structure_located", kv::kvgen::StructureHostWormIds().front(), StructureHost},
                      FamilyRow{"zero_run", 108, kv::kvgen::InfectRebuiltHost},
                      FamilyRow{"encrypted_overlay", 2584, kv::kvgen::InfectRebuiltHost}),
    [](const ::testing::TestParamInfo<FamilyRow>& info) { return std::string(info.param.name); });

// ---- the host program, with its journal ----

struct HostRun {
  // Stays at this value when the program could not be started, so it cannot pass for the codes 0,
  // 1 and 2 that the cases expect.
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;
};

// Runs kelvorn.exe of the folder with arguments; its output is collected in a file.
HostRun RunHost(const EngineFolder& folder, const std::string& arguments) {
  HostRun run;
  const std::string outputPath = folder.dir() + "\\output.txt";
  // The child can write to the file only if the handle is inheritable here and CreateProcessA is
  // told to pass handles on; either one alone is not enough.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // CREATE_ALWAYS empties the file, so a case that runs the program several times sees the text of
  // the latest run only.
  HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return run;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles below are ignored. Output and error text share one handle,
  // so a case can search both at once.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process{};
  std::string command = "\"" + folder.dir() + "\\kelvorn.exe\" " + arguments;
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.dir().c_str(), &startup,
                     &process)) {
    // A program still running after 60 seconds yields exit code 259 (STILL_ACTIVE), which no case
    // expects, so the case fails and does not hang.
    WaitForSingleObject(process.hProcess, 60000);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(output);
  std::optional<Bytes> text = ReadFileBytes(outputPath);
  if (text) run.output.assign(text->begin(), text->end());
  return run;
}

// Record 10 (the generic removal) matches this program's entry point.
const Bytes kRemovedEntry = {0xCD, 0x21, 0x4B, 0x56, 0x31, 0x30};

// directives: what record 10 asks to be cleaned besides the file.
Bytes HostDatabase(const kv::test::SigDirectives& directives = {}) {
  // Three records and the fillers 3 to 9 make ten, so the record added last gets id 10, the one
  // with the generic removal. Its pattern sits at 0x400 like that of record A, but with other
  // bytes, so the two do not compete.
  SigDbBuilder builder = SmallDatabase();
  for (int32_t id = 3; id < 10; ++id)
    builder.Add(SigRecord::Simple("Kelvorn.Filler." + std::to_string(id), 0x7000000, {0xF1, 0xF2, 0xF3, 0xF4}));
  SigRecord removed = SigRecord::Simple("Kelvorn.Test.Gone", 0x400, kRemovedEntry);
  removed.directives = directives;
  builder.Add(removed);
  return builder.Build();
}

TEST(HostProgram, ScanFindsWithoutChangingAnything) {
  EngineFolder folder("host_scan", HostDatabase());
  const std::string worm = folder.files() + "\\worm.exe";
  ASSERT_TRUE(WriteFileBytes(worm, ProgramWith(kRemovedEntry)));
  ASSERT_TRUE(WriteFileBytes(folder.files() + "\\clean.exe", ProgramWith({0x90})));
  HostRun run = RunHost(folder, "scan \"" + folder.files() + "\"");
  // Status 1 means that worms were found and left in place. The cleaning cases expect 0, and the
  // error cases 2.
  EXPECT_EQ(run.exitCode, 1u) << run.output;
  EXPECT_NE(run.output.find("worm.exe: Kelvorn.Test.Gone (WormId 10)"), std::string::npos) << run.output;
  // A file without a match is not listed, so its name must not appear in the output.
  EXPECT_EQ(run.output.find("clean.exe"), std::string::npos) << run.output;
  EXPECT_TRUE(Exists(worm));
  EXPECT_FALSE(Exists(folder.dir() + "\\kelvorn.journal")) << "a scan keeps no journal";
}

TEST(HostProgram, CleanRemovesTheWormAndUndoGivesItBack) {
  EngineFolder folder("host_clean", HostDatabase());
  const std::string worm = folder.files() + "\\worm.exe";
  const Bytes bytes = ProgramWith(kRemovedEntry);
  ASSERT_TRUE(WriteFileBytes(worm, bytes));
  HostRun clean = RunHost(folder, "scan --clean \"" + folder.files() + "\"");
  EXPECT_EQ(clean.exitCode, 0u) << clean.output;
  EXPECT_NE(clean.output.find("gone"), std::string::npos) << clean.output;
  EXPECT_FALSE(Exists(worm));
  // The folder is new, so the first cleaning run is session 1 in its journal. Each run is a
  // process of its own, so list and undo can work only from what was written to disk.
  HostRun list = RunHost(folder, "journal list");
  EXPECT_EQ(list.exitCode, 0u) << list.output;
  EXPECT_NE(list.output.find("1  scan --clean"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("ended"), std::string::npos) << list.output;
  HostRun undo = RunHost(folder, "journal undo 1");
  EXPECT_EQ(undo.exitCode, 0u) << undo.output;
  std::optional<Bytes> back = ReadFileBytes(worm);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == bytes) << "the file, byte for byte";
  EXPECT_EQ(RunHost(folder, "journal undo 1").exitCode, 2u) << "undone once only";
}

TEST(HostProgram, RepairRecordsTheRunValueAndUndoPutsItBack) {
  EngineFolder folder("host_repair", HostDatabase());
  const std::string worm = folder.files() + "\\kvworm.exe";
  // The file matches no record; repair goes by the path and the id on its command line.
  ASSERT_TRUE(WriteFileBytes(worm, ProgramWith({0x90})));
  RunValues run;
  run.Set("KelvornTestWorm", worm);
  HostRun repair = RunHost(folder, "repair \"" + worm + "\" 30001");
  EXPECT_EQ(repair.exitCode, 0u) << repair.output;
  EXPECT_FALSE(run.Has("KelvornTestWorm"));
  EXPECT_EQ(RunHost(folder, "journal undo 1").exitCode, 0u);
  // The program and this test use the same user's registry, so the value is read here directly.
  // RunValues still has its name and deletes it at the end.
  EXPECT_TRUE(run.Has("KelvornTestWorm"));
}

TEST(HostProgram, ACutLastRecordIsPassedOver) {
  EngineFolder folder("host_torn", HostDatabase());
  const std::string worm = folder.files() + "\\worm.exe";
  ASSERT_TRUE(WriteFileBytes(worm, ProgramWith(kRemovedEntry)));
  ASSERT_EQ(RunHost(folder, "scan --clean \"" + folder.files() + "\"").exitCode, 0u);
  // A crash in the middle of a later record leaves a line without its end.
  std::optional<Bytes> journal = ReadFileBytes(folder.dir() + "\\kelvorn.journal");
  ASSERT_TRUE(journal);
  // The whole journal is kept and the fragment added behind it, so session 1 stays complete and
  // only the tail is damaged.
  Bytes torn = *journal;
  const std::string half = "2 begin 7363";
  torn.insert(torn.end(), half.begin(), half.end());
  ASSERT_TRUE(WriteFileBytes(folder.dir() + "\\kelvorn.journal", torn));
  HostRun list = RunHost(folder, "journal list");
  EXPECT_EQ(list.exitCode, 0u) << list.output;
  // The list prints a session's number followed by two blanks, as in "1  scan --clean", so this
  // text would appear if the fragment were taken for session 2.
  EXPECT_EQ(list.output.find("2  "), std::string::npos) << list.output;
  // The damaged tail must not keep the sound session before it from being undone.
  EXPECT_EQ(RunHost(folder, "journal undo 1").exitCode, 0u);
  EXPECT_TRUE(Exists(worm));
}

// The worm of record 10 drops KVDROP.TXT into the Windows directory; the
// full clean deletes it with the worm, the file-only clean the worm alone.
struct HostCleanRow {
  const char* name;
  const char* options;
  bool dropKept;
};

class HostCleanModes : public ::testing::TestWithParam<HostCleanRow> {};

TEST_P(HostCleanModes, TheWormGoesAndItsDropOnlyInAFullClean) {
  const HostCleanRow& row = GetParam();
  // Asks for one further deletion by name in the Windows directory; windowsCount tells how many
  // entries of windowsNames are filled.
  kv::test::SigDirectives drop;
  drop.present = 1;
  drop.windowsCount = 1;
  drop.windowsNames[0] = "KVDROP.TXT";
  EngineFolder folder(std::string("host_mode_") + row.name, HostDatabase(drop));
  char windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
  const std::string dropped = std::string(windows) + "\\KVDROP.TXT";
  // This file lies in the live Windows directory, outside the case's folder, so the folder's
  // removal does not cover it.
  ASSERT_TRUE(WriteFileBytes(dropped, Bytes{'k', 'v'}));
  const std::string worm = folder.files() + "\\worm.exe";
  ASSERT_TRUE(WriteFileBytes(worm, ProgramWith(kRemovedEntry)));
  HostRun clean = RunHost(folder, std::string(row.options) + " \"" + folder.files() + "\"");
  EXPECT_EQ(clean.exitCode, 0u) << clean.output;
  EXPECT_NE(clean.output.find("worm.exe: Kelvorn.Test.Gone (WormId 10): "), std::string::npos) << clean.output;
  EXPECT_NE(clean.output.find("gone"), std::string::npos) << clean.output;
  EXPECT_FALSE(Exists(worm));
  EXPECT_EQ(Exists(dropped), row.dropKept);
  // Needed after the file-only clean, which leaves the file behind. After the full clean it is
  // already gone and the call has no effect.
  DeleteFileA(dropped.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostCleanModes,
    ::testing::Values(HostCleanRow{"full", "scan --clean", false},
                      HostCleanRow{"file_only", "scan --clean --file-only", true}),
    [](const ::testing::TestParamInfo<HostCleanRow>& info) { return std::string(info.param.name); });

struct HostErrorRow {
  const char* name;
  const char* arguments;  // FILES stands for the case's files folder
  bool database;          // ferrunal.dat beside the engine
  const char* said;       // a text of the output
};

class HostErrors : public ::testing::TestWithParam<HostErrorRow> {};

TEST_P(HostErrors, FailWithStatusTwoAndChangeNothing) {
  const HostErrorRow& row = GetParam();
  EngineFolder folder(std::string("host_error_") + row.name, row.database ? HostDatabase() : Bytes{});
  const std::string worm = folder.files() + "\\worm.exe";
  const Bytes bytes = ProgramWith(kRemovedEntry);
  ASSERT_TRUE(WriteFileBytes(worm, bytes));
  std::string arguments = row.arguments;
  // Puts the quoted folder in place of the five letters, so "repair FILES 10x" becomes repair
  // "C:\kvtest\...\files" 10x. Rows without the word go through as they are.
  if (size_t at = arguments.find("FILES"); at != std::string::npos)
    arguments.replace(at, 5, "\"" + folder.files() + "\"");
  HostRun run = RunHost(folder, arguments);
  EXPECT_EQ(run.exitCode, 2u) << run.output;
  EXPECT_NE(run.output.find(row.said), std::string::npos) << run.output;
  // A missing file reads as nullopt, which is unequal to any content, so a deleted worm fails here
  // just like a changed one.
  EXPECT_TRUE(ReadFileBytes(worm) == bytes) << "the worm is left as it was";
}

// Most rows fail while the arguments are read and show the usage text. 65536 is one more than 16
// bits hold. Session 0 is refused as an argument, while 7 is well formed but unknown to the
// journal, so it gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Verbs, HostErrors,
    ::testing::Values(HostErrorRow{"no_verb", "", true, "usage: kelvorn"},
                      HostErrorRow{"unknown_verb", "clean FILES", true, "usage: kelvorn"},
                      HostErrorRow{"unknown_option", "scan --cleanse FILES", true, "usage: kelvorn"},
                      HostErrorRow{"file_only_without_clean", "scan --file-only FILES", true, "usage: kelvorn"},
                      HostErrorRow{"scan_without_paths", "scan --clean", true, "usage: kelvorn"},
                      HostErrorRow{"missing_path", "scan --clean C:\\kvtest\\nowhere", true, "error: not found"},
                      HostErrorRow{"engine_without_database", "scan --clean FILES", false, "the engine did not start"},
                      HostErrorRow{"repair_without_worm_id", "repair FILES", true, "usage: kelvorn"},
                      HostErrorRow{"repair_worm_id_not_a_number", "repair FILES 10x", true, "usage: kelvorn"},
                      HostErrorRow{"repair_worm_id_too_large", "repair FILES 65536", true, "usage: kelvorn"},
                      HostErrorRow{"journal_without_action", "journal", true, "usage: kelvorn"},
                      HostErrorRow{"undo_session_zero", "journal undo 0", true, "usage: kelvorn"},
                      HostErrorRow{"undo_unknown_session", "journal undo 7", true, "cannot undo session 7"}),
    [](const ::testing::TestParamInfo<HostErrorRow>& info) { return std::string(info.param.name); });

// ---- the file calls of the file access library and the runtime ----

struct PermissionRow {
  const char* name;
  DWORD before;        // the file's attributes; 0 for no file
  int32_t permission;
  int32_t result;
  DWORD after;         // read-only, hidden and system afterwards
};

// Wine marks every file archive, so the archive bit is not compared.
constexpr DWORD kComparedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

class FilePermission : public ::testing::TestWithParam<PermissionRow> {};

// The file access object's permission call and the runtime's _chmod answer alike.
TEST_P(FilePermission, WritePermissionClearsReadOnlyAndItsAbsenceSetsIt) {
  const PermissionRow& row = GetParam();
  EngineFolder folder(std::string("permission_") + row.name, SmallDatabase().Build());
  ASSERT_TRUE(folder.Load());
  // LibInit brings the file access library and the runtime into the process. The GetModuleHandleA
  // calls below only look them up and add no reference, so the pointers hold no longer than the
  // engine does.
  ASSERT_EQ(folder.libInit(), 1);
  auto create = reinterpret_cast<CreateFileWrapObjectProc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("osmerik.dll"), "CreateFileWrapObject")));
  auto destroy = reinterpret_cast<DeleteFileWrapObjectProc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("osmerik.dll"), "DeleteFileWrapObject")));
  using ChmodProc = int32_t (*)(const char*, int32_t);
  auto chmod = reinterpret_cast<ChmodProc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("wexlund.dll"), "_chmod")));
  ASSERT_TRUE(create && destroy && chmod);
  FileWrapObject* files = nullptr;
  ASSERT_EQ(create(&files), 1);
  const std::string path = folder.files() + "\\file.txt";
  // Runs the same steps twice, first through the object and then through the runtime, each time
  // from a fresh file, so both are held to the same expected values.
  for (bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "_chmod" : "setPermission");
    // In the missing_file row this makes sure that there is nothing to find.
    DeleteFileA(path.c_str());
    if (row.before != 0) {
      ASSERT_TRUE(WriteFileBytes(path, Bytes{'x'}));
      ASSERT_TRUE(SetFileAttributesA(path.c_str(), row.before));
    }
    int32_t result = runtime ? chmod(path.c_str(), row.permission) : files->setPermission(path.c_str(), row.permission);
    EXPECT_EQ(result, row.result);
    // Without a file there are no attributes to compare, only the result.
    if (row.before != 0) {
      EXPECT_EQ(GetFileAttributesA(path.c_str()) & kComparedAttributes, row.after);
      // A file left read-only would withstand the DeleteFileA of the second pass.
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
  destroy(files);
}

// The modes are octal: 0600 holds the owner's write bit 0200 and 0400 does not. Hidden plus
// read-only with 0600 therefore leaves hidden alone, and system with 0400 becomes system plus
// read-only.
INSTANTIATE_TEST_SUITE_P(
    Attributes, FilePermission,
    ::testing::Values(
        PermissionRow{"read_only_made_writable", FILE_ATTRIBUTE_READONLY, 0600, 0, 0},
        PermissionRow{"hidden_read_only_keeps_hidden", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0600, 0,
                      FILE_ATTRIBUTE_HIDDEN},
        PermissionRow{"system_made_read_only", FILE_ATTRIBUTE_SYSTEM, 0400, 0,
                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
        PermissionRow{"missing_file", 0, 0600, -1, 0}),
    [](const ::testing::TestParamInfo<PermissionRow>& info) { return std::string(info.param.name); });

// ---- companions bound from the engine's own folder ----

// The full paths of every module loaded in this process.
std::vector<std::string> LoadedModulePaths() {
  std::vector<std::string> paths;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return paths;
  MODULEENTRY32 module{};
  // Module32First fails unless the structure's size is filled in beforehand.
  module.dwSize = sizeof module;
  for (BOOL more = Module32First(snapshot, &module); more; more = Module32Next(snapshot, &module))
    paths.push_back(module.szExePath);
  CloseHandle(snapshot);
  return paths;
}

// Callers end the prefix with a backslash, so that a folder does not match a neighbour whose name
// merely begins the same way. A text shorter than the prefix is no match.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The current directory and the front of PATH point at a folder for the
// life of the object.
class SearchedFolder {
 public:
  explicit SearchedFolder(const std::string& folder) {
    GetCurrentDirectoryA(MAX_PATH, previousDirectory_);
    // The first call returns the size with the closing null and the second the length without it:
    // 5, then 4, for a PATH of "C:\a". The second resize drops the extra character, which would
    // otherwise end up inside the text.
    DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    previousPath_.resize(size);
    if (size > 0) previousPath_.resize(GetEnvironmentVariableA("PATH", previousPath_.data(), size));
    SetCurrentDirectoryA(folder.c_str());
    SetEnvironmentVariableA("PATH", (folder + ";" + previousPath_).c_str());
  }
  // Puts both settings back, also when an assertion leaves the block early; they belong to the
  // whole process and would otherwise reach later cases.
  ~SearchedFolder() {
    SetEnvironmentVariableA("PATH", previousPath_.c_str());
    SetCurrentDirectoryA(previousDirectory_);
  }

 private:
  char previousDirectory_[MAX_PATH] = {};
  std::string previousPath_;
};

struct DecoyRow {
  const char* name;
  const char* leftOut;  // a companion missing beside the engine, present as a decoy
  DWORD loadFlags;      // how the host loads kelvorn.dll
  int32_t expected;     // LibInit's result
};

bool IsCompanion(const std::string& path) {
  // Without a backslash find_last_of gives npos, and adding 1 wraps to 0, so the whole text is
  // taken as the name.
  std::string name = path.substr(path.find_last_of('\\') + 1);
  for (const char* companion : kCompanions)
    if (_stricmp(name.c_str(), companion) == 0) return true;
  return false;
}

class CompanionSearch : public ::testing::TestWithParam<DecoyRow> {};

TEST_P(CompanionSearch, ADecoyInTheCurrentFolderOrOnPathIsNeverLoaded) {
  const DecoyRow& row = GetParam();
  EngineFolder folder(std::string("decoy_") + row.name, SmallDatabase().Build(), row.leftOut);
  // Complete copies of every companion, where the normal search for a
  // library would find them.
  const std::string decoys = folder.files() + "\\decoys";
  ASSERT_TRUE(CreateDirectoryA(decoys.c_str(), nullptr));
  const std::string from = ExecutableDirectory();
  // The decoys are working libraries, so loading one by mistake would succeed and show up in the
  // module list, not pass for a failed load.
  for (const char* name : kCompanions)
    ASSERT_TRUE(CopyFileA((from + "\\" + name).c_str(), (decoys + "\\" + name).c_str(), FALSE)) << name;
  {
    // Covers both loading and LibInit, since companions may be looked up in either step. The
    // search settings are back to normal before the modules are examined.
    SearchedFolder searched(decoys);
    ASSERT_TRUE(folder.Load(row.loadFlags));
    EXPECT_EQ(folder.libInit(), row.expected);
  }
  for (const std::string& path : LoadedModulePaths()) {
    // The decoys lie below the engine's folder, in files\decoys, so the check further down would
    // accept them. This one has to rule them out first.
    EXPECT_FALSE(StartsWithNoCase(path, decoys + "\\")) << "loaded " << path;
    // Not even the copies beside this test program.
    if (IsCompanion(path)) {
      EXPECT_TRUE(StartsWithNoCase(path, folder.dir() + "\\")) << "loaded " << path;
    }
  }
}

// The first two rows have all companions in place and differ in how the engine is loaded. In the
// rest one is missing beside the engine, and LibInit must fail although a usable copy could be
// found elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Decoys, CompanionSearch,
    ::testing::Values(DecoyRow{"beside_the_engine", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH, 1},
                      DecoyRow{"loaded_with_the_normal_search", nullptr, 0, 1},
                      DecoyRow{"platform_library_missing", "gorvandt.dll", LOAD_WITH_ALTERED_SEARCH_PATH, 0},
                      DecoyRow{"runtime_missing", "wexlund.dll", LOAD_WITH_ALTERED_SEARCH_PATH, 0},
                      DecoyRow{"file_access_library_missing", "osmerik.dll", LOAD_WITH_ALTERED_SEARCH_PATH, 0},
                      DecoyRow{"registry_library_missing", "dravello.dll", LOAD_WITH_ALTERED_SEARCH_PATH, 0}),
    [](const ::testing::TestParamInfo<DecoyRow>& info) { return std::string(info.param.name); });

TEST(CompanionRelease, UnloadingTheEngineReleasesItsPlatformLibraryAndRuntime) {
  {
    // The inner block ends the folder object, and with it the engine, before the last two checks.
    // LifecycleCounts covers the two companions that already go with LibDeinit; these two are
    // checked after the engine itself is unloaded.
    EngineFolder folder("release", SmallDatabase().Build());
    ASSERT_TRUE(folder.Load());
    ASSERT_EQ(folder.libInit(), 1);
    EXPECT_NE(GetModuleHandleA("gorvandt.dll"), nullptr);
    EXPECT_NE(GetModuleHandleA("wexlund.dll"), nullptr);
  }
  EXPECT_EQ(GetModuleHandleA("gorvandt.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleA("wexlund.dll"), nullptr);
}

// ---- the runtime's library loading by bare name ----

TEST(RuntimeLoading, ABareNameComesFromBesideTheRuntimeNeverFromTheCurrentDirectory) {
  EngineFolder folder("runtime_load", SmallDatabase().Build());
  // The engine binds its runtime when it starts.
  ASSERT_TRUE(folder.Load());
  ASSERT_EQ(folder.libInit(), 1);
  HMODULE runtime = GetModuleHandleA("wexlund.dll");
  ASSERT_NE(runtime, nullptr);
  // Ordinal 13: load a library by name.
  using LoadProc = void* (*)(const char*);
  // MAKEINTRESOURCEA turns the number into the form in which GetProcAddress takes an ordinal in
  // place of a name.
  auto load = reinterpret_cast<LoadProc>(reinterpret_cast<void*>(GetProcAddress(runtime, MAKEINTRESOURCEA(13))));
  ASSERT_NE(load, nullptr);
  // A copy of a real library under a new name, so a null result comes from where the runtime looks
  // and not from an unusable file.
  const std::string planted = folder.files() + "\\kvplanted.dll";
  ASSERT_TRUE(CopyFileA((folder.dir() + "\\osmerik.dll").c_str(), planted.c_str(), FALSE));
  char previous[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, previous);
  SetCurrentDirectoryA(folder.files().c_str());
  void* fromCurrent = load("kvplanted.dll");
  // Restored before the checks, so the outcome cannot leave the process in a folder that is about
  // to be removed.
  SetCurrentDirectoryA(previous);
  EXPECT_EQ(fromCurrent, nullptr);
  if (fromCurrent != nullptr) FreeLibrary(static_cast<HMODULE>(fromCurrent));
  void* beside = load("moltrave2.dll");
  EXPECT_NE(beside, nullptr);
  // Released so that the reference does not keep the library loaded, which would stop the folder's
  // destructor from deleting its file.
  if (beside != nullptr) FreeLibrary(static_cast<HMODULE>(beside));
}

// ---- LSP removal through Winsock's catalog ----

TEST(LspRemoval, AProviderThatIsNotInstalledRemovesNothing) {
  EngineFolder folder("lsp", SmallDatabase().Build());
  // The library is used by itself, without starting the engine, and its own imports are looked for
  // first in its folder.
  HMODULE library = LoadLibraryExA((folder.dir() + "\\moltrave2.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(library, nullptr);
  using UninstallProc = int32_t (*)(const char*, uint16_t);
  auto uninstall = reinterpret_cast<UninstallProc>(reinterpret_cast<void*>(GetProcAddress(library, "UninstallLsp")));
  ASSERT_NE(uninstall, nullptr);
  // The calls work on the live Winsock catalog, so the names must belong to no installed provider.
  // The result 0 says that nothing was removed, and a null name has to give the same.
  EXPECT_EQ(uninstall("Kelvorn No Such Provider", 0), 0);
  EXPECT_EQ(uninstall("kvnosuch.dll", 1), 0);
  EXPECT_EQ(uninstall("", 0), 0) << "an empty name matches nothing";
  EXPECT_EQ(uninstall(nullptr, 0), 0);
  // EngineFolder did not load this library and will not free it, so it has to go here before the
  // folder is deleted.
  FreeLibrary(library);
}

}  // namespace
