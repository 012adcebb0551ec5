/*
 * Loads the companion libraries, fills an engine context with their procedures and gives tests
 * short calls to prepare and inspect the image's registry. The constructor opens the image before
 * it binds anything, and ok() turns true once the file access object and the whole registry table
 * are in place. A journal test sets the registry up, calls beginJournal(), runs the repair, reads
 * records() and may finish with endJournalAndUndo(). The context and the session id carry the
 * state between these calls. Failures are reported to the running test rather than returned.
 */
#include "repair_image.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "engine/context.h"
#include "fixtures/registry_builder.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/journal.h"
#include "kelvorn/companion/registry.h"

namespace kv::test {
namespace {


// A variable that is set but empty counts as unset, so the directory compiled in as
// KELVORN_LIB_DIR is used in both cases.
std::string LibraryDirectory() {
  const char* fromEnvironment = std::getenv("KELVORN_LIB_DIR");
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : KELVORN_LIB_DIR;
}

// RTLD_NOW resolves the library's functions at load, so a missing dependency shows up here and not
// in the middle of a repair. The failure is not fatal and null is returned, so callers must check
// the result.
void* OpenLibrary(const char* fileName) {
  std::string path = LibraryDirectory() + "/" + fileName;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << path << ": " << dlerror();
  return library;
}

// Text that does not parse fails the test but still yields a default KeyPath, so the calling
// helper runs on instead of dereferencing an empty optional.
kv::reg::KeyPath KeyOf(const std::string& keyText) {
  auto key = kv::reg::KeyPath::Parse(keyText);
  EXPECT_TRUE(key.has_value()) << keyText;
  return key.value_or(kv::reg::KeyPath{});
}

}  // namespace

RepairImage::RepairImage(const std::function<void(kv::image::Profile&)>& edit) {
  // The profile has to be edited before open(). The test for an empty function is needed because
  // calling one throws.
  if (edit) builder_.editProfile(edit);
  builder_.open();
  // A constructor cannot return a status. After a fatal failure it leaves early with ok_ false and
  // the context still empty.
  if (::testing::Test::HasFatalFailure()) return;
  bind();
}

RepairImage::~RepairImage() { unbind(); }

void RepairImage::bind() {
  context_ = kv::engine::EngineContext{};
  fileLibrary_ = OpenLibrary("libosmerik.so");
  registryLibrary_ = OpenLibrary("libdravello.so");
  if (fileLibrary_ == nullptr || registryLibrary_ == nullptr) return;

  auto create = reinterpret_cast<CreateFileWrapObjectProc>(dlsym(fileLibrary_, "CreateFileWrapObject"));
  deleteFiles_ = reinterpret_cast<DeleteFileWrapObjectProc>(dlsym(fileLibrary_, "DeleteFileWrapObject"));
  // The order of the conditions matters: create runs only once the matching delete procedure is
  // known, so no object is made that unbind() could not release.
  if (create == nullptr || deleteFiles_ == nullptr || create(&context_.files) == 0 || context_.files == nullptr) {
    ADD_FAILURE() << "the file access object could not be created";
    return;
  }

  // The table is filled aside and copied only when all ten names are found. If the fourth is
  // missing, the context keeps an all-null registry table, not three usable entries.
  void* procedures[10] = {};
  for (int i = 0; i < 10; ++i) {
    procedures[i] = dlsym(registryLibrary_, kRegistryProcedureNames[i]);
    if (procedures[i] == nullptr) {
      ADD_FAILURE() << "registry procedure missing: " << kRegistryProcedureNames[i];
      return;
    }
  }
  // The copy relies on context_.registry being exactly ten pointers, with its members in the order
  // of kRegistryProcedureNames. The assertion catches a change in size but not a change in order,
  // which would bind procedures to the wrong members.
  static_assert(sizeof procedures == sizeof context_.registry);
  std::memcpy(&context_.registry, procedures, sizeof procedures);
  ok_ = true;
}

// An ASSERT here returns from this function only, so the calling test goes on. session_ then stays
// 0 if the failure came before openSession(), and records() gives an empty list.
void RepairImage::beginJournal() {
  journalLibrary_ = OpenLibrary("libpumerast.so");
  if (journalLibrary_ == nullptr) return;
  auto create = reinterpret_cast<CreateRMDInfoObjectProc>(dlsym(journalLibrary_, "CreateRMDInfoObject"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(create(&context_.journal), 0);
  // The engine id is set together with the journal and cleared with it in endJournalAndUndo().
  context_.engineId = kv::engine::kEngineId;
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  ASSERT_NE(journal, nullptr);
  session_ = journal->openSession();
  ASSERT_NE(session_, 0);
}

std::vector<kv::journal::Record> AskedRecords(int64_t session) {
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  if (journal == nullptr || session == 0) return {};
  std::vector<kv::journal::Record> asked;
  for (kv::journal::Record& record : journal->records(session)) {
    if (!record.byFileWatch) asked.push_back(std::move(record));
  }
  return asked;
}

std::vector<kv::journal::Record> RepairImage::records() { return AskedRecords(session_); }

kv::journal::UndoReport RepairImage::endJournalAndUndo() {
  kv::journal::UndoReport report;
  if (context_.journal == nullptr || journalLibrary_ == nullptr || session_ == 0) {
    ADD_FAILURE() << "no journal session to undo";
    return report;
  }
  auto destroy = reinterpret_cast<DeleteRMDInfoObjectProc>(dlsym(journalLibrary_, "DeleteRMDInfoObject"));
  if (destroy == nullptr) {
    ADD_FAILURE() << "DeleteRMDInfoObject missing";
    return report;
  }
  // The journal object goes first, which ends the session, and only then is the session undone.
  // Clearing the pointer keeps unbind() from deleting the object a second time.
  destroy(context_.journal);
  context_.journal = nullptr;
  context_.engineId = 0;
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  kv::image::Image* current = kv::image::Current();
  if (journal == nullptr || current == nullptr) {
    ADD_FAILURE() << "the image or its journal is gone";
    return report;
  }
  auto files = kv::journal::ImageFileAccess(*current);
  return journal->undo(session_, false, store(), files);
}

std::string RepairImage::exportRegistry() { return RegistryBuilder(store()).exportText(); }

// Runs in the destructor's body, before builder_ is destroyed, so the companions are released
// while the image member still exists. Each object goes back to the delete procedure of the
// library that made it.
void RepairImage::unbind() {
  if (context_.journal != nullptr && journalLibrary_ != nullptr) {
    auto destroy = reinterpret_cast<DeleteRMDInfoObjectProc>(dlsym(journalLibrary_, "DeleteRMDInfoObject"));
    if (destroy != nullptr) destroy(context_.journal);
  }
  if (context_.files != nullptr && deleteFiles_ != nullptr) deleteFiles_(context_.files);
  context_ = kv::engine::EngineContext{};
  // The libraries stay loaded: what they share lives in libkvimage, and the
  // next image binds them again.
}

kv::reg::Store& RepairImage::store() {
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (store == nullptr) {
    ADD_FAILURE() << "the image has no registry store";
    // The function returns a reference, so without a store there is nothing to return and the
    // process ends.
    std::abort();
  }
  return *store;
}

void RepairImage::setText(const std::string& keyText, const std::string& name, const std::string& text,
                          uint32_t type) {
  setRaw(keyText, name, type, kv::reg::TextData(text));
}

void RepairImage::setRaw(const std::string& keyText, const std::string& name, uint32_t type,
                         const std::vector<uint8_t>& data) {
  std::string error;
  kv::reg::Value value{name, type, data};
  EXPECT_TRUE(store().setValue(KeyOf(keyText), value, error)) << keyText << " " << name << ": " << error;
}

void RepairImage::createKey(const std::string& keyText) {
  std::string error;
  EXPECT_TRUE(store().createKey(KeyOf(keyText), error)) << keyText << ": " << error;
}

std::optional<kv::reg::Value> RepairImage::value(const std::string& keyText, const std::string& name) {
  return store().getValue(KeyOf(keyText), name);
}

// Gives nullopt for a missing value. For one that exists, the result is whatever ValueText makes
// of its type and data.
std::optional<std::string> RepairImage::text(const std::string& keyText, const std::string& name) {
  auto found = value(keyText, name);
  if (!found) return std::nullopt;
  return kv::reg::ValueText(*found);
}

bool RepairImage::hasKey(const std::string& keyText) { return store().keyExists(KeyOf(keyText)); }

std::vector<RecordSummary> Summaries(const std::vector<kv::journal::Record>& records) {
  std::vector<RecordSummary> out;
  for (const auto& record : records) {
    if (record.kind == kv::journal::RecordKind::File) {
      // A file record has no value name, so it is left empty to compare equal to FileRecord(). Key
      // records keep the journal's own value name, which must be empty to equal KeyRecord().
      out.push_back({record.kind, record.filePath, ""});
    } else {
      out.push_back({record.kind, record.keyText, record.valueName});
    }
  }
  return out;
}

// GoogleTest finds this by its name and argument type and uses it in failure messages. A value
// record prints as {value HKEY_LOCAL_MACHINE\SOFTWARE\x [name]}, while key and file records have
// no bracketed part.
void PrintTo(const RecordSummary& summary, std::ostream* out) {
  const char* kind = summary.kind == kv::journal::RecordKind::Value ? "value"
                     : summary.kind == kv::journal::RecordKind::Key ? "key"
                                                                     : "file";
  *out << "{" << kind << " " << summary.item;
  if (summary.kind == kv::journal::RecordKind::Value) *out << " [" << summary.valueName << "]";
  *out << "}";
}

RecordSummary ValueRecord(const std::string& keyText, const std::string& valueName) {
  return {kv::journal::RecordKind::Value, keyText, valueName};
}
RecordSummary KeyRecord(const std::string& keyText) { return {kv::journal::RecordKind::Key, keyText, ""}; }
RecordSummary FileRecord(const std::string& path) { return {kv::journal::RecordKind::File, path, ""}; }

}  // namespace kv::test
