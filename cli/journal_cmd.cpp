// kelvorn journal list|show ID|undo ID [--force]: what the clean sessions of
// an image changed, and putting it back.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "command.h"
#include "image_arguments.h"
#include "disk_choice.h"
#include "image_lock.h"
#include "image/image.h"
#include "journal/journal.h"
#include "journal_text.h"
#include "kelvorn/hostkit.h"
#include "registry/store.h"
#include "image/terminal_text.h"

namespace kv::cli {

using kv::image::EscapedForTerminal;

namespace {

// One struct serves the three verbs, and each verb offers only some of its fields: show adds
// session and all, undo adds session, force and noWait. Fields a verb does not offer keep the
// defaults given here.
struct JournalOptions {
  std::string image;
  int64_t session = 0;
  bool all = false;
  bool force = false;
  bool noWait = false;
  DiskOptions disk;
};

// The image with its journal, closed again on every path. An image that has
// no journal yet has no sessions: looking at it makes none.
class OpenedImage {
 public:
  // Leaves journal_ null when there is no current image or no journal file. sessions() and
  // records() turn that null into empty lists, and session() turns it into an error.
  explicit OpenedImage(const std::string& option) {
    std::string directory = RequireImageDirectory(option);
    char text[1024] = {};
    if (KvOpenImage(directory.c_str(), text, sizeof text) != 1) {
      throw CommandError{"cannot open the system image " + directory + ": " + text};
    }
    directory_ = directory;
    kv::image::Image* image = kv::image::Current();
    if (image == nullptr || !ImageHasStateFile(image->journalFile())) return;
    std::string error;
    journal_ = kv::journal::CurrentJournal(error);
    if (journal_ == nullptr) throw CommandError{"cannot open the journal of the image " + directory + ": " + error};
    // An undo that stopped after its registry commit shows as undone. An
    // image without a registry holds no mark of one.
    if (ImageHasStateFile(image->registryFile())) {
      // A store that cannot be opened only skips this step, so the sessions can still be listed
      // from the journal alone.
      if (kv::reg::Store* store = kv::reg::CurrentStore(); store != nullptr) journal_->reconcile(*store, error);
    }
  }
  // Pairs with KvOpenImage in the constructor. journal_ is borrowed from CurrentJournal, so it is
  // not deleted here.
  ~OpenedImage() { KvCloseImage(); }
  // A copy would close the same image a second time when it is destroyed.
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;

  const std::string& directory() const { return directory_; }

  std::vector<kv::journal::SessionInfo> sessions() {
    return journal_ != nullptr ? journal_->sessions() : std::vector<kv::journal::SessionInfo>{};
  }
  std::vector<kv::journal::Record> records(int64_t session) {
    return journal_ != nullptr ? journal_->records(session) : std::vector<kv::journal::Record>{};
  }
  // Only for a session that exists (session() found it).
  kv::journal::Journal& journal() { return *journal_; }

  // A missing journal and an unknown ID give the same CommandError. A caller that gets a result
  // may therefore use journal() without a null check, and Undo relies on calling this first.
  kv::journal::SessionInfo session(int64_t id) {
    auto found = journal_ != nullptr ? journal_->session(id) : std::nullopt;
    if (!found) {
      throw CommandError{"the image " + directory_ + " has no journal session " + std::to_string(id) +
                         " ('kelvorn journal list' shows the sessions)"};
    }
    return *found;
  }

 private:
  std::string directory_;
  kv::journal::Journal* journal_ = nullptr;
};

// The order of the tests matters: an undone session reads "undone" even without an end time, and a
// partly undone one does not pass for "done".
std::string SessionState(const kv::journal::SessionInfo& info) {
  if (info.undone) return "undone";
  if (info.partlyUndone) return "partly undone";
  if (info.ended.empty()) return "not ended";
  return "done";
}

void List(const JournalOptions& options) {
  OpenedImage image(options.image);
  auto sessions = image.sessions();
  if (sessions.empty()) {
    std::cout << "No journal sessions in " << image.directory() << "\n";
    return;
  }
  // As wide as its longest state ("partly undone") needs.
  int stateWidth = 11;
  // The 2 keeps a gap before LABEL: "partly undone" has 13 characters and makes the column 15
  // wide, while a list holding only "done" keeps the minimum of 11.
  for (const auto& info : sessions) stateWidth = std::max(stateWidth, static_cast<int>(SessionState(info).size()) + 2);
  std::cout << std::left << std::setw(6) << "ID" << std::setw(22) << "STARTED" << std::setw(8) << "ITEMS"
            << std::setw(stateWidth) << "STATE" << "LABEL\n";
  for (const auto& info : sessions) {
    std::cout << std::left << std::setw(6) << info.id << std::setw(22) << info.started << std::setw(8)
              << info.recordCount << std::setw(stateWidth) << SessionState(info) << EscapedForTerminal(info.label)
              << "\n";
  }
}

// Repairs that force a value back record it every time, so a session holds
// many items that did not change.
bool Unchanged(const kv::journal::Record& record) {
  // Compares with the exact texts that RecordChange returns. Rewording them there without changing
  // this line would bring unchanged values back into the normal listing.
  std::string change = RecordChange(record, true);  // file records are never unchanged
  return change == "unchanged" || change == "absent, unchanged";
}

void Show(const JournalOptions& options) {
  OpenedImage image(options.image);
  auto info = image.session(options.session);
  std::cout << "Session " << info.id << " (" << SessionState(info) << "): " << EscapedForTerminal(info.label) << "\n"
            << "  started " << info.started << (info.ended.empty() ? "" : ", ended " + info.ended) << ", "
            << info.recordCount << " items\n";
  std::vector<kv::journal::Record> shown;
  size_t hidden = 0;
  for (auto& record : image.records(options.session)) {
    if (!options.all && Unchanged(record)) {
      ++hidden;
      continue;
    }
    // The record can be moved out because records() returned a vector of its own, and the test for
    // unchanged items is already done with it.
    shown.push_back(std::move(record));
  }
  // The flag affects only file records whose later state is unknown: it chooses between "saved
  // before the change" and "the session did not end".
  for (const auto& line : RecordLines(shown, !info.ended.empty())) std::cout << line << "\n";
  if (hidden != 0) std::cout << "  (" << hidden << " unchanged items not shown; --all shows them)\n";
}

void Undo(const JournalOptions& options, int& exitStatus) {
  OpenedImage image(options.image);
  // Taken before the session is read, so that the undone state tested below is the one found under
  // the lock. The variable keeps the lock until the function ends.
  auto lock = LockImageForChange(image.directory(), options.noWait);
  auto info = image.session(options.session);
  // Returning here leaves exitStatus as main set it, kExitOk, so repeating a finished undo counts
  // as success.
  if (info.undone) {
    std::cout << "Session " << info.id << " was already undone; nothing to do.\n";
    return;
  }
  std::string error;
  kv::reg::Store* store = kv::reg::CurrentStore(error);
  kv::image::Image* opened = kv::image::Current();
  if (store == nullptr || opened == nullptr) {
    throw CommandError{"cannot open the registry of the image " + image.directory() + ": " + error};
  }
  kv::journal::ImageFileAccess files(*opened);
  kv::journal::UndoReport report = image.journal().undo(options.session, options.force, *store, files);
  // report.error stands for a failure of the whole undo and ends the command. Items that could not
  // be put back one by one are in report.items and get their own lines below.
  if (!report.error.empty()) throw CommandError{"cannot undo session " + std::to_string(info.id) + ": " + report.error};

  // Items are numbered as 'journal show' numbers them, and an item recorded
  // more than once in the session gets one line.
  std::map<int64_t, int64_t> sequenceOf;
  for (const auto& record : image.journal().records(options.session)) sequenceOf[record.id] = record.sequence;
  struct Line {
    std::vector<int64_t> numbers;
    std::string what;
    bool restored = true;
    bool conflict = false;
    std::string message;
  };
  std::vector<Line> lines;
  std::map<std::string, size_t> lineOf;
  for (const auto& item : report.items) {
    // The map holds an index and not a pointer, because lines may move its elements as it grows.
    // The first item with a given text gets the index lines.size(), which is where emplace_back
    // then puts its line; later items with the same text find that index again.
    auto [at, added] = lineOf.emplace(item.what, lines.size());
    if (added) {
      lines.emplace_back();
      lines.back().what = item.what;
    }
    Line& line = lines[at->second];
    auto sequence = sequenceOf.find(item.record);
    // A record without a known sequence number is shown by its record ID instead.
    line.numbers.push_back(sequence != sequenceOf.end() ? sequence->second : item.record);
    // One record that was not restored spoils the whole line, and one conflict marks it. If #3 is
    // in conflict and #7 was restored for the same item, the line reads "#3,#7 ... CONFLICT, left
    // alone" and counts as one conflict.
    line.restored = line.restored && item.restored;
    line.conflict = line.conflict || item.conflict;
    // Only the first message of an item that was not restored is kept.
    if (!item.restored && line.message.empty()) line.message = item.message;
  }
  size_t restored = 0, conflicts = 0, failed = 0;
  bool putBack = false;
  // Notes whether this run changed anything at all, for the hint about a partly undone session
  // below.
  for (const auto& item : report.items) putBack = putBack || item.changed;
  for (Line& line : lines) {
    std::sort(line.numbers.begin(), line.numbers.end());
    std::string numbers;
    for (int64_t number : line.numbers) numbers += (numbers.empty() ? "#" : ",#") + std::to_string(number);
    std::string state = line.restored ? "restored" : line.conflict ? "CONFLICT, left alone" : "NOT RESTORED";
    // The message is left out when it would only repeat the state.
    std::cout << "  " << numbers << "  " << EscapedForTerminal(line.what) << ": " << state
              << (line.message.empty() || line.message == state ? "" : " (" + EscapedForTerminal(line.message) + ")")
              << "\n";
    if (line.restored) {
      ++restored;
    } else if (line.conflict) {
      ++conflicts;
    } else {
      ++failed;
    }
  }
  std::cout << "Session " << info.id << ": " << restored << " restored, " << conflicts << " conflicts, " << failed
            << " failed.";
  if (conflicts != 0) std::cout << " Items changed since the clean were left alone; --force puts them back anyway.";
  std::cout << "\n";
  // info was read before the undo, so its partlyUndone speaks of earlier runs and putBack of this
  // one. When both are false nothing has been put back, and calling the session partly undone
  // would be wrong.
  if (!report.ok && (putBack || info.partlyUndone)) {
    std::cout << "Session " << info.id << " is partly undone; 'kelvorn journal undo " << info.id
              << "' again puts back the rest once the conflicts are settled.\n";
  }
  exitStatus = report.ok ? kExitOk : kExitError;
}

// Constructing this object before main starts adds the group to Groups(). The name must equal the
// subcommand added below, because GroupsNeeded builds just the group whose name matches the typed
// verb.
CommandGroup group("journal", [](CLI::App& app, int& exitStatus) {
  CLI::App* journal = app.add_subcommand("journal", "Show and undo what clean sessions changed in an image");
  journal->require_subcommand(1);

  // Shared, because the callbacks run during parsing, after this function has returned; each
  // lambda keeps its own options alive.
  auto list = std::make_shared<JournalOptions>();
  CLI::App* listCommand = journal->add_subcommand("list", "List the clean sessions of the image");
  AddImageOption(*listCommand, list->image);
  AddDiskOptions(listCommand, list->disk);
  listCommand->callback([list]() { RunOnImage(list->image, list->disk, false, [&] { List(*list); }); });

  auto show = std::make_shared<JournalOptions>();
  CLI::App* showCommand = journal->add_subcommand("show", "Show what one session recorded, item by item");
  showCommand->add_option("ID", show->session, "Session number (from 'kelvorn journal list')")->required();
  AddImageOption(*showCommand, show->image);
  showCommand->add_flag("--all", show->all, "Also list the items the session recorded but did not change");
  AddDiskOptions(showCommand, show->disk);
  showCommand->callback([show]() { RunOnImage(show->image, show->disk, false, [&] { Show(*show); }); });

  auto undo = std::make_shared<JournalOptions>();
  CLI::App* undoCommand = journal->add_subcommand(
      "undo", "Put back everything one session changed; items changed since are reported and left alone");
  undoCommand->add_option("ID", undo->session, "Session number (from 'kelvorn journal list')")->required();
  AddImageOption(*undoCommand, undo->image);
  undoCommand->add_flag("--force", undo->force, "Also put back items that changed since the clean");
  undoCommand->add_flag("--no-wait", undo->noWait, "Fail at once when another process is changing the image");
  AddDiskOptions(undoCommand, undo->disk);
  // exitStatus is captured by reference and belongs to main, so it outlives the parse and carries
  // Undo's result out. A CommandError thrown inside passes through app.parse to the handler in
  // main.
  undoCommand->callback([undo, &exitStatus]() {
    RunOnImage(undo->image, undo->disk, true, [&] { Undo(*undo, exitStatus); });
  });
});

}  // namespace

}  // namespace kv::cli
