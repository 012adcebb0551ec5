// One worker in this process, or a pool of forked workers fed through pipes.
#include "scan_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

// Messages are length-prefixed: u32 length, then the body.
// Task body:   u32 index, string engine path, string display, string host path.
// Answer body: u8 type (kAnswerStarted, kAnswerFailed, kAnswerResult),
//              u32 index, u8 kind, i32 WormId, u64 size, u8 letter, string name, string error.
// Strings are u32 length and bytes.
enum : uint8_t { kAnswerStarted = 0, kAnswerFailed = 1, kAnswerResult = 2 };

void PutU32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void PutU64(std::string& out, uint64_t value) { out.append(reinterpret_cast<const char*>(&value), 8); }
void PutString(std::string& out, const std::string& text) {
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
  uint64_t U64() {
    uint64_t value = 0;
    if (8 > data.size() || at > data.size() - 8) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, data.data() + at, 8);
    at += 8;
    return value;
  }
  uint8_t U8() {
    if (at >= data.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(data[at++]);
  }
  std::string String() {
    uint32_t length = U32();
    if (!ok || length > data.size() || at > data.size() - length) {
      ok = false;
      return {};
    }
    std::string text(data.substr(at, length));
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
  size_t start = BeginFrame(batch);
  batch += static_cast<char>(type);
  PutU32(batch, index);
  batch += static_cast<char>(outcome.kind);
  PutU32(batch, static_cast<uint32_t>(outcome.wormId));
  PutU64(batch, outcome.size);
  batch += outcome.typeLetter;
  PutString(batch, outcome.wormName);
  PutString(batch, outcome.error);
  EndFrame(batch, start);
}

bool WriteAnswer(int answers, uint8_t type, const ScanOutcome& outcome) {
  std::string message;
  AppendAnswer(message, type, 0, outcome);
  return WriteAll(answers, message);
}

// Which task a worker is scanning, in memory it shares with the parent: its
// answers go in batches, so when it dies the parent learns from here which
// file it died on (task index + 1; 0 between files).
using ProgressSlot = std::atomic<uint64_t>;

// The worker's life: start the engine unless the parent did (its copy is
// the worker's own), answer tasks until the pipe closes.
int WorkerLoop(EngineSession& session, const ScanImage& image, bool wantLetter,
               uint64_t maxFileSize, int tasks, int answers, ProgressSlot& progress) {
  std::string error;
  if (!session.started() && !session.Start(image, error)) {
    ScanOutcome failed;
    failed.error = error;
    WriteAnswer(answers, kAnswerFailed, failed);
    return 2;
  }
  WriteAnswer(answers, kAnswerStarted, ScanOutcome{});
  MessageReader reader(tasks);
  std::string batch;
  size_t batched = 0;
  while (std::optional<std::string_view> task = reader.Next()) {
    Reader fields{*task};
    uint32_t index = fields.U32();
    std::string enginePath = fields.String();
    std::string display = fields.String();
    std::string hostPath = fields.String();
    if (!fields.ok) break;
    progress.store(uint64_t{index} + 1);
    ScanOutcome outcome = session.Scan(enginePath, display, hostPath, wantLetter, maxFileSize);
    progress.store(0);
    AppendAnswer(batch, kAnswerResult, index, outcome);
    // Sent before waiting for more tasks, which come only for answers.
    if (++batched < kAnswerBatch && reader.HasMessage()) continue;
    if (!WriteAll(answers, batch)) break;
    batch.clear();
    batched = 0;
  }
  if (!batch.empty()) WriteAll(answers, batch);
  session.Finish(error);
  return 0;
}

// _exit, not exit: the stdio buffers and static objects are the parent's.
[[noreturn]] void WorkerMain(EngineSession& session, const ScanImage& image, bool wantLetter,
                             uint64_t maxFileSize, int tasks, int answers, ProgressSlot& progress) {
  // A worker ends on a signal as any process does; only the command itself
  // stops cleanly.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
  _exit(WorkerLoop(session, image, wantLetter, maxFileSize, tasks, answers, progress));
}

struct Worker {
  ProgressSlot* progress = nullptr;
  pid_t pid = -1;
  int tasks = -1;    // parent writes
  int answers = -1;  // parent reads
  bool started = false;
  std::string pending;             // answer bytes read but not yet a whole message
  std::deque<size_t> inFlight;     // target indexes, in the order sent
  std::deque<size_t> inFlightBytes;
  size_t bytesInFlight = 0;
};

class Pool {
 public:
  Pool(EngineSession& session, const ScanImage& image, bool wantLetter, uint64_t maxFileSize,
       const Deliver& deliver)
      : session_(session),
        image_(image),
        wantLetter_(wantLetter),
        maxFileSize_(maxFileSize),
        deliver_(deliver) {}

  uint64_t Run(unsigned workerCount, const WalkFiles& walk);

 private:
  bool Spawn(Worker& worker);
  void Close(Worker& worker);
  void Feed(Worker& worker);
  void Receive(Worker& worker);
  void Lost(Worker& worker);
  void Store(size_t index, ScanOutcome outcome);
  void Flush();
  void TakeWalked();
  const ScanTarget& Target(size_t index) const { return targets_[index - delivered_]; }

  EngineSession& session_;  // started here, or started by each worker
  const ScanImage& image_;
  bool wantLetter_;
  uint64_t maxFileSize_;
  const Deliver& deliver_;
  // Targets from the first one not yet delivered on, with their outcomes.
  std::deque<ScanTarget> targets_;
  std::deque<std::optional<ScanOutcome>> results_;
  size_t delivered_ = 0;
  std::deque<size_t> queue_;
  std::vector<Worker> workers_;
  std::string startFailure_;
  unsigned respawnsLeft_ = 0;

  // The walk runs on its own thread and hands its targets over in batches.
  std::mutex walkMutex_;
  std::vector<ScanTarget> walked_;
  bool walkDone_ = false;          // under walkMutex_
  size_t undelivered_ = 0;         // under walkMutex_: targets taken but not yet delivered
  bool walkUnbounded_ = false;     // under walkMutex_: no worker is left until the walk ends
  std::condition_variable walkRoom_;
  bool walkFinished_ = false;      // seen by the main thread
  std::exception_ptr walkFailure_;
  std::atomic<bool> stopWalk_{false};
  uint64_t directories_ = 0;
  int wake_[2] = {-1, -1};
};

struct WalkStopped {};

void Pool::Store(size_t index, ScanOutcome outcome) {
  results_[index - delivered_] = std::move(outcome);
  Flush();
}

void Pool::Flush() {
  while (!results_.empty() && results_.front()) {
    deliver_(targets_.front(), *results_.front());
    targets_.pop_front();
    results_.pop_front();
    ++delivered_;
  }
}

void Pool::TakeWalked() {
  std::vector<ScanTarget> batch;
  {
    std::lock_guard<std::mutex> lock(walkMutex_);
    batch.swap(walked_);
    walkFinished_ = walkDone_;
    undelivered_ = targets_.size() + batch.size();
  }
  for (ScanTarget& target : batch) {
    size_t index = delivered_ + targets_.size();
    std::optional<ScanOutcome> known;
    if (!target.error.empty() || target.enginePath.empty()) {
      ScanOutcome outcome;
      outcome.kind = ScanOutcome::kError;
      outcome.error = target.error.empty() ? "cannot be scanned" : target.error;
      known = outcome;
    } else {
      queue_.push_back(index);
    }
    targets_.push_back(std::move(target));
    results_.push_back(std::move(known));
  }
  Flush();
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
    WorkerMain(session_, image_, wantLetter_, maxFileSize_, toWorker[0], fromWorker[1], *worker.progress);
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
  if (worker.pid > 0) {
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  worker.pid = -1;
}

void Pool::Feed(Worker& worker) {
  if (!worker.started || worker.tasks < 0) return;
  // One write for every task sent now: the parent's system calls stay few.
  std::string batch;
  std::vector<size_t> sent;
  std::vector<size_t> sizes;
  size_t inFlight = worker.inFlight.size();
  size_t bytes = worker.bytesInFlight;
  while (sent.size() < queue_.size() && inFlight < kMaxTasksInFlight) {
    size_t index = queue_[sent.size()];
    const ScanTarget& target = Target(index);
    size_t start = BeginFrame(batch);
    PutU32(batch, static_cast<uint32_t>(index));
    PutString(batch, target.enginePath);
    PutString(batch, target.display);
    PutString(batch, target.hostPath);
    EndFrame(batch, start);
    size_t size = batch.size() - start;
    if (inFlight > 0 && bytes + size > kMaxBytesInFlight) {
      batch.resize(start);
      break;
    }
    sent.push_back(index);
    sizes.push_back(size);
    ++inFlight;
    bytes += size;
  }
  if (sent.empty() || !WriteAll(worker.tasks, batch)) return;  // a worker that is gone shows in Receive
  for (size_t i = 0; i < sent.size(); ++i) {
    queue_.pop_front();
    worker.inFlight.push_back(sent[i]);
    worker.inFlightBytes.push_back(sizes[i]);
    worker.bytesInFlight += sizes[i];
  }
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
  worker.inFlightBytes.clear();
  if (!worker.inFlight.empty()) {
    // The file it was scanning is the one it died on; the tasks before it
    // (scanned, their answers lost with it) and after it go back to the
    // queue, in order.
    std::optional<size_t> culprit;
    for (size_t index : worker.inFlight)
      if (scanning == uint64_t{index} + 1) culprit = index;
    for (auto it = worker.inFlight.rbegin(); it != worker.inFlight.rend(); ++it)
      if (*it != culprit) queue_.push_front(*it);
    worker.inFlight.clear();
    if (culprit) {
      ScanOutcome died;
      died.kind = ScanOutcome::kError;
      died.error = WIFSIGNALED(status) ? "the scanning process died on this file (signal " +
                                             std::to_string(WTERMSIG(status)) + ")"
                                       : "the scanning process ended on this file";
      Store(*culprit, died);
    }
  }
}

void Pool::Receive(Worker& worker) {
  char buffer[16384];
  ssize_t n = read(worker.answers, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    Lost(worker);
    return;
  }
  worker.pending.append(buffer, static_cast<size_t>(n));
  // Whole messages are taken from the front, and dropped from it at the end.
  size_t at = 0;
  while (worker.pending.size() - at >= 4) {
    uint32_t length;
    std::memcpy(&length, worker.pending.data() + at, 4);
    if (length > kMaxMessage) {
      Lost(worker);
      return;
    }
    if (worker.pending.size() - at - 4 < length) break;
    Reader reader{std::string_view(worker.pending).substr(at + 4, length)};
    at += 4 + static_cast<size_t>(length);
    uint8_t type = reader.U8();
    uint32_t index = reader.U32();
    ScanOutcome outcome;
    outcome.kind = static_cast<ScanOutcome::Kind>(reader.U8());
    outcome.wormId = static_cast<int32_t>(reader.U32());
    outcome.size = reader.U64();
    outcome.typeLetter = static_cast<char>(reader.U8());
    outcome.wormName = reader.String();
    outcome.error = reader.String();
    if (!reader.ok) {
      Lost(worker);
      return;
    }
    if (type == kAnswerStarted) {
      worker.started = true;
    } else if (type == kAnswerFailed) {
      startFailure_ = outcome.error;
    } else if (!worker.inFlight.empty() && worker.inFlight.front() == index && index < (delivered_ + targets_.size()) &&
               outcome.kind <= ScanOutcome::kSkipped) {
      worker.inFlight.pop_front();
      worker.bytesInFlight -= worker.inFlightBytes.front();
      worker.inFlightBytes.pop_front();
      Store(index, std::move(outcome));
    } else {
      Lost(worker);  // out of order: the worker is not trustworthy any more
      return;
    }
  }
  worker.pending.erase(0, at);
}

uint64_t Pool::Run(unsigned workerCount, const WalkFiles& walk) {
  // A worker that dies is replaced, but a file that kills every worker must
  // not make the pool fork without end.
  respawnsLeft_ = workerCount * 2 + 8;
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
    // Every worker is told first, so they wind down side by side.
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
  // Forked before the walk starts its thread: a child of a threaded process
  // could inherit a lock that thread holds.
  for (Worker& worker : workers_) {
    if (!Spawn(worker)) {
      std::string why = std::strerror(errno);
      finish();
      throw CommandError{"cannot start a worker process: " + why + " (try a smaller -j)"};
    }
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string why = std::strerror(errno);
    finish();
    throw CommandError{"cannot set up the walk: " + why};
  }
  // The workers scan while the folders are still being walked.
  walker = std::thread([this, &walk] {
    std::vector<ScanTarget> batch;
    auto publish = [&](bool done) {
      {
        std::unique_lock<std::mutex> lock(walkMutex_);
        walkRoom_.wait(lock, [&] {
          return stopWalk_ || walkUnbounded_ || walked_.size() + undelivered_ < kMaxWalkAhead;
        });
        for (ScanTarget& target : batch) walked_.push_back(std::move(target));
        walkDone_ = done;
      }
      batch.clear();
      char byte = 1;
      (void)!write(wake_[1], &byte, 1);  // a full pipe already says "look"
    };
    TargetSink sink;
    sink.add = [&](ScanTarget&& target) {
      if (stopWalk_) throw WalkStopped{};
      batch.push_back(std::move(target));
      if (batch.size() >= kWalkBatch) publish(false);
    };
    try {
      walk(sink);
    } catch (const WalkStopped&) {
    } catch (...) {
      std::lock_guard<std::mutex> lock(walkMutex_);
      walkFailure_ = std::current_exception();
    }
    directories_ = sink.directories;
    publish(true);
  });

  while (!walkFinished_ || !results_.empty()) {
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    if (!walkFinished_) fds.push_back({wake_[0], POLLIN, 0});
    for (Worker& worker : workers_) {
      // No fork while the walk's thread runs (see above).
      if (worker.pid < 0 && walkFinished_ && !queue_.empty() && respawnsLeft_ > 0 && startFailure_.empty()) {
        --respawnsLeft_;
        if (!Spawn(worker)) worker.pid = -1;
      }
      if (worker.pid < 0) continue;
      Feed(worker);
      fds.push_back({worker.answers, POLLIN, 0});
      polled.push_back(&worker);
    }
    if (!startFailure_.empty()) break;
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
      while (!queue_.empty()) {
        ScanOutcome outcome;
        outcome.kind = ScanOutcome::kError;
        outcome.error = "not scanned: the scanning processes kept dying";
        size_t index = queue_.front();
        queue_.pop_front();
        Store(index, outcome);
      }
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
      {
        std::lock_guard<std::mutex> lock(walkMutex_);
        undelivered_ = targets_.size();
      }
      walkRoom_.notify_one();
    }
  }
  finish();
  if (walkFailure_) std::rethrow_exception(walkFailure_);
  if (!startFailure_.empty()) throw CommandError{startFailure_};
  return directories_;
}

// Whether the engine is started here, before the workers are forked, so
// that they inherit its signatures: one start instead of one per worker.
// With a CPU to spare for each worker, their own starts run beside the
// walk, which is sooner.
bool StartBeforeForks(unsigned workers) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return true;
  return static_cast<unsigned>(CPU_COUNT(&cpus)) <= workers;
}

}  // namespace

uint64_t ScanTargets(const ScanImage& image, unsigned workers, bool wantLetter,
                     uint64_t maxFileSize, const WalkFiles& walk, const Deliver& deliver, CleanRun* clean) {
  EngineSession session;
  std::string error;
  const bool forked = workers > 1 && clean == nullptr;
  workers = std::min(workers, kMaxWorkers);
  if ((!forked || StartBeforeForks(workers)) &&
      !session.Start(image, error, clean != nullptr ? &clean->request : nullptr))
    throw CommandError{error};
  if (forked) {
    Pool pool(session, image, wantLetter, maxFileSize, deliver);
    return pool.Run(workers, walk);
  }
  if (clean != nullptr) clean->session = session.journalSession();
  // One worker scans each file as the walk finds it.
  TargetSink sink;
  sink.add = [&](ScanTarget&& target) {
    if (g_scanInterrupted) throw CommandError{"interrupted; the scan was stopped"};
    ScanOutcome outcome;
    if (!target.error.empty() || target.enginePath.empty()) {
      outcome.kind = ScanOutcome::kError;
      outcome.error = target.error.empty() ? "cannot be scanned" : target.error;
    } else {
      outcome = session.Scan(target.enginePath, target.display, target.hostPath, wantLetter, maxFileSize);
    }
    deliver(target, outcome);
  };
  walk(sink);
  if (clean != nullptr) session.Finish(clean->finishError);
  return sink.directories;
}

}  // namespace kv::cli
