// Windows path resolution over an image: drives, case, exact-first, 8.3
// names both ways, code page names, and every way out of the image refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/image_builder.h"
#include "image/codepage.h"
#include "image/image.h"
#include "image/modules.h"
#include "image/paths.h"

namespace {

namespace fs = std::filesystem;
using kv::image::PathStatus;
using kv::image::Resolve;

// Writes a small image to disk, opens it, and checks lookups against tables of an input, the
// expected status and, for a hit, the long form. The fixture's builder and image are shared by the
// path tests, and several add links, files or a FIFO after the image is open, so a lookup has to
// see the folder as it is then. ResolvePath is the reference: the two opening lookups run on the
// same inputs and must agree with it. The short name and code page tests need no image, and the
// last test builds its own with another code page.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The builder takes names in UTF-8 while lookups take code page bytes, so C3 A9 here is E9 in
    // the cases. The folders starting with Program fix the numbering: in sorted order Program Data
    // gets PROGRA~1 and Program Files PROGRA~2, while Programs already fits 8.3. abc.txt and
    // ABC.txt side by side need a host file system that tells case apart.
    builder_.file("C:\\WINDOWS\\system32\\kernel32.dll", "MZ")
        .file("C:\\Program Files\\Common Files\\shared.txt", "x")
        .directory("C:\\Program Data")
        .directory("C:\\Programs")
        .file("C:\\Docs\\caf\xC3\xA9.txt", "1252 name")
        .file("C:\\Docs\\Long Document Name.doc", "doc")
        .shortName("C:\\Docs\\Long Document Name.doc", "LDN.DOC")
        .file("C:\\Docs\\readme.txt", "8.3 already")
        .file("C:\\Docs\\Report 2004 final.txt", "a")
        .file("C:\\Docs\\Report 2004 draft.txt", "b")
        .file("C:\\Case\\abc.txt", "lower")
        .file("C:\\Case\\ABC.txt", "upper")
        .file("C:\\Case\\Mixed.txt", "mixed");
    std::string error;
    image_ = kv::image::Image::Open(builder_.directory(), error);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // image_ without checking it.
    ASSERT_NE(image_, nullptr) << error;
  }

  // Inside the class this method hides the enum of the same name, so the parameter type must be
  // written in full. In a test body Resolve::kCreatable still finds the enum, because a name
  // before :: is looked up among types and namespaces only.
  PathStatus Resolve(const std::string& path, kv::image::ResolvedPath& out,
                     kv::image::Resolve mode = kv::image::Resolve::kExisting) {
    return kv::image::ResolvePath(*image_, path, mode, out);
  }

  kv::test::ImageBuilder builder_;
  // Declared after builder_, so it is destroyed first and the image is closed while the builder it
  // was opened from still exists.
  std::unique_ptr<kv::image::Image> image_;
};

struct ResolveCase {
  const char* name;
  // Null stands for the over-long path, which the loop builds.
  const char* input;        // ANSI (1252)
  PathStatus status;
  const char* windowsPath;  // long form with the case on disk, when found
};

TEST_F(PathsTest, ResolvesLikeWindows) {
  // A mixed-case Abc.txt matches neither file exactly and must settle on ABC.txt, the first in
  // byte order. LONGDO~1.DOC is not found because that file has the explicit name LDN.DOC, which
  // takes the place of a generated one. In CAF_~1.TXT the accented letter has become an
  // underscore. A missing last name gives kNotFound, but a missing or non-folder name on the way
  // gives kPathNotFound.
  const ResolveCase cases[] = {
      {"exact", "C:\\WINDOWS\\system32\\kernel32.dll", PathStatus::kOk, "C:\\WINDOWS\\system32\\kernel32.dll"},
      {"case blind", "c:\\windows\\SYSTEM32\\KERNEL32.DLL", PathStatus::kOk, "C:\\WINDOWS\\system32\\kernel32.dll"},
      {"forward slashes", "C:/WINDOWS/system32/kernel32.dll", PathStatus::kOk, "C:\\WINDOWS\\system32\\kernel32.dll"},
      {"dot and doubled separators", "C:\\WINDOWS\\.\\\\system32\\kernel32.dll", PathStatus::kOk,
       "C:\\WINDOWS\\system32\\kernel32.dll"},
      {"trailing dots and spaces dropped", "C:\\WINDOWS\\system32\\kernel32.dll. .", PathStatus::kOk,
       "C:\\WINDOWS\\system32\\kernel32.dll"},
      {"exact match wins over case-blind (lower)", "C:\\Case\\abc.txt", PathStatus::kOk, "C:\\Case\\abc.txt"},
      {"exact match wins over case-blind (upper)", "C:\\Case\\ABC.txt", PathStatus::kOk, "C:\\Case\\ABC.txt"},
      {"case-blind picks one name steadily", "C:\\Case\\Abc.txt", PathStatus::kOk, "C:\\Case\\ABC.txt"},
      {"short name of a folder", "C:\\PROGRA~2\\Common Files\\shared.txt", PathStatus::kOk,
       "C:\\Program Files\\Common Files\\shared.txt"},
      {"short names in sorted order", "C:\\progra~1", PathStatus::kOk, "C:\\Program Data"},
      {"short name of a nested folder", "C:\\PROGRA~2\\COMMON~1\\shared.txt", PathStatus::kOk,
       "C:\\Program Files\\Common Files\\shared.txt"},
      {"explicit short name", "C:\\Docs\\LDN.DOC", PathStatus::kOk, "C:\\Docs\\Long Document Name.doc"},
      {"generated name not used when an explicit one exists", "C:\\Docs\\LONGDO~1.DOC", PathStatus::kNotFound, ""},
      {"generated names share a basis", "C:\\Docs\\REPORT~2.TXT", PathStatus::kOk, "C:\\Docs\\Report 2004 final.txt"},
      {"code page name", "C:\\Docs\\caf\xE9.txt", PathStatus::kOk, "C:\\Docs\\caf\xE9.txt"},
      {"code page name case-blind", "C:\\DOCS\\CAF\xC9.TXT", PathStatus::kOk, "C:\\Docs\\caf\xE9.txt"},
      {"short name of a code page name", "C:\\Docs\\CAF_~1.TXT", PathStatus::kOk, "C:\\Docs\\caf\xE9.txt"},
      {"NT form of a drive path", "\\??\\C:\\WINDOWS\\system32", PathStatus::kOk, "C:\\WINDOWS\\system32"},
      {"root-relative on the Windows drive", "\\WINDOWS", PathStatus::kOk, "C:\\WINDOWS"},
      {"drive root", "C:\\", PathStatus::kOk, "C:\\"},
      {"missing file", "C:\\WINDOWS\\nothere.exe", PathStatus::kNotFound, ""},
      {"missing folder on the way", "C:\\nothere\\x.exe", PathStatus::kPathNotFound, ""},
      {"file used as a folder", "C:\\Docs\\readme.txt\\x", PathStatus::kPathNotFound, ""},
      {"unknown drive", "Q:\\x", PathStatus::kPathNotFound, ""},
      {"relative path", "WINDOWS\\system32", PathStatus::kInvalid, ""},
      {"alternate data stream", "C:\\Docs\\readme.txt:hidden", PathStatus::kInvalid, ""},
      {"wildcard", "C:\\Docs\\*.txt", PathStatus::kInvalid, ""},
      {"empty", "", PathStatus::kInvalid, ""},
      {"too long", nullptr, PathStatus::kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The long input is 1103 characters, a drive root and one name of 1100, and must be rejected
    // as invalid rather than reported as missing.
    std::string input = c.input ? c.input : "C:\\" + std::string(1100, 'a');
    kv::image::ResolvedPath resolved;
    EXPECT_EQ(Resolve(input, resolved), c.status);
    if (c.status == PathStatus::kOk) {
      EXPECT_EQ(resolved.windowsPath, c.windowsPath);
      EXPECT_TRUE(resolved.exists);
      // A host path outside the image would come out relative as "..", so the prefix test also
      // proves the hit lies in the drive's folder. Only "C" is required here, without a slash,
      // because the drive root itself is one of the cases.
      std::string relative = fs::path(resolved.hostPath()).lexically_relative(builder_.directory()).string();
      EXPECT_EQ(relative.rfind("C", 0), 0u) << relative;
    }
  }
}

// Goes from long to short and back. The second call is given the short form just produced, not the
// one in the table, so the two conversions are tested as a pair.
TEST_F(PathsTest, ShortAndLongFormsRoundTrip) {
  const struct {
    const char* name;
    const char* longForm;
    const char* shortForm;
  } cases[] = {
      {"folder with a space", "C:\\Program Files\\Common Files\\shared.txt", "C:\\PROGRA~2\\COMMON~1\\shared.txt"},
      {"8.3 name kept as it is", "C:\\Docs\\readme.txt", "C:\\Docs\\readme.txt"},
      {"explicit short name", "C:\\Docs\\Long Document Name.doc", "C:\\Docs\\LDN.DOC"},
      {"first of a basis", "C:\\Docs\\Report 2004 draft.txt", "C:\\Docs\\REPORT~1.TXT"},
      {"code page name", "C:\\Docs\\caf\xE9.txt", "C:\\Docs\\CAF_~1.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shortForm, longForm;
    // Fatal, because after a failure there is no short form worth passing to LongPathName.
    ASSERT_EQ(kv::image::ShortPathName(*image_, c.longForm, shortForm), PathStatus::kOk);
    EXPECT_EQ(shortForm, c.shortForm);
    ASSERT_EQ(kv::image::LongPathName(*image_, shortForm, longForm), PathStatus::kOk);
    EXPECT_EQ(longForm, c.longForm);
  }
}

// Results come back in the order of the input, but numbers are handed out in sorted order: Program
// Data precedes Program Files, so with ~1 taken they get ~2 and ~3. Dots before the last one and
// spaces are dropped, as in ABC~1.TXT and XY~1.HTM, and the extension is cut to three characters.
// The leading dot of .htaccess starts no extension. A name that already fits, such as ok.txt,
// keeps its lower case.
TEST(ShortNames, GeneratedDeterministically) {
  const auto& cp = kv::image::CodePage::For(1252);
  std::vector<std::string> names = {"Program Files", "Program Data", "PROGRA~1", "a.b.c.txt", "x y.html",
                                    ".htaccess", "ok.txt"};
  auto shortNames = kv::image::ShortNamesOf(cp, names, {});
  // PROGRA~1 is taken by a real 8.3 name, so the two long ones count on.
  EXPECT_EQ(shortNames[0], "PROGRA~3");
  EXPECT_EQ(shortNames[1], "PROGRA~2");
  EXPECT_EQ(shortNames[2], "PROGRA~1");
  EXPECT_EQ(shortNames[3], "ABC~1.TXT");
  EXPECT_EQ(shortNames[4], "XY~1.HTM");
  EXPECT_EQ(shortNames[5], "HTACCE~1");
  EXPECT_EQ(shortNames[6], "ok.txt");
  // The same folder listed in another order gives the same names.
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  auto again = kv::image::ShortNamesOf(cp, reversed, {});
  // The name at index i sits at size - 1 - i in the reversed list; with seven names, index 0 is
  // compared with index 6.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(again[names.size() - 1 - i], shortNames[i]);
}

// The tail and its basis share eight characters. LONGNA~1 uses six for the basis and two for the
// tail; from the tenth name on the tail needs three, so the basis shrinks to LONGN.
TEST(ShortNames, TailGrowsPastNine) {
  const auto& cp = kv::image::CodePage::For(1252);
  std::vector<std::string> names;
  // The names differ only in their last letter, a to k, and are pushed in sorted order, so the
  // name at index i gets number i + 1.
  for (int i = 0; i < 11; ++i) names.push_back("Long name number " + std::string(1, static_cast<char>('a' + i)));
  auto shortNames = kv::image::ShortNamesOf(cp, names, {});
  EXPECT_EQ(shortNames[0], "LONGNA~1");
  EXPECT_EQ(shortNames[9], "LONGN~10");
  EXPECT_EQ(shortNames[10], "LONGN~11");
}

// With kCreatable a missing last name still returns kNotFound, but the result is filled in so a
// caller can create the file. The folder takes its case from disk, the new name keeps the
// caller's, and the key is the upper-case path without its drive.
TEST_F(PathsTest, NewFilesKeepTheCaseTheyAreCreatedWith) {
  kv::image::ResolvedPath resolved;
  EXPECT_EQ(Resolve("c:\\windows\\NewFile.Txt", resolved, Resolve::kCreatable), PathStatus::kNotFound);
  EXPECT_FALSE(resolved.exists);
  EXPECT_EQ(resolved.windowsPath, "C:\\WINDOWS\\NewFile.Txt");
  EXPECT_EQ(resolved.leaf(), "NewFile.Txt");
  EXPECT_EQ(resolved.key, "\\WINDOWS\\NEWFILE.TXT");
}

TEST_F(PathsTest, ConfinementAttemptsAreRefusedOrKeptInside) {
  kv::test::TempDir outside;
  // The link target really exists, so a refusal cannot be mistaken for a target that is merely
  // missing.
  std::filesystem::create_directories(outside.path() / "secret");
  // The link up lies in C\WINDOWS, so "../.." leads to the folder that holds the drive's folder:
  // still within the image directory, yet outside the drive. The link named inside stays on the
  // drive and must keep working.
  builder_.symlink("C:\\out", outside.path())
      .symlink("C:\\WINDOWS\\up", "../..")
      .symlink("C:\\Docs\\target.txt", "/etc/passwd")
      .symlink("C:\\inside", "WINDOWS");
  // Leading dot-dots are clamped at the root, so the first input becomes C:\image.toml, a missing
  // file, and the second C:\etc\passwd, whose folder is missing. A bare CON is invalid rather than
  // refused because it has no drive or root, like any relative path. A host path is accepted
  // beside the host executable, but not once dot-dots carry it out of that folder.
  const struct {
    const char* name;
    // A string rather than a pointer, because the host paths are computed at run time and the
    // table has to own them.
    std::string input;
    PathStatus status;
  } cases[] = {
      {"dot-dot stops at the drive root", "C:\\..\\..\\..\\image.toml", PathStatus::kNotFound},
      {"dot-dot after a folder", "C:\\WINDOWS\\..\\..\\..\\etc\\passwd", PathStatus::kPathNotFound},
      {"absolute symbolic link out", "C:\\out\\secret", PathStatus::kRefused},
      {"relative symbolic link out", "C:\\WINDOWS\\up\\image.toml", PathStatus::kRefused},
      {"symbolic link file out", "C:\\Docs\\target.txt", PathStatus::kRefused},
      {"symbolic link inside is followed", "C:\\inside\\system32\\kernel32.dll", PathStatus::kOk},
      {"device name", "C:\\WINDOWS\\NUL", PathStatus::kRefused},
      {"device name with extension", "C:\\Docs\\com1.txt", PathStatus::kRefused},
      {"console", "CON", PathStatus::kInvalid},
      {"device namespace", "\\\\.\\PhysicalDrive0", PathStatus::kRefused},
      {"UNC", "\\\\server\\share\\x.exe", PathStatus::kRefused},
      {"long path prefix", "\\\\?\\C:\\WINDOWS", PathStatus::kRefused},
      {"NT UNC", "\\??\\UNC\\server\\share", PathStatus::kRefused},
      {"host path elsewhere", "/etc/passwd", PathStatus::kRefused},
      {"host path climbing out of an allowed folder",
       (kv::image::HostExecutablePath().parent_path() / "../../../../etc/passwd").string(), PathStatus::kRefused},
      {"host path beside the host executable",
       kv::image::HostExecutablePath().parent_path().string() + "\\" +
           kv::image::HostExecutablePath().filename().string(),
       PathStatus::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::image::ResolvedPath resolved;
    EXPECT_EQ(Resolve(c.input, resolved), c.status);
    // A host path lies outside the builder's directory, so the containment check applies only to
    // hits on the image.
    if (c.status == PathStatus::kOk && !resolved.host) {
      std::string relative = resolved.hostPath().lexically_relative(builder_.directory()).string();
      // The slash makes this stricter than a bare "C": a sibling folder whose name merely starts
      // with C would not pass.
      EXPECT_EQ(relative.rfind("C/", 0), 0u) << relative;
    }
  }
}

// Opening while resolving (one lookup for an exactly named path, the walk
// otherwise) finds what ResolvePath finds and refuses what it refuses.
TEST_F(PathsTest, ResolveAndOpenAgreesWithResolvePath) {
  kv::test::TempDir outside;
  std::filesystem::create_directories(outside.path() / "secret");
  // Added after SetUp has opened the image. C:\link points at inner, so data.txt can be reached by
  // two paths, one of them through a link.
  builder_.file("C:\\inner\\data.txt", "inside")
      .symlink("C:\\out", outside.path())
      .symlink("C:\\Docs\\target.txt", "/etc/passwd")
      .symlink("C:\\WINDOWS\\up", "../..")
      .symlink("C:\\link", "inner");
  // An exactly named path may take the single lookup, while case differences, short names, dots
  // and links test that the walk gives the same answer. The table mixes both kinds so that neither
  // route can drift from the other.
  const struct {
    const char* name;
    const char* input;
    PathStatus status;
  } cases[] = {
      {"exact", "C:\\WINDOWS\\system32\\kernel32.dll", PathStatus::kOk},
      {"case blind", "c:\\windows\\SYSTEM32\\KERNEL32.DLL", PathStatus::kOk},
      {"exact wins", "C:\\Case\\ABC.txt", PathStatus::kOk},
      {"short names", "C:\\PROGRA~2\\COMMON~1\\shared.txt", PathStatus::kOk},
      {"explicit short name", "C:\\Docs\\LDN.DOC", PathStatus::kOk},
      {"link inside is followed", "C:\\link\\data.txt", PathStatus::kOk},
      {"absolute link out", "C:\\out\\secret", PathStatus::kRefused},
      {"file link out", "C:\\Docs\\target.txt", PathStatus::kRefused},
      {"relative link out", "C:\\WINDOWS\\up\\image.toml", PathStatus::kRefused},
      {"dot-dot stops at the drive root", "C:\\..\\..\\image.toml", PathStatus::kNotFound},
      {"device name", "C:\\WINDOWS\\NUL", PathStatus::kRefused},
      {"missing", "C:\\WINDOWS\\nothere.exe", PathStatus::kNotFound},
      {"folder", "C:\\WINDOWS", PathStatus::kOk},
      {"trailing dots and spaces dropped", "C:\\WINDOWS.\\system32 \\kernel32.dll", PathStatus::kOk},
      {"empty and dot names dropped", "C:\\\\WINDOWS\\.\\system32\\\\kernel32.dll", PathStatus::kOk},
      {"forward slashes", "c:/WINDOWS/system32/kernel32.dll", PathStatus::kOk},
      {"dot-dot inside", "C:\\Docs\\..\\inner\\data.txt", PathStatus::kOk},
      {"device name with an extension", "C:\\inner\\com1.txt", PathStatus::kRefused},
      {"drive root", "C:\\", PathStatus::kOk},
      {"drive the image lacks", "Q:\\inner\\data.txt", PathStatus::kPathNotFound},
      {"invalid character", "C:\\inner\\da?a.txt", PathStatus::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::image::ResolvedPath walked, opened;
    int fd = -1;
    EXPECT_EQ(Resolve(c.input, walked), c.status);
    EXPECT_EQ(kv::image::ResolveAndOpen(*image_, c.input, O_RDONLY, opened, fd), c.status);
    // A descriptor is handed out exactly when the status is kOk, folders included, since a folder
    // can be opened with O_RDONLY. It belongs to the caller, hence the close.
    EXPECT_EQ(fd >= 0, c.status == PathStatus::kOk);
    if (fd >= 0) close(fd);
    // The open to read (the file access library's, without names): the same
    // answer, the same file, and its length when the lookup examined that
    // very descriptor.
    int readFd = -1;
    kv::image::FoundFile found;
    EXPECT_EQ(kv::image::OpenToRead(*image_, c.input, O_RDONLY, readFd, found), c.status);
    EXPECT_EQ(readFd >= 0, c.status == PathStatus::kOk);
    // walked comes from the lookup that opens nothing, so it decides independently of OpenToRead
    // whether there is a file to compare.
    if (readFd >= 0 && !walked.directory) {
      struct stat byName {}, byFd {};
      ASSERT_EQ(stat(walked.hostPath().c_str(), &byName), 0);
      ASSERT_EQ(fstat(readFd, &byFd), 0);
      // stat follows links, so for C:\link\data.txt both sides name the target. Equal inodes show
      // that the descriptor is the file ResolvePath named, not just one with the same contents.
      EXPECT_EQ(byName.st_ino, byFd.st_ino);
      // A length of -1 means it was not determined during the lookup; any other value must be the
      // real size.
      EXPECT_TRUE(found.length == -1 || found.length == static_cast<int64_t>(byName.st_size)) << found.length;
    }
    if (readFd >= 0) close(readFd);
    // Opened as the regular file a caller's walk saw, examined by nothing:
    // refused as surely, and the same file.
    int seenFd = -1;
    kv::image::FoundFile seen;
    // The final true selects the variant for a file the caller has already seen. It is run on the
    // refused and missing cases too, since the flag must not relax any answer.
    EXPECT_EQ(kv::image::OpenToRead(*image_, c.input, O_RDONLY, seenFd, seen, true), c.status);
    EXPECT_EQ(seenFd >= 0, c.status == PathStatus::kOk);
    if (seenFd >= 0 && !walked.directory) {
      struct stat byName {}, byFd {};
      ASSERT_EQ(stat(walked.hostPath().c_str(), &byName), 0);
      ASSERT_EQ(fstat(seenFd, &byFd), 0);
      EXPECT_EQ(byName.st_ino, byFd.st_ino);
    }
    if (seenFd >= 0) close(seenFd);
    // The details are compared for hits only; for other statuses the tests above cover the status
    // and the descriptor.
    if (c.status != PathStatus::kOk) continue;
    // FoundFile is checked for kind and drive, while the names are compared on the ResolvedPath
    // from ResolveAndOpen.
    EXPECT_EQ(found.directory, walked.directory);
    EXPECT_EQ(found.drive, walked.drive);
    EXPECT_EQ(opened.windowsPath, walked.windowsPath);
    EXPECT_EQ(opened.relative, walked.relative);
    EXPECT_EQ(opened.key, walked.key);
    EXPECT_EQ(opened.directory, walked.directory);
    EXPECT_TRUE(opened.exists);
  }
}

// Every device name, in any case, with an extension or trailing spaces, is
// refused by every lookup; names that only look like one are ordinary names.
TEST_F(PathsTest, DeviceNamesAreRefusedByEveryLookup) {
  // COM and LPT count only with one digit from 1 to 9, so COM0 and LPT10 are ordinary. CONIN$,
  // CONOUT$ and CLOCK$ need their dollar sign. In "nul .txt" the space before the extension does
  // not hide the device.
  const struct {
    const char* name;
    bool device;
  } cases[] = {
      {"CON", true},        {"prn", true},         {"Aux.txt", true},     {"nul .txt", true},
      {"CONIN$", true},     {"conout$.log", true}, {"Clock$", true},      {"COM1", true},
      {"com9.x", true},     {"LPT1", true},        {"lpt9", true},        {"COM0", false},
      {"COMX", false},      {"LPT10", false},      {"CONINX", false},     {"CONS", false},
      {"NULL", false},      {"AUXX.txt", false},   {"CO", false},         {"CLOCK", false},
      {"CONOUT", false},    {"PRN1", false},       {"xCON", false},       {"LPT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("C:\\WINDOWS\\") + c.name;
    // None of the ordinary names exists in the folder, so kNotFound shows that the name got past
    // the device check and was really looked up.
    const PathStatus expected = c.device ? PathStatus::kRefused : PathStatus::kNotFound;
    kv::image::ResolvedPath walked, opened;
    int fd = -1;
    EXPECT_EQ(Resolve(path, walked), expected);
    EXPECT_EQ(kv::image::ResolveAndOpen(*image_, path, O_RDONLY, opened, fd), expected);
    // fd is shared by the three opening calls and not reset, so -1 after each one shows that no
    // call so far has stored a descriptor.
    EXPECT_EQ(fd, -1);
    kv::image::FoundFile found;
    EXPECT_EQ(kv::image::OpenToRead(*image_, path, O_RDONLY, fd, found), expected);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(kv::image::OpenToRead(*image_, path, O_RDONLY, fd, found, true), expected);
    EXPECT_EQ(fd, -1);
  }
}

// A FIFO or device is found but never opened to read, by either lookup.
TEST_F(PathsTest, ResolveAndOpenNeverOpensAFifo) {
  builder_.directory("C:\\inner");
  ASSERT_EQ(mkfifo(builder_.hostPath("C:\\inner\\pipe.exe").c_str(), 0600), 0);
  {
    kv::image::ResolvedPath opened;
    int fd = -1;
    // Opening a FIFO to read blocks until a writer appears. With O_NONBLOCK a lookup that did open
    // it would fail the test instead of hanging it.
    EXPECT_EQ(kv::image::ResolveAndOpen(*image_, "C:\\inner\\pipe.exe", O_RDONLY | O_NONBLOCK, opened, fd),
              PathStatus::kOk);
    EXPECT_EQ(fd, -1);
    // The status says only that the name was found; errno tells the caller why there is no
    // descriptor, and special tells what kind of file it is.
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(opened.special);
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  kv::image::FoundFile found;
  EXPECT_EQ(kv::image::OpenToRead(*image_, "C:\\inner\\pipe.exe", O_RDONLY | O_NONBLOCK, fd, found), PathStatus::kOk);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(found.special);
  // Reached with a descriptor only if the expectation above failed, and then it must not leak.
  if (fd >= 0) close(fd);
}

TEST(CodePages, ConvertAndFoldCase) {
  const auto& cp = kv::image::CodePage::For(1252);
  std::string utf8, ansi;
  // In code page 1252 the byte 80 is the euro sign, U+20AC, which takes the three UTF-8 bytes E2
  // 82 AC.
  ASSERT_TRUE(cp.toUtf8("caf\xE9 \x80", utf8));
  EXPECT_EQ(utf8, "caf\xC3\xA9 \xE2\x82\xAC");
  ASSERT_TRUE(cp.fromUtf8(utf8, ansi));
  EXPECT_EQ(ansi, "caf\xE9 \x80");
  EXPECT_FALSE(cp.fromUtf8("\xE6\x97\xA5", ansi)) << "a character 1252 cannot show";
  // Upper case cannot be had by subtracting a fixed offset: E9 to C9 is 20 hex, 9A to 8A is 10,
  // and FF to 9F is 60.
  EXPECT_EQ(cp.upper("caf\xE9 \x9A\xFF"), "CAF\xC9 \x8A\x9F");
  EXPECT_TRUE(cp.equalsNoCase("\xE9t\xE9", "\xC9T\xC9"));
  const auto& cyrillic = kv::image::CodePage::For(1251);
  EXPECT_EQ(cyrillic.upper("\xE0\xE1"), "\xC0\xC1");
  EXPECT_EQ(kv::image::CodePage::For(4242).number(), 1252u) << "unknown code pages fall back";
}

// Plain ASCII text converts by a copy only where the code page's own tables
// say it is the same text; an EBCDIC page must still convert it.
TEST(CodePages, AsciiTextConvertsAsThroughUtf16) {
  const std::string ascii = "C:\\Program Files\\setup-1.2_(x86)~1.exe";
  // 500 and 1026 are the EBCDIC pages, where these bytes mean other characters; 932 and 936 are
  // multi-byte, and 65001 is UTF-8 itself.
  for (uint32_t number : {1252u, 1251u, 437u, 850u, 20127u, 500u, 1026u, 932u, 936u, 65001u}) {
    SCOPED_TRACE(number);
    const auto& cp = kv::image::CodePage::For(number);
    std::u16string wide;
    std::string viaUtf16, utf8, back;
    ASSERT_TRUE(cp.toUtf16(ascii, wide));
    ASSERT_TRUE(kv::image::Utf16ToUtf8(wide, viaUtf16));
    ASSERT_TRUE(cp.toUtf8(ascii, utf8));
    // The direct conversion must equal the one through UTF-16, so a shortcut for ASCII text cannot
    // change the result.
    EXPECT_EQ(utf8, viaUtf16);
    ASSERT_TRUE(kv::image::Utf8ToUtf16(ascii, wide));
    bool lossy = false;
    const std::string expected = cp.fromUtf16(wide, &lossy);
    // The direct way back must fail exactly when the UTF-16 route reports a loss. The text is
    // compared only when nothing was lost.
    EXPECT_EQ(cp.fromUtf8(ascii, back), !lossy);
    if (!lossy) {
      EXPECT_EQ(back, expected);
    }
  }
}

}  // namespace

namespace {

TEST(PathsMultiByte, TrailBytesAreNotSeparators) {
  // In Shift-JIS the second byte of U+8868 is 0x5C, the byte of '\'.
  kv::test::ImageBuilder builder;
  // Set before the image is opened, so that the image works in code page 932 from the start.
  builder.editProfile([](kv::image::Profile& p) { p.ansiCodePage = 932; });
  builder.file("C:\\Docs\\\xE8\xA1\xA8.txt", "table");
  std::string error;
  auto image = kv::image::Image::Open(builder.directory(), error);
  ASSERT_NE(image, nullptr) << error;
  kv::image::ResolvedPath resolved;
  // 95 5C is the one character U+8868. Splitting the path byte by byte would cut it in two and
  // look for a folder named by the lone byte 95. The other letters differ in case from the disk,
  // so the case-blind match has to respect character bounds as well.
  ASSERT_EQ(kv::image::ResolvePath(*image, "C:\\DOCS\\\x95\x5C.TXT", kv::image::Resolve::kExisting, resolved),
            kv::image::PathStatus::kOk);
  EXPECT_EQ(resolved.windowsPath, "C:\\Docs\\\x95\x5C.txt");
  // windowsPath is in the image's code page, but leaf() is the name as stored on the host, in
  // UTF-8.
  EXPECT_EQ(resolved.leaf(), "\xE8\xA1\xA8.txt");
}

}  // namespace
