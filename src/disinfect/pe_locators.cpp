/*
 * Turns PE header fields into file positions and searches the resource tree with small checked
 * reads. A caller gets the tree's offset from ResourceTableOffset and passes it to one of the two
 * Find functions, which build a fresh ResourceWalk for that search. Two mutually recursive pairs
 * descend the tree: FirstLeaf with FirstLeafEntry gives up at the first failure, while Named with
 * NamedEntry skips an unreadable branch and carries on. Both pairs rely on the same visit budget
 * and loop check. Separately, OverlayStart computes a position and ImageStartsAt tests whether a
 * program begins at one.
 */
#include "disinfect/pe_locators.h"

#include <cstring>
#include <unordered_set>

#include "disinfect/helpers.h"
#include "scan/file_reader.h"
#include "scan/pe_file.h"

namespace kv::disinfect {
namespace {

using kv::scan::Le16;
using kv::scan::Le32;

// The resource table's RVA: third entry of the PE32 data directory, which
// starts 96 bytes into the optional header.
constexpr int64_t kResourceRvaInOptionalHeader = 112;

constexpr uint32_t kIndirection = 0x80000000u;  // a name string or a subdirectory
constexpr int32_t kDirectorySize = 16;
constexpr int32_t kEntrySize = 8;
constexpr int32_t kDataEntrySize = 16;

enum class Walk : uint8_t {
  kNothing,  // this subtree holds no match; the walk goes on
  kFound,
  kStopped,  // a cap, a loop or (for the first leaf) a failed read ends the whole walk
};

// One walk over one tree: its base, what it found, its visit budget and the
// directories it has entered.
class ResourceWalk {
 public:
  ResourceWalk(FileWrapObject* files, int32_t handle, int64_t base) : files_(files), handle_(handle), base_(base) {}

  // Takes entries in stored order. A failure ends the search instead of skipping the entry, since
  // going on would return a later leaf as the first. One object serves one search: the root stays
  // in entered_, so a second call would look like a loop.
  Walk FirstLeaf(int64_t directory, int32_t depth) {
    uint32_t count = 0;
    if (!EnterDirectory(directory, depth, &count)) return Walk::kStopped;
    for (uint32_t i = 0; i < count; ++i) {
      // Entries follow the header back to back: for a directory at 0x400, entry 2 is at 0x400 + 16
      // + 8 * 2 = 0x420.
      const Walk step = FirstLeafEntry(directory + kDirectorySize + int64_t{kEntrySize} * i, depth + 1);
      if (step != Walk::kNothing) return step;
    }
    return Walk::kNothing;
  }

  // name empty: below a matching name, any leaf is the one.
  Walk Named(int64_t directory, std::string_view name, int32_t depth) {
    uint32_t count = 0;
    if (depth > kMaxResourceDepth) return Walk::kNothing;
    // An unreadable header leaves stopped_ unset, so only this subtree is lost and its siblings
    // are still searched.
    if (!EnterDirectory(directory, depth, &count)) return stopped_ ? Walk::kStopped : Walk::kNothing;
    for (uint32_t i = 0; i < count; ++i) {
      const Walk step = NamedEntry(directory + kDirectorySize + int64_t{kEntrySize} * i, name, depth + 1);
      if (step != Walk::kNothing) return step;
    }
    return Walk::kNothing;
  }

  const ResourceData& found() const { return found_; }

 private:
  bool Spend() {
    if (visits_ >= kMaxResourceVisits) {
      stopped_ = true;
      return false;
    }
    ++visits_;
    return true;
  }

  // Reads the directory's header and gives its entry count. false when the
  // depth is too great, the directory was entered before (a loop), the
  // budget is spent (both stop the walk) or the header cannot be read.
  bool EnterDirectory(int64_t directory, int32_t depth, uint32_t* count) {
    if (depth > kMaxResourceDepth) return false;
    if (!Spend()) return false;
    // Offsets are never removed, so a directory shared by two parents ends the walk just as a true
    // cycle does.
    if (!entered_.insert(directory).second) {
      stopped_ = true;
      return false;
    }
    uint8_t header[kDirectorySize];
    if (!ReadExactAt(files_, handle_, directory, header, sizeof header)) return false;
    *count = uint32_t{Le16<12>(header)} + uint32_t{Le16<14>(header)};
    return true;
  }

  // false has two meanings: a spent budget sets stopped_, a failed read does not. NamedEntry
  // depends on that difference.
  bool ReadEntry(int64_t at, uint32_t* nameField, uint32_t* offsetField) {
    uint8_t entry[kEntrySize];
    if (!Spend() || !ReadExactAt(files_, handle_, at, entry, sizeof entry)) return false;
    *nameField = Le32<0>(entry);
    *offsetField = Le32<4>(entry);
    return true;
  }

  bool ReadDataEntry(uint32_t offsetField) {
    uint8_t entry[kDataEntrySize];
    // A leaf's offset has its top bit clear, so it needs no mask. This read is not charged to the
    // budget, but it follows a charged ReadEntry and so stays bounded.
    if (!ReadExactAt(files_, handle_, base_ + offsetField, entry, sizeof entry)) return false;
    found_ = {Le32<0>(entry), Le32<4>(entry)};
    return true;
  }

  // Offsets count from the table's start, not from the parent directory: with base_ 0x600,
  // 0x80000018 gives 0x618.
  int64_t Subdirectory(uint32_t offsetField) const { return base_ + (offsetField & ~kIndirection); }

  Walk FirstLeafEntry(int64_t at, int32_t depth) {
    uint32_t nameField = 0;
    uint32_t offsetField = 0;
    if (!ReadEntry(at, &nameField, &offsetField)) return Walk::kStopped;
    if ((offsetField & kIndirection) != 0) return FirstLeaf(Subdirectory(offsetField), depth);
    return ReadDataEntry(offsetField) ? Walk::kFound : Walk::kStopped;
  }

  // The stored name is a 16-bit character count followed by the text. The comparison is
  // case-sensitive, and a failed read counts as a mismatch.
  bool NameIs(uint32_t nameField, std::string_view name) {
    uint8_t length[2];
    const int64_t at = base_ + (nameField & ~kIndirection);
    if (!ReadExactAt(files_, handle_, at, length, sizeof length)) return false;
    const uint16_t characters = Le16<0>(length);
    // The cap keeps the read below within text, which holds 100 bytes.
    if (characters != name.size() || characters > kMaxResourceNameLength) return false;
    uint8_t text[2 * kMaxResourceNameLength];
    if (!ReadExactAt(files_, handle_, at + 2, text, 2 * characters)) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (text[2 * i] != static_cast<uint8_t>(name[i])) return false;
    }
    return true;
  }

  Walk NamedEntry(int64_t at, std::string_view name, int32_t depth) {
    uint32_t nameField = 0;
    uint32_t offsetField = 0;
    if (!ReadEntry(at, &nameField, &offsetField)) return stopped_ ? Walk::kStopped : Walk::kNothing;
    const bool subdirectory = (offsetField & kIndirection) != 0;
    if (!name.empty() && (nameField & kIndirection) != 0) {
      if (!NameIs(nameField, name)) return Walk::kNothing;
      // name is this call's own copy, so clearing it marks only this subtree as matched. If no
      // leaf turns up below, later siblings are still compared with the full name.
      name = {};
    }
    if (subdirectory) return Named(Subdirectory(offsetField), name, depth);
    // A leaf of another resource, reached before the name matched, is not the host.
    if (!name.empty()) return Walk::kNothing;
    return ReadDataEntry(offsetField) ? Walk::kFound : Walk::kNothing;
  }

  FileWrapObject* files_;
  int32_t handle_;
  int64_t base_;
  ResourceData found_;
  int32_t visits_ = 0;
  bool stopped_ = false;
  std::unordered_set<int64_t> entered_;
};

}  // namespace

std::optional<int64_t> ResourceTableOffset(FileWrapObject* files, int32_t handle, int64_t length) {
  const uint32_t optionalHeader = kv::scan::OptionalHeaderOffset(files, handle);
  if (optionalHeader == kv::scan::kNoFileOffset) return std::nullopt;
  int32_t rva = 0;
  if (!ReadInt32At(files, handle, int64_t{optionalHeader} + kResourceRvaInOptionalHeader, &rva)) return std::nullopt;
  const uint32_t offset = kv::scan::RvaToFileOffset(files, handle, static_cast<uint32_t>(rva));
  if (offset == kv::scan::kNoFileOffset || !InsideFile(offset, length)) return std::nullopt;
  return int64_t{offset};
}

std::optional<ResourceData> FindFirstResourceData(FileWrapObject* files, int32_t handle, int64_t tableOffset) {
  ResourceWalk walk(files, handle, tableOffset);
  if (walk.FirstLeaf(tableOffset, 0) != Walk::kFound) return std::nullopt;
  return walk.found();
}

std::optional<ResourceData> FindNamedResourceData(FileWrapObject* files, int32_t handle, int64_t tableOffset,
                                                  std::string_view name) {
  // An empty name must be refused here because Named takes it as already matched and would return
  // any leaf.
  if (name.empty() || name.size() > static_cast<size_t>(kMaxResourceNameLength)) return std::nullopt;
  ResourceWalk walk(files, handle, tableOffset);
  if (walk.Named(tableOffset, name, 0) != Walk::kFound) return std::nullopt;
  return walk.found();
}

int64_t OverlayStart(FileWrapObject* files, int32_t handle) {
  char name[kv::scan::kSectionNameBufferSize] = {};
  uint8_t raw[kv::scan::kSectionHeaderSize] = {};
  if (kv::scan::ReadLastSectionHeader(files, handle, name, raw) != 1) return 0;
  const kv::scan::SectionHeader last = kv::scan::DecodeSectionHeader(raw);
  // Both fields are widened before adding, so 0xFFFFFE00 + 0x400 gives 0x100000200 instead of
  // wrapping to 0x200. The sum is not compared with the file length.
  return int64_t{last.rawOffset} + int64_t{last.rawSize};
}

std::optional<bool> ImageStartsAt(FileWrapObject* files, int32_t handle, int64_t position, int64_t length) {
  uint8_t dos[kv::scan::kDosHeaderSize];
  // The cast keeps the subtraction signed: a file shorter than the header gives a negative limit,
  // which every position exceeds.
  if (position < 0 || position > length - int64_t{sizeof dos}) return false;
  if (!ReadExactAt(files, handle, position, dos, sizeof dos)) return std::nullopt;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  // The header pointer is relative to the image, not the file: position 1000 with a stored 0x80
  // gives 1128.
  const int64_t signatureAt = position + int64_t{Le32<kv::scan::kDosNewHeaderOffsetField>(dos)};
  if (signatureAt > length - 4) return false;
  uint8_t signature[4];
  if (!ReadExactAt(files, handle, signatureAt, signature, sizeof signature)) return std::nullopt;
  return std::memcmp(signature, "PE\0\0", 4) == 0;
}

}  // namespace kv::disinfect
