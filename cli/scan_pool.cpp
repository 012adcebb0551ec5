// One worker in this process, or a pool of forked workers fed through pipes.
#include "scan_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>

#include "command.h"

namespace kv::cli {

namespace {

// Messages are length-prefixed: u32 length, then the body.
// Task body:   u32 index, string engine path, string display, string host path.
// Answer body: u8 type (kAnswerStarted, kAnswerFailed, kAnswerResult),
//              u32 index, u8 kind, i32 WormId, u32 size, u8 letter, string name, string error.
// Strings are u32 length and bytes.
enum : uint8_t { kAnswerStarted = 0, kAnswerFailed = 1, kAnswerResult = 2 };
// A message longer than this is a broken pipe, not a task: paths are short.
constexpr uint32_t kMaxMessage = 1u << 20;

void PutU32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void PutString(std::string& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

struct Reader {
  const std::string& data;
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
  std::string String() {
    uint32_t length = U32();
    if (!ok || length > data.size() || at > data.size() - length) {
      ok = false;
      return {};
    }
    std::string text = data.substr(at, length);
    at += length;
    return text;
  }
};

std::string Frame(const std::string& body) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Messages from a pipe, read in large pieces.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    while (true) {
      if (pending_.size() - at_ >= 4) {
        uint32_t length;
        std::memcpy(&length, pending_.data() + at_, 4);
        if (length > kMaxMessage) return std::nullopt;
        if (pending_.size() - at_ - 4 >= length) {
          std::string body = pending_.substr(at_ + 4, length);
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

std::string AnswerBody(uint8_t type, uint32_t index, const ScanOutcome& outcome) {
  std::string body(1, static_cast<char>(type));
  PutU32(body, index);
  body += static_cast<char>(outcome.kind);
  PutU32(body, static_cast<uint32_t>(outcome.wormId));
  PutU32(body, static_cast<uint32_t>(outcome.size));
  body += outcome.typeLetter;
  PutString(body, outcome.wormName);
  PutString(body, outcome.error);
  return body;
}

// The worker's life: start the engine, answer tasks until the pipe closes.
int WorkerLoop(const std::filesystem::path& imageDirectory, bool wantLetter, uint64_t maxFileSize, int tasks,
               int answers) {
  EngineSession session;
  std::string error;
  if (!session.Start(imageDirectory, error)) {
    ScanOutcome failed;
    failed.error = error;
    WriteAll(answers, Frame(AnswerBody(kAnswerFailed, 0, failed)));
    return 2;
  }
  WriteAll(answers, Frame(AnswerBody(kAnswerStarted, 0, ScanOutcome{})));
  MessageReader reader(tasks);
  while (std::optional<std::string> task = reader.Next()) {
    Reader fields{*task};
    uint32_t index = fields.U32();
    std::string enginePath = fields.String();
    std::string display = fields.String();
    std::string hostPath = fields.String();
    if (!fields.ok) break;
    ScanOutcome outcome = session.Scan(enginePath, display, hostPath, wantLetter, maxFileSize);
    if (!WriteAll(answers, Frame(AnswerBody(kAnswerResult, index, outcome)))) break;
  }
  return 0;
}

// _exit, not exit: the stdio buffers and static objects are the parent's.
[[noreturn]] void WorkerMain(const std::filesystem::path& imageDirectory, bool wantLetter, uint64_t maxFileSize,
                             int tasks, int answers) {
  signal(SIGINT, SIG_DFL);
  _exit(WorkerLoop(imageDirectory, wantLetter, maxFileSize, tasks, answers));
}

struct Worker {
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
  Pool(const std::filesystem::path& imageDirectory, bool wantLetter, uint64_t maxFileSize, const Deliver& deliver)
      : imageDirectory_(imageDirectory), wantLetter_(wantLetter), maxFileSize_(maxFileSize), deliver_(deliver) {}

  void Run(unsigned workerCount, const Collect& collect);

 private:
  bool Spawn(Worker& worker);
  void Close(Worker& worker);
  void Feed(Worker& worker);
  void Receive(Worker& worker);
  void Lost(Worker& worker);
  void Store(size_t index, ScanOutcome outcome);
  void Flush();

  const std::filesystem::path& imageDirectory_;
  const std::vector<ScanTarget>& targets() const { return *targets_; }
  const std::vector<ScanTarget>* targets_ = nullptr;
  bool wantLetter_;
  uint64_t maxFileSize_;
  const Deliver& deliver_;
  std::vector<std::optional<ScanOutcome>> results_;
  size_t nextToDeliver_ = 0;
  std::deque<size_t> queue_;
  std::vector<Worker> workers_;
  std::string startFailure_;
  unsigned respawnsLeft_ = 0;
};

void Pool::Store(size_t index, ScanOutcome outcome) {
  results_[index] = std::move(outcome);
  Flush();
}

void Pool::Flush() {
  while (nextToDeliver_ < results_.size() && results_[nextToDeliver_]) {
    deliver_(nextToDeliver_, *results_[nextToDeliver_]);
    results_[nextToDeliver_].reset();
    ++nextToDeliver_;
  }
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
    WorkerMain(imageDirectory_, wantLetter_, maxFileSize_, toWorker[0], fromWorker[1]);
  }
  close(toWorker[0]);
  close(fromWorker[1]);
  worker = Worker{};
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
    const ScanTarget& target = targets()[index];
    std::string body;
    PutU32(body, static_cast<uint32_t>(index));
    PutString(body, target.enginePath);
    PutString(body, target.display);
    PutString(body, target.hostPath.string());
    std::string message = Frame(body);
    if (inFlight > 0 && bytes + message.size() > kMaxBytesInFlight) break;
    batch += message;
    sent.push_back(index);
    sizes.push_back(message.size());
    ++inFlight;
    bytes += message.size();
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
  if (!worker.inFlight.empty()) {
    // The worker takes its tasks in order: the first one it had not answered
    // is the file it died on. The others go back to the queue.
    ScanOutcome died;
    died.kind = ScanOutcome::kError;
    died.error = WIFSIGNALED(status) ? "the scanning process died on this file (signal " +
                                           std::to_string(WTERMSIG(status)) + ")"
                                     : "the scanning process ended on this file";
    size_t culprit = worker.inFlight.front();
    worker.inFlight.pop_front();
    for (auto it = worker.inFlight.rbegin(); it != worker.inFlight.rend(); ++it) queue_.push_front(*it);
    worker.inFlight.clear();
    Store(culprit, died);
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
  while (worker.pending.size() >= 4) {
    uint32_t length;
    std::memcpy(&length, worker.pending.data(), 4);
    if (length > kMaxMessage) {
      Lost(worker);
      return;
    }
    if (worker.pending.size() - 4 < length) break;
    std::string body = worker.pending.substr(4, length);
    worker.pending.erase(0, 4 + static_cast<size_t>(length));
    Reader reader{body};
    uint8_t type = reader.U8();
    uint32_t index = reader.U32();
    ScanOutcome outcome;
    outcome.kind = static_cast<ScanOutcome::Kind>(reader.U8());
    outcome.wormId = static_cast<int32_t>(reader.U32());
    outcome.size = reader.U32();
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
    } else if (!worker.inFlight.empty() && worker.inFlight.front() == index && index < targets().size() &&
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
}

void Pool::Run(unsigned workerCount, const Collect& collect) {
  // A worker that dies is replaced, but a file that kills every worker must
  // not make the pool fork without end.
  respawnsLeft_ = workerCount * 2 + 8;
  workers_.resize(workerCount);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);  // a dead worker's pipe must not kill the command
  auto finish = [&] {
    for (Worker& worker : workers_) Close(worker);
    sigaction(SIGPIPE, &previous, nullptr);
  };
  // The workers start their engines while this process walks the folders.
  for (Worker& worker : workers_) {
    if (!Spawn(worker)) {
      std::string why = std::strerror(errno);
      finish();
      throw CommandError{"cannot start a worker process: " + why + " (try a smaller -j)"};
    }
  }
  try {
    targets_ = &collect();
  } catch (...) {
    finish();
    throw;
  }
  results_.assign(targets().size(), std::nullopt);

  // Targets that need no engine are known now; they are delivered in order
  // as the scans before them come back.
  for (size_t i = 0; i < targets().size(); ++i) {
    const ScanTarget& target = targets()[i];
    ScanOutcome outcome;
    if (!target.error.empty() || target.enginePath.empty()) {
      outcome.kind = ScanOutcome::kError;
      outcome.error = target.error.empty() ? "cannot be scanned" : target.error;
      results_[i] = outcome;
    } else {
      queue_.push_back(i);
    }
  }
  Flush();

  while (nextToDeliver_ < results_.size()) {
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    for (Worker& worker : workers_) {
      if (worker.pid < 0 && !queue_.empty() && respawnsLeft_ > 0 && startFailure_.empty()) {
        --respawnsLeft_;
        if (!Spawn(worker)) worker.pid = -1;
      }
      if (worker.pid < 0) continue;
      Feed(worker);
      fds.push_back({worker.answers, POLLIN, 0});
      polled.push_back(&worker);
    }
    if (!startFailure_.empty()) break;
    if (fds.empty()) {
      // No worker left to ask: what remains is reported, not lost.
      while (!queue_.empty()) {
        ScanOutcome outcome;
        outcome.kind = ScanOutcome::kError;
        outcome.error = "not scanned: the scanning processes kept dying";
        results_[queue_.front()] = outcome;
        queue_.pop_front();
        Flush();
      }
      break;
    }
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      finish();
      throw CommandError{"waiting for the worker processes failed: " + why};
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Receive(*polled[i]);
    }
  }
  finish();
  if (!startFailure_.empty()) throw CommandError{startFailure_};
}

}  // namespace

void ScanTargets(const std::filesystem::path& imageDirectory, unsigned workers, bool wantLetter,
                 uint64_t maxFileSize, const Collect& collect, const Deliver& deliver) {
  if (workers > 1) {
    Pool pool(imageDirectory, wantLetter, maxFileSize, deliver);
    pool.Run(std::min(workers, kMaxWorkers), collect);
    return;
  }
  EngineSession session;
  std::string error;
  if (!session.Start(imageDirectory, error)) throw CommandError{error};
  const std::vector<ScanTarget>& targets = collect();
  for (size_t i = 0; i < targets.size(); ++i) {
    const ScanTarget& target = targets[i];
    ScanOutcome outcome;
    if (!target.error.empty() || target.enginePath.empty()) {
      outcome.kind = ScanOutcome::kError;
      outcome.error = target.error.empty() ? "cannot be scanned" : target.error;
    } else {
      outcome = session.Scan(target.enginePath, target.display, target.hostPath, wantLetter, maxFileSize);
    }
    deliver(i, outcome);
  }
}

}  // namespace kv::cli
