// The image directory and its profile: reading, writing, errors that name
// the file and line, and how a process finds its image.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "companions.h"
#include "fixtures/image_builder.h"
#include "image/change_lock.h"
#include "image/image.h"
#include "image/modules.h"
#include "journal/journal.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/journal.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/registry.h"
#include "registry/store.h"

namespace {

namespace fs = std::filesystem;

// Tests how a process gets its image, from a profile file, an image directory or a plain host
// folder, and how the database a host chooses reaches readers as ferrunal.dat. A typical test lays
// out a temporary folder, calls a Kv function, then looks at the result through
// kv::image::Current() or through functions exported by the companion libraries. The current image
// and the chosen database belong to the whole process. A test that opens an image therefore closes
// it at the end, and a test that reads the database chooses its own first.
void Write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Profile, RoundTripsThroughImageToml) {
  kv::test::TempDir dir;
  kv::image::Profile profile;
  // The version name fills in the preset numbers, 6 and 6002 here; the assignments that follow
  // change single fields on top of it, so the file has to carry both kinds.
  ASSERT_TRUE(kv::image::ProfileForVersion("vista", profile));
  profile.processorArchitecture = 9;
  profile.ansiCodePage = 1250;
  profile.drives['D'] = "/mnt/data";
  profile.hostExecutable = "C:\\Program Files\\AV\\host.exe";
  profile.environment["MYVAR"] = "C:\\x";
  std::string error;
  ASSERT_TRUE(kv::image::WriteProfile(dir.path() / "image.toml", profile, error)) << error;
  // Starts as a fresh Profile, so whatever differs from a default one below can have come from the
  // file alone.
  kv::image::Profile read;
  ASSERT_TRUE(kv::image::ReadProfile(dir.path() / "image.toml", read, error)) << error;
  EXPECT_EQ(read.majorVersion, 6u);
  EXPECT_EQ(read.buildNumber, 6002u);
  EXPECT_EQ(read.processorArchitecture, 9);
  EXPECT_EQ(read.ansiCodePage, 1250u);
  EXPECT_EQ(read.windowsDirectory, "C:\\Windows");
  EXPECT_EQ(read.drives, profile.drives);
  EXPECT_EQ(read.hostExecutable, profile.hostExecutable);
  EXPECT_EQ(read.environment, profile.environment);
  // These two paths are worked out from the profile rather than set by the test: an NT family
  // profile of this version puts the Startup folder under the user's AppData.
  EXPECT_EQ(read.userProfile(), "C:\\Users\\Administrator");
  EXPECT_EQ(read.startupFolder(),
            "C:\\Users\\Administrator\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  // Outside the NT family the Startup folder lies in the Windows directory itself, with its last
  // part spelt StartUp. An unknown version name makes the call return false.
  kv::image::Profile old;
  ASSERT_TRUE(kv::image::ProfileForVersion("98", old));
  EXPECT_FALSE(old.ntFamily());
  EXPECT_EQ(old.startupFolder(), "C:\\WINDOWS\\Start Menu\\Programs\\StartUp");
  EXPECT_FALSE(kv::image::ProfileForVersion("3.11", old));
}

TEST(Profile, MalformedFilesNameTheLine) {
  kv::test::TempDir dir;
  const struct {
    const char* name;
    const char* text;
    const char* expected;  // part of the message
  } cases[] = {
      {"syntax error", "[windows]\nfamily = \"nt\"\nmajor_version = = 5\n", "image.toml:3:"},
      {"wrong type", "[windows]\n\ncode_page = \"1252\"\n", "image.toml:3: 'code_page' must be a whole number"},
      {"unknown family", "[windows]\nfamily = \"os2\"\n", "image.toml:2: 'family'"},
      {"unknown code page", "[windows]\ncode_page = 4242\n", "image.toml:2: 'code_page'"},
      {"out of range", "[windows]\nproduct_type = 300\n", "image.toml:2: 'product_type'"},
      {"bad drive", "[drives]\nCD = \"x\"\n", "image.toml:2:"},
      {"no drives", "[drives]\n", "no drives"},
      {"misspelt key", "[windows]\nfamily = \"nt\"\ncode_pag = 1251\n", "image.toml:3: 'code_pag'"},
      {"unknown table", "[window]\nfamily = \"nt\"\n", "image.toml:1: 'window'"},
      {"Windows folder on a missing drive", "[windows]\nwindows_directory = 'E:\\WINDOWS'\n", "windows_directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path serves every case; Write truncates it, so nothing of the case before is left
    // to be parsed.
    Write(dir.path() / "image.toml", c.text);
    kv::image::Profile profile;
    std::string error;
    EXPECT_FALSE(kv::image::ReadProfile(dir.path() / "image.toml", profile, error));
    // Matches a part of the message, so its wording may grow as long as the place and the key stay
    // in it.
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Goes from no directory to a complete one, adding at each step what the last error asked for. The
// order matters, since Open reports the first thing it misses: the directory, then image.toml,
// then the folder of a drive.
TEST(Image, OpenChecksTheDirectory) {
  kv::test::TempDir dir;
  std::string error;
  EXPECT_EQ(kv::image::Image::Open(dir.path() / "missing", error), nullptr);
  EXPECT_NE(error.find("kelvorn image init"), std::string::npos) << error;
  EXPECT_EQ(kv::image::Image::Open(dir.path(), error), nullptr);
  EXPECT_NE(error.find("image.toml"), std::string::npos) << error;
  // A Profile nobody has filled in already has a drive C, which is why the next failure is about
  // that drive's folder and not about the profile.
  kv::image::Profile profile;
  ASSERT_TRUE(kv::image::WriteProfile(dir.path() / "image.toml", profile, error));
  EXPECT_EQ(kv::image::Image::Open(dir.path(), error), nullptr) << "drive folder C is missing";
  EXPECT_NE(error.find("drive C:"), std::string::npos) << error;
  fs::create_directory(dir.path() / "C");
  auto image = kv::image::Image::Open(dir.path(), error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_TRUE(fs::is_directory(dir.path() / "quarantine")) << "created when missing";
  // The drive letter is taken in either case, and a letter without a drive gives an empty path
  // instead of an error.
  EXPECT_EQ(image->driveRoot('c'), dir.path() / "C");
  EXPECT_TRUE(image->driveRoot('Q').empty());
}

TEST(Image, HostOpensAndClosesTheProcessImage) {
  kv::test::ImageBuilder builder;
  // Shorter than the message on purpose and not initialised: a length of 39 shows both that the
  // text was cut and that the call itself wrote the terminating zero into the last of the 40
  // bytes.
  char error[40];
  EXPECT_EQ(KvOpenImage("/nonexistent/image", error, sizeof(error)), 0);
  EXPECT_EQ(std::strlen(error), sizeof(error) - 1) << "message cut to the buffer";
  EXPECT_EQ(kv::image::Current(), nullptr) << "a failed open leaves no image";
  // A null path is a plain failure, and a null buffer of size 0 means the caller wants no message;
  // neither may be written through.
  EXPECT_EQ(KvOpenImage(nullptr, nullptr, 0), 0);
  ASSERT_EQ(KvOpenImage(builder.directory().c_str(), nullptr, 0), 1);
  ASSERT_NE(kv::image::Current(), nullptr);
  EXPECT_EQ(kv::image::Current()->directory(), builder.directory());
  KvCloseImage();

  // Without KvOpenImage, KELVORN_IMAGE names the image on first use.
  setenv("KELVORN_IMAGE", builder.directory().c_str(), 1);
  // Nothing has been opened since the close above, so it is this call to Current() that opens the
  // image the variable names.
  ASSERT_NE(kv::image::Current(), nullptr);
  EXPECT_EQ(kv::image::Current()->directory(), builder.directory());
  KvCloseImage();
  // The variable has to go before Current() is asked again, or that call would open the image anew
  // instead of answering null.
  unsetenv("KELVORN_IMAGE");
  EXPECT_EQ(kv::image::Current(), nullptr);
  // Closing with no image open has to be harmless, as a host may close without knowing whether an
  // open succeeded.
  KvCloseImage();
}

// Every entry below the folder, by its path relative to it.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  // The iterator does not follow folder links by default, so a link counts as one entry and a link
  // to a parent cannot make the walk endless.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(entry.path(), folder).string());
  // Directory order is unspecified; without the sort two listings of an unchanged folder could
  // compare unequal.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Image, AHostFolderOpensAsDriveCReachingNothingOutsideIt) {
  kv::test::TempDir dir;
  const fs::path folder = dir.path() / "scanned";
  fs::create_directories(folder / "sub");
  Write(folder / "inside.txt", "inside");
  Write(folder / "sub" / "deep.txt", "deep");
  // The target really exists and both links below lead to it, so a failed open in the cases shows
  // that the way out is closed and not that the file is missing.
  Write(dir.path() / "outside.txt", "outside");
  fs::create_directory_symlink(dir.path(), folder / "out");
  fs::create_symlink(dir.path() / "outside.txt", folder / "outside-link.txt");
  char error[256] = {};
  // No version is named, so the image gets the default profile, which is checked at the end
  // through its Windows directory.
  ASSERT_EQ(KvOpenHostFolder(folder.c_str(), nullptr, error, sizeof error), 1) << error;
  auto createFiles = kv::test::Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
  auto deleteFiles = kv::test::Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
  FileWrapObject* files = nullptr;
  ASSERT_NE(createFiles(&files), 0);
  // The paths go through the file access library as a Windows program would write them. Dot-dot
  // cannot climb above the root of drive C, so C:\..\outside.txt is looked for inside the folder,
  // where there is no such file.
  const struct {
    const char* name;
    const char* path;
    const char* bytes;  // what it reads; null when it must not open
  } cases[] = {
      {"a file of the folder", "C:\\inside.txt", "inside"},
      {"a file below it, any case", "c:\\SUB\\Deep.TXT", "deep"},
      {"dot-dot stops at the folder", "C:\\..\\outside.txt", nullptr},
      {"dot-dot below it too", "C:\\sub\\..\\..\\outside.txt", nullptr},
      {"a folder link leading out", "C:\\out\\outside.txt", nullptr},
      {"a file link leading out", "C:\\outside-link.txt", nullptr},
      {"another drive", "D:\\outside.txt", nullptr},
      {"a UNC path", "\\\\server\\share\\outside.txt", nullptr},
      {"a device path", "\\\\.\\C:\\inside.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t handle = files->open(c.path, kOpenReadOnly, 0);
    if (!c.bytes) {
      EXPECT_LT(handle, 0);
      // Reached with a valid handle if the expectation above failed; closing it keeps one failed
      // case from leaking into the next.
      if (handle >= 0) files->close(handle);
      continue;
    }
    ASSERT_GE(handle, 0);
    // Zeroed and longer than any expected text, so the bytes read end in a zero and the returned
    // count is the file's length, 6 for "inside", not the 16 asked for.
    char read[16] = {};
    EXPECT_EQ(files->read(handle, read, sizeof read), static_cast<int32_t>(std::strlen(c.bytes)));
    EXPECT_EQ(std::string(read), c.bytes);
    files->close(handle);
  }
  deleteFiles(files);
  ASSERT_NE(kv::image::Current(), nullptr);
  EXPECT_FALSE(kv::image::Current()->hasStateFolder());
  EXPECT_EQ(kv::image::Current()->driveRoot('C'), folder);
  EXPECT_EQ(kv::image::Current()->profile().windowsDirectory, "C:\\WINDOWS") << "the default profile";
  KvCloseImage();
}

TEST(Image, AHostFolderThatCannotBeOpenedLeavesNoImage) {
  kv::test::TempDir dir;
  Write(dir.path() / "file.txt", "not a folder");
  // The cases below keep pointers into these strings, so they are named variables that outlive the
  // table; c_str() of a temporary would dangle.
  const std::string folder = dir.path().string(), file = (dir.path() / "file.txt").string(),
                    missing = (dir.path() / "missing").string();
  const struct {
    const char* name;
    const char* folder;
    const char* version;
    const char* says;
  } cases[] = {
      {"no folder", nullptr, nullptr, "no folder"},
      {"an empty name", "", nullptr, "no folder"},
      {"a missing folder", missing.c_str(), nullptr, "cannot open the folder"},
      {"a file", file.c_str(), nullptr, "cannot open the folder"},
      {"an unknown Windows version", folder.c_str(), "3.11", "unknown Windows version '3.11'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case first opens a proper image. Without it a null Current() afterwards would prove
    // nothing; with it, null shows that a failed KvOpenHostFolder also closes what was open
    // before.
    kv::test::ImageBuilder before;
    ASSERT_EQ(KvOpenImage(before.directory().c_str(), nullptr, 0), 1);
    char error[256] = {};
    EXPECT_EQ(KvOpenHostFolder(c.folder, c.version, error, sizeof error), 0);
    EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
    EXPECT_EQ(kv::image::Current(), nullptr) << "the image before is closed, none is open";
  }
  char error[256] = {};
  // The same folder that failed with version 3.11 opens with 98, so the refusal above was about
  // the version and not the folder.
  ASSERT_EQ(KvOpenHostFolder(folder.c_str(), "98", error, sizeof error), 1) << error;
  EXPECT_FALSE(kv::image::Current()->profile().ntFamily()) << "the named version's profile";
  KvCloseImage();
}

// A host folder's image keeps nothing, so whatever would need a state folder
// is refused or answers as an empty one does, and nothing appears on disk.
TEST(Image, AHostFolderKeepsNothingAndRefusesWhatWouldNeedAStateFolder) {
  kv::test::TempDir dir;
  const fs::path folder = dir.path() / "scanned";
  fs::create_directories(folder);
  Write(folder / "inside.txt", "inside");
  // Taken from the parent, not from the scanned folder, so that something created beside the
  // folder would show up in the comparison at the end as well.
  const std::vector<std::string> before = Listing(dir.path());
  char error[256] = {};
  ASSERT_EQ(KvOpenHostFolder(folder.c_str(), nullptr, error, sizeof error), 1) << error;

  EXPECT_EQ(KvLockImage(0, error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("takes no change lock"), std::string::npos) << error;
  auto createJournal = kv::test::Export<CreateRMDInfoObjectProc>("libpumerast.so", "CreateRMDInfoObject");
  // A value that is not null, so that finding null afterwards proves the failed call cleared the
  // pointer. It is never dereferenced.
  RMDInfoObject* journal = reinterpret_cast<RMDInfoObject*>(1);
  EXPECT_EQ(createJournal(&journal), 0) << "no journal, so no clean session";
  EXPECT_EQ(journal, nullptr);
  std::string why;
  // Session number 0 means that none was begun; the reason comes back in the string.
  EXPECT_EQ(kv::journal::BeginCurrentSession("clean", 42, why), 0);
  EXPECT_NE(why.find("no state folder"), std::string::npos) << why;
  EXPECT_LT(kv::image::OpenQuarantineFolder(kv::image::Current()->directoryFolder()), 0);
  EXPECT_EQ(kv::image::Current()->metadata(), nullptr);

  auto keyPresent = kv::test::Export<IsRegistryKeyPresentProc>("libdravello.so", "IsRegistryKeyPresent");
  auto addKey = kv::test::Export<AddRegistryKeyProc>("libdravello.so", "AddRegistryKey");
  auto setValue = kv::test::Export<SetRegValueProc>("libdravello.so", "SetRegValue");
  EXPECT_EQ(keyPresent(kHkeyLocalMachine, "SOFTWARE"), 0) << "an empty registry";
  // The writes are refused through their return value, and the reads that follow check that
  // nothing was held in memory either: a key which seemed to exist until the image closed would
  // mislead a caller.
  EXPECT_EQ(addKey(kHkeyLocalMachine, "SOFTWARE", "Planted"), 0);
  EXPECT_EQ(setValue(kHkeyCurrentUser, "Software\\Planted", "x", "y", 1), 0);
  EXPECT_EQ(keyPresent(kHkeyLocalMachine, "SOFTWARE\\Planted"), 0);
  EXPECT_EQ(keyPresent(kHkeyCurrentUser, "Software\\Planted"), 0);
  auto getAttributes = kv::test::Export<uint32_t (*)(const char*)>("libwexlund.so", "wxGetFileAttributes");
  auto setAttributes = kv::test::Export<int32_t (*)(const char*, uint32_t)>("libwexlund.so", "wxSetFileAttributes");
  EXPECT_EQ(getAttributes("C:\\inside.txt"), 0x20u) << "archive, as a file without metadata has";
  EXPECT_EQ(setAttributes("C:\\inside.txt", 0x02), 0) << "nowhere to keep a hidden attribute";
  // Read again after the refused change: the answer must still be 0x20, with no trace of the 0x02
  // that was asked for.
  EXPECT_EQ(getAttributes("C:\\inside.txt"), 0x20u);
  KvCloseImage();
  // Compared after the close, so that files written while closing would be noticed too.
  EXPECT_EQ(Listing(dir.path()), before) << "nothing made in or beside the folder";
}

TEST(Image, OpeningAHostFolderOrAnImageClosesTheOneBefore) {
  kv::test::ImageBuilder builder;
  kv::test::TempDir folder;
  ASSERT_EQ(KvOpenImage(builder.directory().c_str(), nullptr, 0), 1);
  // Taken so that its release can be observed: opening something else has to give up the lock of
  // the image that was open.
  ASSERT_EQ(KvLockImage(0, nullptr, 0), 1);
  // A key that exists in the image's registry and not in the folder's, which tells the two stores
  // apart after each switch.
  const kv::reg::KeyPath marker = kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "SOFTWARE\\Marker");
  std::string why;
  ASSERT_NE(kv::reg::CurrentStore(), nullptr);
  ASSERT_TRUE(kv::reg::CurrentStore()->createKey(marker, why)) << why;
  ASSERT_EQ(KvOpenHostFolder(folder.path().c_str(), nullptr, nullptr, 0), 1);
  EXPECT_FALSE(kv::image::ChangeLock::HeldHere(builder.directory())) << "its change lock went with it";
  ASSERT_NE(kv::image::Current(), nullptr);
  EXPECT_EQ(kv::image::Current()->driveRoot('C'), folder.path());
  // Asked for anew after the switch, because CurrentStore() follows the current image and the
  // store looked at before belonged to the other one.
  kv::reg::Store* store = kv::reg::CurrentStore();
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->keyExists(marker)) << "the folder's empty registry, not the image's";
  ASSERT_EQ(KvOpenImage(builder.directory().c_str(), nullptr, 0), 1);
  EXPECT_EQ(kv::image::Current()->directory(), builder.directory());
  EXPECT_TRUE(kv::image::Current()->hasStateFolder());
  ASSERT_NE(kv::reg::CurrentStore(), nullptr);
  // The key made before the folder was opened is there again, so switching away did not lose it.
  EXPECT_TRUE(kv::reg::CurrentStore()->keyExists(marker));
  KvCloseImage();
}

TEST(Modules, EngineDirectoryKeepsSymbolicLinks) {
  fs::path engine = fs::path(kv::test::LibraryFolder()) / "libkelvorn.so";
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not built";
  kv::test::TempDir copy;
  // The folder holds a link and not a real copy, so the link's folder and its target's folder
  // differ and the answer shows which of them was taken.
  fs::create_symlink(engine, copy.path() / "libkelvorn.so");
  auto moduleDirectory =
      kv::test::Export<int32_t (*)(const char*, char*, uint32_t)>("libgorvandt.so", "gvGetModuleDirectory");
  // The engine's companions are found by soname once loaded.
  kv::test::Companion("libwexlund.so");
  // Loaded by the path of the link, because the module's folder is expected to follow the path it
  // was loaded by. RTLD_NOW makes an unresolved symbol fail here, with dlerror() to explain it,
  // and not later at a first call.
  void* handle = dlopen((copy.path() / "libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  char buffer[1024];
  // The module is asked for by its Windows name although the loaded file is libkelvorn.so; the
  // call returns 1 on success.
  ASSERT_EQ(moduleDirectory("kelvorn.dll", buffer, sizeof(buffer)), 1);
  EXPECT_EQ(fs::path(buffer), copy.path()) << "the folder of the link, not of its target";
  EXPECT_EQ(kv::image::EngineDirectory(), copy.path());
  dlclose(handle);
  // Asked again once that copy is gone: the folder of the build's libraries.
  ASSERT_EQ(moduleDirectory("kelvorn.dll", buffer, sizeof(buffer)), 1);
  // Normalised because the folder may be written with dots or doubled separators, and paths
  // compare part by part.
  EXPECT_EQ(fs::path(buffer), fs::path(kv::test::LibraryFolder()).lexically_normal());
}

// A database the host chose is what the engine reads as ferrunal.dat beside
// the host executable (and in its own folder), and nothing else changes.
TEST(Modules, AChosenDatabaseIsReadAsFerrunalDat) {
  auto createFiles = kv::test::Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
  auto deleteFiles = kv::test::Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
  FileWrapObject* files = nullptr;
  ASSERT_NE(createFiles(&files), 0);
  // A scan target the host allowed, with a ferrunal.dat of its own.
  kv::test::TempDir target;
  Write(target.path() / "ferrunal.dat", "the target's own file");
  // Makes files of this folder readable by host path, so that the last case can show a
  // ferrunal.dat elsewhere is not replaced by the chosen one.
  kv::image::AllowHostDirectory(target.path());
  const fs::path beside = kv::image::HostExecutablePath().parent_path();

  const std::string first = "first database";
  ASSERT_EQ(KvUseSignatureDatabase(first.data(), static_cast<uint32_t>(first.size()), nullptr, 0), 1);
  // The explicit length keeps the zero after "second" and takes in the literal's own terminator: 6
  // + 1 + 8 + 1 = 16 bytes. A copy that stopped at a zero would hold 6.
  const std::string second("second\0database", 16);
  ASSERT_EQ(KvUseSignatureDatabase(second.data(), static_cast<uint32_t>(second.size()), nullptr, 0), 1);

  // Opens a new handle on every call and builds the result from the returned count, so zero bytes
  // survive. The texts in brackets differ from all expected contents, which keeps a failed open or
  // read from passing as data.
  auto readWhole = [&](const fs::path& path, int32_t flags) -> std::string {
    int32_t handle = files->open(path.c_str(), flags, 0);
    if (handle < 0) return "(not opened)";
    char buffer[64] = {};
    int32_t count = files->read(handle, buffer, sizeof buffer);
    files->close(handle);
    return count < 0 ? "(not read)" : std::string(buffer, static_cast<size_t>(count));
  };
  // The choice made last wins, and a second read starts at the beginning again because it has a
  // handle of its own. Read-write access is refused even though the same path opens for reading.
  const struct {
    const char* name;
    fs::path path;
    int32_t flags;
    std::string expected;
  } cases[] = {
      {"beside the executable: the chosen bytes, the last choice", beside / "ferrunal.dat", kOpenReadOnly, second},
      {"read again from the start", beside / "ferrunal.dat", kOpenReadOnly, second},
      {"never opened for writing", beside / "ferrunal.dat", kOpenReadWrite, "(not opened)"},
      {"another name beside the executable", beside / "ferrunal.bak", kOpenReadOnly, "(not opened)"},
      {"ferrunal.dat in a scan target", target.path() / "ferrunal.dat", kOpenReadOnly, "the target's own file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readWhole(c.path, c.flags), c.expected);
  }
  EXPECT_EQ(files->exists((beside / "ferrunal.dat").c_str(), 0), 0);
  // The copy is sealed: what the host checked is what is read.
  fs::path snapshot = kv::image::SignatureSnapshotFor(beside, "ferrunal.dat");
  ASSERT_FALSE(snapshot.empty());
  // Opening the copy for writing succeeds; it is the write that the seal refuses. The test
  // therefore needs both checks, and the read after them shows the bytes are unchanged.
  int writer = open(snapshot.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_LT(write(writer, "x", 1), 0);
  close(writer);
  EXPECT_EQ(readWhole(beside / "ferrunal.dat", kOpenReadOnly), second);
  deleteFiles(files);
}

// The engine reads the chosen database through handles of the file access
// library; each keeps reading the copy it opened, whatever the host chooses
// meanwhile, and answers seeks, lengths and reads past the end as a file's.
TEST(Modules, AHandleOnTheChosenDatabaseReadsTheCopyItOpened) {
  auto createFiles = kv::test::Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
  auto deleteFiles = kv::test::Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
  FileWrapObject* files = nullptr;
  ASSERT_NE(createFiles(&files), 0);
  const fs::path beside = kv::image::HostExecutablePath().parent_path();
  // The letters repeat every 26 bytes, so a read from a wrong offset shows in its content:
  // position 30000 holds 'w' (30000 % 26 = 22), position 0 holds 'a'.
  std::string first(100 * 1024, 'a');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(KvUseSignatureDatabase(first.data(), static_cast<uint32_t>(first.size()), nullptr, 0), 1);

  // Named as the engine joins its folder and the file name.
  const std::string engineStyle = beside.string() + "\\ferrunal.dat";
  const std::string climbing = (beside / "sub" / ".." / "ferrunal.dat").string();
  // Both spellings must reach the chosen database: one joins folder and name with a backslash, the
  // other climbs out of a subfolder with dot-dot.
  for (const std::string& path : {engineStyle, climbing}) {
    SCOPED_TRACE(path);
    int32_t handle = files->open(path.c_str(), kOpenReadOnly, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(files->length(handle), static_cast<int32_t>(first.size()));
    EXPECT_EQ(files->seek(handle, 0, kSeekEnd), static_cast<int32_t>(first.size()));
    EXPECT_EQ(files->eof(handle), 1);
    char piece[8] = {};
    EXPECT_EQ(files->read(handle, piece, sizeof piece), 0) << "nothing past the end";
    // Leaves the handle in the middle of the first database before another is chosen, so the read
    // below has to go on in the old copy from a position it kept.
    ASSERT_EQ(files->seek(handle, 30000, kSeekSet), 30000);
    EXPECT_EQ(files->tell(handle), 30000);
    EXPECT_EQ(files->write(handle, "x", 1), -1) << "never written";
    EXPECT_EQ(files->setLength(handle, 0), -1);

    const std::string second = "another database";
    ASSERT_EQ(KvUseSignatureDatabase(second.data(), static_cast<uint32_t>(second.size()), nullptr, 0), 1);
    // Asks for the full 102400 bytes although 72400 are left after position 30000; the count must
    // be what is left, and the buffer is then cut to it for the comparison.
    std::string rest(first.size(), '\0');
    EXPECT_EQ(files->read(handle, rest.data(), static_cast<int32_t>(rest.size())),
              static_cast<int32_t>(first.size() - 30000));
    rest.resize(first.size() - 30000);
    EXPECT_EQ(rest, first.substr(30000)) << "the copy it opened, though another was chosen";
    EXPECT_EQ(files->close(handle), 0);

    // The extra open flag must not change what is read: the new handle starts at 0 and returns the
    // 16 bytes of the newer choice.
    handle = files->open(path.c_str(), kOpenReadOnly | kOpenFlagAddressableStart, 0);
    ASSERT_GE(handle, 0);
    char opened[32] = {};
    EXPECT_EQ(files->read(handle, opened, sizeof opened), static_cast<int32_t>(second.size()));
    EXPECT_EQ(std::string(opened), second) << "a new handle reads the new choice";
    EXPECT_EQ(files->close(handle), 0);
    // Puts the first database back, since the next path in the loop expects its length and content
    // again.
    ASSERT_EQ(KvUseSignatureDatabase(first.data(), static_cast<uint32_t>(first.size()), nullptr, 0), 1);
  }
  deleteFiles(files);
}

// A database handed over as an open file is read whole from its start,
// whatever the descriptor's position, into the sealed copy a path asks for;
// what is not a regular file is refused and the choice made before stays.
TEST(Modules, AChosenDatabaseFileIsCopiedWholeFromItsStart) {
  kv::test::TempDir folder;
  const fs::path beside = kv::image::HostExecutablePath().parent_path();
  // A known earlier choice, so that a refused descriptor can be shown to leave it in place.
  const std::string kept = "kept before";
  ASSERT_EQ(KvUseSignatureDatabase(kept.data(), static_cast<uint32_t>(kept.size()), nullptr, 0), 1);
  // Asks for the snapshot path at every call, because a new choice may be answered with another
  // path.
  auto inUse = [&] {
    std::ifstream in(kv::image::SignatureSnapshotFor(beside, "ferrunal.dat"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Larger than one read of the copy's fallback, with a zero byte inside.
  std::string large(200 * 1024, 'x');
  // A copy that treated the data as text would end here, after 1000 bytes.
  large[1000] = '\0';
  Write(folder.path() / "large.dat", large);
  Write(folder.path() / "empty.dat", "");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  struct Case {
    const char* name;
    int descriptor;
    off_t position;  // where the descriptor stands when handed over
    bool used;
    std::string expected;  // read as ferrunal.dat afterwards
  };
  const int largeFile = open((folder.path() / "large.dat").c_str(), O_RDONLY);
  const int emptyFile = open((folder.path() / "empty.dat").c_str(), O_RDONLY);
  const int directory = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The refusals come first on purpose: they expect the earlier choice to be in use, which holds
  // until the first file is accepted. A position of -1 marks descriptors the test does not seek.
  const Case cases[] = {
      {"a pipe is refused", pipeEnds[0], -1, false, kept},
      {"a folder is refused", directory, -1, false, kept},
      {"a closed descriptor is refused", 1 << 20, -1, false, kept},
      {"a file read from its start", largeFile, 4096, true, large},
      {"an empty file", emptyFile, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.position >= 0) {
      // For the large file this stands at 4096. A copy taken from there would lack the first 4096
      // bytes, and with them the zero at 1000, so the comparison below would fail.
      ASSERT_EQ(lseek(c.descriptor, c.position, SEEK_SET), c.position);
    }
    char error[256] = {};
    EXPECT_EQ(KvUseSignatureDatabaseFile(c.descriptor, error, sizeof error), c.used ? 1 : 0);
    // The message and the result have to agree: the buffer stays empty exactly when the file was
    // accepted.
    EXPECT_EQ(error[0] == '\0', c.used) << error;
    if (c.position >= 0) {
      EXPECT_EQ(lseek(c.descriptor, 0, SEEK_CUR), c.position) << "the position is the host's";
    }
    EXPECT_EQ(inUse(), c.expected);
  }
  // The descriptors are still the test's to close, as handing one over does not pass on its
  // ownership.
  for (int fd : {pipeEnds[0], pipeEnds[1], largeFile, emptyFile, directory}) close(fd);
}

// A database handed over as an open file is read where it lies: every handle
// reads at its own position and the host's stays, the host may close its
// descriptor, a change to the file reaches a new read, a file cut short ends
// the read, a forked process reads it too, and a path that asks for it gets
// a sealed copy of what it held then.
TEST(Modules, ADatabaseChosenAsAFileIsReadWhereItLies) {
  auto createFiles = kv::test::Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
  auto deleteFiles = kv::test::Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
  FileWrapObject* files = nullptr;
  ASSERT_NE(createFiles(&files), 0);
  kv::test::TempDir folder;
  const fs::path file = folder.path() / "chosen.dat";
  std::string bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  Write(file, bytes);
  const int host = open(file.c_str(), O_RDONLY);
  ASSERT_GE(host, 0);
  // A position the library has no reason to choose itself, so finding it again later proves that
  // reads did not move the descriptor.
  ASSERT_EQ(lseek(host, 5, SEEK_SET), 5);
  ASSERT_EQ(KvUseSignatureDatabaseFile(host, nullptr, 0), 1);
  const std::string path = (kv::image::HostExecutablePath().parent_path() / "ferrunal.dat").string();
  // Seeks, then reads, and cuts the result to the count returned, so a short read gives a short
  // string. Failures give bracketed texts that match no expected data.
  auto readAt = [&](int32_t handle, int32_t offset, int32_t count) {
    std::string out(static_cast<size_t>(count), '\0');
    if (files->seek(handle, offset, kSeekSet) != offset) return std::string("(not sought)");
    int32_t n = files->read(handle, out.data(), count);
    return n < 0 ? std::string("(not read)") : out.substr(0, static_cast<size_t>(n));
  };

  const int32_t one = files->open(path.c_str(), kOpenReadOnly, 0);
  const int32_t two = files->open(path.c_str(), kOpenReadOnly, 0);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  EXPECT_EQ(files->length(one), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(readAt(one, 10000, 100), bytes.substr(10000, 100));
  EXPECT_EQ(readAt(two, 3, 10), bytes.substr(3, 10));
  char next[4] = {};
  // Handle one stopped at 10100, where the pattern has 'm'. In between, handle two read up to 13,
  // where it has 'n'; a shared position would give "nopq" instead of "mnop".
  EXPECT_EQ(files->read(one, next, 4), 4);
  EXPECT_EQ(std::string(next, 4), bytes.substr(10100, 4)) << "the first handle goes on where it stood";
  EXPECT_EQ(lseek(host, 0, SEEK_CUR), 5) << "the host's position is its own";
  EXPECT_EQ(files->write(one, "x", 1), -1);
  EXPECT_EQ(files->open(path.c_str(), kOpenReadWrite, 0), -1) << "never opened for writing";
  close(host);
  // Asks for 100 bytes with 10 left before the end at 20000. The descriptor handed over is closed
  // by now, so the library must read through one of its own.
  EXPECT_EQ(readAt(two, 19990, 100), bytes.substr(19990)) << "read after the host closed its descriptor";
  EXPECT_EQ(files->close(two), 0);

  // Changed in place: no copy stands between the file and a new read.
  std::string changed = bytes;
  changed.replace(0, 7, "CHANGED");
  {
    // Opened for both input and output, which keeps the content; output alone would truncate the
    // file first.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(changed.data(), 7);
  }
  EXPECT_EQ(readAt(one, 0, 7), "CHANGED");
  ASSERT_EQ(truncate(file.c_str(), 10000), 0);
  // From 9950 there are 50 bytes up to the new end at 10000. A seek beyond the end, to 15000,
  // still succeeds, and the read after it returns nothing.
  EXPECT_EQ(readAt(one, 9950, 100), changed.substr(9950, 50)) << "a file cut short ends the read";
  EXPECT_EQ(readAt(one, 15000, 10), "");
  EXPECT_EQ(files->close(one), 0);

  // A forked process reads through the descriptor it inherited.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int32_t handle = files->open(path.c_str(), kOpenReadOnly, 0);
    // The child reports through its exit status alone and leaves with _exit, which skips exit
    // handlers and the rest of the test run; a failed expectation in the child would not reach the
    // parent's results.
    _exit(handle >= 0 && readAt(handle, 0, 1000) == changed.substr(0, 1000) && files->close(handle) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // What asks for it by a path gets what it held at the first ask, sealed.
  const fs::path snapshot = kv::image::SignatureSnapshotFor(kv::image::HostExecutablePath().parent_path(), "ferrunal.dat");
  ASSERT_FALSE(snapshot.empty());
  Write(file, "rewritten after the first ask");
  std::ifstream in(snapshot, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), changed.substr(0, 10000));
  deleteFiles(files);
}

// Names are matched whatever their case, kernel32.dll is served by the library that stands in for
// it here, and a name that is not known comes back unchanged.
TEST(Modules, WindowsNamesMapToThisPlatformsFiles) {
  EXPECT_EQ(kv::image::MapLibraryName("OSMERIK.DLL"), "libosmerik.so");
  EXPECT_EQ(kv::image::MapLibraryName("kernel32.dll"), "libwexlund.so");
  EXPECT_EQ(kv::image::MapLibraryName("moltrave2.dll"), "libmoltrave2.so");
  EXPECT_EQ(kv::image::MapLibraryName("other.dll"), "other.dll");
}

}  // namespace
