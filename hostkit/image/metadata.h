// File metadata of an image that a Linux folder cannot hold: Windows
// attributes and explicit 8.3 names, in metadata.db beside image.toml.
// Rows are keyed by drive letter and the upper-cased long path below the
// drive root ("\WINDOWS\SYSTEM32\X.EXE"), in UTF-8.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvorn/export.h"

namespace kv::image {

class KV_EXPORT Metadata {
 public:
  // Opens or creates the database; null with a message on failure.
  static std::unique_ptr<Metadata> Open(const std::filesystem::path& file, std::string& error);
  ~Metadata();

  struct Entry {
    std::optional<uint32_t> attributes;  // absent = nothing recorded
    std::string shortName;               // upper case, "" = none recorded
  };
  bool get(char drive, std::string_view key, Entry& entry);
  bool setAttributes(char drive, std::string_view key, uint32_t attributes);
  bool setShortName(char drive, std::string_view key, std::string_view shortName);
  // Explicit short names recorded for the entries of one folder: pairs of
  // (short name, key of the entry).
  std::vector<std::pair<std::string, std::string>> shortNamesIn(char drive, std::string_view folderKey);
  // Forget a file or folder and everything below it.
  bool remove(char drive, std::string_view key);
  // Carry the rows of a renamed file or folder (and everything below it).
  bool move(char drive, std::string_view oldKey, std::string_view newKey);

 private:
  explicit Metadata(sqlite3* db) : db_(db) {}
  KV_INTERNAL bool exec(const char* sql);
  sqlite3* db_;
  std::mutex mutex_;
};

// The parent key of a key ("\A\B" -> "\A", "\A" -> "").
KV_EXPORT std::string ParentKey(std::string_view key);

}  // namespace kv::image
