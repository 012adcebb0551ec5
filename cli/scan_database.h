// The signature database of a scan. The engine reads ferrunal.dat from its
// own folder and nowhere else, so `kelvorn scan -d FILE` runs the scan with
// a private copy of the engine's folder: a temporary folder whose lib/ holds
// links to the engine and its companion libraries and a copy of FILE as
// ferrunal.dat, and whose bin/ holds the command (linked or copied, so that
// it loads its libraries from ../lib) and the same database beside it. The
// command runs again from there, and the folder is removed when it ends.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::cli {

// Set in the environment of the command run from a private folder.
inline constexpr const char* kPrivateEngineVariable = "KELVORN_SCAN_ENGINE_FOLDER";

// The database the engine of this process will read. When database names
// another file, this runs the command again with a private engine folder
// and exits with its status (it does not return). Throws CommandError when
// the database cannot be read.
std::filesystem::path UseDatabase(const std::optional<std::filesystem::path>& database);

// Record count of a database file from its 7-byte header (checksum u32,
// count u16, key u8); nullopt when the header cannot be read.
std::optional<uint16_t> SignatureCount(const std::filesystem::path& database);

// Records of a database that can match a file: its count less the inert
// filler of unlisted WormIds; nullopt when the file cannot be read.
std::optional<uint32_t> MatchableSignatureCount(const std::filesystem::path& database);

}  // namespace kv::cli
