// The disinfector frame: one outcome of a technique turned into the result
// and the out-flag, the handle closed on every path, and the one deletion
// with its directives rule.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "disinfect/frame.h"
#include "disinfect/infected_files.h"
#include "fixtures/host_files.h"
#include "fixtures/memory_files.h"

namespace kv::disinfect {
namespace {

using kv::disinfect::test::CountDirectives;
using kv::disinfect::test::g_directiveCalls;
using kv::test::MemoryFiles;

constexpr const char* kPath = "C:\\infected.exe";

// The fields from outcome to removalFails set up the run, and the last four are what must be seen
// after it. The value of modeFlag reaches the frame only through the full form, since ShortContext
// takes no mode.
struct FrameCase {
  const char* name;
  Outcome outcome;
  FailedRemoval removal;
  int32_t modeFlag;
  bool shortForm;
  bool removalFails;
  int32_t result;
  int32_t outFlag;
  bool fileRemains;
  int directiveCalls;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class Frame : public ::testing::TestWithParam<FrameCase> {};

// The technique here only records the length and returns the row's outcome, so the result, the
// out-flag, the removal and the directive calls all come from RunDisinfector itself.
TEST_P(Frame, TurnsTheOutcomeIntoResultAndOutFlag) {
  const FrameCase& c = GetParam();
  MemoryFiles files;
  files.put(kPath, {'M', 'Z', 1, 2, 3});
  files.faults().failRemove = c.removalFails;
  g_directiveCalls = 0;
  int32_t outFlag = 7;  // the frame clears it on entry
  kv::engine::EngineContext engine{};
  engine.files = files.object();
  DisinfectContext context = c.shortForm ? ShortContext(engine, kPath, &outFlag)
                                         : FullContext(engine, kPath, 2100, c.modeFlag, &outFlag);
  // The short-form row gets the counter too, so its count of zero shows the frame holding back and
  // not a missing callback.
  context.directives = CountDirectives;
  // No file has the length -1, so the later check for 5, the size of the bytes put above, also
  // proves that the technique ran.
  int32_t seenLength = -1;
  const int32_t result = RunDisinfector(context, FrameRules{false, c.removal}, [&](int32_t handle, int32_t length) {
    seenLength = length;
    EXPECT_NE(handle, -1);
    EXPECT_EQ(files.openHandles(), 1);
    return c.outcome;
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(outFlag, c.outFlag);
  EXPECT_EQ(files.exists(kPath), c.fileRemains);
  EXPECT_EQ(g_directiveCalls, c.directiveCalls);
  EXPECT_EQ(seenLength, 5);
  EXPECT_EQ(files.openHandles(), 0) << "the handle is closed on every path";
}

constexpr auto kOut = FailedRemoval::kOutFlag;
constexpr auto kRes = FailedRemoval::kResult;

// The two failed removals differ in where the failure shows: under kOut the result stays 1 and the
// out-flag becomes 1, under kRes the result is 0 and the out-flag stays 0. With mode 0 the
// directives run once even if the file could not be removed.
INSTANTIATE_TEST_SUITE_P(
    Disinfectors, Frame,
    ::testing::Values(
        FrameCase{"repaired", Outcome::kRepaired, kOut, 0, false, false, 1, 0, true, 0},
        FrameCase{"declined", Outcome::kDeclined, kOut, 0, false, false, 0, 0, true, 0},
        FrameCase{"deleted in full clean calls the directives once", Outcome::kDelete, kOut, 0, false, false, 1, 0,
                  false, 1},
        FrameCase{"deleted in file-only clean skips the directives", Outcome::kDelete, kOut, 1, false, false, 1, 0,
                  false, 0},
        FrameCase{"failed removal by the out-flag", Outcome::kDelete, kOut, 1, false, true, 1, 1, true, 0},
        FrameCase{"failed removal by the result", Outcome::kDelete, kRes, 0, false, true, 0, 0, true, 1},
        FrameCase{"removal reported by the result", Outcome::kDelete, kRes, 1, false, false, 1, 0, false, 0},
        FrameCase{"short form never calls the directives", Outcome::kDelete, kOut, 0, true, false, 1, 0, false, 0}),
    [](const ::testing::TestParamInfo<FrameCase>& info) {
      // Googletest takes only letters, digits and underscores in these names, so "failed removal
      // by the out-flag" becomes "failed_removal_by_the_out_flag". Two rows must not end up with
      // the same name. The cast is needed because isalnum is undefined for negative char values.
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// The out-flag starts at 1 so that the 0 at the end shows it cleared even when the open fails. The
// technique would ask for a deletion, so running it by mistake would show in ran.
TEST(Frame, AFileThatCannotBeOpenedIsLeftAlone) {
  MemoryFiles files;
  g_directiveCalls = 0;
  int32_t outFlag = 1;
  kv::engine::EngineContext engine{};
  engine.files = files.object();
  DisinfectContext context = FullContext(engine, "C:\\missing.exe", 2100, 0, &outFlag);
  context.directives = CountDirectives;
  bool ran = false;
  const int32_t result = RunDisinfector(context, FrameRules{true, FailedRemoval::kOutFlag}, [&](int32_t, int32_t) {
    ran = true;
    return Outcome::kDelete;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(outFlag, 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(files.removals(), 0);
  EXPECT_EQ(g_directiveCalls, 0);
}

// Windows refuses to delete a file while its read-only attribute is set, so a removal that ignored
// the attribute would fail there. The file must be gone and the out-flag clear.
TEST(Frame, DeletesThroughTheHostKitAReadOnlyFile) {
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  host.image().file("C:\\WINDOWS\\worm.exe", "MZworm", 0x1 | 0x2);  // read-only, hidden
  int32_t outFlag = 0;
  kv::engine::EngineContext engine{};
  engine.files = host.object();
  DisinfectContext context = ShortContext(engine, "C:\\WINDOWS\\worm.exe", &outFlag);
  const int32_t result = RunDisinfector(context, FrameRules{true, FailedRemoval::kOutFlag},
                                        [](int32_t, int32_t) { return Outcome::kDelete; });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(outFlag, 0);
  EXPECT_FALSE(host.image().exists("C:\\WINDOWS\\worm.exe"));
}

}  // namespace
}  // namespace kv::disinfect
