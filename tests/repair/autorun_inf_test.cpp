// autorun.inf removal on the infected file's drive.
#include "repair/autorun_inf.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair_image.h"

namespace {

using kv::test::FileRecord;
using kv::test::RecordSummary;
using kv::test::RepairImage;
using kv::test::Summaries;
using kv::repair::RemoveAutorunInf;

// Handed to the RepairImage constructor, so drive E is already in the profile when the image is
// built from it.
void WithDriveE(kv::image::Profile& profile) { kv::test::AddDrive(profile, 'E'); }

// Each row gets its own image, so a deletion in one case cannot influence the next. The rows pin
// the match to an equals sign followed by the infected file's full path, its path below the root
// or its bare name, without regard to case.
TEST(RemoveAutorunInf, ByContent) {
  struct Case {
    const char* name;
    const char* infected;
    const char* autorunPath;
    // A std::string with an explicit length, since one row carries an embedded zero byte. That
    // row's length of 27 is 26 written characters plus the literal's own terminator.
    std::string content;
    bool deleted;
  };
  // Two rows sit on either side of the 1023-byte limit. In the first, 11 + 1020 bytes precede the
  // line break, so the reference starts past the limit. In the second, 1014 semicolons plus the 9
  // characters of "=WORM.EXE" end exactly at byte 1023, and the 100 bytes after it do not matter.
  const Case cases[] = {
      {"bare name below the root", "E:\\WORM.EXE", "E:\\autorun.inf", "[autorun]\r\nopen=worm.exe\r\n", true},
      {"full path", "C:\\DIR\\WORM.EXE", "C:\\autorun.inf", "[AutoRun]\nshellexecute=C:\\DIR\\WORM.EXE\n", true},
      {"path below the root", "C:\\DIR\\WORM.EXE", "C:\\autorun.inf", "[AutoRun]\nopen=DIR\\WORM.EXE\n", true},
      {"nothing required after the name", "E:\\WORM.EXE", "E:\\autorun.inf", "open=WORM.EXE.BAK", true},
      {"lower-case infected path", "e:\\worm.exe", "E:\\AUTORUN.INF", "OPEN=WORM.EXE", true},
      {"other program", "E:\\WORM.EXE", "E:\\autorun.inf", "[autorun]\nopen=setup.exe\n", false},
      {"name without equals sign", "E:\\WORM.EXE", "E:\\autorun.inf", "; worm.exe was here\n", false},
      {"beyond the first 1023 bytes", "E:\\WORM.EXE", "E:\\autorun.inf",
       "[autorun]\n;" + std::string(1020, 'x') + "\nopen=worm.exe\n", false},
      {"just inside the first 1023 bytes", "E:\\WORM.EXE", "E:\\autorun.inf",
       std::string(1023 - 9, ';') + "=WORM.EXE" + std::string(100, 'x'), true},
      {"a zero byte does not hide the reference", "E:\\WORM.EXE", "E:\\autorun.inf",
       std::string("[autorun]\n\0\nopen=worm.exe\n", 27), true},
      {"other drive's autorun.inf", "E:\\WORM.EXE", "C:\\autorun.inf", "open=worm.exe", false},
      {"empty file", "E:\\WORM.EXE", "E:\\autorun.inf", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairImage image(WithDriveE);
    ASSERT_TRUE(image.ok());
    // Read-only, hidden and system together, so a deletion also has to get past the attributes.
    image.files().file(c.autorunPath, c.content, kAttrHidden | kAttrSystem | kAttrReadOnly);
    image.beginJournal();
    EXPECT_EQ(RemoveAutorunInf(image.context(), c.infected, image.context().files), c.deleted ? 1 : 0);
    EXPECT_EQ(image.files().exists(c.autorunPath), !c.deleted);
    // A file that stays must leave no journal record either.
    if (!c.deleted) {
      EXPECT_TRUE(image.records().empty());
      continue;
    }
    // The recorded path takes its first three characters from the infected path, not from the file
    // found. For "e:\worm.exe" the record therefore says "e:\autorun.inf" although the image holds
    // "E:\AUTORUN.INF".
    std::string expectedPath = std::string(c.infected).substr(0, 3) + "autorun.inf";
    EXPECT_EQ(Summaries(image.records()), (std::vector<RecordSummary>{FileRecord(expectedPath)}));
    auto records = image.records();
    ASSERT_EQ(records.size(), 1u);
    // The mask keeps the three low bits, where Windows stores read-only, hidden and system, and
    // ignores anything else the journal noted.
    EXPECT_EQ(records[0].attributes & 0x7, static_cast<int32_t>(kAttrHidden | kAttrSystem | kAttrReadOnly));
    // This compares only as many bytes as were recorded; the size check after it turns the pair
    // into full equality, so a truncated copy fails.
    EXPECT_EQ(std::string(records[0].fileBytes.begin(), records[0].fileBytes.end()), c.content.substr(0, records[0].fileBytes.size()));
    EXPECT_EQ(records[0].fileBytes.size(), c.content.size());
  }
}

TEST(RemoveAutorunInf, RefusesWhatCannotBeAFile) {
  RepairImage image(WithDriveE);
  ASSERT_TRUE(image.ok());
  // The content holds an equals sign, so a search for "=" with an empty name behind it would match
  // and delete the file.
  image.files().file("E:\\autorun.inf", "open=x.exe");
  EXPECT_EQ(RemoveAutorunInf(image.context(), "WORM.EXE", image.context().files), 0);
  // A drive root names nothing below it; "=" alone is in every autorun.inf.
  EXPECT_EQ(RemoveAutorunInf(image.context(), "E:\\", image.context().files), 0);
  // A null path and a null file layer are both answered with 0 instead of being dereferenced.
  EXPECT_EQ(RemoveAutorunInf(image.context(), nullptr, image.context().files), 0);
  EXPECT_EQ(RemoveAutorunInf(image.context(), "E:\\WORM.EXE", nullptr), 0);
  // 3 + 1020 gives a path of 1023 characters, long enough to press against fixed-size path and
  // search buffers.
  EXPECT_EQ(RemoveAutorunInf(image.context(), ("E:\\" + std::string(1020, 'A')).c_str(), image.context().files), 0);
  EXPECT_EQ(RemoveAutorunInf(image.context(), ("E:\\" + std::string(5000, 'A')).substr(0, 1023).c_str(), image.context().files), 0);
  EXPECT_TRUE(image.files().exists("E:\\autorun.inf"));
}

// beginJournal is never called here: the journal is optional for the removal, and its absence must
// not block the deletion.
TEST(RemoveAutorunInf, WithoutJournalStillDeletes) {
  RepairImage image(WithDriveE);
  ASSERT_TRUE(image.ok());
  image.files().file("E:\\autorun.inf", "open=worm.exe");
  EXPECT_EQ(RemoveAutorunInf(image.context(), "E:\\WORM.EXE", image.context().files), 1);
  EXPECT_FALSE(image.files().exists("E:\\autorun.inf"));
}

}  // namespace

namespace {

TEST(RemoveAutorunInf, UndoBringsTheFileBackWithItsAttributes) {
  RepairImage image(WithDriveE);
  ASSERT_TRUE(image.ok());
  const std::string content = "[autorun]\r\nopen=worm.exe\r\n";
  image.files().file("E:\\autorun.inf", content, kAttrHidden | kAttrSystem | kAttrReadOnly);
  image.beginJournal();
  ASSERT_EQ(RemoveAutorunInf(image.context(), "E:\\WORM.EXE", image.context().files), 1);
  ASSERT_FALSE(image.files().exists("E:\\autorun.inf"));
  // Closes the journal and plays it back; content and attributes must both return, because the
  // record holds the file's bytes as well as its attribute bits.
  kv::journal::UndoReport report = image.endJournalAndUndo();
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(image.files().read("E:\\autorun.inf"), content);
  EXPECT_EQ(wxGetFileAttributes("E:\\autorun.inf") & 0x7, kAttrHidden | kAttrSystem | kAttrReadOnly);
}

}  // namespace
