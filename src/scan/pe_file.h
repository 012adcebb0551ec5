// Reader of the Windows PE executable format over an open file handle of the
// file access object. It classifies a file, reads its headers and converts
// addresses to file offsets. Every read goes through ReadAt (file_reader.h),
// so reads past the end of the file, or at offsets no seek can reach, give
// zero fields: a short or damaged file classifies as 0 and maps nothing.
//
// Each operation takes the file access object and a handle first; the file
// position each leaves is stated with it ("restored": taken first and sought
// back to at the end). Offsets and addresses are 32-bit; kNoFileOffset
// (0xFFFFFFFF, -1 as a signed value) means no file offset was found.
#pragma once
#include <cstdint>

#include "kelvorn/companion/file_access.h"

namespace kv::scan {

constexpr uint32_t kNoFileOffset = 0xFFFFFFFFu;

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kOptionalHeaderReadSize = 96;   // the part of the optional header read
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionNameBufferSize = 9;     // 8 name bytes and a zero

// Where the headers lie: the file header and the optional header follow the
// "PE\0\0" signature at the new-header offset H.
constexpr uint32_t kFileHeaderAt = 4;        // H + 4
constexpr uint32_t kOptionalHeaderAt = 24;   // H + 4 + the 20-byte file header

// Field offsets, each from the start of its header.
constexpr uint32_t kDosNewHeaderOffsetField = 60;     // DOS header: e_lfanew, H
constexpr uint32_t kSectionCountField = 2;            // file header: NumberOfSections
constexpr uint32_t kOptionalHeaderSizeField = 16;     // file header: SizeOfOptionalHeader
constexpr uint32_t kFileCharacteristicsField = 18;    // file header: Characteristics
constexpr uint32_t kOptionalMagicField = 0;           // optional header: Magic
constexpr uint32_t kSizeOfCodeField = 4;              // optional header: SizeOfCode
constexpr uint32_t kEntryPointField = 16;             // optional header: AddressOfEntryPoint
constexpr uint32_t kBaseOfDataField = 24;             // optional header (PE32): BaseOfData
constexpr uint32_t kImageBaseField = 28;              // optional header (PE32): ImageBase
constexpr uint32_t kCheckSumField = 64;               // optional header: CheckSum
constexpr uint32_t kSubsystemField = 68;              // optional header: Subsystem
constexpr uint32_t kRvaCountField = 92;               // optional header (PE32): NumberOfRvaAndSizes
constexpr uint32_t kSectionVirtualSizeField = 8;      // section header: VirtualSize
constexpr uint32_t kSectionVirtualAddressField = 12;  // section header: VirtualAddress
constexpr uint32_t kSectionRawSizeField = 16;         // section header: SizeOfRawData
constexpr uint32_t kSectionRawOffsetField = 20;       // section header: PointerToRawData
constexpr uint32_t kSectionCharacteristicsField = 36; // section header: Characteristics

// Fields of a 40-byte section header.
struct SectionHeader {
  char name[kSectionNameBufferSize];  // zero-terminated
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
  uint32_t characteristics;
};
SectionHeader DecodeSectionHeader(const uint8_t (&header)[kSectionHeaderSize]);

// 64 bytes at 0 into header (zero where none came). 1, or 0 when fewer came or header
// is null. Position restored on success, else where the read stopped.
int32_t ReadDosHeader(const FileWrapObject* files, int32_t handle, uint8_t* header);

// e_lfanew (H), 0 for a short file. Restored.
uint32_t NewHeaderOffset(const FileWrapObject* files, int32_t handle);
// H + 4 and H + 24; 0xFFFFFFFF when the sum passes 32 bits (unreachable). Restored.
uint32_t FileHeaderOffset(const FileWrapObject* files, int32_t handle);
uint32_t OptionalHeaderOffset(const FileWrapObject* files, int32_t handle);

// 20 bytes at H + 4 / the first 96 bytes at H + 24, zero where the file ends.
// Always 1 (0 only for a null buffer). Restored.
int32_t ReadFileHeader(const FileWrapObject* files, int32_t handle, uint8_t* header);
int32_t ReadOptionalHeader(const FileWrapObject* files, int32_t handle, uint8_t* header);

// NumberOfSections as the file header states it. Restored.
uint32_t SectionCount(const FileWrapObject* files, int32_t handle);
// AddressOfEntryPoint. Restored.
uint32_t EntryPointRva(const FileWrapObject* files, int32_t handle);
// H + 24 + SizeOfOptionalHeader, or H + 24 + 96 + 8 x NumberOfRvaAndSizes
// when that size is 0; 0xFFFFFFFF when the sum passes 32 bits. Restored.
uint32_t SectionTableOffset(const FileWrapObject* files, int32_t handle);

// "MZ" at 0 and "PE\0\0" at H. Position not restored: after the 4 bytes read
// at H, or at 0 when the "MZ" test fails.
int32_t IsPeImage(const FileWrapObject* files, int32_t handle);
// Characteristics bit 0x2000 / subsystem 1 / magic 0x20B. Restored.
int32_t IsLibraryImage(const FileWrapObject* files, int32_t handle);
int32_t IsNativeImage(const FileWrapObject* files, int32_t handle);
int32_t IsPe32PlusImage(const FileWrapObject* files, int32_t handle);

// A file kind code (KV_FILE_KIND_* of kelvorn/status.h): not PE, else 64-bit,
// else library, else native, else program. Position as IsPeImage leaves it.
int32_t ClassifyFile(const FileWrapObject* files, int32_t handle);

// File offset of the first section header whose name equals name without
// regard to case, or kNoFileOffset. Position after that header (or where the
// walk stopped).
uint32_t FindSectionHeader(const FileWrapObject* files, int32_t handle, const char* name);
// 1 with that header in header (40 bytes), 0 when there is none. Restored.
int32_t ReadNamedSectionHeader(const FileWrapObject* files, int32_t handle, const char* name,
                               uint8_t* header);
// The header the file header's section count names as last: 1 with its name
// (9-byte buffer) and its 40 bytes; 0 when the handle is -1 or a buffer null,
// or, with the name "C_NONAME" and a zeroed header, when the file has no
// sections or the header cannot be read. Position after the header.
int32_t ReadLastSectionHeader(const FileWrapObject* files, int32_t handle, char* name,
                              uint8_t* header);

// The file offset of an RVA through the section table, or kNoFileOffset; an
// RVA below every section maps to itself. Position inside the section table.
uint32_t RvaToFileOffset(const FileWrapObject* files, int32_t handle, uint32_t rva);
// The same for a virtual address (minus the 32-bit image base); kNoFileOffset
// when it lies below the image base.
uint32_t VaToFileOffset(const FileWrapObject* files, int32_t handle, uint32_t address);
// The file offset of the entry point: the key of the signature search.
uint32_t EntryPointFileOffset(const FileWrapObject* files, int32_t handle);

}  // namespace kv::scan
