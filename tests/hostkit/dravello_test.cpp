// The ten registry procedures and the runtime's enumeration calls, through
// their C ABI on an open image.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "kelvorn/companion/registry.h"
#include "kelvorn/companion/runtime.h"

namespace kv::test {
namespace {

// Runs the exported procedures of both libraries on one registry. Tests prepare and check its
// content through reg_ and make the calls under test through the function pointers from dravello()
// and wexlund().
class RegistryProcedures : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.open();
    // Made after the image is open, which is why reg_ is a pointer: a plain member would be built
    // before SetUp runs. Members are destroyed in reverse order, so reg_ also goes before image_.
    reg_ = std::make_unique<RegistryBuilder>();
  }
  template <typename Proc>
  Proc dravello(const char* name) {
    return dravello_.get<Proc>(name);
  }
  template <typename Proc>
  Proc wexlund(const char* name) {
    return wexlund_.get<Proc>(name);
  }

  ImageBuilder image_;
  std::unique_ptr<RegistryBuilder> reg_;
  CompanionLibrary dravello_{"dravello"};
  CompanionLibrary wexlund_{"wexlund"};
};

TEST_F(RegistryProcedures, AllTenAreExported) {
  for (const char* name : kRegistryProcedureNames) EXPECT_NE(dravello_.symbol(name), nullptr) << name;
}

// Each row stores raw bytes under one value name and reads them back as text, so type, malformed
// data and buffer size can be varied one at a time.
TEST_F(RegistryProcedures, GetRegValueRendersTextAndRefusesWhatDoesNotFit) {
  const char* key = "HKLM\\Software\\Values";
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    uint16_t bufferSize;
    int32_t result;
    std::string text;
  };
  // Numbers come out in decimal: the big-endian bytes 0, 0, 1, 0 are 256, and the qword has 1 in
  // both halves, 4294967296 + 1 = 4294967297. The size limit counts the closing zero, so 1023
  // characters fill a buffer of 1024 and "abc" fills one of 4. Text that is too long is refused
  // whole, not cut.
  const Case cases[] = {
      {"sz", kRegSz, kv::reg::TextData("C:\\x.exe /s"), 1024, 1, "C:\\x.exe /s"},
      {"expand stays unexpanded", kRegExpandSz, kv::reg::TextData("%windir%\\a"), 1024, 1, "%windir%\\a"},
      {"multi gives its first string", kRegMultiSz, kv::reg::MultiStringData({"one", "two"}), 1024, 1, "one"},
      {"dword in decimal", kRegDword, kv::reg::DwordData(4000000000u), 1024, 1, "4000000000"},
      {"big-endian dword", kRegDwordBigEndian, {0, 0, 1, 0}, 1024, 1, "256"},
      {"qword", kRegQword, {1, 0, 0, 0, 1, 0, 0, 0}, 1024, 1, "4294967297"},
      {"binary is not text", kRegBinary, {'a', 'b', 0}, 1024, 0, ""},
      {"none is not text", kRegNone, {}, 1024, 0, ""},
      {"short dword", kRegDword, {1, 2}, 1024, 0, ""},
      {"sz without terminator", kRegSz, Utf16(u"abc", false), 1024, 1, "abc"},
      {"sz with an odd byte", kRegSz, {'a', 0, 'b'}, 1024, 1, "a"},
      {"sz stops at a zero", kRegSz, Utf16(Units(u"ab\0cd")), 1024, 1, "ab"},
      {"1023 characters fit", kRegSz, kv::reg::TextData(std::string(1023, 'x')), 1024, 1, std::string(1023, 'x')},
      {"1024 characters do not", kRegSz, kv::reg::TextData(std::string(1024, 'x')), 1024, 0, ""},
      {"huge value", kRegSz, kv::reg::TextData(std::string(100000, 'y')), 1024, 0, ""},
      {"exact fit of a small buffer", kRegSz, kv::reg::TextData("abc"), 4, 1, "abc"},
      {"one short", kRegSz, kv::reg::TextData("abcd"), 4, 0, ""},
      {"outside the code page", kRegSz, Utf16(u"a\u4E2Db"), 1024, 1, "a?b"},
      {"latin letters in 1252", kRegSz, kv::reg::TextData("café"), 1024, 1, "caf\xE9"},
  };
  auto get = dravello<GetRegValueProc>("GetRegValue");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->raw(key, "v", c.type, c.data);
    // Sixteen extra bytes stand behind the size given to the call. For a size of 4, positions 4 to
    // 19 must still be '#' afterwards.
    std::vector<char> buffer(c.bufferSize + 16, '#');
    EXPECT_EQ(get(kHkeyLocalMachine, "Software|Values", "v", buffer.data(), c.bufferSize), c.result);
    // This holds for refused rows too: the buffer starts full of '#', so the empty string must
    // come from a zero the call wrote at the start.
    EXPECT_EQ(std::string(buffer.data()), c.text);
    // Nothing is written past the buffer.
    for (size_t i = c.bufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
  }
  char small[4] = "zz";
  // A value that does not exist, a null buffer and a size of 0 all give the plain result 0.
  EXPECT_EQ(get(kHkeyLocalMachine, "Software|Values", "missing", small, sizeof small), 0);
  EXPECT_EQ(get(kHkeyLocalMachine, "Software|Values", "v", nullptr, 10), 0);
  EXPECT_EQ(get(kHkeyLocalMachine, "Software|Values", "v", small, 0), 0);
}

TEST_F(RegistryProcedures, PathsTakeEitherSeparatorAndAnyCase) {
  reg_->sz("HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Start Page", "http://x/");
  auto get = dravello<GetRegValueProc>("GetRegValue");
  char buffer[1024];
  for (const char* path : {"Software|Microsoft|Internet Explorer|Main", "SOFTWARE\\MICROSOFT\\internet explorer\\MAIN",
                           "Software\\Microsoft|Internet Explorer\\Main\\"}) {
    // The third path mixes both separators and ends in one, so a trailing separator must not count
    // as an empty key name. The value name differs in case from the stored one as well.
    EXPECT_EQ(get(kHkeyCurrentUser, path, "START PAGE", buffer, sizeof buffer), 1) << path;
    EXPECT_STREQ(buffer, "http://x/");
  }
  // HKEY_USERS sees the same value under the profile's user.
  std::string users = image_.profile().userSid + "|Software|Microsoft|Internet Explorer|Main";
  EXPECT_EQ(get(kHkeyUsers, users.c_str(), "Start Page", buffer, sizeof buffer), 1);
  // The 32-bit form of a root works as well; anything else is no root.
  EXPECT_EQ(get(0x80000001ULL, "Software|Microsoft|Internet Explorer|Main", "Start Page", buffer, sizeof buffer), 1);
  // A number that is neither a root nor an open key handle is refused with 0.
  EXPECT_EQ(get(0x12345678ULL, "Software", "x", buffer, sizeof buffer), 0);
}

TEST_F(RegistryProcedures, SetRegValueStoresTextOfTheGivenLength) {
  auto set = dravello<SetRegValueProc>("SetRegValue");
  struct Case {
    const char* name;
    const char* text;
    uint16_t length;
    std::string stored;
  };
  // The length is an upper limit: the text ends there or at its first zero, whichever comes first.
  // So 12 and 13 store the same "Explorer.exe", 7 cuts "cmd.exe and more" to "cmd.exe", and 500
  // still gives "ab".
  const Case cases[] = {
      {"text length", "Explorer.exe", 12, "Explorer.exe"},
      {"length with terminator", "Explorer.exe", 13, "Explorer.exe"},
      {"empty", "", 0, ""},
      {"shorter length cuts", "cmd.exe and more", 7, "cmd.exe"},
      {"longer length stops at the terminator", "ab", 500, "ab"},
      {"code page text", "caf\xE9", 4, "café"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing in this test adds the key beforehand, so the first row shows that the path is
    // created on the way. Later rows replace the value.
    EXPECT_EQ(set(kHkeyLocalMachine, "SOFTWARE|New|Key", "Shell", c.text, c.length), 1);
    // Compares the type and the exact stored bytes, so a missing or doubled terminator would fail
    // as well. A byte like E9 goes in as code page text and is stored as the matching wide
    // character.
    EXPECT_EQ(reg_->value("HKLM\\SOFTWARE\\New\\Key", "Shell"),
              (kv::reg::Value{"Shell", kRegSz, kv::reg::TextData(c.stored)}));
  }
  // An expandable value stays expandable; other types become REG_SZ.
  reg_->expandSz("HKLM\\Software\\E", "x", "%a%").dword("HKLM\\Software\\E", "d", 1);
  EXPECT_EQ(set(kHkeyLocalMachine, "Software\\E", "x", "%b%", 3), 1);
  // "d" held a dword. The text "2" replaces both its data and its type, so the old type is kept
  // for expandable text but not for a number.
  EXPECT_EQ(set(kHkeyLocalMachine, "Software\\E", "d", "2", 1), 1);
  EXPECT_EQ(reg_->value("HKLM\\Software\\E", "x")->type, kRegExpandSz);
  EXPECT_EQ(reg_->text("HKLM\\Software\\E", "x"), "%b%");
  EXPECT_EQ(reg_->value("HKLM\\Software\\E", "d")->type, kRegSz);
}

TEST_F(RegistryProcedures, ValuesAndKeysAreAddedTestedAndDeleted) {
  auto addValue = dravello<AddRegistryValueProc>("AddRegistryValue");
  auto deleteValue = dravello<DeleteRegistryValueProc>("DeleteRegistryValue");
  auto valuePresent = dravello<IsRegistryValuePresentProc>("IsRegistryValuePresent");
  auto keyPresent = dravello<IsRegistryKeyPresentProc>("IsRegistryKeyPresent");
  auto addKey = dravello<AddRegistryKeyProc>("AddRegistryKey");
  auto addKeyWithDefault = dravello<AddRegistryKeyWithDefValProc>("AddRegistryKeyWithDefVal");
  auto deleteKey = dravello<DeleteRegistryKeyProc>("DeleteRegistryKey");

  const uint8_t binary[] = {1, 2, 3};
  EXPECT_EQ(addValue(kHkeyLocalMachine, "Software|A", "bin", kRegBinary, binary, 3), 1);
  EXPECT_EQ(reg_->value("HKLM\\Software\\A", "bin"), (kv::reg::Value{"bin", kRegBinary, {1, 2, 3}}));
  // Text types take code page text, as RegSetValueExA does.
  const char multi[] = "a\0caf\xE9\0";
  // sizeof gives 8 bytes: "a" and its zero, "caf\xE9" and its zero, and the zero the compiler adds
  // to the literal. That last one is the empty string that ends the list.
  EXPECT_EQ(addValue(kHkeyLocalMachine, "Software|A", "multi", kRegMultiSz, multi, sizeof multi), 1);
  EXPECT_EQ(reg_->value("HKLM\\Software\\A", "multi")->data, kv::reg::MultiStringData({"a", "café"}));

  EXPECT_EQ(valuePresent(kHkeyLocalMachine, "SOFTWARE|a", "BIN"), 1);
  EXPECT_EQ(deleteValue(kHkeyLocalMachine, "Software|A", "bin"), 1);
  // Deleting a value that is already gone reports 0, so a caller can tell "removed" from "was not
  // there".
  EXPECT_EQ(deleteValue(kHkeyLocalMachine, "Software|A", "bin"), 0);
  EXPECT_EQ(valuePresent(kHkeyLocalMachine, "Software|A", "bin"), 0);

  // The parent path and the new key are separate arguments. Neither B nor C was added before this
  // call, so the missing parents are created too.
  EXPECT_EQ(addKey(kHkeyLocalMachine, "Software|B|C", "D"), 1);
  EXPECT_EQ(keyPresent(kHkeyLocalMachine, "Software\\B\\C\\D"), 1);
  EXPECT_EQ(addKeyWithDefault(kHkeyLocalMachine, "Software|B", "WithDefault", "text"), 1);
  // A key's default value is the one with the empty name.
  EXPECT_EQ(reg_->text("HKLM\\Software\\B\\WithDefault", ""), "text");

  // Gives C a deep tree with a value at the bottom, so deleting C below has to take everything
  // under it along.
  reg_->sz("HKLM\\Software\\B\\C\\D\\E\\F", "deep", "1");
  EXPECT_EQ(deleteKey(kHkeyLocalMachine, "Software|B", ""), 0);  // never the parent itself
  EXPECT_EQ(deleteKey(kHkeyLocalMachine, "Software|B", nullptr), 0);
  EXPECT_EQ(deleteKey(kHkeyLocalMachine, "Software|B", "C"), 1);
  EXPECT_EQ(keyPresent(kHkeyLocalMachine, "Software|B|C"), 0);
  // The sibling under the same parent must survive the deletion of C.
  EXPECT_EQ(keyPresent(kHkeyLocalMachine, "Software|B|WithDefault"), 1);
  EXPECT_EQ(deleteKey(kHkeyLocalMachine, "Software|B", "C"), 0);
}

// A handle opened by either library must work as a root in the other. The test goes both ways:
// opened by the runtime and used by the registry procedures, then the reverse.
TEST_F(RegistryProcedures, KeyHandlesAreSharedWithTheRuntime) {
  reg_->sz("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\evil.exe",
           "Debugger", "worm.exe");
  auto getKey = dravello<GetRegistryKeyProc>("GetRegistryKey");
  auto get = dravello<GetRegValueProc>("GetRegValue");
  auto deleteValue = dravello<DeleteRegistryValueProc>("DeleteRegistryValue");
  auto open = wexlund<decltype(&RegOpenKeyEx)>("RegOpenKeyEx");
  auto close = wexlund<decltype(&RegCloseKey)>("RegCloseKey");

  RegRoot key = 0;
  ASSERT_EQ(open(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", 0,
                 0xF003F, &key),
            kErrorSuccess);
  char buffer[1024];
  // The handle takes the place of a root, and the path is relative to it.
  EXPECT_EQ(get(key, "evil.exe", "Debugger", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "worm.exe");
  EXPECT_EQ(deleteValue(key, "evil.exe", "Debugger"), 1);
  EXPECT_EQ(close(key), kErrorSuccess);
  // Closing twice is reported as an error, so a handle that was closed is no longer accepted.
  EXPECT_EQ(close(key), kErrorInvalidHandle);
  EXPECT_EQ(get(key, "evil.exe", "Debugger", buffer, sizeof buffer), 0);

  RegRoot fromLibrary = 0;
  EXPECT_EQ(getKey(kHkeyLocalMachine, "SOFTWARE|Microsoft", &fromLibrary), 1);
  RegRoot child = 0;
  // The other direction: a key from GetRegistryKey serves as the parent in the runtime's open
  // call.
  EXPECT_EQ(open(fromLibrary, "Windows NT", 0, 0xF003F, &child), kErrorSuccess);
  EXPECT_EQ(close(child), kErrorSuccess);
  EXPECT_EQ(close(fromLibrary), kErrorSuccess);
  EXPECT_EQ(getKey(kHkeyLocalMachine, "SOFTWARE|Missing", &fromLibrary), 0);
  // Before the failed call the variable still held the old, closed handle, so 0 shows that failure
  // clears the output.
  EXPECT_EQ(fromLibrary, 0u);
}

TEST_F(RegistryProcedures, EnumerationFollowsWindowsRules) {
  // The keys are added out of order. Enumeration must sort them without regard to case: Alpha,
  // beta, LongerName. A plain byte order would put LongerName before beta, since capitals come
  // first there.
  reg_->key("HKLM\\Software\\Enum\\beta").key("HKLM\\Software\\Enum\\Alpha").key("HKLM\\Software\\Enum\\LongerName");
  reg_->sz("HKLM\\Software\\Enum", "first", "caf\u00e9").dword("HKLM\\Software\\Enum", "second", 7);
  auto open = wexlund<decltype(&RegOpenKeyEx)>("RegOpenKeyEx");
  auto enumKey = wexlund<decltype(&RegEnumKeyEx)>("RegEnumKeyEx");
  auto enumValue = wexlund<decltype(&RegEnumValue)>("RegEnumValue");
  auto info = wexlund<decltype(&RegQueryInfoKey)>("RegQueryInfoKey");
  auto close = wexlund<decltype(&RegCloseKey)>("RegCloseKey");

  RegRoot key = 0;
  EXPECT_EQ(open(kHkeyLocalMachine, "Software\\Missing", 0, 0xF003F, &key), kErrorFileNotFound);
  EXPECT_EQ(open(0x1234, "Software", 0, 0xF003F, &key), kErrorInvalidHandle);
  ASSERT_EQ(open(kHkeyLocalMachine, "SOFTWARE\\enum", 0, 0xF003F, &key), kErrorSuccess);

  // Starting at 99 makes an output the call did not write fail the checks below.
  uint32_t subKeys = 99, maxSubKey = 99, values = 99, maxName = 99, maxData = 99;
  ASSERT_EQ(info(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxName, &maxData, nullptr,
                 nullptr),
            kErrorSuccess);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(maxSubKey, 10u);  // "LongerName"
  EXPECT_EQ(values, 2u);
  // The longest value name is "second", 6 characters without its zero. Name lengths leave the zero
  // out, while data sizes of text include it.
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 5u);  // "café" and its zero in the code page

  std::vector<std::string> names;
  char name[1024];
  for (uint32_t index = 0;; ++index) {
    // The length goes in as the buffer size and comes out as the name's length without its zero.
    // It must be set again for each call, or the previous name's length would pass for the buffer
    // size.
    uint32_t length = sizeof name;
    int32_t rc = enumKey(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == kErrorNoMoreItems) break;
    ASSERT_EQ(rc, kErrorSuccess);
    EXPECT_EQ(length, std::strlen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "LongerName"}));
  uint32_t tight = 10;  // "LongerName" needs 11 with its zero
  // Index 2 is "LongerName" in sorted order. A buffer that holds the letters but not the zero is
  // refused.
  EXPECT_EQ(enumKey(key, 2, name, &tight, nullptr, nullptr, nullptr, nullptr), kErrorMoreData);
  tight = 11;
  EXPECT_EQ(enumKey(key, 2, name, &tight, nullptr, nullptr, nullptr, nullptr), kErrorSuccess);

  uint32_t nameLength = sizeof name, type = 0, dataLength = 0;
  uint8_t data[16];
  // A null data buffer asks for the size.
  EXPECT_EQ(enumValue(key, 0, name, &nameLength, nullptr, &type, nullptr, &dataLength), kErrorSuccess);
  EXPECT_STREQ(name, "first");
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(dataLength, 5u);
  nameLength = sizeof name;
  // With room for 3 bytes the call fails but still writes the needed 5 to dataLength, so a caller
  // can grow its buffer and ask again.
  dataLength = 3;
  EXPECT_EQ(enumValue(key, 0, name, &nameLength, nullptr, &type, data, &dataLength), kErrorMoreData);
  EXPECT_EQ(dataLength, 5u);
  nameLength = sizeof name;
  dataLength = sizeof data;
  EXPECT_EQ(enumValue(key, 0, name, &nameLength, nullptr, &type, data, &dataLength), kErrorSuccess);
  // The explicit 5 takes in the literal's closing zero, because the data is returned with its
  // terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataLength), std::string("caf\xE9", 5));
  nameLength = sizeof name;
  dataLength = sizeof data;
  EXPECT_EQ(enumValue(key, 1, name, &nameLength, nullptr, &type, data, &dataLength), kErrorSuccess);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(dataLength, 4u);
  // "second" needs 7 bytes with its zero. The name buffer is checked even when the caller asks for
  // neither type nor data.
  nameLength = 3;
  EXPECT_EQ(enumValue(key, 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr), kErrorMoreData);
  nameLength = sizeof name;
  EXPECT_EQ(enumValue(key, 2, name, &nameLength, nullptr, nullptr, nullptr, nullptr), kErrorNoMoreItems);

  // Deleting the last subkey while walking down keeps the lower indices valid.
  reg_->removeKey("HKLM\\Software\\Enum\\LongerName");
  uint32_t length = sizeof name;
  // The key was removed through the store while this handle stayed open, so the handle must show
  // the change: index 2 is now past the end and index 1 is still "beta".
  EXPECT_EQ(enumKey(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorNoMoreItems);
  length = sizeof name;
  EXPECT_EQ(enumKey(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorSuccess);
  EXPECT_STREQ(name, "beta");

  EXPECT_EQ(close(key), kErrorSuccess);
  EXPECT_EQ(enumKey(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorInvalidHandle);
}

TEST_F(RegistryProcedures, EnumeratingThousandsOfSubkeys) {
  std::string error;
  // One Transact call covers all 3000 creations. The loop stops at the first key that fails, and
  // the reason is left in error.
  ASSERT_TRUE(reg_->store().Transact(
      [&] {
        for (int i = 0; i < 3000; ++i) {
          if (!reg_->store().createKey(RegistryBuilder::Key("HKLM\\Wide\\k" + std::to_string(i)), error)) return false;
        }
        return true;
      },
      error));
  auto open = wexlund<decltype(&RegOpenKeyEx)>("RegOpenKeyEx");
  auto enumKey = wexlund<decltype(&RegEnumKeyEx)>("RegEnumKeyEx");
  auto close = wexlund<decltype(&RegCloseKey)>("RegCloseKey");
  RegRoot key = 0;
  ASSERT_EQ(open(kHkeyLocalMachine, "Wide", 0, 0xF003F, &key), kErrorSuccess);
  uint32_t count = 0;
  char name[1024];
  // The call sits in the loop condition, so any code other than 0 ends the walk. An error halfway
  // would show as a count below 3000. The length is reset before each call, as above.
  for (uint32_t length = sizeof name; enumKey(key, count, name, &length, nullptr, nullptr, nullptr, nullptr) == 0;
       length = sizeof name) {
    ++count;
  }
  EXPECT_EQ(count, 3000u);

  // Deleting while walking down from the last index, with other changes
  // now and then, sees every name once and in order.
  auto deleteKey = dravello<DeleteRegistryKeyProc>("DeleteRegistryKey");
  auto info = wexlund<decltype(&RegQueryInfoKey)>("RegQueryInfoKey");
  uint32_t subKeys = 0;
  ASSERT_EQ(info(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr),
            kErrorSuccess);
  std::vector<std::string> seen;
  // The index is unsigned, so it is tested before it is lowered: the body sees 2999 first and 0
  // last. Walking down matters, because deleting index 0 first would move the next key into its
  // place, and a walk upwards would skip every second name.
  for (uint32_t index = subKeys; index-- > 0;) {
    uint32_t length = sizeof name;
    ASSERT_EQ(enumKey(key, index, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorSuccess) << index;
    seen.push_back(name);
    // The deletion goes by path through one library while the enumeration uses a handle from the
    // other, so each step needs the handle to notice the change made before it.
    ASSERT_EQ(deleteKey(kHkeyLocalMachine, "Wide", name), 1) << name;
    // Happens at 2000, 1000 and 0. Writing a value to the parent between deletions must not
    // disturb the order or position of the remaining subkeys.
    if (index % 1000 == 0) reg_->sz("HKLM\\Wide", "touched", std::to_string(index));
  }
  ASSERT_EQ(seen.size(), 3000u);
  // Names are compared character by character, not as numbers: "k999" comes after "k2999" because
  // 9 is greater than 2.
  EXPECT_EQ(seen.front(), "k999");  // the last in case-blind order
  EXPECT_EQ(seen.back(), "k0");
  uint32_t length = sizeof name;
  EXPECT_EQ(enumKey(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), kErrorNoMoreItems);
  close(key);
}

}  // namespace
}  // namespace kv::test
