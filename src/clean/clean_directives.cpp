// The cleaning directives of a signature record, read from the database file
// beside the host executable and carried out.
#include "clean/clean_directives.h"

#include <cstring>

#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "kelvorn/sigdb_format.h"
#include "repair/autostart.h"
#include "repair/matching.h"
#include "repair/startup_refs.h"
#include "scan/file_reader.h"
#include "scan/limits.h"

namespace kv::clean {

using kv::engine::EngineContext;
using kv::engine::kPathSize;
using kv::repair::AppendText;
using kv::repair::CopyText;
using namespace kv::sigdb;

namespace {

// The database path beside the host executable; false when it cannot be made.
bool HostDatabasePath(char* out) {
  out[0] = 0;
  uint32_t length = wxGetModuleFileName(nullptr, out, kPathSize);
  if (length == 0 || length >= kPathSize) return false;
  out[length] = 0;
  // The host may name its executable with either separator on this platform.
  char* cut = std::strrchr(out, '\\');
  char* slash = std::strrchr(out, '/');
  if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
  if (cut == nullptr) return false;
  cut[1] = 0;
  if (std::strlen(out) + std::strlen(kDatabaseFileName) >= kPathSize) return false;
  AppendText(out, kPathSize, kDatabaseFileName);
  return true;
}

// Unscrambles a 12-byte name into out (13 bytes). A name that is empty or
// could reach outside its directory ('\', '/', ':', "." or "..") is refused,
// so a damaged record cannot delete the directory itself or a file elsewhere.
bool DirectiveName(const uint8_t* record, uint32_t offset, uint8_t key, char* out) {
  DecodeDirectiveName(record, offset, key, out);
  if (out[0] == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) return false;
  return std::strpbrk(out, "\\/:") == nullptr;
}

void RemoveNamedFile(const FileWrapObject* files, const char* directory, const char* separator,
                     const char* name) {
  char path[kPathSize];
  CopyText(path, sizeof path, directory);
  if (std::strlen(path) + std::strlen(separator) + std::strlen(name) >= kPathSize) return;
  AppendText(path, sizeof path, separator);
  AppendText(path, sizeof path, name);
  files->remove(path);
}

bool Directory(uint32_t length, char* buffer) {
  buffer[kPathSize - 1] = 0;
  return length != 0 && length < kPathSize && buffer[0] != 0;
}

// The WormId's stored record from the database at path; false when the file
// cannot be opened, its header is short or the record is not all there.
bool ReadStoredRecord(const FileWrapObject* files, const char* path, int32_t wormId, SignatureDbHeader* header,
                      uint8_t* record) {
  kv::scan::EngineFileHandle file(files, path, kOpenReadOnly);
  if (!file.valid()) return false;
  uint8_t bytes[kHeaderSize];
  const uint32_t got = kv::scan::ReadExact(files, file.handle(), bytes, kHeaderSize);
  if (DecodeSigdbHeader(bytes, got, header) != KV_SIGDB_OK) return false;
  const uint64_t position = RecordOffset(static_cast<uint32_t>(wormId));
  const int32_t length = files->length(file.handle());
  if (length < 0 || static_cast<uint64_t>(length) < position || position > kv::scan::kMaxFileOffset ||
      files->seek(file.handle(), static_cast<int32_t>(position), kSeekSet) != static_cast<int32_t>(position)) {
    return false;
  }
  return kv::scan::ReadExact(files, file.handle(), record, kRecordSize) == kRecordSize;
}

}  // namespace

int32_t ApplyCleaningDirectives(const EngineContext& context, const char* path, int32_t wormId) {
  char databasePath[kPathSize];
  bool haveDatabase = HostDatabasePath(databasePath);
  if (path == nullptr) return 0;
  kv::repair::RemoveDebuggerHijacks(context, path);

  const FileWrapObject* files = context.files;
  if (!haveDatabase || files == nullptr || wormId < 0) return 0;
  SignatureDbHeader header;
  uint8_t record[kRecordSize];
  if (!ReadStoredRecord(files, databasePath, wormId, &header, record)) return 0;

  if (ReadU16(record + kPresentOffset) == 0) return 1;
  const uint8_t key = header.keyByte;

  uint16_t flags = ReadU16(record + kFlagsOffset);
  if (flags != 0) {
    kv::repair::RemoveStartupReferences(context, context.files, path, flags, kv::repair::kKindProgram);
  }

  char directory[kPathSize];
  char name[kDirectiveNameSize + 1];
  uint16_t systemCount = ReadU16(record + kSystemCountOffset);
  if (systemCount != 0 && Directory(wxGetSystemDirectory(directory, kPathSize), directory)) {
    for (uint32_t i = 0; i < systemCount && i < kMaxDirectoryNames; ++i) {
      if (DirectiveName(record, kSystemNamesOffset + i * kDirectiveNameSize, key, name)) {
        RemoveNamedFile(files, directory, "\\", name);
      }
    }
  }
  uint16_t windowsCount = ReadU16(record + kWindowsCountOffset);
  if (windowsCount != 0 && Directory(gvGetWindowsDirectory(directory, kPathSize), directory)) {
    for (uint32_t i = 0; i < windowsCount && i < kMaxDirectoryNames; ++i) {
      if (DirectiveName(record, kWindowsNamesOffset + i * kDirectiveNameSize, key, name)) {
        RemoveNamedFile(files, directory, "\\", name);
      }
    }
  }
  if (ReadU16(record + kStartupWordOffset) != 0 && DirectiveName(record, kStartupNameOffset, key, name) &&
      Directory(gvGetWindowsDirectory(directory, kPathSize), directory)) {
    RemoveNamedFile(files, directory, "\\StartUp\\", name);
  }
  if (ReadU16(record + kRootWordOffset) != 0 && DirectiveName(record, kRootNameOffset, key, name)) {
    RemoveNamedFile(files, "C:", "\\", name);
  }
  return 1;
}

}  // namespace kv::clean
