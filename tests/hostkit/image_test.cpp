// The image directory and its profile: reading, writing, errors that name
// the file and line, and how a process finds its image.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "companions.h"
#include "fixtures/image_builder.h"
#include "image/image.h"
#include "image/modules.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/platform_lib.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Profile, RoundTripsThroughImageToml) {
  kv::test::TempDir dir;
  kv::image::Profile profile;
  ASSERT_TRUE(kv::image::ProfileForVersion("vista", profile));
  profile.processorArchitecture = 9;
  profile.ansiCodePage = 1250;
  profile.drives['D'] = "/mnt/data";
  profile.hostExecutable = "C:\\Program Files\\AV\\host.exe";
  profile.environment["MYVAR"] = "C:\\x";
  std::string error;
  ASSERT_TRUE(kv::image::WriteProfile(dir.path() / "image.toml", profile, error)) << error;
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
  EXPECT_EQ(read.userProfile(), "C:\\Users\\Administrator");
  EXPECT_EQ(read.startupFolder(),
            "C:\\Users\\Administrator\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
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
    Write(dir.path() / "image.toml", c.text);
    kv::image::Profile profile;
    std::string error;
    EXPECT_FALSE(kv::image::ReadProfile(dir.path() / "image.toml", profile, error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(Image, OpenChecksTheDirectory) {
  kv::test::TempDir dir;
  std::string error;
  EXPECT_EQ(kv::image::Image::Open(dir.path() / "missing", error), nullptr);
  EXPECT_NE(error.find("kelvorn image init"), std::string::npos) << error;
  EXPECT_EQ(kv::image::Image::Open(dir.path(), error), nullptr);
  EXPECT_NE(error.find("image.toml"), std::string::npos) << error;
  kv::image::Profile profile;
  ASSERT_TRUE(kv::image::WriteProfile(dir.path() / "image.toml", profile, error));
  EXPECT_EQ(kv::image::Image::Open(dir.path(), error), nullptr) << "drive folder C is missing";
  EXPECT_NE(error.find("drive C:"), std::string::npos) << error;
  fs::create_directory(dir.path() / "C");
  auto image = kv::image::Image::Open(dir.path(), error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_TRUE(fs::is_directory(dir.path() / "quarantine")) << "created when missing";
  EXPECT_EQ(image->driveRoot('c'), dir.path() / "C");
  EXPECT_TRUE(image->driveRoot('Q').empty());
}

TEST(Image, HostOpensAndClosesTheProcessImage) {
  kv::test::ImageBuilder builder;
  char error[40];
  EXPECT_EQ(KvOpenImage("/nonexistent/image", error, sizeof(error)), 0);
  EXPECT_EQ(std::strlen(error), sizeof(error) - 1) << "message cut to the buffer";
  EXPECT_EQ(kv::image::Current(), nullptr) << "a failed open leaves no image";
  EXPECT_EQ(KvOpenImage(nullptr, nullptr, 0), 0);
  ASSERT_EQ(KvOpenImage(builder.directory().c_str(), nullptr, 0), 1);
  ASSERT_NE(kv::image::Current(), nullptr);
  EXPECT_EQ(kv::image::Current()->directory(), builder.directory());
  KvCloseImage();

  // Without KvOpenImage, KELVORN_IMAGE names the image on first use.
  setenv("KELVORN_IMAGE", builder.directory().c_str(), 1);
  ASSERT_NE(kv::image::Current(), nullptr);
  EXPECT_EQ(kv::image::Current()->directory(), builder.directory());
  KvCloseImage();
  unsetenv("KELVORN_IMAGE");
  EXPECT_EQ(kv::image::Current(), nullptr);
  KvCloseImage();
}

TEST(Modules, EngineDirectoryKeepsSymbolicLinks) {
  fs::path engine = fs::path(kv::test::LibraryFolder()) / "libkelvorn.so";
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not built";
  kv::test::TempDir copy;
  fs::create_symlink(engine, copy.path() / "libkelvorn.so");
  auto moduleDirectory =
      kv::test::Export<int32_t (*)(const char*, char*, uint32_t)>("libgorvandt.so", "gvGetModuleDirectory");
  // The engine's companions are found by soname once loaded.
  kv::test::Companion("libwexlund.so");
  void* handle = dlopen((copy.path() / "libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  char buffer[1024];
  ASSERT_EQ(moduleDirectory("kelvorn.dll", buffer, sizeof(buffer)), 1);
  EXPECT_EQ(fs::path(buffer), copy.path()) << "the folder of the link, not of its target";
  EXPECT_EQ(kv::image::EngineDirectory(), copy.path());
  dlclose(handle);
  // Asked again once that copy is gone: the folder of the build's libraries.
  ASSERT_EQ(moduleDirectory("kelvorn.dll", buffer, sizeof(buffer)), 1);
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
  kv::image::AllowHostDirectory(target.path());
  const fs::path beside = kv::image::HostExecutablePath().parent_path();

  const std::string first = "first database";
  ASSERT_EQ(KvUseSignatureDatabase(first.data(), static_cast<uint32_t>(first.size()), nullptr, 0), 1);
  const std::string second("second\0database", 16);
  ASSERT_EQ(KvUseSignatureDatabase(second.data(), static_cast<uint32_t>(second.size()), nullptr, 0), 1);

  auto readWhole = [&](const fs::path& path, int32_t flags) -> std::string {
    int32_t handle = files->open(path.c_str(), flags, 0);
    if (handle < 0) return "(not opened)";
    char buffer[64] = {};
    int32_t count = files->read(handle, buffer, sizeof buffer);
    files->close(handle);
    return count < 0 ? "(not read)" : std::string(buffer, static_cast<size_t>(count));
  };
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
  std::string first(100 * 1024, 'a');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(KvUseSignatureDatabase(first.data(), static_cast<uint32_t>(first.size()), nullptr, 0), 1);

  // Named as the engine joins its folder and the file name.
  const std::string engineStyle = beside.string() + "\\ferrunal.dat";
  const std::string climbing = (beside / "sub" / ".." / "ferrunal.dat").string();
  for (const std::string& path : {engineStyle, climbing}) {
    SCOPED_TRACE(path);
    int32_t handle = files->open(path.c_str(), kOpenReadOnly, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(files->length(handle), static_cast<int32_t>(first.size()));
    EXPECT_EQ(files->seek(handle, 0, kSeekEnd), static_cast<int32_t>(first.size()));
    EXPECT_EQ(files->eof(handle), 1);
    char piece[8] = {};
    EXPECT_EQ(files->read(handle, piece, sizeof piece), 0) << "nothing past the end";
    ASSERT_EQ(files->seek(handle, 30000, kSeekSet), 30000);
    EXPECT_EQ(files->tell(handle), 30000);
    EXPECT_EQ(files->write(handle, "x", 1), -1) << "never written";
    EXPECT_EQ(files->setLength(handle, 0), -1);

    const std::string second = "another database";
    ASSERT_EQ(KvUseSignatureDatabase(second.data(), static_cast<uint32_t>(second.size()), nullptr, 0), 1);
    std::string rest(first.size(), '\0');
    EXPECT_EQ(files->read(handle, rest.data(), static_cast<int32_t>(rest.size())),
              static_cast<int32_t>(first.size() - 30000));
    rest.resize(first.size() - 30000);
    EXPECT_EQ(rest, first.substr(30000)) << "the copy it opened, though another was chosen";
    EXPECT_EQ(files->close(handle), 0);

    handle = files->open(path.c_str(), kOpenReadOnly | kOpenFlagAddressableStart, 0);
    ASSERT_GE(handle, 0);
    char opened[32] = {};
    EXPECT_EQ(files->read(handle, opened, sizeof opened), static_cast<int32_t>(second.size()));
    EXPECT_EQ(std::string(opened), second) << "a new handle reads the new choice";
    EXPECT_EQ(files->close(handle), 0);
    ASSERT_EQ(KvUseSignatureDatabase(first.data(), static_cast<uint32_t>(first.size()), nullptr, 0), 1);
  }
  deleteFiles(files);
}

// A database handed over as an open file is copied whole from its start,
// whatever the descriptor's position, into the sealed copy; what is not a
// regular file is refused and the choice made before stays.
TEST(Modules, AChosenDatabaseFileIsCopiedWholeFromItsStart) {
  kv::test::TempDir folder;
  const fs::path beside = kv::image::HostExecutablePath().parent_path();
  const std::string kept = "kept before";
  ASSERT_EQ(KvUseSignatureDatabase(kept.data(), static_cast<uint32_t>(kept.size()), nullptr, 0), 1);
  auto inUse = [&] {
    std::ifstream in(kv::image::SignatureSnapshotFor(beside, "ferrunal.dat"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Larger than one read of the copy's fallback, with a zero byte inside.
  std::string large(200 * 1024, 'x');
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
      ASSERT_EQ(lseek(c.descriptor, c.position, SEEK_SET), c.position);
    }
    char error[256] = {};
    EXPECT_EQ(KvUseSignatureDatabaseFile(c.descriptor, error, sizeof error), c.used ? 1 : 0);
    EXPECT_EQ(error[0] == '\0', c.used) << error;
    if (c.position >= 0) {
      EXPECT_EQ(lseek(c.descriptor, 0, SEEK_CUR), c.position) << "the position is the host's";
    }
    EXPECT_EQ(inUse(), c.expected);
  }
  for (int fd : {pipeEnds[0], pipeEnds[1], largeFile, emptyFile, directory}) close(fd);
}

TEST(Modules, WindowsNamesMapToThisPlatformsFiles) {
  EXPECT_EQ(kv::image::MapLibraryName("OSMERIK.DLL"), "libosmerik.so");
  EXPECT_EQ(kv::image::MapLibraryName("kernel32.dll"), "libwexlund.so");
  EXPECT_EQ(kv::image::MapLibraryName("moltrave2.dll"), "libmoltrave2.so");
  EXPECT_EQ(kv::image::MapLibraryName("other.dll"), "other.dll");
}

}  // namespace
