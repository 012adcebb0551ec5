// The matching rules as tables of values and paths, and the key-tree deletion.
#include "repair/matching.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/context.h"
#include "repair/repair_env.h"

namespace kv::test {
namespace {

using kv::reg::Root;

// Uses separate input and output buffers; the in-place use has its own test below.
std::string Normalized(const std::string& in) {
  char out[kv::repair::kTextBufferSize];
  kv::repair::NormalizeBlanks(in.c_str(), out);
  return out;
}

// CleanValueText works in place on a buffer of kTextBufferSize bytes, so the input is copied into
// one of that size first.
std::string Cleaned(const std::string& in) {
  char buffer[kv::repair::kTextBufferSize];
  kv::repair::CopyText(buffer, sizeof buffer, in.c_str());
  kv::repair::CleanValueText(buffer);
  return buffer;
}

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

// Blanks are spaces and tabs. Runs at the ends vanish and an inner run keeps its first character,
// so "A \t\tB" gets a space but "A\t  B" a tab.
TEST(NormalizeBlanks, Table) {
  const TextCase cases[] = {
      {"blanks around and inside", "  A\t B  ", "A\tB"},
      {"empty", "", ""},
      {"only blanks", " \t  \t", ""},
      {"run becomes its first character", "A \t\tB", "A B"},
      {"tab run keeps the tab", "A\t  B", "A\tB"},
      {"nothing to do", "C:\\X.EXE /S", "C:\\X.EXE /S"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalized(c.in), c.out) << c.name;
}

// Source and target may be the same buffer, as the text never grows. A null on either side leaves
// the other buffer untouched.
TEST(NormalizeBlanks, InPlaceAndNullArguments) {
  char buffer[kv::repair::kTextBufferSize] = "   X    Y   ";
  kv::repair::NormalizeBlanks(buffer, buffer);
  EXPECT_STREQ(buffer, "X Y");
  kv::repair::NormalizeBlanks(nullptr, buffer);
  kv::repair::NormalizeBlanks(buffer, nullptr);
  EXPECT_STREQ(buffer, "X Y");
}

// Quotes turn into blanks, at most one trailing backslash is dropped, and blanks are normalised
// last. So "A \" first becomes "A " and then "A", while two trailing backslashes leave one.
TEST(CleanValueText, Table) {
  const TextCase cases[] = {
      {"quotes become blanks and drop off", "\"C:\\PROGRAM FILES\\A.EXE\" /S", "C:\\PROGRAM FILES\\A.EXE /S"},
      {"one trailing backslash goes", "C:\\DIR\\", "C:\\DIR"},
      {"only one trailing backslash goes", "C:\\DIR\\\\", "C:\\DIR\\"},
      {"quotes only", "\"  \"", ""},
      {"blank before the backslash stays until normalised", "A \\", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cleaned(c.in), c.out) << c.name;
}

// With no terminator in the buffer the last byte is given up for one, so the length is the size
// less one.
TEST(CleanValueText, UnterminatedBufferEndsAtItsLastByte) {
  char buffer[kv::repair::kTextBufferSize];
  std::memset(buffer, 'A', sizeof buffer);
  kv::repair::CleanValueText(buffer);
  EXPECT_EQ(std::strlen(buffer), kv::repair::kTextBufferSize - 1);
}

struct RundllCase {
  const char* name;
  const char* value;
  const char* bareName;
  bool matches;
};

// The value matches when it is the bare name itself or when the launcher's argument, up to a
// comma, equals it. Launchers are tried in the order RUNDLL32.EXE, RUNDLL32, RUNDLL.EXE, RUNDLL,
// wherever they stand in the value. In "RUNDLL32 X.DLL RUNDLL32.EXE WORM.DLL" the longer name
// wins, so the argument is WORM.DLL; trying RUNDLL32 first would have met X.DLL.
TEST(MatchBareName, Table) {
  const RundllCase cases[] = {
      {"the name itself", "WORM.DLL", "WORM.DLL", true},
      {"rundll32.exe with entry point", "RUNDLL32.EXE WORM.DLL,START", "WORM.DLL", true},
      {"rundll32 without extension", "RUNDLL32 WORM.DLL,INSTALL", "WORM.DLL", true},
      {"rundll.exe", "RUNDLL.EXE WORM.DLL", "WORM.DLL", true},
      {"plain rundll", "RUNDLL WORM.DLL,X", "WORM.DLL", true},
      {"quoted launcher and argument", "\"RUNDLL32.EXE\" \"WORM.DLL\",START", "WORM.DLL", true},
      {"launcher with a directory", "C:\\WINDOWS\\RUNDLL32.EXE WORM.DLL,START", "WORM.DLL", true},
      {"argument with a directory", "RUNDLL32.EXE C:\\X\\WORM.DLL,START", "WORM.DLL", false},
      {"longer argument", "RUNDLL32.EXE WORM.DLLX,START", "WORM.DLL", false},
      {"launcher alone", "RUNDLL32.EXE", "WORM.DLL", false},
      {"full path is not the bare name", "C:\\WINDOWS\\WORM.DLL", "WORM.DLL", false},
      {"empty name never matches", "", "", false},
      {"one space before the comma goes", "RUNDLL32.EXE WORM.DLL ,START", "WORM.DLL", true},
      {"blank run before the comma is one space", "RUNDLL32.EXE WORM.DLL \t ,START", "WORM.DLL", true},
      {"RUNDLL32.EXE is looked for first", "RUNDLL32 X.DLL RUNDLL32.EXE WORM.DLL", "WORM.DLL", true},
      {"RUNDLL32 before RUNDLL.EXE", "RUNDLL.EXE RUNDLL32 WORM.DLL", "WORM.DLL", true},
      {"RUNDLL.EXE before RUNDLL", "RUNDLL X.DLL RUNDLL.EXE WORM.DLL", "WORM.DLL", true},
      {"tab after the launcher is not skipped", "RUNDLL32.EXE\tWORM.DLL", "WORM.DLL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::repair::MatchBareName(c.value, c.bareName), c.matches) << c.name;
}

// Rules that touch the runtime (short forms, existence, expansion, the
// Windows directory) run against an image.
class MatchingImage : public ::testing::Test {
 protected:
  // The files, the short name and the variable must be in place before env is built, since its
  // constructor opens the image. Tests that resolve or compare paths rely on these entries.
  void SetUp() override {
    image.file("C:\\WINDOWS\\WORM.EXE", "MZ");
    image.file("C:\\WINDOWS\\system32\\drivers\\x.sys", "MZ");
    image.file("C:\\WINDOWS\\evil.exe", "MZ");
    image.file("C:\\Program Files\\App\\app.exe", "MZ");
    image.shortName("C:\\Program Files", "PROGRA~1");
    image.editProfile([](kv::image::Profile& profile) {
      // At 2000 characters this variable makes the expansion of "%HUGE%\x.exe" too long for the
      // result buffer.
      profile.environment["HUGE"] = std::string(2000, 'H');
    });
    env = std::make_unique<RepairEnv>(image);
  }
  ImageBuilder image;
  std::unique_ptr<RepairEnv> env;
};

// The two expectations are for the same value and path, with a comma accepted as the end of the
// path and without.
struct FullPathCase {
  const char* name;
  const char* value;
  const char* path;
  bool withComma;
  bool withoutComma;
};

// Only what follows the path is checked, so "CMD /C " in front does no harm. The search stops at
// the first hit: in "WORM.EXEC C:\WINDOWS\WORM.EXE" the C after the first one settles it as no
// match. RemoveTokenOccurrences differs here, as it goes on to later hits.
TEST_F(MatchingImage, MatchFullPathTable) {
  const FullPathCase cases[] = {
      {"arguments after the path", "C:\\WINDOWS\\WORM.EXE /S", "C:\\WINDOWS\\WORM.EXE", true, true},
      {"comma after the path", "C:\\WINDOWS\\WORM.EXE,1", "C:\\WINDOWS\\WORM.EXE", true, false},
      {"longer name", "C:\\WINDOWS\\WORM.EXEC", "C:\\WINDOWS\\WORM.EXE", false, false},
      {"equal", "C:\\WINDOWS\\WORM.EXE", "C:\\WINDOWS\\WORM.EXE", true, true},
      {"shorter", "C:\\WINDOWS\\WORM.EX", "C:\\WINDOWS\\WORM.EXE", false, false},
      {"same length, different", "C:\\WINDOWS\\WORM.EXF", "C:\\WINDOWS\\WORM.EXE", false, false},
      {"only the first occurrence decides", "C:\\WINDOWS\\WORM.EXEC C:\\WINDOWS\\WORM.EXE",
       "C:\\WINDOWS\\WORM.EXE", false, false},
      {"nothing required before", "CMD /C C:\\WINDOWS\\WORM.EXE", "C:\\WINDOWS\\WORM.EXE", true, true},
      {"long value, short path form", "C:\\PROGRAM FILES\\APP\\APP.EXE", "C:\\PROGRA~1\\APP\\APP.EXE", true,
       true},
      {"empty path", "C:\\WINDOWS\\WORM.EXE", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::repair::MatchFullPath(c.value, c.path, true), c.withComma) << c.name << " (comma)";
    EXPECT_EQ(kv::repair::MatchFullPath(c.value, c.path, false), c.withoutComma) << c.name;
  }
}

// When result is 0, out is the empty string, not the text reached so far.
struct ResolveCase {
  const char* name;
  std::string value;
  int32_t result;
  std::string out;
};

// A value without a backslash is returned whole, arguments included, with no look at the disk. The
// others must lead to an existing file: "C:\Program Files\App\app -k" loses " -k", gains ".exe"
// and then names the file made in SetUp. The blank inside "Program Files" must not end the path.
TEST_F(MatchingImage, ResolveCommandFileTable) {
  const ResolveCase cases[] = {
      {"no backslash resolves to itself untested", "missing.exe -x", 1, "missing.exe -x"},
      {"existing path", "C:\\WINDOWS\\WORM.EXE", 1, "C:\\WINDOWS\\WORM.EXE"},
      {"SystemRoot form", "\\SystemRoot\\system32\\drivers\\x.sys", 1, "C:\\WINDOWS\\system32\\drivers\\x.sys"},
      {"relative to the Windows directory", "system32\\drivers\\x.sys", 1, "C:\\WINDOWS\\system32\\drivers\\x.sys"},
      {"object manager prefix", "\\??\\C:\\WINDOWS\\evil.exe", 1, "C:\\WINDOWS\\evil.exe"},
      {"arguments cut, .exe appended", "C:\\Program Files\\App\\app -k", 1, "C:\\Program Files\\App\\app.exe"},
      {"arguments cut", "C:\\WINDOWS\\WORM.EXE /S /T", 1, "C:\\WINDOWS\\WORM.EXE"},
      {"environment variable", "%SystemRoot%\\evil.exe", 1, "C:\\WINDOWS\\evil.exe"},
      {"missing file", "C:\\WINDOWS\\gone.exe /x", 0, ""},
      {"expansion past the buffer", "%HUGE%\\x.exe", 0, ""},
      {"leaving the image", "\\??\\C:\\..\\..\\..\\..\\etc\\passwd", 0, ""},
      {"device path", "\\\\.\\PhysicalDrive0", 0, ""},
      {"long run of spaces", "C:\\WINDOWS\\x" + std::string(1000, ' ') + "y", 0, ""},
  };
  for (const auto& c : cases) {
    char out[kv::repair::kTextBufferSize];
    // The buffer starts full of Z, so an output left unwritten cannot pass for the expected text,
    // least of all for the empty string due on failure.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(kv::repair::ResolveCommandFile(c.value.c_str(), out), c.result) << c.name;
    EXPECT_EQ(std::string(out), c.out) << c.name;
  }
  char out[kv::repair::kTextBufferSize];
  EXPECT_EQ(kv::repair::ResolveCommandFile(nullptr, out), 0);
  EXPECT_EQ(kv::repair::ResolveCommandFile("C:\\x", nullptr), 0);
}

TEST_F(MatchingImage, ResolveCommandFileUnterminatedValue) {
  std::vector<char> value(4096, 'A');
  // The backslash keeps the value off the branch that accepts names without one, which would
  // return 1. The 4096 bytes hold no terminator, so the function has to stop reading by its own
  // limit and return 0.
  value[2] = '\\';
  char out[kv::repair::kTextBufferSize];
  EXPECT_EQ(kv::repair::ResolveCommandFile(value.data(), out), 0);
}

// Case is ignored, and the candidate may be in short or long form whichever form the path has. A
// null on either side is no match, not an error.
TEST_F(MatchingImage, SamePathTable) {
  struct Case {
    const char* name;
    const char* path;
    const char* candidate;
    int32_t result;
  } cases[] = {
      {"equal without regard to case", "C:\\WINDOWS\\WORM.EXE", "c:\\windows\\worm.exe", 1},
      {"short form of the candidate", "C:\\PROGRA~1\\App\\app.exe", "C:\\Program Files\\App\\app.exe", 1},
      {"long form of the candidate", "C:\\Program Files\\App\\app.exe", "C:\\PROGRA~1\\App\\app.exe", 1},
      {"another file", "C:\\WINDOWS\\WORM.EXE", "C:\\WINDOWS\\evil.exe", 0},
      {"null candidate", "C:\\WINDOWS\\WORM.EXE", nullptr, 0},
      {"null path", nullptr, "C:\\WINDOWS\\WORM.EXE", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::repair::SamePath(c.path, c.candidate), c.result) << c.name;
}

// DeleteKeyTree against the real store.
TEST_F(MatchingImage, DeleteKeyTreeRemovesTreeAndThousandsOfSubkeys) {
  std::string key = "SOFTWARE\\Wide";
  for (int i = 0; i < 3000; ++i) env->setText(Root::LocalMachine, key + "\\k" + std::to_string(i), "v", "x");
  std::string deep = "SOFTWARE\\Deep";
  for (int level = 0; level < 9; ++level) deep += "\\L" + std::to_string(level);
  env->setText(Root::LocalMachine, deep, "v", "x");

  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE", "Wide", 5), 1);
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE", "Deep", 5), 1);
  EXPECT_FALSE(env->hasKey(Root::LocalMachine, "SOFTWARE\\Wide"));
  EXPECT_FALSE(env->hasKey(Root::LocalMachine, "SOFTWARE\\Deep"));
  EXPECT_TRUE(env->hasKey(Root::LocalMachine, "SOFTWARE"));

  // A missing key, a zero root, a null parent and a joined path of 1025 characters all return 0.
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE", "Missing", 5), 0);
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), 0, "SOFTWARE", "Deep", 5), 0);
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, nullptr, "Deep", 5), 0);
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, std::string(1020, 'P').c_str(), "Deep", 5), 0);
}

// Key names the registry library would read as paths: "|" would name the
// parent itself, "a|b" another key.
TEST_F(MatchingImage, DeleteKeyTreeLeavesKeysNamedLikePaths) {
  std::string error;
  // The path is given as a list of parts so that "|" stays a single key name; setText takes the
  // key as one string instead.
  kv::reg::KeyPath bar{Root::LocalMachine, {"SOFTWARE", "Parent", "|"}};
  ASSERT_TRUE(env->store().setValue(bar, kv::reg::Value{"v", 1, kv::reg::TextData("x")}, error)) << error;
  kv::reg::KeyPath inner{Root::LocalMachine, {"SOFTWARE", "Tree", "a|b"}};
  ASSERT_TRUE(env->store().setValue(inner, kv::reg::Value{"v", 1, kv::reg::TextData("x")}, error)) << error;
  env->setText(Root::LocalMachine, "SOFTWARE\\Parent\\sibling", "v", "x");

  // Had the name been read as a path, Parent would have been deleted, so the sibling key is the
  // witness. The empty name below is refused for the same reason.
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE\\Parent", "|", 5), 0);
  EXPECT_TRUE(env->hasKey(Root::LocalMachine, "SOFTWARE\\Parent\\sibling"));
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE\\Parent", "", 5), 0);
  EXPECT_TRUE(env->hasKey(Root::LocalMachine, "SOFTWARE\\Parent\\sibling"));
  // The odd name is only a problem as a target: below an ordinary key it goes with the rest of the
  // tree.
  EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE", "Tree", 5), 1);
  EXPECT_FALSE(env->store().keyExists(inner));
  EXPECT_TRUE(env->hasKey(Root::LocalMachine, "SOFTWARE\\Parent"));
}

// A registry library that, like RegDeleteKey, refuses to delete a key that
// still has subkeys shows which levels the deletion visited.
std::vector<std::string> g_deleteCalls;
// Has the shape of the registry table's delete procedure, so it can stand in for it. The name is
// noted before the subkey check, so refused deletions are listed too.
int32_t LeafOnlyDelete(RegRoot root, const char* parentPath, const char* keyName) {
  g_deleteCalls.push_back(keyName);
  kv::reg::KeyPath key = kv::reg::KeyPath::Of(*kv::reg::RootFromHandle(root), parentPath).child(keyName);
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (!store->subkeyNames(key).empty()) return 0;
  return store->deleteKey(key) ? 1 : 0;
}

// Depth 5 means the key plus five levels, six calls in all, deepest first. L5 cannot go while L6
// exists, so each key above it is refused as well and the result is 0.
TEST_F(MatchingImage, DeleteKeyTreeVisitsTheKeyAndFiveLevels) {
  std::string deep = "SOFTWARE\\Deep";
  for (int level = 1; level <= 7; ++level) deep += "\\L" + std::to_string(level);
  env->setText(Root::LocalMachine, deep, "v", "x");
  auto saved = env->context().registry.deleteRegistryKey;
  env->context().registry.deleteRegistryKey = LeafOnlyDelete;

  // The first round deletes nothing, so the second meets the same tree and must make the same
  // calls.
  for (int round = 0; round < 2; ++round) {
    g_deleteCalls.clear();
    EXPECT_EQ(kv::repair::DeleteKeyTree(env->context(), kHkeyLocalMachine, "SOFTWARE", "Deep", 5), 0) << round;
    // Deep and L1..L5 are visited; L5 still holds L6, so nothing above it goes.
    EXPECT_EQ(g_deleteCalls, (std::vector<std::string>{"L5", "L4", "L3", "L2", "L1", "Deep"})) << round;
  }
  // Puts the library's own procedure back so that the context is whole again before env is torn
  // down.
  env->context().registry.deleteRegistryKey = saved;
  EXPECT_TRUE(env->hasKey(Root::LocalMachine, deep));
}

}  // namespace
}  // namespace kv::test
