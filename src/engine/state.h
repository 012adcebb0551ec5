// Engine-wide state: plain module data, set up by LibInit and torn down by the
// last LibDeinit. The engine is single-threaded by contract with its host.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"

namespace kv::engine {

struct EngineState {
  int32_t referenceCount;
  ModuleHandle fileAccessLibrary;
  CreateFileWrapObjectProc createFileWrapObject;
  DeleteFileWrapObjectProc deleteFileWrapObject;
  FileWrapObject* files;              // the engine's single file access object
  ModuleHandle registryLibrary;
  RegistryProcedures registry;
  SignatureDbHeader header;           // all zero when no database is loaded
  kv::scan::WormSignature* table;     // header.recordCount entries, or null
  RMDInfoObject* journal;             // null when the host did not load the journal
  int32_t engineId;                   // 42 while the journal is bound
  // Bumped whenever the table changes (loaded, swapped by a reload, freed):
  // the matcher's key index belongs to one generation and is rebuilt when
  // this differs. Comparing pointers would not do: a new table may be
  // allocated where the old one was.
  uint32_t tableGeneration;
};

// The single instance (zero-initialised module data).
extern EngineState g_state;

constexpr uint32_t kRecordSize = 232;      // one record of ferrunal.dat
constexpr uint32_t kSignatureSize = 124;   // the part of a record kept in memory
constexpr uint32_t kHeaderSize = 7;
constexpr uint32_t kPathSize = 1024;       // every path buffer of the engine

}  // namespace kv::engine
