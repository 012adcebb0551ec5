// The registry store under the loads the repairs put on it: index-by-index
// enumeration of a wide key, and deleting its subkeys while enumerating
// from the last index down (as the key-tree deletion does).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "registry/handles.h"
#include "registry/store.h"

namespace {

// A registry store in its own fresh temporary folder, so runs share no data and leave nothing
// behind.
struct Scratch {
  std::filesystem::path directory;
  std::unique_ptr<kv::reg::Store> store;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvorn-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable string
    // and not a literal.
    directory = mkdtemp(pattern.data());
    std::string error;
    store = kv::reg::Store::Open(directory / "registry.db", "S-1-5-21-1", error);
  }
  ~Scratch() {
    // The store is let go before its folder is removed, so the database is not deleted from under
    // an open store.
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  void fill(int count) {
    std::string error;
    store->Transact(
        [&] {
          for (int i = 0; i < count; ++i) {
            store->createKey(kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "Wide\\k" + std::to_string(i)), error);
          }
          return true;
        },
        error);
  }
};

void EnumerateWideKey(benchmark::State& state) {
  Scratch scratch;
  scratch.fill(static_cast<int>(state.range(0)));
  uint64_t handle = kv::reg::OpenKeyHandle(kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "Wide"));
  for (auto _ : state) {
    size_t names = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
      // The snapshot is asked for anew at every index, since that repeated lookup is the cost
      // being measured. Summing the name lengths gives a result that DoNotOptimize can keep alive.
      names += kv::reg::HandleSnapshot(handle, *scratch.store)->subkeys[static_cast<size_t>(i)].size();
    }
    benchmark::DoNotOptimize(names);
  }
  kv::reg::CloseKeyHandle(handle);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EnumerateWideKey)->Arg(1000)->Arg(10000);

void DeleteWhileEnumerating(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each run empties the key, so each needs a newly filled store; the filling happens while the
    // clock is paused.
    Scratch scratch;
    scratch.fill(static_cast<int>(state.range(0)));
    uint64_t handle = kv::reg::OpenKeyHandle(kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "Wide"));
    state.ResumeTiming();
    // The index only counts the deletions: with 1000 keys the body runs for 999 down to 0. The
    // name comes from the end of a snapshot taken after the previous deletion, and is copied
    // because that snapshot is a temporary.
    for (int64_t i = state.range(0); i-- > 0;) {
      std::string name = kv::reg::HandleSnapshot(handle, *scratch.store)->subkeys.back();
      scratch.store->deleteKey(kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "Wide\\" + name));
    }
    state.PauseTiming();
    kv::reg::CloseKeyHandle(handle);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DeleteWhileEnumerating)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
