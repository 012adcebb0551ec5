// Run, RunOnce and RunServices references: registry state afterwards and the
// journal records in their order.
#include "repair/run_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/context.h"
#include "repair/repair_env.h"

namespace kv::test {
namespace {

using kv::reg::Root;

// Ends in a backslash because the name of the kind, such as RunOnce, is appended directly.
const std::string kCurrentVersion = "Software\\Microsoft\\Windows\\CurrentVersion\\";
const std::string kPolicies = "Software\\Microsoft\\Windows\\CurrentVersion\\policies\\Explorer\\Run";
constexpr const char* kPath = "C:\\WINDOWS\\WORM.EXE";

// root and key address the value in the store, while text is the same key spelled as the journal
// records it.
struct Location {
  Root root;
  std::string key;
  std::string text;
};

// The five keys a Run search visits, with their journal texts.
std::vector<Location> Locations(const std::string& kind) {
  // The order is part of the test, since expected records are built by walking this list. Entries
  // 0 to 2 depend on the kind. Entries 3 and 4 are the policies keys, the same for every kind, and
  // the caller tells them apart by index.
  return {
      {Root::LocalMachine, kCurrentVersion + kind, "HKEY_LOCAL_MACHINE\\" + kCurrentVersion + kind},
      {Root::CurrentUser, kCurrentVersion + kind, "HKEY_CURRENT_USER\\" + kCurrentVersion + kind},
      {Root::Users, ".DEFAULT\\" + kCurrentVersion + kind, "HKEY_USERS\\.DEFAULT\\" + kCurrentVersion + kind},
      {Root::LocalMachine, kPolicies, "HKEY_LOCAL_MACHINE\\" + kPolicies},
      {Root::CurrentUser, kPolicies, "HKEY_CURRENT_USER\\" + kPolicies},
  };
}

TEST(RemoveRunKeyReferences, EachKindSearchesItsKeysInOrder) {
  struct Case {
    kv::repair::RunKind kind;
    const char* name;
    bool policies;
  } cases[] = {{kv::repair::kRunKindRun, "Run", true},
               {kv::repair::kRunKindRunOnce, "RunOnce", false},
               {kv::repair::kRunKindRunServices, "RunServices", false}};
  // Both platform families must search the same keys in the same order, so the expectations do not
  // depend on this value.
  for (int family : {2, 1}) {
    for (const auto& c : cases) {
      // Each combination needs an image of its own, because the search deletes the values it
      // finds.
      ImageBuilder image;
      image.editProfile([&](kv::image::Profile& profile) { profile.platformId = family; });
      RepairEnv env(image);
      auto locations = Locations(c.name);
      // The policies keys hold a reference too; only Run reaches them.
      for (const auto& location : locations) {
        // Quotes, different letter case and an argument after the path must not hide the
        // reference.
        env.setText(location.root, location.key, "worm", "\"C:\\Windows\\Worm.exe\" /start");
        // The path followed by one more letter names another program, so matching just the
        // beginning of the text would wrongly delete this value.
        env.setText(location.root, location.key, "keep", "C:\\WINDOWS\\WORM.EXEC");
      }
      // Begun after the values are set, so the setup does not appear among the records.
      env.begin();
      EXPECT_EQ(kv::repair::RemoveRunKeyReferences(env.context(), kPath, c.kind, 0), 1);

      std::vector<std::string> expected;
      for (size_t i = 0; i < locations.size(); ++i) {
        // For RunOnce, index 3 gives false || false, so the policies value must survive and adds
        // no expected record. For Run the same index gives true, and all five keys are searched.
        bool searched = i < 3 || c.policies;
        EXPECT_EQ(env.hasValue(locations[i].root, locations[i].key, "worm"), !searched)
            << c.name << " " << locations[i].text;
        EXPECT_TRUE(env.hasValue(locations[i].root, locations[i].key, "keep")) << locations[i].text;
        if (searched) expected.push_back("V " + locations[i].text + "|worm");
      }
      EXPECT_EQ(env.recordLines(), expected) << c.name << " family " << family;
    }
  }
}

TEST(RemoveRunKeyReferences, DeletesEveryMatchingValueInOneCall) {
  ImageBuilder image;
  RepairEnv env(image);
  const std::string run = kCurrentVersion + "Run";
  env.setText(Root::LocalMachine, run, "a", "C:\\WINDOWS\\WORM.EXE");
  env.setText(Root::LocalMachine, run, "keep1", "C:\\WINDOWS\\notepad.exe");
  // A comma ends the path just as a space does, so this still matches, while ".BAK" below
  // continues the file name and does not.
  env.setText(Root::LocalMachine, run, "b", "c:\\windows\\worm.exe,1");
  env.setText(Root::LocalMachine, run, "keep2", "C:\\WINDOWS\\WORM.EXE.BAK");
  // A trailing backslash still counts as a match, and so does type 2, REG_EXPAND_SZ.
  env.setText(Root::LocalMachine, run, "c", "C:\\WINDOWS\\WORM.EXE\\", 2);

  env.begin();
  kv::repair::RemoveRunKeyReferences(env.context(), kPath, kv::repair::kRunKindRun, 0);
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "a"));
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "b"));
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "c"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "keep1"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "keep2"));
  const std::string prefix = "V HKEY_LOCAL_MACHINE\\" + run + "|";
  EXPECT_EQ(env.recordLines(), (std::vector<std::string>{prefix + "a", prefix + "b", prefix + "c"}));

  // What the journal kept is the value before its deletion.
  auto records = env.records();
  // Must be fatal, since the lines below index into the vector.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].existed);
  EXPECT_EQ(kv::reg::ValueText(records[0].before), "C:\\WINDOWS\\WORM.EXE");
  // The third record is value "c", so its saved type must be 2. An undo could not restore the
  // value faithfully without it.
  EXPECT_EQ(records[2].before.type, 2u);
}

TEST(RemoveRunKeyReferences, BareNameMode) {
  ImageBuilder image;
  RepairEnv env(image);
  const std::string run = kCurrentVersion + "Run";
  // With the last argument 1 the search is for a bare file name, alone or as the library given to
  // rundll32. A name that follows a directory is a different reference and stays, even behind
  // rundll32.
  env.setText(Root::LocalMachine, run, "rundll", "RUNDLL32 worm.dll,Install");
  env.setText(Root::LocalMachine, run, "bare", "Worm.dll");
  env.setText(Root::LocalMachine, run, "full", "C:\\WINDOWS\\WORM.DLL");
  env.setText(Root::LocalMachine, run, "rundll with directory", "rundll32.exe C:\\X\\WORM.DLL,Start");

  env.begin();
  kv::repair::RemoveRunKeyReferences(env.context(), "WORM.DLL", kv::repair::kRunKindRun, 1);
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "rundll"));
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "bare"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "full"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "rundll with directory"));
}

// begin() is not called, so no journal is bound. The deletion must not depend on having one.
TEST(RemoveRunKeyReferences, WithoutJournalStillDeletes) {
  ImageBuilder image;
  RepairEnv env(image);
  const std::string run = kCurrentVersion + "RunOnce";
  env.setText(Root::CurrentUser, run, "worm", "C:\\WINDOWS\\WORM.EXE -q");
  kv::repair::RemoveRunKeyReferences(env.context(), kPath, kv::repair::kRunKindRunOnce, 0);
  EXPECT_FALSE(env.hasValue(Root::CurrentUser, run, "worm"));
}

// Values a worm controls: long, unterminated, binary, oddly typed. None may
// crash or stall the search; what can be read is still judged.
TEST(RemoveRunKeyReferences, HostileValues) {
  ImageBuilder image;
  RepairEnv env(image);
  const std::string run = kCurrentVersion + "Run";
  std::vector<uint8_t> unterminated = kv::reg::TextData("C:\\WINDOWS\\WORM.EXE");
  // Drops the last two bytes, the UTF-16 terminator, so the data ends right after the final letter
  // of the path.
  unterminated.resize(unterminated.size() - 2);
  const std::string pathText = kPath;
  std::vector<uint8_t> binary(pathText.begin(), pathText.end());
  env.setRaw(Root::LocalMachine, run, "unterminated", 1, unterminated);
  env.setRaw(Root::LocalMachine, run, "binary", 3, binary);
  env.setRaw(Root::LocalMachine, run, "dword", 4, kv::reg::DwordData(7));
  // Three bytes hold one whole UTF-16 unit, "A", and half of the next.
  env.setRaw(Root::LocalMachine, run, "odd length", 1, {0x41, 0x00, 0x42});
  // With its terminator this makes 1,024 characters, the largest text that still fits the buffer.
  // The search must get past it to reach the two values set after it.
  env.setText(Root::LocalMachine, run, "exactly 1023", std::string(1023, 'X'));
  env.setText(Root::LocalMachine, run, "worm", "C:\\WINDOWS\\WORM.EXE");
  // A 300-character name checks that a long value name is read in full, since the deletion needs
  // the exact name.
  env.setText(Root::LocalMachine, run, std::string(300, 'N'), "C:\\WINDOWS\\WORM.EXE /x");

  env.begin();
  kv::repair::RemoveRunKeyReferences(env.context(), kPath, kv::repair::kRunKindRun, 0);
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "worm"));
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, std::string(300, 'N')));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "dword"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "exactly 1023"));
}

// A value whose data does not fit the 1,024-byte buffer ends the search of
// its key: the enumeration of that index fails.
TEST(RemoveRunKeyReferences, OversizedValueEndsTheSearchOfItsKey) {
  ImageBuilder image;
  RepairEnv env(image);
  const std::string run = kCurrentVersion + "Run";
  env.setText(Root::LocalMachine, run, "before", "C:\\WINDOWS\\WORM.EXE");
  // The text starts with the searched path but is 3,020 characters long, so it cannot be read into
  // the buffer and is never compared.
  env.setText(Root::LocalMachine, run, "huge", "C:\\WINDOWS\\WORM.EXE " + std::string(3000, 'A'));
  // Would match, but it comes after the value that stops the enumeration, so it stays.
  env.setText(Root::LocalMachine, run, "after", "C:\\WINDOWS\\WORM.EXE");
  // The failure ends the search of one key only, and the keys that follow are still visited.
  env.setText(Root::CurrentUser, run, "other key", "C:\\WINDOWS\\WORM.EXE");

  env.begin();
  kv::repair::RemoveRunKeyReferences(env.context(), kPath, kv::repair::kRunKindRun, 0);
  EXPECT_FALSE(env.hasValue(Root::LocalMachine, run, "before"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "huge"));
  EXPECT_TRUE(env.hasValue(Root::LocalMachine, run, "after"));
  EXPECT_FALSE(env.hasValue(Root::CurrentUser, run, "other key"));
}

TEST(RemoveRunKeyReferences, ThousandsOfMatchingValuesEnd) {
  ImageBuilder image;
  RepairEnv env(image);
  const std::string run = kCurrentVersion + "Run";
  // GCC 12 at -O3 sees an overlap inside std::string's insert that
  // cannot happen: its false -Wrestrict, silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  // Deleting a value moves the later ones down by one index. A search that stepped forward after
  // each deletion would skip every second match and leave about half of these behind.
  for (int i = 0; i < 1500; ++i) env.setText(Root::LocalMachine, run, "v" + std::to_string(i), kPath);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  env.setText(Root::LocalMachine, run, "keep", "C:\\other.exe");
  kv::repair::RemoveRunKeyReferences(env.context(), kPath, kv::repair::kRunKindRun, 0);
  // Counting what is left proves both that no match was missed and that the one other value was
  // spared.
  EXPECT_EQ(env.store().values(kv::reg::KeyPath::Of(Root::LocalMachine, run)).size(), 1u);
}

}  // namespace
}  // namespace kv::test
