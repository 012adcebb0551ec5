// Companion restorers: the VXD companion back under the worm's name when it
// is a linear-executable image, and the file a worm hid in its own folder
// moved back, on the infected file's drive; nothing deleted without the
// saved file.
#include "clean/restorers.h"

#include <gtest/gtest.h>

#include <string>

#include "clean_image.h"

namespace kv::clean {
namespace {

using kv::test::CleanImage;

// A DOS header whose new-header offset (at 60) points at 128, where the two
// signature bytes stand.
std::string CompanionImage(const char* signature) {
  // The DOS header keeps the new-header offset as four little-endian bytes at 60 to 63. Setting
  // byte 60 is enough for 128, as the other three stay zero.
  std::string bytes(256, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // 128 does not fit a signed char, but its bit pattern 0x80 is kept; code that read the byte as
  // signed would get a negative offset.
  bytes[60] = static_cast<char>(128);
  bytes[128] = signature[0];
  bytes[129] = signature[1];
  return bytes;
}

// Given to the CleanImage constructor by the tests that need a second drive.
void WithDriveD(kv::image::Profile& profile) { kv::test::AddDrive(profile, 'D'); }

TEST(RestoreVxdCompanion, OnlyALinearExecutableComesBack) {
  struct Case {
    const char* name;
    const char* worm;       // the worm's path, left in place when given
    const char* companion;
    std::string companionBytes;
    bool restored;
  };
  // The lower-case case carries a valid LE image, so it shows that the worm's extension is matched
  // by case. A length of 63 cuts off the last byte of the offset field, and 129 keeps the "L" at
  // 128 but loses the "E" after it.
  const Case cases[] = {
      {"LE image", "C:\\GAMES\\RUN.EXE", "C:\\GAMES\\RUN.VXD", CompanionImage("LE"), true},
      {"PE image", "C:\\GAMES\\RUN.EXE", "C:\\GAMES\\RUN.VXD", CompanionImage("PE"), false},
      {"NE image", "C:\\GAMES\\RUN.EXE", "C:\\GAMES\\RUN.VXD", CompanionImage("NE"), false},
      {"lower-case extension", "C:\\GAMES\\RUN.exe", "C:\\GAMES\\RUN.VXD", CompanionImage("LE"), false},
      {"new-header offset 0", "C:\\GAMES\\RUN.EXE", "C:\\GAMES\\RUN.VXD", std::string(256, '\0'), false},
      {"header cut short", "C:\\GAMES\\RUN.EXE", "C:\\GAMES\\RUN.VXD", CompanionImage("LE").substr(0, 63), false},
      {"offset past the end", "C:\\GAMES\\RUN.EXE", "C:\\GAMES\\RUN.VXD", CompanionImage("LE").substr(0, 129), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    image.files().file(c.worm, "worm").file(c.companion, c.companionBytes);
    RestoreVxdCompanion(image.context(), c.worm);
    if (c.restored) {
      // The companion is moved, not copied: its bytes replace the worm and its own name
      // disappears.
      EXPECT_EQ(image.files().read(c.worm), c.companionBytes);
      EXPECT_FALSE(image.files().exists(c.companion));
    } else {
      // A refused companion must not cost the worm file either, so the image check has to come
      // before anything is deleted or renamed.
      EXPECT_EQ(image.files().read(c.worm), "worm");
      EXPECT_EQ(image.files().read(c.companion), c.companionBytes);
    }
  }
}

TEST(RestoreVxdCompanion, AfterTheWormWasRemoved) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  image.files().file("C:\\GAMES\\RUN.VXD", CompanionImage("LE"));
  // The worm is already gone, as after an earlier deletion, and the companion must still come back
  // under its name.
  RestoreVxdCompanion(image.context(), "C:\\GAMES\\RUN.EXE");
  EXPECT_EQ(image.files().read("C:\\GAMES\\RUN.EXE"), CompanionImage("LE"));
  RestoreVxdCompanion(image.context(), "C:\\GAMES\\GONE.EXE");  // no companion: nothing happens
  // A path too short to hold a dot and an extension; the call just has to return.
  RestoreVxdCompanion(image.context(), "EXE");
}

TEST(RestoreFromHiddenFolder, MovesTheSavedFileBackOnItsOwnDrive) {
  struct Case {
    const char* name;
    const HiddenFolderMember& member;
    const char* path;
    const char* saved;
  };
  // The two folders store files differently. MOUSE_MX holds the bare file name, so
  // C:\WORK\PLAN.EXE is saved as C:\MOUSE_MX\PLAN.EXE, while ___b repeats the whole path below the
  // drive, giving C:\___b\WORK\PLAN.EXE.
  const Case cases[] = {
      {"MOUSE_MX on C:", kMouseMxFolder, "C:\\WORK\\PLAN.EXE", "C:\\MOUSE_MX\\PLAN.EXE"},
      {"MOUSE_MX on D:", kMouseMxFolder, "D:\\WORK\\PLAN.EXE", "D:\\MOUSE_MX\\PLAN.EXE"},
      {"___b on C:", kHiddenBFolder, "C:\\WORK\\PLAN.EXE", "C:\\___b\\WORK\\PLAN.EXE"},
      {"___b on D:", kHiddenBFolder, "D:\\WORK\\PLAN.EXE", "D:\\___b\\WORK\\PLAN.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image(WithDriveD);
    ASSERT_TRUE(image.ok());
    // Both files are read-only, so the attribute must block neither replacing the worm nor moving
    // the saved file.
    image.files().file(c.path, "worm", kAttrReadOnly).file(c.saved, "the user's plan", kAttrReadOnly);
    EXPECT_EQ(RestoreFromHiddenFolder(image.context(), c.path, c.member), 1);
    EXPECT_EQ(image.files().read(c.path), "the user's plan");
    EXPECT_FALSE(image.files().exists(c.saved));
  }
}

TEST(RestoreFromHiddenFolder, NothingSavedNothingDeleted) {
  CleanImage image(WithDriveD);
  ASSERT_TRUE(image.ok());
  image.files().file("D:\\WORK\\PLAN.EXE", "worm");
  // The saved copy lies on the other drive only.
  image.files().file("C:\\MOUSE_MX\\PLAN.EXE", "elsewhere");
  // The result 0 tells the caller that the file is not cleaned. A copy on C: does not count for a
  // file on D:, as it may belong to another file of the same name.
  EXPECT_EQ(RestoreFromHiddenFolder(image.context(), "D:\\WORK\\PLAN.EXE", kMouseMxFolder), 0);
  EXPECT_EQ(RestoreFromHiddenFolder(image.context(), "D:\\WORK\\PLAN.EXE", kHiddenBFolder), 0);
  EXPECT_EQ(image.files().read("D:\\WORK\\PLAN.EXE"), "worm");
  // A path without a drive and one without a file name give no saved path to look for, so both are
  // turned down.
  EXPECT_EQ(RestoreFromHiddenFolder(image.context(), "PLAN.EXE", kMouseMxFolder), 0);
  EXPECT_EQ(RestoreFromHiddenFolder(image.context(), "D:\\WORK\\", kMouseMxFolder), 0);
  EXPECT_EQ(image.files().read("C:\\MOUSE_MX\\PLAN.EXE"), "elsewhere");
}

TEST(RestoreFromHiddenFolder, AFailedRenameIsNotReportedAsCleaned) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  image.files().file("C:\\WORK\\PLAN.EXE", "worm").file("C:\\MOUSE_MX\\PLAN.EXE", "the user's plan");
  // A copy of the context, so that its file access can be swapped for the failing one while
  // image.files() still shows the real state.
  kv::engine::EngineContext context = image.context();
  kv::test::FaultyFiles faulty(image.fileAccess(), {.failRenameAt = 1});
  context.files = faulty.object();
  EXPECT_EQ(RestoreFromHiddenFolder(context, "C:\\WORK\\PLAN.EXE", kMouseMxFolder), 0);
  // The saved copy is the user's file, so it must survive a restore that fails halfway.
  EXPECT_EQ(image.files().read("C:\\MOUSE_MX\\PLAN.EXE"), "the user's plan");
}

}  // namespace
}  // namespace kv::clean
