// .reg files: both headers, both encodings, every data form, deletions,
// continuations and escapes; exports that read back to the same store; and
// imports with an error that change nothing and name the line.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "registry/reg_file.h"
#include "registry/store.h"

namespace kv::test {
namespace {

using kv::reg::RegFormat;
using kv::reg::Store;
using kv::reg::Value;

// Turns .reg text into changes, applies them to a store, and exports stores back to text. Import
// is split in two: parsing collects the full list of changes or stops at the first error, and only
// a complete list reaches the store. The tests feed text as raw bytes, since header, byte-order
// mark and code page decide how it is read, and check the results through a registry builder on
// the same store. Each test keeps its stores and files in its own temporary folder.
std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// UTF-16LE with a byte-order mark, from UTF-8 text.
std::vector<uint8_t> Utf16File(std::string_view utf8) {
  std::vector<uint8_t> bytes{0xFF, 0xFE};
  std::vector<uint8_t> body = kv::reg::TextData(utf8);
  // TextData ends its text with a two-byte zero, as registry strings need. A file has none, so the
  // last two bytes are left out.
  bytes.insert(bytes.end(), body.begin(), body.end() - 2);
  return bytes;
}

class RegFileTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; on
  // failure the caller gets null. The user identifier given here is where HKEY_CURRENT_USER
  // entries end up. Stores in one test need different names to stay separate.
  std::unique_ptr<Store> NewStore(const std::string& name) {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(dir_.path() / name, "S-1-5-21-7", error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  bool Import(Store& store, const std::vector<uint8_t>& bytes, std::string& error, uint32_t codePage = 1252) {
    std::vector<kv::reg::RegChange> changes;
    kv::reg::RegParseError parseError;
    // A parse error returns before ApplyRegChanges is called, so the store is untouched. The code
    // page matters for text that is not Unicode.
    if (!kv::reg::ParseRegFile(bytes, codePage, changes, parseError)) {
      error = "line " + std::to_string(parseError.line) + ": " + parseError.message;
      return false;
    }
    return kv::reg::ApplyRegChanges(store, changes, error);
  }

  TempDir dir_;
};

// One file with every tricky form, as regedit writes and as people edit.
const char* const kTricky =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
    "@=\"default text\"\r\n"
    "\"Quoted\"=\"say \\\"hi\\\" in C:\\\\dir\\\\\"\r\n"
    "\"Path\\\\Name\"=\"x\"\r\n"
    "\"Number\"=dword:0000002a\r\n"
    "\"Binary\"=hex:00,01,fe,\\\r\n"
    "  ff\r\n"
    "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
    "  00,25,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,00,00,62,00,00,00,00,00\r\n"
    "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n"
    "\"None\"=hex(0):\r\n"
    "\"Gone\"=\"soon\"\r\n"
    "\"Gone\"=-\r\n"
    "\"Café\"=\"naïve\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Empty]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Doomed\\Child]\r\n"
    "\"v\"=\"1\"\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Doomed]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\User]\r\n"
    "\"u\"=dword:ffffffff\r\n";

TEST_F(RegFileTest, TrickyFileImportsEveryForm) {
  // The same text goes in under two encodings and must give identical values, each in a fresh
  // store.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"UTF-16LE with BOM", Utf16File(kTricky)},
           {"UTF-8 with BOM", [] {
              std::vector<uint8_t> b{0xEF, 0xBB, 0xBF};
              std::string t = kTricky;
              b.insert(b.end(), t.begin(), t.end());
              return b;
            }()}}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Store> store = NewStore(name + ".db");
    std::string error;
    ASSERT_TRUE(Import(*store, bytes, error)) << error;
    RegistryBuilder reg(*store);
    const char* key = "HKLM\\SOFTWARE\\Test";
    EXPECT_EQ(reg.text(key, ""), "default text");
    EXPECT_EQ(reg.text(key, "Quoted"), "say \"hi\" in C:\\dir\\");
    EXPECT_EQ(reg.text(key, "Path\\Name"), "x");
    EXPECT_EQ(reg.value(key, "Number"), (Value{"Number", 4, kv::reg::DwordData(42)}));
    EXPECT_EQ(reg.value(key, "Binary"), (Value{"Binary", 3, {0x00, 0x01, 0xFE, 0xFF}}));
    EXPECT_EQ(reg.value(key, "Expand"), (Value{"Expand", 2, kv::reg::TextData("%SystemRoot%")}));
    // Hex data is stored as it stands: the units are a, 0, 0, b, 0, 0, including the empty string
    // in the middle, which must not be taken as the end of the list.
    EXPECT_EQ(reg.value(key, "Multi"), (Value{"Multi", 7, Utf16(Units(u"a\0\0b\0\0"), false)}));
    EXPECT_EQ(reg.value(key, "Quad"), (Value{"Quad", 11, {1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(reg.value(key, "None"), (Value{"None", 0, {}}));
    // Lines take effect in file order: the value is set and then deleted. In the same way
    // Doomed\Child is created before its parent is removed, and goes with it.
    EXPECT_FALSE(reg.hasValue(key, "Gone"));
    // Written as "Café" and read as "café", so value names are found whatever their case.
    EXPECT_EQ(reg.text(key, "café"), "naïve");
    EXPECT_TRUE(reg.hasKey("HKLM\\SOFTWARE\\Test\\Empty"));
    EXPECT_FALSE(reg.hasKey("HKLM\\SOFTWARE\\Doomed"));
    // HKEY_CURRENT_USER is stored under the identifier that NewStore passed in.
    EXPECT_EQ(reg.value("HKEY_USERS\\S-1-5-21-7\\Software\\User", "u"), (Value{"u", 4, kv::reg::DwordData(0xFFFFFFFF)}));
  }
}

TEST_F(RegFileTest, Regedit4IsReadInTheCodePage) {
  // 0xE9 is é in code page 1252; REGEDIT4 hex(2) data is 8-bit text too.
  std::string text =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Old]\r\n\"Name\"=\"caf\xE9\"\r\n"
      "\"Expand\"=hex(2):25,77,69,6e,64,69,72,25,00\r\n"
      "\"Multi\"=hex(7):61,00,62,00,00\r\n";
  std::unique_ptr<Store> store = NewStore("r4.db");
  std::string error;
  ASSERT_TRUE(Import(*store, Bytes(text), error)) << error;
  RegistryBuilder reg(*store);
  EXPECT_EQ(reg.text("HKLM\\Software\\Old", "Name"), "café");
  // The bytes 25, 77 and so on are one character each in this format and must be widened to UTF-16
  // in the store; taken as they are, they would pair up into wrong characters.
  EXPECT_EQ(reg.value("HKLM\\Software\\Old", "Expand"), (Value{"Expand", 2, kv::reg::TextData("%windir%")}));
  EXPECT_EQ(reg.value("HKLM\\Software\\Old", "Multi"), (Value{"Multi", 7, kv::reg::MultiStringData({"a", "b"})}));

  // And written back the same way.
  std::vector<uint8_t> exported =
      kv::reg::ExportKey(*store, RegistryBuilder::Key("HKLM\\Software\\Old"), RegFormat::Regedit4, 1252);
  std::string back(exported.begin(), exported.end());
  // The export narrows the text again, so the hex bytes match the input. The one difference is the
  // blank line after the key.
  EXPECT_EQ(back,
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Old]\r\n\"Name\"=\"caf\xE9\"\r\n"
            "\"Expand\"=hex(2):25,77,69,6e,64,69,72,25,00\r\n"
            "\"Multi\"=hex(7):61,00,62,00,00\r\n\r\n");
}

TEST_F(RegFileTest, ExportReadsBackToTheSameStore) {
  std::unique_ptr<Store> first = NewStore("first.db");
  std::string error;
  ASSERT_TRUE(Import(*first, Utf16File(kTricky), error)) << error;
  RegistryBuilder reg(*first);
  // Data that has no "text" form must survive as hex.
  reg.raw("HKLM\\SOFTWARE\\Test", "NoTerminator", 1, {'a', 0});
  // A quoted string cannot carry a zero in the middle, and the line break in the next value would
  // split the line. ShortDword has two bytes where the dword form needs four.
  reg.raw("HKLM\\SOFTWARE\\Test", "Embedded", 1, Utf16(Units(u"a\0b")));
  reg.raw("HKLM\\SOFTWARE\\Test", "Newline", 1, kv::reg::TextData("a\r\nb"));
  reg.raw("HKLM\\SOFTWARE\\Test", "ShortDword", 4, {1, 2});
  reg.sz("HKLM\\SOFTWARE\\Test", "Long", std::string(300, 'x'));
  // Long enough to make the export wrap its hex data, if it does, and so test reading continued
  // lines.
  reg.raw("HKLM\\SOFTWARE\\Test", "LongBinary", 3, std::vector<uint8_t>(200, 0xAB));

  for (RegFormat format : {RegFormat::Version5, RegFormat::Regedit4}) {
    SCOPED_TRACE(format == RegFormat::Version5 ? "version 5" : "REGEDIT4");
    std::vector<uint8_t> exported = kv::reg::ExportRegistry(*first, format, 1252);
    if (format == RegFormat::Version5) {
      ASSERT_GE(exported.size(), 2u);
      EXPECT_EQ(exported[0], 0xFF);
      EXPECT_EQ(exported[1], 0xFE);
    }
    std::unique_ptr<Store> second = NewStore(format == RegFormat::Version5 ? "v5.db" : "v4.db");
    ASSERT_TRUE(Import(*second, exported, error)) << error;
    // The stores are compared first, then a second export must repeat the first byte for byte,
    // which also pins down order and layout.
    EXPECT_EQ(RegistryBuilder(*second).exportText(), reg.exportText());
    EXPECT_EQ(kv::reg::ExportRegistry(*second, format, 1252), exported);
  }
}

TEST_F(RegFileTest, ImportWithAnErrorChangesNothingAndNamesTheLine) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t line;
  };
  const std::string ok = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"a\"=\"1\"\r\n";
  const Case cases[] = {
      {"no header", "[HKEY_LOCAL_MACHINE\\x]\r\n", 1},
      {"wrong header", "Windows Registry Editor Version 6.00\r\n", 1},
      {"value before any key", "REGEDIT4\r\n\"a\"=\"b\"\r\n", 2},
      {"unknown root", ok + "[HKEY_NOWHERE\\x]\r\n", 5},
      {"key without bracket", ok + "[HKEY_LOCAL_MACHINE\\x\r\n", 5},
      {"bad hex digit", ok + "\"b\"=hex:0g\r\n", 5},
      {"three-digit byte", ok + "\"b\"=hex:123\r\n", 5},
      {"long dword", ok + "\"b\"=dword:123456789\r\n", 5},
      {"empty dword", ok + "\"b\"=dword:\r\n", 5},
      {"open string", ok + "\"b\"=\"never closed\r\n", 5},
      {"text after string", ok + "\"b\"=\"x\" y\r\n", 5},
      {"unknown data", ok + "\"b\"=qword:1\r\n", 5},
      {"missing equals", ok + "\"b\" \"x\"\r\n", 5},
      {"garbage line", ok + "hello\r\n", 5},
      {"empty name in path", ok + "[HKEY_LOCAL_MACHINE\\a\\\\b]\r\n", 5},
      {"delete a root", ok + "[-HKEY_CURRENT_USER]\r\n", 5},
      {"continued error", ok + "\"b\"=hex:01,\\\r\n  zz\r\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> store = NewStore(std::string(c.name) + ".db");
    RegistryBuilder(*store).sz("HKLM\\Software\\Existing", "keep", "me");
    std::string before = RegistryBuilder(*store).exportText();
    std::filesystem::path file = dir_.path() / "bad.reg";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is imported. Binary mode keeps the line ends as written.
    std::ofstream(file, std::ios::binary) << c.text;
    std::string error;
    EXPECT_FALSE(kv::reg::ImportRegFile(*store, file, 1252, error));
    EXPECT_NE(error.find("bad.reg:" + std::to_string(c.line) + ":"), std::string::npos) << error;
    EXPECT_EQ(RegistryBuilder(*store).exportText(), before);
  }
}

TEST_F(RegFileTest, ExportFileIsReplacedWhole) {
  std::unique_ptr<Store> store = NewStore("file.db");
  RegistryBuilder(*store).sz("HKLM\\Software\\A", "v", "1");
  std::filesystem::path file = dir_.path() / "out.reg";
  // The old file is far longer than the export, so writing over it without cutting it off would
  // leave a tail of z.
  std::ofstream(file) << std::string(100000, 'z');
  std::string error;
  kv::reg::KeyPath key = RegistryBuilder::Key("HKLM\\Software\\A");
  ASSERT_TRUE(kv::reg::ExportRegFile(*store, &key, file, RegFormat::Version5, 1252, error)) << error;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, kv::reg::ExportKey(*store, key, RegFormat::Version5, 1252));
  // The temporary name beside the target must be gone once the export has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.reg.tmp"));
}

}  // namespace
}  // namespace kv::test
