// Every WormId of the host-offset and prepended-body families, reached the
// way the dispatcher reaches it (its action row, its disinfector, its
// argument form), on a host that kvgen infected the way the worm does: the
// host comes back byte for byte, and the worm alone is deleted with the
// directives called once in full clean and never in file-only clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "clean/dispatch_table.h"
#include "cut_host_samples.h"
#include "disinfect/disinfectors.h"
#include "disinfect/infected_files.h"
#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"
#include "fixtures/memory_files.h"
#include "hidden_host_samples.h"

namespace kv::disinfect {
namespace {

using kv::disinfect::test::g_directiveCalls;
using kv::disinfect::test::TestContext;
using kv::clean::ArgumentForm;
using kv::clean::Cleaner;
using kv::test::MemoryFiles;

constexpr const char* kPath = "C:\\Program Files\\app\\prog.exe";

bool IsCutMember(Cleaner cleaner) {
  return cleaner >= Cleaner::kDisinfectTrailerOffsetById && cleaner <= Cleaner::kDisinfectBodyTextLine;
}

// The context the dispatcher builds for the row's argument form.
DisinfectContext ContextFor(const kv::clean::ActionRow& row, MemoryFiles& files, int32_t wormId, int32_t mode,
                            int32_t* outFlag) {
  return TestContext(files, kPath, wormId, mode, outFlag, row.form == ArgumentForm::kShort);
}

TEST(CutHostSamples, CoverEveryWormIdOfTheFamilies) {
  std::set<int32_t> listed;
  for (const kv::clean::ActionRow& row : kv::clean::ActionRows()) {
    if (row.action != kv::clean::CleanAction::kDisinfectorCall || !IsCutMember(row.cleaner)) continue;
    for (int32_t id = row.first; id <= row.last; ++id) listed.insert(id);
  }
  const std::vector<int32_t> samples = kv::kvgen::CutHostWormIds();
  EXPECT_EQ(std::set<int32_t>(samples.begin(), samples.end()), listed);
  EXPECT_GT(listed.size(), 250u);
}

TEST(CutHostSamples, EveryWormIdRestoresItsHostByteForByte) {
  const std::vector<uint8_t> host = kv::kvgen::KnownProgram(3000);
  for (const int32_t wormId : kv::kvgen::CutHostWormIds()) {
    SCOPED_TRACE("WormId " + std::to_string(wormId));
    const kv::clean::ActionRow& row = kv::clean::LookupAction(wormId);
    const Disinfector disinfector = FindDisinfector(row.cleaner);
    ASSERT_NE(disinfector, nullptr) << "this row has no disinfector";
    const auto sample = kv::kvgen::InfectCutHost(wormId, host);
    ASSERT_TRUE(sample);
    for (const int32_t mode : {0, 1}) {
      MemoryFiles files;
      files.put(kPath, sample->infected);
      g_directiveCalls = 0;
      int32_t outFlag = 7;
      EXPECT_EQ(disinfector(ContextFor(row, files, wormId, mode, &outFlag)), 1);
      EXPECT_EQ(outFlag, 0);
      EXPECT_TRUE(files.content(kPath) == sample->restored) << "mode " << mode;
      EXPECT_EQ(g_directiveCalls, 0);
      EXPECT_EQ(files.openHandles(), 0);
    }
  }
}

TEST(CutHostSamples, EveryPureWormIsDeletedWithItsDirectivesInFullCleanOnly) {
  for (const int32_t wormId : kv::kvgen::CutHostWormIds()) {
    SCOPED_TRACE("WormId " + std::to_string(wormId));
    const kv::clean::ActionRow& row = kv::clean::LookupAction(wormId);
    const Disinfector disinfector = FindDisinfector(row.cleaner);
    ASSERT_NE(disinfector, nullptr);
    const auto sample = kv::kvgen::PureCutWorm(wormId);
    ASSERT_TRUE(sample);
    const bool shortForm = row.form == ArgumentForm::kShort;
    for (const int32_t mode : {0, 1}) {
      MemoryFiles files;
      files.put(kPath, sample->infected);
      g_directiveCalls = 0;
      int32_t outFlag = 0;
      EXPECT_EQ(disinfector(ContextFor(row, files, wormId, mode, &outFlag)), 1);
      EXPECT_FALSE(files.exists(kPath)) << "mode " << mode;
      EXPECT_EQ(g_directiveCalls, mode == 0 && !shortForm ? 1 : 0) << "mode " << mode;
    }
  }
}

TEST(CutHostSamples, AFailedRemovalIsReportedThroughTheMembersChannel) {
  for (const int32_t wormId : kv::kvgen::CutHostWormIds()) {
    SCOPED_TRACE("WormId " + std::to_string(wormId));
    const kv::clean::ActionRow& row = kv::clean::LookupAction(wormId);
    const auto sample = kv::kvgen::PureCutWorm(wormId);
    ASSERT_TRUE(sample);
    MemoryFiles files;
    files.put(kPath, sample->infected);
    files.faults().failRemove = true;
    int32_t outFlag = 0;
    const int32_t result = FindDisinfector(row.cleaner)(ContextFor(row, files, wormId, 1, &outFlag));
    EXPECT_TRUE(files.content(kPath) == sample->infected);
    // The packer's missing tag is the one deletion of these families reported by the result.
    if (row.cleaner == Cleaner::kDisinfectPackerTrailer) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(outFlag, 0);
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(outFlag, 1);
    }
  }
}

// A damaged infection: the file cut short by the last byte of its trailer or
// host. Whatever a member decides, it never reports a repair that leaves
// anything but a part of the original, and a decline leaves the file as it was.
TEST(CutHostSamples, ATruncatedInfectionIsRepairedDeletedOrLeftAlone) {
  const std::vector<uint8_t> host = kv::kvgen::KnownProgram(3000);
  for (const int32_t wormId : kv::kvgen::CutHostWormIds()) {
    SCOPED_TRACE("WormId " + std::to_string(wormId));
    const kv::clean::ActionRow& row = kv::clean::LookupAction(wormId);
    auto infected = kv::kvgen::InfectCutHost(wormId, host)->infected;
    infected.pop_back();
    MemoryFiles files;
    files.put(kPath, infected);
    int32_t outFlag = 0;
    const int32_t result = FindDisinfector(row.cleaner)(ContextFor(row, files, wormId, 1, &outFlag));
    if (!files.exists(kPath)) continue;
    const auto after = files.content(kPath);
    if (result == 0) {
      EXPECT_TRUE(after == infected);
      continue;
    }
    ASSERT_FALSE(after.empty());
    EXPECT_NE(std::search(infected.begin(), infected.end(), after.begin(), after.end()), infected.end());
  }
}

// The sample commands write the files these tests restore, under one option
// name for the WormId (hidden-host keeps its first spelling, --worm).
struct SampleCommand {
  const char* name;
  std::vector<std::string> arguments;  // after the folder
  std::string file;                    // the infected file written
  std::vector<uint8_t> bytes;          // and its bytes
};

TEST(KvgenSampleCommands, WriteTheSamplesTheTestsRestore) {
  const auto cut = kv::kvgen::InfectCutHost(2030, kv::kvgen::KnownProgram(4000));
  const auto hidden = kv::kvgen::InfectHiddenHost(2561, kv::kvgen::DefaultHost(2561));
  const auto pure = kv::kvgen::PureWorm(2409);
  ASSERT_TRUE(cut && hidden && pure);
  const SampleCommand commands[] = {
      {"cut-host --worm-id", {"cut-host", "--worm-id", "2030"}, "CUT2030.EXE", cut->infected},
      {"hidden-host --worm-id", {"hidden-host", "--worm-id", "2561"}, hidden->infectedName, hidden->infected},
      {"hidden-host --worm", {"hidden-host", "--worm", "2561"}, hidden->infectedName, hidden->infected},
      {"hidden-host --pure", {"hidden-host", "--worm-id", "2409", "--pure"}, pure->infectedName, pure->infected},
  };
  for (const SampleCommand& command : commands) {
    SCOPED_TRACE(command.name);
    kv::test::TempDir scratch;
    const std::filesystem::path folder = scratch.path() / "samples";
    std::vector<std::string> arguments = command.arguments;
    arguments.insert(arguments.begin() + 1, folder.string());
    const kv::test::CommandRun run = kv::test::RunProgram("kvgen", arguments, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.hasLine("infected " + command.file)) << run.out;
    const std::string written = kv::test::ReadWholeFile(folder / command.file);
    EXPECT_TRUE(written == std::string(command.bytes.begin(), command.bytes.end()));
  }
}

}  // namespace
}  // namespace kv::disinfect
