// A read that fails proves nothing about a file: for every member of the
// host-offset, prepended-body, encoded-host, name-restoring and tail-text
// families, on kvgen's sample of its worm, each read of the repair in turn
// fails or comes back empty, and the member never deletes the file for it.
#include <gtest/gtest.h>

#include <string>

#include "disinfect/disinfectors.h"
#include "disinfect/infected_files.h"
#include "fixtures/memory_files.h"
#include "member_samples.h"

namespace kv::disinfect::test {
namespace {

constexpr const char* kFolder = "C:\\Docs\\";

int32_t NoDirectives(const kv::engine::EngineContext&, const char*, int32_t) { return 1; }

struct ReadFault {
  const char* name;
  void (*arm)(kv::test::FileFaults& faults, int read);
};

void PrintTo(const ReadFault& fault, std::ostream* out) { *out << fault.name; }

const ReadFault kReadFaults[] = {
    {"failing read", [](kv::test::FileFaults& faults, int read) { faults.failReadAt = read; }},
    {"empty read", [](kv::test::FileFaults& faults, int read) {
       faults.shortReadAt = read;
       faults.shortReadCount = 0;
     }},
};

// The member on the sample, with whatever faults files carries.
int32_t RunMember(const MemberRow& row, const MemberSample& sample, kv::test::MemoryFiles& files, int32_t* outFlag) {
  const std::string path = kFolder + sample.infectedName;
  files.put(path, sample.infected);
  for (const auto& [name, bytes] : sample.companions) files.put(kFolder + name, bytes);
  const bool shortForm = kv::clean::LookupAction(row.wormId).form == kv::clean::ArgumentForm::kShort;
  DisinfectContext context = shortForm ? ShortContext(EngineOver(files), path.c_str(), outFlag)
                                       : FullContext(EngineOver(files), path.c_str(), row.wormId, 1, outFlag);
  context.directives = NoDirectives;
  return FindDisinfector(row.cleaner)(context);
}

class FailedRead : public ::testing::TestWithParam<ReadFault> {};

TEST_P(FailedRead, NeverDeletesTheFile) {
  for (const MemberRow& row : kMemberRows) {
    SCOPED_TRACE(row.name);
    const std::optional<MemberSample> sample = InfectedSampleOf(row.wormId);
    ASSERT_TRUE(sample);
    int reads = 0;
    {
      kv::test::MemoryFiles files;
      int32_t outFlag = 0;
      ASSERT_EQ(RunMember(row, *sample, files, &outFlag), 1);
      reads = files.reads();
    }
    ASSERT_GT(reads, 0);
    for (int read = 1; read <= reads; ++read) {
      SCOPED_TRACE("read " + std::to_string(read));
      kv::test::MemoryFiles files;
      GetParam().arm(files.faults(), read);
      int32_t outFlag = 7;
      const int32_t result = RunMember(row, *sample, files, &outFlag);
      EXPECT_EQ(files.removals(), 0) << "result " << result;
      EXPECT_EQ(outFlag, 0);
      EXPECT_EQ(files.openHandles(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMember, FailedRead, ::testing::ValuesIn(kReadFaults),
                         [](const ::testing::TestParamInfo<ReadFault>& info) {
                           return std::string(info.param.name) == "failing read" ? "FailingRead" : "EmptyRead";
                         });

}  // namespace
}  // namespace kv::disinfect::test
