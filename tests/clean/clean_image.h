// A system image with the engine context the cleaners are called with: the
// host kit's file access object and registry procedures, bound as LibInit
// binds them, and on request its repair journal, whose session can be
// undone as `kelvorn journal undo` does. The file access object can be
// swapped for one that fails a chosen call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "fixtures/host_files.h"
#include "fixtures/registry_builder.h"
#include "journal/journal.h"
#include "kelvorn/companion/runtime.h"

namespace kv::test {

class CleanImage {
 public:
  explicit CleanImage(const std::function<void(kv::image::Profile&)>& edit = {});
  ~CleanImage();
  CleanImage(const CleanImage&) = delete;
  CleanImage& operator=(const CleanImage&) = delete;

  bool ok() const { return ok_; }
  ImageBuilder& files() { return host_.image(); }
  RegistryBuilder& registry() { return registry_; }
  const kv::engine::EngineContext& context() const { return context_; }
  FileWrapObject* fileAccess() const { return context_.files; }

  // Binds the journal: a session begins, and changes from now on belong to
  // it.
  void beginJournal();
  // Ends the session and undoes it (force as `kelvorn journal undo --force`).
  kv::journal::UndoReport undo(bool force = false);
  std::vector<kv::journal::Record> records();

  // Host paths of every file of the folder whose name starts with prefix.
  std::vector<std::string> filesStartingWith(const std::string& windowsFolder, const std::string& prefix);

 private:
  void bindState();

  HostFiles host_;
  RegistryBuilder registry_;
  std::unique_ptr<CompanionLibrary> registryLibrary_;
  std::unique_ptr<CompanionLibrary> journalLibrary_;
  kv::engine::EngineContext context_{};
  int64_t session_ = 0;
  bool ok_ = false;
};

// The file access object of the image with one procedure failing: the n-th
// call (from 1) of the rename, write, remove or close answers failure; 0
// fails none. One is active at a time.
struct InjectedFaults {
  int failRenameAt = 0;
  int failWriteAt = 0;
  int failRemoveAt = 0;
  int failCloseAt = 0;
};

class FaultyFiles {
 public:
  FaultyFiles(FileWrapObject* real, InjectedFaults faults);
  ~FaultyFiles();
  FaultyFiles(const FaultyFiles&) = delete;
  FaultyFiles& operator=(const FaultyFiles&) = delete;
  FileWrapObject* object() { return &object_; }

 private:
  FileWrapObject object_{};
};

}  // namespace kv::test
