#include "disinfect/encrypted_overlay.h"

#include <cstring>
#include <string>
#include <string_view>

#include "disinfect/helpers.h"
#include "disinfect/staged_output.h"
#include "kelvorn/companion/runtime.h"
#include "scan/file_reader.h"
#include "scan/pe_file.h"

namespace kv::disinfect {
namespace {

using kv::scan::Le16;
using kv::scan::Le32;
using kv::scan::SectionHeader;

constexpr FrameRules kByOutFlag{false, FailedRemoval::kOutFlag};

constexpr int32_t kCodeRead = 256;
constexpr int32_t kOverlayBlock = 4096;
constexpr int64_t kMinimumOverlay = 1024;
// A last read that ends in this many zero bytes carries the worm's padding.
constexpr int32_t kPaddingSize = 7;

constexpr uint16_t kWormSectionCount = 6;
constexpr uint32_t kWormCharacteristics = 0x818E;
constexpr uint32_t kCodeCharacteristics = 0x60000020;
constexpr uint32_t kWormBaseOfData = 0x6000;

constexpr std::string_view kMarker = "-=supernatural=-";
constexpr std::string_view kDosText = "This program cannot be run in DOS mode";
// Where the DOS stub's text may start, counted from the host's "MZ".
constexpr int32_t kDosTextFirst = 42;
constexpr int32_t kDosTextLast = 95;

// Bytes at a fixed place of a code read.
struct CodeBytes {
  int32_t at;
  std::string_view bytes;
};

bool Matches(const uint8_t* code, int32_t at, std::string_view bytes) {
  if (at < 0 || static_cast<int64_t>(at) + static_cast<int64_t>(bytes.size()) > kCodeRead) return false;
  return std::memcmp(code + at, bytes.data(), bytes.size()) == 0;
}

// The same with free bytes, marked -1.
bool Matches(const uint8_t* code, int32_t at, std::initializer_list<int16_t> bytes) {
  if (at < 0 || static_cast<int64_t>(at) + static_cast<int64_t>(bytes.size()) > kCodeRead) return false;
  int32_t i = at;
  for (const int16_t byte : bytes) {
    if (byte >= 0 && code[i] != byte) return false;
    ++i;
  }
  return true;
}

using namespace std::string_view_literals;

// The worm's entry: push ebp; mov ebp, esp; add esp, -16; mov eax, imm;
// two calls back into its code; test al, al; jz rel32.
bool EntryMatches(const uint8_t* code) {
  static constexpr CodeBytes kEntry[] = {
      {0, "\x55\x8B\xEC\x83"sv}, {4, "\xC4\xF0"sv}, {6, "\xB8"sv},   {9, "\x40\x00"sv},
      {11, "\xE8"sv},             {14, "\xFF\xFF"sv}, {16, "\xE8"sv}, {19, "\xFF\xFF\x84\xC0"sv},
      {23, "\x0F\x84"sv},         {26, "\x00\x00"sv}, {28, "\x00"sv},
  };
  for (const CodeBytes& part : kEntry) {
    if (!Matches(code, part.at, part.bytes)) return false;
  }
  return true;
}

// The jump's target: one of its calls (backward, so their high bytes are FF).
bool JumpTargetMatches(const uint8_t* code, int32_t target) {
  static constexpr CodeBytes kAny[] = {
      {0, "\xE8"sv},  {3, "\xFF\xFF"sv},  {5, "\xE8"sv},  {8, "\xFF\xFF"sv},
      {10, "\xE8"sv}, {13, "\xFF\xFF\x6A\x00"sv}, {17, "\xE8"sv}, {20, "\xFF\xFF"sv},
  };
  for (const CodeBytes& part : kAny) {
    if (Matches(code, target + part.at, part.bytes)) return true;
  }
  return false;
}

struct CodeSection {
  uint64_t start = 0;
  uint64_t end = 0;  // included
  bool Holds(uint64_t rva) const { return rva >= start && rva <= end; }
};

// True when the headers are the worm's own program's.
bool LooksLikeTheWorm(FileWrapObject* files, int32_t handle, uint32_t* entry) {
  uint8_t fileHeader[kv::scan::kFileHeaderSize] = {};
  uint8_t optional[kv::scan::kOptionalHeaderReadSize] = {};
  if (kv::scan::ReadFileHeader(files, handle, fileHeader) != 1) return false;
  if (kv::scan::ReadOptionalHeader(files, handle, optional) != 1) return false;
  const uint16_t sections = Le16<kv::scan::kSectionCountField>(fileHeader);
  const uint16_t characteristics = Le16<kv::scan::kFileCharacteristicsField>(fileHeader);
  const uint32_t sizeOfCode = Le32<kv::scan::kSizeOfCodeField>(optional);
  *entry = Le32<kv::scan::kEntryPointField>(optional);
  return sections == kWormSectionCount && sizeOfCode >= 0x4000 && sizeOfCode <= 0x5000 && *entry >= 0x5000 &&
         *entry <= 0x5400 && Le32<kv::scan::kBaseOfDataField>(optional) == kWormBaseOfData &&
         Le32<kv::scan::kCheckSumField>(optional) == 0 && (characteristics & kWormCharacteristics) == kWormCharacteristics;
}

bool ReadCode(FileWrapObject* files, int32_t handle, int64_t length, uint64_t rva, uint8_t* code) {
  int32_t got = 0;
  return rva <= 0xFFFFFFFFu && ReadAtRva(files, handle, length, static_cast<uint32_t>(rva), kCodeRead, code, &got) == 1 &&
         got == kCodeRead;
}

struct Keys {
  uint8_t subtract = 0;
  uint8_t exclusive = 0;
};

// Follows the entry code to the decoding loop and reads its two keys.
bool FindKeys(FileWrapObject* files, int32_t handle, int64_t length, uint32_t entry, const CodeSection& code,
              Keys* keys) {
  uint8_t bytes[kCodeRead] = {};
  if (!ReadCode(files, handle, length, entry, bytes) || !EntryMatches(bytes)) return false;
  const int32_t target = bytes[25] + 29;
  if (target + 22 > kCodeRead || !JumpTargetMatches(bytes, target)) return false;
  uint64_t routine = (uint64_t{entry} + static_cast<uint64_t>(target) + 15 + static_cast<uint32_t>(Int32At(bytes, target + 11))) & 0xFFFFFFFFu;
  if (!code.Holds(routine)) return false;

  // The routine allocates (push 4; push 0x3000; push 16; push 0; call) and
  // then calls the decoder with a count in a register.
  if (!ReadCode(files, handle, length, routine, bytes)) return false;
  int32_t state = 0;
  for (int32_t p = 0; p < 240 && state < 2;) {
    if (state == 0 && Matches(bytes, p, "\x6A\x04\x68\x00\x30\x00\x00\x6A\x10\x6A\x00\xE8"sv) &&
        Matches(bytes, p + 14, "\xFF\xFF"sv)) {
      state = 1;
      p += 15;
      continue;
    }
    if (state == 1 && bytes[p] >= 0xB8 && bytes[p] <= 0xBF && Matches(bytes, p + 2, "\x00\x00\x00\xE8"sv) &&
        Matches(bytes, p + 8, "\xFF\xFF"sv)) {
      routine = (routine + static_cast<uint64_t>(p) + 10 + static_cast<uint32_t>(Int32At(bytes, p + 6))) & 0xFFFFFFFFu;
      state = 2;
    }
    ++p;
  }
  if (state != 2 || !code.Holds(routine)) return false;

  // The decoder: sub byte [eax], k1; xor byte [eax], k2; inc eax; dec edx; jnz.
  if (!ReadCode(files, handle, length, routine, bytes)) return false;
  if (bytes[0] != 0x83 || bytes[2] != 0x00 || bytes[3] != 0x74) return false;
  for (int32_t p = 0; p < 80; ++p) {
    if (Matches(bytes, p, {0x80, 0x28, -1, 0x80, 0x30, -1, 0x40, 0x4A, 0x75})) {
      keys->subtract = bytes[p + 2];
      keys->exclusive = bytes[p + 5];
      return keys->subtract != 0 && keys->exclusive != 0;
    }
  }
  return false;
}

void Decode(uint8_t* bytes, int32_t count, const Keys& keys) {
  for (int32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((bytes[i] - keys.subtract) ^ keys.exclusive);
}

// Where the host starts in the first overlay block, decoded there in place;
// -1 when the marker, the host's "MZ" or its DOS stub text is missing.
int32_t DecodeFirstBlock(uint8_t* block, int32_t count, const Keys& keys) {
  int32_t marker = -1;
  for (int32_t p = 0; p < count - static_cast<int32_t>(kMarker.size()); ++p) {
    if (std::memcmp(block + p, kMarker.data(), kMarker.size()) == 0) {
      marker = p;
      break;
    }
  }
  if (marker < 0) return -1;
  const int32_t start = marker + static_cast<int32_t>(kMarker.size());
  if (start >= kOverlayBlock - 4) return -1;
  Decode(block + start, count - start, keys);
  if (start + 256 > count || block[start] != 'M' || block[start + 1] != 'Z') return -1;
  for (int32_t at = start + kDosTextFirst; at <= start + kDosTextLast; ++at) {
    if (std::memcmp(block + at, kDosText.data(), kDosText.size()) == 0) return start;
  }
  return -1;
}

// The decoded host's file: the file name without its extension and ".cln",
// in the infected file's folder. When the infected file is itself named so,
// ".cln" once more: the decoded host must not be written over it.
std::string CleanedPathFor(std::string_view path) {
  const size_t nameStart = FileNameStart(path);
  if (nameStart == 0) return {};
  const std::optional<size_t> dot = LastDotInFileName(path);
  const std::string_view stem = path.substr(0, dot ? *dot : path.size());
  std::string cleaned = std::string(stem) + ".cln";
  if (SamePathCaseBlind(cleaned, path)) cleaned += ".cln";
  if (cleaned.size() > kPathLimit) return {};
  return cleaned;
}

// Decodes the overlay from its start into output: the first block from the
// marker on, then the rest to the end of the file. A read that fails, or
// comes short before the end, is an error, never the end of the file.
bool WriteDecodedHost(FileWrapObject* files, int32_t handle, int64_t length, int64_t overlay, const Keys& keys,
                      StagedOutput& output) {
  uint8_t block[kOverlayBlock] = {};
  const auto first = static_cast<int32_t>(std::min<int64_t>(length - overlay, kOverlayBlock));
  if (!ReadExactAt(files, handle, overlay, block, first)) return false;
  const int32_t start = DecodeFirstBlock(block, first, keys);
  if (start < 0 || first - start <= 0) return false;
  if (!output.Open() || !output.Write(block + start, first - start)) return false;
  int64_t at = overlay + first;
  for (;;) {
    std::memset(block, 0, sizeof block);
    int32_t got = ReadUpToAt(files, handle, at, block, kOverlayBlock);
    if (got < 0) return false;
    // The end is where the length says: a read that comes short before it
    // would cut the host and drop its bytes as padding.
    if (got < kOverlayBlock && at + got != length) return false;
    if (got <= kPaddingSize) return true;
    at += got;
    static const uint8_t kPadding[kPaddingSize] = {};
    if (got < kOverlayBlock && std::memcmp(block + got - kPaddingSize, kPadding, kPaddingSize) == 0) got -= kPaddingSize;
    Decode(block, got, keys);
    if (!output.Write(block, got)) return false;
  }
}

}  // namespace

int32_t ReadAtRva(FileWrapObject* files, int32_t handle, int64_t length, uint32_t rva, int32_t count, uint8_t* buffer,
                  int32_t* got) {
  if (files == nullptr || buffer == nullptr || count <= 0) return 0;
  const uint32_t offset = kv::scan::RvaToFileOffset(files, handle, rva);
  if (offset == kv::scan::kNoFileOffset || offset == 0 || int64_t{offset} >= length) return 0;
  std::memset(buffer, 0, static_cast<size_t>(count));
  const int32_t read = ReadUpToAt(files, handle, offset, buffer, count);
  if (read <= 0) return 0;
  if (got != nullptr) *got = read;
  return 1;
}

int32_t DisinfectEncryptedOverlay(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  bool hostWritten = false;
  std::string cleaned;
  const int32_t result = RunOnKnownLength(context, kByOutFlag, [&](int32_t handle, int64_t length) {
    uint32_t entry = 0;
    if (!LooksLikeTheWorm(files, handle, &entry)) return Outcome::kDeclined;
    uint8_t header[kv::scan::kSectionHeaderSize] = {};
    if (kv::scan::ReadNamedSectionHeader(files, handle, "CODE", header) != 1) return Outcome::kDeclined;
    const SectionHeader codeHeader = kv::scan::DecodeSectionHeader(header);
    if ((codeHeader.characteristics & kCodeCharacteristics) != kCodeCharacteristics) return Outcome::kDeclined;
    const CodeSection code{codeHeader.virtualAddress, uint64_t{codeHeader.virtualAddress} + codeHeader.virtualSize};

    char lastName[kv::scan::kSectionNameBufferSize] = {};
    uint8_t last[kv::scan::kSectionHeaderSize] = {};
    if (kv::scan::ReadLastSectionHeader(files, handle, lastName, last) != 1) return Outcome::kDeclined;
    const SectionHeader lastHeader = kv::scan::DecodeSectionHeader(last);
    const int64_t overlay = int64_t{lastHeader.rawOffset} + lastHeader.rawSize;
    if (overlay <= 0 || overlay >= length || length - overlay < kMinimumOverlay) return Outcome::kDeclined;

    Keys keys;
    if (!FindKeys(files, handle, length, entry, code, &keys)) return Outcome::kDeclined;
    cleaned = CleanedPathFor(context.path);
    if (cleaned.empty()) return Outcome::kDeclined;
    if (files->exists(cleaned.c_str(), 0) != -1) files->remove(cleaned.c_str());
    StagedOutput output(files, cleaned);
    if (!WriteDecodedHost(files, handle, length, overlay, keys, output) || !output.Finish()) return Outcome::kDeclined;
    wxSetFileAttributes(cleaned.c_str(), kAttrNormal);
    hostWritten = true;
    // The host is complete on the disk: the worm may go.
    return Outcome::kDelete;
  });
  if (!hostWritten) return result;
  if (files->exists(cleaned.c_str(), 0) == -1) return 1;
  files->setPermission(cleaned.c_str(), kPermissionReadWrite);
  wxSetFileAttributes(cleaned.c_str(), kAttrNormal);
  return files->rename(cleaned.c_str(), context.path) == -1 ? 0 : 1;
}

}  // namespace kv::disinfect
