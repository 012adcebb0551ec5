// Every WormId of the encoded-host, name-restoring and tail-text families,
// reached through its action row: a host infected by kvgen's sample comes
// back byte for byte under its own name, and the worm alone is deleted with
// the directives in full clean only and a failed removal reported on the
// member's own channel.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "clean/dispatch_table.h"
#include "disinfect/disinfectors.h"
#include "disinfect/infected_files.h"
#include "fixtures/memory_files.h"
#include "hidden_host_samples.h"

namespace kv::disinfect {
namespace {

using kv::disinfect::test::g_directiveCalls;
using kv::disinfect::test::TestContext;
using kv::clean::Cleaner;
using kv::kvgen::InfectedSample;
using kv::test::MemoryFiles;

// Drives each sampled WormId end to end: kvgen builds the infected files, Put lays them out in
// MemoryFiles, and CallRow finds the disinfector through the action table and runs it on the
// infected path. The tests then judge the outcome by the files left, the result, the out-flag, the
// directive count and the open handles. The count is a global shared by all tests, so a test that
// checks it must zero it before the call. A last test compares the sampled WormIds with the action
// table, so that neither list can grow without the other.
constexpr const char* kFolder = "C:\\Docs\\";

std::string At(const std::string& name) { return kFolder + name; }

void Put(MemoryFiles& files, const InfectedSample& sample) {
  files.put(At(sample.infectedName), sample.infected);
  for (const auto& [name, bytes] : sample.companions) files.put(At(name), bytes);
}

// The row's disinfector, called in the row's form the way the dispatcher does.
int32_t CallRow(MemoryFiles& files, int32_t wormId, const std::string& path, int32_t modeFlag, int32_t* outFlag) {
  // The context below is built in the full form, so a row of another form would not match what the
  // dispatcher passes. These two checks do not stop the call; a missing disinfector does, and its
  // -1 equals neither 0 nor 1, the results the tests expect.
  const kv::clean::ActionRow& row = kv::clean::LookupAction(wormId);
  EXPECT_EQ(row.action, kv::clean::CleanAction::kDisinfectorCall) << wormId;
  EXPECT_EQ(row.form, kv::clean::ArgumentForm::kFull) << wormId;
  const Disinfector disinfector = FindDisinfector(row.cleaner);
  if (disinfector == nullptr) {
    ADD_FAILURE() << "WormId " << wormId << " has no disinfector";
    return -1;
  }
  // TestContext refills one static engine context, so the context it returns is good only until
  // the next call and must not be kept.
  return disinfector(TestContext(files, path.c_str(), wormId, modeFlag, outFlag));
}

class HiddenHostSample : public ::testing::TestWithParam<int32_t> {};

TEST_P(HiddenHostSample, RestoresTheHostByteForByte) {
  const int32_t wormId = GetParam();
  const std::optional<InfectedSample> sample = kv::kvgen::InfectHiddenHost(wormId, kv::kvgen::DefaultHost(wormId));
  ASSERT_TRUE(sample);
  // If the two were equal, a disinfector that did nothing would pass the content check below.
  ASSERT_NE(sample->infected, sample->restored);
  MemoryFiles files;
  Put(files, *sample);
  g_directiveCalls = 0;
  // 7 is a value no check expects, so finding 0 afterwards shows that the call itself wrote the
  // flag.
  int32_t outFlag = 7;
  // Mode 0 is the full clean, the only mode in which directives are expected for a deletion, so a
  // count of 0 here shows that a repair does not call them.
  EXPECT_EQ(CallRow(files, wormId, At(sample->infectedName), 0, &outFlag), 1);
  EXPECT_EQ(outFlag, 0);
  EXPECT_EQ(g_directiveCalls, 0);
  ASSERT_TRUE(files.exists(At(sample->restoredName))) << sample->restoredName;
  EXPECT_EQ(files.content(At(sample->restoredName)), sample->restored);
  for (const std::string& name : sample->gone) EXPECT_FALSE(files.exists(At(name))) << name;
  EXPECT_EQ(files.openHandles(), 0);
}

// Members whose failed removal is told by the result rather than the out-flag.
bool ReportsByResult(Cleaner cleaner) {
  // For the members listed, a failed removal gives result 0 and out-flag 0; for the others it
  // gives result 1 and out-flag 1. NameTagTail is left to the default although it also works on a
  // tail.
  switch (cleaner) {
    case Cleaner::kDisinfectTailSizeText:
    case Cleaner::kDisinfectShortTailSizeText:
    case Cleaner::kDisinfectTailDigits:
    case Cleaner::kDisinfectByTagTail:
    case Cleaner::kDisinfectSavedHeadBlock: return true;
    default: return false;
  }
}

TEST_P(HiddenHostSample, DeletesThePureWorm) {
  const int32_t wormId = GetParam();
  const std::optional<InfectedSample> worm = kv::kvgen::PureWorm(wormId);
  ASSERT_TRUE(worm);
  const Cleaner cleaner = kv::clean::LookupAction(wormId).cleaner;
  // This member's worm gives its deletion no directives at all.
  const int fullCleanDirectives = cleaner == Cleaner::kDisinfectTailSizeText ? 0 : 1;
  // Each mode starts from new files, because the first pass deletes the worm.
  for (int32_t modeFlag : {0, 1}) {
    SCOPED_TRACE(modeFlag);
    MemoryFiles files;
    Put(files, *worm);
    g_directiveCalls = 0;
    int32_t outFlag = 7;
    EXPECT_EQ(CallRow(files, wormId, At(worm->infectedName), modeFlag, &outFlag), 1);
    EXPECT_EQ(outFlag, 0);
    EXPECT_FALSE(files.exists(At(worm->infectedName)));
    EXPECT_EQ(g_directiveCalls, modeFlag == 0 ? fullCleanDirectives : 0);
  }
  MemoryFiles files;
  Put(files, *worm);
  files.faults().failRemove = true;
  int32_t outFlag = 7;
  // Mode 1 keeps directives out of this part; only the way the failure is reported matters, and
  // the worm must still be there unchanged.
  const int32_t result = CallRow(files, wormId, At(worm->infectedName), 1, &outFlag);
  EXPECT_TRUE(files.exists(At(worm->infectedName)));
  EXPECT_EQ(files.content(At(worm->infectedName)), worm->infected);
  if (ReportsByResult(cleaner)) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(outFlag, 0);
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(outFlag, 1);
  }
}

TEST_P(HiddenHostSample, AFileThatCannotBeOpenedIsLeftAlone) {
  const int32_t wormId = GetParam();
  MemoryFiles files;
  g_directiveCalls = 0;
  int32_t outFlag = 7;
  EXPECT_EQ(CallRow(files, wormId, At("missing.exe"), 0, &outFlag), 0);
  EXPECT_EQ(outFlag, 0);
  EXPECT_EQ(g_directiveCalls, 0);
  EXPECT_EQ(files.removals(), 0);
}

TEST_P(HiddenHostSample, AnEmptyFileIsNeverReportedCleaned) {
  const int32_t wormId = GetParam();
  MemoryFiles files;
  files.put(At("empty.exe"), {});
  int32_t outFlag = 0;
  const int32_t result = CallRow(files, wormId, At("empty.exe"), 1, &outFlag);
  // Either it declines or it deletes a file that holds no host; it never
  // repairs nothing into something.
  if (files.exists(At("empty.exe"))) {
    // Only a file that is still there ties the result to 0; after a deletion the result is left
    // unchecked.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(files.content(At("empty.exe")).empty());
  }
  EXPECT_EQ(files.openHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryWormId, HiddenHostSample, ::testing::ValuesIn(kv::kvgen::HiddenHostWormIds()),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           // The number keeps test names unique, which gtest requires, so a WormId
                           // listed twice by kvgen would break the suite.
                           return "WormId" + std::to_string(info.param);
                         });

TEST(HiddenHostSamples, CoverEveryRowOfTheThreeFamilies) {
  // This set is kept by hand: a new member of these families must be added here, or its rows are
  // skipped below.
  const std::set<Cleaner> families = {
      Cleaner::kDisinfectTenStepCipherHost, Cleaner::kDisinfectInvertedHost,
      Cleaner::kDisinfectInvertedDataSectionHost, Cleaner::kDisinfectShiftedHeaderHost,
      Cleaner::kDisinfectDecrementedHost, Cleaner::kDisinfectXorPairBlock,
      Cleaner::kDisinfectSingleByteXorHost, Cleaner::kDisinfectSavedHeadBlock,
      Cleaner::kDisinfectKeyedCompanion, Cleaner::kDisinfectDocumentDropperById,
      Cleaner::kDisinfectDocumentDropper, Cleaner::kDisinfectRestoreStoredName,
      Cleaner::kDisinfectRestoreStoredExtension, Cleaner::kDisinfectRestoreMediaExtension,
      Cleaner::kDisinfectEncodedDocument, Cleaner::kDisinfectRestoreDocumentType,
      Cleaner::kDisinfectTailSizeText, Cleaner::kDisinfectShortTailSizeText,
      Cleaner::kDisinfectTailDigits, Cleaner::kDisinfectNameTagTail, Cleaner::kDisinfectByTagTail};
  std::set<int32_t> listed;
  for (const kv::clean::ActionRow& row : kv::clean::ActionRows()) {
    if (families.count(row.cleaner) == 0) continue;
    // Both ends of a row belong to it: first 10 and last 12 would give three WormIds.
    for (int32_t id = row.first; id <= row.last; ++id) listed.insert(id);
  }
  const std::vector<int32_t> sampled = kv::kvgen::HiddenHostWormIds();
  // Comparing sets ignores order and repeats, and fails both for a row without a sample and for a
  // sample without a row.
  EXPECT_EQ(std::set<int32_t>(sampled.begin(), sampled.end()), listed);
}

}  // namespace
}  // namespace kv::disinfect
