// Samples of the worms that carry their victim inside their own PE
// structure: as a resource (the first one, or one named "MAINLY" or "HEAD"),
// after the raw data of their last section, nested in layers, or where their
// entry-point code points. Each infects a PE host the way the WormId's worm
// does and says what a correct repair leaves behind. Inert byte layouts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hidden_host_samples.h"

namespace kv::kvgen {

// Every WormId whose worm these samples imitate.
std::vector<int32_t> StructureHostWormIds();

// A PE program host with one code section of codeSize raw bytes and, when
// overlaySize is not 0, an overlay of its own whose first byte is overlayFirst.
Bytes StructureHost(uint32_t codeSize, uint32_t seed, uint32_t overlaySize = 0, uint8_t overlayFirst = 0x00);

// A resource tree as a worm lays it out. Entries point to subdirectories or
// to data; the data of a leaf is placed by the sample (rva, size given).
struct ResourceLeaf {
  uint32_t rva = 0;
  uint32_t size = 0;
};
struct ResourceEntry {
  uint16_t id = 0;                     // the entry's ID when it has no name
  std::string name;                    // a name string entry when not empty
  std::optional<ResourceLeaf> leaf;    // a data entry; otherwise a subdirectory
  std::vector<ResourceEntry> entries;  // the subdirectory's entries (none: an empty one)
};
ResourceEntry LeafEntry(uint16_t id, uint32_t rva, uint32_t size);
ResourceEntry DirectoryEntry(uint16_t id, std::vector<ResourceEntry> entries);
ResourceEntry DirectoryEntry(std::string name, std::vector<ResourceEntry> entries);

// The tree's bytes, laid out from the table's start: directories, then
// name strings, then data entries. Named entries are written before ID ones,
// in the order given.
Bytes ResourceTreeBytes(const std::vector<ResourceEntry>& root);

// Where the worms put their resource (or data) section.
inline constexpr uint32_t kResourceSectionRva = 0x2000;
inline constexpr uint32_t kResourceSectionFileOffset = 0x600;

// A worm program whose resource table is section (raw bytes at the section's
// start), the data directory pointing at it. virtualSize, when not 0, is the
// section's size in memory.
Bytes WormWithResourceSection(const Bytes& section, uint32_t seed, uint32_t virtualSize = 0);

// The root entries of a tree whose leaf of interest holds data at rva, size bytes.
using ResourceTree = std::function<std::vector<ResourceEntry>(uint32_t rva, uint32_t size)>;

// A worm program whose resources are tree, data placed after the tree as
// the leaf's bytes.
Bytes WormWithResources(const Bytes& data, uint32_t seed, const ResourceTree& tree);

// The knobs a test turns on a sample.
struct StructureOptions {
  std::string resourceName;  // the named members: the name the worm gives the host ("" for its own)
  int32_t layers = 2;        // layered overlay: worm images in front of the host
  bool zeroBetweenLayers = true;
};

// host infected the way the WormId's worm does; nothing for another WormId.
std::optional<InfectedSample> InfectStructureHost(int32_t wormId, const Bytes& host,
                                                  const StructureOptions& options = {});

// The default host of a WormId's sample.
Bytes DefaultStructureHost(int32_t wormId);

// A file of the WormId's worm that holds no host: its repair deletes it.
std::optional<InfectedSample> PureStructureWorm(int32_t wormId);

// Writes the sample (or its pure worm) into directory as
// WriteHiddenHostSample does. Throws std::runtime_error for a WormId it has
// no sample for.
void WriteStructureHostSample(const std::filesystem::path& directory, int32_t wormId, bool pure);

}  // namespace kv::kvgen
