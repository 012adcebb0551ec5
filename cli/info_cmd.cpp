// kelvorn info: starts the engine on an image the way a host does and says
// what it bound: the signature database and the repair journal.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "command.h"
#include "journal/journal.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/sigdb_format.h"
#include "scan_database.h"

namespace {

std::filesystem::path EngineDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibInit), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path().lexically_normal();
}

void RunInfo(const std::string& imageDirectory, bool withJournal, int& exitStatus) {
  if (!imageDirectory.empty()) {
    char error[512] = {};
    if (KvOpenImage(imageDirectory.c_str(), error, sizeof error) != 1) {
      throw kv::cli::CommandError{std::string(error) + " (make one with `kelvorn image init DIR`)"};
    }
  } else if (std::getenv("KELVORN_IMAGE") == nullptr) {
    throw kv::cli::CommandError{"no image: give --image DIR or set KELVORN_IMAGE"};
  }
  std::filesystem::path engineDirectory = EngineDirectory();
  const std::filesystem::path database = engineDirectory / kv::sigdb::kDatabaseFileName;
  std::printf("engine:          %s\n", (engineDirectory / "libkelvorn.so").c_str());
  // The engine uses the journal only when its host has loaded it.
  if (withJournal && dlopen((engineDirectory / "libpumerast.so").c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::printf("journal library: not loaded (%s)\n", dlerror());
  }
  int32_t users = LibInit();
  if (users == 0) {
    std::printf("LibInit:         failed\n");
    throw kv::cli::CommandError{"the engine did not start: check that " +
                                database.string() +
                                " exists and passes `kelvorn sigdb verify`, and that the companion libraries "
                                "lie beside libkelvorn.so"};
  }
  std::printf("LibInit:         %d (initialised)\n", users);
  const std::optional<uint16_t> count = kv::cli::SignatureCount(database);
  std::printf("signatures:      %ld (%s)\n", count ? static_cast<long>(*count) : -1L, database.c_str());
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  if (journal != nullptr && journal->openSession() != 0) {
    std::printf("repair journal:  bound (session %lld)\n", static_cast<long long>(journal->openSession()));
  } else {
    std::printf("repair journal:  not bound\n");
  }
  std::printf("LibDeinit:       %d\n", LibDeinit());
  exitStatus = kv::cli::kExitOk;
}

const kv::cli::CommandGroup group("info", [](CLI::App& app, int& exitStatus) {
  auto* info = app.add_subcommand("info", "Start the engine on an image and show what it bound");
  auto imageDirectory = std::make_shared<std::string>();
  auto noJournal = std::make_shared<bool>(false);
  info->add_option("--image", *imageDirectory, "The system image (default: KELVORN_IMAGE)");
  info->add_flag("--no-journal", *noJournal, "Start without the repair journal library");
  info->callback([imageDirectory, noJournal, &exitStatus]() { RunInfo(*imageDirectory, !*noJournal, exitStatus); });
});

}  // namespace
