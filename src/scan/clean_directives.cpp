// The cleaning directives of a signature record, read from the database file
// beside the host executable and carried out.
#include "scan/clean_directives.h"

#include <cstring>

#include "engine/state.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "repair/autostart.h"
#include "repair/matching.h"
#include "repair/startup_refs.h"
#include "scan/signature_db.h"

namespace kv::scan {

using kv::engine::g_state;
using kv::engine::kHeaderSize;
using kv::engine::kPathSize;
using kv::engine::kRecordSize;
using kv::repair::AppendText;
using kv::repair::CopyText;

namespace {

constexpr const char* kDatabaseName = "ferrunal.dat";

// Short reads are joined until count bytes are in. A zero, negative or oversized answer ends the
// loop, so callers compare the result with count to spot a truncated file: for count 10, reads of
// 6 and 4 give 10, reads of 6 and 0 give 6.
int32_t ReadFully(FileWrapObject* files, int32_t handle, uint8_t* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    int32_t got = files->read(handle, buffer + done, count - done);
    if (got <= 0 || got > count - done) break;
    done += got;
  }
  return done;
}

// The database path beside the host executable; false when it cannot be made.
bool HostDatabasePath(char* out) {
  out[0] = 0;
  uint32_t length = wxGetModuleFileName(nullptr, out, kPathSize);
  // Also keeps the terminator written next inside the buffer.
  if (length == 0 || length >= kPathSize) return false;
  out[length] = 0;
  // The host may name its executable with either separator on this platform.
  char* cut = std::strrchr(out, '\\');
  char* slash = std::strrchr(out, '/');
  // The later separator wins: "C:\kv/host.exe" is cut after the slash, not after "C:\".
  if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
  if (cut == nullptr) return false;
  // The separator stays, so the name can follow directly: "C:\kv\host.exe" becomes "C:\kv\".
  cut[1] = 0;
  if (std::strlen(out) + std::strlen(kDatabaseName) >= kPathSize) return false;
  AppendText(out, kPathSize, kDatabaseName);
  return true;
}

// Unscrambles a 12-byte name into out (13 bytes). A name that is empty or
// could reach outside its directory ('\', '/', ':', "." or "..") is refused,
// so a damaged record cannot delete the directory itself or a file elsewhere.
bool DirectiveName(const uint8_t* record, uint32_t offset, uint8_t key, char* out) {
  // XOR with one key byte undoes the scrambling. A stored byte equal to the key turns into 0 and
  // ends a shorter name; a name using all 12 bytes relies on the terminator added below.
  for (uint32_t i = 0; i < kDirectiveNameSize; ++i) out[i] = static_cast<char>(record[offset + i] ^ key);
  out[kDirectiveNameSize] = 0;
  if (out[0] == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) return false;
  return std::strpbrk(out, "\\/:") == nullptr;
}

// A path that would not fit is skipped, since a truncated one could name a different file. The
// result of the removal is ignored, so one failure does not stop the remaining names.
void RemoveNamedFile(FileWrapObject* files, const char* directory, const char* separator,
                     const char* name) {
  char path[kPathSize];
  CopyText(path, sizeof path, directory);
  if (std::strlen(path) + std::strlen(separator) + std::strlen(name) >= kPathSize) return;
  AppendText(path, sizeof path, separator);
  AppendText(path, sizeof path, name);
  files->remove(path);
}

// Judges the answer of a directory call passed as the first argument; that call has filled buffer
// by the time this body runs. A length of 0 or one that does not fit is refused.
bool Directory(uint32_t length, char* buffer) {
  buffer[kPathSize - 1] = 0;
  return length != 0 && length < kPathSize && buffer[0] != 0;
}

}  // namespace

// Returns 1 once the record has been read in full, even if it asks for nothing or a deletion
// fails, and 0 for a null path or an unreadable record.
int32_t ApplyCleaningDirectives(const char* path, int32_t wormId) {
  char databasePath[kPathSize];
  bool haveDatabase = HostDatabasePath(databasePath);
  if (path == nullptr) return 0;
  // Needs only the path, so it runs even when the database is missing or wormId is negative.
  kv::repair::RemoveDebuggerHijacks(path);

  FileWrapObject* files = g_state.files;
  if (!haveDatabase || files == nullptr || wormId < 0) return 0;
  int32_t handle = files->open(databasePath, kOpenReadOnly, 0);
  if (handle == -1) return 0;
  uint8_t header[kHeaderSize];
  if (ReadFully(files, handle, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) {
    files->close(handle);
    return 0;
  }
  // Computed in 64 bits so a large wormId cannot wrap. Record 0 starts right after the header.
  int64_t position = static_cast<int64_t>(wormId) * kRecordSize + kHeaderSize;
  int32_t length = files->length(handle);
  // With position no greater than a 32-bit length, the casts in the seek lose nothing.
  if (length < 0 || length < position ||
      files->seek(handle, static_cast<int32_t>(position), kSeekSet) != static_cast<int32_t>(position)) {
    files->close(handle);
    return 0;
  }
  uint8_t record[kRecordSize];
  int32_t got = ReadFully(files, handle, record, kRecordSize);
  files->close(handle);
  // A partly read record is dropped whole, before any of its directives is acted on.
  if (got != static_cast<int32_t>(kRecordSize)) return 0;

  if (ReadU16(record + kPresentOffset) == 0) return 1;
  // The key comes from the file header, so one key serves the names of all records.
  uint8_t key = header[6];

  uint16_t flags = ReadU16(record + kFlagsOffset);
  if (flags != 0) {
    kv::repair::RemoveStartupReferences(g_state.files, path, flags, kv::repair::kKindProgram);
  }
  // The startup-reference sweep may have been given another object; deletions
  // here use the engine's own.
  files = g_state.files;
  if (files == nullptr) return 1;

  char directory[kPathSize];
  char name[kDirectiveNameSize + 1];
  uint16_t systemCount = ReadU16(record + kSystemCountOffset);
  if (systemCount != 0 && Directory(wxGetSystemDirectory(directory, kPathSize), directory)) {
    // The count comes from the file; the cap keeps a damaged one from walking past the name slots.
    // A refused name is skipped and the next is still tried.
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
  // The word serves only as an on/off switch for a single name. The directory is fetched again
  // because the buffer may hold the system directory or nothing yet.
  if (ReadU16(record + kStartupWordOffset) != 0 && DirectiveName(record, kStartupNameOffset, key, name) &&
      Directory(gvGetWindowsDirectory(directory, kPathSize), directory)) {
    RemoveNamedFile(files, directory, "\\StartUp\\", name);
  }
  if (ReadU16(record + kRootWordOffset) != 0 && DirectiveName(record, kRootNameOffset, key, name)) {
    RemoveNamedFile(files, "C:", "\\", name);
  }
  return 1;
}

}  // namespace kv::scan
