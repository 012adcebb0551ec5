// Where a worm that is itself a PE program keeps its host: in its resource
// tree (the first leaf, or the leaf below a resource name) or after the raw
// data of its last section (the overlay). One resource walker and one overlay
// locator, reading the headers through the executable inspection and every
// resource structure with a checked read at its position. A looping,
// fanned-out or truncated tree ends with nothing found.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// Subdirectory levels a resource walk descends (a real tree has three).
constexpr int32_t kMaxResourceDepth = 100;
// Directories and entries a walk reads in all: a tree of 48 bytes pointing
// back at itself, or a directory fanned out to 65,535 children, ends here
// instead of costing millions of reads.
constexpr int32_t kMaxResourceVisits = 4096;
// Longest resource name compared, in 16-bit characters.
constexpr int32_t kMaxResourceNameLength = 50;
// Nested worm images a layered overlay peels off one file.
constexpr int32_t kMaxOverlayLayers = 16;

// A resource data entry: where the data lies (an RVA) and how long it is.
struct ResourceData {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// The file offset of the resource table: the RVA in the third entry of the
// data directory, mapped through the section table. Nothing when the RVA
// cannot be read or maps outside 1..length-1.
std::optional<int64_t> ResourceTableOffset(FileWrapObject* files, int32_t handle, int64_t length);

// The first data entry of the tree at tableOffset, depth first, named entries
// before ID entries; an empty subdirectory is passed over. Nothing when the
// tree holds no leaf, an entry cannot be read, a directory is met twice, or
// the depth or visit cap is reached.
std::optional<ResourceData> FindFirstResourceData(FileWrapObject* files, int32_t handle, int64_t tableOffset);

// The first data entry below the first entry whose name is exactly name (the
// low byte of each 16-bit character compared). ID entries are searched
// through for the name; a leaf counts only once the name has matched on the
// way down. Nothing on the same failures as above.
std::optional<ResourceData> FindNamedResourceData(FileWrapObject* files, int32_t handle, int64_t tableOffset,
                                                  std::string_view name);

// The overlay start: the last section header's raw offset plus its raw
// size. 0 when the file has no section table to read, which is also what a
// failed read of the headers gives: 0 proves nothing.
int64_t OverlayStart(FileWrapObject* files, int32_t handle);

// Whether a PE image starts at position: "MZ" there and "PE\0\0" where its
// header pointer says, inside a file of length bytes. Nothing when a read
// fails or comes short of bytes the file holds.
std::optional<bool> ImageStartsAt(FileWrapObject* files, int32_t handle, int64_t position, int64_t length);

}  // namespace kv::disinfect
