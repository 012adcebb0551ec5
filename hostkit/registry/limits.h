// Hard caps of the registry store, the .reg reader and the repair journal.
// Registry data in an image may be hostile; every loop over it ends at one of
// these.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv::reg {

// Windows refuses keys nested deeper than 512 levels; subtree walks stop
// there too, so a corrupt parent chain cannot make them run forever.
inline constexpr size_t kMaxKeyDepth = 512;
// Longest key name Windows accepts (characters).
inline constexpr size_t kMaxKeyNameLength = 255;
// Longest value name Windows accepts (characters).
inline constexpr size_t kMaxValueNameLength = 16383;
// Largest value data the store accepts and an import takes (a .reg line
// with more is refused before anything is applied). Windows advises values
// under 2 KB and handles a few MB; 16 MB keeps every real value and keeps a
// hostile import from filling memory and registry.db.
inline constexpr size_t kMaxValueSize = 16u * 1024 * 1024;
// Largest .reg file the reader takes.
inline constexpr size_t kMaxRegFileSize = 256u * 1024 * 1024;
// Longest logical line of a .reg file after joining continuations.
inline constexpr size_t kMaxRegLineLength = 64u * 1024 * 1024;
// Open key handles per process (RegOpenKeyEx / GetRegistryKey).
inline constexpr size_t kMaxOpenKeys = 65536;

}  // namespace kv::reg

namespace kv::journal {

// Largest file whose bytes the journal keeps; larger files are recorded
// with their attributes only and cannot be restored.
inline constexpr size_t kMaxRecordedFileSize = 256u * 1024 * 1024;

}  // namespace kv::journal
