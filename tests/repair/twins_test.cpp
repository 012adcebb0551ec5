// Twin restorers: the folder or document a worm imitates is made visible.
#include "clean/twins.h"

#include <gtest/gtest.h>

#include <string>

#include "kelvorn/companion/runtime.h"
#include "repair_image.h"

namespace {

using kv::clean::UnhideDocumentTwin;
using kv::clean::UnhideFolderTwin;
using kv::test::RepairImage;

// Checks mask with both bits at once: a masked result equal to kHiding means the entry is still
// hidden and system, and 0 means both bits are gone.
constexpr uint32_t kHiding = kAttrHidden | kAttrSystem;

// Each row gets its own image, so a folder made visible by one row cannot help the next. The rows
// pin down how the twin's name is found: cut at the last dot, then trim blanks, including the byte
// 0xA0.
TEST(UnhideFolderTwin, Cases) {
  struct Case {
    const char* name;
    std::string path;        // engine path, 8-bit
    const char* folder;      // folder laid out (UTF-8), hidden and system
    const char* unhidden;    // engine path expected visible afterwards, or null
    int32_t result;
  };
  const Case cases[] = {
      {"folder twin", "C:\\DATA\\Photos.exe", "C:\\DATA\\Photos", "C:\\DATA\\Photos", 1},
      {"blank before the dot", "C:\\DATA\\Photos .exe", "C:\\DATA\\Photos", "C:\\DATA\\Photos", 1},
      {"no-break blanks around the name", "C:\\DATA\\\xA0Photos\xA0.exe", "C:\\DATA\\Photos", "C:\\DATA\\Photos", 1},
      {"last dot in a folder name", "C:\\my.dir\\file", "C:\\my", "C:\\my", 1},
      {"no dot", "C:\\DATA\\Photos", "C:\\DATA\\Photos", nullptr, 0},
      {"no such folder", "C:\\DATA\\Other.exe", "C:\\DATA\\Photos", nullptr, 0},
      {"blanks but nothing else", "C:\\DATA\\ .exe", "C:\\DATA\\Photos", nullptr, 0},
      {"drive root", "C:\\.exe", "C:\\DATA\\Photos", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairImage image;
    ASSERT_TRUE(image.ok());
    // The archive bit is there to be kept: the equality check below fails if anything but hidden
    // and system is cleared.
    image.files().directory("C:\\DATA", kHiding).directory(c.folder, kAttrDirectory | kHiding | kAttrArchive);
    EXPECT_EQ(UnhideFolderTwin(c.path.c_str()), c.result);
    if (c.unhidden != nullptr) {
      EXPECT_EQ(wxGetFileAttributes(c.unhidden), kAttrDirectory | kAttrArchive);
    } else {
      EXPECT_EQ(wxGetFileAttributes(c.folder) & kHiding, kHiding);
    }
    EXPECT_EQ(wxGetFileAttributes("C:\\DATA") & kHiding, kHiding);
  }
}

TEST(UnhideFolderTwin, FileOfThatNameIsNoTwin) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.files().file("C:\\DATA\\Photos", "x", kHiding);
  EXPECT_EQ(UnhideFolderTwin("C:\\DATA\\Photos.exe"), 0);
  EXPECT_EQ(wxGetFileAttributes("C:\\DATA\\Photos") & kHiding, kHiding);
  EXPECT_EQ(UnhideFolderTwin(nullptr), 0);
}

// The worm's short name is read in its long form first.
TEST(UnhideFolderTwin, UsesTheLongFormOfTheWormsName) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  image.files().file("C:\\DATA\\My Photos.exe", "MZ").shortName("C:\\DATA\\My Photos.exe", "MYPHOT~1.EXE");
  image.files().directory("C:\\DATA\\My Photos", kAttrDirectory | kHiding);
  // Cut at its dot, the short name would give MYPHOT~1, which is not the folder's name "My
  // Photos".
  EXPECT_EQ(UnhideFolderTwin("C:\\DATA\\MYPHOT~1.EXE"), 1);
  EXPECT_EQ(wxGetFileAttributes("C:\\DATA\\My Photos") & kHiding, 0u);
}

TEST(UnhideDocumentTwin, Cases) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  // Read-only is set as well because the document twin must lose that bit along with the other
  // two.
  image.files().file("C:\\DATA\\Letter.doc", "doc", kHiding | kAttrReadOnly);
  EXPECT_EQ(UnhideDocumentTwin("C:\\DATA\\Letter.exe"), 1);
  EXPECT_EQ(wxGetFileAttributes("C:\\DATA\\Letter.doc") & (kHiding | kAttrReadOnly), 0u);
  EXPECT_EQ(UnhideDocumentTwin("C:\\DATA\\Missing.exe"), 0);
  EXPECT_EQ(UnhideDocumentTwin("C:\\DATA\\Letter"), 0);
  EXPECT_EQ(UnhideDocumentTwin(nullptr), 0);
  // 3 + 1018 + 4 = 1,025 characters, too many for a 1,024-byte buffer.
  EXPECT_EQ(UnhideDocumentTwin(("C:\\" + std::string(1018, 'a') + ".exe").c_str()), 0);
}

}  // namespace

namespace {

// Paths at the limit of the 1,024-byte buffers.
TEST(TwinRestorers, LongestPaths) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  const std::string longest = "C:\\" + std::string(1016, 'a') + ".exe";  // 1,023 characters
  ASSERT_EQ(longest.size(), 1023u);
  EXPECT_EQ(UnhideFolderTwin(longest.c_str()), 0);
  // Replacing .exe with .doc keeps the length, so 1,023 characters and the terminator still fill
  // the buffer exactly.
  EXPECT_EQ(UnhideDocumentTwin(longest.c_str()), 0);
  const std::string blanks = "C:\\" + std::string(1016, ' ') + ".exe";
  EXPECT_EQ(UnhideFolderTwin(blanks.c_str()), 0);
  // The only dot is the fourth character, so the cut leaves just "C:\" and the 1,019 blanks lie
  // behind it.
  const std::string dotFirst = "C:\\." + std::string(1019, '\xA0');
  EXPECT_EQ(UnhideFolderTwin(dotFirst.c_str()), 0);
}

}  // namespace
