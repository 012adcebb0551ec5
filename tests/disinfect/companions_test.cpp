// The companion restorers on an image through the host kit's file object:
// which files exist before, which exist after (and with what bytes), the
// result and the out-flag.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disinfect/companions.h"
#include "fixtures/host_files.h"
#include "infected_files.h"

namespace kv::disinfect {
namespace {

using kv::disinfect::test::CaseName;
using kv::disinfect::test::CountDirectives;
using kv::disinfect::test::g_directiveCalls;

using Files = std::map<std::string, std::string>;  // Windows path -> bytes

// Ends in a backslash, so Sys can append a bare file name and get a full path.
constexpr const char* kSys = "C:\\WINDOWS\\system32\\";
std::string Sys(const std::string& name) { return kSys + name; }

// One row is a whole scenario: the files on the image, the call and the outcome it must have. Rows
// are filled by position, so the order of the fields is part of every row. A row ending in "1, 0,
// 1" means result 1, out-flag 0 and one directive call; a row ending in a single number leaves the
// last two at 0.
struct CompanionCase {
  const char* name;
  // All restorers share this signature, which lets one test body run them all.
  int32_t (*restorer)(const DisinfectContext&);
  // Can change what a restorer looks for: for the same C:\Apps\tool.exe, the rows pair 2586 with
  // vtool.exe and 2592 with yutool.exe.
  int32_t wormId;
  std::string path;
  Files before;
  Files after;  // every file of before and after is checked: "" = absent
  int32_t result;
  int32_t outFlag = 0;
  int directiveCalls = 0;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in its
// messages instead of a dump of the struct.
void PrintTo(const CompanionCase& c, std::ostream* out) { *out << c.name; }

// Holds no state: the image, the context and the out-flag are locals of the test body, so no case
// sees the files of another.
class Companions : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(Companions, RestoreTheProgramAndDeleteTheWorm) {
  const CompanionCase& c = GetParam();
  kv::test::HostFiles host;
  // Must stop the test here, since the pointer goes into the engine context that the restorer
  // works through.
  ASSERT_NE(host.object(), nullptr);
  for (const auto& [path, bytes] : c.before) host.image().file(path, bytes);
  // The counter is a global that outlives a case, so without this reset the calls of earlier cases
  // would be added to this one.
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  kv::engine::EngineContext engine{};
  engine.files = host.object();
  DisinfectContext context = FullContext(engine, c.path.c_str(), c.wormId, 0, &outFlag);
  context.directives = CountDirectives;
  EXPECT_EQ(c.restorer(context), c.result);
  EXPECT_EQ(outFlag, c.outFlag);
  EXPECT_EQ(g_directiveCalls, c.directiveCalls);
  Files seen;
  // Walks both lists because each can name files the other lacks: a consumed companion is only in
  // before. A path in both is read twice into the same entry. Paths in neither list are not looked
  // at, so a file that a restorer might create has to be named in after to be checked.
  for (const Files* list : {&c.before, &c.after}) {
    for (const auto& entry : *list) {
      const std::string& path = entry.first;
      seen[path] = host.image().exists(path) ? host.image().read(path) : "";
    }
  }
  // The order of the two loops matters: first every starting file is expected to be gone, then
  // after overrides the survivors. For "firefox restored", both paths start as "", then
  // firefox.exe becomes MZprogram while Mozilla_Firefox.exe stays "". Swapped, the loops would
  // blank out the restored program.
  Files expected;
  for (const auto& entry : c.before) expected[entry.first] = "";
  for (const auto& entry : c.after) expected[entry.first] = entry.second;
  EXPECT_EQ(seen, expected);
}

// A folder path that leaves room for "explorer.exe" but not for the
// companion's "system\explorer.exe" in 1,023 characters.
const std::string kDeepFolder = [] {
  std::string folder = "C:\\";
  for (int i = 0; i < 4; ++i) folder += std::string(200, static_cast<char>('a' + i)) + "\\";
  // The drive and four parts of 201 characters make 807, so this adds 1020 - 12 - 807 - 1 = 200
  // letters and a backslash, 1,008 in all. With "explorer.exe" the path has 1,020 characters; with
  // "system\explorer.exe" it would have 1,027. The subtraction is unsigned, so a folder already
  // longer than 1,007 would wrap to a huge count.
  folder += std::string(1020 - 12 - folder.size() - 1, 'e') + "\\";
  return folder;
}();

// Differs from kProgram, so the bytes left at a path tell whether the worm or the program is
// there. Both start with MZ; the rows for a companion without it use plain text instead.
const std::string kWorm = "MZworm";
const std::string kProgram = "MZprogram";

// The result alone does not tell whether the worm went: with 0 it stays when the companion's name
// cannot be made, but is gone when the g companion lacks MZ. Each row therefore states the files
// as well. The case names contain spaces and punctuation, which GoogleTest does not accept in test
// names, so they pass through CaseName.
INSTANTIATE_TEST_SUITE_P(
    Family, Companions,
    ::testing::Values(
        CompanionCase{"userinit: the first companion of the list wins", RestoreUserinitCompanion, 2247,
                      Sys("userinit.exe"),
                      {{Sys("userinit.exe"), kWorm}, {Sys("win32x.exe"), kProgram}, {Sys("stu2.exe"), "other"}},
                      {{Sys("userinit.exe"), kProgram}, {Sys("stu2.exe"), "other"}}, 1},
        CompanionCase{"userinit: no companion, the worm goes", RestoreUserinitCompanion, 2264, Sys("userinit.exe"),
                      {{Sys("userinit.exe"), kWorm}}, {}, 1},
        CompanionCase{"userinit: another name is only deleted", RestoreUserinitCompanion, 2264, Sys("winlogon.exe"),
                      {{Sys("winlogon.exe"), kWorm}, {Sys("win32x.exe"), kProgram}}, {{Sys("win32x.exe"), kProgram}},
                      1},
        CompanionCase{"userinit: a path without a backslash does nothing", RestoreUserinitCompanion, 2264,
                      "userinit.exe", {}, {}, 1},
        CompanionCase{"explorer from system\\", RestoreExplorerCompanion, 2375, "C:\\WINDOWS\\explorer.exe",
                      {{"C:\\WINDOWS\\explorer.exe", kWorm}, {"C:\\WINDOWS\\system\\explorer.exe", kProgram}},
                      {{"C:\\WINDOWS\\explorer.exe", kProgram}}, 1},
        CompanionCase{"a companion name that cannot be made deletes nothing", RestoreExplorerCompanion, 2375,
                      kDeepFolder + "explorer.exe", {{kDeepFolder + "explorer.exe", kWorm}},
                      {{kDeepFolder + "explorer.exe", kWorm}}, 0},
        CompanionCase{"userinit from the parent's help folder", RestoreHelpUserinitCompanion, 2380,
                      Sys("userinit.exe"),
                      {{Sys("userinit.exe"), kWorm}, {"C:\\WINDOWS\\help\\userinit.exe", kProgram}},
                      {{Sys("userinit.exe"), kProgram}}, 1},
        CompanionCase{"rpcss from t3rpcss.dll", RestoreRpcssCompanion, 2519, Sys("RPCSS.DLL"),
                      {{Sys("RPCSS.DLL"), kWorm}, {Sys("t3rpcss.dll"), kProgram}}, {{Sys("RPCSS.DLL"), kProgram}}, 1},
        CompanionCase{"firefox absent: the worm deleted once", RestoreFirefoxCompanion, 2585,
                      "C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                      {{"C:\\Program Files\\Mozilla Firefox\\firefox.exe", kWorm}}, {}, 1},
        CompanionCase{"firefox restored", RestoreFirefoxCompanion, 2585, "C:\\Firefox\\firefox.exe",
                      {{"C:\\Firefox\\firefox.exe", kWorm}, {"C:\\Firefox\\Mozilla_Firefox.exe", kProgram}},
                      {{"C:\\Firefox\\firefox.exe", kProgram}}, 1},
        CompanionCase{"firefox under another name calls the directives", RestoreFirefoxCompanion, 2585,
                      "C:\\Firefox\\other.exe", {{"C:\\Firefox\\other.exe", kWorm}}, {}, 1, 0, 1},
        CompanionCase{"prefix v, and the empty icon goes", RestorePrefixedCompanion, 2586, "C:\\Apps\\tool.exe",
                      {{"C:\\Apps\\tool.exe", kWorm}, {"C:\\Apps\\vtool.exe", kProgram}, {"C:\\Apps\\vtool.ico", ""}},
                      {{"C:\\Apps\\tool.exe", kProgram}}, 1},
        CompanionCase{"prefix yu keeps a non-empty icon", RestorePrefixedCompanion, 2592, "C:\\Apps\\tool.exe",
                      {{"C:\\Apps\\tool.exe", kWorm}, {"C:\\Apps\\yutool.exe", kProgram}, {"C:\\Apps\\yutool.ico", "i"}},
                      {{"C:\\Apps\\tool.exe", kProgram}, {"C:\\Apps\\yutool.ico", "i"}}, 1},
        CompanionCase{"g inserted after the last backslash", RestoreGPrefixedCompanion, 2577, "C:\\Apps\\tool.exe",
                      {{"C:\\Apps\\tool.exe", kWorm}, {"C:\\Apps\\gtool.exe", kProgram}, {"C:\\Apps\\gtool.ico", "x"}},
                      {{"C:\\Apps\\tool.exe", kProgram}}, 1},
        CompanionCase{"g companion without MZ stays", RestoreGPrefixedCompanion, 2577, "C:\\Apps\\tool.exe",
                      {{"C:\\Apps\\tool.exe", kWorm}, {"C:\\Apps\\gtool.exe", "text"}},
                      {{"C:\\Apps\\gtool.exe", "text"}}, 0},
        CompanionCase{"services from svchost.exe and a no-break space", RestoreServicesCompanion, 2590,
                      Sys("services.exe"),
                      {{Sys("services.exe"), kWorm}, {Sys("svchost.exe\xC2\xA0"), kProgram}},
                      {{Sys("services.exe"), kProgram}}, 1},
        CompanionCase{"another name than services.exe is deleted, result 0", RestoreServicesCompanion, 2590,
                      Sys("other.exe"), {{Sys("other.exe"), kWorm}}, {}, 0},
        CompanionCase{"spaced name back", RestoreSpacedName, 2565, "C:\\app\\tool.exe",
                      {{"C:\\app\\tool.exe", kWorm}, {"C:\\app\\tool .exe", kProgram}}, {{"C:\\app\\tool.exe", kProgram}},
                      1, 0, 1},
        CompanionCase{"extensionless name back", RestoreExtensionlessName, 2572, "C:\\Apps\\tool.exe",
                      {{"C:\\Apps\\tool.exe", kWorm}, {"C:\\Apps\\tool", kProgram}}, {{"C:\\Apps\\tool.exe", kProgram}},
                      1},
        CompanionCase{"extensionless name without MZ stays", RestoreExtensionlessName, 2578, "C:\\Apps\\tool.exe",
                      {{"C:\\Apps\\tool.exe", kWorm}, {"C:\\Apps\\tool", "notes"}}, {{"C:\\Apps\\tool", "notes"}}, 0}),
    [](const ::testing::TestParamInfo<CompanionCase>& info) { return CaseName(info.param.name); });

}  // namespace
}  // namespace kv::disinfect
