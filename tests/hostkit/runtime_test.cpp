// The platform and native runtime libraries through their C exports:
// directory search, environment expansion, text conversion, version
// stand-ins, module calls and the platform facts of the profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "companions.h"
#include "fixtures/image_builder.h"
#include "image/codepage.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace {

namespace fs = std::filesystem;
using kv::test::Export;

// The exports are looked up by name in these two libraries, and the function type given to Export
// must match the real signature: the cast is not checked by the compiler.
const char* kWexlund = "libwexlund.so";
const char* kGorvandt = "libgorvandt.so";

// Reads up to the terminating zero, so it suits the fixed-size name arrays in the find and version
// records. The UTF-8 result compares directly with the literals in the tests.
std::string Narrow(const char16_t* text) {
  std::string out;
  kv::image::Utf16ToUtf8(text, out);
  return out;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entries are chosen for the searches: mixed case, a name without a dot, a letter outside
    // ASCII, a name with a space. The contents give known sizes, and system32 comes into being
    // through the file in it.
    builder_.file("C:\\WINDOWS\\a.txt", "1")
        .file("C:\\WINDOWS\\B.TXT", "22")
        .file("C:\\WINDOWS\\ab.exe", "333")
        .file("C:\\WINDOWS\\README", "")
        .file("C:\\WINDOWS\\caf\xC3\xA9.ini", "", kAttrHidden)
        .directory("C:\\WINDOWS\\Sub Folder")
        .file("C:\\WINDOWS\\system32\\x.dll", "");
    // Opening comes after the entries are added. Tests that change the profile call open() again
    // before they expect the library to answer differently.
    builder_.open();
  }

  // Runs a whole search through the C exports and returns the names found. The set makes the
  // result independent of enumeration order, and it would also hide a name reported twice.
  std::set<std::string> Find(const std::string& pattern) {
    auto first = Export<SearchHandle (*)(const char16_t*, WxFindData*)>(kWexlund, "wxFindFirstFile");
    auto next = Export<int32_t (*)(SearchHandle, WxFindData*)>(kWexlund, "wxFindNextFile");
    auto close = Export<int32_t (*)(SearchHandle)>(kWexlund, "wxFindClose");
    std::u16string wide;
    kv::image::Utf8ToUtf16(pattern, wide);
    std::set<std::string> names;
    WxFindData found;
    SearchHandle search = first(wide.c_str(), &found);
    // -1 stands for no match as well as for a missing folder. No search was opened, so there is
    // nothing to close.
    if (search == -1) return names;
    // The first call has already filled the record, hence the loop that handles an entry before
    // asking for the next one.
    do {
      std::string name = Narrow(found.fileName);
      // The slash marks directories, so the expected sets check the attribute together with the
      // name.
      if (found.attributes & kAttrDirectory) name += "/";
      names.insert(name);
    } while (next(search, &found));
    EXPECT_EQ(close(search), 1);
    return names;
  }

  kv::test::ImageBuilder builder_;
};

TEST_F(RuntimeTest, DirectorySearchWithWin32Wildcards) {
  using Names = std::set<std::string>;
  // The sets are compared for equality, so the entries . and .. must not be reported for this
  // folder.
  const Names all = {"a.txt", "B.TXT", "ab.exe", "README", "caf\xC3\xA9.ini", "Sub Folder/", "system32/"};
  const struct {
    const char* name;
    const char* pattern;
    Names expected;
  } cases[] = {
      {"star", "C:\\WINDOWS\\*", all},
      {"star dot star matches names without a dot", "C:\\WINDOWS\\*.*", all},
      {"extension, case-blind", "C:\\WINDOWS\\*.txt", {"a.txt", "B.TXT"}},
      {"question mark is one character", "C:\\WINDOWS\\?.TXT", {"a.txt", "B.TXT"}},
      {"prefix", "c:\\windows\\A*", {"a.txt", "ab.exe"}},
      {"trailing dot-star matches no extension", "C:\\WINDOWS\\readme.*", {"README"}},
      {"exact name", "C:\\WINDOWS\\ab.exe", {"ab.exe"}},
      {"short name matches", "C:\\WINDOWS\\SUBFOL~1", {"Sub Folder/"}},
      {"code page name", "C:\\WINDOWS\\caf\xC3\xA9.*", {"caf\xC3\xA9.ini"}},
      {"nothing matches", "C:\\WINDOWS\\*.zip", {}},
      {"missing folder", "C:\\nothere\\*", {}},
      {"outside the image", "/etc/*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Find(c.pattern), c.expected);
  }
}

TEST_F(RuntimeTest, FindRecordCarriesAttributesSizeAndShortName) {
  auto first = Export<SearchHandle (*)(const char16_t*, WxFindData*)>(kWexlund, "wxFindFirstFile");
  auto close = Export<int32_t (*)(SearchHandle)>(kWexlund, "wxFindClose");
  WxFindData found;
  SearchHandle search = first(u"C:\\WINDOWS\\caf\u00e9.ini", &found);
  ASSERT_NE(search, -1);
  // Compared for equality, not by mask: a hidden file carries no further attribute bits.
  EXPECT_EQ(found.attributes, kAttrHidden);
  // The name is short enough for 8.3 but contains é, so it still gets an alternate: the letter
  // becomes an underscore, ~1 is added and the whole is put in upper case.
  EXPECT_EQ(Narrow(found.alternateName), "CAF_~1.INI");
  close(search);
  search = first(u"C:\\WINDOWS\\ab.exe", &found);
  ASSERT_NE(search, -1);
  // The size is the length of the content given in SetUp, "333".
  EXPECT_EQ(found.sizeLow, 3u);
  EXPECT_EQ(found.alternateName[0], 0) << "an 8.3 name has no alternate";
  close(search);
  EXPECT_EQ(close(search), 0) << "closing twice";
}

TEST_F(RuntimeTest, EnvironmentExpansionFromTheProfile) {
  auto expand = Export<uint32_t (*)(const char*, char*, uint32_t)>(kWexlund, "wxExpandEnvironmentStrings");
  // In "%NOSUCH%%windir%" the unknown name must be copied with both its percent signs. If its
  // closing sign were taken as the start of the next name, windir would not be found.
  const struct {
    const char* name;
    const char* input;
    const char* expected;
  } cases[] = {
      {"SystemRoot", "%SystemRoot%\\system32\\x.exe", "C:\\WINDOWS\\system32\\x.exe"},
      {"names are case-blind", "%WINDIR%", "C:\\WINDOWS"},
      {"two in a row", "%SystemDrive%%ProgramFiles%", "C:C:\\Program Files"},
      {"user profile", "%USERPROFILE%", "C:\\Documents and Settings\\Administrator"},
      {"application data", "%APPDATA%\\w.exe", "C:\\Documents and Settings\\Administrator\\Application Data\\w.exe"},
      {"temp", "%TEMP%", "C:\\Documents and Settings\\Administrator\\Local Settings\\Temp"},
      {"unknown stays", "%NOSUCH%\\x", "%NOSUCH%\\x"},
      {"unknown then known", "%NOSUCH%%windir%", "%NOSUCH%C:\\WINDOWS"},
      {"lone percent", "100% sure", "100% sure"},
      {"empty name", "%%", "%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[1024];
    // The result counts the terminating zero: %WINDIR% becomes C:\WINDOWS, ten characters, and the
    // call returns 11.
    EXPECT_EQ(expand(c.input, buffer, sizeof(buffer)), std::strlen(c.expected) + 1);
    EXPECT_STREQ(buffer, c.expected);
  }
  char small[8];
  // The fill makes untouched bytes recognisable. The expansion needs 20 bytes with its zero and
  // the buffer has 8, so the call must fail, leaving an empty string and the last byte as it was.
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(expand("%SystemRoot%\\system32", small, sizeof(small)), 0u) << "does not fit: failure";
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[7], 'x') << "nothing written past the buffer";
}

TEST_F(RuntimeTest, TextConversionInTheImageCodePage) {
  auto toWide = Export<int32_t (*)(uint32_t, uint32_t, const char*, int32_t, char16_t*, int32_t)>(
      kWexlund, "MultiByteToWideChar");
  auto toNarrow = Export<int32_t (*)(uint32_t, uint32_t, const char16_t*, int32_t, char*, int32_t, const char*,
                                     int32_t*)>(kWexlund, "wxWideCharToMultiByte");
  char16_t wide[16];
  // A length of -1 means zero-terminated input, and the zero is then converted and counted: four
  // letters and the zero make 5. Given the explicit length 4 further down, no zero is added, yet
  // three slots are still too few.
  EXPECT_EQ(toWide(0, 0, "caf\xE9", -1, wide, 16), 5) << "with the terminating zero";
  EXPECT_EQ(wide[3], u'\u00e9');
  EXPECT_EQ(toWide(0, 0, "caf\xE9", -1, nullptr, 0), 5) << "size asked for";
  EXPECT_EQ(toWide(0, 0, "caf\xE9", 4, wide, 3), 0) << "too small";
  char narrow[16];
  int32_t usedDefault = -1;
  // The euro sign has a place in the code page, byte 0x80. The second character has none, so it
  // becomes a question mark and sets usedDefault. Two bytes and the zero make 3.
  EXPECT_EQ(toNarrow(0, 0, u"\u20ac\u65e5", -1, narrow, 16, nullptr, &usedDefault), 3);
  EXPECT_STREQ(narrow, "\x80?");
  EXPECT_EQ(usedDefault, 1);
  EXPECT_EQ(toNarrow(0, 0, u"abc", 3, nullptr, 0, nullptr, nullptr), 3);
  auto upper = Export<char* (*)(char*)>(kWexlund, "mystrupr");
  // An array and not a pointer to a literal, because mystrupr changes the text in place. The byte
  // 0xE9 must become 0xC9, so folding covers the code page letters too.
  char text[] = "explorer.exe caf\xE9";
  EXPECT_STREQ(upper(text), "EXPLORER.EXE CAF\xC9");
}

TEST_F(RuntimeTest, VersionAnswersComeFromTheProfile) {
  auto getVersion = Export<uint16_t (*)(WxOsVersionInfo*)>(kWexlund, "wxGetVersionEx");
  auto loadEx = Export<ModuleHandle (*)(const char*, void*, uint32_t)>(kWexlund, "wxLoadLibraryEx");
  auto getProc = Export<void* (*)(ModuleHandle, const char*)>(kWexlund, "wxGetProcAddress");
  auto freeLibrary = Export<void (*)(ModuleHandle)>(kWexlund, "wxFreeLibrary");
  WxOsVersionInfo info{};
  // The caller states the size of its record before the call, as with the Win32 function. 148 is
  // accepted and 100 refused, so the field has to be set again after the failing call.
  info.size = 148;
  ASSERT_EQ(getVersion(&info), 1);
  EXPECT_EQ(info.majorVersion, 5u);
  EXPECT_EQ(info.minorVersion, 1u);
  EXPECT_EQ(info.platformId, 2u);
  EXPECT_STREQ(info.csdVersion, "Service Pack 3");
  info.size = 100;
  EXPECT_EQ(getVersion(&info), 0) << "a record too small";

  ModuleHandle kernel32 = loadEx("kernel32.dll", nullptr, 8);
  ASSERT_NE(kernel32, nullptr);
  // The lookup returns a plain pointer; the cast supplies the signature. Both pointers are kept
  // and called again after the profile changes, to show that the answers are not fixed at lookup
  // time.
  auto versionW = reinterpret_cast<WxGetVersionExWProc>(getProc(kernel32, "GetVersionExW"));
  auto systemInfo = reinterpret_cast<WxGetNativeSystemInfoProc>(getProc(kernel32, "GetNativeSystemInfo"));
  ASSERT_NE(versionW, nullptr);
  ASSERT_NE(systemInfo, nullptr);
  WxOsVersionInfoExW ex{};
  ex.size = sizeof(ex);
  ASSERT_EQ(versionW(&ex), 1);
  EXPECT_EQ(ex.productType, 1);
  EXPECT_EQ(ex.servicePackMajor, 3);
  EXPECT_EQ(Narrow(ex.csdVersion), "Service Pack 3");
  WxSystemInfo si{};
  systemInfo(&si);
  EXPECT_EQ(si.processorArchitecture, 0);

  // Another Windows: the same calls follow the profile.
  builder_.editProfile([](kv::image::Profile& p) {
    // The preset is applied first and the architecture set afterwards, so the preset cannot
    // overwrite it.
    kv::image::ProfileForVersion("2003", p);
    p.processorArchitecture = 9;
  });
  builder_.open();
  ex.size = sizeof(ex);
  ASSERT_EQ(versionW(&ex), 1);
  EXPECT_EQ(ex.minorVersion, 2u);
  EXPECT_EQ(ex.productType, 3);
  systemInfo(&si);
  EXPECT_EQ(si.processorArchitecture, 9);
  builder_.editProfile([](kv::image::Profile& p) { kv::image::ProfileForVersion("98", p); });
  builder_.open();
  info.size = 148;
  ASSERT_EQ(getVersion(&info), 1);
  EXPECT_EQ(info.platformId, 1u);
  // Windows 9x keeps the major and minor version in the high word of the build number, so the low
  // 16 bits are compared.
  EXPECT_EQ(info.buildNumber & 0xFFFF, 2222u);
  EXPECT_EQ(Export<int32_t (*)()>(kGorvandt, "gvGetPlatformId")(), 1);
  // Freed last, since versionW and systemInfo were obtained through this handle.
  freeLibrary(kernel32);
}

TEST_F(RuntimeTest, ModuleCallsMapWindowsNames) {
  auto getHandle = Export<ModuleHandle (*)(const char*)>(kWexlund, "wxGetModuleHandle");
  auto load = Export<ModuleHandle (*)(const char*)>(kWexlund, "wxLoadLibrary");
  auto fileName = Export<uint32_t (*)(ModuleHandle, char*, uint32_t)>(kWexlund, "wxGetModuleFileName");
  auto freeLibrary = Export<void (*)(ModuleHandle)>(kWexlund, "wxFreeLibrary");
  // Loads the library into the process first. The handle lookup below finds modules that are
  // already loaded and maps osmerik.dll to libosmerik.so.
  kv::test::Companion("libosmerik.so");
  EXPECT_NE(getHandle("osmerik.dll"), nullptr) << "loaded by this test program";
  EXPECT_EQ(getHandle("notloaded.dll"), nullptr);
  ModuleHandle lsp = load("moltrave2.dll");
  // This library may be absent from the folder, so its checks depend on the file being there. lsp
  // can then be null, which is why the release is guarded as well.
  if (fs::exists(kv::test::LibraryFolder() + "/libmoltrave2.so")) {
    EXPECT_NE(lsp, nullptr);
    EXPECT_NE(getHandle("MOLTRAVE2.DLL"), nullptr);
  }
  if (lsp) freeLibrary(lsp);
  // SetUp put x.dll into the image, so the null result means a refusal and not a missing file.
  EXPECT_EQ(load("C:\\WINDOWS\\system32\\x.dll"), nullptr) << "no code is loaded from the image";
  char buffer[1024];
  ASSERT_GT(fileName(nullptr, buffer, sizeof(buffer)), 0u);
  // A null handle asks for the main program. With no hostExecutable in the profile, the name of
  // the running test binary comes back, so renaming that target breaks this line.
  EXPECT_EQ(fs::path(buffer).filename(), "test_hostkit");
  builder_.editProfile([](kv::image::Profile& p) { p.hostExecutable = "C:\\Program Files\\Host\\host.exe"; });
  builder_.open();
  ASSERT_GT(fileName(nullptr, buffer, sizeof(buffer)), 0u);
  EXPECT_STREQ(buffer, "C:\\Program Files\\Host\\host.exe");
  // Five bytes hold four characters and the zero, "C:\P". The result is the buffer size 5, not the
  // copied length 4, which is how a caller notices the cut.
  EXPECT_EQ(fileName(nullptr, buffer, 5), 5u) << "cut, as Windows reports it";
  EXPECT_STREQ(buffer, "C:\\P");
}

TEST_F(RuntimeTest, PlatformLibraryAnswers) {
  auto moduleDirectory = Export<int32_t (*)(const char*, char*, uint32_t)>(kGorvandt, "gvGetModuleDirectory");
  auto loadLibrary = Export<ModuleHandle (*)(const char*)>(kGorvandt, "gvLoadLibrary");
  auto getProc = Export<void* (*)(ModuleHandle, const char*)>(kGorvandt, "gvGetProcAddress");
  auto freeLibrary = Export<void (*)(ModuleHandle)>(kGorvandt, "gvFreeLibrary");
  auto windowsDirectory = Export<uint32_t (*)(char*, uint32_t)>(kGorvandt, "gvGetWindowsDirectory");
  auto systemDirectory = Export<uint32_t (*)(char*, uint32_t)>(kWexlund, "wxGetSystemDirectory");
  auto uniqueName = Export<int32_t (*)(const char*, const char*, char*)>(kGorvandt, "gvGetUniqueFileName");
  auto longPath = Export<int32_t (*)(const char*, char*)>(kGorvandt, "gvGetLongPathName");
  auto shortPath = Export<uint32_t (*)(const char*, char*, uint32_t)>(kWexlund, "wxGetShortPathName");

  kv::test::Companion("libosmerik.so");
  char buffer[1024];
  ASSERT_EQ(moduleDirectory("osmerik.dll", buffer, sizeof(buffer)), 1);
  // The path is normalised first because path equality goes element by element, and a dot or
  // doubled step in the folder name would make equal folders differ.
  EXPECT_EQ(fs::path(buffer), fs::path(kv::test::LibraryFolder()).lexically_normal());
  ASSERT_EQ(moduleDirectory("kelvorn.dll", buffer, sizeof(buffer)), 1);
  // The engine's own directory, with the engine's backslash and a Windows name.
  std::string engineDir = buffer;
  // The name mixes host slashes with a backslash and a Windows module name. The call has to split
  // at the backslash and find libosmerik.so in that folder.
  ModuleHandle osmerik = loadLibrary((engineDir + "\\osmerik.dll").c_str());
  ASSERT_NE(osmerik, nullptr);
  EXPECT_NE(getProc(osmerik, "CreateFileWrapObject"), nullptr);
  EXPECT_EQ(getProc(osmerik, "NoSuchProcedure"), nullptr);
  freeLibrary(osmerik);
  EXPECT_EQ(loadLibrary("/tmp\\osmerik.dll"), nullptr) << "not a host folder of ours";
  EXPECT_EQ(moduleDirectory("kelvorn.dll", buffer, 4), 0) << "buffer too small";

  EXPECT_EQ(windowsDirectory(buffer, sizeof(buffer)), 10u);
  EXPECT_STREQ(buffer, "C:\\WINDOWS");
  // Success returns the length without the zero, 10 for C:\WINDOWS. A buffer too small returns the
  // size to allocate, zero included, so 11. wxGetShortPathName keeps the same rule with 19 and 20.
  EXPECT_EQ(windowsDirectory(buffer, 4), 11u) << "too small: the size needed";
  EXPECT_EQ(systemDirectory(buffer, sizeof(buffer)), 19u);
  EXPECT_STREQ(buffer, "C:\\WINDOWS\\system32");

  ASSERT_NE(uniqueName("C:\\WINDOWS", "001", buffer), 0);
  // Finding the prefix at position 0 also shows that the buffer holds a bare name without its
  // folder. The next check therefore joins the folder on, and expects that no such file exists
  // yet.
  EXPECT_EQ(std::string(buffer).rfind("001", 0), 0u);
  EXPECT_FALSE(builder_.exists(std::string("C:\\WINDOWS\\") + buffer));
  EXPECT_EQ(uniqueName("C:\\nothere", "001", buffer), 0);

  ASSERT_EQ(longPath("C:\\WINDOWS\\SUBFOL~1", buffer), 1);
  EXPECT_STREQ(buffer, "C:\\WINDOWS\\Sub Folder");
  EXPECT_EQ(longPath("C:\\WINDOWS\\missing", buffer), 0);
  // The result takes the stored spelling for WINDOWS and the short name for the folder: 10
  // characters, a backslash and SUBFOL~1 make 19.
  EXPECT_EQ(shortPath("C:\\windows\\sub folder", buffer, sizeof(buffer)), 19u);
  EXPECT_STREQ(buffer, "C:\\WINDOWS\\SUBFOL~1");
  EXPECT_EQ(shortPath("C:\\windows\\sub folder", buffer, 5), 20u) << "too small: the size needed";
}

// A plain TEST without the fixture: these calls must work before any image has been opened.
TEST(RuntimeWithoutImage, HeapCallsWork) {
  auto alloc = Export<void* (*)(size_t)>(kWexlund, "mymalloc");
  auto zeroed = Export<void* (*)(size_t, size_t)>(kWexlund, "mycalloc");
  auto release = Export<void (*)(void*)>(kWexlund, "myfree");
  void* block = alloc(100);
  ASSERT_NE(block, nullptr);
  // Writes to all 100 bytes, so that a block smaller than requested has a chance to show up.
  std::memset(block, 1, 100);
  release(block);
  // Count times size gives 100 bytes, the range checked for zeros below.
  auto* zeros = static_cast<unsigned char*>(zeroed(10, 10));
  ASSERT_NE(zeros, nullptr);
  EXPECT_TRUE(std::all_of(zeros, zeros + 100, [](unsigned char b) { return b == 0; }));
  release(zeros);
  // Releasing null must do nothing, as with free.
  release(nullptr);
}

}  // namespace
