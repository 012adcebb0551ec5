// The encoded-host, name-restoring and tail-text WormIds through the C ABI:
// a private copy of libkelvorn.so beside its companions, a signature database
// whose records ask their directives to delete C:\WINDOWS\system32\DROP.DLL,
// and the scan object's clean slot called for a report of each WormId on a
// file that kvgen's sample infected.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "clean/dispatch_table.h"
#include "fixtures/image_builder.h"
#include "fixtures/sigdb_builder.h"
#include "hidden_host_samples.h"
#include "image/modules.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/scan.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using kv::kvgen::InfectedSample;

constexpr int kRecordCount = 2601;
constexpr const char* kFolder = "C:\\Docs\\";
constexpr const char* kDrop = "C:\\WINDOWS\\system32\\DROP.DLL";

fs::path LibDir() {
  const char* dir = std::getenv("KELVORN_LIB_DIR");
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(KELVORN_LIB_DIR);
}

struct Reporter {
  HostReporter base{};
  DetectionReport current{};

  Reporter() {
    base.currentReport = [](HostReporter* self, DetectionReport** report) -> int32_t {
      *report = &reinterpret_cast<Reporter*>(self)->current;
      return 1;
    };
  }
};

struct Engine {
  int32_t (*libInit)() = nullptr;
  int32_t (*libDeinit)() = nullptr;
  int32_t (*createObject)(WormScanObject**, int32_t) = nullptr;
  int32_t (*deleteObject)(WormScanObject*) = nullptr;
};

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string At(const std::string& name) { return kFolder + name; }

class HiddenHostCleanSlot : public ::testing::TestWithParam<int32_t> {
 protected:
  static void SetUpTestSuite() {
    if (folder_ != nullptr) return;
    static TempDir folder;
    folder_ = &folder;
    for (const char* name : {"libkelvorn.so", "libosmerik.so", "libdravello.so", "libpumerast.so", "libmoltrave2.so"})
      fs::copy_file(LibDir() / name, folder_->path() / name, fs::copy_options::overwrite_existing);
    SigDirectives drop;
    drop.present = 1;
    drop.systemCount = 1;
    drop.systemNames = {"DROP.DLL", "", ""};
    SigDbBuilder builder;
    for (int i = 0; i < kRecordCount; ++i) {
      SigRecord record = SigRecord::Simple("Test." + std::to_string(i), 0x1000 + i, {0x55, 0x8B, 0xEC});
      record.directives = drop;
      builder.Add(record);
    }
    ASSERT_TRUE(WriteBytes((folder_->path() / "ferrunal.dat").string(), builder.Build()));
    void* engine = dlopen((folder_->path() / "libkelvorn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << dlerror();
    engine_.libInit = reinterpret_cast<int32_t (*)()>(dlsym(engine, "LibInit"));
    engine_.libDeinit = reinterpret_cast<int32_t (*)()>(dlsym(engine, "LibDeinit"));
    engine_.createObject = reinterpret_cast<int32_t (*)(WormScanObject**, int32_t)>(dlsym(engine, "CreateWormScanObject"));
    engine_.deleteObject = reinterpret_cast<int32_t (*)(WormScanObject*)>(dlsym(engine, "DeleteWormScanObject"));
    ASSERT_TRUE(engine_.libInit && engine_.libDeinit && engine_.createObject && engine_.deleteObject);
  }

  void TearDown() override {
    if (initialised_) {
      EXPECT_EQ(engine_.libDeinit(), 0);
    }
  }

  // An image holding the sample's files and the drop file, opened, with the
  // engine initialised on it.
  void Open(const InfectedSample& sample) {
    image_.editProfile([&](kv::image::Profile& profile) { profile.hostExecutable = (folder_->path() / "host").string(); });
    kv::image::AllowHostDirectory(folder_->path());
    image_.file(At(sample.infectedName), Text(sample.infected)).file(kDrop, "x");
    for (const auto& [name, bytes] : sample.companions) image_.file(At(name), Text(bytes));
    image_.open();
    ASSERT_EQ(engine_.libInit(), 1);
    initialised_ = true;
  }

  int32_t Clean(int32_t wormId, const std::string& path, int32_t mode) {
    WormScanObject* object = nullptr;
    if (engine_.createObject(&object, 0) != 1) return -1;
    HostContextRecord context{};
    EXPECT_EQ(object->setFile(object, -1, path.c_str(), &context, &context, 0, nullptr), KV_STATUS_DONE);
    Reporter reporter;
    reporter.current.wormId = static_cast<uint16_t>(wormId);
    reporter.current.detectionType = KV_DETECTION_TYPE_WORM;
    const int32_t code = object->clean(object, &reporter.base, mode);
    engine_.deleteObject(object);
    return code;
  }

  static TempDir* folder_;
  static Engine engine_;
  ImageBuilder image_;
  bool initialised_ = false;
};

TempDir* HiddenHostCleanSlot::folder_ = nullptr;
Engine HiddenHostCleanSlot::engine_;

// The sample of the WormId under C:\Docs, its pure worm twice, under
// C:\Only and C:\Full: the host comes back, the worm goes in file-only clean
// with the drop file kept and in full clean after its directives.
TEST_P(HiddenHostCleanSlot, RestoresTheHostAndDeletesThePureWorm) {
  const int32_t wormId = GetParam();
  const std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(wormId, kv::kvgen::DefaultHost(wormId));
  const std::optional<InfectedSample> worm = kv::kvgen::PureWorm(wormId);
  ASSERT_TRUE(sample && worm);
  const std::string onlyWorm = "C:\\Only\\" + worm->infectedName;
  const std::string fullWorm = "C:\\Full\\" + worm->infectedName;
  image_.file(onlyWorm, Text(worm->infected)).file(fullWorm, Text(worm->infected));
  Open(*sample);

  EXPECT_EQ(Clean(wormId, At(sample->infectedName), 0), KV_CLEAN_CLEANED);
  ASSERT_TRUE(image_.exists(At(sample->restoredName))) << sample->restoredName;
  EXPECT_TRUE(image_.read(At(sample->restoredName)) == Text(sample->restored)) << "the host, byte for byte";
  for (const std::string& name : sample->gone) EXPECT_FALSE(image_.exists(At(name))) << name;
  EXPECT_TRUE(image_.exists(kDrop)) << "a repair runs no directives";

  EXPECT_EQ(Clean(wormId, onlyWorm, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image_.exists(onlyWorm));
  EXPECT_TRUE(image_.exists(kDrop)) << "file-only clean runs no directives";

  EXPECT_EQ(Clean(wormId, fullWorm, 0), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image_.exists(fullWorm));
  // One worm's record gives its deletion no directives.
  const bool plain = kv::clean::LookupAction(wormId).cleaner == kv::clean::Cleaner::kDisinfectTailSizeText;
  EXPECT_EQ(image_.exists(kDrop), plain);
}

// One WormId of every member and of every row of the member tables; the
// in-memory test of the samples covers all of them.
INSTANTIATE_TEST_SUITE_P(EveryMember, HiddenHostCleanSlot,
                         ::testing::Values(2561, 2204, 2202, 2284, 2186, 2187, 2280, 2300, 2386, 2500, 2508, 2512,
                                           2296, 2384, 2225, 2528, 2137, 2097, 2160, 2451, 2452, 2454, 2389,
                                           2579, 2582, 2115, 2297, 2409, 2524, 2571),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "WormId" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace kv::test
