// Profile (INI) files with the Win32 rules, through the image's calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/image_builder.h"
#include "image/codepage.h"
#include "image/image.h"
#include "image/ini.h"

namespace {

// Checks reading and writing of INI files with the Win32 rules, against files laid out in a
// temporary image. SetUp writes three files and opens the image; the tests then call the kv::image
// functions on it and compare either the returned buffer or the file's bytes as the builder reads
// them back. The helpers Get and Section wrap the buffer handling, so a test can compare strings
// that contain zeros. The last test works on an IniDocument directly, without an image.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The content is chosen for its edge cases: blanks around a value, an empty value, a quoted
    // one, a second [Boot] that differs in case, and repeated NUL keys. win.ini uses LF line ends
    // while the others use CRLF, so tests can see whether a write keeps the file's own style.
    builder_.file("C:\\WINDOWS\\system.ini",
                  "; a comment\r\n"
                  "[boot]\r\n"
                  "shell = Explorer.exe \r\n"
                  "SCRNSAVE.EXE=\r\n"
                  "\r\n"
                  "[drivers]\r\n"
                  "wave=mmdrv.dll\r\n"
                  "timer=\"timer.drv\"\r\n"
                  "\r\n"
                  "[Boot]\r\n"
                  "shell=second.exe\r\n")
        .file("C:\\WINDOWS\\wininit.ini",
              "[rename]\r\n"
              "NUL=C:\\bad1.exe\r\n"
              "NUL=C:\\bad2.exe\r\n"
              "C:\\new.dll=C:\\old.dll\r\n")
        .file("C:\\WINDOWS\\win.ini", "[windows]\nload=\nrun=worm.exe\n");
    std::string error;
    image_ = kv::image::Image::Open(builder_.directory(), error);
    ASSERT_NE(image_, nullptr) << error;
  }

  std::string Get(const char* section, const char* key, const char* defaultText = "", uint32_t size = 256,
                  const char* file = "system.ini", uint32_t* result = nullptr) {
    // Filled with 0x7F rather than zeros, so a missing terminator or a wrong count shows up in the
    // compared text.
    std::string buffer(size, '\x7F');
    uint32_t n = kv::image::GetPrivateProfileStringIn(*image_, section, key, defaultText, buffer.data(), size, file);
    if (result) *result = n;
    // List results keep their zeros; a plain value stops at the first.
    return section && key ? std::string(buffer.c_str()) : buffer.substr(0, n + 1);
  }

  std::string Section(const char* section, const char* file = "system.ini", uint32_t size = 256,
                      uint32_t* result = nullptr) {
    std::string buffer(size, '\x7F');
    uint32_t n = kv::image::GetPrivateProfileSectionIn(*image_, section, buffer.data(), size, file);
    if (result) *result = n;
    // Takes the final zero along as well, so a missing section, with a count of 0, gives a string
    // of one zero and not an empty one.
    return buffer.substr(0, n + 1);
  }

  kv::test::ImageBuilder builder_;
  std::unique_ptr<kv::image::Image> image_;
};

TEST_F(IniTest, ReadsWithWin32Rules) {
  using namespace std::string_literals;
  // Duplicate sections merge by name without regard to case, so [Boot] is not listed again and its
  // shell is not found. Blanks are also cut from the end of a default, "none  " becoming "none". A
  // section read returns whole lines: blanks around the equals sign stay, while the one at the
  // line's end goes.
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"blanks around the value removed", Get("boot", "shell"), "Explorer.exe"},
      {"section and key compare case-blind", Get("BOOT", "SHELL"), "Explorer.exe"},
      {"first of duplicate sections", Get("Boot", "shell"), "Explorer.exe"},
      {"empty value is not the default", Get("boot", "scrnsave.exe", "dflt"), ""},
      {"surrounding quotes removed", Get("drivers", "timer"), "timer.drv"},
      {"missing key gives the default", Get("drivers", "midi", "none  "), "none"},
      {"missing file gives the default", Get("x", "y", "d", 256, "nothere.ini"), "d"},
      {"section names", Get(nullptr, nullptr), "boot\0drivers\0\0"s},
      {"key names", Get("drivers", nullptr), "wave\0timer\0\0"s},
      {"section entries", Section("boot"), "shell = Explorer.exe\0SCRNSAVE.EXE=\0\0"s},
      {"duplicate keys kept in a section read", Section("rename", "wininit.ini"),
       "NUL=C:\\bad1.exe\0NUL=C:\\bad2.exe\0C:\\new.dll=C:\\old.dll\0\0"s},
      {"missing section reads empty", Section("nothere"), "\0"s},
      {"full path to the file", Get("windows", "run", "", 256, "C:\\WINDOWS\\WIN.INI"), "worm.exe"},
      {"LF line ends", Get("windows", "run", "", 256, "win.ini"), "worm.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST_F(IniTest, ShortBuffersAreCutAsWindowsCutsThem) {
  uint32_t n = 0;
  // Five bytes hold four characters and the terminator, and the count is the four characters.
  EXPECT_EQ(Get("boot", "shell", "", 5, "system.ini", &n), "Expl");
  EXPECT_EQ(n, 4u);
  using namespace std::string_literals;
  // A cut list still ends in two zeros, so 8 bytes leave room for 6: "boot", its zero and the "d"
  // of "drivers". Reading a section follows the same rule, 10 bytes giving the 8 characters of
  // "shell = ".
  EXPECT_EQ(Get(nullptr, nullptr, "", 8, "system.ini", &n), "boot\0d\0"s);
  EXPECT_EQ(n, 6u) << "a cut list gives size - 2";
  EXPECT_EQ(Section("boot", "system.ini", 10, &n), "shell = \0"s);
  EXPECT_EQ(n, 8u);
  // With no room at all the result is 0 and the null buffer must not be touched.
  EXPECT_EQ(kv::image::GetPrivateProfileStringIn(*image_, "boot", "shell", "", nullptr, 0, "system.ini"), 0u);
}

TEST_F(IniTest, WritesWithWin32Rules) {
  // An empty text and a null one differ: the first leaves "run=" in place, the second removes the
  // line. Deleting something that is not there still counts as success. Added lines take the line
  // ends of the file, LF in win.ini, and a new file gets CRLF.
  const struct {
    const char* name;
    const char* section;
    const char* key;
    const char* text;
    const char* file;
    const char* expected;
  } cases[] = {
      {"replace a value", "windows", "run", "", "win.ini", "[windows]\nload=\nrun=\n"},
      {"add a key at the end of its section", "windows", "device", "x", "win.ini",
       "[windows]\nload=\nrun=worm.exe\ndevice=x\n"},
      {"add a section", "new", "k", "v", "win.ini", "[windows]\nload=\nrun=worm.exe\n[new]\nk=v\n"},
      {"null text deletes the key", "WINDOWS", "RUN", nullptr, "win.ini", "[windows]\nload=\n"},
      {"null key deletes the section", "windows", nullptr, nullptr, "win.ini", ""},
      {"deleting what is missing changes nothing", "nothere", "x", nullptr, "win.ini",
       "[windows]\nload=\nrun=worm.exe\n"},
      {"new file in the Windows folder", "s", "k", "v", "fresh.ini", "[s]\r\nk=v\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores win.ini before every case, as the one before may have changed or emptied it.
    builder_.file("C:\\WINDOWS\\win.ini", "[windows]\nload=\nrun=worm.exe\n");
    EXPECT_TRUE(kv::image::WritePrivateProfileStringIn(*image_, c.section, c.key, c.text, c.file));
    EXPECT_EQ(builder_.read(std::string("C:\\WINDOWS\\") + c.file), c.expected);
  }
}

TEST_F(IniTest, SectionWriteReplacesAndKeepsDuplicates) {
  // The [rename] section of wininit.ini rewritten without the middle entry:
  // the remaining duplicate NUL= line must survive.
  const char entries[] = "NUL=C:\\bad1.exe\0C:\\new.dll=C:\\old.dll\0";
  // The section is found although its name is given in capitals, and the header in the file keeps
  // its own spelling.
  ASSERT_TRUE(kv::image::WritePrivateProfileSectionIn(*image_, "RENAME", entries, "wininit.ini"));
  EXPECT_EQ(builder_.read("C:\\WINDOWS\\wininit.ini"), "[rename]\r\nNUL=C:\\bad1.exe\r\nC:\\new.dll=C:\\old.dll\r\n");
  // Repeated keys within the new entries are written out one by one; merging them by key would
  // lose the first.
  const char twice[] = "NUL=a\0NUL=b\0";
  ASSERT_TRUE(kv::image::WritePrivateProfileSectionIn(*image_, "rename", twice, "wininit.ini"));
  EXPECT_EQ(builder_.read("C:\\WINDOWS\\wininit.ini"), "[rename]\r\nNUL=a\r\nNUL=b\r\n");
  // Comments and blank lines between sections stay where they were.
  const char boot[] = "shell=explorer.exe\0";
  ASSERT_TRUE(kv::image::WritePrivateProfileSectionIn(*image_, "boot", boot, "system.ini"));
  EXPECT_EQ(builder_.read("C:\\WINDOWS\\system.ini"),
            "; a comment\r\n[boot]\r\nshell=explorer.exe\r\n\r\n[drivers]\r\nwave=mmdrv.dll\r\n"
            "timer=\"timer.drv\"\r\n\r\n[Boot]\r\nshell=second.exe\r\n");
}

TEST_F(IniTest, LineEndsCannotInjectLines) {
  const std::string before = builder_.read("C:\\WINDOWS\\win.ini");
  // A line end inside a value would start a new line in the file, here a forged [boot] section, so
  // the whole write is refused. The same holds for a line end in a key.
  EXPECT_FALSE(kv::image::WritePrivateProfileStringIn(*image_, "windows", "run", "x\r\n[boot]\r\nshell=w.exe",
                                                      "win.ini"));
  EXPECT_FALSE(kv::image::WritePrivateProfileStringIn(*image_, "windows", "a\nb", "1", "win.ini"));
  // The first entry is valid and the second is not. Nothing may be written in that case, not even
  // the valid one, which the comparison with the earlier content checks.
  const char entries[] = "ok=1\0bad=1\nshell=w.exe\0";
  EXPECT_FALSE(kv::image::WritePrivateProfileSectionIn(*image_, "windows", entries, "win.ini"));
  EXPECT_EQ(builder_.read("C:\\WINDOWS\\win.ini"), before);
}

TEST_F(IniTest, ReadOnlyFileIsNotWritten) {
  // The last argument is the file's attributes; 0x1 is the Win32 read-only bit.
  builder_.file("C:\\WINDOWS\\locked.ini", "[a]\r\nb=c\r\n", 0x1);
  EXPECT_FALSE(kv::image::WritePrivateProfileStringIn(*image_, "a", "b", "d", "locked.ini"));
  EXPECT_EQ(builder_.read("C:\\WINDOWS\\locked.ini"), "[a]\r\nb=c\r\n");
}

TEST_F(IniTest, ProfilePathsStayInTheImage) {
  // A bare name belongs to the Windows directory, while a full path is returned as given.
  EXPECT_EQ(kv::image::ProfileFilePath(*image_, "win.ini"), "C:\\WINDOWS\\win.ini");
  EXPECT_EQ(kv::image::ProfileFilePath(*image_, "D:\\x.ini"), "D:\\x.ini");
  // Neither a host path nor a drive path climbing above its root may be written; both calls report
  // failure.
  EXPECT_FALSE(kv::image::WritePrivateProfileStringIn(*image_, "a", "b", "c", "/tmp/kelvorn-outside.ini"));
  EXPECT_FALSE(kv::image::WritePrivateProfileStringIn(*image_, "a", "b", "c", "C:\\..\\..\\x\\y.ini"));
}

TEST(IniDocument, KeepsWhatAChangeDoesNotTouch) {
  const auto& cp = kv::image::CodePage::For(1252);
  // Has text before the first section, a comment, a blank line and no line end after the last
  // line, the parts that a careless rewrite would drop or move.
  kv::image::IniDocument document(cp, "junk before sections\n[a]\n;c\nx=1\n\n[b]\ny=2");
  document.setValue("A", "z", "3");
  // The new key follows x=1 and goes before the blank line, so that line still separates the
  // sections. The header stays [a] though "A" was asked for, and the last line gains the line end
  // it lacked.
  EXPECT_EQ(document.text(), "junk before sections\n[a]\n;c\nx=1\nz=3\n\n[b]\ny=2\n");
  EXPECT_EQ(document.sectionNames(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
