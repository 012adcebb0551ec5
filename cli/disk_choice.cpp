/*
 * Settles which directory a verb runs on, and whether it may run at all, before calling it. A
 * given Windows tree is attached through its state folder; otherwise the named image directory is
 * tried as an attached state, and if it is none the verb runs on it as a plain image. Refusals are
 * thrown as CommandError before the verb starts. After a changing verb on a Windows tree the state
 * is opened again to learn whether registry hives remain unwritten.
 */
#include "disk_choice.h"

#include <cstdio>
#include <optional>

#include "command.h"
#include "image_arguments.h"
#include "image/windows_disk.h"
#include "image/terminal_text.h"

namespace kv::cli {

using kv::image::EscapedForTerminal;

void AddDiskOptions(CLI::App* command, DiskOptions& options) {
  CLI::Option* windows = command->add_option(
      "--windows", options.windows,
      "A mounted Windows partition (the folder holding Windows\\System32\\config) instead of an image");
  // The needs() link makes the parser reject --state, and likewise --user below, when --windows is
  // absent.
  command->add_option("--state", options.state,
                      "State folder of the Windows partition: journal, quarantine, working registry "
                      "(default: one per volume under ~/.local/state/kelvorn/disks)")
      ->needs(windows);
  command->add_option("--user", options.user, "Profile user of the Windows partition (name or SID; "
                                              "default: the most recently used)")
      ->needs(windows);
  command->add_flag("--read-only", options.readOnly, "Refuse every change to the image or partition");
}

void RunOnImage(std::string& image, const DiskOptions& options, bool changing, const std::function<void()>& verb) {
  std::string error;
  // Stays empty for a plain image; the later steps use this to tell the two cases apart.
  std::optional<kv::image::WindowsDisk> disk;
  if (!options.windows.empty()) {
    if (!image.empty()) throw CommandError{"give either --image or --windows, not both"};
    disk = kv::image::AttachWindowsDisk(options.windows, options.state, options.user, error);
    if (!disk) throw CommandError{error};
  } else {
    std::string named = ImageDirectoryOrEmpty(image);
    if (!named.empty()) {
      disk = kv::image::OpenAttachedState(named, error);
      // An empty result has two meanings: with an error text the state could not be opened,
      // without one the directory is no attached state and is used as an ordinary image.
      if (!disk && !error.empty()) throw CommandError{error};
    }
  }
  if (changing && options.readOnly) {
    throw CommandError{"--read-only: this command would change the " + std::string(disk ? "Windows partition" : "image") +
                       "; nothing was changed"};
  }
  if (!disk) {
    verb();
    return;
  }
  // image is the caller's own string, so this must come before verb(), which otherwise would still
  // see an empty or older directory.
  image = disk->state.string();
  // A disk that is read-only for its own reasons stops a changing verb, while a verb that only
  // looks gets the reason as a warning and goes on.
  if (!disk->readOnly.empty()) {
    if (changing) throw CommandError{disk->readOnly + "; nothing was changed"};
    std::fprintf(stderr, "kelvorn: %s\n", EscapedForTerminal(disk->readOnly).c_str());
  }
  if (!disk->notice.empty() && !changing) std::fprintf(stderr, "kelvorn: %s\n", EscapedForTerminal(disk->notice).c_str());
  // The verb takes the change lock; the host kit writes the hives before it
  // lets the lock go.
  verb();
  if (!changing) return;
  // disk was filled in before the verb ran, so its unwritten field cannot tell what happened
  // since; a fresh look is needed.
  std::optional<kv::image::WindowsDisk> after = kv::image::OpenAttachedState(disk->state, error);
  if (after && !after->unwritten.empty()) {
    throw CommandError{"the registry hives could not all be written: " + after->unwritten + " (the working registry in " +
                       disk->state.string() + " keeps the changes; the next command that changes the partition "
                       "writes them)"};
  }
}

}  // namespace kv::cli
