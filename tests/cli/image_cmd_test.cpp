// `kelvorn image` as a user runs it: making, showing and filling images, and
// the errors that name the file and line.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"
#include "image/image.h"

namespace fs = std::filesystem;

namespace {

using ImageRun = kv::test::CommandRun;

std::string Slurp(const fs::path& path) { return kv::test::ReadWholeFile(path); }

// `kelvorn image` with the arguments.
ImageRun Image(std::vector<std::string> arguments, const fs::path& scratch) {
  // The vector is taken by value, so the inserted verb does not reach the caller's list.
  arguments.insert(arguments.begin(), "image");
  return kv::test::RunProgram("kelvorn", arguments, scratch);
}

// GoogleTest builds a new fixture for each test, so no test sees another's images. dir() only
// joins a name to the temporary folder and creates nothing, which lets tests name paths that must
// stay absent.
class ImageCommand : public ::testing::Test {
 protected:
  fs::path dir(const char* name) const { return scratch_.path() / name; }
  kv::test::TempDir scratch_;
};

TEST_F(ImageCommand, InitMakesAnXpImageByDefault) {
  ImageRun run = Image({"init", dir("xp")}, scratch_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::string error;
  // Opening the folder through the library checks what init stored on disk, independently of what
  // the program prints.
  auto image = kv::image::Image::Open(dir("xp"), error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->profile().majorVersion, 5u);
  EXPECT_EQ(image->profile().minorVersion, 1u);
  EXPECT_EQ(image->profile().ansiCodePage, 1252u);
  // Architecture 0 is 32-bit x86 in the Windows numbering; x64 is 9.
  EXPECT_EQ(image->profile().processorArchitecture, 0);
  // A drive is a plain folder named by its letter, so C:\WINDOWS lies at C/WINDOWS inside the
  // image.
  for (const char* folder : {"C/WINDOWS/system32/drivers/etc", "C/Program Files",
                             "C/Documents and Settings/Administrator/Start Menu/Programs/Startup"})
    EXPECT_TRUE(fs::is_directory(dir("xp") / folder)) << folder;
  EXPECT_TRUE(fs::exists(dir("xp") / "registry.db"));

  ImageRun show = Image({"show", dir("xp")}, scratch_.path());
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("Windows XP Professional 5.1.2600 Service Pack 3"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("keys"), std::string::npos) << show.out;

  // The fresh registry must already hold the usual Winlogon shell. The --regedit4 option matters
  // to the check: an XP image exports UTF-16 by default, and the search for narrow text would find
  // nothing there.
  ImageRun winlogon = Image({"export-reg", dir("xp"), "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                        "-o", dir("winlogon.reg"), "--regedit4"},
                       scratch_.path());
  ASSERT_EQ(winlogon.status, 0) << winlogon.err;
  EXPECT_NE(Slurp(dir("winlogon.reg")).find("\"Shell\"=\"Explorer.exe\""), std::string::npos);
}

// Options that are left out are filled in from the others. The family 9x alone gives Windows 98
// (4.10), and x64 without a version gives 5.2 instead of 5.1, because 64-bit XP carries that
// number. Windows 7 stays at 6.1 on x64.
TEST_F(ImageCommand, VersionFamilyAndArchitectureChooseTheProfile) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int platformId;
    uint32_t major, minor;
    uint16_t architecture;
  } cases[] = {
      {"98", {"--version", "98"}, 1, 4, 10, 0},
      {"family 9x alone", {"--family", "9x"}, 1, 4, 10, 0},
      {"2000", {"--version", "2000"}, 2, 5, 0, 0},
      {"7 x64", {"--version", "7", "--arch", "x64"}, 2, 6, 1, 9},
      {"XP x64", {"--arch", "x64"}, 2, 5, 2, 9},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for every case, since init refuses one that already holds something.
    fs::path target = scratch_.path() / ("img" + std::to_string(n++));
    std::vector<std::string> args = {"init", target.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ImageRun run = Image(args, scratch_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::string error;
    auto image = kv::image::Image::Open(target, error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->profile().platformId, c.platformId);
    EXPECT_EQ(image->profile().majorVersion, c.major);
    EXPECT_EQ(image->profile().minorVersion, c.minor);
    EXPECT_EQ(image->profile().processorArchitecture, c.architecture);
  }
}

TEST_F(ImageCommand, ErrorsSayWhatAndWhereWithStatusTwo) {
  ASSERT_EQ(Image({"init", dir("a")}, scratch_.path()).status, 0);
  std::ofstream(dir("bad.reg"), std::ios::binary) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n"
                                                     "\"ok\"=\"1\"\r\n\"v\"=dword:xyz\r\n";
  // The whole registry before the failing import, for comparison at the end.
  ASSERT_EQ(Image({"export-reg", dir("a"), "-o", dir("before.reg")}, scratch_.path()).status, 0);
  // The messages are fragments, just enough to show that the error names its cause. The scratch
  // folder serves as the non-empty one because it already holds the image "a", and "b" is used
  // only by refused inits, so it must not exist afterwards.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"init over an image", {"init", dir("a").string()}, "already a system image"},
      {"init into a folder that holds something", {"init", scratch_.path().string()}, "not empty"},
      {"family against version", {"init", dir("b").string(), "--version", "xp", "--family", "9x"}, "does not fit"},
      {"9x on x64", {"init", dir("b").string(), "--version", "95", "--arch", "x64"}, "no x64"},
      {"unknown version", {"init", dir("b").string(), "--version", "3.11"}, "3.11"},
      {"no image", {"show", dir("none").string()}, "kelvorn image init"},
      {"bad .reg line", {"import-reg", dir("a").string(), dir("bad.reg").string()}, "bad.reg:5"},
      {"missing .reg", {"import-reg", dir("a").string(), dir("none.reg").string()}, "none.reg"},
      {"key without a root", {"export-reg", dir("a").string(), "SOFTWARE\\x", "-o", dir("x.reg").string()}, "root"},
      {"missing key", {"export-reg", dir("a").string(), "HKLM\\SOFTWARE\\Nothere", "-o", dir("x.reg").string()},
       "no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRun run = Image(c.args, scratch_.path());
    // Wrong options, missing files and bad .reg text all end with the same status.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir("b"))) << "a refused init makes nothing";
  ASSERT_EQ(Image({"export-reg", dir("a"), "-o", dir("after.reg")}, scratch_.path()).status, 0);
  EXPECT_EQ(Slurp(dir("before.reg")), Slurp(dir("after.reg"))) << "a failed import changes nothing";
  // Left to the end because the unclosed table header makes the image unreadable for any later
  // step. The colon after image.toml in the expected text is where the position in the file
  // follows.
  std::ofstream(dir("a") / "image.toml", std::ios::app) << "\n[windows\n";
  ImageRun broken = Image({"show", dir("a")}, scratch_.path());
  EXPECT_EQ(broken.status, 2);
  EXPECT_NE(broken.err.find("image.toml:"), std::string::npos) << broken.err;
}

// Import, export, import into an image of another Windows version and export again: the two
// exports must be equal byte for byte. The input has no byte-order mark, but the test compares
// only the exports with each other, so it does not depend on how the accented letter was read.
TEST_F(ImageCommand, RegistryRoundTripsBetweenImages) {
  ASSERT_EQ(Image({"init", dir("a")}, scratch_.path()).status, 0);
  ASSERT_EQ(Image({"init", dir("b"), "--version", "2000"}, scratch_.path()).status, 0);
  std::ofstream(dir("in.reg"), std::ios::binary)
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvorn Test]\r\n"
         "\"Text\"=\"caf\xC3\xA9\"\r\n\"Number\"=dword:0000002a\r\n";
  ASSERT_EQ(Image({"import-reg", dir("a"), dir("in.reg")}, scratch_.path()).status, 0);
  ASSERT_EQ(Image({"export-reg", dir("a"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvorn Test", "-o", dir("out.reg")},
                  scratch_.path()).status, 0);
  ImageRun import = Image({"import-reg", dir("b"), dir("out.reg")}, scratch_.path());
  ASSERT_EQ(import.status, 0) << import.err;
  // The root is given in its short form here and in full for the first export. Equal files
  // therefore also show that the output spells the key one way, however it was asked for.
  ASSERT_EQ(Image({"export-reg", dir("b"), "HKLM\\SOFTWARE\\Kelvorn Test", "-o", dir("again.reg")},
                  scratch_.path()).status, 0);
  EXPECT_EQ(Slurp(dir("out.reg")), Slurp(dir("again.reg")));
}

TEST_F(ImageCommand, EveryImageVerbNamesItsImageOneWay) {
  ASSERT_EQ(Image({"init", dir("xp")}, scratch_.path()).status, 0);
  ASSERT_EQ(Image({"init", dir("w98"), "--version", "98"}, scratch_.path()).status, 0);
  std::ofstream(dir("add.reg"), std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Added]\r\n\"x\"=\"y\"\r\n";
  const std::string image = dir("xp").string();
  // With the image taken from --image or from KELVORN_IMAGE, the first plain argument is no longer
  // the image: for import-reg it becomes the .reg file and for export-reg the key.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string environment;  // KELVORN_IMAGE
  } cases[] = {
      {"show with --image", {"show", "--image", image}, ""},
      {"show from the environment", {"show"}, image},
      {"import with --image", {"import-reg", "--image", image, dir("add.reg").string()}, ""},
      {"import from the environment", {"import-reg", dir("add.reg").string()}, image},
      {"export with --image", {"export-reg", "--image", image, "HKLM\\Software\\Added", "-o", "-", "--regedit4"}, ""},
      {"export from the environment", {"export-reg", "HKLM\\Software\\Added", "-o", "-", "--regedit4"}, image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "image");
    ImageRun run = kv::test::RunProgram("kelvorn", arguments, scratch_.path(), c.environment);
    EXPECT_EQ(run.status, 0) << run.err;
    // Show and import-reg must print the path of the image they worked on, so that a user relying
    // on the environment can see which one it was. An export writes to standard output here, so
    // its text is checked instead.
    EXPECT_NE(run.out.find(c.arguments[0] == "export-reg" ? "\"x\"=\"y\"" : image), std::string::npos) << run.out;
  }
  // Standard input for the .reg file, standard output for the export; a
  // Windows 98 image exports REGEDIT4 unless asked otherwise.
  ImageRun imported = kv::test::RunProgram("kelvorn", {"image", "import-reg", dir("w98").string(), "-"},
                                           scratch_.path(), "", dir("add.reg"));
  ASSERT_EQ(imported.status, 0) << imported.err;
  ImageRun exported = Image({"export-reg", dir("w98"), "HKLM\\Software\\Added", "-o", "-"}, scratch_.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // output begins with the signature.
  EXPECT_EQ(exported.out.rfind("REGEDIT4\r\n", 0), 0u) << exported.out;
  EXPECT_NE(exported.out.find("\"x\"=\"y\""), std::string::npos) << exported.out;
  // The --format option overrides the default of the family: the same Windows 98 image now gives
  // UTF-16.
  ImageRun unicode = Image({"export-reg", dir("w98"), "-o", "-", "--format", "5"}, scratch_.path());
  EXPECT_EQ(unicode.out.rfind("\xFF\xFE", 0), 0u) << "version 5.00 is UTF-16 with its mark";
  ImageRun xp = Image({"export-reg", dir("xp"), "-o", "-"}, scratch_.path());
  EXPECT_EQ(xp.out.rfind("\xFF\xFE", 0), 0u) << "an NT image exports version 5.00";
}

// The bytes C3 A9 form a valid UTF-8 character, so a file read in the ANSI code page probably is
// not meant that way, and the user is told. A lone E9 before the bracket is not valid UTF-8, and
// plain ASCII reads the same either way. The import goes ahead in all three cases.
TEST_F(ImageCommand, AUtf8RegFileIsWarnedAbout) {
  ASSERT_EQ(Image({"init", dir("xp")}, scratch_.path()).status, 0);
  struct Case {
    const char* name;
    std::string text;
    bool warned;
  } cases[] = {
      {"UTF-8 without a mark", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Caf\xC3\xA9]\r\n", true},
      {"code page 1252", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Caf\xE9]\r\n", false},
      {"plain ASCII", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Cafe]\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir("in.reg"), std::ios::binary) << c.text;
    ImageRun run = Image({"import-reg", dir("xp"), dir("in.reg")}, scratch_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("reads as UTF-8") != std::string::npos, c.warned) << run.err;
  }
}

// UTF-16LE bytes of ASCII text with one non-ASCII character given as a unit.
std::string Utf16le(const std::string& before, char16_t unit, const std::string& after) {
  // UTF-16LE puts the low byte first, so an ASCII character is itself followed by a zero byte, and
  // the unit 0xE9 becomes E9 00. The braces build a two-character string that keeps the zero.
  std::string bytes;
  for (char c : before) bytes += std::string{c, '\0'};
  bytes += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  for (char c : after) bytes += std::string{c, '\0'};
  return bytes;
}

TEST_F(ImageCommand, EncodingSaysHowAFileWithoutAMarkIsRead) {
  const std::string regedit4 = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\";
  const std::string cafe = "HKEY_LOCAL_MACHINE\\Software\\Caf\xC3\xA9";  // as UTF-8
  // Encoding names are accepted in either case. Four cases reach the same key from different
  // bytes, and the code page 1251 case turns four single bytes into four Cyrillic letters of two
  // UTF-8 bytes each. The odd-length text has 41 + 4 = 45 bytes, which cannot be split into 16-bit
  // units. A byte-order mark that contradicts the option is an error; neither one silently wins.
  struct Case {
    const char* name;
    std::string bytes;
    const char* encoding;
    int status;
    std::string key;      // exists afterwards (UTF-8); with status 0
    const char* message;  // on standard error
  } cases[] = {
      {"UTF-8", regedit4 + "Caf\xC3\xA9]\r\n", "utf-8", 0, cafe, ""},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + regedit4 + "Caf\xC3\xA9]\r\n", "UTF-8", 0, cafe, ""},
      {"UTF-16LE without a mark",
       Utf16le("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Caf", 0xE9, "]\r\n"),
       "utf-16le", 0, cafe, ""},
      {"code page 1251", regedit4 + "\xCA\xEE\xF4\xE5]\r\n", "cp1251", 0,
       "HKEY_LOCAL_MACHINE\\Software\\\xD0\x9A\xD0\xBE\xD1\x84\xD0\xB5", ""},
      {"code page 1252 named", regedit4 + "Caf\xE9]\r\n", "CP1252", 0, cafe, ""},
      {"not UTF-8 after all", regedit4 + "Caf\xE9]\r\n", "utf-8", 2, "", "not valid UTF-8"},
      {"odd length for UTF-16LE", regedit4 + "x]\r\n", "utf-16le", 2, "", "odd number of bytes"},
      {"a mark that says otherwise", "\xFF\xFE" + Utf16le("REGEDIT4\r\n", u'x', "\r\n"), "cp1251", 2, "",
       "UTF-16LE byte-order mark, but --encoding says cp1251"},
      {"a code page iconv does not know", regedit4 + "x]\r\n", "cp99999", 2, "", "--encoding cp99999"},
      {"no encoding at all", regedit4 + "x]\r\n", "latin-ish", 2, "", "give utf-8, utf-16le or an ANSI code page"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases create the same key, so a shared image would let an earlier import satisfy the
    // check of a later one.
    fs::path image = dir(("enc" + std::to_string(index++)).c_str());
    ASSERT_EQ(Image({"init", image}, scratch_.path()).status, 0);
    std::ofstream(dir("in.reg"), std::ios::binary) << c.bytes;
    ImageRun run = Image({"import-reg", image, dir("in.reg"), "--encoding", c.encoding}, scratch_.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Naming the encoding settles the question, so the hint about UTF-8 must not appear, not even
    // for text that would otherwise cause it.
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    if (c.status == 0) {
      // Exporting a missing key fails with status 2, so status 0 proves that the key name was
      // decoded to the expected characters.
      ImageRun key = Image({"export-reg", image, c.key, "-o", "-"}, scratch_.path());
      EXPECT_EQ(key.status, 0) << c.key << ": " << key.err;
    }
  }
}

// An export must not write through links that already stand at names next to its output, or it
// would overwrite or create files elsewhere.
TEST_F(ImageCommand, ExportWritesThroughNoPlantedFile) {
  ASSERT_EQ(Image({"init", dir("a")}, scratch_.path()).status, 0);
  std::ofstream(dir("victim"), std::ios::binary) << "not to be overwritten";
  // Where an export once wrote its temporary file, links lie in wait.
  fs::create_symlink(dir("victim"), dir("out.reg.tmp"));
  // This link points at a file that does not exist; writing through it would create that file,
  // which the check below would notice.
  fs::create_symlink(dir("created-outside"), dir("out.reg.new"));
  ImageRun run = Image({"export-reg", dir("a"), "-o", dir("out.reg")}, scratch_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Slurp(dir("victim")), "not to be overwritten");
  EXPECT_FALSE(fs::exists(dir("created-outside")));
  EXPECT_FALSE(fs::is_symlink(dir("out.reg")));
  // The first two bytes are the UTF-16LE mark, so the output is a real export and not just a
  // regular file of any content.
  EXPECT_EQ(Slurp(dir("out.reg")).substr(0, 2), "\xFF\xFE");
  size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(scratch_.path())) {
    // The planted out.reg.tmp has the same extension and is still there, so links are left out of
    // the count. The test uses symlink_status because it looks at the link itself and not at its
    // target.
    leftovers += entry.path().extension() == ".tmp" && !fs::is_symlink(entry.symlink_status()) ? 1 : 0;
  }
  EXPECT_EQ(leftovers, 0u) << "the temporary file stays behind";
  // An export over a link replaces the link, not what it points at.
  fs::create_symlink(dir("victim"), dir("linked.reg"));
  // Here the output name itself is the link. Writing the new file elsewhere and then renaming it
  // over the link keeps the target intact; opening the link for writing would not.
  ASSERT_EQ(Image({"export-reg", dir("a"), "-o", dir("linked.reg")}, scratch_.path()).status, 0);
  EXPECT_EQ(Slurp(dir("victim")), "not to be overwritten");
}

TEST_F(ImageCommand, ImportRefusesValuesBeyondTheCap) {
  ASSERT_EQ(Image({"init", dir("a")}, scratch_.path()).status, 0);
  ASSERT_EQ(Image({"export-reg", dir("a"), "-o", dir("before.reg")}, scratch_.path()).status, 0);
  // 9 million characters: 18 MB of UTF-16, beyond the 16 MB a value may hold.
  std::ofstream(dir("huge.reg"), std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Huge]\r\n\"small\"=\"1\"\r\n\"big\"=\""
      << std::string(9'000'000, 'x') << "\"\r\n";
  ImageRun run = Image({"import-reg", dir("a"), dir("huge.reg")}, scratch_.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("huge.reg:5"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("16777216"), std::string::npos) << run.err;
  ASSERT_EQ(Image({"export-reg", dir("a"), "-o", dir("after.reg")}, scratch_.path()).status, 0);
  EXPECT_EQ(Slurp(dir("before.reg")), Slurp(dir("after.reg"))) << "nothing of the file was imported";
}


// Each family gets one Windows temp folder, spelt its own way (Windows sees
// C:\WINDOWS\Temp and C:\WINDOWS\TEMP as one folder).
TEST_F(ImageCommand, InitMakesOneWindowsTempFolder) {
  // The version doubles as the name of the image folder, one per family.
  for (const char* version : {"98", "xp"}) {
    SCOPED_TRACE(version);
    fs::path target = dir(version);
    ASSERT_EQ(Image({"init", target.string(), "--version", version}, scratch_.path()).status, 0);
    std::vector<std::string> temps;
    for (const auto& entry : fs::directory_iterator(target / "C" / "WINDOWS")) {
      std::string name = entry.path().filename().string();
      // The names are compared without regard to case, because a case-sensitive host file system
      // can hold Temp and TEMP side by side. Inside the image they would be one folder, and a
      // count of 2 reveals such a pair.
      if (name.size() == 4 && strncasecmp(name.c_str(), "temp", 4) == 0) temps.push_back(name);
    }
    EXPECT_EQ(temps.size(), 1u);
  }
}

// .reg text as the version 5.00 format stores it: UTF-16LE with its mark.
void WriteUtf16(const fs::path& file, std::u16string_view text) {
  // The mark FF FE is the unit U+FEFF with its low byte first, the same order the loop uses for
  // the text. The units go out unchanged, so characters outside ASCII work here too.
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::ofstream(file, std::ios::binary) << bytes;
}

// HKEY_CLASSES_ROOT is a view over the machine's and the user's Classes keys. The key "both" has
// one subkey on each side, so its export must show the two together, and every line must carry the
// root that was asked for, not the key where it is stored.
TEST_F(ImageCommand, ClassesRootExportsTheMergedView) {
  ASSERT_EQ(Image({"init", dir("xp")}, scratch_.path()).status, 0);
  WriteUtf16(dir("classes.reg"),
             u"Windows Registry Editor Version 5.00\r\n\r\n"
             u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.machine]\r\n@=\"machinefile\"\r\n\r\n"
             u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\both\\shell\\open\\command]\r\n@=\"m.exe\"\r\n\r\n"
             u"[HKEY_CURRENT_USER\\Software\\Classes\\.user]\r\n@=\"userfile\"\r\n\r\n"
             u"[HKEY_CURRENT_USER\\Software\\Classes\\both\\DefaultIcon]\r\n@=\"u.ico\"\r\n\r\n");
  ASSERT_EQ(Image({"import-reg", dir("xp"), dir("classes.reg")}, scratch_.path()).status, 0);
  struct Case {
    const char* key;
    std::vector<std::string> shown;
  };
  for (const Case& c : std::vector<Case>{
           {"HKEY_CLASSES_ROOT", {"[HKEY_CLASSES_ROOT\\.machine]", "[HKEY_CLASSES_ROOT\\.user]",
                                  "[HKEY_CLASSES_ROOT\\both\\shell\\open\\command]",
                                  "[HKEY_CLASSES_ROOT\\both\\DefaultIcon]"}},
           {"HKCR\\both", {"[HKEY_CLASSES_ROOT\\both\\shell\\open\\command]", "@=\"m.exe\"",
                            "[HKEY_CLASSES_ROOT\\both\\DefaultIcon]", "@=\"u.ico\""}}}) {
    // The REGEDIT4 form keeps the file in single bytes, so the expected lines can be searched as
    // narrow text.
    ImageRun run = Image({"export-reg", dir("xp"), c.key, "-o", dir("out.reg"), "--regedit4"}, scratch_.path());
    ASSERT_EQ(run.status, 0) << c.key << ": " << run.err;
    std::string text = Slurp(dir("out.reg"));
    // The line end is part of the search, so a key line must end right there and a longer one
    // cannot pass for it.
    for (const auto& line : c.shown) EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << c.key << ": " << line << "\n" << text;
  }
}

// A REGEDIT4 file is written in the image's ANSI code page, 1252 for this one, which has neither
// Cyrillic nor Japanese characters. The export must refuse such names, since replacing characters
// would give a file that imports as different keys.
TEST_F(ImageCommand, Regedit4RefusesNamesOutsideTheCodePage) {
  ASSERT_EQ(Image({"init", dir("xp")}, scratch_.path()).status, 0);
  struct Case {
    const char* name;
    std::u16string reg;
    const char* key;
  };
  // Both cases use one image, so the Cyrillic key of the first is still under SOFTWARE during the
  // second. The second therefore exports just the key Plain, where the value name is the only
  // thing that can cause the refusal.
  std::vector<Case> cases{
      {"key name", u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\\u041a\u043b\u044e\u0447]\r\n"
                   u"\"A\"=\"1\"\r\n",
       "HKLM\\SOFTWARE"},
      {"value name", u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plain]\r\n"
                     u"\"\u540d\u524d\"=\"1\"\r\n",
       "HKLM\\SOFTWARE\\Plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUtf16(dir("names.reg"), c.reg);
    ASSERT_EQ(Image({"import-reg", dir("xp"), dir("names.reg")}, scratch_.path()).status, 0);
    ImageRun refused = Image({"export-reg", dir("xp"), c.key, "-o", dir("out4.reg"), "--regedit4"}, scratch_.path());
    EXPECT_EQ(refused.status, 2);
    // The error must point to the format that can hold the name.
    EXPECT_NE(refused.err.find("version 5.00"), std::string::npos) << refused.err;
    // A refused export must not leave an empty or partial file behind.
    EXPECT_FALSE(fs::exists(dir("out4.reg")));
    // The same key without --regedit4 goes out as UTF-16, which shows that the name itself is fine
    // and only the older format cannot carry it.
    ImageRun kept = Image({"export-reg", dir("xp"), c.key, "-o", dir("out5.reg")}, scratch_.path());
    EXPECT_EQ(kept.status, 0) << kept.err;
  }
}

}  // namespace
