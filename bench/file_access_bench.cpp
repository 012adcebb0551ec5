// The file access library on the reads a scan makes: a handful of small
// header reads per file (DOS header, PE header, section table, bytes at the
// entry point), through the engine's FileWrapObject and, for comparison,
// one system call per read. Also the cost of resolving a Windows path by its
// exact name, case-blind, and by its short name.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "image/image.h"
#include "image/modules.h"
#include "image/paths.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/companion/file_access.h"

namespace fs = std::filesystem;

namespace {

struct BenchImage {
  fs::path directory;
  FileWrapObject* fw = nullptr;
  std::unique_ptr<kv::image::Image> image;

  BenchImage() {
    char pattern[] = "/tmp/kelvorn-bench-XXXXXX";
    directory = mkdtemp(pattern);
    fs::create_directories(directory / "C" / "WINDOWS" / "system32");
    fs::create_directories(directory / "C" / "Program Files" / "Some Vendor");
    std::string error;
    kv::image::WriteProfile(directory / "image.toml", kv::image::Profile{}, error);
    std::string bytes(256 * 1024, '\0');
    bytes[0] = 'M', bytes[1] = 'Z', bytes[0x3C] = 0x80;
    for (int i = 0; i < 200; ++i)
      std::ofstream(directory / "C" / "Program Files" / "Some Vendor" / ("file" + std::to_string(i) + ".exe"));
    std::ofstream(directory / "C" / "WINDOWS" / "system32" / "sample.exe", std::ios::binary) << bytes;
    KvOpenImage(directory.c_str(), nullptr, 0);
    image = kv::image::Image::Open(directory, error);
    fs::path lib = kv::image::LoadedModulePath("libkvimage.so").parent_path() / "libosmerik.so";
    void* osmerik = dlopen(lib.c_str(), RTLD_NOW);
    auto create = osmerik ? reinterpret_cast<CreateFileWrapObjectProc>(dlsym(osmerik, "CreateFileWrapObject")) : nullptr;
    if (!create || !create(&fw)) std::abort();
  }
  ~BenchImage() {
    KvCloseImage();
    std::error_code ec;
    fs::remove_all(directory, ec);
  }
};

BenchImage& Image() {
  static BenchImage image;
  return image;
}

// The reads of one scan: offset and length.
constexpr struct { int32_t offset, length; } kHeaderReads[] = {
    {0, 64}, {0x3C, 4}, {0x80, 24}, {0x98, 224}, {0x178, 40}, {0x1A0, 40}, {0x1C8, 40}, {0x400, 256}, {0x500, 64},
};

void BM_HeaderReadsThroughFileWrapObject(benchmark::State& state) {
  FileWrapObject* fw = Image().fw;
  char buffer[512];
  for (auto _ : state) {
    int32_t h = fw->open("C:\\WINDOWS\\system32\\sample.exe", kOpenReadOnly, 0);
    for (const auto& read : kHeaderReads) {
      fw->seek(h, read.offset, kSeekSet);
      benchmark::DoNotOptimize(fw->read(h, buffer, read.length));
    }
    fw->close(h);
  }
}
BENCHMARK(BM_HeaderReadsThroughFileWrapObject);

void BM_HeaderReadsOneSystemCallEach(benchmark::State& state) {
  fs::path file = Image().directory / "C" / "WINDOWS" / "system32" / "sample.exe";
  char buffer[512];
  for (auto _ : state) {
    int fd = open(file.c_str(), O_RDONLY);
    for (const auto& read : kHeaderReads) benchmark::DoNotOptimize(pread(fd, buffer, read.length, read.offset));
    close(fd);
  }
}
BENCHMARK(BM_HeaderReadsOneSystemCallEach);

void ResolveBench(benchmark::State& state, const char* path) {
  kv::image::Image& image = *Image().image;
  for (auto _ : state) {
    kv::image::ResolvedPath resolved;
    benchmark::DoNotOptimize(kv::image::ResolvePath(image, path, kv::image::Resolve::kExisting, resolved));
  }
}
BENCHMARK_CAPTURE(ResolveBench, exact, "C:\\Program Files\\Some Vendor\\file100.exe");
BENCHMARK_CAPTURE(ResolveBench, case_blind, "C:\\PROGRAM FILES\\SOME VENDOR\\FILE100.EXE");
BENCHMARK_CAPTURE(ResolveBench, short_names, "C:\\PROGRA~1\\SOMEVE~1\\file100.exe");

}  // namespace

BENCHMARK_MAIN();
