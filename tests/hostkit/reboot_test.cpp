// Move and delete at the next boot: PendingFileRenameOperations on the NT
// family (exact REG_MULTI_SZ bytes), wininit.ini [rename] on the older one.
#include <gtest/gtest.h>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "kelvorn/companion/runtime.h"

namespace kv::test {
namespace {

// Calls wxMoveFileEx from the loaded library and inspects what it leaves for the next boot. Each
// test opens an image first and then a registry builder; the image's profile decides whether the
// request goes to the registry or to wininit.ini. Nothing is moved here, so most of the paths need
// not exist. The checks read back the raw stored data, because order and pairing carry the
// meaning.
constexpr const char* kSessionManager = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class MoveAtReboot : public ::testing::Test {
 protected:
  CompanionLibrary wexlund_{"wexlund"};
  decltype(&wxMoveFileEx) move_ = wexlund_.get<decltype(&wxMoveFileEx)>("wxMoveFileEx");
};

TEST_F(MoveAtReboot, NtAppendsPairsToPendingFileRenameOperations) {
  ImageBuilder image;
  image.open();
  RegistryBuilder reg;
  // Makes CurrentControlSet stand for ControlSet001, which is where the value is read back below.
  reg.dword("HKLM\\SYSTEM\\Select", "Current", 1);
  EXPECT_EQ(move_("C:\\WINDOWS\\worm.exe", nullptr, kMoveDelayUntilReboot), 1);
  EXPECT_EQ(move_("C:\\a.tmp", "C:\\b.dll", kMoveDelayUntilReboot | kMoveReplaceExisting), 1);
  EXPECT_EQ(move_("C:\\c.tmp", "C:\\d.dll", kMoveDelayUntilReboot), 1);
  EXPECT_EQ(move_("C:\\e.exe", "", kMoveDelayUntilReboot), 1);  // an empty target deletes too

  std::optional<kv::reg::Value> value =
      reg.value("HKLM\\SYSTEM\\ControlSet001\\Control\\Session Manager", "PendingFileRenameOperations");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, kRegMultiSz);
  // Strings come in pairs of source and target. An empty target means delete, and a leading "!"
  // marks a target that may be replaced, so c.tmp to d.dll has none. The final true adds the zero
  // that ends the whole list.
  EXPECT_EQ(value->data, Utf16(Units(u"\\??\\C:\\WINDOWS\\worm.exe\0"
                                     u"\0"
                                     u"\\??\\C:\\a.tmp\0"
                                     u"!\\??\\C:\\b.dll\0"
                                     u"\\??\\C:\\c.tmp\0"
                                     u"\\??\\C:\\d.dll\0"
                                     u"\\??\\C:\\e.exe\0"
                                     u"\0"),
                               true));
}

TEST_F(MoveAtReboot, ExistingAndDamagedValuesStayInPairs) {
  ImageBuilder image;
  image.open();
  RegistryBuilder reg;
  struct Case {
    const char* name;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
  };
  const std::u16string added = std::u16string(Units(u"\\??\\C:\\x\0\0"));
  // A new pair must start at an even position, or later sources and targets would swap roles. So
  // "half" first gets an empty target, making half, empty, x, empty. A missing list end is
  // restored, and a lone byte, too short for one UTF-16 unit, is dropped.
  const Case cases[] = {
      {"pair with empty target", Utf16(Units(u"\\??\\C:\\old\0\0"), true),
       Utf16(std::u16string(Units(u"\\??\\C:\\old\0\0")) + added, true)},
      {"missing final zero", Utf16(Units(u"\\??\\C:\\old\0\0"), false),
       Utf16(std::u16string(Units(u"\\??\\C:\\old\0\0")) + added, true)},
      {"source without target", Utf16(Units(u"\\??\\C:\\half\0"), false),
       Utf16(std::u16string(Units(u"\\??\\C:\\half\0\0")) + added, true)},
      {"empty value", {}, Utf16(added, true)},
      {"odd byte", {0x41}, Utf16(added, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the value, so no case builds on the result of the one before.
    reg.raw(kSessionManager, "PendingFileRenameOperations", kRegMultiSz, c.before);
    EXPECT_EQ(move_("C:\\x", nullptr, kMoveDelayUntilReboot), 1);
    EXPECT_EQ(reg.value(kSessionManager, "PendingFileRenameOperations")->data, c.after);
  }
}

TEST_F(MoveAtReboot, OnlyDelayedMovesAreAccepted) {
  ImageBuilder image;
  image.open();
  RegistryBuilder reg;
  EXPECT_EQ(move_("C:\\x", nullptr, 0), 0);
  EXPECT_EQ(move_(nullptr, nullptr, kMoveDelayUntilReboot), 0);
  EXPECT_EQ(move_("", nullptr, kMoveDelayUntilReboot), 0);
  // The refused calls must not even create an empty value.
  EXPECT_FALSE(reg.hasValue(kSessionManager, "PendingFileRenameOperations"));
}

TEST_F(MoveAtReboot, OlderFamilyWritesWininitRenameLines) {
  ImageBuilder image;
  // Platform 1 with version 4.10 selects the older family. The profile is edited before the image
  // is opened.
  image.editProfile([](kv::image::Profile& profile) {
    profile.platformId = 1;
    profile.majorVersion = 4;
    profile.minorVersion = 10;
    profile.systemDirectory = "C:\\WINDOWS\\SYSTEM";
  });
  image.file("C:\\WINDOWS\\wininit.ini", "[rename]\r\nNUL=C:\\OLD.EXE\r\n");
  // This file is really created because its long folder names must be turned into short ones; the
  // other paths already fit 8.3.
  image.file("C:\\Program Files\\Worm Dir\\worm.exe", "MZ");
  image.open();
  EXPECT_EQ(move_("C:\\Program Files\\Worm Dir\\worm.exe", nullptr, kMoveDelayUntilReboot), 1);
  EXPECT_EQ(move_("C:\\NEW.DLL", "C:\\WINDOWS\\SYSTEM\\X.DLL", kMoveDelayUntilReboot | kMoveReplaceExisting), 1);
  EXPECT_EQ(move_("C:\\TWO.EXE", nullptr, kMoveDelayUntilReboot), 1);
  // Every deletion is its own NUL= line, in order; long names go short.
  EXPECT_EQ(image.read("C:\\WINDOWS\\wininit.ini"),
            "[rename]\r\nNUL=C:\\OLD.EXE\r\nNUL=C:\\PROGRA~1\\WORMDI~1\\worm.exe\r\n"
            "C:\\WINDOWS\\SYSTEM\\X.DLL=C:\\NEW.DLL\r\nNUL=C:\\TWO.EXE\r\n");
  RegistryBuilder reg;
  // The older family must leave the registry value alone.
  EXPECT_FALSE(reg.hasValue(kSessionManager, "PendingFileRenameOperations"));
}

}  // namespace
}  // namespace kv::test
