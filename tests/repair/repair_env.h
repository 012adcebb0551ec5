// A bound engine context for the system-repair tests: an image built in code
// is opened, and the context gets the host kit's real file access
// object, registry procedures and (optionally) repair journal, as LibInit
// would bind them. Registry content is set and read through the image's store.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/context.h"
#include "fixtures/image_builder.h"
#include "journal/journal.h"
#include "registry/store.h"

namespace kv::test {

class RepairEnv {
 public:
  // Opens the builder's image and binds the file access object and the
  // registry procedures. Fails the test when a library cannot be bound.
  explicit RepairEnv(ImageBuilder& image);
  ~RepairEnv();
  RepairEnv(const RepairEnv&) = delete;
  RepairEnv& operator=(const RepairEnv&) = delete;

  // The engine context the repairs are called with: the bound companions.
  kv::engine::EngineContext& context() { return context_; }

  kv::reg::Store& store();
  // REG_SZ text value (created with its key), and its text read back
  // (nullopt when missing or not text).
  void setText(kv::reg::Root root, const std::string& key, const std::string& name,
               const std::string& text, uint32_t type = 1);
  void setRaw(kv::reg::Root root, const std::string& key, const std::string& name, uint32_t type,
              const std::vector<uint8_t>& data);
  std::optional<std::string> text(kv::reg::Root root, const std::string& key, const std::string& name);
  bool hasValue(kv::reg::Root root, const std::string& key, const std::string& name);
  bool hasKey(kv::reg::Root root, const std::string& key);

  // Binds libpumerast's journal, which begins a session. Set the registry up
  // first: changes made while a session watches the store count as changes
  // of the clean.
  void begin();

  // The records the engine asked for in its journal session so far, in
  // order (the journal's own records of the files it watches are left out).
  std::vector<kv::journal::Record> records();
  int64_t session() const { return session_; }
  // "V keyText|valueName", "K keyText", "F path" for each record: compact
  // lists for asserting order.
  std::vector<std::string> recordLines();

 private:
  ImageBuilder& image_;
  kv::engine::EngineContext context_{};
  void* files_ = nullptr;
  void* registry_ = nullptr;
  void* journal_ = nullptr;
  int64_t session_ = 0;
};

}  // namespace kv::test
