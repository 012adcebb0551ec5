/*
 * Lets one process at a time change an image directory, by an exclusive flock on a lock file
 * inside it. Within a process all ChangeLock objects for the same lock file share one counted
 * Hold, kept in a list under a mutex. Take joins an existing Hold or wins the flock and records a
 * new one; if asked, it also begins a disk change, once per Hold, when the directory is the state
 * folder of a Windows tree. The last release writes the hives back and only then unlocks. The C
 * functions at the end keep a single such lock for the host program.
 */
#include "image/change_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "image/debug.h"
#include "image/image.h"
#include "image/windows_disk.h"
#include "kelvorn/hostkit.h"

namespace kv::image {

// One flock of this process on one lock file, shared by every ChangeLock of
// it. A forked child inherits the descriptor but not the hold: it neither
// shares it nor releases it.
struct ChangeLock::Hold {
  int fd = -1;
  // Device and inode identify the lock file, so different spellings of one directory's path find
  // the same Hold.
  dev_t device = 0;
  ino_t inode = 0;
  pid_t owner = 0;
  // Changed only under HoldsMutex, except while the Hold is being built.
  int holders = 0;
  bool diskChange = false;  // a change of a Windows tree began under it
  std::filesystem::path directory;
};

namespace {

std::mutex& HoldsMutex() {
  static auto* mutex = new std::mutex;  // outlives every static destructor
  return *mutex;
}

std::vector<std::shared_ptr<ChangeLock::Hold>>& Holds() {
  static auto* holds = new std::vector<std::shared_ptr<ChangeLock::Hold>>;
  return *holds;
}

// The caller must hold HoldsMutex. The owner test skips records that a forked child copied from
// its parent.
std::shared_ptr<ChangeLock::Hold> HeldHold(dev_t device, ino_t inode) {
  for (const auto& hold : Holds())
    if (hold->device == device && hold->inode == inode && hold->owner == getpid()) return hold;
  return nullptr;
}

// Opens the lock file of the image directory: a descriptor or -1 with error.
int OpenLockFile(const std::filesystem::path& imageDirectory, struct stat& info, std::string& error) {
  std::filesystem::path file = imageDirectory / kChangeLockFile;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = file.string() + ": cannot open the image's lock file: " + std::strerror(errno) +
            (errno == ELOOP ? " (it is a symbolic link; remove it)" : "");
    return -1;
  }
  // Checks the open descriptor rather than the path, so the file examined is the one that gets
  // locked. The info filled here also supplies the device and inode for the search in Holds.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = file.string() + ": the image's lock file is not a regular file; remove it";
    return -1;
  }
  return fd;
}

// Whether the image directory is the state folder of a Windows tree.
bool IsDiskState(const std::filesystem::path& imageDirectory) {
  // lstat does not follow links, so a symbolic link under this name does not count.
  struct stat st;
  return lstat((imageDirectory / kWindowsStateFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Returns null with error set on failure. The waiting callback runs once, and only when another
// holder makes the call block.
std::unique_ptr<ChangeLock> ChangeLock::Take(const std::filesystem::path& imageDirectory, bool wait,
                                             const std::function<void()>& waiting, bool beginChange,
                                             std::string& error) {
  struct stat info {};
  int fd = OpenLockFile(imageDirectory, info, error);
  if (fd < 0) return nullptr;
  std::shared_ptr<Hold> hold;
  {
    std::lock_guard guard(HoldsMutex());
    hold = HeldHold(info.st_dev, info.st_ino);
    // Counted in the same locked section as the search; otherwise a release on another thread
    // could drop the last holder in between.
    if (hold) ++hold->holders;
  }
  if (hold) {
    // An flock belongs to one open of the file: closing this second descriptor leaves the Hold's
    // lock alone, while locking it would conflict with our own Hold.
    close(fd);
    std::unique_ptr<ChangeLock> shared(new ChangeLock(hold));
    // A Hold first taken without a change can be joined by a holder that wants one; the flag keeps
    // the change from beginning twice.
    if (beginChange && !hold->diskChange && IsDiskState(hold->directory)) {
      if (!BeginDiskChange(hold->directory, error)) return nullptr;  // the hold goes with `shared`
      hold->diskChange = true;
    }
    return shared;
  }
  std::filesystem::path file = imageDirectory / kChangeLockFile;
  // Tried without blocking first, to tell a free lock from a busy one before waiting or giving up.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      error = file.string() + ": cannot lock the image: " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    if (!wait) {
      close(fd);
      error = "another process is changing the image " + imageDirectory.string() + " (it holds " + file.string() +
              "); try again when it has finished";
      return nullptr;
    }
    if (waiting) waiting();
    int result;
    do {
      // A signal may interrupt the wait, which is no failure, so the call is repeated.
      result = flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      error = file.string() + ": cannot lock the image: " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
  }
  hold = std::make_shared<Hold>();
  hold->fd = fd;
  hold->device = info.st_dev;
  hold->inode = info.st_ino;
  hold->owner = getpid();
  hold->holders = 1;
  hold->directory = imageDirectory;
  {
    std::lock_guard guard(HoldsMutex());
    Holds().push_back(hold);
  }
  std::unique_ptr<ChangeLock> lock(new ChangeLock(hold));
  if (beginChange && IsDiskState(imageDirectory)) {
    if (!BeginDiskChange(imageDirectory, error)) return nullptr;  // the lock goes with `lock`
    // Set only after the change has begun, so a failed beginning unlocks without writing hives
    // back.
    hold->diskChange = true;
  }
  return lock;
}

std::unique_ptr<ChangeLock> ChangeLock::Acquire(const std::filesystem::path& imageDirectory, bool wait,
                                                const std::function<void()>& waiting, std::string& error) {
  return Take(imageDirectory, wait, waiting, true, error);
}

// Never waits and begins no disk change. Null means busy or failed alike, as the error text is
// dropped.
std::unique_ptr<ChangeLock> TryLockWithoutChange(const std::filesystem::path& imageDirectory) {
  std::string ignored;
  return ChangeLock::Take(imageDirectory, false, {}, false, ignored);
}

// Only looks and never creates the lock file: a missing file means not held. A forked child gets
// false for its parent's lock.
bool ChangeLock::HeldHere(const std::filesystem::path& imageDirectory) {
  struct stat info {};
  if (stat((imageDirectory / kChangeLockFile).c_str(), &info) != 0) return false;
  std::lock_guard guard(HoldsMutex());
  return HeldHold(info.st_dev, info.st_ino) != nullptr;
}

bool ChangeLock::release(std::vector<std::string>& written, std::string& error) {
  // Moving the pointer out makes a second call, such as the destructor's after an explicit
  // release, a successful no-op.
  std::shared_ptr<Hold> hold = std::move(hold_);
  if (!hold) return true;
  {
    std::lock_guard guard(HoldsMutex());
    // With two holders the first release takes the count to 1 and stops here; the second reaches 0
    // and goes on to unlock.
    if (--hold->holders > 0) return true;
    auto& holds = Holds();
    holds.erase(std::remove(holds.begin(), holds.end(), hold), holds.end());
  }
  bool ok = true;
  // A forked child shares the parent's open file, so unlocking there would end the parent's lock;
  // the child only closes its descriptor.
  if (hold->owner == getpid()) {
    // Written back while the flock is still held, so no other process can take the lock halfway. A
    // failure is returned, but the unlock still follows.
    if (hold->diskChange) ok = WriteBackHives(hold->directory, written, error);
    flock(hold->fd, LOCK_UN);
  }
  close(hold->fd);
  return ok;
}

// A failed write-back reaches only DebugOnFailure here; a caller that must know the outcome calls
// release itself.
ChangeLock::~ChangeLock() {
  std::vector<std::string> written;
  std::string error;
  bool ok = release(written, error);
  if (report_)
    for (const auto& hive : written) report_(hive);
  DebugOnFailure(ok, error);
}

namespace {

// The lock a host holds through the C call.
std::mutex hostLockMutex;
// Guarded by hostLockMutex.
std::unique_ptr<ChangeLock> hostLock;

}  // namespace

void ReleaseHostChangeLock() {
  std::lock_guard<std::mutex> guard(hostLockMutex);
  hostLock.reset();
}

}  // namespace kv::image

// Answers 1 when the host holds the lock, otherwise 0 with the reason in errorText. Calls do not
// nest: a repeated call answers 1 without counting, and one KvUnlockImage ends the hold.
extern "C" KV_EXPORT int32_t KvLockImage(int32_t wait, char* errorText, uint32_t errorSize) {
  std::string error;
  try {
    std::lock_guard<std::mutex> guard(kv::image::hostLockMutex);
    if (kv::image::hostLock) return 1;
    kv::image::Image* image = kv::image::Current();
    if (!image) {
      error = "no system image is open (KvOpenImage or KELVORN_IMAGE names one)";
    } else if (!image->hasStateFolder()) {
      error = "the host folder " + image->driveRoot('C').string() +
              " is open without a system image: no change to it could be journaled, so it takes no change lock";
    } else {
      kv::image::hostLock = kv::image::ChangeLock::Acquire(image->directory(), wait != 0, {}, error);
      if (kv::image::hostLock) return 1;
    }
  } catch (const std::exception& failure) {
    // An exception must not cross the C boundary, so it becomes error text.
    error = failure.what();
  }
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}

extern "C" KV_EXPORT void KvUnlockImage(void) { kv::image::ReleaseHostChangeLock(); }
