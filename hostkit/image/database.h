// Opening the image's SQLite databases (registry, journal) the one way they
// are all opened: created when missing, never through a symbolic link,
// checked for damage, WAL with NORMAL sync, the schema applied.
#pragma once
#include <filesystem>
#include <string>

#include "kelvorn/export.h"

struct sqlite3;

namespace kv::image {

// The open database, or null with a message naming the file and what it is
// (`what`, e.g. "registry database") on failure: the file or one of its
// companions (-wal, -shm, -journal) is a link or not a regular file, it
// cannot be opened, or its pages fail SQLite's quick check; also when file is
// empty (the path an image without a state folder gives).
KV_EXPORT sqlite3* OpenImageDatabase(const std::filesystem::path& file, const char* schema, const char* what,
                                     std::string& error);

// True when the file is missing or a regular file (not a symbolic link);
// otherwise false with a message naming it.
KV_EXPORT bool IsPlainFileOrMissing(const std::filesystem::path& file, std::string& error);
// The same for every state file of the image directory: image.toml, the
// change lock and each database with its -wal, -shm and -journal companions. An image whose state
// files are links could make a command write outside it.
KV_EXPORT bool CheckImageStateFiles(const std::filesystem::path& directory, std::string& error);

}  // namespace kv::image
