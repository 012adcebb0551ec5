// floor: the least work any scanner of a folder must do. Walks the folders
// given (or reads a list of paths, one a line, with -l LIST), and for every
// regular file opens it, reads its first 4 KiB and closes it. Prints the
// number of files, the bytes read and the time taken, so the benchmark can
// put a scanner's time beside it.
//
//   floor DIR...        floor -l LIST
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
};

void ReadHead(const char* path, Totals& totals) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ++totals.errors;
    return;
  }
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got < 0) {
    ++totals.errors;
    return;
  }
  ++totals.files;
  totals.bytes += static_cast<uint64_t>(got);
}

// Depth-first, symbolic links not followed, as a scanner's recursive walk.
void Walk(const std::string& directory, Totals& totals) {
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
    else if (type == DT_REG) ReadHead(path.c_str(), totals);
  }
  closedir(dir);
  for (const std::string& sub : subdirectories) Walk(sub, totals);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor DIR... | floor -l LIST\n");
    return 2;
  }
  Totals totals;
  auto start = std::chrono::steady_clock::now();
  if (std::strcmp(argv[1], "-l") == 0) {
    if (argc != 3) {
      std::fprintf(stderr, "usage: floor -l LIST\n");
      return 2;
    }
    std::ifstream list(argv[2]);
    if (!list) {
      std::fprintf(stderr, "floor: cannot read %s\n", argv[2]);
      return 2;
    }
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) ReadHead(line.c_str(), totals);
    }
  } else {
    for (int i = 1; i < argc; ++i) Walk(argv[i], totals);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %llu bytes %llu errors %llu seconds %.6f\n",
              static_cast<unsigned long long>(totals.files), static_cast<unsigned long long>(totals.bytes),
              static_cast<unsigned long long>(totals.errors), seconds);
  return totals.errors == 0 ? 0 : 1;
}
