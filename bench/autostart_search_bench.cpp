// The services search of the startup-reference removal over a wide Services
// key: every entry's ImagePath is read, resolved against the image's files
// (several existence probes for a command line with arguments) and compared.
// Nothing matches, so each run walks the whole key, as most cleans do.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/context.h"
#include "image/image.h"
#include "kelvorn/hostkit.h"
#include "registry/store.h"
#include "repair/autostart.h"

namespace {

// The companions lie in lib/ beside the bin/ folder of this executable.
std::filesystem::path LibraryDirectory() {
  if (const char* fromEnvironment = std::getenv("KELVORN_LIB_DIR"); fromEnvironment && *fromEnvironment) {
    return fromEnvironment;
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib";
}

struct ServicesImage {
  std::filesystem::path directory;
  kv::engine::EngineContext context{};
  bool ok = false;

  explicit ServicesImage(int services) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvorn-bench-XXXXXX").string();
    directory = mkdtemp(pattern.data());
    std::filesystem::create_directories(directory / "C" / "WINDOWS" / "system32");
    std::string error;
    kv::image::Profile profile;
    if (!kv::image::WriteProfile(directory / "image.toml", profile, error)) return;
    char openError[256] = "";
    if (KvOpenImage(directory.c_str(), openError, sizeof openError) != 1) return;

    void* registry = dlopen((LibraryDirectory() / "libdravello.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (registry == nullptr) return;
    void* procedures[10] = {};
    for (int i = 0; i < 10; ++i) {
      procedures[i] = dlsym(registry, kRegistryProcedureNames[i]);
      if (procedures[i] == nullptr) return;
    }
    std::memcpy(&context.registry, procedures, sizeof procedures);

    kv::reg::Store* store = kv::reg::CurrentStore();
    if (store == nullptr) return;
    ok = store->Transact(
        [&] {
          for (int i = 0; i < services; ++i) {
            auto key = kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine,
                                            "SYSTEM\\CurrentControlSet\\Services\\svc" + std::to_string(i));
            std::string command = "C:\\WINDOWS\\system32\\svc" + std::to_string(i) + ".exe -k netsvcs -p";
            if (!store->setValue(key, kv::reg::Value{"ImagePath", 2, kv::reg::TextData(command)}, error)) {
              return false;
            }
          }
          return true;
        },
        error);
  }
  ~ServicesImage() {
    KvCloseImage();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

void ServicesSearchWithoutMatch(benchmark::State& state) {
  ServicesImage image(static_cast<int>(state.range(0)));
  if (!image.ok) {
    state.SkipWithError("the image or the registry library could not be set up");
    return;
  }
  for (auto _ : state) kv::repair::RemoveServiceEntries(image.context, "C:\\WINDOWS\\system32\\worm.exe");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ServicesSearchWithoutMatch)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
