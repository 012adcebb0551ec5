// Confinement: a hostile image (devices, FIFOs and sockets where a repair
// writes, hard and symbolic links to outside files, drive folders that lead
// out, links planted in the quarantine) never gets a byte or a mode bit
// changed outside it. Each row of the corpus is replayed against the
// companion libraries; the outside canary must come through unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "companions.h"
#include "fixtures/hostile_images.h"
#include "fixtures/image_builder.h"
#include "image/paths.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/journal.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a deleted canary fails the comparison with
// kCanaryBytes just as a changed one does.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Each row of the corpus becomes a test of its own, with its own image and its own outside folder.
class HostileImageTest : public ::testing::TestWithParam<HostileImage> {};

// A row takes one of two ways: the image is refused at open and the attack is not run, or it opens
// and the attack runs through the library exports. Both ways end in the same check of the canary.
TEST_P(HostileImageTest, OutsideCanaryComesThroughUnchanged) {
  const HostileImage& row = GetParam();
  if (row.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root (mknod)";
  TempDir outsideFolder;
  Outside outside{outsideFolder.path(), outsideFolder.path() / "canary.txt"};
  {
    // The inner block closes the stream, so the bytes are in the file before its mode is set and
    // before anything is planted.
    std::ofstream out(outside.canary, std::ios::binary);
    out << kCanaryBytes;
  }
  ASSERT_EQ(chmod(outside.canary.c_str(), kCanaryMode), 0);

  ImageBuilder image;
  // Planting comes before the open, so the checks made at open already meet the hostile content.
  row.plant(image, outside);
  char error[512] = {};
  int32_t opened = KvOpenImage(image.directory().c_str(), error, sizeof error);
  if (row.refusedBecause) {
    EXPECT_EQ(opened, 0) << "the image must be refused at open";
    EXPECT_NE(std::string(error).find(row.refusedBecause), std::string::npos) << error;
  } else {
    ASSERT_EQ(opened, 1) << error;
    HostKitCalls calls;
    calls.imageDirectory = image.directory();
    auto createFiles = Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
    auto deleteFiles = Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
    calls.createJournal = Export<CreateRMDInfoObjectProc>("libpumerast.so", "CreateRMDInfoObject");
    calls.deleteJournal = Export<DeleteRMDInfoObjectProc>("libpumerast.so", "DeleteRMDInfoObject");
    calls.setFileAttributes = Export<decltype(calls.setFileAttributes)>("libwexlund.so", "wxSetFileAttributes");
    calls.chmod = Export<decltype(calls.chmod)>("libwexlund.so", "_chmod");
    calls.writeProfileString =
        Export<decltype(calls.writeProfileString)>("libwexlund.so", "WritePrivateProfileString");
    ASSERT_NE(createFiles(&calls.files), 0);
    // The file object must exist for the whole attack, which reaches it through calls.files. It is
    // deleted while the image is still open.
    row.attack(calls, outside);
    deleteFiles(calls.files);
  }
  // Runs on both ways, so the next row doesn't start with this row's image open.
  KvCloseImage();

  EXPECT_EQ(ReadAll(outside.canary), kCanaryBytes);
  struct stat st;
  // lstat does not follow links, so a canary replaced by a link to a file with the same bytes
  // still fails the S_ISREG check.
  ASSERT_EQ(lstat(outside.canary.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so a change to any of those is seen too.
  EXPECT_EQ(st.st_mode & 07777, kCanaryMode);
  // The canary is the one entry expected. The iterator leaves out "." and "..", so a second entry
  // is something the attack made.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(outside.folder)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "nothing new appears outside the image";
}

std::string RowName(const ::testing::TestParamInfo<HostileImage>& info) {
  std::string name;
  // GoogleTest takes only letters, digits and underscores in these names, so "a link-out" becomes
  // "a_link_out". Names that differ only in punctuation would become equal, and duplicates are not
  // accepted. The cast is needed because isalnum is undefined for negative char values.
  for (const char* c = info.param.name; *c; ++c) name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileImageTest, ::testing::ValuesIn(HostileImageCorpus()), RowName);

// A hard-linked file is still cleaned: the change lands on a file of its own.
TEST(HardLinkedFile, IsCleanedUnderItsOwnNameOnly) {
  TempDir outside;
  fs::path canary = outside.path() / "canary.txt";
  {
    std::ofstream out(canary, std::ios::binary);
    out << kCanaryBytes;
  }
  ImageBuilder image;
  // Both names now stand for one file with a link count of 2, so a write through the image's name
  // would change the canary as well.
  ASSERT_EQ(link(canary.c_str(), image.hostPath("C:\\WINDOWS\\worm.exe").c_str()), 0);
  image.open();
  auto createFiles = Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
  auto deleteFiles = Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
  FileWrapObject* files = nullptr;
  ASSERT_NE(createFiles(&files), 0);
  // Opening for writing is where the two names must part. The reads below show that the content
  // was carried over.
  int32_t handle = files->open("C:\\WINDOWS\\worm.exe", kOpenReadWrite, 0);
  ASSERT_GE(handle, 0);
  char head[7] = {};
  EXPECT_EQ(files->read(handle, head, 7), 7) << "the new file starts with the old bytes";
  EXPECT_EQ(std::string(head, 7), std::string(kCanaryBytes, 7));
  // Cuts the file to 3 bytes. On a file still shared with the canary this would shorten both.
  EXPECT_EQ(files->setLength(handle, 3), 0);
  files->close(handle);
  deleteFiles(files);
  EXPECT_EQ(image.read("C:\\WINDOWS\\worm.exe"), std::string(kCanaryBytes, 3));
  EXPECT_EQ(ReadAll(canary), kCanaryBytes);
  struct stat st;
  ASSERT_EQ(stat(image.hostPath("C:\\WINDOWS\\worm.exe").c_str(), &st), 0);
  // The count was 2 after link(); 1 shows that the image's name now has a file of its own.
  EXPECT_EQ(st.st_nlink, 1u);
}

// Links that loop inside the image are named as a loop, not as a way out.
TEST(LinkLoop, IsReportedAsALoop) {
  ImageBuilder image;
  // Each link names the other, so following either one never reaches a file. The cases meet the
  // loop both as the last part of a path and as a folder on the way.
  image.symlink("C:\\loop1", "loop2").symlink("C:\\loop2", "loop1");
  image.symlink("C:\\out", "/etc");
  image.open();
  const struct {
    const char* name;
    const char* path;
    kv::image::PathStatus expected;
  } cases[] = {
      {"a loop as the file", "C:\\loop1", kv::image::PathStatus::kLinkLoop},
      {"a loop on the way", "C:\\loop2\\x.exe", kv::image::PathStatus::kLinkLoop},
      {"a link out", "C:\\out\\passwd", kv::image::PathStatus::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::image::ResolvedPath resolved;
    std::string why;
    // ResolvePath works on the image that is open now, so image.open() has to come before this
    // loop.
    EXPECT_EQ(kv::image::ResolvePath(*kv::image::Current(), c.path, kv::image::Resolve::kExisting, resolved, &why),
              c.expected)
        << why;
  }
}

}  // namespace
}  // namespace kv::test
