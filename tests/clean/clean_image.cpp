/*
 * Builds the engine context that cleaner tests run on: file access comes from the image host,
 * registry procedures from one companion library and the journal object from another.
 * beginJournal() opens the session whose changes records() lists and undo() puts back, and undo()
 * releases the journal object before it replays. Failures are reported to the running test, so
 * callers check ok() before using the image. FaultyFiles wraps a file access object and makes a
 * chosen call fail; its counters are shared through one global pointer.
 */
#include "clean_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "image/image.h"
#include "kelvorn/companion/journal.h"
#include "kelvorn/companion/registry.h"
#include "repair/journal_calls.h"

namespace kv::test {

CleanImage::CleanImage(const std::function<void(kv::image::Profile&)>& edit) : host_(edit) {
  if (host_.object() == nullptr) return;
  try {
    registryLibrary_ = std::make_unique<CompanionLibrary>("dravello");
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
    return;
  }
  // Looked up by name and copied as one block below, so the order of kRegistryProcedureNames has
  // to match the order of the pointers in context_.registry. The assertion checks only the total
  // size.
  void* procedures[10] = {};
  for (int i = 0; i < 10; ++i) {
    procedures[i] = registryLibrary_->symbol(kRegistryProcedureNames[i]);
    if (procedures[i] == nullptr) {
      ADD_FAILURE() << "registry procedure missing: " << kRegistryProcedureNames[i];
      return;
    }
  }
  static_assert(sizeof procedures == sizeof context_.registry);
  std::memcpy(&context_.registry, procedures, sizeof procedures);
  context_.files = host_.object();
  bindState();
  ok_ = true;
}

CleanImage::~CleanImage() {
  // After undo() the pointer is null, so the object is not destroyed twice.
  if (context_.journal != nullptr && journalLibrary_ != nullptr) {
    auto destroy = journalLibrary_->get<DeleteRMDInfoObjectProc>("DeleteRMDInfoObject");
    if (destroy != nullptr) destroy(context_.journal);
  }
}

// Every cleaner takes the context; nothing engine-wide is left to bind.
void CleanImage::bindState() {}

void CleanImage::beginJournal() {
  journalLibrary_ = std::make_unique<CompanionLibrary>("pumerast");
  auto create = journalLibrary_->get<CreateRMDInfoObjectProc>("CreateRMDInfoObject");
  ASSERT_NE(create, nullptr);
  // A failed ASSERT returns from this function only, and the test goes on. session_ is then not
  // set here, and records() answers with an empty list for session 0.
  ASSERT_NE(create(&context_.journal), 0);
  context_.engineId = kv::engine::kEngineId;
  bindState();
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  ASSERT_NE(journal, nullptr);
  session_ = journal->openSession();
  ASSERT_NE(session_, 0);
}

std::vector<kv::journal::Record> CleanImage::records() {
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  if (journal == nullptr || session_ == 0) return {};
  return journal->records(session_);
}

kv::journal::UndoReport CleanImage::undo(bool force) {
  kv::journal::UndoReport report;
  if (context_.journal == nullptr || journalLibrary_ == nullptr) {
    ADD_FAILURE() << "no journal session to undo";
    return report;
  }
  // The engine's journal object goes first; the undo itself runs on the image's journal, which
  // keeps the records by session number.
  journalLibrary_->get<DeleteRMDInfoObjectProc>("DeleteRMDInfoObject")(context_.journal);
  context_.journal = nullptr;
  context_.engineId = 0;
  bindState();
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  kv::image::Image* image = kv::image::Current();
  if (journal == nullptr || image == nullptr) {
    ADD_FAILURE() << "the image or its journal is gone";
    return report;
  }
  kv::journal::ImageFileAccess files(*image);
  return journal->undo(session_, force, registry_.store(), files);
}

std::vector<std::string> CleanImage::filesStartingWith(const std::string& windowsFolder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened gives an empty list instead of
  // an exception. The paths returned are host paths, not the image's.
  for (const auto& entry : std::filesystem::directory_iterator(files().hostPath(windowsFolder), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

namespace {

struct FaultState {
  FileWrapObject* real = nullptr;
  InjectedFaults faults;
  int renames = 0, writes = 0, removes = 0, closes = 0;
};
// The replaced entries are plain functions without a parameter for state, so they reach it through
// this pointer.
FaultState* g_faults = nullptr;

int32_t FaultyRename(const char* from, const char* to) {
  // Calls are counted from 1: with failRenameAt 2 the first rename goes through and the second
  // fails without touching the file. A 0 matches no call.
  if (++g_faults->renames == g_faults->faults.failRenameAt) return -1;
  return g_faults->real->rename(from, to);
}
int32_t FaultyWrite(int32_t handle, const void* buffer, int32_t count) {
  if (++g_faults->writes == g_faults->faults.failWriteAt) return -1;
  return g_faults->real->write(handle, buffer, count);
}
int32_t FaultyRemove(const char* path) {
  // remove reports failure with 0, unlike the -1 of the other three.
  if (++g_faults->removes == g_faults->faults.failRemoveAt) return 0;
  return g_faults->real->remove(path);
}
int32_t FaultyClose(int32_t handle) {
  const int32_t result = g_faults->real->close(handle);
  // The handle is closed either way: only its report is false.
  if (++g_faults->closes == g_faults->faults.failCloseAt) return -1;
  return result;
}

}  // namespace

FaultyFiles::FaultyFiles(FileWrapObject* real, InjectedFaults faults) {
  // One state serves all instances, so only one may be in use at a time; a new one restarts the
  // counts. Calls not replaced below go straight to the real object's functions.
  static FaultState state;
  state = FaultState{real, faults};
  g_faults = &state;
  object_ = *real;
  object_.rename = FaultyRename;
  object_.write = FaultyWrite;
  object_.remove = FaultyRemove;
  object_.close = FaultyClose;
}

FaultyFiles::~FaultyFiles() { g_faults = nullptr; }

}  // namespace kv::test
