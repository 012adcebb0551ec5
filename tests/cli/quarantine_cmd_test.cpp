// `kelvorn quarantine list|restore|purge` as a user runs it, on images whose
// journal holds saved copies made here through the journal's own calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"
#include "journal/journal.h"
#include "registry/store.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

// Runs the quarantine commands on an image whose journal was filled through the library, and
// compares output and exit status with what the journal, the copy files and the image then hold.
// Save adds a session with saved copies, Copies reads the records back to get their ids, and
// Quarantine or Kelvorn passes those ids to the program. Save and Copies close their databases
// before they return, so the program opens them afresh. Several tests take the last entry of
// Copies as the newest, so the order of the Save calls matters.
class QuarantineCommand : public ::testing::Test {
 protected:
  // A session that saved these files (Windows paths in code page 1252,
  // with their bytes); returns the session's id. The files themselves are
  // not touched.
  int64_t Save(const std::map<std::string, std::string>& files, int32_t attributes = 0x20) {
    std::string error;
    std::unique_ptr<kv::reg::Store> store =
        kv::reg::Store::Open(image_.directory() / "registry.db", image_.profile().userSid, error);
    std::unique_ptr<kv::journal::Journal> journal =
        kv::journal::Journal::Open(image_.directory() / "journal.db", image_.directory() / "quarantine", error);
    if (!store || !journal) {
      ADD_FAILURE() << error;
      return 0;
    }
    int64_t session = journal->beginSession(*store, "test clean", 42, error);
    kv::journal::FileAccess access;
    // Holds the caller's map by reference, which is enough because it is used only during this
    // call. at() throws for an unknown path, so the journal has to ask for exactly the path it was
    // given.
    access.read = [&files](const std::string& path, std::vector<uint8_t>& bytes) {
      const std::string& content = files.at(path);
      bytes.assign(content.begin(), content.end());
      return true;
    };
    // The map is walked in the order of its paths: a.exe is recorded before b.exe however the
    // caller lists them.
    for (const auto& [path, content] : files) EXPECT_TRUE(journal->recordFile(path, attributes, access, error)) << error;
    EXPECT_TRUE(journal->endSession(*store, session, error)) << error;
    return session;
  }

  // Reads records only, so no quarantine folder is given. The list is also empty when the journal
  // cannot be opened, and back() or front() needs at least one entry, so Save comes first.
  std::vector<kv::journal::SavedCopy> Copies() {
    std::string error;
    auto journal = kv::journal::Journal::Open(image_.directory() / "journal.db", {}, error);
    return journal ? journal->savedCopies() : std::vector<kv::journal::SavedCopy>{};
  }

  // The arguments must start with the verb, since the image option is put right after it:
  // {"restore", "5", "--force"} becomes quarantine restore --image, the folder, 5 --force. With an
  // empty list the second insert would be out of range.
  CommandRun Quarantine(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quarantine");
    arguments.insert(arguments.begin() + 2, {"--image", image_.directory().string()});
    return RunProgram("kelvorn", arguments, scratch_.path());
  }
  // For commands outside quarantine; the caller adds the image option itself.
  CommandRun Kelvorn(const std::vector<std::string>& arguments) {
    return RunProgram("kelvorn", arguments, scratch_.path());
  }

  TempDir scratch_;
  ImageBuilder image_;
};

TEST_F(QuarantineCommand, ListShowsEachSavedCopy) {
  // An image without copies is not an error: status 0 and a message in place of a table.
  CommandRun empty = Quarantine({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.contains("No saved copies")) << empty.out;

  int64_t first = Save({{"C:\\WINDOWS\\worm.exe", std::string(1234, 'w')}});
  int64_t second = Save({{"C:\\WINDOWS\\caf\xE9.exe", "abc"}});  // 1252: e acute
  CommandRun run = Quarantine({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = run.lines();
  // The heading and one row for each copy.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  std::vector<kv::journal::SavedCopy> copies = Copies();
  ASSERT_EQ(copies.size(), 2u);
  // Splitting at white space leaves the column widths free to change. It works only while no field
  // holds a space, the saved time included; one more space would break the count of five.
  auto fields = [](const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; in >> part;) parts.push_back(part);
    return parts;
  };
  EXPECT_EQ(fields(lines[0]), (std::vector<std::string>{"ID", "SESSION", "SAVED", "SIZE", "PATH"}));
  std::vector<std::string> row = fields(lines[1]);
  ASSERT_EQ(row.size(), 5u) << lines[1];
  EXPECT_EQ(row[0], std::to_string(copies[0].id));
  EXPECT_EQ(row[1], std::to_string(first));
  EXPECT_EQ(row[2], copies[0].saved);
  EXPECT_EQ(row[3], "1234");
  EXPECT_EQ(row[4], "C:\\WINDOWS\\worm.exe");
  row = fields(lines[2]);
  ASSERT_EQ(row.size(), 5u) << lines[2];
  EXPECT_EQ(row[1], std::to_string(second));
  EXPECT_EQ(row[3], "3");
  // The byte E9 of code page 1252 is U+00E9, which UTF-8 writes as C3 A9.
  EXPECT_EQ(row[4], "C:\\WINDOWS\\caf\xC3\xA9.exe");  // shown in UTF-8
}

TEST_F(QuarantineCommand, RestoreNeverReplacesAFileUnlessForced) {
  const std::string saved = "MZ saved worm bytes";
  fs::path hostFolder = scratch_.path() / "out";
  fs::create_directories(hostFolder);
  image_.directory("C:\\Restored");
  struct Case {
    const char* name;
    const char* inTheWay;  // content already at the target; null = none
    std::vector<std::string> options;
    int status;
    // A function and not a string, because the content has to be read after the command has run.
    std::function<std::string()> target;  // content found at the target afterwards
  } cases[] = {
      {"back at its path", nullptr, {}, 0, [&] { return image_.read("C:\\WINDOWS\\worm.exe"); }},
      {"a file in the way", "newer file", {}, 2, [&] { return image_.read("C:\\WINDOWS\\worm.exe"); }},
      {"a file in the way, forced", "newer file", {"--force"}, 0,
       [&] { return image_.read("C:\\WINDOWS\\worm.exe"); }},
      {"into a folder of the image", nullptr, {"--to", "C:\\Restored"}, 0,
       [&] { return image_.read("C:\\Restored\\worm.exe"); }},
      {"into a host folder", nullptr, {"--to", hostFolder.string()}, 0,
       [&] { return ReadWholeFile(hostFolder / "worm.exe"); }},
      {"into a host folder, a file in the way", "host file", {"--to", hostFolder.string()}, 2,
       [&] { return ReadWholeFile(hostFolder / "worm.exe"); }},
      {"into a host folder, forced", "host file", {"--to", hostFolder.string(), "--force"}, 0,
       [&] { return ReadWholeFile(hostFolder / "worm.exe"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a restored file in any of these places. remove does not mind a
    // missing one.
    fs::remove(image_.hostPath("C:\\WINDOWS\\worm.exe"));
    fs::remove(image_.hostPath("C:\\Restored\\worm.exe"));
    fs::remove(hostFolder / "worm.exe");
    // The journal is not emptied between cases, so each adds a session and takes the newest copy.
    Save({{"C:\\WINDOWS\\worm.exe", saved}});
    int64_t id = Copies().back().id;
    // Decides where the file in the way is put. The other branch uses the path in C:\WINDOWS, so a
    // case with a file in the way under C:\Restored would need a branch of its own.
    bool intoHost = std::find(c.options.begin(), c.options.end(), hostFolder.string()) != c.options.end();
    if (c.inTheWay != nullptr) {
      // The temporary stream closes at the end of the statement, so the content is there when the
      // command starts.
      if (intoHost) std::ofstream(hostFolder / "worm.exe") << c.inTheWay;
      else image_.file("C:\\WINDOWS\\worm.exe", c.inTheWay);
    }
    std::vector<std::string> arguments = {"restore", std::to_string(id)};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    CommandRun run = Quarantine(arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // After a refusal the target must still hold what was in the way, so a case with status 2 has
    // to set inTheWay: a string cannot be made from null. On success that side is not evaluated.
    EXPECT_EQ(c.target(), c.status == 0 ? saved : std::string(c.inTheWay)) << run.out << run.err;
    if (c.status == 2) {
      // A refusal has to tell the user which option would allow it.
      EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
    }
  }
}

TEST_F(QuarantineCommand, AFileReplacedByARestoreComesBackWithUndo) {
  Save({{"C:\\WINDOWS\\worm.exe", "worm"}});
  image_.file("C:\\WINDOWS\\worm.exe", "the user's newer file");
  CommandRun run = Quarantine({"restore", std::to_string(Copies().back().id), "--force"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(image_.read("C:\\WINDOWS\\worm.exe"), "worm");
  std::string error;
  auto journal = kv::journal::Journal::Open(image_.directory() / "journal.db", {}, error);
  ASSERT_TRUE(journal) << error;
  // The restore is itself journaled as a session, the newest one, and that is what makes it
  // possible to undo.
  int64_t session = journal->sessions().back().id;
  // The front entry is the worm saved at the start, even if the restore has added a copy of the
  // file it replaced.
  EXPECT_EQ(journal->sessions().back().label, "quarantine restore " + std::to_string(Copies().front().id));
  run = Kelvorn({"journal", "undo", std::to_string(session), "--force", "--image", image_.directory().string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(image_.read("C:\\WINDOWS\\worm.exe"), "the user's newer file");
}

TEST_F(QuarantineCommand, ARecordedPathCannotLeadOutOfTheImage) {
  struct Case {
    const char* name;
    // In the last case the part after the final backslash is x/../../outside.exe. Joined to the
    // host folder out, it would lead to outside.exe in the scratch folder, one of the places
    // checked below.
    const char* recorded;
    std::vector<std::string> options;
  } cases[] = {
      {"dot-dots above the drive", "C:\\..\\..\\..\\outside.exe", {}},
      {"a device path", "\\\\.\\C:\\outside.exe", {}},
      {"a slash in the name, into a host folder", "C:\\WINDOWS\\..\\x/../../outside.exe",
       {"--to", (scratch_.path() / "out").string()}},
  };
  fs::create_directories(scratch_.path() / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save({{c.recorded, "worm"}});
    std::vector<std::string> arguments = {"restore", std::to_string(Copies().back().id)};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // The status is left unchecked: the command may refuse or restore to some place within bounds,
    // as long as nothing lands in the three places below.
    Quarantine(arguments);
    EXPECT_FALSE(fs::exists(image_.directory().parent_path() / "outside.exe"));
    EXPECT_FALSE(fs::exists(scratch_.path() / "outside.exe"));
    // The top folder of the image holds its databases and the quarantine, so a restored file must
    // not land there either.
    EXPECT_FALSE(fs::exists(image_.directory() / "outside.exe"));
  }
}

TEST_F(QuarantineCommand, PurgeDeletesOnlyWhatItIsToldTo) {
  int64_t first = Save({{"C:\\WINDOWS\\a.exe", "a"}, {"C:\\WINDOWS\\b.exe", "b"}});
  int64_t second = Save({{"C:\\WINDOWS\\c.exe", "c"}});
  std::vector<kv::journal::SavedCopy> copies = Copies();
  ASSERT_EQ(copies.size(), 3u);
  // Rebuilds the name under which the journal stores a copy, from its session and its sequence
  // number. It has to follow the journal's naming.
  auto copyFile = [&](const kv::journal::SavedCopy& copy) {
    return image_.directory() / "quarantine" /
           ("session-" + std::to_string(copy.session) + "-record-" + std::to_string(copy.sequence) + ".bin");
  };
  // Also proves that the names are right. With a wrong name, the later checks that a file is gone
  // would pass for no reason.
  for (const auto& copy : copies) ASSERT_TRUE(fs::exists(copyFile(copy)));

  // Without an id, a session or --yes, purge must refuse and leave all three copies.
  CommandRun run = Quarantine({"purge"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
  EXPECT_EQ(Copies().size(), 3u);

  run = Quarantine({"purge", std::to_string(copies[0].id)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Copies().size(), 2u);
  EXPECT_FALSE(fs::exists(copyFile(copies[0])));
  EXPECT_TRUE(fs::exists(copyFile(copies[1])));

  // Removes c.exe, the only copy of the second session, so that b.exe is the one left.
  run = Quarantine({"purge", "--session", std::to_string(second)});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Copies().size(), 1u);
  EXPECT_EQ(Copies()[0].id, copies[1].id);

  run = Quarantine({"purge", "--yes"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Copies().empty());
  EXPECT_FALSE(fs::exists(copyFile(copies[1])));

  // Undo of a session whose copies are purged writes no empty file in their place.
  run = Kelvorn({"journal", "undo", std::to_string(first), "--image", image_.directory().string()});
  EXPECT_EQ(run.status, 2) << run.out;
  // Save never put these files into the image, so one found here would have been written by the
  // undo.
  EXPECT_FALSE(image_.exists("C:\\WINDOWS\\a.exe"));
  EXPECT_FALSE(image_.exists("C:\\WINDOWS\\b.exe"));

  // No copies are left by now, and an id that matches none is a failure, not a purge with nothing
  // to do.
  run = Quarantine({"purge", "999"});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_TRUE(run.contains("NOT PURGED")) << run.out;
}

}  // namespace
}  // namespace kv::test
