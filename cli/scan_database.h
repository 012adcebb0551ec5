// The signature database of a scan. The engine reads ferrunal.dat from its
// own folder and nowhere else, so for `kelvorn scan -d FILE` the host kit
// keeps FILE open and the engine reads it through that descriptor under that
// name (in its folder and beside the command); the worker processes forked
// from this one read it the same way.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "image/modules.h"

namespace kv::cli {

struct DatabaseInUse {
  std::filesystem::path path;  // the file the user named, or the installed one
  // The installed file when the engine reads that one; empty otherwise.
  std::filesystem::path engineReads;
  // The named file as the host kit holds it for the engine; null otherwise.
  std::shared_ptr<const kv::image::ChosenSignatureDatabase> chosen;
};

// The database the engine of this process will read: the installed one, or
// the file database names, which the engine is then set to read before it
// starts (the engine's own integrity test decides whether it is usable).
// Throws CommandError when that file is missing, no regular file, larger than
// any database, or cannot be kept open.
DatabaseInUse UseDatabase(const std::optional<std::filesystem::path>& database);

// Throws CommandError with the database's own reason when the engine refuses
// inUse (it then does not start); returns for a database it accepts. The
// named file is read through the engine's descriptor, never opened again.
void ExplainRefusedDatabase(const DatabaseInUse& inUse);

// The records of the database in use that can match a file (the summary's
// count); 0 when it cannot be read.
uint32_t MatchableRecords(const DatabaseInUse& inUse);

// Record count of a database file from its 7-byte header (checksum u32,
// count u16, key u8); nullopt when the header cannot be read.
std::optional<uint16_t> SignatureCount(const std::filesystem::path& database);

// Records of a database that can match a file: its count less the inert
// filler of unlisted WormIds; nullopt when the file cannot be read.
std::optional<uint32_t> MatchableSignatureCount(const std::filesystem::path& database);

}  // namespace kv::cli
