// File association repair: extension values and open commands under
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes and HKEY_CLASSES_ROOT.
#include "repair/associations.h"

#include <gtest/gtest.h>

#include <string>

#include "repair_image.h"

namespace {

using kv::test::RecordSummary;
using kv::test::RepairImage;
using kv::test::Summaries;
using kv::test::ValueRecord;
using namespace kv::repair;

// Breaks chosen class values in a test registry, runs RepairAssociations, and reads back both the
// values and the journal's records. Each test starts from healthy classes, so a change can be
// traced to the value it spoiled. Where records are checked, the journal is begun after the
// spoiling and before the repair. Records are compared as an ordered list, so an extra write or a
// changed order of repair fails a test just as a missing one does.
const std::string kClasses = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";
const std::string kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes\\";
// Relative to a classes root, so tests append it to the machine's prefix, the user's prefix or
// HKEY_CLASSES_ROOT.
const char* kExeCommand = "exefile\\shell\\Open\\Command";

// A system whose classes are all as Windows installs them.
void WriteHealthyClasses(RepairImage& image) {
  // The baseline is taken from kAssociationClasses, so a wrong row there would go unnoticed here.
  // Tests that write the expected text out themselves pin the names and commands.
  for (const AssociationClass& row : kAssociationClasses) {
    // Some rows have only a command; adding a null extension to the string would be undefined. The
    // empty value name is the key's default value.
    if (row.extension != nullptr) image.setText(kClasses + row.extension, "", row.className);
    image.setText(kClasses + row.commandKey, "", row.defaultCommand);
  }
}

TEST(RepairAssociations, ForeignExtensionClassIsResetWithoutAnyMatch) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  image.setText(kClasses + ".exe", "", "wormfile");
  image.setText(kClasses + ".com", "", "COMFILE");  // another case is no change
  image.beginJournal();
  // The path given appears in no command, so the reset of .exe cannot depend on a match with the
  // infected file.
  EXPECT_EQ(RepairAssociations(image.context(), "C:\\WINDOWS\\UNRELATED.EXE", 0), 1);
  EXPECT_EQ(image.text(kClasses + ".exe", ""), "exefile");
  EXPECT_EQ(image.text(kClasses + ".com", ""), "COMFILE");
  // A single record also shows that COMFILE was not rewritten with the same class in another case.
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.exe", "")}));
}

TEST(RepairAssociations, MissingExtensionValueIsWritten) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  // The default value goes while its key stays, so the repair meets a key without a value. No
  // journal is begun here, and the value must be written all the same.
  ASSERT_TRUE(image.store().deleteValue(*kv::reg::KeyPath::Parse(kClasses + ".pif"), ""));
  RepairAssociations(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
  EXPECT_EQ(image.text(kClasses + ".pif", ""), "piffile");
}

// Open commands by content, in full-path mode for C:\WINDOWS\WORM.EXE.
TEST(RepairAssociations, OpenCommandsThatStartTheFile) {
  struct Case {
    const char* name;
    const char* commandKey;
    const char* command;
    // Equal to command when the repair must leave the value alone. Otherwise it is the class's
    // full default, not the old command with the file cut out: "C:\WINDOWS\WORM.EXE /S %1" of
    // scrfile becomes "%1" /S, with the arguments in another order.
    const char* after;
  };
  const Case cases[] = {
      {"quoted file before the arguments", "exefile\\shell\\Open\\Command", "\"C:\\WINDOWS\\WORM.EXE\" \"%1\" %*",
       "\"%1\" %*"},
      {"lower case", "comfile\\shell\\Open\\Command", "c:\\windows\\worm.exe \"%1\" %*", "\"%1\" %*"},
      {"file followed by a comma", "exefile\\shell\\Open\\Command", "C:\\WINDOWS\\WORM.EXE,1 \"%1\" %*",
       "C:\\WINDOWS\\WORM.EXE,1 \"%1\" %*"},
      {"longer name", "exefile\\shell\\Open\\Command", "C:\\WINDOWS\\WORM.EXEC %1", "C:\\WINDOWS\\WORM.EXEC %1"},
      {"scrfile default", "scrfile\\shell\\Open\\Command", "C:\\WINDOWS\\WORM.EXE /S %1", "\"%1\" /S"},
      {"regfile default", "regfile\\shell\\Open\\Command", "C:\\WINDOWS\\WORM.EXE %1", "regedit.exe \"%1\""},
      {"regedit default", "regedit\\shell\\Open\\Command", "C:\\WINDOWS\\WORM.EXE", "regedit.exe \"%1\""},
      {"cmdfile default", "cmdfile\\shell\\Open\\Command", "\"C:\\WINDOWS\\WORM.EXE\" %*", "\"%1\" %*"},
      {"batfile default", "batfile\\shell\\Open\\Command", "C:\\WINDOWS\\WORM.EXE", "\"%1\" %*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each row, so neither values nor records carry over.
    RepairImage image;
    ASSERT_TRUE(image.ok());
    WriteHealthyClasses(image);
    image.setText(kClasses + c.commandKey, "", c.command);
    image.beginJournal();
    RepairAssociations(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
    EXPECT_EQ(image.text(kClasses + c.commandKey, ""), c.after);
    std::vector<RecordSummary> expected;
    // Compared with case, as std::string does. An untouched command expects an empty list, which
    // catches a rewrite with identical text that the value alone would not show.
    if (std::string(c.after) != c.command) expected.push_back(ValueRecord(kClasses + c.commandKey, ""));
    EXPECT_EQ(Summaries(image.records()), expected);
  }
}

// The cmdfile and regedit classes exist only on the NT family.
TEST(RepairAssociations, OlderFamilyLeavesNtOnlyClassesAlone) {
  RepairImage image([](kv::image::Profile& profile) {
    // ASSERT_TRUE returns from the enclosing function without a value, which works here because
    // the lambda returns void. It ends the lambda only, not the test.
    ASSERT_TRUE(kv::image::ProfileForVersion("98", profile));
  });
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  image.setText(kClasses + "cmdfile\\shell\\Open\\Command", "", "C:\\WINDOWS\\WORM.EXE %1");
  image.setText(kClasses + "regedit\\shell\\Open\\Command", "", "C:\\WINDOWS\\WORM.EXE %1");
  // The same command as in the two classes above, to show that the family decides and not the
  // text: only this one is reset.
  image.setText(kClasses + kExeCommand, "", "C:\\WINDOWS\\WORM.EXE %1");
  image.beginJournal();
  RepairAssociations(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
  EXPECT_EQ(image.text(kClasses + "cmdfile\\shell\\Open\\Command", ""), "C:\\WINDOWS\\WORM.EXE %1");
  EXPECT_EQ(image.text(kClasses + "regedit\\shell\\Open\\Command", ""), "C:\\WINDOWS\\WORM.EXE %1");
  EXPECT_EQ(image.text(kClasses + kExeCommand, ""), "\"%1\" %*");
  EXPECT_EQ(Summaries(image.records()), (std::vector<RecordSummary>{ValueRecord(kClasses + kExeCommand, "")}));
}

TEST(RepairAssociations, BareNameModeStillResetsExtensions) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  image.setText(kClasses + ".scr", "", "wormfile");
  image.setText(kClasses + kExeCommand, "", "WORM.EXE \"%1\" %*");
  // The name stands after another program and before a comma, and still counts in bare-name mode.
  // In full-path mode a comma after the file prevents the match, as the table above shows with
  // WORM.EXE,1.
  image.setText(kClasses + "comfile\\shell\\Open\\Command", "", "rundll32.exe worm.exe,Start %1");
  image.setText(kClasses + "batfile\\shell\\Open\\Command", "", "C:\\WINDOWS\\WORM.EXE %1");
  image.beginJournal();
  RepairAssociations(image.context(), "WORM.EXE", 1);
  EXPECT_EQ(image.text(kClasses + ".scr", ""), "scrfile");
  EXPECT_EQ(image.text(kClasses + kExeCommand, ""), "\"%1\" %*");
  EXPECT_EQ(image.text(kClasses + "comfile\\shell\\Open\\Command", ""), "\"%1\" %*");
  // A full path is not the bare name.
  EXPECT_EQ(image.text(kClasses + "batfile\\shell\\Open\\Command", ""), "C:\\WINDOWS\\WORM.EXE %1");
  // Commands come before the extension in this mode. In full-path mode, as in the test of the
  // user's classes below, the extension is recorded first.
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord(kClasses + kExeCommand, ""),
                                        ValueRecord(kClasses + "comfile\\shell\\Open\\Command", ""),
                                        ValueRecord(kClasses + ".scr", "")}));
}

// HKEY_CLASSES_ROOT reads the user's classes first: a hijack in the user's
// copy is repaired there and recorded under HKEY_CLASSES_ROOT.
TEST(RepairAssociations, UserClassesThroughClassesRoot) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  image.setText(kUserClasses + kExeCommand, "", "\"C:\\WINDOWS\\WORM.EXE\" \"%1\"");
  image.setText(kUserClasses + ".exe", "", "wormfile");
  image.beginJournal();
  RepairAssociations(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
  EXPECT_EQ(image.text(kUserClasses + kExeCommand, ""), "\"%1\" %*");
  EXPECT_EQ(image.text(kUserClasses + ".exe", ""), "exefile");
  // The machine's copy was healthy from the start and must stay so; the list below has no record
  // for it.
  EXPECT_EQ(image.text(kClasses + kExeCommand, ""), "\"%1\" %*");
  EXPECT_EQ(Summaries(image.records()),
            (std::vector<RecordSummary>{ValueRecord("HKEY_CLASSES_ROOT\\.exe", ""),
                                        ValueRecord(std::string("HKEY_CLASSES_ROOT\\") + kExeCommand, "")}));
}

TEST(RepairAssociations, HostileCommandValues) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  // A command far longer than the path searched for, starting with the same letters. It must come
  // through whole, neither cut short nor taken for a match.
  image.setText(kClasses + kExeCommand, "", std::string(4000, 'C') + " %1");
  image.setRaw(kClasses + "comfile\\shell\\Open\\Command", "", 3, std::vector<uint8_t>(3000, 'C'));
  // Five bytes of two-byte characters: the third character lacks its second half, and no
  // terminator follows.
  image.setRaw(kClasses + "batfile\\shell\\Open\\Command", "", 1, {'C', 0, ':', 0, '\\'});
  // An odd number of quotation marks, so the last one has no partner.
  image.setText(kClasses + "piffile\\shell\\Open\\Command", "", std::string(1023, '"'));
  image.setRaw(kClasses + ".reg", "", 3, std::vector<uint8_t>(5000, 1));
  // The three calls cover the extremes of the path: very long, a bare drive, and empty in
  // bare-name mode. For the com, bat and pif commands the test asks only that the calls get
  // through them.
  RepairAssociations(image.context(), std::string(1023, 'C').c_str(), 0);
  RepairAssociations(image.context(), "C:", 0);
  RepairAssociations(image.context(), "", 1);
  EXPECT_EQ(image.text(kClasses + ".reg", ""), "regfile");  // unreadable reads as empty
  EXPECT_EQ(image.text(kClasses + kExeCommand, ""), std::string(4000, 'C') + " %1");
}

}  // namespace

namespace {

// The extension and class name of every row, written out: a hijacked
// extension goes back to exactly this class, under both roots.
TEST(RepairAssociations, EveryExtensionGoesBackToItsClass) {
  struct Row {
    const char* extension;
    const char* className;
  };
  // The order is part of the test, because the expected records are built from it.
  const Row rows[] = {{".exe", "exefile"}, {".com", "comfile"}, {".reg", "regfile"},
                      {".scr", "scrfile"}, {".bat", "batfile"}, {".pif", "piffile"}};
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHealthyClasses(image);
  for (const Row& row : rows) {
    image.setText(kClasses + row.extension, "", "wormfile");
    // Spoiled under both roots, so that each extension needs two repairs. With the machine's value
    // alone, the view through HKEY_CLASSES_ROOT would have nothing of its own to put right.
    image.setText(kUserClasses + row.extension, "", "wormfile");
  }
  image.beginJournal();
  RepairAssociations(image.context(), "C:\\WINDOWS\\WORM.EXE", 0);
  std::vector<RecordSummary> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extension);
    EXPECT_EQ(image.text(kClasses + row.extension, ""), row.className);
    EXPECT_EQ(image.text(kUserClasses + row.extension, ""), row.className);
    expected.push_back(ValueRecord(kClasses + row.extension, ""));
    // The machine's record comes first, then the one through HKEY_CLASSES_ROOT, extension by
    // extension: twelve records for six rows.
    expected.push_back(ValueRecord(std::string("HKEY_CLASSES_ROOT\\") + row.extension, ""));
  }
  EXPECT_EQ(Summaries(image.records()), expected);
}

// An empty path names no file: the default commands, whose program part
// cuts down to nothing, are not taken for the infected file's.
TEST(RepairAssociations, EmptyPathMatchesNoCommand) {
  for (int32_t bareName : {0, 1}) {
    SCOPED_TRACE(bareName);
    RepairImage image;
    ASSERT_TRUE(image.ok());
    WriteHealthyClasses(image);
    // Differs on purpose from the class's default, regedit.exe "%1". A false match would then
    // change the text, while resetting a default to itself would not show in the export.
    image.setText(kClasses + "regfile\\shell\\Open\\Command", "", "%SystemRoot%\\regedit.exe \"%1\"");
    // The whole registry as text, so a write to any key is caught, not only one to the commands.
    const std::string before = image.exportRegistry();
    image.beginJournal();
    RepairAssociations(image.context(), "", bareName);
    EXPECT_EQ(image.exportRegistry(), before);
    EXPECT_TRUE(image.records().empty());
  }
}

}  // namespace
