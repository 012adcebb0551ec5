// A system image with the engine's companions bound into an engine context, for the system repair tests: the file access object from
// libosmerik.so, the ten registry procedures from libdravello.so and, on
// request, the repair journal from libpumerast.so, each looked up by name as
// the engine's own binding does. Registry contents are set and read through
// the image's store; journal records through its journal.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/context.h"
#include "fixtures/image_builder.h"
#include "image/image.h"
#include "journal/journal.h"
#include "registry/store.h"

namespace kv::test {

class RepairImage {
 public:
  // An XP Professional image unless edit changes the profile. The image is
  // opened and the file access and registry libraries are bound; any failure
  // fails the test (check ok()).
  explicit RepairImage(const std::function<void(kv::image::Profile&)>& edit = {});
  ~RepairImage();
  RepairImage(const RepairImage&) = delete;
  RepairImage& operator=(const RepairImage&) = delete;

  bool ok() const { return ok_; }
  // The engine context the repairs are called with: the bound companions.
  kv::engine::EngineContext& context() { return context_; }
  ImageBuilder& files() { return builder_; }
  kv::reg::Store& store();

  // Binds the journal (a new session begins); records the engine asks for
  // from now on are listed by records() (the journal's own records of the
  // files it watches are left out).
  void beginJournal();
  std::vector<kv::journal::Record> records();
  // Ends the journal session (the journal object is deleted) and undoes it
  // without force, as `kelvorn journal undo` does.
  kv::journal::UndoReport endJournalAndUndo();
  // The whole registry as .reg text, for comparing states.
  std::string exportRegistry();

  // Registry helpers on key texts such as "HKEY_LOCAL_MACHINE\SOFTWARE\x".
  void setText(const std::string& keyText, const std::string& name, const std::string& text,
               uint32_t type = 1 /* REG_SZ */);
  void setRaw(const std::string& keyText, const std::string& name, uint32_t type,
              const std::vector<uint8_t>& data);
  void createKey(const std::string& keyText);
  // The text of a REG_SZ/REG_EXPAND_SZ value; nullopt when missing.
  std::optional<std::string> text(const std::string& keyText, const std::string& name);
  std::optional<kv::reg::Value> value(const std::string& keyText, const std::string& name);
  bool hasKey(const std::string& keyText);

 private:
  void bind();
  void unbind();

  ImageBuilder builder_;
  bool ok_ = false;
  kv::engine::EngineContext context_{};
  DeleteFileWrapObjectProc deleteFiles_ = nullptr;
  void* fileLibrary_ = nullptr;
  void* registryLibrary_ = nullptr;
  void* journalLibrary_ = nullptr;
  int64_t session_ = 0;
};

// One journal record in a form that compares plainly in tests.
struct RecordSummary {
  kv::journal::RecordKind kind;
  std::string item;       // key text (value and key records) or file path
  std::string valueName;  // value records

  bool operator==(const RecordSummary&) const = default;
};
// The records the engine asked the session for (the journal's own records of
// the files it watches left out); empty without a journal or a session.
std::vector<kv::journal::Record> AskedRecords(int64_t session);

std::vector<RecordSummary> Summaries(const std::vector<kv::journal::Record>& records);
void PrintTo(const RecordSummary& summary, std::ostream* out);

RecordSummary ValueRecord(const std::string& keyText, const std::string& valueName);
RecordSummary KeyRecord(const std::string& keyText);
RecordSummary FileRecord(const std::string& path);

}  // namespace kv::test
