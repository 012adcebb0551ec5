// kelvorn info: starts the engine on an image the way a host does and says
// what it bound: the signature database, and whether the repair journal
// library loads. It changes nothing: the journal library is looked at and
// let go again before the engine starts, since a bound journal would begin a
// session, and the image is closed before the command ends.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "command.h"
#include "image_arguments.h"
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

// The repair journal library of the engine's folder: loaded, its two entry
// points looked up, and unloaded again.
std::string JournalLibraryState(const std::filesystem::path& engineDirectory) {
  const std::filesystem::path library = engineDirectory / "libpumerast.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::string("does not load (") + dlerror() + "): a clean could not be journaled";
  bool complete = dlsym(handle, "CreateRMDInfoObject") != nullptr && dlsym(handle, "DeleteRMDInfoObject") != nullptr;
  dlclose(handle);
  return library.string() + (complete ? " loads (bound by the commands that change the image)"
                                      : " lacks CreateRMDInfoObject or DeleteRMDInfoObject");
}

// Closes the image on every path, so no database is left open.
struct ImageCloser {
  ~ImageCloser() { KvCloseImage(); }
};

void RunInfo(const std::string& given, bool withJournal, int& exitStatus) {
  std::string imageDirectory = kv::cli::RequireImageDirectory(given);
  ImageCloser closer;
  char error[512] = {};
  if (KvOpenImage(imageDirectory.c_str(), error, sizeof error) != 1) {
    throw kv::cli::CommandError{"cannot open the system image " + imageDirectory + ": " + error};
  }
  std::filesystem::path engineDirectory = EngineDirectory();
  const std::filesystem::path database = engineDirectory / kv::sigdb::kDatabaseFileName;
  std::printf("image:           %s\n", imageDirectory.c_str());
  std::printf("engine:          %s\n", (engineDirectory / "libkelvorn.so").c_str());
  if (withJournal) std::printf("journal library: %s\n", JournalLibraryState(engineDirectory).c_str());
  int32_t users = LibInit();
  if (users == 0) {
    std::printf("LibInit:         failed\n");
    throw kv::cli::CommandError{"the engine did not start: check that " +
                                database.string() +
                                " exists and passes `kelvorn sigdb verify`, and that the companion libraries "
                                "lie beside libkelvorn.so"};
  }
  std::printf("LibInit:         %d (initialised)\n", users);
  const std::optional<uint16_t> records = kv::cli::SignatureCount(database);
  const std::optional<uint32_t> matchable = kv::cli::MatchableSignatureCount(database);
  std::printf("signatures:      %ld that can match, of %ld records (%s)\n", matchable ? static_cast<long>(*matchable) : -1L,
              records ? static_cast<long>(*records) : -1L, database.c_str());
  std::printf("LibDeinit:       %d\n", LibDeinit());
  exitStatus = kv::cli::kExitOk;
}

const kv::cli::CommandGroup group("info", [](CLI::App& app, int& exitStatus) {
  auto* info = app.add_subcommand("info", "Start the engine on an image and show what it bound");
  auto imageDirectory = std::make_shared<std::string>();
  auto noJournal = std::make_shared<bool>(false);
  kv::cli::AddImageOption(*info, *imageDirectory, "The system image");
  info->add_flag("--no-journal", *noJournal, "Do not look at the repair journal library");
  info->callback([imageDirectory, noJournal, &exitStatus]() { RunInfo(*imageDirectory, !*noJournal, exitStatus); });
});

}  // namespace
