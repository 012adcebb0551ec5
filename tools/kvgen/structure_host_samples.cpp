/*
 * Builds small PE programs that carry a host as a resource, in an overlay or where their entry
 * code points, and pairs each with the bytes a repair should give back. WormProgram makes each
 * worm image. The resource layouts put a tree from ResourceTreeBytes into the second section and
 * aim the data directory at it, while the others append the host behind the image.
 * InfectStructureHost picks the layout by WormId, and PureStructureWorm makes the matching file
 * with no host to recover. Filler bytes depend only on the seed, so the same call gives the same
 * file.
 */
#include "structure_host_samples.h"

#include <algorithm>
#include <cstring>

#include "pe_builder.h"

namespace kv::kvgen {
namespace {

using kv::test::PeLayout;
using kv::test::PeSection;

constexpr uint32_t kRawAlignment = 0x200;
constexpr uint32_t kImageBase = 0x400000;
// Where the worm's headers put the resource directory entry: the optional
// header starts 24 bytes after "PE", its data directory 96 bytes further.
constexpr uint32_t kResourceDirectoryEntry = 0x80 + 24 + 96 + 16;
// WormProgram writes 0x200 bytes of code from here, which end at 0x600, exactly where the second
// section's raw data starts.
constexpr uint32_t kWormCodeAt = 0x400;               // .text raw data; the entry point
constexpr uint32_t kSecondRva = kResourceSectionRva;  // .rsrc or .data
constexpr uint32_t kSecondRawAt = kResourceSectionFileOffset;

// Rounds up to a multiple of alignment, which must not be 0: 0x201 with 0x200 gives 0x400, while
// 0x200 and 0 stay as they are. A value within alignment - 1 of the 32-bit limit would wrap.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Repeatable filler from a xorshift generator: the same size and seed give the same bytes.
// Changing the 'Z' of a chance "MZ" to lower case cannot form a new pair, so one pass is enough.
Bytes Pseudo(size_t size, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  Bytes bytes(size);
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<uint8_t>(state >> 11);
  }
  // No "MZ" that a search could take for an image start.
  for (size_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] == 'M' && bytes[i + 1] == 'Z') bytes[i + 1] = 'z';
  }
  return bytes;
}

// Writes value little-endian and grows the buffer when it is too short. Callers rely on that
// growth: on an empty buffer, Put32 at 0 yields a four-byte one.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// A worm program: its entry code at the start of .text, and a second section
// (resources or data) of secondSize raw bytes holding second.
// secondVirtualSize, when not 0, lets the section span more memory than its raw data.
Bytes WormProgram(const Bytes& code, const char* secondName, const Bytes& second, uint32_t seed,
                  uint32_t secondVirtualSize = 0) {
  PeLayout layout = kv::test::SimpleProgram();
  Bytes text = Pseudo(0x200, seed);
  std::memcpy(text.data(), code.data(), std::min(code.size(), text.size()));
  layout.patches.push_back(kv::test::PatchAt(kWormCodeAt, text));
  if (secondName != nullptr) {
    // Even an empty second section gets one full raw unit, since max makes the size at least 1 and
    // AlignUp turns that into 0x200.
    const uint32_t size = AlignUp(static_cast<uint32_t>(std::max<size_t>(second.size(), 1)), kRawAlignment);
    const uint32_t virtualSize = secondVirtualSize != 0 ? secondVirtualSize : size;
    layout.sections.push_back(
        PeSection{secondName, kSecondRva, virtualSize, kSecondRawAt, size, kv::test::kSectionData});
    layout.patches.push_back(kv::test::PatchAt(kSecondRawAt, second));
  }
  return kv::test::BuildPe(layout);
}

// Includes 2472 and 2541, whose host is found by name. Callers must test those two first, or they
// would get the tree where the first leaf is the host.
bool IsResourceMember(int32_t wormId) {
  return wormId == 2083 || wormId == 2084 || wormId == 2085 || wormId == 2271 || wormId == 2392 || wormId == 2472 ||
         wormId == 2541;
}

constexpr uint16_t kTypeRcData = 10;
constexpr uint16_t kTypeVersion = 16;
constexpr uint16_t kLanguageUs = 0x409;
// An RVA beyond every section: no file offset.
constexpr uint32_t kUnmappedRva = 0x7FFF0000;
// Added to the section's RVA this gives 0xA000. With a virtual size of twice this value the
// address lies inside the section in memory, yet its file position would be 0x600 + 0x8000 =
// 0x8600, far past the one raw unit the section has.
constexpr uint32_t kBeyondRawData = 0x8000;

// The first leaf through two subdirectories; a later type whose data maps
// nowhere, which a walk that went on would take for the host.
std::vector<ResourceEntry> FirstResourceTree(uint32_t rva, uint32_t size) {
  return {DirectoryEntry(kTypeRcData, {DirectoryEntry(uint16_t{1}, {LeafEntry(kLanguageUs, rva, size)})}),
          DirectoryEntry(kTypeVersion, {DirectoryEntry(uint16_t{1}, {LeafEntry(kLanguageUs, kUnmappedRva, 16)})})};
}

// The named host below the RCDATA type.
std::vector<ResourceEntry> NamedResourceTree(const std::string& name, uint32_t rva, uint32_t size) {
  return {DirectoryEntry(kTypeRcData, {DirectoryEntry(name, {LeafEntry(kLanguageUs, rva, size)})})};
}

std::string WormName(int32_t wormId) { return wormId == 2472 ? "MAINLY" : "HEAD"; }

// Has no second section, so whatever the caller appends follows the code section's raw data
// directly.
Bytes OverlayWorm(uint32_t seed) { return WormProgram({0x55, 0x8B, 0xEC}, nullptr, {}, seed); }

constexpr uint32_t kDataVa = kImageBase + kSecondRva;
// The pointer fills one raw unit of .data, so the worm ends at 0x600 + 0x200 = 0x800. That is both
// the value stored in .data and the offset where the host is appended; a larger .data section
// would need a new value here.
constexpr uint32_t kPointerWormLength = kSecondRawAt + kRawAlignment;

// The offsets of the set bytes are fixed. The operand at 47 to 50 is the absolute address of
// .data, 0x402000, stored as 00 20 40 00; the dword found there gives the host's file offset.
Bytes PointerCode() {
  Bytes code(64, 0x90);
  code[0] = 0x55;
  code[1] = 0x8B;
  code[43] = 0x64;
  code[46] = 0xA1;
  Put32(code, 47, kDataVa);
  code[51] = 0x89;
  code[52] = 0x06;
  code[53] = 0x8B;
  code[59] = 0x33;
  return code;
}

constexpr uint8_t kMarkerKey = 0x5A;

Bytes KeyedCode() {
  Bytes code = {0x55, 0x8B, 0xEC, 0x81, 0xEC, 0x14, 0x02, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x80, 0xB0};
  // Put32 extends the 16 bytes to 20, so the address takes 16 to 19 and the key pushed next lands
  // at 20. Adding or removing a byte in the list above shifts both.
  Put32(code, 16, kDataVa);
  code.push_back(kMarkerKey);
  code.resize(32, 0x90);
  return code;
}

Bytes Marker() {
  Bytes marker(24);
  // The literal has exactly 24 characters before its terminator, so a change to the text must keep
  // that length.
  for (size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<uint8_t>("structure-marker-2315..."[i]);
  return marker;
}

// The .data section holds the marker only in its encoded form. XOR undoes itself, so applying the
// key from KeyedCode again gives the plain marker that InfectStructureHost puts in front of the
// host; for example 's' is 0x73, stored as 0x29.
Bytes KeyedWorm() {
  Bytes encoded = Marker();
  for (uint8_t& b : encoded) b ^= kMarkerKey;
  return WormProgram(KeyedCode(), ".data", encoded, 2315);
}

InfectedSample Sample(Bytes infected, Bytes restored) {
  InfectedSample sample;
  sample.infectedName = "PROGRAM.EXE";
  sample.infected = std::move(infected);
  sample.restoredName = sample.infectedName;
  sample.restored = std::move(restored);
  return sample;
}

}  // namespace

// Each WormId listed must have a branch in both InfectStructureHost and PureStructureWorm, which
// return nothing for others.
std::vector<int32_t> StructureHostWormIds() {
  return {2083, 2084, 2085, 2271, 2392, 2472, 2541, 2395, 2520, 2580, 2387, 2315};
}

Bytes StructureHost(uint32_t codeSize, uint32_t seed, uint32_t overlaySize, uint8_t overlayFirst) {
  PeLayout layout = kv::test::SimpleProgram();
  // The whole aligned size is filled, not just codeSize: 0x440 gives 0x600 bytes of code.
  const uint32_t raw = AlignUp(codeSize, kRawAlignment);
  layout.sections[0].rawSize = layout.sections[0].virtualSize = raw;
  layout.patches.push_back(kv::test::PatchAt(0x400, Pseudo(raw, seed)));
  Bytes host = kv::test::BuildPe(layout);
  if (overlaySize != 0) {
    // The next seed keeps the overlay from repeating the code bytes. The size check above also
    // protects the write to the first byte, which an empty buffer does not have.
    Bytes overlay = Pseudo(overlaySize, seed + 1);
    overlay[0] = overlayFirst;
    Append(host, overlay);
  }
  return host;
}

ResourceEntry LeafEntry(uint16_t id, uint32_t rva, uint32_t size) {
  ResourceEntry entry;
  entry.id = id;
  entry.leaf = ResourceLeaf{rva, size};
  return entry;
}

ResourceEntry DirectoryEntry(uint16_t id, std::vector<ResourceEntry> entries) {
  ResourceEntry entry;
  entry.id = id;
  entry.entries = std::move(entries);
  return entry;
}

// An empty name makes this an ID entry with ID 0, because ResourceTreeBytes tells the two kinds
// apart by the name alone.
ResourceEntry DirectoryEntry(std::string name, std::vector<ResourceEntry> entries) {
  ResourceEntry entry;
  entry.name = std::move(name);
  entry.entries = std::move(entries);
  return entry;
}

// Offsets in the table count from its start, and the high bit marks an offset to a subdirectory or
// a name string. Named entries must precede ID entries in a PE directory, hence the two passes.
// The entries are held by pointer, so root must stay unchanged during the call.
Bytes ResourceTreeBytes(const std::vector<ResourceEntry>& root) {
  // Lay out breadth first: every directory's place is known before its
  // entries are written, then the names, then the data entries.
  struct Pending {
    const std::vector<ResourceEntry>* entries;
    size_t at;
  };
  Bytes tree;
  std::vector<Pending> directories;
  std::vector<std::pair<size_t, const std::string*>> names;  // entry field to patch, name
  std::vector<std::pair<size_t, ResourceLeaf>> leaves;       // entry field to patch, leaf
  // Reserves a directory's 16-byte header and 8 bytes per entry, queues it for filling and returns
  // its offset, so that the parent can point to it at once.
  auto place = [&](const std::vector<ResourceEntry>* entries) {
    const size_t at = tree.size();
    tree.resize(at + 16 + 8 * entries->size(), 0);
    directories.push_back({entries, at});
    return at;
  };
  place(&root);
  for (size_t d = 0; d < directories.size(); ++d) {
    // A copy, not a reference: place() appends to directories while this one is being filled, and
    // that may move the vector's storage. The loop ends when no directory has added another.
    const Pending directory = directories[d];
    uint16_t named = 0;
    uint16_t ids = 0;
    for (const ResourceEntry& entry : *directory.entries) (entry.name.empty() ? ids : named)++;
    tree[directory.at + 12] = static_cast<uint8_t>(named);
    tree[directory.at + 13] = static_cast<uint8_t>(named >> 8);
    tree[directory.at + 14] = static_cast<uint8_t>(ids);
    tree[directory.at + 15] = static_cast<uint8_t>(ids >> 8);
    size_t slot = directory.at + 16;
    for (int pass = 0; pass < 2; ++pass) {
      for (const ResourceEntry& entry : *directory.entries) {
        const bool isNamed = !entry.name.empty();
        if (isNamed != (pass == 0)) continue;
        if (isNamed) {
          names.emplace_back(slot, &entry.name);
        } else {
          Put32(tree, slot, entry.id);
        }
        if (entry.leaf) {
          leaves.emplace_back(slot + 4, *entry.leaf);
        } else {
          Put32(tree, slot + 4, 0x80000000u | static_cast<uint32_t>(place(&entry.entries)));
        }
        slot += 8;
      }
    }
  }
  for (const auto& [field, name] : names) {
    Put32(tree, field, 0x80000000u | static_cast<uint32_t>(tree.size()));
    const size_t at = tree.size();
    tree.resize(at + 2 + 2 * name->size(), 0);
    // Only the low byte of the length is written, so a name must stay below 256 characters. Each
    // character is widened to two bytes, which makes "HEAD" 2 + 8 = 10 bytes.
    tree[at] = static_cast<uint8_t>(name->size());
    for (size_t i = 0; i < name->size(); ++i) tree[at + 2 + 2 * i] = static_cast<uint8_t>((*name)[i]);
  }
  // Names can end off a four-byte boundary, and the data entries that follow must start on one.
  tree.resize(AlignUp(static_cast<uint32_t>(tree.size()), 4), 0);
  for (const auto& [field, leaf] : leaves) {
    Put32(tree, field, static_cast<uint32_t>(tree.size()));
    const size_t at = tree.size();
    tree.resize(at + 16, 0);
    Put32(tree, at, leaf.rva);
    Put32(tree, at + 4, leaf.size);
  }
  return tree;
}

Bytes WormWithResourceSection(const Bytes& section, uint32_t seed, uint32_t virtualSize) {
  Bytes worm = WormProgram({0x55, 0x8B, 0xEC}, ".rsrc", section, seed, virtualSize);
  Put32(worm, kResourceDirectoryEntry, kSecondRva);
  Put32(worm, kResourceDirectoryEntry + 4, static_cast<uint32_t>(section.size()));
  return worm;
}

Bytes WormWithResources(const Bytes& data, uint32_t seed, const ResourceTree& tree) {
  // The tree is built twice, since the leaf needs the data's RVA and that depends on the tree's
  // size. The first call only measures, so tree must return the same shape for any arguments. With
  // the name "HEAD", three directories of 24 bytes, the name up to 82, padding to 84 and a 16-byte
  // leaf make 100; aligned to 112, the data gets RVA 0x2070.
  const size_t treeSize = ResourceTreeBytes(tree(0u, 0u)).size();
  const uint32_t dataAt = AlignUp(static_cast<uint32_t>(treeSize), 16);
  Bytes section = ResourceTreeBytes(tree(kSecondRva + dataAt, static_cast<uint32_t>(data.size())));
  section.resize(dataAt, 0);
  Append(section, data);
  return WormWithResourceSection(section, seed);
}

Bytes DefaultStructureHost(int32_t wormId) {
  // The sizes run from 0x300 to 0x480 and are then aligned: 2083 % 7 is 4, giving 0x400, while
  // 2084 gives 0x440 and so 0x600 bytes of code.
  return StructureHost(0x300 + static_cast<uint32_t>(wormId % 7) * 0x40, static_cast<uint32_t>(wormId));
}

std::optional<InfectedSample> InfectStructureHost(int32_t wormId, const Bytes& host, const StructureOptions& options) {
  const auto seed = static_cast<uint32_t>(wormId);
  if (wormId == 2472 || wormId == 2541) {
    const std::string name = options.resourceName.empty() ? WormName(wormId) : options.resourceName;
    return Sample(
        WormWithResources(host, seed, [&](uint32_t rva, uint32_t size) { return NamedResourceTree(name, rva, size); }),
        host);
  }
  if (IsResourceMember(wormId)) return Sample(WormWithResources(host, seed, FirstResourceTree), host);
  if (wormId == 2395 || wormId == 2520) {
    Bytes infected = OverlayWorm(seed);
    Append(infected, host);
    return Sample(std::move(infected), host);
  }
  if (wormId == 2580) {
    // The outer worm appends the next image right after its last section;
    // each nested one puts a zero byte in front of what it carries.
    Bytes infected;
    // Two layers give worm, worm, zero, host; three give worm, worm, zero, worm, zero, host. A
    // single layer has no zero byte at all. The seed changes with the layer, so the images differ.
    for (int32_t layer = 0; layer < options.layers; ++layer) {
      if (layer > 1 && options.zeroBetweenLayers) infected.push_back(0x00);
      Append(infected, OverlayWorm(seed + static_cast<uint32_t>(layer)));
    }
    if (options.layers > 1 && options.zeroBetweenLayers) infected.push_back(0x00);
    Append(infected, host);
    return Sample(std::move(infected), host);
  }
  if (wormId == 2387) {
    Bytes pointer;
    Put32(pointer, 0, kPointerWormLength);
    // The image must be exactly kPointerWormLength bytes long, or the stored offset would miss the
    // host appended next.
    Bytes infected = WormProgram(PointerCode(), ".data", pointer, seed);
    Append(infected, host);
    return Sample(std::move(infected), host);
  }
  if (wormId == 2315) {
    Bytes infected = KeyedWorm();
    Append(infected, Marker());
    Append(infected, host);
    return Sample(std::move(infected), host);
  }
  return std::nullopt;
}

std::optional<InfectedSample> PureStructureWorm(int32_t wormId) {
  const auto seed = static_cast<uint32_t>(wormId);
  Bytes worm;
  if (wormId == 2472 || wormId == 2541) {
    // The named resource holds data, not a program.
    worm = WormWithResources(Pseudo(64, seed), seed, [&](uint32_t rva, uint32_t size) {
      return NamedResourceTree(WormName(wormId), rva, size);
    });
  } else if (IsResourceMember(wormId)) {
    // The first leaf lies in the section's memory beyond its raw data: past the end of the file.
    const Bytes tree = ResourceTreeBytes(FirstResourceTree(kSecondRva + kBeyondRawData, 16));
    worm = WormWithResourceSection(tree, seed, 2 * kBeyondRawData);
  } else if (wormId == 2395 || wormId == 2520 || wormId == 2580) {
    worm = OverlayWorm(seed);
  } else if (wormId == 2387) {
    Bytes pointer;
    // An offset far past the end of the file, so the pointer leads to no host.
    Put32(pointer, 0, 0x7FFFFFF0);
    worm = WormProgram(PointerCode(), ".data", pointer, seed);
  } else if (wormId == 2315) {
    worm = KeyedWorm();
  } else {
    return std::nullopt;
  }
  // With no restored name and its own name in gone, the sample says that the file is to be deleted
  // and nothing put back.
  InfectedSample sample = Sample(std::move(worm), {});
  sample.restoredName.clear();
  sample.gone = {sample.infectedName};
  return sample;
}

}  // namespace kv::kvgen
