// Damaged infections on a real system image, through the host kit's file
// access object (the one the engine binds): zero-length, truncated,
// read-only, vanished and sparse files beyond 4 GiB, for every member of the
// host-offset, prepended-body, encoded-host, name-restoring and tail-text
// families. A member either repairs (a non-empty file no larger than the
// infected one), deletes a file that holds no host, or declines with every
// file of the folder as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "disinfect/disinfectors.h"
#include "disinfect/infected_files.h"
#include "fixtures/host_files.h"
#include "kelvorn/companion/runtime.h"
#include "member_samples.h"

namespace kv::disinfect::test {
namespace {

namespace fs = std::filesystem;

// What a folder holds: each file's size, change time and (for files that fit
// a test's memory) bytes.
struct FileState {
  uint64_t size = 0;
  int64_t changed = 0;  // nanoseconds
  Bytes bytes;          // the first kCompared bytes
  bool operator==(const FileState&) const = default;
};
using FolderState = std::map<std::string, FileState>;

constexpr uint64_t kCompared = 2u << 20;

FolderState StateOf(const fs::path& folder) {
  FolderState state;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) != 0) continue;
    FileState file;
    file.size = static_cast<uint64_t>(st.st_size);
    file.changed = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    file.bytes.resize(std::min(file.size, kCompared));
    std::ifstream in(entry.path(), std::ios::binary);
    in.read(reinterpret_cast<char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
    state[entry.path().filename().string()] = std::move(file);
  }
  return state;
}

enum class Expect : uint8_t {
  kAnyRule,           // repaired, deleted or declined, by the rules
  kNoRepair,          // deleted or declined
  kDeclined,          // declined, nothing touched
  kReadOnlyRule,      // restored when the member clears read-only first, else declined
};

struct Damage {
  const char* name;
  // Lays the damaged infection of sample out at host path file (its folder
  // exists); the companions are written already.
  std::function<void(const fs::path& file, MemberSample& sample, kv::test::ImageBuilder& image,
                     const std::string& windowsPath)>
      lay;
  Expect expect;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

void Write(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const Damage kDamages[] = {
    {"zero-length file",
     [](const fs::path& file, MemberSample& sample, kv::test::ImageBuilder&, const std::string&) {
       sample.infected.clear();
       Write(file, sample.infected);
     },
     Expect::kNoRepair},
    {"truncated by its last byte",
     [](const fs::path& file, MemberSample& sample, kv::test::ImageBuilder&, const std::string&) {
       sample.infected.pop_back();
       Write(file, sample.infected);
     },
     Expect::kAnyRule},
    {"cut to three quarters",
     [](const fs::path& file, MemberSample& sample, kv::test::ImageBuilder&, const std::string&) {
       sample.infected.resize(sample.infected.size() * 3 / 4);
       Write(file, sample.infected);
     },
     Expect::kAnyRule},
    {"cut in half",
     [](const fs::path& file, MemberSample& sample, kv::test::ImageBuilder&, const std::string&) {
       sample.infected.resize(sample.infected.size() / 2);
       Write(file, sample.infected);
     },
     Expect::kAnyRule},
    {"read-only",
     [](const fs::path&, MemberSample& sample, kv::test::ImageBuilder& image, const std::string& path) {
       image.file(path, std::string(sample.infected.begin(), sample.infected.end()), kAttrReadOnly);
     },
     Expect::kReadOnlyRule},
    {"vanished before the clean", [](const fs::path&, MemberSample&, kv::test::ImageBuilder&, const std::string&) {},
     Expect::kDeclined},
    {"sparse beyond 4 GiB",
     [](const fs::path& file, MemberSample& sample, kv::test::ImageBuilder&, const std::string&) {
       Write(file, sample.infected);
       fs::resize_file(file, (uint64_t{4} << 30) + 4096 + sample.infected.size());
     },
     Expect::kDeclined},
};

class DamagedOnImage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedOnImage, EveryMemberRepairsDeletesOrLeavesEveryByte) {
  const Damage& damage = GetParam();
  kv::test::HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  kv::engine::EngineContext engine{};
  engine.files = host.object();
  for (const MemberRow& row : kMemberRows) {
    SCOPED_TRACE(row.name);
    std::optional<MemberSample> sample = InfectedSampleOf(row.wormId);
    ASSERT_TRUE(sample);
    const std::string folder = "C:\\M" + std::to_string(row.wormId);
    const std::string path = folder + "\\" + sample->infectedName;
    host.image().directory(folder);
    for (const auto& [name, bytes] : sample->companions)
      host.image().file(folder + "\\" + name, std::string(bytes.begin(), bytes.end()));
    const fs::path hostFolder = host.image().hostPath(folder);
    damage.lay(hostFolder / sample->infectedName, *sample, host.image(), path);
    const FolderState before = StateOf(hostFolder);

    g_directiveCalls = 0;
    int32_t outFlag = 7;
    const kv::clean::ActionRow& action = kv::clean::LookupAction(row.wormId);
    DisinfectContext context = action.form == kv::clean::ArgumentForm::kShort
                                   ? ShortContext(engine, path.c_str(), &outFlag)
                                   : FullContext(engine, path.c_str(), row.wormId, 0, &outFlag);
    context.directives = CountDirectives;
    const int32_t result = FindDisinfector(row.cleaner)(context);

    const FolderState after = StateOf(hostFolder);
    const bool infectedGone = after.count(sample->infectedName) == 0 && before.count(sample->infectedName) != 0;
    EXPECT_EQ(outFlag, 0);
    EXPECT_TRUE(result == 0 || result == 1) << result;
    EXPECT_TRUE(g_directiveCalls == 0 || infectedGone) << "directives only before a deletion";
    EXPECT_LE(g_directiveCalls, 1);
    if (result == 0) {
      EXPECT_TRUE(after == before) << "declined: every file of the folder as it was";
    }
    switch (damage.expect) {
      case Expect::kDeclined:
        EXPECT_EQ(result, 0);
        break;
      case Expect::kReadOnlyRule:
        EXPECT_EQ(result, row.clearsReadOnly ? 1 : 0);
        if (row.clearsReadOnly) {
          ASSERT_TRUE(after.count(sample->restoredName)) << sample->restoredName;
          EXPECT_TRUE(after.at(sample->restoredName).bytes == sample->restored) << "restored byte for byte";
        }
        break;
      case Expect::kNoRepair:
        EXPECT_TRUE(result == 0 || infectedGone) << "nothing can be repaired out of it";
        break;
      case Expect::kAnyRule:
        break;
    }
    if (result == 1 && !infectedGone) {
      // Repaired: whatever the member wrote is a non-empty file no larger
      // than the infected one.
      for (const auto& [name, state] : after) {
        const auto old = before.find(name);
        if (old != before.end() && old->second == state) continue;
        EXPECT_GT(state.size, 0u) << name;
        EXPECT_LE(state.size, sample->infected.size()) << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMember, DamagedOnImage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
}  // namespace kv::disinfect::test
