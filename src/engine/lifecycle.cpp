// LibInit, LibDeinit and ReloadSignatures: the engine's life as its host
// drives it. The host calls these one at a time, never during a scan or clean.
#include <cstring>

#include "platform/bindings.h"
#include "engine/state.h"
#include "kelvorn/export.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/companion/runtime.h"
#include "scan/matcher.h"
#include "scan/signature_db.h"

using namespace kv::engine;

extern "C" KV_EXPORT int32_t LibInit(void) {
  if (g_state.referenceCount != 0) return ++g_state.referenceCount;

  if (BindFileAccessLibrary() == 0) return 0;

  if (g_state.createFileWrapObject(&g_state.files) == 0) {
    g_state.files = nullptr;
    ReleaseFileAccessLibrary();
    return 0;
  }

  if (kv::scan::LoadSignatureDatabase() == 0) {
    g_state.deleteFileWrapObject(g_state.files);
    g_state.files = nullptr;
    ReleaseFileAccessLibrary();
    return 0;
  }

  g_state.registryLibrary = BindRegistryLibrary(kEngineModuleName);
  if (g_state.registryLibrary == nullptr) {
    kv::scan::FreeSignatureTable();
    g_state.deleteFileWrapObject(g_state.files);
    g_state.files = nullptr;
    ReleaseFileAccessLibrary();
    return 0;
  }

  // The journal is optional: without it the engine id stays 0.
  BindRepairJournal(kEngineId);

  g_state.referenceCount = 1;
  return 1;
}

extern "C" KV_EXPORT int32_t LibDeinit(void) {
  if (g_state.referenceCount == 0) return 0;
  if (--g_state.referenceCount > 0) return g_state.referenceCount;

  ReleaseRepairJournal();
  ReleaseRegistryLibrary(g_state.registryLibrary);
  g_state.registryLibrary = nullptr;
  kv::scan::FreeSignatureTable();
  if (g_state.files != nullptr && g_state.deleteFileWrapObject != nullptr) {
    g_state.deleteFileWrapObject(g_state.files);
  }
  g_state.files = nullptr;
  ReleaseFileAccessLibrary();
  return 0;
}

extern "C" KV_EXPORT int32_t ReloadSignatures(uint16_t /*unused*/, void* /*unusedPointer*/) {
  if (g_state.referenceCount == 0) return 0;

  SignatureDbHeader savedHeader = g_state.header;
  kv::scan::WormSignature* savedTable = g_state.table;
  g_state.header = SignatureDbHeader{};
  g_state.table = nullptr;

  if (kv::scan::LoadSignatureDatabase() != 0) {
    // The new table has its own generation; the index of the old one goes.
    if (savedTable != nullptr) myfree(savedTable);
    kv::scan::ReleaseKeyIndex();
  } else {
    // The new reading failed: the old signatures stay in force.
    g_state.header = savedHeader;
    g_state.table = savedTable;
  }
  return 1;
}
