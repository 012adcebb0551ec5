// What `kelvorn scan --clean` says about a cleaned file. The engine's clean
// result code is kept as it is, but the word printed comes from the file's
// state after the clean: a file that is still there and still detected is
// never called cleaned, and one that is still there is never called removed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "image/image.h"

namespace kv::cli {

struct CleanOutcome {
  enum Word : uint8_t {
    kNone = 0,
    kCleaned,
    kRemoved,
    kPendingAtBoot,
    kNotCleaned,
    // scan --move / --copy: the file saved in the quarantine and copied into
    // a folder (and, moved, removed), or left in place.
    kMoved,
    kCopied,
    kNotMoved,
    kNotCopied,
  };
  Word word = kNone;   // kNone: no clean was asked for
  int32_t code = 0;    // the clean slot's result; 0 when the clean slot was not called
  std::string reason;  // kNotCleaned, kNotMoved, kNotCopied: why; otherwise empty
  std::string savedTo;        // kMoved, kCopied (and a copy made before a failed removal): the host file written
  int64_t quarantineId = 0;   // the file's saved copy in the image's quarantine; 0 when none
  // --sweep: the result of the startup-reference sweep after a removal
  // (KV_CLEAN_REMOVED when it ran); 0 when none was asked for or done.
  int32_t sweepCode = 0;
};

// The sweep WormIds: the engine's user-mode clean with one of them removes
// every startup reference to a program (from 30000) or a library (from 60000).
constexpr int32_t kProgramSweep = 30000;
constexpr int32_t kLibrarySweep = 60000;

// The sweep for a file of this DetectionInfo kind: a library ('D', 'L') or
// anything else, as a program.
constexpr int32_t SweepWormIdFor(char typeLetter) {
  return typeLetter == 'D' || typeLetter == 'L' ? kLibrarySweep : kProgramSweep;
}

// "CLEANED", "REMOVED", "REMOVAL PENDING AT BOOT", "NOT CLEANED", "MOVED",
// "COPIED", "NOT MOVED", "NOT COPIED"; "" for kNone.
const char* CleanWord(CleanOutcome::Word word);

// The file at the cleaned path, looked at after the clean.
struct FileAfterClean {
  enum State : uint8_t {
    kGone,        // no file at the path any more (nothing, or a folder)
    kDetected,    // a file, and the rescan still finds a worm in it
    kClean,       // a file, and the rescan finds nothing
    kUnreadable,  // a file that cannot be rescanned
  };
  State state = kGone;
  std::string detectedName;  // kDetected
  std::string why;           // kUnreadable
  bool pendingAtBoot = false;  // a deletion at the next boot is scheduled for the path
};

// The outcome of a clean from the engine's code and the file's state.
CleanOutcome DecideCleanOutcome(int32_t code, const FileAfterClean& after);

// Whether a deletion of the file at the next boot is scheduled in the image:
// on the NT family a pair ("\??\" + path, empty target) in the Session
// Manager's PendingFileRenameOperations, on the older family a "NUL=path"
// line in the [rename] section of wininit.ini. The path is a Windows path in
// the image's code page; its short form counts too.
bool DeletionPendingAtBoot(kv::image::Image& image, std::string_view ansiPath);

}  // namespace kv::cli
