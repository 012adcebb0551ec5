// Integrity test, loading and release of the signature table. Nothing is
// trusted until it has been counted and checked.
#include "scan/signature_db.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kelvorn/companion/runtime.h"
#include "platform/bindings.h"
#include "scan/file_reader.h"
#include "scan/matcher.h"

namespace kv::scan {

using kv::engine::SignatureTable;
using namespace kv::sigdb;

namespace {

// Opens the database and decodes its header; the guard holds no handle when
// the file cannot be opened, and *result says why.
EngineFileHandle OpenDatabase(const FileWrapObject* files, const char* path, SignatureDbHeader* header,
                              int32_t* result) {
  EngineFileHandle file(files, path, kOpenReadOnly);
  if (!file.valid()) {
    *result = KV_SIGDB_CANNOT_OPEN;
    return file;
  }
  uint8_t bytes[kHeaderSize];
  const uint32_t got =
      files->seek(file.handle(), 0, kSeekSet) == 0 ? ReadExact(files, file.handle(), bytes, kHeaderSize) : 0;
  *result = DecodeSigdbHeader(bytes, got, header);
  if (*result != KV_SIGDB_OK) file.close();
  return file;
}

// Records are read this many at a time (about 29 KiB on the stack): a few
// dozen reads for a database of thousands of records instead of one each.
constexpr uint32_t kRecordsPerBlock = 128;

// Reads count records from the current position, a block at a time, and
// hands each with its number to visit, which returns false to stop. False
// when the file ends inside a record or visit stopped.
template <typename Visit>
bool ForEachRecord(const FileWrapObject* files, int32_t handle, uint32_t count, Visit visit) {
  uint8_t block[kRecordsPerBlock * kRecordSize];
  for (uint32_t first = 0; first < count; first += kRecordsPerBlock) {
    const uint32_t records = std::min(count - first, kRecordsPerBlock);
    if (ReadExact(files, handle, block, records * kRecordSize) != records * kRecordSize) return false;
    for (uint32_t i = 0; i < records; ++i)
      if (!visit(first + i, block + kRecordSize * i)) return false;
  }
  return true;
}

}  // namespace

int32_t CheckSignatureDatabase(const FileWrapObject* files, const char* path) {
  if (path == nullptr || files == nullptr) return KV_SIGDB_SHORT_RECORD;
  SignatureDbHeader header;
  int32_t result = KV_SIGDB_OK;
  EngineFileHandle file = OpenDatabase(files, path, &header, &result);
  if (result != KV_SIGDB_OK) return result;

  uint32_t sum = 0;
  const bool complete = ForEachRecord(files, file.handle(), header.recordCount, [&](uint32_t, const uint8_t* record) {
    sum += RecordPatternSum(record);
    return true;
  });
  if (!complete) return KV_SIGDB_SHORT_RECORD;
  return sum == header.checksum ? KV_SIGDB_OK : KV_SIGDB_CHECKSUM_MISMATCH;
}

int32_t LoadSignatureDatabaseFrom(const FileWrapObject* files, const char* path, SignatureTable& table) {
  table.header = SignatureDbHeader{};
  if (files == nullptr || CheckSignatureDatabase(files, path) != KV_SIGDB_OK) return 0;

  SignatureDbHeader loaded;
  int32_t result = KV_SIGDB_OK;
  EngineFileHandle file = OpenDatabase(files, path, &loaded, &result);
  if (result != KV_SIGDB_OK) return 0;

  // An empty database asks for one entry so that it loads whatever the
  // allocator does with a zero request; the record count stays 0.
  const size_t count = loaded.recordCount == 0 ? 1 : loaded.recordCount;
  auto* entries = static_cast<WormSignature*>(mycalloc(count, kSignatureSize));
  if (entries == nullptr) return 0;

  // The file is read a second time: count its pattern bytes again and check
  // each record's bounds, so a file that changed after the integrity test, or
  // a record the matcher could not use safely, never reaches the table.
  uint32_t sum = 0;
  const bool usable = ForEachRecord(files, file.handle(), loaded.recordCount, [&](uint32_t n, const uint8_t* record) {
    sum += RecordPatternSum(record);
    // Built in its table entry: an assignment would go through a copy.
    new (&entries[n]) WormSignature(DecodeSignature(record, loaded.keyByte));
    return CheckSignatureBounds(entries[n], nullptr) == RecordProblem::kNone;
  });
  if (!usable || sum != loaded.checksum) {
    myfree(entries);
    return 0;
  }
  table.header = loaded;
  table.entries = entries;
  ++table.generation;
  BuildKeyIndex(table);
  return 1;
}

int32_t LoadSignatureDatabase(const FileWrapObject* files, SignatureTable& table) {
  table.header = SignatureDbHeader{};
  char path[kv::engine::kPathSize];
  if (kv::engine::BuildEnginePath(kDatabaseFileName, path) == 0) return 0;
  return LoadSignatureDatabaseFrom(files, path, table);
}

void FreeSignatureTable(SignatureTable& table) {
  if (table.entries == nullptr) return;
  ReleaseKeyIndex(table);
  myfree(table.entries);
  table.entries = nullptr;
  table.header = SignatureDbHeader{};
  ++table.generation;
}

}  // namespace kv::scan
