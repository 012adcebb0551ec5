// The change lock of an image: one holder at a time, across processes; a
// second one waits (told once) or fails at once; planted files under its
// name are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/image_builder.h"  // TempDir
#include "image/change_lock.h"
#include "kelvorn/hostkit.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

using kv::image::ChangeLock;

// Runs body in a child process; its exit status.
template <typename Body>
int InChild(Body body) {
  pid_t child = fork();
  // The child leaves with _exit as soon as body returns, so it can't run on into the rest of the
  // test or flush output buffers it copied from the parent. Locals of body, such as a lock, are
  // already destroyed by then.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which matches none of the statuses the tests expect, so a
  // crash in body shows up as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChangeLock, ASecondHolderFailsAtOnceWithoutWait) {
  TempDir dir;
  std::string error;
  auto held = ChangeLock::Acquire(dir.path(), false, {}, error);
  ASSERT_NE(held, nullptr) << error;
  // The child's status keeps the outcomes apart: 0 is a refusal with the right message, 1 means it
  // got the lock while the parent held it, and 2 is a refusal for some other reason.
  int status = InChild([&] {
    std::string childError;
    auto second = ChangeLock::Acquire(dir.path(), false, {}, childError);
    if (second) return 1;
    return childError.find("another process is changing the image") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  // The lock goes with its object. This must come before the next child is started, because that
  // child asks without waiting and would be refused otherwise.
  held.reset();
  EXPECT_EQ(InChild([&] {
              std::string childError;
              return ChangeLock::Acquire(dir.path(), false, {}, childError) ? 0 : 1;
            }),
            0)
      << "released with the object";
}

TEST(ChangeLock, AWaitingHolderIsToldAndGetsItWhenFreed) {
  TempDir dir;
  // Two pipes set the order of events: ready tells the parent how the holder's Acquire ended, and
  // release tells the holder it may go.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    std::string error;
    auto lock = ChangeLock::Acquire(dir.path(), false, {}, error);
    char byte = lock ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(3);
    // Held until the waiting parent says it is waiting.
    if (read(release[0], &byte, 1) != 1) _exit(4);
    // _exit runs no destructors, so the lock object is not destroyed here. The parent can get the
    // lock because the end of the process lets it go.
    _exit(lock ? 0 : 1);
  }
  char byte = 0;
  // Blocks until the holder has tried for the lock. Without this the parent could get there first,
  // and the callback would not be called.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  int told = 0;
  std::string error;
  // The callback is what frees the holder: its byte ends the holder's read. If it were not called
  // while Acquire waits, both processes would block for good. The count shows that the wait is
  // announced once, not at each attempt.
  auto lock = ChangeLock::Acquire(dir.path(), true,
                                  [&] {
                                    ++told;
                                    EXPECT_EQ(write(release[1], "x", 1), 1);
                                  },
                                  error);
  EXPECT_NE(lock, nullptr) << error;
  EXPECT_EQ(told, 1);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(ChangeLock, PlantedFilesUnderItsNameAreRefused) {
  struct Case {
    const char* name;
    // Puts something at lockFile before Acquire runs. outside is a path in a second temporary
    // folder, which the link cases point to and the others ignore.
    void (*plant)(const fs::path& lockFile, const fs::path& outside);
  } cases[] = {
      {"link to a file outside", [](const fs::path& lock, const fs::path& outside) {
         // The temporary stream is closed at the end of this statement, so the seven bytes are in
         // the file before the link to it is made.
         std::ofstream(outside) << "outside";
         fs::create_symlink(outside, lock);
       }},
      {"dangling link", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
      {"FIFO", [](const fs::path& lock, const fs::path&) { mkfifo(lock.c_str(), 0600); }},
      {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are new for each case, so nothing planted by one case is met by the next.
    TempDir image, elsewhere;
    fs::path outside = elsewhere.path() / "target";
    c.plant(image.path() / kv::image::kChangeLockFile, outside);
    std::string error;
    EXPECT_EQ(ChangeLock::Acquire(image.path(), false, {}, error), nullptr);
    EXPECT_NE(error.find(kv::image::kChangeLockFile), std::string::npos) << error;
    // In the first case the target must keep the 7 bytes of "outside"; opening it with truncation
    // would leave 0. In the other cases the target must not exist. Had Acquire created a file
    // through the dangling link, it would be found here with a size other than 7. symlink_status
    // looks at the name itself, so a link left there would count as well.
    if (fs::exists(outside)) EXPECT_EQ(fs::file_size(outside), 7u);
    else EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  }
}

// Whether a child process could take the lock of dir at once.
int OtherProcessCanLock(const fs::path& dir) {
  // The result is an exit status: 0 means the child got the lock, 1 means it was refused. The
  // child drops the lock again before it ends, so asking does not disturb later steps.
  return InChild([&] {
    std::string error;
    return ChangeLock::Acquire(dir, false, {}, error) ? 0 : 1;
  });
}

TEST(ChangeLock, AHostTakesAndReleasesItThroughTheCCall) {
  ImageBuilder image;
  char error[256] = {};
  // The open image is state of the whole process, so this makes sure the first lock call meets
  // none.
  KvCloseImage();
  EXPECT_EQ(KvLockImage(0, error, sizeof error), 0) << "no image open";
  EXPECT_NE(std::string(error).find("no system image is open"), std::string::npos) << error;

  ASSERT_EQ(KvOpenImage(image.directory().c_str(), error, sizeof error), 1) << error;
  ASSERT_EQ(KvLockImage(0, error, sizeof error), 1) << error;
  // The call asks to wait, but this process is the holder. Waiting would mean waiting for itself,
  // and the test would hang here.
  EXPECT_EQ(KvLockImage(1, error, sizeof error), 1) << "held already: answered, not waited for";
  EXPECT_EQ(OtherProcessCanLock(image.directory()), 1);
  // Two lock calls succeeded, yet one unlock frees the lock: repeated calls are not counted.
  KvUnlockImage();
  EXPECT_EQ(OtherProcessCanLock(image.directory()), 0);

  ASSERT_EQ(KvLockImage(0, error, sizeof error), 1) << error;
  // The lock is still held here, with no KvUnlockImage before it, so the child's success below can
  // come only from the close.
  KvCloseImage();
  EXPECT_EQ(OtherProcessCanLock(image.directory()), 0) << "closing the image releases its lock";

  // Held by another process: refused at once without wait.
  ASSERT_EQ(KvOpenImage(image.directory().c_str(), error, sizeof error), 1) << error;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    std::string childError;
    auto lock = ChangeLock::Acquire(image.directory(), false, {}, childError);
    char byte = lock ? 1 : 0;
    // Sends 1 if the lock was taken, then holds it until the parent writes to release, so the
    // refusal below is tested while the lock is surely held.
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(3);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_EQ(KvLockImage(0, error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("another process is changing the image"), std::string::npos) << error;
  EXPECT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  // The holder's lock ends with its process. Without this wait the next call, which does not wait
  // either, could still find it held.
  waitpid(holder, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  EXPECT_EQ(KvLockImage(0, error, sizeof error), 1) << error;
  KvCloseImage();
}

}  // namespace
}  // namespace kv::test
