// The scan road as a host drives it: a private copy of libkelvorn.so and its
// companions beside a generated ferrunal.dat, loaded with dlopen, started
// with LibInit and used only through its exports and the scan object record.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/sigdb_builder.h"
#include "scan_fixture.h"

namespace kv::test {
namespace {

// SetUp patches these bytes in at file offset 0x400. Only the first two, 0x60 0xE8, are needed for
// a match with the Kelvorn.Test.Entry record, so a change to them must be made in both places.
const std::vector<uint8_t> kWormEntry = {0x60, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D};

// Each test gets its own folder, loaded library and scan object, because gtest builds a new
// fixture per test. A detection that removes a file therefore cannot affect the next test.
class HostDrivenScan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"libkelvorn.so", "libosmerik.so", "libdravello.so", "libgorvandt.so", "libwexlund.so"}) {
      std::filesystem::copy_file(LibDir() / name, folder_.path() / name);
    }
    SigDbBuilder database;
    // Both records name offset 0x400. The worm has 0x60 0xE8 there, not 0x90 0x90, so record 0 is
    // passed over and record 1 matches; this is where the expected wormId of 1 comes from.
    database.Add(SigRecord::Simple("Kelvorn.Test.Other", 0x400, {0x90, 0x90}))
        .Add(SigRecord::Simple("Kelvorn.Test.Entry", 0x400, {0x60, 0xE8}));
    ASSERT_TRUE(WriteBytes((folder_.path() / "ferrunal.dat").string(), database.Build()));

    PeLayout library = SimpleProgram();
    library.pe32Plus = true;
    library.library = true;
    image_.file("C:\\WINDOWS\\worm.exe", BuildPeString([] {
                  PeLayout layout = SimpleProgram();
                  layout.patches.push_back(PatchAt(0x400, kWormEntry));
                  return layout;
                }()))
        .file("C:\\WINDOWS\\system32\\helper.dll", BuildPeString(library))
        .file("C:\\notes.txt", "nothing to see");
    image_.open();

    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // the library's symbols out of the global scope, so the exports are reached through dlsym.
    engine_ = dlopen((folder_.path() / "libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine_, nullptr) << dlerror();
    libInit_ = reinterpret_cast<int32_t (*)()>(dlsym(engine_, "LibInit"));
    libDeinit_ = reinterpret_cast<int32_t (*)()>(dlsym(engine_, "LibDeinit"));
    create_ = reinterpret_cast<int32_t (*)(WormScanObject**, int32_t)>(dlsym(engine_, "CreateWormScanObject"));
    delete_ = reinterpret_cast<int32_t (*)(WormScanObject*)>(dlsym(engine_, "DeleteWormScanObject"));
    // dlsym gives null for an absent export, so this must come before the first call through these
    // pointers.
    ASSERT_TRUE(libInit_ && libDeinit_ && create_ && delete_);
    ASSERT_EQ(libInit_(), 1);
    ASSERT_EQ(create_(&object_, 0), 1);
  }

  // gtest runs this even when an ASSERT ended SetUp early, hence the null checks. The order is
  // fixed: the object goes before LibDeinit, and dlclose comes last because the function pointers
  // lead into the library.
  void TearDown() override {
    if (object_ != nullptr) {
      EXPECT_EQ(delete_(object_), 1);
    }
    if (libDeinit_ != nullptr) {
      EXPECT_EQ(libDeinit_(), 0);
    }
    if (engine_ != nullptr) dlclose(engine_);
  }

  // The file is set first, then scanned. setFile is expected to succeed even for a path that does
  // not exist; the open failure comes from scan. EXPECT is used because ASSERT cannot return from
  // a non-void function.
  int32_t Scan(const char* path, int32_t handle = -1) {
    EXPECT_EQ(object_->setFile(object_, handle, path, &context_, &context_, 0, nullptr), KV_STATUS_DONE);
    return object_->scan(object_, path, reporter_.get(), 0);
  }

  TempDir folder_;
  ImageBuilder image_;
  void* engine_ = nullptr;
  int32_t (*libInit_)() = nullptr;
  int32_t (*libDeinit_)() = nullptr;
  int32_t (*create_)(WormScanObject**, int32_t) = nullptr;
  int32_t (*delete_)(WormScanObject*) = nullptr;
  WormScanObject* object_ = nullptr;
  HostContextRecord context_{};
  TestReporter reporter_;
};

TEST_F(HostDrivenScan, DetectsReportsAndDescribesAWorm) {
  EXPECT_EQ(object_->noOp(object_), KV_STATUS_DONE);
  // The image holds this file as C:\WINDOWS\worm.exe, so the lookup must ignore case, while the
  // report and the info must keep the caller's spelling.
  EXPECT_EQ(Scan("C:\\windows\\WORM.EXE"), KV_STATUS_DETECTED);
  ASSERT_EQ(reporter_.reports.size(), 1u);
  EXPECT_EQ(uint16_t{reporter_.reports[0].wormId}, 1);
  EXPECT_EQ(uint16_t{reporter_.reports[0].detectionType}, KV_DETECTION_TYPE_WORM);
  EXPECT_STREQ(reporter_.reports[0].wormName, "Kelvorn.Test.Entry");
  EXPECT_STREQ(reporter_.reports[0].displayName, "C:\\windows\\WORM.EXE");

  DetectionInfo info;
  object_->info(object_, reporter_.get(), &info);
  EXPECT_STREQ(info.path, "C:\\windows\\WORM.EXE");
  EXPECT_EQ(info.fileTypeLetter, 'E');
  EXPECT_EQ(int32_t{info.wormId}, 1);
  EXPECT_EQ(uint16_t{info.detectionType}, 14);
  EXPECT_STREQ(info.tag, "WORMSCAN");

  // WormId 1 takes the default removal: the file goes.
  EXPECT_EQ(object_->clean(object_, reporter_.get(), 0), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image_.exists("C:\\WINDOWS\\worm.exe"));
}

TEST_F(HostDrivenScan, CleanFilesMissingFilesAndNullArguments) {
  EXPECT_EQ(Scan("C:\\notes.txt"), KV_STATUS_CLEAN_FILE);
  EXPECT_EQ(Scan("C:\\WINDOWS\\system32\\helper.dll"), KV_STATUS_CLEAN_FILE);
  EXPECT_EQ(Scan("C:\\missing.exe"), KV_STATUS_OPEN_FAILED);
  EXPECT_EQ(Scan("C:\\..\\..\\etc\\passwd"), KV_STATUS_OPEN_FAILED);
  EXPECT_TRUE(reporter_.reports.empty());
  EXPECT_EQ(object_->scan(object_, nullptr, reporter_.get(), 0), KV_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(object_->setFile(object_, -1, nullptr, &context_, &context_, 0, nullptr), KV_STATUS_NULL_ARGUMENT);
  // Create and delete answer 1 for success and 0 for failure, unlike the KV_STATUS codes of the
  // object's own calls.
  EXPECT_EQ(create_(nullptr, 0), 0);
  EXPECT_EQ(delete_(nullptr), 0);
}

}  // namespace
}  // namespace kv::test
