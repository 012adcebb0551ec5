// Every member of the host-offset, prepended-body, encoded-host,
// name-restoring and tail-text families through the C ABI: the private
// engine on an image, the scan object's clean slot called with the WormId's
// report on files that kvgen infected. Every WormId the action table gives a
// member comes back byte for byte (renamed where the worm renamed it); the
// pure worm goes, with its directives in full clean only; a removal that
// fails is told on the member's own channel and leaves every byte.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fixtures/clean_slot_engine.h"
#include "fixtures/image_builder.h"
#include "member_samples.h"

namespace kv::disinfect::test {
namespace {

namespace fs = std::filesystem;
using kv::test::CleanSlotEngine;
using kv::test::ImageBuilder;
using kv::test::kDropFile;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The folder C:\<name>\ of the image, the sample's files written into it.
std::string PutSample(ImageBuilder& image, const std::string& folder, const MemberSample& sample) {
  image.file(folder + sample.infectedName, Text(sample.infected));
  for (const auto& [name, bytes] : sample.companions) image.file(folder + name, Text(bytes));
  return folder + sample.infectedName;
}

// The repair's result in the folder, byte for byte.
void ExpectRestored(ImageBuilder& image, const std::string& folder, const MemberSample& sample) {
  ASSERT_TRUE(image.exists(folder + sample.restoredName)) << sample.restoredName;
  EXPECT_TRUE(image.read(folder + sample.restoredName) == Text(sample.restored)) << "the host, byte for byte";
  for (const std::string& name : sample.gone) EXPECT_FALSE(image.exists(folder + name)) << name;
}

// A folder whose entries can be neither removed nor renamed: the immutable
// flag (which binds root too), else no write permission. locked() is false
// when the file system allows neither.
class LockedFolder {
 public:
  explicit LockedFolder(fs::path folder) : folder_(std::move(folder)) {
    const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        const int locked = flags | FS_IMMUTABLE_FL;
        immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &locked) == 0;
      }
      close(fd);
    }
    if (!immutable_) chmod(folder_.c_str(), 0555);
    const fs::path probe = folder_ / "probe";
    const int created = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
    locked_ = created < 0;
    if (created >= 0) {
      close(created);
      unlink(probe.c_str());
    }
  }
  ~LockedFolder() {
    if (immutable_) {
      const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) close(fd);
    }
    chmod(folder_.c_str(), 0755);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  bool locked() const { return locked_; }

 private:
  fs::path folder_;
  bool immutable_ = false;
  bool locked_ = false;
};

class MemberThroughTheCleanSlot : public ::testing::TestWithParam<MemberRow> {
 protected:
  void SetUp() override { image_.file(kDropFile, "x"); }

  void Start() { ASSERT_TRUE(engine_.Start(image_)); }

  ImageBuilder image_;
  CleanSlotEngine engine_;
};

// The WormIds of a member, a few dozen at a time so that each test stays short.
struct WormIdShard {
  const MemberRow* row;
  std::vector<int32_t> wormIds;
  std::string name;
};

void PrintTo(const WormIdShard& shard, std::ostream* out) { *out << shard.name; }

std::vector<WormIdShard> Shards() {
  constexpr size_t kPerShard = 24;
  std::vector<WormIdShard> shards;
  for (const MemberRow& row : kMemberRows) {
    const std::vector<int32_t> ids = WormIdsOf(row.cleaner);
    for (size_t first = 0; first < ids.size() || first == 0; first += kPerShard) {
      const size_t last = std::min(ids.size(), first + kPerShard);
      std::string name = row.name;
      // GCC 12 at -O3 sees an overlap inside std::string's insert that
      // cannot happen: its false -Wrestrict, silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      if (ids.size() > kPerShard) name += "_" + std::to_string(first / kPerShard + 1);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      shards.push_back({&row, std::vector<int32_t>(ids.begin() + first, ids.begin() + last), name});
    }
  }
  return shards;
}

class EveryWormIdThroughTheCleanSlot : public ::testing::TestWithParam<WormIdShard> {
 protected:
  ImageBuilder image_;
  CleanSlotEngine engine_;
};

TEST_P(EveryWormIdThroughTheCleanSlot, RestoresTheHostByteForByte) {
  const MemberRow& row = *GetParam().row;
  ASSERT_FALSE(GetParam().wormIds.empty());
  image_.file(kDropFile, "x");
  ASSERT_TRUE(engine_.Start(image_));
  for (const int32_t wormId : GetParam().wormIds) {
    SCOPED_TRACE("WormId " + std::to_string(wormId));
    const std::optional<MemberSample> sample = InfectedSampleOf(wormId);
    ASSERT_TRUE(sample);
    ASSERT_NE(sample->infected, sample->restored);
    const std::string folder = "C:\\Sweep" + std::to_string(wormId) + "\\";
    const std::string path = PutSample(image_, folder, *sample);
    // Full clean for the row's own WormId, file-only clean for the others.
    const int32_t mode = wormId == row.wormId ? 0 : KV_CLEAN_MODE_FILE_ONLY;
    EXPECT_EQ(engine_.Clean(wormId, mode, path), KV_CLEAN_CLEANED);
    ExpectRestored(image_, folder, *sample);
    EXPECT_TRUE(image_.exists(kDropFile)) << "a repair runs no directives";
    std::error_code ignored;
    fs::remove_all(image_.hostPath(folder), ignored);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMember, EveryWormIdThroughTheCleanSlot, ::testing::ValuesIn(Shards()),
                         [](const ::testing::TestParamInfo<WormIdShard>& info) { return info.param.name; });

TEST_P(MemberThroughTheCleanSlot, DeletesThePureWormWithItsDirectivesInFullCleanOnly) {
  const MemberRow& row = GetParam();
  const std::optional<MemberSample> worm = PureWormOf(row.wormId);
  ASSERT_TRUE(worm);
  const std::string onlyWorm = PutSample(image_, "C:\\Only\\", *worm);
  const std::string fullWorm = PutSample(image_, "C:\\Full\\", *worm);
  Start();

  // A file that vanished after the scan: nothing achieved, no directives.
  EXPECT_EQ(engine_.Clean(row.wormId, 0, "C:\\Gone\\" + worm->infectedName), KV_CLEAN_NOTHING);
  EXPECT_TRUE(image_.exists(kDropFile)) << "no directives for a file that is not there";

  EXPECT_EQ(engine_.Clean(row.wormId, KV_CLEAN_MODE_FILE_ONLY, onlyWorm), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image_.exists(onlyWorm));
  EXPECT_TRUE(image_.exists(kDropFile)) << "file-only clean runs no directives";

  EXPECT_EQ(engine_.Clean(row.wormId, 0, fullWorm), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image_.exists(fullWorm));
  EXPECT_EQ(image_.exists(kDropFile), !row.pureWormDirectives) << "full clean runs the directives first";
}

// The pure worm in a folder nothing can be removed from: the member reports
// the failed removal on its channel. By the out-flag the clean says removed
// or given up (2000); by the result it achieved nothing, and the slot's own
// removal fails too (1998). The file keeps every byte either way.
TEST_P(MemberThroughTheCleanSlot, TellsAFailedRemovalOnItsOwnChannel) {
  const MemberRow& row = GetParam();
  const std::optional<MemberSample> worm = PureWormOf(row.wormId);
  ASSERT_TRUE(worm);
  const std::string path = PutSample(image_, "C:\\Locked\\", *worm);
  Start();
  LockedFolder locked(image_.hostPath("C:\\Locked"));
  if (!locked.locked()) GTEST_SKIP() << "this file system lets every process remove files";
  const int32_t code = engine_.Clean(row.wormId, KV_CLEAN_MODE_FILE_ONLY, path);
  EXPECT_EQ(code, row.pureWormRemoval == Channel::kOutFlag ? KV_CLEAN_REMOVED : KV_CLEAN_NOTHING);
  EXPECT_TRUE(image_.read(path) == Text(worm->infected)) << "every byte kept";
}

INSTANTIATE_TEST_SUITE_P(EveryMember, MemberThroughTheCleanSlot, ::testing::ValuesIn(kMemberRows),
                         [](const ::testing::TestParamInfo<MemberRow>& info) { return std::string(info.param.name); });

// A document dropper's copy beside the victim it was made from: only the
// copy goes (cleaned), and when it cannot be removed the member says so by
// its result, the slot's own removal fails too, and both files keep every
// byte.
TEST(DocumentDropperThroughTheCleanSlot, RemovesOnlyTheCopyBesideItsVictim) {
  for (const int32_t wormId : {2137, 2225}) {
    SCOPED_TRACE("WormId " + std::to_string(wormId));
    const std::optional<MemberSample> sample = InfectedSampleOf(wormId);
    ASSERT_TRUE(sample);
    ImageBuilder image;
    CleanSlotEngine engine;
    image.file(kDropFile, "x");
    for (const std::string folder : {"C:\\Free\\", "C:\\Locked\\"}) {
      PutSample(image, folder, *sample);
      image.file(folder + sample->restoredName, Text(sample->restored));
    }
    ASSERT_TRUE(engine.Start(image));
    EXPECT_EQ(engine.Clean(wormId, KV_CLEAN_MODE_FILE_ONLY, "C:\\Free\\" + sample->infectedName), KV_CLEAN_CLEANED);
    EXPECT_FALSE(image.exists("C:\\Free\\" + sample->infectedName));
    EXPECT_TRUE(image.read("C:\\Free\\" + sample->restoredName) == Text(sample->restored)) << "the victim as it was";

    LockedFolder locked(image.hostPath("C:\\Locked"));
    if (!locked.locked()) GTEST_SKIP() << "this file system lets every process remove files";
    EXPECT_EQ(engine.Clean(wormId, KV_CLEAN_MODE_FILE_ONLY, "C:\\Locked\\" + sample->infectedName), KV_CLEAN_NOTHING);
    EXPECT_TRUE(image.read("C:\\Locked\\" + sample->infectedName) == Text(sample->infected));
    EXPECT_TRUE(image.read("C:\\Locked\\" + sample->restoredName) == Text(sample->restored));
  }
}

// The table names every member of the five families once, each with a
// WormId of its own, and those are all the disinfectors these families
// serve in the action table.
TEST(MemberRows, NameEveryMemberOfTheFamiliesOnce) {
  std::set<Cleaner> listed;
  for (const MemberRow& row : kMemberRows) {
    EXPECT_TRUE(listed.insert(row.cleaner).second) << row.name;
    EXPECT_EQ(kv::clean::LookupAction(row.wormId).cleaner, row.cleaner) << row.name << ": a WormId of its own";
  }
  EXPECT_EQ(listed.size(), 42u);
  std::set<Cleaner> sampled;
  for (const int32_t id : kv::kvgen::CutHostWormIds()) sampled.insert(kv::clean::LookupAction(id).cleaner);
  for (const int32_t id : kv::kvgen::HiddenHostWormIds()) sampled.insert(kv::clean::LookupAction(id).cleaner);
  EXPECT_EQ(sampled, listed);
}

}  // namespace
}  // namespace kv::disinfect::test
