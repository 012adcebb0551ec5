// A FIFO in an image (a mounted disk can hold one) neither blocks an open
// nor a read of the file access library: the scan and the repairs go on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "companions.h"
#include "fixtures/image_builder.h"
#include "kelvorn/companion/file_access.h"

namespace {

using kv::test::Export;

TEST(SpecialFiles, FifoInTheImageNeverBlocks) {
  kv::test::ImageBuilder builder;
  builder.directory("C:\\WINDOWS");
  ASSERT_EQ(mkfifo(builder.hostPath("C:\\WINDOWS\\pipe.exe").c_str(), 0600), 0);
  builder.open();
  auto create = Export<CreateFileWrapObjectProc>("libosmerik.so", "CreateFileWrapObject");
  auto destroy = Export<DeleteFileWrapObjectProc>("libosmerik.so", "DeleteFileWrapObject");
  FileWrapObject* files = nullptr;
  ASSERT_NE(create(&files), 0);

  int32_t handle = files->open("C:\\WINDOWS\\pipe.exe", kOpenReadOnly, 0);
  if (handle >= 0) {
    char buffer[16];
    EXPECT_LE(files->read(handle, buffer, sizeof buffer), 0) << "no writer: nothing to read, at once";
    files->close(handle);
  }
  int32_t writer = files->open("C:\\WINDOWS\\pipe.exe", kOpenReadWrite, 0);
  if (writer >= 0) files->close(writer);
  destroy(files);
}

}  // namespace
