// The encoded-host, name-restoring and tail-text WormIds through the C ABI:
// a private copy of libkelvorn.so beside its companions, a signature database
// whose records ask their directives to delete C:\WINDOWS\system32\DROP.DLL,
// and the scan object's clean slot called for a report of each WormId on a
// file that kvgen's sample infected.
#include <gtest/gtest.h>

#include <string>

#include "clean/dispatch_table.h"
#include "fixtures/clean_slot_engine.h"
#include "fixtures/image_builder.h"
#include "hidden_host_samples.h"
#include "structure_host_samples.h"

namespace kv::test {
namespace {

using kv::kvgen::InfectedSample;

constexpr const char* kFolder = "C:\\Docs\\";
constexpr const char* kDrop = kDropFile;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string At(const std::string& name) { return kFolder + name; }

class HiddenHostCleanSlot : public ::testing::TestWithParam<int32_t> {
 protected:
  // An image holding the sample's files and the drop file, opened, with the
  // engine initialised on it.
  void Open(const InfectedSample& sample) {
    image_.file(At(sample.infectedName), Text(sample.infected)).file(kDrop, "x");
    for (const auto& [name, bytes] : sample.companions) image_.file(At(name), Text(bytes));
    ASSERT_TRUE(engine_.Start(image_));
  }

  int32_t Clean(int32_t wormId, const std::string& path, int32_t mode) { return engine_.Clean(wormId, mode, path); }

  ImageBuilder image_;
  CleanSlotEngine engine_;
};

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


// The structure-located WormIds the same way, with kvgen's resource,
// overlay and entry-code samples.
class StructureHostCleanSlot : public HiddenHostCleanSlot {};

TEST_P(StructureHostCleanSlot, RestoresTheHostAndDeletesThePureWorm) {
  const int32_t wormId = GetParam();
  const std::optional<InfectedSample> sample =
      kv::kvgen::InfectStructureHost(wormId, kv::kvgen::DefaultStructureHost(wormId));
  const std::optional<InfectedSample> worm = kv::kvgen::PureStructureWorm(wormId);
  ASSERT_TRUE(sample && worm);
  const std::string onlyWorm = "C:\\Only\\" + worm->infectedName;
  const std::string fullWorm = "C:\\Full\\" + worm->infectedName;
  image_.file(onlyWorm, Text(worm->infected)).file(fullWorm, Text(worm->infected));
  Open(*sample);

  EXPECT_EQ(Clean(wormId, At(sample->infectedName), 0), KV_CLEAN_CLEANED);
  EXPECT_TRUE(image_.read(At(sample->restoredName)) == Text(sample->restored)) << "the host, byte for byte";
  EXPECT_TRUE(image_.exists(kDrop)) << "a repair runs no directives";

  EXPECT_EQ(Clean(wormId, onlyWorm, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image_.exists(onlyWorm));
  EXPECT_TRUE(image_.exists(kDrop)) << "file-only clean runs no directives";

  EXPECT_EQ(Clean(wormId, fullWorm, 0), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image_.exists(fullWorm));
  EXPECT_FALSE(image_.exists(kDrop)) << "the deletion ran the directives";
}

INSTANTIATE_TEST_SUITE_P(EveryMember, StructureHostCleanSlot, ::testing::Values(2083, 2472, 2541, 2395, 2580, 2387, 2315),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "WormId" + std::to_string(info.param);
                         });

// A declined clean of a hostile resource tree is no repair; the slot's own
// removal then takes the file, as for any row whose routine achieved nothing.
TEST_F(HiddenHostCleanSlot, ALoopingResourceTreeIsRemovedByTheSlotNotCut) {
  std::vector<uint8_t> loop(24, 0);
  loop[14] = 1;     // one ID entry
  loop[16] = 1;
  loop[23] = 0x80;  // its subdirectory: the root itself
  InfectedSample sample;
  sample.infectedName = "LOOP.EXE";
  sample.infected = kv::kvgen::WormWithResourceSection(loop, 3);
  Open(sample);
  EXPECT_EQ(Clean(2083, At("LOOP.EXE"), KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_REMOVED_GONE);
  EXPECT_FALSE(image_.exists(At("LOOP.EXE")));
}

}  // namespace
}  // namespace kv::test
