// kelvorn quarantine list|restore ID|purge: the saved copies of files that
// clean sessions keep (the journal's file records, with a copy in the
// image's quarantine/ folder).
//
// restore puts a copy back at its original path in the image, or into a
// folder (--to): a Windows folder of the image (C:\Restored) or a host
// folder. It never writes over a file unless --force; a file of the image
// that --force replaces is saved in a journal session first, so that undo
// gives it back. purge deletes copies for good: the ones named, those of a
// session, or with --yes all of them; it never asks.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "disk_choice.h"
#include "host_copy.h"
#include "image_arguments.h"
#include "image_lock.h"
#include "image/codepage.h"
#include "image/files.h"
#include "image/image.h"
#include "journal/journal.h"
#include "kelvorn/hostkit.h"
#include "image/terminal_text.h"

namespace fs = std::filesystem;

namespace kv::cli {

using kv::image::EscapedForTerminal;

namespace {

// An empty to means the original path, and session 0 means that no session was given. restore
// takes exactly one entry in ids, while purge takes any number, including none.
struct QuarantineOptions {
  std::string image;
  std::vector<int64_t> ids;
  int64_t session = 0;
  std::string to;
  bool force = false;
  bool yes = false;
  DiskOptions disk;
  bool noWait = false;
};

// The image and its journal, closed again on every path. An image without a
// journal has an empty quarantine, and looking at it makes no journal.
class QuarantineImage {
 public:
  // Fails unless there is a current image, so image() and Shown() need no null check. A missing
  // journal is no failure: journal_ just stays null.
  explicit QuarantineImage(const std::string& option) {
    std::string directory = RequireImageDirectory(option);
    char text[1024] = {};
    if (KvOpenImage(directory.c_str(), text, sizeof text) != 1) {
      throw CommandError{"cannot open the system image " + directory + ": " + text};
    }
    directory_ = directory;
    image_ = kv::image::Current();
    if (image_ == nullptr) {
      // A constructor that throws does not run its own destructor, so the image has to be closed
      // by hand before this throw and the later one.
      KvCloseImage();
      throw CommandError{"cannot open the system image " + directory};
    }
    if (!ImageHasStateFile(image_->journalFile())) return;
    std::string error;
    journal_ = kv::journal::CurrentJournal(error);
    if (journal_ == nullptr) {
      KvCloseImage();
      throw CommandError{"cannot open the journal of the image " + directory + " (its journal.db holds the quarantine): " +
                         error};
    }
  }
  // Closes the image for every object whose constructor finished. image_ and journal_ are borrowed
  // pointers and are not deleted.
  ~QuarantineImage() { KvCloseImage(); }
  QuarantineImage(const QuarantineImage&) = delete;
  QuarantineImage& operator=(const QuarantineImage&) = delete;

  kv::image::Image& image() { return *image_; }
  // Without a journal the list is empty, which List reports as an empty quarantine and not as an
  // error.
  std::vector<kv::journal::SavedCopy> copies() {
    return journal_ != nullptr ? journal_->savedCopies() : std::vector<kv::journal::SavedCopy>{};
  }
  bool hasJournal() const { return journal_ != nullptr; }
  // Throws instead of returning null, so Restore, and Purge with IDs, get a clear message on an
  // image that has no journal.
  kv::journal::Journal& journal() {
    if (journal_ == nullptr) {
      throw CommandError{"the image " + directory_ + " has no journal, so its quarantine holds no saved copies"};
    }
    return *journal_;
  }
  const std::string& directory() const { return directory_; }

  // A Windows path of the image as UTF-8 for the user.
  std::string Shown(const std::string& ansi) const {
    std::string utf8;
    // If the bytes do not convert from the image's ANSI code page, they are used as they are; the
    // escaping below still applies to them.
    if (!kv::image::CodePage::For(image_->profile().ansiCodePage).toUtf8(ansi, utf8)) utf8 = ansi;
    return EscapedForTerminal(utf8);
  }

 private:
  std::string directory_;
  kv::image::Image* image_ = nullptr;
  kv::journal::Journal* journal_ = nullptr;
};

// The last component of the recorded path; empty when it cannot name a file
// (the journal may be damaged or forged).
std::string LeafName(const std::string& windowsPath) {
  size_t slash = windowsPath.find_last_of('\\');
  // For C:\Windows\a.exe the leaf is a.exe. A path that ends in a backslash gives an empty leaf
  // and is refused below.
  std::string leaf = slash == std::string::npos ? windowsPath : windowsPath.substr(slash + 1);
  // The slash and colon matter because the name is joined to a folder: a slash could lead into
  // another host folder, and a colon has its own meaning in Windows paths. ".." would name the
  // parent folder.
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find_first_of("/:") != std::string::npos) return {};
  for (char c : leaf) {
    // The cast keeps letters above 0x7F: as a signed char they would be negative, count as below
    // 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  return leaf;
}

void List(const QuarantineOptions& options) {
  QuarantineImage opened(options.image);
  std::vector<kv::journal::SavedCopy> copies = opened.copies();
  if (copies.empty()) {
    std::cout << "No saved copies in the quarantine of " << opened.directory() << "\n";
    return;
  }
  std::cout << std::left << std::setw(7) << "ID" << std::setw(9) << "SESSION" << std::setw(22) << "SAVED"
            << std::setw(11) << "SIZE" << "PATH\n";
  for (const kv::journal::SavedCopy& copy : copies) {
    // The recorded path goes through Shown, because it is stored in the image's code page and not
    // in UTF-8.
    std::cout << std::left << std::setw(7) << copy.id << std::setw(9) << copy.session << std::setw(22)
              << EscapedForTerminal(copy.saved) << std::setw(11) << copy.size << opened.Shown(copy.windowsPath) << "\n";
  }
}

// Writes the copy as a new host file in folder; with force, over an existing
// one (a new file renamed over it, so it is never half written).
std::string RestoreToHost(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                          bool force) {
  struct stat st {};
  // The folder must already exist; it is not created here.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw CommandError{folder.string() + ": not a folder (give an existing folder to --to)"};
  }
  fs::path target = folder / name;
  fs::path written;
  std::string error;
  bool taken = false;
  // With force the bytes first go to a hidden name beside the target, so a.exe is written as
  // .a.exe.kelvorn-restore. Without force they go straight to the final name, and taken tells that
  // a file already had it.
  if (!WriteNewHostFile(folder, force ? "." + name + ".kelvorn-restore" : name, bytes, false, written, error, &taken)) {
    if (taken && !force) {
      throw CommandError{target.string() + ": a file is already there; nothing was restored (--force replaces it)"};
    }
    throw CommandError{error};
  }
  // Both names are in the same folder, so rename replaces the old file in one step, and a failure
  // before it leaves that file as it was.
  if (force && rename(written.c_str(), target.c_str()) != 0) {
    // The reason is read before unlink, which may set errno itself. The unlink then removes the
    // temporary copy.
    std::string why = std::strerror(errno);
    unlink(written.c_str());
    throw CommandError{target.string() + ": cannot write the restored file: " + why};
  }
  return target.string();
}

// Writes the copy at a Windows path of the image. A file it replaces
// (--force) is saved in a journal session first.
std::string RestoreInImage(QuarantineImage& opened, const std::string& target, const kv::journal::SavedCopy& copy,
                           const std::vector<uint8_t>& bytes, bool force) {
  kv::image::Image& image = opened.image();
  kv::journal::ImageFileAccess files(image);
  // The answer decides the whole path: a free target needs no journal session, while an existing
  // one needs force and is saved before the write.
  bool present = kv::image::PathExists(image, target);
  if (present && !force) {
    throw CommandError{opened.Shown(target) + ": a file is already there; nothing was restored (--force replaces it)"};
  }
  int64_t session = 0;
  std::string error;
  if (present) {
    // 0 means that no session could be started. Giving up at this point leaves the existing file
    // as it was.
    session = kv::journal::BeginCurrentSession("quarantine restore " + std::to_string(copy.id), 42, error);
    if (session == 0) throw CommandError{"cannot begin a journal session: " + error + "; nothing was restored"};
    uint32_t attributes = kv::image::FileAttributes(image, target);
    // The old file must be in the journal before files.write replaces it, or undo would have
    // nothing to give back. If saving fails, the session is ended and the target is not written.
    if (!opened.journal().recordFile(target, static_cast<int32_t>(attributes), files, error)) {
      std::string ignored;
      kv::journal::EndCurrentSession(ignored);
      throw CommandError{opened.Shown(target) + ": the file in the way cannot be saved first (" + error +
                         "); nothing was restored"};
    }
  }
  bool written = files.write(target, bytes, copy.attributes, error);
  // The session is ended before the result of the write is tested, so a failed write does not
  // leave it open. A failure to end it is only reported, because the write has already been tried.
  if (session != 0) {
    std::string ended;
    if (!kv::journal::EndCurrentSession(ended)) std::cerr << "kelvorn: cannot end journal session: " << ended << "\n";
    // Undo sees the restored copy as a later change, hence --force.
    std::cout << "The file it replaced is saved in journal session " << session << " (kelvorn journal undo "
              << session << " --force --image " << opened.directory() << " puts it back)\n";
  }
  if (!written) throw CommandError{opened.Shown(target) + ": " + error};
  return opened.Shown(target);
}

void Restore(const QuarantineOptions& options) {
  // Checked before the image is opened, so a wrong count costs nothing. The command line asks for
  // exactly one ID as well.
  if (options.ids.size() != 1) throw CommandError{"give the ID of one saved copy ('kelvorn quarantine list')"};
  QuarantineImage opened(options.image);
  auto lock = LockImageForChange(opened.directory(), options.noWait);
  kv::journal::SavedCopy copy;
  std::vector<uint8_t> bytes;
  std::string error;
  // Fills both the description of the copy and its bytes, so everything the restore needs is in
  // memory before a target is touched.
  if (!opened.journal().savedCopy(options.ids[0], copy, bytes, error)) {
    throw CommandError{error + " ('kelvorn quarantine list' shows the copies)"};
  }
  std::string restored;
  // There are three destinations: no --to uses the recorded path, a Windows path in --to means a
  // folder inside the image, and anything else is a host folder. The last two keep only the leaf
  // of the recorded path.
  if (options.to.empty()) {
    restored = RestoreInImage(opened, copy.windowsPath, copy, bytes, options.force);
  } else {
    std::string leaf = LeafName(copy.windowsPath);
    if (leaf.empty()) throw CommandError{"the recorded path of copy " + std::to_string(copy.id) + " names no file"};
    const auto& codePage = kv::image::CodePage::For(opened.image().profile().ansiCodePage);
    if (LooksLikeWindowsPath(options.to)) {
      std::string folder;
      // Paths inside the image use its ANSI code page, while --to is typed as UTF-8. A character
      // that the code page lacks stops the restore, since the folder could not be named correctly.
      if (!codePage.fromUtf8(options.to, folder)) {
        throw CommandError{options.to + ": has characters that code page " + std::to_string(codePage.number()) +
                           " cannot show"};
      }
      if (folder.back() != '\\') folder += '\\';
      restored = RestoreInImage(opened, folder + leaf, copy, bytes, options.force);
    } else {
      std::string name;
      // Host file names are written in UTF-8; a leaf that does not convert keeps its raw bytes.
      if (!codePage.toUtf8(leaf, name)) name = leaf;
      restored = RestoreToHost(fs::absolute(options.to), name, bytes, options.force);
    }
  }
  std::cout << "Restored copy " << copy.id << " (" << bytes.size() << " bytes) to " << EscapedForTerminal(restored)
            << "\n";
}

void Purge(const QuarantineOptions& options, int& exitStatus) {
  // Purging cannot be taken back, so a bare purge is refused before the image is opened. --session
  // 0 counts as no session and still needs --yes.
  if (options.ids.empty() && options.session == 0 && !options.yes) {
    throw CommandError{"say which copies to purge: their IDs, --session N, or --yes for every copy "
                       "(purged copies cannot be restored or undone)"};
  }
  QuarantineImage opened(options.image);
  auto lock = LockImageForChange(opened.directory(), options.noWait);
  // With no journal there is nothing to collect, which counts as success. When IDs were given, the
  // call to journal() below raises the error instead.
  if (!opened.hasJournal() && options.ids.empty()) {
    std::cout << "0 saved copies purged.\n";
    return;
  }
  std::vector<int64_t> ids = options.ids;
  // IDs take precedence: when there are some, --session and --yes select nothing more. Otherwise
  // the copies of the session are collected, or every copy when session is 0.
  if (options.ids.empty()) {
    for (const kv::journal::SavedCopy& copy : opened.copies()) {
      if (options.session == 0 || copy.session == options.session) ids.push_back(copy.id);
    }
  }
  size_t purged = 0, failed = 0;
  // Each ID is tried on its own, so one failure does not stop the rest. IDs are not made unique,
  // so one given twice is tried twice.
  for (int64_t id : ids) {
    std::string error;
    if (opened.journal().purgeSavedCopy(id, error)) {
      ++purged;
      std::cout << "  #" << id << ": purged\n";
    } else {
      ++failed;
      std::cout << "  #" << id << ": NOT PURGED (" << EscapedForTerminal(error) << ")\n";
    }
  }
  std::cout << purged << " saved copies purged" << (failed != 0 ? ", " + std::to_string(failed) + " failed" : "")
            << ".\n";
  // A single failed ID makes the exit status kExitError, even if the others were purged.
  exitStatus = failed == 0 ? kExitOk : kExitError;
}

// Registered before main starts, under the same name as the subcommand below, by which main finds
// the group to build.
CommandGroup group("quarantine", [](CLI::App& app, int& exitStatus) {
  CLI::App* quarantine =
      app.add_subcommand("quarantine", "List, restore and purge the saved copies of files that cleans kept");
  quarantine->require_subcommand(1);

  auto list = std::make_shared<QuarantineOptions>();
  CLI::App* listCommand = quarantine->add_subcommand("list", "List the saved copies: id, session, when, size, path");
  listCommand->add_option("--image", list->image, "System image (default: $KELVORN_IMAGE)");
  AddDiskOptions(listCommand, list->disk);
  // list passes false to RunOnImage, while restore and purge, which change files or the journal,
  // pass true.
  listCommand->callback([list]() { RunOnImage(list->image, list->disk, false, [&] { List(*list); }); });

  auto restore = std::make_shared<QuarantineOptions>();
  CLI::App* restoreCommand = quarantine->add_subcommand(
      "restore", "Put a saved copy back at its original path, or into a folder; never over a file unless --force");
  restoreCommand->add_option("ID", restore->ids, "ID of the copy (from 'kelvorn quarantine list')")
      ->required()
      ->expected(1);
  restoreCommand->add_option("--to", restore->to,
                             "Folder to restore into: a Windows folder of the image (C:\\Restored) or a host folder");
  restoreCommand->add_flag("--force", restore->force, "Replace a file that is in the way");
  restoreCommand->add_option("--image", restore->image, "System image (default: $KELVORN_IMAGE)");
  AddDiskOptions(restoreCommand, restore->disk);
  restoreCommand->add_flag("--no-wait", restore->noWait, "Fail at once when another process is changing the image");
  restoreCommand->callback([restore]() { RunOnImage(restore->image, restore->disk, true, [&] { Restore(*restore); }); });

  auto purge = std::make_shared<QuarantineOptions>();
  CLI::App* purgeCommand = quarantine->add_subcommand(
      "purge", "Delete saved copies for good: the IDs given, a session's (--session), or all (--yes)");
  purgeCommand->add_option("ID", purge->ids, "IDs of the copies (from 'kelvorn quarantine list')");
  purgeCommand->add_option("--session", purge->session, "Every copy of this journal session");
  purgeCommand->add_flag("--yes", purge->yes, "Every copy, when no ID or session is given");
  purgeCommand->add_option("--image", purge->image, "System image (default: $KELVORN_IMAGE)");
  AddDiskOptions(purgeCommand, purge->disk);
  purgeCommand->add_flag("--no-wait", purge->noWait, "Fail at once when another process is changing the image");
  // Purge reports failures through exitStatus without throwing, so main's variable is captured by
  // reference. Restore needs no such capture, as it reports a failure by throwing CommandError.
  purgeCommand->callback([purge, &exitStatus]() {
    RunOnImage(purge->image, purge->disk, true, [&] { Purge(*purge, exitStatus); });
  });
});

}  // namespace

}  // namespace kv::cli
