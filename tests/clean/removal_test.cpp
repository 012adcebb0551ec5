// The removal operations on an image: deletion now, at the next boot on both
// platform families, the wininit.ini [rename] section kept whole, the .ZMX
// restore and the LSP removal library call.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "clean/removal.h"
#include "fixtures/host_files.h"
#include "fixtures/registry_builder.h"

namespace kv::clean {
namespace {

using kv::test::HostFiles;
using kv::test::RegistryBuilder;

// The key under which Pending looks up the boot-time operations; a test that expects nothing
// scheduled compares its result with an empty string.
constexpr const char* kSessionManager = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kWininit = "C:\\WINDOWS\\wininit.ini";

// Passed to the HostFiles constructor to turn the default NT profile into Windows 98: platform 1,
// version 4.10. The system folder changes too, because this family keeps it at SYSTEM, not
// system32.
void OlderFamily(kv::image::Profile& profile) {
  profile.platformId = 1;
  profile.majorVersion = 4;
  profile.minorVersion = 10;
  profile.systemDirectory = "C:\\WINDOWS\\SYSTEM";
}

// The pending strings of the NT family, as UTF-8 text separated by '|'.
std::string Pending() { return RegistryBuilder().joinedStrings(kSessionManager, "PendingFileRenameOperations"); }

TEST(Removal, ForceDeleteClearsReadOnlyAndReportsTheRemoval) {
  HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  // Attribute 0x1 is read-only, which makes a plain Windows delete fail, so ForceDelete has to
  // clear it first.
  host.image().file("C:\\worm.exe", "MZ", 0x1);
  EXPECT_EQ(ForceDelete(host.object(), "C:\\worm.exe"), 1);
  EXPECT_FALSE(host.image().exists("C:\\worm.exe"));
  // The file is gone by now. A result of 1 is kept for a deletion that took place, and the test
  // leaves open which other value a failure gives.
  EXPECT_NE(ForceDelete(host.object(), "C:\\worm.exe"), 1);
  DeleteIfPresent(host.object(), "C:\\gone.exe");  // nothing to do, nothing breaks
  // Read-only, hidden and system together, so all three bits must stop mattering before the
  // delete.
  host.image().file("C:\\hidden.exe", "MZ", 0x1 | 0x2 | 0x4);
  RemoveWithNormalAttributes(host.object(), "C:\\hidden.exe");
  EXPECT_FALSE(host.image().exists("C:\\hidden.exe"));
}

TEST(Removal, DeleteAtNextBootOnNtUsesThePendingRenames) {
  HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  host.image().file("C:\\WINDOWS\\worm.exe", "MZ");
  DeleteAtNextBoot(host.object(), "C:\\WINDOWS\\worm.exe");
  // Windows stores such operations as pairs of source and target, and an empty target means
  // delete. The three bars stand for the end of the source, the empty target and the end of the
  // list.
  EXPECT_EQ(Pending(), "\\??\\C:\\WINDOWS\\worm.exe|||");
  // Scheduling leaves the file where it is; the removal itself is left to the next boot.
  EXPECT_TRUE(host.image().exists("C:\\WINDOWS\\worm.exe"));
  EXPECT_FALSE(host.image().exists(kWininit)) << "AddWininitDelete writes nothing on NT";
  // The direct call shows that AddWininitDelete checks the family itself and does not rely on
  // DeleteAtNextBoot to choose the right mechanism.
  AddWininitDelete(host.object(), "C:\\WINDOWS\\worm.exe");
  EXPECT_FALSE(host.image().exists(kWininit));
}

TEST(Removal, DeleteAtNextBootSchedulesNothingForAFileAlreadyGone) {
  HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  DeleteAtNextBoot(host.object(), "C:\\WINDOWS\\worm.exe");
  EXPECT_EQ(Pending(), "");
}

TEST(Removal, DeleteWindowsFileAtBootJoinsWithOneBackslash) {
  HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  // The test creates neither DLL, yet both must be scheduled: unlike DeleteAtNextBoot, this call
  // does not ask whether the file exists. The two spellings, without and with a leading backslash,
  // must join to the Windows folder alike.
  DeleteWindowsFileAtBoot("SYSTEM32\\YUETYUTR.DLL");
  DeleteWindowsFileAtBoot("\\SYSTEM32\\1.DLL");
  EXPECT_EQ(Pending(), "\\??\\C:\\WINDOWS\\SYSTEM32\\YUETYUTR.DLL||\\??\\C:\\WINDOWS\\SYSTEM32\\1.DLL|||");
}

TEST(Removal, DeleteWindowsFileAtBootDoesNothingOnTheOlderFamily) {
  HostFiles host(OlderFamily);
  ASSERT_NE(host.object(), nullptr);
  // The older family could take a wininit.ini entry, but this function writes neither that nor a
  // pending rename.
  DeleteWindowsFileAtBoot("\\ISERVC.DLL");
  EXPECT_FALSE(host.image().exists(kWininit));
  EXPECT_EQ(Pending(), "");
}

struct WininitCase {
  const char* name;
  const char* before;  // nullptr: no wininit.ini
  const char* path;
  const char* after;   // nullptr: the file as before
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const WininitCase& c, std::ostream* out) { *out << c.name; }

class Wininit : public ::testing::TestWithParam<WininitCase> {};

TEST_P(Wininit, NewEntryFirstOldEntriesWhole) {
  const WininitCase& c = GetParam();
  HostFiles host(OlderFamily);
  ASSERT_NE(host.object(), nullptr);
  if (c.before != nullptr) host.image().file(kWininit, c.before);
  // Needed by the short-name case, where the folders on disk give PROGRA~1 and WORMDI~1. The test
  // does not create the other paths, such as C:\B.EXE, so an entry does not depend on the file
  // being there.
  host.image().file("C:\\Program Files\\Worm Dir\\worm.exe", "MZ");
  AddWininitDelete(host.object(), c.path);
  // A refused entry must leave the old text byte for byte, so a null "after" falls back to
  // "before".
  const std::string expected = c.after != nullptr ? c.after : c.before != nullptr ? c.before : "";
  EXPECT_EQ(host.image().read(kWininit), expected);
}

// The cases hold bare pointers into these strings, so the strings live at namespace scope. The
// text is 10 bytes of header, 10 lines of 26 and 30 lines of 27, 1,080 bytes in all and well past
// 512.
const std::string kLongEntries = [] {
  std::string text = "[rename]\r\n";
  for (int i = 0; i < 40; ++i) text += "NUL=C:\\PENDING\\FILE" + std::to_string(i) + ".TMP\r\n";
  return text;
}();
const std::string kLongEntriesAfter = [] {
  std::string text = "[rename]\r\nNUL=C:\\NEW.EXE\r\n";
  for (int i = 0; i < 40; ++i) text += "NUL=C:\\PENDING\\FILE" + std::to_string(i) + ".TMP\r\n";
  return text;
}();
// Three characters longer than the section size, so the path alone cannot fit, whatever the
// section already holds.
const std::string kTooLong = "C:\\" + std::string(kWininitSectionSize, 'A');

INSTANTIATE_TEST_SUITE_P(
    Removal, Wininit,
    ::testing::Values(
        WininitCase{"created when missing", nullptr, "C:\\B.EXE", "[rename]\r\nNUL=C:\\B.EXE\r\n"},
        WininitCase{"section added", "[boot]\r\nx=1\r\n", "C:\\B.EXE", "[boot]\r\nx=1\r\n[rename]\r\nNUL=C:\\B.EXE\r\n"},
        WininitCase{"new entry first", "[rename]\r\nNUL=C:\\A.EXE\r\n", "C:\\B.EXE",
                    "[rename]\r\nNUL=C:\\B.EXE\r\nNUL=C:\\A.EXE\r\n"},
        WininitCase{"the same path twice gives two entries", "[rename]\r\nNUL=C:\\B.EXE\r\n", "C:\\B.EXE",
                    "[rename]\r\nNUL=C:\\B.EXE\r\nNUL=C:\\B.EXE\r\n"},
        WininitCase{"short names as Windows writes them", nullptr, "C:\\Program Files\\Worm Dir\\worm.exe",
                    "[rename]\r\nNUL=C:\\PROGRA~1\\WORMDI~1\\worm.exe\r\n"},
        WininitCase{"other programs' entries beyond 512 bytes are kept", kLongEntries.c_str(), "C:\\NEW.EXE",
                    kLongEntriesAfter.c_str()},
        WininitCase{"an entry that does not fit is refused", "[rename]\r\nNUL=C:\\A.EXE\r\n", kTooLong.c_str(),
                    nullptr},
        WininitCase{"an empty path writes nothing", "[rename]\r\nNUL=C:\\A.EXE\r\n", "", nullptr}),
    [](const ::testing::TestParamInfo<WininitCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique: "new entry first" becomes new_entry_first. Two case names that differ only in
      // punctuation would collide.
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(Removal, DeleteAtNextBootOnTheOlderFamilyWritesWininit) {
  HostFiles host(OlderFamily);
  ASSERT_NE(host.object(), nullptr);
  host.image().file("C:\\WORM.EXE", "MZ");
  DeleteAtNextBoot(host.object(), "C:\\WORM.EXE");
  EXPECT_EQ(host.image().read(kWininit), "[rename]\r\nNUL=C:\\WORM.EXE\r\n");
  EXPECT_EQ(Pending(), "");
}

struct ZmxCase {
  const char* name;
  const char* path;
  const char* zmx;  // nullptr: the name does not fit
};

TEST(Removal, ZmxNames) {
  // 3 + 1,018 + 2 characters, which with the terminator fill 1,024 bytes exactly. Changing ".b" to
  // ".ZMX" adds two characters, giving 1,025, too many for the buffer.
  const std::string longPath = "C:\\" + std::string(1018, 'd') + ".b";  // 1,023 characters
  const ZmxCase cases[] = {
      {"program", "C:\\DIR\\report.exe", "C:\\DIR\\report.ZMX"},
      {"two dots", "C:\\DIR\\a.b.scr", "C:\\DIR\\a.b.ZMX"},
      {"dot only in a folder name", "C:\\D.IR\\tool", "C:\\D.IR\\tool"},
      {"no backslash", "tool.exe", "tool.ZMX"},
      {"short extension grows past the buffer", longPath.c_str(), nullptr},
  };
  for (const ZmxCase& c : cases) {
    char out[1024] = {};
    // True means only that the result fits. A name without an extension comes back unchanged and
    // still counts as fitting, so a caller cannot take true to mean that the name differs.
    const bool fits = ZmxName(c.path, out);
    EXPECT_EQ(fits, c.zmx != nullptr) << c.name;
    if (fits) {
      EXPECT_STREQ(out, c.zmx) << c.name;
    }
  }
}

TEST(Removal, RestoreFromZmxRenamesTheSavedHostBack) {
  HostFiles host;
  ASSERT_NE(host.object(), nullptr);
  // Only the saved host exists here, so the rename meets no file under the original name.
  host.image().file("C:\\DIR\\TOOL.ZMX", "MZhost");
  RestoreFromZmx(host.object(), "C:\\DIR\\TOOL.EXE");
  EXPECT_EQ(host.image().read("C:\\DIR\\TOOL.EXE"), "MZhost");
  EXPECT_FALSE(host.image().exists("C:\\DIR\\TOOL.ZMX"));
  RestoreFromZmx(host.object(), "C:\\DIR\\OTHER.EXE");  // no saved host: nothing changes
  EXPECT_FALSE(host.image().exists("C:\\DIR\\OTHER.EXE"));
}

}  // namespace
}  // namespace kv::clean
