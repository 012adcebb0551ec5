// One process at a time changes an image: clean, repair, undo and import
// hold an exclusive lock (flock) on the image's lock file for as long as
// they change anything; scans take no lock and run beside each other and
// beside a change. Two repairs interleaving their records and changes would
// leave journals that cannot put the registry back.
//
// Within a process the lock is one: a second Acquire of an image this
// process holds shares the hold (a second flock on a new descriptor would
// wait for itself), and the lock goes with the last hold. On the state
// folder of a Windows tree the first hold begins a change of the tree (the
// working registry brought up to date, refused when the tree is read-only)
// and the last one writes the working registry's changes into the hives
// before the lock goes, so two changing processes never interleave their
// write-backs.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvorn/export.h"

namespace kv::image {

// The lock file's name in the image directory.
inline constexpr const char* kChangeLockFile = "change.lock";

class KV_EXPORT ChangeLock {
 public:
  // Takes the lock of the image directory, creating the lock file when
  // missing (never through a link, never a FIFO or device). When another
  // process holds it: with wait, calls waiting() once and blocks until it is
  // free; without, fails at once. Null with a message naming the image on
  // failure (also when the image is a Windows tree that may not be changed,
  // the message saying why). The hold goes with the object (and the lock
  // with the process).
  static std::unique_ptr<ChangeLock> Acquire(const std::filesystem::path& imageDirectory, bool wait,
                                             const std::function<void()>& waiting, std::string& error);
  // Whether this process holds the lock of the image directory.
  static bool HeldHere(const std::filesystem::path& imageDirectory);

  // Ends this hold. The last hold of a Windows tree's state folder first
  // writes the working registry's changes into the hives; written gets the
  // shown path of each hive written. False with a message when that failed:
  // the changes stay in the working registry, marked as not yet written,
  // for the next change of the tree to write. The lock is released either
  // way. Later calls do nothing and answer true.
  bool release(std::vector<std::string>& written, std::string& error);
  // release(), each hive written told to the report given here, a failure
  // under the debug switch.
  ~ChangeLock();
  void reportWrittenHives(std::function<void(const std::string& hive)> report) { report_ = std::move(report); }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  struct Hold;

 private:
  explicit ChangeLock(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  KV_INTERNAL static std::unique_ptr<ChangeLock> Take(const std::filesystem::path& imageDirectory, bool wait,
                                                      const std::function<void()>& waiting, bool beginChange,
                                                      std::string& error);
  friend std::unique_ptr<ChangeLock> TryLockWithoutChange(const std::filesystem::path& imageDirectory);
  std::shared_ptr<Hold> hold_;
  std::function<void(const std::string& hive)> report_;
};

// The lock when it is free or this process holds it, without beginning a
// change (for bringing a working copy up to date); null when another
// process holds it or the lock file cannot be used.
std::unique_ptr<ChangeLock> TryLockWithoutChange(const std::filesystem::path& imageDirectory);

// Releases the lock a host took through KvLockImage, if any (the image it
// belongs to is being closed or replaced).
void ReleaseHostChangeLock();

}  // namespace kv::image
