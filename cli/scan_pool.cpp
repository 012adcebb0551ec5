// One worker in this process, or a pool of forked workers fed through pipes.
#include "scan_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command.h"
#include "image/fd.h"

namespace kv::cli {

volatile sig_atomic_t g_scanInterrupted = 0;

namespace {

// Tasks are length-prefixed messages (u32 length, then the body) whose first
// byte says what they are:
//   kTaskFolder: strings host, engine and display: the prefixes of the paths
//                of the files that follow, until the next kTaskFolder;
//   kTaskFile:   u32 index, u8 parts, string host part, then the engine part
//                and the display part when parts says they differ from the
//                host part. A file's paths are its folder's prefixes and its
//                parts.
// Strings are u32 length and bytes. An answer is an AnswerHead and its text:
// the worm's name of a detection, the error of a failure, else nothing.
enum : uint8_t { kTaskFolder = 0, kTaskFile = 1 };
enum : uint8_t { kEngineDiffers = 1, kDisplayDiffers = 2 };
constexpr uint8_t kAnswerResult = 0;

struct AnswerHead {
  uint8_t type;
  uint8_t kind;
  char typeLetter;
  uint8_t unused;
  uint32_t index;
  int32_t wormId;
  uint32_t textLength;
  uint64_t size;
};
static_assert(sizeof(AnswerHead) == 24);

void PutU32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void PutString(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

struct Reader {
  std::string_view data;
  size_t at = 0;
  bool ok = true;
  uint32_t U32() {
    uint32_t value = 0;
    if (4 > data.size() || at > data.size() - 4) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, data.data() + at, 4);
    at += 4;
    return value;
  }
  uint8_t U8() {
    if (at >= data.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(data[at++]);
  }
  std::string_view String() {
    uint32_t length = U32();
    if (!ok || length > data.size() || at > data.size() - length) {
      ok = false;
      return {};
    }
    std::string_view text = data.substr(at, length);
    at += length;
    return text;
  }
};

// A message is framed in place at the end of a batch: its length, written
// once the body is, then the body.
size_t BeginFrame(std::string& out) {
  size_t start = out.size();
  PutU32(out, 0);
  return start;
}
void EndFrame(std::string& out, size_t start) {
  uint32_t length = static_cast<uint32_t>(out.size() - start - 4);
  std::memcpy(out.data() + start, &length, 4);
}

bool WriteAll(int fd, const std::string& bytes) { return kv::image::WriteAll(fd, bytes.data(), bytes.size()); }

// into = prefix followed by part, in the string's own memory.
void Join(std::string& into, std::string_view prefix, std::string_view part) {
  into.assign(prefix);
  into.append(part);
}

// Messages from a pipe, read in large pieces.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}
  // Whether a whole message is already read, so that Next will not wait.
  bool HasMessage() const {
    if (pending_.size() - at_ < 4) return false;
    uint32_t length;
    std::memcpy(&length, pending_.data() + at_, 4);
    return length <= kMaxMessage && pending_.size() - at_ - 4 >= length;
  }

  // The message's body, valid until the next call.
  std::optional<std::string_view> Next() {
    while (true) {
      if (pending_.size() - at_ >= 4) {
        uint32_t length;
        std::memcpy(&length, pending_.data() + at_, 4);
        if (length > kMaxMessage) return std::nullopt;
        if (pending_.size() - at_ - 4 >= length) {
          std::string_view body(pending_.data() + at_ + 4, length);
          at_ += 4 + static_cast<size_t>(length);
          return body;
        }
      }
      pending_.erase(0, at_);
      at_ = 0;
      char buffer[65536];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
  size_t at_ = 0;
};

void AppendAnswer(std::string& batch, uint8_t type, uint32_t index, const ScanOutcome& outcome) {
  const std::string& text = outcome.kind == ScanOutcome::kFound ? outcome.wormName : outcome.error;
  const size_t length = std::min<size_t>(text.size(), kMaxMessage);
  AnswerHead head{};
  head.type = type;
  head.kind = outcome.kind;
  head.typeLetter = outcome.typeLetter;
  head.index = index;
  head.wormId = outcome.wormId;
  head.textLength = static_cast<uint32_t>(length);
  head.size = outcome.size;
  batch.append(reinterpret_cast<const char*>(&head), sizeof head);
  batch.append(text, 0, length);
}

// Which task a worker is scanning, in memory it shares with the parent: its
// answers go in batches, so when it dies the parent learns from here which
// file it died on (task index + 1; 0 between files).
using ProgressSlot = std::atomic<uint64_t>;

// The worker's life: answer tasks with the engine the command started (its
// copy is the worker's own) until the pipe closes.
void WorkerLoop(EngineSession& session, const ScanWants& wants, int tasks, int answers, ProgressSlot& progress) {
  MessageReader reader(tasks);
  std::string batch;
  size_t batched = 0;
  // The paths are joined into the same strings file after file.
  std::string hostPrefix, enginePrefix, displayPrefix;
  std::string hostPath, enginePath, display;
  while (std::optional<std::string_view> task = reader.Next()) {
    Reader fields{*task};
    const uint8_t type = fields.U8();
    if (type == kTaskFolder) {
      hostPrefix.assign(fields.String());
      enginePrefix.assign(fields.String());
      displayPrefix.assign(fields.String());
      if (!fields.ok) break;
      continue;
    }
    if (type != kTaskFile) break;
    const uint32_t index = fields.U32();
    const uint8_t parts = fields.U8();
    const std::string_view host = fields.String();
    const std::string_view engine = (parts & kEngineDiffers) != 0 ? fields.String() : host;
    const std::string_view shown = (parts & kDisplayDiffers) != 0 ? fields.String() : host;
    if (!fields.ok) break;
    Join(hostPath, hostPrefix, host);
    Join(enginePath, enginePrefix, engine);
    Join(display, displayPrefix, shown);
    progress.store(uint64_t{index} + 1);
    ScanOutcome outcome = session.Scan(enginePath, display, hostPath, wants);
    progress.store(0);
    AppendAnswer(batch, kAnswerResult, index, outcome);
    // Sent before waiting for more tasks, which come only for answers.
    if (++batched < kAnswerBatch && reader.HasMessage()) continue;
    if (!WriteAll(answers, batch)) break;
    batch.clear();
    batched = 0;
  }
  if (!batch.empty()) WriteAll(answers, batch);
}

// A worker leaves by _exit once its last answers are written, without
// stopping its engine or closing the image: a scan changes nothing, so it
// has nothing to write or let go of that its exit does not end, and what it
// shares with the command (the image's open databases among them) must be
// left as the command holds it. The stdio buffers and static objects are the
// command's too.
[[noreturn]] void WorkerMain(EngineSession& session, const ScanWants& wants, int tasks,
                             int answers, ProgressSlot& progress) {
  // A worker ends on a signal as any process does; only the command itself
  // stops cleanly.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
  WorkerLoop(session, wants, tasks, answers, progress);
  _exit(0);
}

// A piece of a batch's text.
struct Span {
  uint32_t at = 0;
  uint32_t length = 0;
};

// Files the walk hands over at a time, with their outcomes once known. A
// file's paths are its folder's prefixes followed by its own parts, all kept
// in one text; batches are filled again once delivered, so the parent
// allocates nothing per file.
struct WalkBatch {
  struct Folder {
    uint64_t serial;  // told to a worker once before its files
    Span host, engine, display;
  };
  struct File {
    uint32_t folder = 0;  // in folders
    Span host, engine, display;
    bool scan = false;   // a task for a worker (else its outcome is an error known at once)
    bool known = false;  // the outcome below is set
    ScanOutcome::Kind kind = ScanOutcome::kOk;
    char typeLetter = 0;
    int32_t wormId = -1;
    uint64_t size = 0;
    std::string text;  // the worm's name or the error
  };
  std::string text;
  std::vector<Folder> folders;
  std::vector<File> files;

  std::string_view View(Span span) const { return std::string_view(text.data() + span.at, span.length); }
  Span Put(std::string_view part) {
    Span span{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(part.size())};
    text += part;
    return span;
  }
  void Clear() {
    text.clear();
    folders.clear();
    files.clear();
  }
};

constexpr uint64_t kNoFolder = UINT64_MAX;

struct Worker {
  ProgressSlot* progress = nullptr;
  pid_t pid = -1;
  int tasks = -1;    // parent writes
  int answers = -1;  // parent reads
  uint64_t folder = kNoFolder;  // the folder whose prefixes it was told last
  std::string pending;          // answer bytes read but not yet a whole answer
  struct Task {
    size_t index;
    size_t bytes;
  };
  std::deque<Task> inFlight;  // in the order sent
  size_t bytesInFlight = 0;
};

class Pool {
 public:
  Pool(EngineSession& session, const ScanImage& image, const ScanWants& wants, const Deliver& deliver,
       EndingWorkers& ending)
      : session_(session), image_(image), wants_(wants), deliver_(deliver), ending_(ending) {}

  uint64_t Run(unsigned workerCount, const WalkFiles& walk);

 private:
  class WalkSink;

  // Waits until the walk has ended or found work for every worker; how many
  // workers the files found need.
  unsigned WalkBeforeForks(unsigned workerCount);
  bool Spawn(Worker& worker);
  void Close(Worker& worker);
  void Feed(Worker& worker);
  void Receive(Worker& worker);
  bool TakeAnswers(Worker& worker, std::string_view answers, size_t& used);
  void Lost(Worker& worker);
  void Fail(size_t index, std::string why);
  void Flush();
  void TakeWalked();
  // The first file at or after index that is a task, or walkedFiles_.
  size_t NextTask(size_t index);
  bool TasksLeft() { return !retry_.empty() || NextTask(nextTask_) < walkedFiles_; }
  // Every batch but the walk's last holds kWalkBatch files, so an index
  // finds its batch by division.
  WalkBatch& BatchOf(size_t index) { return *batches_[(index - firstIndex_) / kWalkBatch]; }
  WalkBatch::File& FileAt(size_t index) { return BatchOf(index).files[(index - firstIndex_) % kWalkBatch]; }

  EngineSession& session_;  // started here, beside the walk's first folder, for every worker
  const ScanImage& image_;
  ScanWants wants_;
  const Deliver& deliver_;
  EndingWorkers& ending_;  // workers told to end, waited for by the caller
  // Batches from the one holding the first file not yet delivered on.
  std::deque<std::unique_ptr<WalkBatch>> batches_;
  size_t firstIndex_ = 0;       // of the front batch's first file
  size_t delivered_ = 0;        // the next file to deliver
  size_t walkedFiles_ = 0;      // files taken from the walk
  size_t nextTask_ = 0;         // the next file not yet sent to a worker
  std::deque<size_t> retry_;    // tasks of lost workers, sent before nextTask_'s
  std::vector<std::unique_ptr<WalkBatch>> spent_;  // delivered, to be handed back to the walk
  ScanOutcome outcome_;  // what is delivered, in strings kept from file to file
  std::string taskBytes_;
  std::vector<Worker::Task> sending_;
  std::vector<Worker> workers_;
  unsigned respawnsLeft_ = 0;

  // The walk runs on its own thread and hands its files over in batches.
  std::mutex walkMutex_;
  std::vector<std::unique_ptr<WalkBatch>> walked_;  // under walkMutex_
  std::vector<std::unique_ptr<WalkBatch>> taken_;
  std::vector<std::unique_ptr<WalkBatch>> free_;    // under walkMutex_: for the walk to fill again
  size_t walkedAhead_ = 0;         // under walkMutex_: files in walked_
  bool walkDone_ = false;          // under walkMutex_
  size_t undelivered_ = 0;         // under walkMutex_: files taken but not yet delivered
  bool walkUnbounded_ = false;     // under walkMutex_: no worker is left until the walk ends
  // Until the workers are forked the walk stops once it has handed over
  // filesBeforeForks_ files: it waits at the gate, holding no lock, while
  // this thread forks.
  size_t filesBeforeForks_ = 0;
  size_t walkHandedOver_ = 0;      // under walkMutex_
  bool walkAtGate_ = false;        // under walkMutex_
  bool forked_ = false;            // under walkMutex_
  std::condition_variable walkGate_;
  std::condition_variable walkRoom_;
  bool walkFinished_ = false;      // seen by the main thread
  std::exception_ptr walkFailure_;
  std::atomic<bool> stopWalk_{false};
  uint64_t directories_ = 0;
  int wake_[2] = {-1, -1};
};

struct WalkStopped {};

// The walk's side: files are appended to the batch being filled, which is
// handed over when full.
class Pool::WalkSink final : public TargetSink {
 public:
  explicit WalkSink(Pool& pool) : pool_(pool), batch_(std::make_unique<WalkBatch>()) {}

  void Folder(std::string_view host, std::string_view engine, std::string_view display) override {
    host_.assign(host);
    engine_.assign(engine);
    display_.assign(display);
    folderInBatch_ = false;
  }

  void File(std::string_view name, std::string_view engineName) override {
    if (pool_.stopWalk_) throw WalkStopped{};
    // A folder's prefixes are kept once in each batch that holds its files.
    if (!folderInBatch_) {
      batch_->folders.push_back({serial_++, batch_->Put(host_), batch_->Put(engine_), batch_->Put(display_)});
      folderInBatch_ = true;
    }
    WalkBatch::File& file = batch_->files.emplace_back();
    file.folder = static_cast<uint32_t>(batch_->folders.size() - 1);
    file.host = file.display = batch_->Put(name);
    file.engine = engineName == name ? file.host : batch_->Put(engineName);
    file.scan = true;
    Added();
  }

  void Whole(const ScanTarget& target) override {
    if (pool_.stopWalk_) throw WalkStopped{};
    // Under a folder of empty prefixes; the walk's folder is told again
    // before its next file.
    batch_->folders.push_back({serial_++, {}, {}, {}});
    folderInBatch_ = false;
    WalkBatch::File& file = batch_->files.emplace_back();
    file.folder = static_cast<uint32_t>(batch_->folders.size() - 1);
    file.host = batch_->Put(target.hostPath);
    file.engine = batch_->Put(target.enginePath);
    file.display = batch_->Put(target.display);
    file.scan = target.error.empty() && !target.enginePath.empty();
    if (!file.scan) {
      file.known = true;
      file.kind = ScanOutcome::kError;
      file.text = target.error.empty() ? "cannot be scanned" : target.error;
    }
    Added();
  }

  // Hands over what is left and says the walk has ended.
  void Finish() { Publish(true); }

 private:
  void Added() {
    if (batch_->files.size() >= kWalkBatch) Publish(false);
  }
  void Publish(bool done);

  Pool& pool_;
  std::unique_ptr<WalkBatch> batch_;
  std::string host_, engine_, display_;  // the current folder's prefixes
  bool folderInBatch_ = false;
  uint64_t serial_ = 0;
};

void Pool::WalkSink::Publish(bool done) {
  std::unique_ptr<WalkBatch> next;
  bool atGate = false;
  {
    std::unique_lock<std::mutex> lock(pool_.walkMutex_);
    pool_.walkRoom_.wait(lock, [&] {
      return pool_.stopWalk_ || pool_.walkUnbounded_ || pool_.walkedAhead_ + pool_.undelivered_ < kMaxWalkAhead;
    });
    if (!batch_->files.empty()) {
      pool_.walkedAhead_ += batch_->files.size();
      pool_.walkHandedOver_ += batch_->files.size();
      pool_.walked_.push_back(std::move(batch_));
    }
    pool_.walkDone_ = done;
    atGate = !done && !pool_.forked_ && pool_.walkHandedOver_ >= pool_.filesBeforeForks_;
    if (!done && !batch_ && !pool_.free_.empty()) {
      next = std::move(pool_.free_.back());
      pool_.free_.pop_back();
    }
  }
  char byte = 1;
  (void)!write(pool_.wake_[1], &byte, 1);  // a full pipe already says "look"
  if (atGate) {
    // Said under the lock the wait lets go of, so the forks begin only once
    // this thread sleeps.
    std::unique_lock<std::mutex> lock(pool_.walkMutex_);
    pool_.walkAtGate_ = true;
    pool_.walkGate_.notify_one();
    pool_.walkRoom_.wait(lock, [&] { return pool_.forked_ || pool_.stopWalk_; });
    pool_.walkAtGate_ = false;
  }
  if (!done && !batch_) {
    batch_ = next ? std::move(next) : std::make_unique<WalkBatch>();
    batch_->Clear();
    folderInBatch_ = false;
  }
}

void Pool::Flush() {
  while (delivered_ < walkedFiles_) {
    WalkBatch& batch = *batches_.front();
    const WalkBatch::File& file = batch.files[delivered_ - firstIndex_];
    if (!file.known) return;
    const WalkBatch::Folder& folder = batch.folders[file.folder];
    outcome_.kind = file.kind;
    outcome_.wormId = file.wormId;
    outcome_.size = file.size;
    outcome_.typeLetter = file.typeLetter;
    outcome_.wormName.clear();
    outcome_.error.clear();
    if (!file.text.empty()) (file.kind == ScanOutcome::kFound ? outcome_.wormName : outcome_.error).assign(file.text);
    deliver_(ShownPath{batch.View(folder.display), batch.View(file.display)}, outcome_);
    ++delivered_;
    if (delivered_ - firstIndex_ == batch.files.size()) {
      firstIndex_ = delivered_;
      spent_.push_back(std::move(batches_.front()));
      batches_.pop_front();
    }
  }
}

void Pool::TakeWalked() {
  {
    std::lock_guard<std::mutex> lock(walkMutex_);
    taken_.swap(walked_);
    walkFinished_ = walkDone_;
    undelivered_ = walkedFiles_ + walkedAhead_ - delivered_;
    walkedAhead_ = 0;
  }
  for (std::unique_ptr<WalkBatch>& batch : taken_) {
    walkedFiles_ += batch->files.size();
    batches_.push_back(std::move(batch));
  }
  taken_.clear();
  Flush();
}

size_t Pool::NextTask(size_t index) {
  // A delivered file is no task any more, and its batch may be gone: errors
  // the walk found are delivered before any worker is forked.
  index = std::max(index, delivered_);
  while (index < walkedFiles_ && !FileAt(index).scan) ++index;
  return index;
}

void Pool::Fail(size_t index, std::string why) {
  WalkBatch::File& file = FileAt(index);
  file.known = true;
  file.kind = ScanOutcome::kError;
  file.typeLetter = 0;
  file.wormId = -1;
  file.size = 0;
  file.text = std::move(why);
}

bool Pool::Spawn(Worker& worker) {
  int toWorker[2];
  int fromWorker[2];
  if (pipe2(toWorker, O_CLOEXEC) != 0) return false;
  if (pipe2(fromWorker, O_CLOEXEC) != 0) {
    close(toWorker[0]);
    close(toWorker[1]);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {toWorker[0], toWorker[1], fromWorker[0], fromWorker[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    // Only its own two ends stay open, so every worker sees its pipe close.
    for (Worker& other : workers_) {
      if (other.tasks >= 0) close(other.tasks);
      if (other.answers >= 0) close(other.answers);
    }
    close(toWorker[1]);
    close(fromWorker[0]);
    WorkerMain(session_, wants_, toWorker[0], fromWorker[1], *worker.progress);
  }
  close(toWorker[0]);
  close(fromWorker[1]);
  ProgressSlot* progress = worker.progress;
  worker = Worker{};
  worker.progress = progress;
  worker.pid = pid;
  worker.tasks = toWorker[1];
  worker.answers = fromWorker[0];
  return true;
}

void Pool::Close(Worker& worker) {
  if (worker.tasks >= 0) close(worker.tasks);
  if (worker.answers >= 0) close(worker.answers);
  worker.tasks = worker.answers = -1;
  if (worker.pid > 0) ending_.Add(worker.pid);
  worker.pid = -1;
}

void Pool::Feed(Worker& worker) {
  if (worker.tasks < 0) return;
  // One write for every task sent now: the parent's system calls stay few.
  // Nothing is taken from the queue until the write has gone through.
  taskBytes_.clear();
  sending_.clear();
  size_t retried = 0;
  size_t cursor = NextTask(nextTask_);
  uint64_t folderTold = worker.folder;
  size_t bytes = worker.bytesInFlight;
  while (worker.inFlight.size() + sending_.size() < kMaxTasksInFlight) {
    const bool fromRetry = retried < retry_.size();
    if (!fromRetry && cursor >= walkedFiles_) break;
    const size_t index = fromRetry ? retry_[retried] : cursor;
    const WalkBatch& batch = BatchOf(index);
    const WalkBatch::File& file = FileAt(index);
    const WalkBatch::Folder& folder = batch.folders[file.folder];
    const size_t start = taskBytes_.size();
    if (folder.serial != folderTold) {
      size_t frame = BeginFrame(taskBytes_);
      taskBytes_ += static_cast<char>(kTaskFolder);
      PutString(taskBytes_, batch.View(folder.host));
      PutString(taskBytes_, batch.View(folder.engine));
      PutString(taskBytes_, batch.View(folder.display));
      EndFrame(taskBytes_, frame);
    }
    const std::string_view host = batch.View(file.host);
    const std::string_view engine = batch.View(file.engine);
    const std::string_view shown = batch.View(file.display);
    const uint8_t parts = (engine != host ? kEngineDiffers : 0) | (shown != host ? kDisplayDiffers : 0);
    size_t frame = BeginFrame(taskBytes_);
    taskBytes_ += static_cast<char>(kTaskFile);
    PutU32(taskBytes_, static_cast<uint32_t>(index));
    taskBytes_ += static_cast<char>(parts);
    PutString(taskBytes_, host);
    if ((parts & kEngineDiffers) != 0) PutString(taskBytes_, engine);
    if ((parts & kDisplayDiffers) != 0) PutString(taskBytes_, shown);
    EndFrame(taskBytes_, frame);
    const size_t size = taskBytes_.size() - start;
    if (worker.inFlight.size() + sending_.size() > 0 && bytes + size > kMaxBytesInFlight) {
      taskBytes_.resize(start);
      break;
    }
    folderTold = folder.serial;
    sending_.push_back({index, size});
    bytes += size;
    if (fromRetry) ++retried;
    else cursor = NextTask(cursor + 1);
  }
  if (sending_.empty() || !WriteAll(worker.tasks, taskBytes_)) return;  // a worker that is gone shows in Receive
  retry_.erase(retry_.begin(), retry_.begin() + static_cast<std::ptrdiff_t>(retried));
  nextTask_ = cursor;
  worker.folder = folderTold;
  for (const Worker::Task& task : sending_) worker.inFlight.push_back(task);
  worker.bytesInFlight = bytes;
}

void Pool::Lost(Worker& worker) {
  int status = 0;
  pid_t pid = worker.pid;
  worker.pid = -1;
  if (worker.tasks >= 0) close(worker.tasks);
  if (worker.answers >= 0) close(worker.answers);
  worker.tasks = worker.answers = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const uint64_t scanning = worker.progress->exchange(0);
  worker.bytesInFlight = 0;
  if (!worker.inFlight.empty()) {
    // The file it was scanning is the one it died on; the tasks before it
    // (scanned, their answers lost with it) and after it go back to the
    // queue, in order.
    std::optional<size_t> culprit;
    for (const Worker::Task& task : worker.inFlight)
      if (scanning == uint64_t{task.index} + 1) culprit = task.index;
    for (auto it = worker.inFlight.rbegin(); it != worker.inFlight.rend(); ++it)
      if (it->index != culprit) retry_.push_front(it->index);
    worker.inFlight.clear();
    if (culprit) {
      Fail(*culprit, WIFSIGNALED(status) ? "the scanning process died on this file (signal " +
                                               std::to_string(WTERMSIG(status)) + ")"
                                         : "the scanning process ended on this file");
    }
  }
  // Answers taken before the loss are delivered now: no later answer may
  // come to do it.
  Flush();
}

// Takes the whole answers at the front of the bytes; false when the worker
// was lost over them.
bool Pool::TakeAnswers(Worker& worker, std::string_view answers, size_t& used) {
  used = 0;
  while (answers.size() - used >= sizeof(AnswerHead)) {
    AnswerHead head;
    std::memcpy(&head, answers.data() + used, sizeof head);
    if (head.textLength > kMaxMessage) {
      Lost(worker);
      return false;
    }
    if (answers.size() - used - sizeof head < head.textLength) break;
    const std::string_view text = answers.substr(used + sizeof head, head.textLength);
    used += sizeof head + head.textLength;
    if (head.type == kAnswerResult && !worker.inFlight.empty() && worker.inFlight.front().index == head.index &&
               head.index < walkedFiles_ && head.kind <= ScanOutcome::kSkipped) {
      worker.bytesInFlight -= worker.inFlight.front().bytes;
      worker.inFlight.pop_front();
      WalkBatch::File& file = FileAt(head.index);
      file.known = true;
      file.kind = static_cast<ScanOutcome::Kind>(head.kind);
      file.typeLetter = head.typeLetter;
      file.wormId = head.wormId;
      file.size = head.size;
      if (!text.empty()) file.text.assign(text);  // a fresh file's text is empty
    } else {
      Lost(worker);  // out of order: the worker is not trustworthy any more
      return false;
    }
  }
  return true;
}

void Pool::Receive(Worker& worker) {
  char buffer[16384];
  ssize_t n = read(worker.answers, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    Lost(worker);
    return;
  }
  // Answers are read where they lie; only a piece of one is kept for the
  // next read.
  size_t used = 0;
  if (worker.pending.empty()) {
    const std::string_view got(buffer, static_cast<size_t>(n));
    if (!TakeAnswers(worker, got, used)) return;
    worker.pending.assign(got.substr(used));
  } else {
    worker.pending.append(buffer, static_cast<size_t>(n));
    if (!TakeAnswers(worker, worker.pending, used)) return;
    worker.pending.erase(0, used);
  }
  Flush();
}

unsigned Pool::WalkBeforeForks(unsigned workerCount) {
  while (true) {
    if (g_scanInterrupted) throw CommandError{"interrupted; the scan was stopped"};
    pollfd wake{wake_[0], POLLIN, 0};
    int ready = poll(&wake, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw CommandError{std::string("waiting for the walk failed: ") + std::strerror(errno)};
    char drain[256];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    TakeWalked();
    if (walkFinished_) break;
    if (walkedFiles_ >= filesBeforeForks_) {
      std::unique_lock<std::mutex> lock(walkMutex_);
      walkGate_.wait(lock, [&] { return walkAtGate_; });
      return workerCount;
    }
  }
  size_t tasks = 0;
  for (size_t index = NextTask(delivered_); index < walkedFiles_; index = NextTask(index + 1)) ++tasks;
  return static_cast<unsigned>(std::min<size_t>(workerCount, (tasks + kFilesPerWorker - 1) / kFilesPerWorker));
}

uint64_t Pool::Run(unsigned workerCount, const WalkFiles& walk) {
  workers_.resize(workerCount);
  const size_t progressBytes = workerCount * sizeof(ProgressSlot);
  void* shared = mmap(nullptr, progressBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw CommandError{std::string("cannot set up the workers: ") + std::strerror(errno)};
  for (unsigned i = 0; i < workerCount; ++i) workers_[i].progress = new (static_cast<ProgressSlot*>(shared) + i) ProgressSlot(0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);  // a dead worker's pipe must not kill the command
  std::thread walker;
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(walkMutex_);
      stopWalk_ = true;
    }
    walkRoom_.notify_one();
    if (walker.joinable()) walker.join();
    // Every worker is told first, so they wind down side by side while the
    // command goes on to write its results.
    for (Worker& worker : workers_) {
      if (worker.tasks >= 0) close(worker.tasks);
      worker.tasks = -1;
    }
    for (Worker& worker : workers_) Close(worker);
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    sigaction(SIGPIPE, &previous, nullptr);
    munmap(shared, progressBytes);
  };
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string why = std::strerror(errno);
    finish();
    throw CommandError{"cannot set up the walk: " + why};
  }
  // The walk goes first, so that no worker is forked for files that are not
  // there, and this thread starts the engine meanwhile, once for every worker
  // (each forked worker inherits it started). The walk waits at its gate
  // while the workers are forked (a child of a process whose other thread
  // runs could inherit a lock that thread holds), then runs on beside them.
  filesBeforeForks_ = std::min(size_t{workerCount} * kFilesPerWorker, kMaxWalkAhead / 2);
  walker = std::thread([this, &walk] {
    WalkSink sink(*this);
    try {
      walk(sink);
    } catch (const WalkStopped&) {
    } catch (...) {
      std::lock_guard<std::mutex> lock(walkMutex_);
      walkFailure_ = std::current_exception();
    }
    directories_ = sink.directories;
    sink.Finish();
  });
  unsigned needed = 0;
  try {
    // Nothing is delivered before the engine has started, so a refused
    // database is all a scan says, as with one worker.
    std::string error;
    if (!session_.started() && !session_.Start(image_, error)) throw CommandError{error};
    needed = WalkBeforeForks(workerCount);
  } catch (...) {
    finish();
    throw;
  }
  // Joined at once, so that no fork happens beside another thread.
  if (walkFinished_ && walker.joinable()) walker.join();
  // A worker that dies is replaced, but a file that kills every worker must
  // not make the pool fork without end.
  respawnsLeft_ = needed * 2 + 8;
  workers_.resize(needed);
  for (Worker& worker : workers_) {
    if (!Spawn(worker)) {
      std::string why = std::strerror(errno);
      finish();
      throw CommandError{"cannot start a worker process: " + why + " (try a smaller -j)"};
    }
    Feed(worker);  // it scans while the next ones are forked
  }
  {
    std::lock_guard<std::mutex> lock(walkMutex_);
    forked_ = true;
  }
  walkRoom_.notify_one();

  while (!walkFinished_ || delivered_ < walkedFiles_) {
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    if (!walkFinished_) fds.push_back({wake_[0], POLLIN, 0});
    for (Worker& worker : workers_) {
      // No fork while the walk's thread runs (see above).
      if (worker.pid < 0 && walkFinished_ && TasksLeft() && respawnsLeft_ > 0) {
        --respawnsLeft_;
        if (!Spawn(worker)) worker.pid = -1;
      }
      if (worker.pid < 0) continue;
      Feed(worker);
      fds.push_back({worker.answers, POLLIN, 0});
      polled.push_back(&worker);
    }
    if (polled.empty() && !walkFinished_) {
      // Workers are replaced only once the walk has ended: it must not wait
      // for results no worker is left to give.
      {
        std::lock_guard<std::mutex> lock(walkMutex_);
        walkUnbounded_ = true;
      }
      walkRoom_.notify_one();
    }
    if (polled.empty() && walkFinished_) {
      // No worker left to ask: what remains is reported, not lost.
      for (size_t index : retry_) Fail(index, "not scanned: the scanning processes kept dying");
      retry_.clear();
      for (size_t index = NextTask(nextTask_); index < walkedFiles_; index = NextTask(index + 1))
        Fail(index, "not scanned: the scanning processes kept dying");
      nextTask_ = walkedFiles_;
      Flush();
      break;
    }
    if (g_scanInterrupted) {
      finish();
      throw CommandError{"interrupted; the scan was stopped"};
    }
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      finish();
      throw CommandError{"waiting for the worker processes failed: " + why};
    }
    size_t first = 0;
    if (!walkFinished_) {
      first = 1;
      if (fds[0].revents != 0) {
        char drain[256];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
        TakeWalked();
        // Joined at once, so that a later fork (a worker replaced) never
        // happens beside another thread.
        if (walkFinished_ && walker.joinable()) walker.join();
      }
    }
    for (size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Receive(*polled[i - first]);
    }
    if (!walkFinished_) {
      // Delivered batches go back to the walk to be filled again.
      {
        std::lock_guard<std::mutex> lock(walkMutex_);
        undelivered_ = walkedFiles_ - delivered_;
        for (std::unique_ptr<WalkBatch>& batch : spent_) free_.push_back(std::move(batch));
      }
      spent_.clear();
      walkRoom_.notify_one();
    } else {
      spent_.clear();
    }
  }
  finish();
  if (walkFailure_) std::rethrow_exception(walkFailure_);
  return directories_;
}

// One worker scans each file as the walk finds it, its paths joined into
// strings kept from file to file.
class OneWorker final : public TargetSink {
 public:
  OneWorker(EngineSession& session, const ScanWants& wants, const Deliver& deliver)
      : session_(session), wants_(wants), deliver_(deliver) {}

  void Folder(std::string_view host, std::string_view engine, std::string_view display) override {
    host_.assign(host);
    engine_.assign(engine);
    display_.assign(display);
  }
  void File(std::string_view name, std::string_view engineName) override {
    Join(target_.hostPath, host_, name);
    Join(target_.enginePath, engine_, engineName);
    Join(target_.display, display_, name);
    target_.error.clear();
    Whole(target_);
  }
  void Whole(const ScanTarget& target) override {
    if (g_scanInterrupted) throw CommandError{"interrupted; the scan was stopped"};
    ScanOutcome outcome;
    if (!target.error.empty() || target.enginePath.empty()) {
      outcome.kind = ScanOutcome::kError;
      outcome.error = target.error.empty() ? "cannot be scanned" : target.error;
    } else {
      outcome = session_.Scan(target.enginePath, target.display, target.hostPath, wants_);
    }
    deliver_(ShownPath{target.display, {}}, outcome);
  }

 private:
  EngineSession& session_;
  ScanWants wants_;
  const Deliver& deliver_;
  std::string host_, engine_, display_;  // the current folder's prefixes
  ScanTarget target_;
};

}  // namespace

EndingWorkers::~EndingWorkers() { Wait(); }

void EndingWorkers::Wait() {
  for (pid_t pid : pids_) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
}

uint64_t ScanTargets(const ScanImage& image, unsigned workers, const ScanWants& wants, const WalkFiles& walk,
                     const Deliver& deliver, EndingWorkers& ending, CleanRun* clean) {
  EngineSession session;
  std::string error;
  const bool forked = workers > 1 && clean == nullptr;
  workers = std::min(workers, kMaxWorkers);
  // With workers, the pool starts the engine beside its walk.
  if (!forked && !session.Start(image, error, clean != nullptr ? &clean->request : nullptr))
    throw CommandError{error};
  if (forked) {
    Pool pool(session, image, wants, deliver, ending);
    return pool.Run(workers, walk);
  }
  if (clean != nullptr) clean->session = session.journalSession();
  OneWorker sink(session, wants, deliver);
  walk(sink);
  if (clean != nullptr) session.Finish(clean->finishError);
  return sink.directories;
}

}  // namespace kv::cli
