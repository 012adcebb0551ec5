// The engine's loader of the signature database: the integrity test, the
// loading of the table and its release. The file format itself lives in
// kelvorn/sigdb_format.h; every byte goes through the file access object.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::scan {

// Integrity test of the database at path: KV_SIGDB_OK when it passes;
// KV_SIGDB_SHORT_RECORD for no path or object, or a record shorter than 232
// bytes; KV_SIGDB_CANNOT_OPEN, KV_SIGDB_CHECKSUM_MISMATCH, KV_SIGDB_SHORT_HEADER.
int32_t CheckSignatureDatabase(const FileWrapObject* files, const char* path);

// Loads the database at path into table, which must hold no table on entry
// (its generation is kept and bumped on success). 1 on success, with the
// entries from the runtime's calloc and the key index built; 0 with the
// header zeroed and no entries. The caller releases it with FreeSignatureTable.
int32_t LoadSignatureDatabaseFrom(const FileWrapObject* files, const char* path,
                                  kv::engine::SignatureTable& table);

// The same for ferrunal.dat in the engine's own directory.
int32_t LoadSignatureDatabase(const FileWrapObject* files, kv::engine::SignatureTable& table);

// Releases the entries and the key index with myfree, clears the pointers,
// zeroes the header and bumps the generation; does nothing without entries.
void FreeSignatureTable(kv::engine::SignatureTable& table);

}  // namespace kv::scan
