// Browser settings reset: values deleted and set for the user and the
// machine, recorded after the changes, and the infected file deleted.
#include "repair/browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvorn/companion/runtime.h"
#include "repair_image.h"

namespace {

using kv::test::RecordSummary;
using kv::test::RepairImage;
using kv::test::Summaries;
using kv::test::ValueRecord;
using kv::repair::ResetBrowserSettings;

// Neither root ends in a backslash, since Search and SearchURL lie directly on the root key while
// the other values sit in subkeys.
const std::string kUser = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer";
const std::string kMachine = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer";
const char* kWorm = "C:\\WINDOWS\\hijack.exe";

// Every value the reset touches, hijacked, for the user and the machine.
void WriteHijack(RepairImage& image) {
  // Writes the same eleven values to both roots. What differs afterwards is therefore due to the
  // reset, which treats the machine less thoroughly than the user.
  for (const std::string& root : {kUser, kMachine}) {
    for (const char* name : {"Default_Page_URL", "Default_Search_URL", "Search Bar", "Search Page",
                             "Use Search Assistant", "Start Page"}) {
      image.setText(root + "\\Main", name, "http://hijack.example/");
    }
    image.setText(root + "\\Search", "CustomizeSearch", "http://hijack.example/c");
    image.setText(root + "\\Search", "SearchAssistant", "http://hijack.example/a");
    image.setText(root + "\\Styles", "User Stylesheet", "C:\\WINDOWS\\hijack.css");
    // A value named Search on the root key itself, not to be confused with the Search subkey
    // filled above.
    image.setText(root, "Search", "http://hijack.example/s");
    image.setText(root, "SearchURL", "http://hijack.example/u");
  }
}

// The exact order in which the reset journals its work: all eleven user values first, then seven
// of the machine's. The four missing machine values are the ones the reset leaves alone. Changing
// the order of the steps in the reset means changing this list.
const std::vector<RecordSummary> kRecordOrder = {
    ValueRecord(kUser + "\\Main", "Default_Page_URL"),   ValueRecord(kUser + "\\Main", "Default_Search_URL"),
    ValueRecord(kUser + "\\Main", "Search Bar"),         ValueRecord(kUser + "\\Main", "Search Page"),
    ValueRecord(kUser + "\\Main", "Use Search Assistant"), ValueRecord(kUser + "\\Main", "Start Page"),
    ValueRecord(kUser + "\\Search", "CustomizeSearch"),  ValueRecord(kUser + "\\Search", "SearchAssistant"),
    ValueRecord(kUser + "\\Styles", "User Stylesheet"),  ValueRecord(kUser, "Search"),
    ValueRecord(kUser, "SearchURL"),
    ValueRecord(kMachine + "\\Main", "Default_Page_URL"), ValueRecord(kMachine + "\\Main", "Search Page"),
    ValueRecord(kMachine + "\\Main", "Start Page"),      ValueRecord(kMachine + "\\Main", "Use Search Assistant"),
    ValueRecord(kMachine + "\\Search", "CustomizeSearch"), ValueRecord(kMachine + "\\Search", "SearchAssistant"),
    ValueRecord(kMachine, "Search"),
};

// Covers the full run with the last argument 0: registry first and file too, with a result of 1
// once the file is gone.
TEST(ResetBrowserSettings, ResetsUserAndMachineAndRecordsAfterwards) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHijack(image);
  image.files().file(kWorm, "MZ");
  image.beginJournal();
  EXPECT_EQ(ResetBrowserSettings(image.context(), kWorm, 0), 1);
  EXPECT_FALSE(image.files().exists(kWorm));

  // Start Page is the one value that is set rather than deleted, and it is set for both roots.
  EXPECT_EQ(image.text(kUser + "\\Main", "Start Page"), "about:blank");
  EXPECT_EQ(image.text(kMachine + "\\Main", "Start Page"), "about:blank");
  for (const char* name : {"Default_Page_URL", "Default_Search_URL", "Search Bar", "Search Page", "Use Search Assistant"}) {
    EXPECT_FALSE(image.value(kUser + "\\Main", name).has_value()) << name;
  }
  EXPECT_FALSE(image.value(kUser + "\\Styles", "User Stylesheet").has_value());
  EXPECT_FALSE(image.value(kUser, "SearchURL").has_value());
  EXPECT_FALSE(image.value(kMachine, "Search").has_value());
  EXPECT_FALSE(image.value(kMachine + "\\Search", "SearchAssistant").has_value());
  // Deleted for the current user only.
  EXPECT_TRUE(image.value(kMachine + "\\Main", "Default_Search_URL").has_value());
  EXPECT_TRUE(image.value(kMachine + "\\Main", "Search Bar").has_value());
  EXPECT_TRUE(image.value(kMachine + "\\Styles", "User Stylesheet").has_value());
  EXPECT_TRUE(image.value(kMachine, "SearchURL").has_value());

  auto records = image.records();
  EXPECT_EQ(Summaries(records), kRecordOrder);
  // Recorded after the change, the records still hold the hijacked values.
  ASSERT_EQ(records.size(), kRecordOrder.size());
  // Index 5 is the user's Start Page, the value that was overwritten. Its record must hold the old
  // address and not about:blank, or an undo would bring back the wrong text.
  EXPECT_TRUE(records[5].existed);
  EXPECT_EQ(kv::reg::ValueText(records[5].before), "http://hijack.example/");
  EXPECT_TRUE(records[0].existed);
}

// Starts from an empty registry and without a journal. Deleting values that do not exist must not
// create anything, and a file that is already missing counts as success.
TEST(ResetBrowserSettings, UserWithoutValuesGetsOnlyTheStartPage) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(ResetBrowserSettings(image.context(), kWorm, 0), 1);  // the file was never there
  auto values = image.store().values(*kv::reg::KeyPath::Parse(kUser + "\\Main"));
  // Looks at the whole key, so a stray empty value left behind by the reset would be noticed as
  // well.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Start Page");
  EXPECT_EQ(kv::reg::ValueText(values[0]), "about:blank");
}

// With 1 as the last argument the call returns 0 and changes neither the registry nor the file,
// and nothing is journalled.
TEST(ResetBrowserSettings, FileOnlyModeTouchesNothing) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHijack(image);
  image.files().file(kWorm, "MZ");
  image.beginJournal();
  EXPECT_EQ(ResetBrowserSettings(image.context(), kWorm, 1), 0);
  EXPECT_TRUE(image.files().exists(kWorm));
  EXPECT_EQ(image.text(kUser + "\\Main", "Start Page"), "http://hijack.example/");
  EXPECT_TRUE(image.records().empty());
}

TEST(ResetBrowserSettings, ReadOnlyFileIsDeleted) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  // The read-only attribute would normally stop a deletion on Windows, so the reset has to get
  // past it.
  image.files().file(kWorm, "MZ", kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(ResetBrowserSettings(image.context(), kWorm, 0), 1);
  EXPECT_FALSE(image.files().exists(kWorm));
}

TEST(ResetBrowserSettings, FileThatCannotBeDeletedYieldsZero) {
  RepairImage image;
  ASSERT_TRUE(image.ok());
  // A folder of that name exists but is no file the removal can take.
  image.files().directory(kWorm).file(std::string(kWorm) + "\\inside.txt", "x");
  // The result speaks for the file alone: it is 0 because the folder stays, while the next line
  // shows that the settings were reset all the same.
  EXPECT_EQ(ResetBrowserSettings(image.context(), kWorm, 0), 0);
  EXPECT_EQ(image.text(kUser + "\\Main", "Start Page"), "about:blank");
}

}  // namespace

namespace {

// Recorded after the changes, the records still undo them exactly.
TEST(ResetBrowserSettings, UndoRestoresTheHijackedValues) {
  // The records are written after the changes, so this only works if the old values were captured
  // beforehand. The export covers both roots, deleted and overwritten values alike.
  RepairImage image;
  ASSERT_TRUE(image.ok());
  WriteHijack(image);
  const std::string before = image.exportRegistry();
  image.beginJournal();
  ResetBrowserSettings(image.context(), kWorm, 0);
  // Guards against a reset that does nothing, which would make the comparison after the undo
  // meaningless.
  ASSERT_NE(image.exportRegistry(), before);
  kv::journal::UndoReport report = image.endJournalAndUndo();
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(image.exportRegistry(), before);
}

}  // namespace
