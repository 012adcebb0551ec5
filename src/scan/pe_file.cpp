#include "scan/pe_file.h"

#include <algorithm>
#include <cstring>

#include "kelvorn/status.h"
#include "scan/file_reader.h"
#include "scan/limits.h"

namespace kv::scan {
namespace {

constexpr uint16_t kDosSignature = 0x5A4D;      // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kLibraryBit = 0x2000;
constexpr uint16_t kNativeSubsystem = 1;
constexpr uint32_t kRawAlignment = 0x200;       // the file alignment the loader rounds raw data to
constexpr uint32_t kDataDirectorySize = 8;

// The three headers every query needs, read in one go.
struct PeHeaders {
  uint8_t dos[kDosHeaderSize];
  uint8_t file[kFileHeaderSize];
  uint8_t optional[kOptionalHeaderReadSize];
  uint32_t newHeaderOffset;
};

void SeekTo(const FileWrapObject* files, int32_t handle, uint64_t offset) {
  if (offset <= kMaxFileOffset) RestorePosition(files, handle, static_cast<int32_t>(offset));
}

// Leaves the position after the optional header (or wherever a read stopped).
void ReadHeaders(const FileWrapObject* files, int32_t handle, PeHeaders& headers) {
  ReadAt(files, handle, 0, headers.dos, kDosHeaderSize);
  headers.newHeaderOffset = Le32<kDosNewHeaderOffsetField>(headers.dos);
  // The optional header follows the file header: one read serves both
  // unless the file ends inside them, when each is read on its own. A file
  // that ends before them (most files that are no program) reads as zeros
  // and is left where the optional header's read would have left it.
  static_assert(kOptionalHeaderAt == kFileHeaderAt + kFileHeaderSize);
  uint8_t both[kFileHeaderSize + kOptionalHeaderReadSize];
  const uint32_t got = ReadAt(files, handle, uint64_t{headers.newHeaderOffset} + kFileHeaderAt, both, sizeof both);
  if (got == sizeof both || got == 0) {
    std::memcpy(headers.file, both, kFileHeaderSize);
    std::memcpy(headers.optional, both + kFileHeaderSize, kOptionalHeaderReadSize);
    if (got == 0) SeekTo(files, handle, uint64_t{headers.newHeaderOffset} + kOptionalHeaderAt);
    return;
  }
  ReadAt(files, handle, uint64_t{headers.newHeaderOffset} + kFileHeaderAt, headers.file, kFileHeaderSize);
  ReadAt(files, handle, uint64_t{headers.newHeaderOffset} + kOptionalHeaderAt, headers.optional, kOptionalHeaderReadSize);
}

// The headers, for the queries that leave the position as they found it.
PeHeaders HeadersKeepingPosition(const FileWrapObject* files, int32_t handle) {
  const int32_t position = CurrentPosition(files, handle);
  PeHeaders headers;
  ReadHeaders(files, handle, headers);
  RestorePosition(files, handle, position);
  return headers;
}

// Offsets are computed in 64 bits; one that passes 32 bits cannot be reached
// and stands as 0xFFFFFFFF, which no read accepts.
uint32_t Clamp32(uint64_t offset) {
  return offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
}

uint32_t TableOffset(const PeHeaders& headers) {
  const uint64_t optional = uint64_t{headers.newHeaderOffset} + kOptionalHeaderAt;
  const uint16_t optionalSize = Le16<kOptionalHeaderSizeField>(headers.file);
  if (optionalSize != 0) return Clamp32(optional + optionalSize);
  // No size recorded: the fixed part and the data directories it announces.
  return Clamp32(optional + kOptionalHeaderReadSize +
                 uint64_t{kDataDirectorySize} * Le32<kRvaCountField>(headers.optional));
}

uint32_t CappedSectionCount(const PeHeaders& headers) {
  return std::min<uint32_t>(Le16<kSectionCountField>(headers.file), kMaxSectionCount);
}

bool SameNameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// VA + size as an end address; a sum past 32 bits ends at the top of the
// address space instead of wrapping to a small number.
uint32_t SaturatingEnd(uint32_t virtualAddress, uint32_t size) {
  const uint32_t end = virtualAddress + size;
  return end < size ? 0xFFFFFFFFu : end;
}

uint32_t MapRva(const FileWrapObject* files, int32_t handle, const PeHeaders& headers, uint32_t rva) {
  const bool native = Le16<kSubsystemField>(headers.optional) == kNativeSubsystem;
  const uint64_t table = TableOffset(headers);
  const uint32_t count = CappedSectionCount(headers);
  uint32_t lowest = 0xFFFFFFFFu;
  // Each header's read seeks to it first: only a table without headers needs
  // the seek to its start.
  if (count == 0) SeekTo(files, handle, table);

  for (uint32_t i = 0; i < count; ++i) {
    // This header and, but for the last, the next: one read serves both
    // unless the file ends inside them, when each is read on its own.
    uint8_t pair[2][kSectionHeaderSize];
    uint8_t (&bytes)[kSectionHeaderSize] = pair[0];
    const uint64_t at = table + uint64_t{kSectionHeaderSize} * i;
    const bool first = i == 0;
    const bool last = i + 1 == count;
    const bool nextRead = !last && ReadAt(files, handle, at, pair, sizeof pair) == sizeof pair;
    if (!nextRead && ReadAt(files, handle, at, bytes, kSectionHeaderSize) < kSectionHeaderSize) break;
    const uint32_t virtualSize = Le32<kSectionVirtualSizeField>(bytes);
    const uint32_t virtualAddress = Le32<kSectionVirtualAddressField>(bytes);
    const uint32_t rawSize = Le32<kSectionRawSizeField>(bytes);
    uint32_t rawOffset = Le32<kSectionRawOffsetField>(bytes);

    if (virtualAddress < lowest) lowest = virtualAddress;
    if (rawSize == 0) continue;

    uint32_t extent = virtualSize;
    if (virtualSize < rawSize) {
      extent = virtualSize != 0 ? virtualSize : rawSize;
    } else if (rawOffset >= kRawAlignment) {
      extent = rawSize;
    }
    if (last) extent = virtualSize < rawSize ? rawSize : virtualSize;
    // Linkers of old put the first section's raw data inside the headers.
    if (first && rawOffset < kRawAlignment) rawOffset = 0;
    const uint32_t base = native ? rawOffset : rawOffset & ~(kRawAlignment - 1);
    const uint32_t end = SaturatingEnd(virtualAddress, extent);
    const uint32_t rawEnd = SaturatingEnd(virtualAddress, rawSize);

    if (!last) {
      uint8_t (&next)[kSectionHeaderSize] = pair[1];
      if (!nextRead && ReadAt(files, handle, at + kSectionHeaderSize, next, kSectionHeaderSize) < kSectionHeaderSize) {
        std::memset(next, 0, sizeof next);
      }
      // Back before the next header: the next round's read seeks there
      // itself, so only an answer found here needs the seek.
      const uint32_t nextAddress = Le32<kSectionVirtualAddressField>(next);
      if (virtualSize == 0 && rva >= nextAddress) continue;
      if (virtualAddress <= rva && (rva < end || (rva < rawEnd && rva < nextAddress))) {
        SeekTo(files, handle, at + kSectionHeaderSize);
        return rva - virtualAddress + base;
      }
    } else {
      // The last section's end is part of it.
      if (virtualAddress <= rva && rva <= end) return rva - virtualAddress + base;
      if (virtualAddress <= rva && rva < rawEnd) return rva - virtualAddress + base;
    }
  }
  // An address below every section lies in the headers, which map 1:1.
  return rva < lowest ? rva : kNoFileOffset;
}

}  // namespace

SectionHeader DecodeSectionHeader(const uint8_t (&header)[kSectionHeaderSize]) {
  SectionHeader decoded{};
  std::memcpy(decoded.name, header, 8);
  decoded.name[8] = '\0';
  decoded.virtualSize = Le32<kSectionVirtualSizeField>(header);
  decoded.virtualAddress = Le32<kSectionVirtualAddressField>(header);
  decoded.rawSize = Le32<kSectionRawSizeField>(header);
  decoded.rawOffset = Le32<kSectionRawOffsetField>(header);
  decoded.characteristics = Le32<kSectionCharacteristicsField>(header);
  return decoded;
}

int32_t ReadDosHeader(const FileWrapObject* files, int32_t handle, uint8_t* header) {
  if (header == nullptr) return 0;
  const int32_t position = CurrentPosition(files, handle);
  if (ReadAt(files, handle, 0, header, kDosHeaderSize) < kDosHeaderSize) return 0;
  RestorePosition(files, handle, position);
  return 1;
}

uint32_t NewHeaderOffset(const FileWrapObject* files, int32_t handle) {
  const int32_t position = CurrentPosition(files, handle);
  uint8_t dos[kDosHeaderSize];
  ReadAt(files, handle, 0, dos, kDosHeaderSize);
  RestorePosition(files, handle, position);
  return Le32<kDosNewHeaderOffsetField>(dos);
}

uint32_t FileHeaderOffset(const FileWrapObject* files, int32_t handle) {
  return Clamp32(uint64_t{NewHeaderOffset(files, handle)} + kFileHeaderAt);
}

uint32_t OptionalHeaderOffset(const FileWrapObject* files, int32_t handle) {
  return Clamp32(uint64_t{NewHeaderOffset(files, handle)} + kOptionalHeaderAt);
}

int32_t ReadFileHeader(const FileWrapObject* files, int32_t handle, uint8_t* header) {
  if (header == nullptr) return 0;
  std::memcpy(header, HeadersKeepingPosition(files, handle).file, kFileHeaderSize);
  return 1;
}

int32_t ReadOptionalHeader(const FileWrapObject* files, int32_t handle, uint8_t* header) {
  if (header == nullptr) return 0;
  std::memcpy(header, HeadersKeepingPosition(files, handle).optional, kOptionalHeaderReadSize);
  return 1;
}

uint32_t SectionCount(const FileWrapObject* files, int32_t handle) {
  uint8_t header[kFileHeaderSize];
  ReadFileHeader(files, handle, header);
  return Le16<kSectionCountField>(header);
}

uint32_t EntryPointRva(const FileWrapObject* files, int32_t handle) {
  uint8_t header[kOptionalHeaderReadSize];
  ReadOptionalHeader(files, handle, header);
  return Le32<kEntryPointField>(header);
}

uint32_t SectionTableOffset(const FileWrapObject* files, int32_t handle) {
  return TableOffset(HeadersKeepingPosition(files, handle));
}

int32_t IsPeImage(const FileWrapObject* files, int32_t handle) {
  uint8_t dos[kDosHeaderSize];
  if (ReadAt(files, handle, 0, dos, kDosHeaderSize) == kDosHeaderSize) RestorePosition(files, handle, 0);
  if (Le16<0>(dos) != kDosSignature) return 0;
  uint8_t signature[4];
  if (ReadAt(files, handle, Le32<kDosNewHeaderOffsetField>(dos), signature, 4) < 4) return 0;
  return Le32<0>(signature) == kPeSignature ? 1 : 0;
}

int32_t IsLibraryImage(const FileWrapObject* files, int32_t handle) {
  uint8_t header[kFileHeaderSize];
  ReadFileHeader(files, handle, header);
  return (Le16<kFileCharacteristicsField>(header) & kLibraryBit) != 0 ? 1 : 0;
}

int32_t IsNativeImage(const FileWrapObject* files, int32_t handle) {
  uint8_t header[kOptionalHeaderReadSize];
  ReadOptionalHeader(files, handle, header);
  return Le16<kSubsystemField>(header) == kNativeSubsystem ? 1 : 0;
}

int32_t IsPe32PlusImage(const FileWrapObject* files, int32_t handle) {
  uint8_t header[kOptionalHeaderReadSize];
  ReadOptionalHeader(files, handle, header);
  return Le16<kOptionalMagicField>(header) == kPe32PlusMagic ? 1 : 0;
}

int32_t ClassifyFile(const FileWrapObject* files, int32_t handle) {
  if (IsPeImage(files, handle) == 0) return KV_FILE_KIND_NOT_PE;
  const PeHeaders headers = HeadersKeepingPosition(files, handle);
  if (Le16<kOptionalMagicField>(headers.optional) == kPe32PlusMagic) return KV_FILE_KIND_IMAGE64;
  if ((Le16<kFileCharacteristicsField>(headers.file) & kLibraryBit) != 0) return KV_FILE_KIND_LIBRARY32;
  if (Le16<kSubsystemField>(headers.optional) == kNativeSubsystem) return KV_FILE_KIND_NATIVE;
  return KV_FILE_KIND_PROGRAM32;
}

uint32_t FindSectionHeader(const FileWrapObject* files, int32_t handle, const char* name) {
  if (name == nullptr) return kNoFileOffset;
  PeHeaders headers;
  ReadHeaders(files, handle, headers);
  const uint64_t table = TableOffset(headers);
  const uint32_t count = CappedSectionCount(headers);
  SeekTo(files, handle, table);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t bytes[kSectionHeaderSize];
    const uint64_t at = table + uint64_t{kSectionHeaderSize} * i;
    if (ReadAt(files, handle, at, bytes, kSectionHeaderSize) < kSectionHeaderSize) break;
    char sectionName[kSectionNameBufferSize] = {};
    std::memcpy(sectionName, bytes, 8);
    if (SameNameIgnoringCase(sectionName, name)) return static_cast<uint32_t>(at);
  }
  return kNoFileOffset;
}

int32_t ReadNamedSectionHeader(const FileWrapObject* files, int32_t handle, const char* name,
                               uint8_t* header) {
  if (header == nullptr) return 0;
  const int32_t position = CurrentPosition(files, handle);
  const uint32_t at = FindSectionHeader(files, handle, name);
  int32_t found = 0;
  if (at != kNoFileOffset) {
    found = ReadAt(files, handle, at, header, kSectionHeaderSize) == kSectionHeaderSize ? 1 : 0;
  } else {
    std::memset(header, 0, kSectionHeaderSize);
  }
  RestorePosition(files, handle, position);
  return found;
}

int32_t ReadLastSectionHeader(const FileWrapObject* files, int32_t handle, char* name, uint8_t* header) {
  if (handle == -1 || name == nullptr || header == nullptr) return 0;
  PeHeaders headers;
  ReadHeaders(files, handle, headers);
  const uint32_t count = Le16<kSectionCountField>(headers.file);
  // Without sections there is no last header; count - 1 would point before the table.
  const bool read =
      count != 0 &&
      ReadAt(files, handle, uint64_t{TableOffset(headers)} + uint64_t{kSectionHeaderSize} * (count - 1),
             header, kSectionHeaderSize) == kSectionHeaderSize;
  if (!read) {
    std::memset(header, 0, kSectionHeaderSize);
    std::memcpy(name, "C_NONAME", kSectionNameBufferSize);
    return 0;
  }
  std::memcpy(name, header, 8);
  name[8] = '\0';
  return 1;
}

uint32_t RvaToFileOffset(const FileWrapObject* files, int32_t handle, uint32_t rva) {
  PeHeaders headers;
  ReadHeaders(files, handle, headers);
  return MapRva(files, handle, headers, rva);
}

uint32_t VaToFileOffset(const FileWrapObject* files, int32_t handle, uint32_t address) {
  PeHeaders headers;
  ReadHeaders(files, handle, headers);
  const uint32_t imageBase = Le32<kImageBaseField>(headers.optional);
  if (address < imageBase) return kNoFileOffset;
  return MapRva(files, handle, headers, address - imageBase);
}

uint32_t EntryPointFileOffset(const FileWrapObject* files, int32_t handle) {
  PeHeaders headers;
  ReadHeaders(files, handle, headers);
  return MapRva(files, handle, headers, Le32<kEntryPointField>(headers.optional));
}

}  // namespace kv::scan
