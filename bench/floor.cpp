// floor: the least work any scanner of a folder must do. Walks the folders
// given (or reads a list of paths, one a line, with -l LIST), and for every
// regular file opens it, reads its first 4 KiB and closes it. Prints the
// number of files, the bytes read and the time taken, so the benchmark can
// put a scanner's time beside it.
//
//   floor [-j N] [-e] DIR...        floor [-j N] [-e] -l LIST
//
// -j N: N threads open and read the files while the walk (on its own thread)
//       still finds them: the floor of a scanner with N workers.
// -e:   the two-page floor: a file whose first page holds a PE header with
//       its entry point beyond that page also has the page at the entry
//       point read, as a scanner must to compare the bytes there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPage = 4096;

struct Totals {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> errors{0};
};

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The file offset of the entry point when the first page holds the whole
// PE header and section table, else 0 (nothing more to read).
uint64_t EntryOffset(const unsigned char* page, size_t got) {
  if (got < 64 || page[0] != 'M' || page[1] != 'Z') return 0;
  const uint64_t pe = Le32(page + 60);
  if (pe + 24 + 96 > got || std::memcmp(page + pe, "PE\0\0", 4) != 0) return 0;
  const unsigned count = Le16(page + pe + 6);
  const uint64_t optional = pe + 24;
  const uint32_t rva = Le32(page + optional + 16);
  const uint64_t table = optional + Le16(page + pe + 20);
  for (unsigned i = 0; i < count && table + 40 * (i + 1) <= got; ++i) {
    const unsigned char* section = page + table + 40 * i;
    const uint32_t virtualSize = Le32(section + 8), address = Le32(section + 12);
    const uint32_t rawSize = Le32(section + 16), rawOffset = Le32(section + 20);
    const uint32_t extent = virtualSize > rawSize ? virtualSize : rawSize;
    if (rva >= address && rva - address < extent) return rva - address + (rawOffset & ~0x1FFu);
  }
  return 0;
}

void ReadHead(const char* path, bool entryPage, Totals& totals) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ++totals.errors;
    return;
  }
  unsigned char buffer[kPage];
  ssize_t got = read(fd, buffer, sizeof buffer);
  uint64_t bytes = got > 0 ? static_cast<uint64_t>(got) : 0;
  if (entryPage && got > 0) {
    const uint64_t entry = EntryOffset(buffer, static_cast<size_t>(got));
    if (entry + 16 > kPage) {
      ssize_t more = pread(fd, buffer, sizeof buffer, static_cast<off_t>(entry & ~(kPage - 1)));
      if (more > 0) bytes += static_cast<uint64_t>(more);
    }
  }
  close(fd);
  if (got < 0) {
    ++totals.errors;
    return;
  }
  ++totals.files;
  totals.bytes += bytes;
}

// Paths found by the walk, handed to the reading threads in batches, so
// that the hand-over costs little beside the files' own system calls.
class Queue {
 public:
  static constexpr size_t kBatch = 32;
  void Push(std::string path) {
    pending_.push_back(std::move(path));
    if (pending_.size() >= kBatch) Publish();
  }
  void Close() {
    Publish();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // An empty batch once the walk has ended and every path was taken.
  std::vector<std::string> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return {};
    std::vector<std::string> batch = std::move(batches_.back());
    batches_.pop_back();
    return batch;
  }

 private:
  void Publish() {
    if (pending_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(std::move(pending_));
    }
    pending_.clear();
    ready_.notify_one();
  }
  std::vector<std::string> pending_;  // the walk's own
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::vector<std::string>> batches_;
  bool closed_ = false;
};

// Depth-first, symbolic links not followed, as a scanner's recursive walk.
template <typename Found>
void Walk(const std::string& directory, Totals& totals, const Found& found) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    ++totals.errors;
    return;
  }
  std::vector<std::string> subdirectories;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string path = directory + "/" + entry->d_name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) subdirectories.push_back(std::move(path));
    else if (type == DT_REG) found(std::move(path));
  }
  closedir(dir);
  for (const std::string& sub : subdirectories) Walk(sub, totals, found);
}

int Usage() {
  std::fprintf(stderr, "usage: floor [-j N] [-e] DIR... | floor [-j N] [-e] -l LIST\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  bool entryPage = false;
  const char* list = nullptr;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      if (threads == 0 || threads > 256) return Usage();
    } else if (std::strcmp(argv[i], "-e") == 0) {
      entryPage = true;
    } else if (std::strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
      list = argv[++i];
    } else {
      folders.push_back(argv[i]);
    }
  }
  if ((list == nullptr) == folders.empty()) return Usage();

  Totals totals;
  auto start = std::chrono::steady_clock::now();
  auto walkAll = [&](const auto& found) {
    if (list != nullptr) {
      std::ifstream in(list);
      if (!in) {
        std::fprintf(stderr, "floor: cannot read %s\n", list);
        std::exit(2);
      }
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) found(std::move(line));
    } else {
      for (const std::string& folder : folders) Walk(folder, totals, found);
    }
  };
  if (threads == 1) {
    walkAll([&](std::string path) { ReadHead(path.c_str(), entryPage, totals); });
  } else {
    Queue queue;
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < threads; ++t) {
      readers.emplace_back([&] {
        for (std::vector<std::string> batch = queue.Take(); !batch.empty(); batch = queue.Take())
          for (const std::string& path : batch) ReadHead(path.c_str(), entryPage, totals);
      });
    }
    walkAll([&](std::string path) { queue.Push(std::move(path)); });
    queue.Close();
    for (std::thread& reader : readers) reader.join();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %llu bytes %llu errors %llu seconds %.6f\n",
              static_cast<unsigned long long>(totals.files.load()), static_cast<unsigned long long>(totals.bytes.load()),
              static_cast<unsigned long long>(totals.errors.load()), seconds);
  return totals.errors == 0 ? 0 : 1;
}
