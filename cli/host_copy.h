// Files the command writes into a host folder the user named (quarantine
// restore --to, scan --move/--copy): always a new file, never through a link
// in its place, private (0600, a worm's copy is not left executable) and
// flushed with its folder before it counts as written.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::cli {

// Writes bytes as the new file folder/name; when that name is taken and
// otherNameWhenTaken, as name-2, name-3... (before the extension). On
// success written is the file made. On failure nothing is left behind and
// error says why; taken is set when the name (each name tried) was in use.
bool WriteNewHostFile(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                      bool otherNameWhenTaken, std::filesystem::path& written, std::string& error,
                      bool* taken = nullptr);

}  // namespace kv::cli
