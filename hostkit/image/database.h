// Opening the image's SQLite databases (registry, journal) the one way they
// are all opened: created when missing, WAL with NORMAL sync, the schema
// applied.
#pragma once
#include <filesystem>
#include <string>

struct sqlite3;

namespace kv::image {

// The open database, or null with a message naming the file and what it is
// (`what`, e.g. "registry database") on failure.
sqlite3* OpenImageDatabase(const std::filesystem::path& file, const char* schema, const char* what,
                           std::string& error);

}  // namespace kv::image
