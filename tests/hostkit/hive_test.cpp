// Hive files through hivex: the empty hive the project writes, every value
// type and name read back unchanged, differences written back staged (the
// untouched rest byte-identical), and hives not closed cleanly recognised.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <fstream>

#include "fixtures/command_run.h"
#include "fixtures/hive_builder.h"
#include "fixtures/image_builder.h"
#include "image/fd.h"
#include "registry/hive.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using kv::image::Fd;
using kv::reg::TreeEntry;
using kv::reg::Value;

// Registry type number of a 64-bit integer. The other standard types appear below as bare numbers:
// 0 none, 1 string, 3 binary, 4 32-bit integer, 7 list of strings.
constexpr uint32_t kQword = 11;

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> list) { return list; }

// Each test has a folder of its own. The hive code gets it as a descriptor plus a leaf name, while
// the builders and dump helpers take the full path from file(), so both sides reach the same hive
// by different routes.
class HiveTest : public ::testing::Test {
 protected:
  // An O_PATH descriptor cannot list or read the folder. It only serves as the starting point for
  // opening names inside it.
  void SetUp() override { folder_.reset(open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  fs::path file(const char* leaf) const { return dir_.path() / leaf; }

  // leaf is passed twice: once as the name to open and once as the name shown in errors. A failure
  // is recorded without ending the test, and the caller then gets whatever tree holds. skip is the
  // path of one key to leave out, one element for each level.
  std::vector<TreeEntry> read(const char* leaf, std::vector<std::string> skip = {}) {
    std::vector<TreeEntry> tree;
    std::string error;
    EXPECT_TRUE(kv::reg::ReadHive(folder_.get(), leaf, leaf, skip, tree, error)) << error;
    return tree;
  }
  // Wraps WriteHive with a save step that accepts any valid descriptor. changed and error are
  // handed on to the caller, and saved, when given, counts how often the save step ran.
  bool write(const char* leaf, const std::vector<TreeEntry>& tree, bool& changed, std::string& error,
             std::vector<std::string> skip = {}, int* saved = nullptr) {
    return kv::reg::WriteHive(
        folder_.get(), leaf, leaf, skip, tree,
        [&](int old, std::string&) {
          // The save step gets a descriptor of the old hive before it is replaced. Returning false
          // stops the replacement.
          if (saved) ++*saved;
          return old >= 0;
        },
        changed, error);
  }

  // Declared before folder_, so that folder_ is destroyed first and the folder itself last.
  TempDir dir_;
  Fd folder_;
};

// Covers the awkward cases: an unnamed value, which is a key's default, of type 0 with no data; a
// type number outside the standard ones; and Cyrillic and Japanese names. The order within Select
// matters, since tests compare the values in sequence and change the first one, Current.
HiveBuilder SampleHive() {
  return HiveBuilder()
      .sz("Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "5.1")
      .expandSz("Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", "%SystemDrive%\\WINDOWS")
      .dword("Select", "Current", 1)
      .raw("Select", "Binary", 3, Bytes({0, 1, 2, 0xFF}))
      .raw("Select", "Multi", 7, kv::reg::MultiStringData({"a", "b"}))
      .raw("Select", "Quad", kQword, Bytes({1, 2, 3, 4, 5, 6, 7, 8}))
      .raw("Select", "", 0, {})
      .raw("Odd", "Type 0x1234", 0x1234, Bytes({9, 9}))
      .sz("Ключ", "Имя", "значение")
      .sz("名前", "値", "テキスト");
}

TEST_F(HiveTest, TheEmptyHiveIsOneHivexAndHivexregeditAccept) {
  ASSERT_TRUE(WriteEmptyHive(file("EMPTY")));
  std::vector<TreeEntry> tree = read("EMPTY");
  // Even an empty hive has its root key, which appears as one entry with an empty path.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree[0].relativePath.empty());
  EXPECT_TRUE(tree[0].values.empty());
  // The hivex half has already been checked by now, so a machine without the tool skips only the
  // second reader.
  if (std::system("command -v hivexregedit >/dev/null 2>&1") != 0) GTEST_SKIP() << "hivexregedit is not installed";
  // The shell receives a single backslash in quotes, the root key. Errors go to the same file as
  // the export, so the failure message below can show them.
  std::string command = "hivexregedit --export '" + file("EMPTY").string() + "' '\\' > '" +
                        file("empty.reg").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadWholeFile(file("empty.reg"));
  EXPECT_NE(ReadWholeFile(file("empty.reg")).find("Windows Registry Editor Version 5.00"), std::string::npos);
}

TEST_F(HiveTest, EveryTypeAndNameReadsBackUnchanged) {
  SampleHive().write(file("SOFTWARE"));
  std::vector<TreeEntry> tree = read("SOFTWARE");
  // Returns a pointer into tree, or null when the key is absent. The pointers stay valid because
  // tree is not changed afterwards.
  auto find = [&](std::vector<std::string> path) -> const TreeEntry* {
    for (const auto& entry : tree)
      if (entry.relativePath == path) return &entry;
    return nullptr;
  };
  const TreeEntry* select = find({"Select"});
  ASSERT_NE(select, nullptr);
  // Listed in the order SampleHive sets them: the comparison covers order, names, type numbers and
  // raw bytes at once.
  std::vector<Value> expected{{"Current", 4, kv::reg::DwordData(1)},
                              {"Binary", 3, Bytes({0, 1, 2, 0xFF})},
                              {"Multi", 7, kv::reg::MultiStringData({"a", "b"})},
                              {"Quad", kQword, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
                              {"", 0, {}}};
  EXPECT_EQ(select->values, expected);
  ASSERT_NE(find({"Odd"}), nullptr);
  EXPECT_EQ(find({"Odd"})->values, (std::vector<Value>{{"Type 0x1234", 0x1234, Bytes({9, 9})}}));
  ASSERT_NE(find({"Ключ"}), nullptr);
  EXPECT_EQ(find({"Ключ"})->values, (std::vector<Value>{{"Имя", 1, kv::reg::TextData("значение")}}));
  ASSERT_NE(find({"名前"}), nullptr);
  EXPECT_EQ(find({"名前"})->values[0].name, "値");
  // Pre-order: a key before its subkeys.
  ASSERT_NE(find({"Microsoft", "Windows NT", "CurrentVersion"}), nullptr);
  // Both pointers lie in the same vector, so comparing them compares positions in the tree.
  EXPECT_LT(find({"Microsoft"}), find({"Microsoft", "Windows NT"}));
}

TEST_F(HiveTest, WritingTheSameTreeChangesNothing) {
  SampleHive().write(file("SOFTWARE"));
  std::string before = ReadWholeFile(file("SOFTWARE"));
  // Starts as true so that the check below proves the call set it to false.
  bool changed = true;
  std::string error;
  int saved = 0;
  ASSERT_TRUE(write("SOFTWARE", read("SOFTWARE"), changed, error, {}, &saved)) << error;
  EXPECT_FALSE(changed);
  // With nothing to change, the save step is not run at all, so no needless copy of the old hive
  // is asked for.
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(ReadWholeFile(file("SOFTWARE")), before);
}

// One key is deleted by leaving it out, one value is changed from 1 to 2 and one key is added, all
// in a single write. The result is checked both through ReadHive and through a separate dump.
TEST_F(HiveTest, ChangesReachTheHiveAndTheRestStaysAsItWas) {
  SampleHive().write(file("SOFTWARE"));
  std::string dumpBefore = HiveDump(file("SOFTWARE"));
  std::vector<TreeEntry> tree = read("SOFTWARE");
  std::vector<TreeEntry> edited;
  // Entries are copied, so editing one leaves tree as it was read.
  for (auto entry : tree) {
    if (!entry.relativePath.empty() && entry.relativePath[0] == "Odd") continue;  // key deleted
    if (entry.relativePath == std::vector<std::string>{"Select"}) entry.values[0].data = kv::reg::DwordData(2);
    edited.push_back(entry);
  }
  // The parent is already in the list. The new key goes at the very end and not beside its
  // siblings, so the order read back will differ from edited.
  edited.push_back(TreeEntry{{"Select", "Новый"}, {{"Ω", 1, kv::reg::TextData("ω")}}});
  bool changed = false;
  std::string error;
  int saved = 0;
  ASSERT_TRUE(write("SOFTWARE", edited, changed, error, {}, &saved)) << error;
  EXPECT_TRUE(changed);
  EXPECT_EQ(saved, 1);
  // The new hive is staged under this name, and nothing of it may remain after a successful write.
  EXPECT_FALSE(fs::exists(file("SOFTWARE.kelvorn-new")));
  // The same keys and values; a new key takes its place among its siblings.
  auto byPath = [](const std::vector<TreeEntry>& tree) {
    // Keyed by path, the maps ignore the order of the keys but still compare the order of the
    // values within each key.
    std::map<std::vector<std::string>, std::vector<Value>> keys;
    for (const auto& entry : tree) keys[entry.relativePath] = entry.values;
    return keys;
  };
  EXPECT_EQ(byPath(read("SOFTWARE")), byPath(edited));
  // The independent reader sees the same; the untouched keys are unchanged.
  std::string dumpAfter = HiveDump(file("SOFTWARE"));
  EXPECT_EQ(dumpAfter.find("[\\Odd]"), std::string::npos);
  EXPECT_NE(dumpAfter.find("[\\Select\\Новый]"), std::string::npos);
  // Cuts one key's text out of a dump, from its heading to the next line that opens with a
  // bracket. For the last key the search finds nothing, and the huge length that results is cut by
  // substr to the rest of the dump.
  auto section = [](const std::string& dump, const std::string& key) {
    size_t start = dump.find("[" + key + "]\n");
    return start == std::string::npos ? std::string() : dump.substr(start, dump.find("\n[", start + 1) - start);
  };
  for (const char* key : {"\\Microsoft\\Windows NT\\CurrentVersion", "\\Ключ", "\\名前"})
    EXPECT_EQ(section(dumpAfter, key), section(dumpBefore, key)) << key;
  // A hive raises its first sequence number when a write begins and the second when it ends, so
  // equal numbers mean a finished write.
  auto [primary, secondary] = HiveSequences(file("SOFTWARE"));
  EXPECT_EQ(primary, secondary);
}

TEST_F(HiveTest, AKeyLeftOutStaysAsTheHiveHasIt) {
  HiveBuilder().sz("Software\\Classes\\.txt", "", "txtfile").sz("Software\\Vendor", "A", "1").write(file("NTUSER.DAT"));
  // Written in another case than the hive uses, since key names are matched without regard to
  // case.
  std::vector<std::string> skip{"software", "CLASSES"};
  std::vector<TreeEntry> tree = read("NTUSER.DAT", skip);
  // The root and the top-level keys have fewer than two parts and give an empty string, which
  // keeps the index in range.
  for (const auto& entry : tree) EXPECT_NE(entry.relativePath.size() >= 2 ? entry.relativePath[1] : "", "Classes");
  tree.push_back(TreeEntry{{"Software", "Classes"}, {}});  // ignored: it is left out
  bool changed = false;
  std::string error;
  ASSERT_TRUE(write("NTUSER.DAT", tree, changed, error, skip)) << error;
  // Classes is missing from what was read, yet that must not count as a deletion, and the empty
  // entry added for it must not clear it either.
  EXPECT_FALSE(changed);
  EXPECT_NE(HiveDump(file("NTUSER.DAT")).find("[\\Software\\Classes\\.txt]"), std::string::npos);
}

TEST_F(HiveTest, AHiveThatCannotBeSavedFirstIsNotReplaced) {
  SampleHive().write(file("SYSTEM"));
  std::string before = ReadWholeFile(file("SYSTEM"));
  std::vector<TreeEntry> tree = read("SYSTEM");
  // The first entry is the root, as the tree lists a key before its subkeys. Without a real
  // difference the write would end before the save step.
  tree[0].values.push_back(Value{"New", 4, kv::reg::DwordData(7)});
  bool changed = false;
  std::string error;
  // The refusal must fail the whole write, carry its reason into error and leave the hive's bytes
  // alone. This is why saving has to come before replacing.
  EXPECT_FALSE(kv::reg::WriteHive(
      folder_.get(), "SYSTEM", "SYSTEM", {}, tree,
      [](int, std::string& why) {
        why = "quarantine full";
        return false;
      },
      changed, error));
  EXPECT_NE(error.find("quarantine full"), std::string::npos) << error;
  EXPECT_EQ(ReadWholeFile(file("SYSTEM")), before);
}

TEST_F(HiveTest, FilesHivexRefusesAreErrorsNamingTheFile) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string truncated = "regf";
  // The cases fail at different depths: no bytes, the wrong signature, the right signature with
  // nothing after it, and a plausible size filled with zeros.
  std::vector<Case> cases{{"empty file", ""}, {"text", "REGEDIT4\r\n"}, {"signature only", truncated},
                          {"zeros", std::string(8192, '\0')}};
  for (const auto& c : cases) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before ReadHive opens it.
    std::ofstream(file("BAD"), std::ios::binary | std::ios::trunc) << c.bytes;
    std::vector<TreeEntry> tree;
    std::string error;
    // The display name differs from the leaf, which proves that the error quotes the name meant
    // for the reader.
    EXPECT_FALSE(kv::reg::ReadHive(folder_.get(), "BAD", "/x/config/BAD", {}, tree, error)) << c.name;
    EXPECT_NE(error.find("/x/config/BAD"), std::string::npos) << c.name << ": " << error;
  }
  // A link or a FIFO in a hive's place is not followed or opened.
  SampleHive().write(file("REAL"));
  // The link leads to a valid hive, so being a link is the only ground for refusing it. Opening
  // the FIFO to read could wait forever for a writer.
  fs::create_symlink(file("REAL"), file("LINKED"));
  ASSERT_EQ(mkfifo(file("FIFO").c_str(), 0600), 0);
  for (const char* leaf : {"LINKED", "FIFO"}) {
    std::vector<TreeEntry> tree;
    std::string error;
    EXPECT_FALSE(kv::reg::ReadHive(folder_.get(), leaf, leaf, {}, tree, error)) << leaf;
  }
}

TEST_F(HiveTest, HivesNotClosedCleanlyAreRecognised) {
  // Builds a log of 4096 bytes: a header with the same sequence number at offsets 4 and 8, then
  // one entry at 512 with its mark, its size at 516 and its own sequence number at 524.
  auto writeLog = [&](const char* leaf, uint32_t logSequence, const char* entry, uint32_t entrySequence) {
    std::string log(4096, '\0');
    std::memcpy(log.data(), "regf", 4);
    std::memcpy(log.data() + 4, &logSequence, 4);
    std::memcpy(log.data() + 8, &logSequence, 4);
    std::memcpy(log.data() + 512, entry, 4);
    uint32_t size = 512;
    std::memcpy(log.data() + 516, &size, 4);
    std::memcpy(log.data() + 524, &entrySequence, 4);
    std::ofstream(file(leaf), std::ios::binary | std::ios::trunc) << log;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool dirty;
  };
  // The hive stands at sequence 2. A "DIRT" log is judged by its header: 2 is clean, 3 is ahead
  // and dirty. An "HvLE" log is judged by its entry: 1 is spent, 2 is still to apply, while the
  // header says 1 in both. The lower-case system.log must be found too.
  std::vector<Case> cases{
      {"clean, no logs", [] {}, false},
      {"sequence numbers differ", [&] { SetHivePrimarySequence(file("SYSTEM"), 9); }, true},
      {"empty logs", [&] { std::ofstream(file("SYSTEM.LOG1")); std::ofstream(file("SYSTEM.LOG2")); }, false},
      {"old log at the hive's sequence", [&] { writeLog("SYSTEM.LOG", 2, "DIRT", 0); }, false},
      {"old log ahead of the hive", [&] { writeLog("system.log", 3, "DIRT", 0); }, true},
      {"new log with spent entries", [&] { writeLog("SYSTEM.LOG1", 1, "HvLE", 1); }, false},
      {"new log with an entry still to apply", [&] { writeLog("SYSTEM.LOG2", 1, "HvLE", 2); }, true},
  };
  for (const auto& c : cases) {
    // Logs left by the case before would change the verdict on this one, so the folder is emptied
    // first.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    SampleHive().write(file("SYSTEM"));  // committed once: sequence 2
    // The numbers in the cases are chosen around 2, so a builder that committed differently would
    // make them meaningless.
    ASSERT_EQ(HiveSequences(file("SYSTEM")).second, 2u);
    c.arrange();
    // An empty reason means the hive is clean.
    std::string reason = kv::reg::HiveDirtyReason(folder_.get(), "SYSTEM");
    EXPECT_EQ(!reason.empty(), c.dirty) << c.name << ": " << reason;
  }
}

}  // namespace
}  // namespace kv::test
