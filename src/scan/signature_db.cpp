// Integrity test, loading and release of the signature table. Every byte of
// the database goes through the file access object; nothing is trusted until
// it has been counted and checked.
#include "scan/signature_db.h"

#include <cstring>

#include "platform/bindings.h"
#include "engine/state.h"
#include "scan/matcher.h"
#include "kelvorn/companion/runtime.h"

namespace kv::scan {

using kv::engine::g_state;

namespace {

// Reads exactly count bytes, going on after short reads; the number of bytes
// read (less than count only at the end of the file or on an error).
int32_t ReadFully(FileWrapObject* files, int32_t handle, uint8_t* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    int32_t got = files->read(handle, buffer + done, count - done);
    if (got <= 0 || got > count - done) break;
    done += got;
  }
  return done;
}

// Opens the database and reads its header; the handle, or -1 (nothing open).
int32_t OpenAndReadHeader(FileWrapObject* files, const char* path, uint8_t* header, bool* shortHeader) {
  *shortHeader = false;
  int32_t handle = files->open(path, kOpenReadOnly, 0);
  if (handle == -1) return -1;
  if (files->seek(handle, 0, kSeekSet) != 0 ||
      ReadFully(files, handle, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) {
    files->close(handle);
    *shortHeader = true;
    return -1;
  }
  return handle;
}

}  // namespace

int32_t CheckSignatureDatabase(const char* path) {
  FileWrapObject* files = g_state.files;
  if (path == nullptr || files == nullptr) return 0;
  uint8_t header[kHeaderSize];
  bool shortHeader = false;
  int32_t handle = OpenAndReadHeader(files, path, header, &shortHeader);
  if (handle == -1) return shortHeader ? 42 : 40;

  uint16_t recordCount = ReadU16(header + 4);
  uint32_t sum = 0;
  uint8_t record[kRecordSize];
  for (uint32_t n = 0; n < recordCount; ++n) {
    if (ReadFully(files, handle, record, kRecordSize) != static_cast<int32_t>(kRecordSize)) {
      files->close(handle);
      return 0;
    }
    sum += RecordPatternSum(record);
  }
  files->close(handle);
  return sum == ReadU32(header) ? 1 : 41;
}

int32_t LoadSignatureDatabaseFrom(const char* path) {
  g_state.header = kv::engine::SignatureDbHeader{};
  FileWrapObject* files = g_state.files;
  if (files == nullptr || CheckSignatureDatabase(path) != 1) return 0;

  uint8_t header[kHeaderSize];
  bool shortHeader = false;
  int32_t handle = OpenAndReadHeader(files, path, header, &shortHeader);
  if (handle == -1) return 0;

  kv::engine::SignatureDbHeader loaded;
  std::memcpy(&loaded, header, kHeaderSize);
  // An empty database asks for one entry so that it loads whatever the
  // allocator does with a zero request; the record count stays 0.
  size_t entries = loaded.recordCount == 0 ? 1 : loaded.recordCount;
  auto* table = static_cast<WormSignature*>(mycalloc(entries, kSignatureSize));
  if (table == nullptr) {
    files->close(handle);
    return 0;
  }

  // The file is read a second time: count its pattern bytes again and check
  // each record's bounds, so a file that changed after the integrity test, or
  // a record the matcher could not use safely, never reaches the table.
  uint32_t sum = 0;
  bool usable = true;
  uint8_t record[kRecordSize];
  for (uint32_t n = 0; n < loaded.recordCount && usable; ++n) {
    if (ReadFully(files, handle, record, kRecordSize) != static_cast<int32_t>(kRecordSize)) {
      usable = false;
      break;
    }
    sum += RecordPatternSum(record);
    ScrambleRecord(record, loaded.keyByte);
    record[kNameOffset + kNameSize - 1] = 0;
    std::memcpy(&table[n], record, kSignatureSize);
    if (CheckSignatureBounds(table[n], nullptr) != RecordProblem::kNone) usable = false;
  }
  files->close(handle);
  if (!usable || sum != loaded.checksum) {
    myfree(table);
    return 0;
  }
  g_state.header = loaded;
  g_state.table = table;
  ++g_state.tableGeneration;
  return 1;
}

int32_t LoadSignatureDatabase() {
  g_state.header = kv::engine::SignatureDbHeader{};
  char path[kv::engine::kPathSize];
  if (kv::engine::BuildEnginePath(kv::engine::kSignatureDatabaseName, path) == 0) return 0;
  return LoadSignatureDatabaseFrom(path);
}

void FreeSignatureTable() {
  if (g_state.table == nullptr) return;
  myfree(g_state.table);
  g_state.table = nullptr;
  g_state.header = kv::engine::SignatureDbHeader{};
  ++g_state.tableGeneration;
  ReleaseKeyIndex();
}

}  // namespace kv::scan
