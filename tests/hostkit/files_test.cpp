// The file access object and the runtime's file calls over an image, through
// the C exports the engine binds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companions.h"
#include "fixtures/image_builder.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/runtime.h"

namespace {

using kv::test::Export;
namespace fs = std::filesystem;

// Every test starts from a fresh image holding three known files and a file object that the
// exported create call hands out. The tests go through that object and look at the result through
// builder_, which reads the host side without it. Tests may add files through builder_ after
// SetUp, and several do so before they open them.
class FilesTest : public ::testing::Test {
 protected:
  // The create export fills fw_ and returns nonzero on success. deleteObject_ is fetched before
  // the assertion because TearDown runs even when SetUp fails, and it would otherwise call through
  // a null pointer.
  void SetUp() override {
    auto create = Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
    deleteObject_ = Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
    ASSERT_NE(create(&fw_), 0);
    // The twenty bytes of data.bin each name their own offset: '0' is at 0, 'a' at 10 and 'j' at
    // 19. A wrong position therefore shows in the text read back, not only in the count.
    builder_.file("C:\\WINDOWS\\data.bin", std::string("0123456789abcdefghij"))
        .file("C:\\WINDOWS\\locked.exe", "MZ", kAttrReadOnly | kAttrHidden | kAttrSystem)
        .file("C:\\WINDOWS\\plain.txt", "plain");
    builder_.open();
  }
  void TearDown() override { deleteObject_(fw_); }

  kv::test::ImageBuilder builder_;
  FileWrapObject* fw_ = nullptr;
  DeleteFileWrapObjectProc deleteObject_ = nullptr;
};

// One handle is taken through its whole life, each step starting from the position the last one
// left, so the order of the calls matters.
TEST_F(FilesTest, ReadsSeeksAndTellsThroughTheBuffer) {
  int32_t h = fw_->open("c:\\windows\\DATA.BIN", kOpenReadOnly, 0);
  // Handles start at 3, as in the C runtime, where 0 to 2 belong to the standard streams.
  ASSERT_GE(h, 3);
  char buffer[32] = {};
  EXPECT_EQ(fw_->read(h, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(fw_->tell(h), 4);
  // Counting from the end, 20 - 3 = 17. The ten bytes asked for next meet only the three at
  // offsets 17 to 19.
  EXPECT_EQ(fw_->seek(h, -3, kSeekEnd), 17);
  EXPECT_EQ(fw_->read(h, buffer, 10), 3) << "short at the end of the file";
  EXPECT_EQ(std::string(buffer, 3), "hij");
  EXPECT_EQ(fw_->eof(h), 1);
  // At the end a read gives 0, not -1, so a caller can tell the end of the file from a failure.
  EXPECT_EQ(fw_->read(h, buffer, 10), 0);
  EXPECT_EQ(fw_->seek(h, 10, kSeekSet), 10);
  // A relative seek counts from the position the caller sees, 10, and not from wherever buffering
  // has left the host file. 10 + 2 = 12, where "cd" begins.
  EXPECT_EQ(fw_->seek(h, 2, kSeekCur), 12);
  EXPECT_EQ(fw_->read(h, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "cd");
  EXPECT_EQ(fw_->seek(h, -1, kSeekSet), -1) << "before the start";
  EXPECT_EQ(fw_->length(h), 20);
  // A write or a change of length through a read-only handle is refused with -1, and the handle
  // can still be closed normally.
  EXPECT_EQ(fw_->write(h, "x", 1), -1) << "read-only handle";
  EXPECT_EQ(fw_->setLength(h, 0), -1);
  EXPECT_EQ(fw_->close(h), 0);
  EXPECT_EQ(fw_->read(h, buffer, 1), -1) << "closed handle";
  EXPECT_EQ(fw_->read(12345, buffer, 1), -1) << "never-opened handle";
}

// A file longer than 32-bit offsets reach: an engine open cannot tell its
// length, and a host's addressable-start open sees its first 2 GiB - 1
// bytes, never a byte past them. Sparse: nothing of it is written.
TEST_F(FilesTest, AFileBeyondTheOffsetsIsSeenByItsAddressableStart) {
  fs::path host = builder_.hostPath("C:\\WINDOWS\\huge.bin");
  {
    std::ofstream out(host, std::ios::binary);
    out << "MZ";
  }
  // 4 GiB is 2^32, so a length cut down to 32 bits would come out as 0 and look like an empty
  // file. The shift is done in 64 bits because it would overflow an int.
  fs::resize_file(host, uint64_t{4} << 30);
  {
    // The last bytes the handle may show, and the first it must not.
    std::fstream edge(host, std::ios::binary | std::ios::in | std::ios::out);
    // With a limit of 2147483647, 'y' and 'z' land at 2147483645 and 2147483646, and 'X' at
    // 2147483647, the first offset out of reach. The stream is opened for both reading and writing
    // so that the file is not truncated.
    edge.seekp(kMaxAddressableLength - 2);
    edge << "yzX";
  }
  const int32_t engineHandle = fw_->open("C:\\WINDOWS\\huge.bin", kOpenReadOnly, 0);
  ASSERT_GE(engineHandle, 3);
  // The open itself succeeds. Only the length is refused, since no int32_t can hold it.
  EXPECT_EQ(fw_->length(engineHandle), -1) << "no false length for the engine";
  fw_->close(engineHandle);
  // The addressable-start flag is refused together with read-write access, so no handle can write
  // to a file it shows only in part.
  EXPECT_EQ(fw_->open("C:\\WINDOWS\\huge.bin", kOpenReadWrite | kOpenFlagAddressableStart, 0), -1);

  const int32_t h = fw_->open("C:\\WINDOWS\\huge.bin", kOpenReadOnly | kOpenFlagAddressableStart, 0);
  ASSERT_GE(h, 3);
  EXPECT_EQ(fw_->length(h), kMaxAddressableLength);
  char buffer[16] = {};
  EXPECT_EQ(fw_->read(h, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "MZ");
  // The end is that of the visible part, so the result is 2147483647 - 2 = 2147483645, which still
  // fits the return type.
  EXPECT_EQ(fw_->seek(h, -2, kSeekEnd), kMaxAddressableLength - 2);
  EXPECT_EQ(fw_->read(h, buffer, sizeof buffer), 2) << "the read ends where the offsets do";
  EXPECT_EQ(std::string(buffer, 2), "yz");
  EXPECT_EQ(fw_->read(h, buffer, sizeof buffer), 0);
  EXPECT_EQ(fw_->eof(h), 1);
  // One past the visible end would be 2147483648, which does not fit an int32_t. In a small file a
  // seek past the end is allowed, as the page test below shows.
  EXPECT_EQ(fw_->seek(h, 1, kSeekEnd), -1);
  EXPECT_EQ(fw_->close(h), 0);
}

// A host's open of a name its walk has just seen as a regular file makes no
// stat: a regular file still gives its bytes and, asked, its length; what
// stands there instead fails its first read, and the close says so; a
// missing file, or an open that could write, fails at once.
TEST_F(FilesTest, AnOpenOfAFileTheWalkSawExaminesNothing) {
  // The folder and the FIFO stand for something that took the file's place after the walk. A plain
  // open of a FIFO for reading waits for a writer, and there is none here, so an open or read that
  // waited would hang the test.
  builder_.directory("C:\\WINDOWS\\folder.exe");
  ASSERT_EQ(mkfifo(builder_.hostPath("C:\\WINDOWS\\pipe.exe").c_str(), 0600), 0);
  const std::string bytes = "0123456789abcdefghij";
  constexpr int32_t kSeen = kOpenReadOnly | kOpenFlagSeenRegular;
  // reads counts only in rows where opens is true. The folder appears under its exact name and
  // under another case on purpose: the first gives a handle whose read fails, the second fails at
  // the open.
  const struct {
    const char* name;
    const char* path;
    int32_t flags;
    bool opens;
    bool reads;  // the file's bytes and length, and a close that succeeds
  } rows[] = {
      {"regular file", "C:\\WINDOWS\\data.bin", kSeen, true, true},
      {"regular file, addressable start", "C:\\WINDOWS\\data.bin", kSeen | kOpenFlagAddressableStart, true, true},
      {"regular file under a name in another case", "c:\\windows\\DATA.BIN", kSeen, true, true},
      {"folder under the name", "C:\\WINDOWS\\folder.exe", kSeen | kOpenFlagAddressableStart, true, false},
      {"FIFO under the name", "C:\\WINDOWS\\pipe.exe", kSeen, true, false},
      {"folder under a name in another case", "c:\\windows\\FOLDER.EXE", kSeen, false, false},
      {"folder, opened as ever", "C:\\WINDOWS\\folder.exe", kOpenReadOnly, false, false},
      {"missing file", "C:\\WINDOWS\\gone.exe", kSeen, false, false},
      {"an open that could write", "C:\\WINDOWS\\data.bin", kOpenReadWrite | kOpenFlagSeenRegular, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t h = fw_->open(row.path, row.flags, 0);
    // Both outcomes are checked by one comparison, and a mismatch ends the test, so the code below
    // never works with a handle the row did not expect.
    ASSERT_EQ(h >= 3, row.opens);
    if (!row.opens) continue;
    char buffer[64] = {};
    if (row.reads) {
      // The buffer has room for 64 bytes and the file has 20, so this one read reaches the end and
      // eof must then say 1.
      EXPECT_EQ(fw_->read(h, buffer, sizeof buffer), static_cast<int32_t>(bytes.size()));
      EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
      EXPECT_EQ(fw_->length(h), static_cast<int32_t>(bytes.size()));
      EXPECT_EQ(fw_->eof(h), 1);
      EXPECT_EQ(fw_->close(h), 0);
      // Asked before any read, the length is the file's too.
      const int32_t again = fw_->open(row.path, row.flags, 0);
      ASSERT_GE(again, 3);
      EXPECT_EQ(fw_->length(again), static_cast<int32_t>(bytes.size()));
      // 20 - 4 = 16, and of the eight bytes asked for next only the four at 16 to 19 exist.
      EXPECT_EQ(fw_->seek(again, -4, kSeekEnd), 16);
      EXPECT_EQ(fw_->read(again, buffer, 8), 4);
      EXPECT_EQ(std::string(buffer, 4), "ghij");
      EXPECT_EQ(fw_->close(again), 0);
    } else {
      EXPECT_EQ(fw_->read(h, buffer, sizeof buffer), -1);
      EXPECT_EQ(fw_->length(h), -1);
      EXPECT_EQ(fw_->close(h), -1) << "the host learns it read no file";
      EXPECT_EQ(fw_->read(h, buffer, 1), -1) << "closed all the same";
    }
  }
}

// Reads are served from the pages around them: every row must give the
// file's own bytes wherever it falls against the page boundaries.
TEST_F(FilesTest, ReadsGiveTheFileBytesAcrossPages) {
  // Three full pages and a last one of 100 bytes, 12388 in all, so the end of the file falls
  // inside a page.
  std::string bytes(3 * 4096 + 100, '\0');
  // i * 131 taken modulo 256 repeats every 256 bytes, which would make all pages alike. Adding the
  // page number sets them apart: offset 0 holds 0 and offset 4096 holds 1, so bytes served from
  // the wrong page are noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  builder_.file("C:\\WINDOWS\\pages.bin", bytes);
  struct Row {
    const char* name;
    int32_t offset;
    int32_t count;
  };
  // The rows share one handle and run in order, so each starts with the buffer the row before left
  // behind. "across two boundaries", for example, runs from 4000 to 8200 and passes both 4096 and
  // 8192. Reordering the rows changes what they test.
  const Row rows[] = {
      {"header at the start", 0, 64},
      {"inside the first page", 60, 4},
      {"across the first page boundary", 4090, 15},
      {"whole second page", 4096, 4096},
      {"across two boundaries", 4000, 4200},
      {"larger than the buffer", 100, 10000},
      {"inside the third page after a far read", 8200, 40},
      {"back in the first page", 1000, 96},
      {"straddling the end", static_cast<int32_t>(bytes.size()) - 10, 40},
      {"at the end", static_cast<int32_t>(bytes.size()), 8},
      {"past the end", static_cast<int32_t>(bytes.size()) + 5000, 8},
  };
  int32_t h = fw_->open("C:\\WINDOWS\\pages.bin", kOpenReadOnly, 0);
  ASSERT_GE(h, 3);
  EXPECT_EQ(fw_->length(h), static_cast<int32_t>(bytes.size()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The filler makes bytes that a read counted but did not store likely to differ from the
    // file's.
    std::string got(static_cast<size_t>(row.count), '\x55');
    // Seeking beyond the end succeeds and gives the position asked for: the last row gets 12388 +
    // 5000 = 17388.
    ASSERT_EQ(fw_->seek(h, row.offset, kSeekSet), row.offset);
    // substr throws when its start lies past the end, so the start is held to the file size. A
    // count that runs over is cut by substr itself: offset 12378 with count 40 leaves 10 expected
    // bytes.
    const size_t at = std::min(static_cast<size_t>(row.offset), bytes.size());
    const std::string expected = bytes.substr(at, static_cast<size_t>(row.count));
    ASSERT_EQ(fw_->read(h, got.data(), row.count), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    // The position moves by the bytes delivered, not by those requested, so a read past the end
    // leaves it where the seek put it.
    EXPECT_EQ(fw_->tell(h), row.offset + static_cast<int32_t>(expected.size()));
  }
  EXPECT_EQ(fw_->close(h), 0);
}

TEST_F(FilesTest, WritesAreSeenByLaterReads) {
  int32_t h = fw_->open("C:\\WINDOWS\\data.bin", kOpenReadWrite, 0);
  ASSERT_GE(h, 3);
  char buffer[8] = {};
  ASSERT_EQ(fw_->read(h, buffer, 2), 2);  // fills the read buffer
  EXPECT_EQ(fw_->seek(h, 0, kSeekSet), 0);
  // The read buffer already covers these two bytes. If the write did not update or drop it, the
  // next read would give "0123" instead of "AB23".
  EXPECT_EQ(fw_->write(h, "AB", 2), 2);
  EXPECT_EQ(fw_->seek(h, 0, kSeekSet), 0);
  ASSERT_EQ(fw_->read(h, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "AB23");
  EXPECT_EQ(fw_->setLength(h, 5), 0);
  EXPECT_EQ(fw_->length(h), 5);
  fw_->close(h);
  // Read from the host after the close, this shows that the write and the cut to five bytes
  // reached the file itself and not just the buffer.
  EXPECT_EQ(builder_.read("C:\\WINDOWS\\data.bin"), "AB234");
}

// The rows share one image and run in order: files made by the create rows remain, and the checks
// after the loop rely on new1.bin being there.
TEST_F(FilesTest, OpenFlagsAsTheEngineUsesThem) {
  // permission is an octal mode that the create rows set. Creating over an existing file opens it
  // without emptying it, so plain.txt keeps its five bytes.
  const struct {
    const char* name;
    const char* path;
    int32_t flags;
    int32_t permission;
    bool opens;
    const char* contentAfter;  // null: the file must not exist
  } cases[] = {
      {"read only, missing", "C:\\WINDOWS\\none.bin", kOpenReadOnly, 0, false, nullptr},
      {"read-write, missing", "C:\\WINDOWS\\none.bin", kOpenReadWrite, 0, false, nullptr},
      {"create", "C:\\WINDOWS\\new1.bin", kOpenCreate, 0600, true, ""},
      {"create binary", "C:\\WINDOWS\\new2.bin", kOpenCreateBinary, 0600, true, ""},
      {"create keeps an existing file", "C:\\WINDOWS\\plain.txt", kOpenCreateBinary, 0600, true, "plain"},
      {"create in a missing folder", "C:\\nothere\\x.bin", kOpenCreateBinary, 0600, false, nullptr},
      {"read-write on a read-only file", "C:\\WINDOWS\\locked.exe", kOpenReadWrite, 0, false, "MZ"},
      {"read on a read-only file", "C:\\WINDOWS\\locked.exe", kOpenReadOnly, 0, true, "MZ"},
      {"a folder", "C:\\WINDOWS", kOpenReadOnly, 0, false, nullptr},
      {"outside the image", "/etc/passwd", kOpenReadOnly, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t h = fw_->open(c.path, c.flags, c.permission);
    EXPECT_EQ(h >= 0, c.opens);
    if (h >= 0) fw_->close(h);
    // The folder and the path outside the image have no contents to compare, so only the result of
    // their open is checked.
    if (c.path[0] != 'C' || std::string(c.path) == "C:\\WINDOWS") continue;
    if (c.contentAfter) EXPECT_EQ(builder_.read(c.path), c.contentAfter);
    else EXPECT_FALSE(builder_.exists(c.path));
  }
  // exists gives 0 for a file that is there and -1 for one that is not, and finds the name in any
  // case.
  EXPECT_EQ(fw_->exists("C:\\WINDOWS\\NEW1.BIN", 0), 0);
  EXPECT_EQ(fw_->exists("C:\\WINDOWS\\none.bin", 0), -1);
}

// The file object and the runtime's own calls must agree on one set of attributes: what one of
// them sets, the other reports and obeys.
TEST_F(FilesTest, ReadOnlyBlocksRemovalUntilPermissionClearsIt) {
  auto getAttributes = Export<uint32_t (*)(const char*)>("libwexlund.so", "wxGetFileAttributes");
  auto setAttributes = Export<int32_t (*)(const char*, uint32_t)>("libwexlund.so", "wxSetFileAttributes");
  auto chmodProc = Export<int32_t (*)(const char*, int32_t)>("libwexlund.so", "_chmod");
  auto removeProc = Export<int32_t (*)(const char*)>("libwexlund.so", "_remove");
  const char* locked = "C:\\WINDOWS\\locked.exe";
  EXPECT_EQ(getAttributes(locked), kAttrReadOnly | kAttrHidden | kAttrSystem);
  EXPECT_EQ(getAttributes("C:\\WINDOWS\\plain.txt"), kAttrArchive);
  EXPECT_EQ(getAttributes("C:\\WINDOWS"), kAttrDirectory);
  EXPECT_EQ(getAttributes("C:\\WINDOWS\\none"), kInvalidAttributes);
  EXPECT_NE(fw_->remove(locked), 1);
  // The two removal calls report differently. The object's remove gives 1 when the file is gone,
  // while _remove gives 0 for this refusal, unlike the C function, where 0 means success. The
  // check that the file still exists settles it.
  EXPECT_EQ(removeProc(locked), 0);
  EXPECT_TRUE(builder_.exists(locked));
  fw_->setPermission(locked, kPermissionReadWrite);
  EXPECT_EQ(getAttributes(locked), kAttrHidden | kAttrSystem) << "0600 clears read-only only";
  EXPECT_EQ(chmodProc(locked, 0400), 0);
  EXPECT_EQ(getAttributes(locked) & kAttrReadOnly, kAttrReadOnly) << "_chmod without write sets it again";
  // Setting normal replaces the whole set, so hidden and system go along with read-only, and the
  // removal below can succeed.
  setAttributes(locked, kAttrNormal);
  EXPECT_EQ(getAttributes(locked), kAttrNormal);
  EXPECT_EQ(fw_->remove(locked), 1);
  EXPECT_FALSE(builder_.exists(locked));
  EXPECT_NE(fw_->remove(locked), 1) << "already gone";
  EXPECT_NE(fw_->remove("C:\\WINDOWS"), 1) << "folders are not removed";
}

// Here no attribute was ever stored: read-only follows from the host mode alone, which has no
// write bit, and is reported beside the archive attribute. setPermission therefore has to change
// the host mode too, or the second open would fail as the first did.
TEST_F(FilesTest, HostReadOnlyFileIsReadOnlyToWindows) {
  chmod(builder_.hostPath("C:\\WINDOWS\\plain.txt").c_str(), 0444);
  auto getAttributes = Export<uint32_t (*)(const char*)>("libwexlund.so", "wxGetFileAttributes");
  EXPECT_EQ(getAttributes("C:\\WINDOWS\\plain.txt"), kAttrArchive | kAttrReadOnly);
  EXPECT_LT(fw_->open("C:\\WINDOWS\\plain.txt", kOpenReadWrite, 0), 0);
  fw_->setPermission("C:\\WINDOWS\\plain.txt", kPermissionReadWrite);
  int32_t h = fw_->open("C:\\WINDOWS\\plain.txt", kOpenReadWrite, 0);
  EXPECT_GE(h, 0) << "0600 makes the host file writable again";
  fw_->close(h);
}

TEST_F(FilesTest, RenameCarriesAttributesAndRefusesToReplace) {
  auto getAttributes = Export<uint32_t (*)(const char*)>("libwexlund.so", "wxGetFileAttributes");
  EXPECT_EQ(fw_->rename("C:\\WINDOWS\\locked.exe", "C:\\WINDOWS\\plain.txt"), -1) << "target exists";
  // The same source is used again, so this also shows that the refused rename left it in place.
  EXPECT_EQ(fw_->rename("C:\\WINDOWS\\locked.exe", "C:\\WINDOWS\\Renamed.ZMX"), 0);
  EXPECT_TRUE(builder_.exists("C:\\WINDOWS\\Renamed.ZMX"));
  EXPECT_EQ(getAttributes("C:\\windows\\renamed.zmx"), kAttrReadOnly | kAttrHidden | kAttrSystem);
  EXPECT_EQ(getAttributes("C:\\WINDOWS\\locked.exe"), kInvalidAttributes);
  // A target outside the image is refused just as a missing source is, with -1.
  EXPECT_EQ(fw_->rename("C:\\WINDOWS\\Renamed.ZMX", "/tmp/kelvorn-escape"), -1);
  EXPECT_EQ(fw_->rename("C:\\WINDOWS\\missing", "C:\\WINDOWS\\x"), -1);
}

TEST_F(FilesTest, CreatedReadOnlyAndRecreatedFiles) {
  auto getAttributes = Export<uint32_t (*)(const char*)>("libwexlund.so", "wxGetFileAttributes");
  // The permission applies to the file that is left behind: the creating open still succeeds,
  // although 0400 makes the file read-only from then on.
  int32_t h = fw_->open("C:\\WINDOWS\\ro.txt", kOpenCreateBinary, 0400);
  ASSERT_GE(h, 0);
  fw_->close(h);
  EXPECT_EQ(getAttributes("C:\\WINDOWS\\ro.txt"), kAttrArchive | kAttrReadOnly);
  // A read-only file cannot be removed, so the permission has to be cleared first.
  fw_->setPermission("C:\\WINDOWS\\ro.txt", kPermissionReadWrite);
  ASSERT_EQ(fw_->remove("C:\\WINDOWS\\ro.txt"), 1);
  // The name comes back in another case. Attributes or spelling remembered for the removed file
  // would show up in the checks below.
  h = fw_->open("C:\\WINDOWS\\RO.TXT", kOpenCreateBinary, 0600);
  ASSERT_GE(h, 0);
  fw_->close(h);
  EXPECT_EQ(getAttributes("C:\\WINDOWS\\ro.txt"), kAttrArchive) << "nothing carried over from the old file";
  EXPECT_TRUE(builder_.exists("C:\\WINDOWS\\RO.TXT")) << "created with the case it was given";
}

TEST_F(FilesTest, ManyHandlesAreRecycled) {
  // If close did not give slots back, the second or third round would run out early and fail the
  // lower bound.
  for (int round = 0; round < 3; ++round) {
    std::vector<int32_t> handles;
    for (int i = 0; i < 200; ++i) {
      int32_t h = fw_->open("C:\\WINDOWS\\data.bin", kOpenReadOnly, 0);
      // A full table shows as a negative handle, which ends the round and is not a failure. The
      // bounds below put the cap between 17 and 199.
      if (h < 0) break;
      handles.push_back(h);
    }
    EXPECT_GT(handles.size(), 16u);
    EXPECT_LT(handles.size(), 200u) << "the table has a cap";
    for (int32_t h : handles) EXPECT_EQ(fw_->close(h), 0);
  }
}

// Threads share the handle table: opens that run at once never hand out the
// same slot, and each thread reads its own file's bytes through its handles.
TEST_F(FilesTest, ThreadsOpeningAtOnceGetHandlesOfTheirOwn) {
  constexpr int kThreads = 4;
  // Four threads with two handles each hold at most eight at once, well under the table's cap, so
  // no open should fail for lack of a slot.
  constexpr int kRounds = 150;
  // Each file repeats its thread's own letter and is longer than a 4096-byte page, so a mix-up
  // between handles shows in any byte.
  for (int t = 0; t < kThreads; ++t)
    builder_.file("C:\\WINDOWS\\t" + std::to_string(t) + ".bin", std::string(6000, static_cast<char>('a' + t)));
  std::vector<std::vector<int32_t>> held(kThreads);
  // Each thread writes only its own element, so no lock is needed, and the counts are turned into
  // test results after the join.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined before the end of the test.
    threads.emplace_back([&, t] {
      const std::string path = "C:\\WINDOWS\\t" + std::to_string(t) + ".bin";
      for (int round = 0; round < kRounds; ++round) {
        // Two handles at a time, so that slots are claimed while others close.
        int32_t first = fw_->open(path.c_str(), kOpenReadOnly, 0);
        int32_t second = fw_->open(path.c_str(), kOpenReadOnly, 0);
        char bytes[16] = {};
        // The calls run left to right and stop at the first failure. Reading 16 bytes at 4090
        // crosses the page boundary at 4096 and ends with offset 4105. The read through first
        // comes afterwards, so it must be unaffected by the work on second.
        if (first < 0 || second < 0 || first == second || fw_->seek(second, 4090, kSeekSet) != 4090 ||
            fw_->read(second, bytes, 16) != 16 || bytes[15] != 'a' + t || fw_->read(first, bytes, 3) != 3 ||
            bytes[2] != 'a' + t)
          ++wrong[t];
        if (fw_->close(first) != 0) ++wrong[t];
        if (round + 1 == kRounds) {
          held[t].push_back(second);  // kept open: the handles held at the end are all different
        } else if (fw_->close(second) != 0) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // insert reports false for a number already present, which would mean that two threads were
  // holding the same slot at the end.
  std::set<int32_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    for (int32_t h : held[t]) {
      EXPECT_TRUE(distinct.insert(h).second) << "handle " << h << " given twice";
      EXPECT_EQ(fw_->close(h), 0);
    }
  }
}

}  // namespace
