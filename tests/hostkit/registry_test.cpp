// The registry store: root views, typed values, case-blind names, order,
// deep and wide trees, transactions.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "registry/defaults.h"
#include "registry/handles.h"
#include "registry/limits.h"
#include "registry/store.h"

namespace kv::test {
namespace {

using kv::reg::KeyPath;
using kv::reg::Root;
using kv::reg::Store;
using kv::reg::Value;

// The store is opened for this user, and the profiles handed to WriteDefaultRegistry carry the
// same string. Keep them equal, or HKCU in the store and the hive written for the profile name
// different users.
constexpr const char* kSid = "S-1-5-21-1-2-3-1000";

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference store_
  // without checking it again.
  void SetUp() override {
    std::string error;
    store_ = Store::Open(dir_.path() / "registry.db", kSid, error);
    ASSERT_TRUE(store_) << error;
  }
  // Each call returns a new builder over the same store, so what one builder writes a later one
  // can read back.
  RegistryBuilder reg() { return RegistryBuilder(*store_); }

  // Declared before store_ because members are destroyed in reverse order: the store lets go of
  // registry.db before the directory object that holds it goes away.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, CurrentUserIsTheProfileUserUnderUsers) {
  reg().sz("HKCU\\Software\\Vendor", "Name", "value");
  EXPECT_EQ(reg().text(std::string("HKEY_USERS\\") + kSid + "\\Software\\Vendor", "Name"), "value");
  // The mapping is checked in the other direction too: a write under the SID in HKU shows up in
  // HKCU. The .DEFAULT hive belongs to another user and must stay untouched by both writes.
  reg().sz(std::string("HKU\\") + kSid + "\\Software\\Other", "X", "y");
  EXPECT_EQ(reg().text("HKEY_CURRENT_USER\\Software\\Other", "X"), "y");
  EXPECT_FALSE(reg().hasKey("HKU\\.DEFAULT\\Software\\Vendor"));
}

TEST_F(StoreTest, ClassesRootReadsPreferTheUsersKey) {
  reg().sz("HKLM\\SOFTWARE\\Classes\\.txt", "", "txtfile").sz("HKLM\\SOFTWARE\\Classes\\.exe", "", "exefile");
  reg().sz("HKCU\\Software\\Classes\\.txt", "", "userclass");
  // .txt exists on both sides and the user's default value wins. .exe exists for the machine
  // alone, so the read falls through to it.
  EXPECT_EQ(reg().text("HKCR\\.txt", ""), "userclass");
  EXPECT_EQ(reg().text("HKCR\\.exe", ""), "exefile");
  // The user's key hides the machine's values, not only the ones it has too.
  reg().sz("HKLM\\SOFTWARE\\Classes\\.txt", "PerceivedType", "text");
  EXPECT_FALSE(reg().hasValue("HKCR\\.txt", "PerceivedType"));
  // Subkeys enumerate merged, once each.
  reg().key("HKCU\\Software\\Classes\\.mine");
  // .txt is in both hives, .exe in the machine's and .mine in the user's. A plain concatenation
  // would give four names; the merged list has three, sorted.
  EXPECT_EQ(store_->subkeyNames(KeyPath::Of(Root::ClassesRoot, "")),
            (std::vector<std::string>{".exe", ".mine", ".txt"}));
}

TEST_F(StoreTest, ClassesRootWritesGoToMachineUnlessTheUsersKeyExists) {
  // This key has to exist before the HKCR writes below, since its presence is what steers the
  // userfile write to the user's side. newfile has no such key and goes to HKLM.
  reg().key("HKCU\\Software\\Classes\\userfile");
  reg().sz("HKCR\\newfile\\shell\\open\\command", "", "\"%1\"");
  reg().sz("HKCR\\userfile", "", "User file");
  EXPECT_EQ(reg().text("HKLM\\SOFTWARE\\Classes\\newfile\\shell\\open\\command", ""), "\"%1\"");
  EXPECT_FALSE(reg().hasKey("HKCU\\Software\\Classes\\newfile"));
  EXPECT_EQ(reg().text("HKCU\\Software\\Classes\\userfile", ""), "User file");
  // This must be checked before DefaultIcon is written, because creating that subkey on the
  // machine side brings its parent userfile into HKLM as well.
  EXPECT_FALSE(reg().hasKey("HKLM\\SOFTWARE\\Classes\\userfile"));
  // A subkey the user's key lacks is created on the machine side.
  reg().sz("HKCR\\userfile\\DefaultIcon", "", "icon");
  EXPECT_TRUE(reg().hasKey("HKLM\\SOFTWARE\\Classes\\userfile\\DefaultIcon"));
}

TEST_F(StoreTest, CurrentControlSetFollowsSelectCurrent) {
  // Without Select\Current the name is a key of its own (the older family).
  reg().sz("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VxD", "x", "1");
  EXPECT_TRUE(reg().hasKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VxD"));
  EXPECT_EQ(store_->subkeyNames(KeyPath::Of(Root::LocalMachine, "SYSTEM")),
            std::vector<std::string>{"CurrentControlSet"});
  // The literal key is removed before Select is written. Otherwise a later read of
  // CurrentControlSet could be answered by leftovers instead of by the numbered set.
  reg().removeKey("HKLM\\SYSTEM\\CurrentControlSet");

  // The number picks the set by a three-digit name: Current = 2 makes CurrentControlSet stand for
  // ControlSet002, for the read and the write that follow.
  reg().dword("HKLM\\SYSTEM\\Select", "Current", 2);
  reg().sz("HKLM\\SYSTEM\\ControlSet002\\Control\\SafeBoot", "AlternateShell", "cmd.exe");
  EXPECT_EQ(reg().text("HKLM\\SYSTEM\\currentcontrolset\\Control\\SafeBoot", "AlternateShell"), "cmd.exe");
  reg().sz("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath", "a.sys");
  EXPECT_TRUE(reg().hasKey("HKLM\\SYSTEM\\ControlSet002\\Services\\Svc"));
  // The write through the alias must land in the selected set and must not bring another set into
  // being.
  EXPECT_FALSE(reg().hasKey("HKLM\\SYSTEM\\ControlSet001"));
}

TEST_F(StoreTest, NamesKeepTheirCaseAndCompareCaseBlind) {
  reg().sz("HKLM\\Software\\MixedCase", "ValueName", "one");
  // Key and value differ from the first write in case alone, so this replaces the data of the
  // existing value. The spelling of the first write stays: ValueName now holds "two", and there is
  // still one value and one key.
  reg().sz("HKLM\\SOFTWARE\\mixedcase", "VALUENAME", "two");
  std::vector<Value> values = store_->values(RegistryBuilder::Key("HKLM\\software\\MIXEDCASE"));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "ValueName");
  EXPECT_EQ(reg().text("HKLM\\Software\\MixedCase", "valuename"), "two");
  EXPECT_EQ(store_->subkeyNames(KeyPath::Of(Root::LocalMachine, "SOFTWARE")), std::vector<std::string>{"MixedCase"});
  // Beyond ASCII: the code page letters fold too.
  reg().sz("HKLM\\Software\\Café", "Über", "x");
  EXPECT_TRUE(reg().hasValue("HKLM\\SOFTWARE\\CAFÉ", "über"));
}

TEST_F(StoreTest, ValuesKeepTypeAndBytesAndOrder) {
  // The rows are sorted neither by name nor by type, so the comparison of the whole vector fails
  // if the store returns anything but the order of writing. The data must come back byte for byte,
  // even where it doesn't fit its type.
  const std::vector<Value> table = {
      {"sz", 1, kv::reg::TextData("text")},
      {"expand", 2, kv::reg::TextData("%SystemRoot%\\x")},
      {"binary", 3, {0x00, 0xFF, 0x10}},
      {"dword", 4, kv::reg::DwordData(0x12345678)},
      {"big", 5, {1, 2, 3, 4}},
      {"multi", 7, kv::reg::MultiStringData({"a", "", "b"})},
      {"qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"none", 0, {}},
      {"odd", 1, {'a', 0, 'b'}},  // hostile: odd length, no terminator
  };
  for (const Value& value : table) reg().raw("HKLM\\Software\\Types", value.name, value.type, value.data);
  EXPECT_EQ(store_->values(RegistryBuilder::Key("HKLM\\Software\\Types")), table);
}

TEST_F(StoreTest, SubkeysEnumerateInCaseBlindOrder) {
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2", "_x"}) reg().key(std::string("HKLM\\Order\\") + name);
  // The place of _x shows which way case is folded. The underscore sorts after Z but before a, so
  // it comes last when names compare in upper case and would come first in lower case. Alpha
  // precedes ALPHA2 as its prefix.
  EXPECT_EQ(store_->subkeyNames(RegistryBuilder::Key("HKLM\\Order")),
            (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma", "_x"}));
}

TEST_F(StoreTest, DeepTreesAreCappedAndDeleteWhole) {
  std::string path = "HKLM\\Deep";
  // Counting starts at 1 because Deep is itself the first component. The finished path has exactly
  // kMaxKeyDepth components below the root, the deepest that is accepted; the createKey below asks
  // for one more.
  for (size_t i = 1; i < kv::reg::kMaxKeyDepth; ++i) path += "\\k";
  reg().sz(path, "leaf", "x");
  std::string error;
  EXPECT_FALSE(store_->createKey(RegistryBuilder::Key(path + "\\tooDeep"), error));
  EXPECT_NE(error.find("deeper"), std::string::npos) << error;
  // The count includes the starting key, so it equals the full depth. It also shows that the
  // refused tooDeep key left nothing behind.
  EXPECT_EQ(store_->listTree(RegistryBuilder::Key("HKLM\\Deep")).size(), kv::reg::kMaxKeyDepth);
  EXPECT_TRUE(store_->deleteKey(RegistryBuilder::Key("HKLM\\Deep")));
  EXPECT_FALSE(reg().hasKey("HKLM\\Deep\\k"));
  // Deep was the one key under this root, so an empty list proves that the delete took the top key
  // along with its descendants.
  EXPECT_TRUE(store_->subkeyNames(KeyPath::Of(Root::LocalMachine, "")).empty());
}

TEST_F(StoreTest, ThousandsOfSubkeys) {
  std::string error;
  // The 5000 writes share one transaction instead of being committed one by one. The callback
  // stops at the first failed write and returns false, which makes Transact fail; error then holds
  // the text that the assertion prints.
  ASSERT_TRUE(store_->Transact(
      [&] {
        for (int i = 0; i < 5000; ++i) {
          if (!store_->setValue(RegistryBuilder::Key("HKLM\\Wide\\k" + std::to_string(i)),
                                Value{"v", 4, kv::reg::DwordData(static_cast<uint32_t>(i))}, error)) {
            return false;
          }
        }
        return true;
      },
      error))
      << error;
  EXPECT_EQ(store_->subkeyNames(RegistryBuilder::Key("HKLM\\Wide")).size(), 5000u);
  EXPECT_TRUE(store_->deleteKey(RegistryBuilder::Key("HKLM\\Wide")));
  EXPECT_FALSE(reg().hasKey("HKLM\\Wide"));
}

TEST_F(StoreTest, RootsAreNeverDeleted) {
  reg().sz("HKCU\\Software\\X", "a", "b").sz("HKLM\\SOFTWARE\\Classes\\.x", "", "y");
  for (Root root : {Root::LocalMachine, Root::Users, Root::CurrentUser, Root::ClassesRoot}) {
    // A path without components stands for the root itself. CurrentUser and ClassesRoot are views
    // onto parts of the other two roots, and deleting through a view must be refused just the
    // same.
    EXPECT_FALSE(store_->deleteKey(KeyPath{root, {}})) << kv::reg::RootName(root);
  }
  // A false result alone would not show that the contents survived, so one value and one key are
  // read back through the views.
  EXPECT_TRUE(reg().hasValue("HKCU\\Software\\X", "a"));
  EXPECT_TRUE(reg().hasKey("HKCR\\.x"));
}

TEST_F(StoreTest, FailedTransactionChangesNothing) {
  reg().sz("HKLM\\Software\\T", "kept", "1");
  std::string error;
  EXPECT_FALSE(store_->Transact(
      [&] {
        // A value added, a value deleted and a key created: the rollback has to undo each kind of
        // change. The results are ignored because the state after the callback is what counts.
        store_->setValue(RegistryBuilder::Key("HKLM\\Software\\T"), Value{"new", 1, kv::reg::TextData("2")}, error);
        store_->deleteValue(RegistryBuilder::Key("HKLM\\Software\\T"), "kept");
        store_->createKey(RegistryBuilder::Key("HKLM\\Software\\T\\Sub"), error);
        // Returning false is how a callback asks for the rollback. Transact passes the failure on
        // to its caller.
        return false;
      },
      error));
  EXPECT_EQ(reg().text("HKLM\\Software\\T", "kept"), "1");
  EXPECT_FALSE(reg().hasValue("HKLM\\Software\\T", "new"));
  EXPECT_FALSE(reg().hasKey("HKLM\\Software\\T\\Sub"));
}

TEST_F(StoreTest, DefaultRegistryOfAnXpProfessionalSystem) {
  kv::image::Profile profile;  // XP Professional, C:\WINDOWS
  // Must match the SID the store was opened with, since the checks below read this user's settings
  // through HKCU.
  profile.userSid = kSid;
  std::string error;
  ASSERT_TRUE(kv::reg::WriteDefaultRegistry(*store_, profile, error)) << error;
  RegistryBuilder r = reg();
  const char* winlogon = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  EXPECT_EQ(r.text(winlogon, "Shell"), "Explorer.exe");
  // The trailing comma belongs to the value: Winlogon reads Userinit as a comma-separated list.
  EXPECT_EQ(r.text(winlogon, "Userinit"), "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_EQ(r.text(winlogon, "System"), "");
  EXPECT_FALSE(r.hasValue(winlogon, "Taskman"));
  EXPECT_EQ(r.text("HKLM\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot", "AlternateShell"), "cmd.exe");
  // The same value is found through the alias and in ControlSet002 by name, while the next line
  // looks into ControlSet001. The defaults therefore fill two numbered sets.
  EXPECT_EQ(r.text("HKLM\\SYSTEM\\ControlSet002\\Control\\SafeBoot", "AlternateShell"), "cmd.exe");
  EXPECT_TRUE(r.hasValue("HKLM\\SYSTEM\\ControlSet001\\Services\\Eventlog", "ImagePath"));
  EXPECT_EQ(r.text("HKCR\\.exe", ""), "exefile");
  EXPECT_EQ(r.text("HKCR\\exefile\\shell\\open\\command", ""), "\"%1\" %*");
  EXPECT_EQ(r.text("HKCR\\scrfile\\shell\\open\\command", ""), "\"%1\" /S");
  EXPECT_EQ(r.text("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Startup"),
            "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Startup");
  EXPECT_EQ(r.text("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "AppInit_DLLs"), "");
  for (const char* run : {"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                          "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
                          "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                          "HKU\\.DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"}) {
    EXPECT_TRUE(r.hasKey(run)) << run;
  }
  EXPECT_TRUE(r.hasValue("HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Start Page"));
}

TEST_F(StoreTest, DefaultRegistryOfWindows98HasNoWinlogonOrControlSets) {
  kv::image::Profile profile;
  // A new Profile describes XP Professional, so the version fields and the system directory are
  // overridden one by one to make it Windows 98.
  profile.platformId = 1;
  profile.majorVersion = 4;
  profile.minorVersion = 10;
  profile.buildNumber = 2222;
  profile.systemDirectory = "C:\\WINDOWS\\SYSTEM";
  profile.userSid = kSid;
  std::string error;
  ASSERT_TRUE(kv::reg::WriteDefaultRegistry(*store_, profile, error)) << error;
  RegistryBuilder r = reg();
  EXPECT_FALSE(r.hasKey("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"));
  EXPECT_FALSE(r.hasKey("HKLM\\SYSTEM\\Select"));
  // With no Select key, CurrentControlSet is an ordinary key here, the case that
  // CurrentControlSetFollowsSelectCurrent sets up by hand.
  EXPECT_TRUE(r.hasKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VxD"));
  EXPECT_TRUE(r.hasKey("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunServices"));
  // The path has no per-user part, and its last component is spelled StartUp, unlike Startup on
  // XP. The comparison is case-sensitive, so the spelling counts.
  EXPECT_EQ(r.text("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Startup"),
            "C:\\WINDOWS\\Start Menu\\Programs\\StartUp");
  EXPECT_EQ(r.text("HKCR\\batfile\\shell\\open\\command", ""), "\"%1\" %*");
}

TEST_F(StoreTest, EnumerationSeesChangesOfAnotherConnection) {
  reg().key("HKLM\\Software\\Shared\\a");
  std::string error;
  // A second connection to the same file, so its changes reach store_ through the database and not
  // through shared objects.
  std::unique_ptr<Store> other = Store::Open(dir_.path() / "registry.db", kSid, error);
  ASSERT_TRUE(other) << error;
  // The handle is opened from a path alone; the store comes in with each HandleSnapshot call. One
  // handle can therefore be asked again after every change made by the other connection.
  uint64_t handle = kv::reg::OpenKeyHandle(RegistryBuilder::Key("HKLM\\Software\\Shared"));
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(kv::reg::HandleSnapshot(handle, *store_)->subkeys, std::vector<std::string>{"a"});
  ASSERT_TRUE(other->createKey(RegistryBuilder::Key("HKLM\\Software\\Shared\\b"), error)) << error;
  // A list kept from the first snapshot would still say {a}. The snapshots must go from {a} to {a,
  // b} and then to {b} without reopening the handle.
  EXPECT_EQ(kv::reg::HandleSnapshot(handle, *store_)->subkeys, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(other->deleteKey(RegistryBuilder::Key("HKLM\\Software\\Shared\\a")));
  EXPECT_EQ(kv::reg::HandleSnapshot(handle, *store_)->subkeys, std::vector<std::string>{"b"});
  EXPECT_TRUE(kv::reg::CloseKeyHandle(handle));
}

TEST(StoreOpenTest, ADamagedDatabaseIsRefusedWithItsName) {
  TempDir dir;
  std::filesystem::path file = dir.path() / "registry.db";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so all 4096 bytes are in place before Open reads them.
  std::ofstream(file, std::ios::binary) << std::string(4096, '\x5A');
  std::string error;
  EXPECT_FALSE(Store::Open(file, kSid, error));
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
}

TEST(MultiStringTest, EmptyStringsEndTheListAndMissingTerminatorsAreTolerated) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<std::string> strings;
  };
  // Data is read as 16-bit units. In the odd byte row, 'a', 0 forms one unit and the left-over 'b'
  // is half a unit, so it is dropped and the list is {a}. Without a final zero the last string
  // still counts.
  const Case cases[] = {
      {"two strings", Utf16(Units(u"a\0bc\0"), true), {"a", "bc"}},
      {"empty list", Utf16(u"", true), {}},
      {"no final zero", Utf16(Units(u"a\0b"), false), {"a", "b"}},
      {"odd byte", {'a', 0, 'b'}, {"a"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::reg::MultiStrings(c.data), c.strings) << c.name;
}

TEST(KeyPathTest, ParsingAndSeparators) {
  // Of splits at both the bar and the backslash and drops empty pieces, so the doubled backslash
  // and the bar at the end add no component.
  EXPECT_EQ(KeyPath::Of(Root::LocalMachine, "SOFTWARE|Microsoft\\\\Windows|").components,
            (std::vector<std::string>{"SOFTWARE", "Microsoft", "Windows"}));
  std::optional<KeyPath> parsed = KeyPath::Parse("HKEY_CURRENT_USER\\Software\\a|b");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->root, Root::CurrentUser);
  // Parse splits at backslashes alone. A bar is a legal character in a key name and stays inside
  // its component, which lets text() give back the same path.
  EXPECT_EQ(parsed->components, (std::vector<std::string>{"Software", "a|b"}));
  EXPECT_EQ(parsed->text(), "HKEY_CURRENT_USER\\Software\\a|b");
  EXPECT_FALSE(KeyPath::Parse("HKEY_NOWHERE\\x"));
  // Root handles are 32-bit constants that arrive in 64 bits, either sign-extended as here or
  // zero-extended as in the next check. Both forms must be recognised, and a value that matches no
  // root yields none.
  EXPECT_EQ(kv::reg::RootFromHandle(0xFFFFFFFF80000002ULL), Root::LocalMachine);
  EXPECT_EQ(kv::reg::RootFromHandle(0x80000000ULL), Root::ClassesRoot);
  EXPECT_FALSE(kv::reg::RootFromHandle(0xFFFFFFFF80000004ULL));
}

}  // namespace
}  // namespace kv::test
