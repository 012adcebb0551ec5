// What the journal commands show of records that came from a hostile image:
// control characters and escape sequences escaped, and file records of an
// ended session shown as ended.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"
#include "journal/journal.h"
#include "kelvorn/companion/registry.h"
#include "registry/store.h"
#include "image/terminal_text.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

// Checks that text from an image is shown with its control characters escaped, and that file
// records tell whether their session ended. The first test calls the escaping function directly;
// the others fill a journal through the library and read it back with the journal commands. Record
// comes first and closes its databases when it returns, then Journal runs the program on the same
// image.
TEST(EscapedForTerminal, LeavesOnlyPrintableText) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain text", "C:\\WINDOWS\\run.exe", "C:\\WINDOWS\\run.exe"},
      {"colour sequence", "\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {"title sequence ended by BEL", "\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"line break and carriage return", "a\r\nb", "a\\x0D\\x0Ab"},
      {"zero byte inside", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7F", "a\\x7F"},
      {"UTF-8 letters kept", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"C1 CSI as UTF-8", "\xC2\x9B" "2J", "\\u009B2J"},
      {"C1 CSI as a lone byte", "\x9B" "2J", "\\x9B2J"},
      {"code page byte that is not UTF-8", "caf\xE9", "caf\\xE9"},
      {"sequence cut at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
      {"overlong ESC", "\xC0\x9B", "\\xC0\\x9B"},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::image::EscapedForTerminal(c.text), c.shown) << c.name;
}

class JournalText : public ::testing::Test {
 protected:
  // A session with one value record and one saved file; ended unless told.
  int64_t Record(const std::string& label, const std::string& filePath, const std::string& valueText, bool end) {
    std::string error;
    std::unique_ptr<kv::reg::Store> store =
        kv::reg::Store::Open(image_.directory() / "registry.db", image_.profile().userSid, error);
    std::unique_ptr<kv::journal::Journal> journal =
        kv::journal::Journal::Open(image_.directory() / "journal.db", image_.directory() / "quarantine", error);
    if (!store || !journal) {
      ADD_FAILURE() << error;
      // The caller gets 0 in place of a session id, since ASSERT cannot be used in a function that
      // returns a value.
      return 0;
    }
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    // The name carries an escape sequence of its own, so names are tested as well as data.
    kv::reg::Value value{"worm\x1B[8m", kRegSz, kv::reg::TextData(valueText)};
    // recordValue below is given only the key and the name, so the value must already be in the
    // store.
    EXPECT_TRUE(store->setValue(*kv::reg::KeyPath::Parse(key), value, error)) << error;
    int64_t session = journal->beginSession(*store, label, 42, error);
    EXPECT_NE(session, 0) << error;
    kv::journal::FileAccess access;
    // The bytes come from here, so the image needs no such file. There are three of them, which is
    // the size the last test expects to see.
    access.read = [](const std::string&, std::vector<uint8_t>& bytes) {
      bytes = {'M', 'Z', 0};
      return true;
    };
    EXPECT_TRUE(journal->recordFile(filePath, 0x20, access, error)) << error;
    EXPECT_TRUE(journal->recordValue(*store, key, value.name, error)) << error;
    // Deleted only after it was recorded and before the session ends, in the order of a real
    // change.
    EXPECT_TRUE(store->deleteValue(*kv::reg::KeyPath::Parse(key), value.name));
    // Otherwise the journal is closed with the session still open, as after a run that broke off.
    if (end) {
      EXPECT_TRUE(journal->endSession(*store, session, error)) << error;
    }
    return session;
  }

  // The image option goes last: {"show", "7"} runs as journal show 7 --image and the folder.
  CommandRun Journal(const std::vector<std::string>& verb) {
    std::vector<std::string> arguments = {"journal"};
    arguments.insert(arguments.end(), verb.begin(), verb.end());
    arguments.insert(arguments.end(), {"--image", image_.directory().string()});
    return RunProgram("kelvorn", arguments, scratch_.path());
  }

  TempDir scratch_;
  ImageBuilder image_;
};

TEST_F(JournalText, EscapeSequencesFromTheJournalAreShownEscaped) {
  // Label, file path and value data each carry a sequence, and Record adds one in the value's
  // name.
  int64_t session = Record("clean \x1B[2J\x1B]0;owned\x07", "C:\\WINDOWS\\a\x1B[31m.exe", "x\x1B[1mrun.exe", true);
  CommandRun list = Journal({"list"});
  CommandRun show = Journal({"show", std::to_string(session)});
  for (const CommandRun* run : {&list, &show}) {
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->out.find('\x1B'), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find('\x07'), std::string::npos) << run->out;
    // The escaped form must be there too; leaving the label out would satisfy the two checks
    // above.
    EXPECT_TRUE(run->contains("clean \\x1B[2J\\x1B]0;owned\\x07")) << run->out;
  }
  EXPECT_TRUE(show.contains("C:\\WINDOWS\\a\\x1B[31m.exe")) << show.out;
  EXPECT_TRUE(show.contains("\"worm\\x1B[8m\"")) << show.out;
  EXPECT_TRUE(show.contains("x\\x1B[1mrun.exe")) << show.out;
}

TEST_F(JournalText, FileRecordsOfAnEndedSessionShowAsEnded) {
  struct Case {
    const char* name;
    bool end;
    const char* shown;
    const char* notShown;
  };
  // The names double as session labels, which show prints, so a name must not contain its own
  // notShown text.
  const std::vector<Case> cases = {
      {"ended", true, "C:\\WINDOWS\\worm.exe: saved before the change (file, 3 bytes)", "did not end"},
      {"never ended", false, "C:\\WINDOWS\\worm.exe: recorded (file, 3 bytes; the session did not end)",
       "saved before the change"},
  };
  for (const Case& c : cases) {
    // Both sessions end up in one journal. The second case passes only if show keeps to the
    // session asked for, because the first one has the text that must be absent.
    int64_t session = Record(c.name, "C:\\WINDOWS\\worm.exe", "worm.exe", c.end);
    CommandRun show = Journal({"show", std::to_string(session)});
    EXPECT_EQ(show.status, 0) << c.name << ": " << show.err;
    EXPECT_TRUE(show.contains(c.shown)) << c.name << ": " << show.out;
    EXPECT_FALSE(show.contains(c.notShown)) << c.name << ": " << show.out;
  }
}

}  // namespace
}  // namespace kv::test
