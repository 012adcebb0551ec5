// The engine context: everything a call of the engine may use, handed down
// from the exports to scan, clean, repair and the disinfectors as the first
// argument, `const EngineContext& context`. Code below the exports reads the
// bound companions and the signature table only through it, never through a
// global, so a test builds a context instead of rigging the engine.
//
// The exports keep the single engine instance (engine/instance.h) that owns
// the context; LibInit fills it, LibDeinit empties it, ReloadSignatures swaps
// its table. Nothing below the exports changes it: a routine that needs other
// values for the calls it makes (the startup-reference sweep hands the journal
// the file access object it was given) passes a changed copy down.
#pragma once
#include <cstdint>

#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/journal.h"
#include "kelvorn/companion/registry.h"
#include "kelvorn/scan.h"
#include "kelvorn/sigdb_format.h"

namespace kv::engine {

// The ten registry procedures, in the order they are bound.
struct RegistryProcedures {
  GetRegistryKeyProc getRegistryKey;
  IsRegistryValuePresentProc isRegistryValuePresent;
  GetRegValueProc getRegValue;
  SetRegValueProc setRegValue;
  AddRegistryValueProc addRegistryValue;
  DeleteRegistryValueProc deleteRegistryValue;
  IsRegistryKeyPresentProc isRegistryKeyPresent;
  AddRegistryKeyProc addRegistryKey;
  AddRegistryKeyWithDefValProc addRegistryKeyWithDefVal;
  DeleteRegistryKeyProc deleteRegistryKey;
};
static_assert(sizeof(RegistryProcedures) == 10 * sizeof(void*));

// One entry of the matcher's key index: element 0's file offset of a record.
struct KeyEntry {
  uint32_t key;
  int32_t record;
};

// The loaded signature table. entries[n] is the signature of WormId n.
struct SignatureTable {
  kv::sigdb::SignatureDbHeader header;  // as loaded; all zero when no table is loaded
  kv::sigdb::WormSignature* entries;    // header.recordCount entries, or null
  // Bumped whenever the table changes (loaded, swapped by a reload, freed).
  // Comparing pointers would not do: a new table may be allocated where the
  // old one was.
  uint32_t generation;
  // The records sorted by key and then by record number, built with the
  // table; null makes the matcher walk the table in order.
  KeyEntry* keyIndex;
};

struct EngineContext {
  FileWrapObject* files;          // the engine's single file access object
  RegistryProcedures registry;    // every pointer null while the library is not bound
  RMDInfoObject* journal;         // null when the host did not load the scan-support library
  int32_t engineId;               // 42 while the journal is bound, else 0
  // The file access object handed to the journal's record operations; null
  // means files. Only the startup-reference sweep sets it, on its own copy.
  FileWrapObject* journalFiles;
  SignatureTable signatures;
};

// The object the journal's record operations receive.
inline FileWrapObject* JournalFiles(const EngineContext& context) {
  return context.journalFiles != nullptr ? context.journalFiles : context.files;
}

constexpr int32_t kEngineId = 42;

// Every path buffer of the engine: at most 1,023 characters and a zero.
constexpr uint32_t kPathSize = KV_PATH_SIZE;

}  // namespace kv::engine
