// LibInit, LibDeinit and ReloadSignatures: the engine's life as its host
// drives it. The host calls these one at a time, never during a scan or clean.
#include "engine/instance.h"
#include "kelvorn/export.h"
#include "kelvorn/kelvorn.h"
#include "platform/bindings.h"
#include "scan/signature_db.h"

namespace kv::engine {

EngineInstance g_engine{};

namespace {

// Releases whatever is bound, in the reverse order of binding; each step
// does nothing when its part was never bound. The failure branches of
// LibInit and the last LibDeinit both end here.
void Teardown(EngineInstance& engine) {
  EngineContext& context = engine.context;
  DeleteRepairJournal(context.journal);
  context.journal = nullptr;
  context.engineId = 0;
  ReleaseRegistryLibrary(engine.registryLibrary, context.registry);
  engine.registryLibrary = nullptr;
  kv::scan::FreeSignatureTable(context.signatures);
  if (context.files != nullptr && engine.deleteFileWrapObject != nullptr) {
    engine.deleteFileWrapObject(context.files);
  }
  context.files = nullptr;
  FileAccessBinding binding{engine.fileAccessLibrary, nullptr, engine.deleteFileWrapObject};
  ReleaseFileAccessLibrary(binding);
  engine.fileAccessLibrary = nullptr;
  engine.deleteFileWrapObject = nullptr;
}

}  // namespace
}  // namespace kv::engine

using kv::engine::g_engine;

extern "C" KV_EXPORT int32_t LibInit(void) {
  if (g_engine.referenceCount != 0) return ++g_engine.referenceCount;
  kv::engine::EngineContext& context = g_engine.context;

  kv::engine::FileAccessBinding binding;
  if (kv::engine::BindFileAccessLibrary(binding) == 0) return 0;
  g_engine.fileAccessLibrary = binding.library;
  g_engine.deleteFileWrapObject = binding.deleteFileWrapObject;

  if (binding.createFileWrapObject(&context.files) == 0) {
    context.files = nullptr;
    kv::engine::Teardown(g_engine);
    return 0;
  }
  if (kv::scan::LoadSignatureDatabase(context.files, context.signatures) == 0) {
    kv::engine::Teardown(g_engine);
    return 0;
  }
  g_engine.registryLibrary = kv::engine::BindRegistryLibrary(kv::engine::kEngineModuleName, context.registry);
  if (g_engine.registryLibrary == nullptr) {
    kv::engine::Teardown(g_engine);
    return 0;
  }
  // The journal is optional: without it the engine id stays 0.
  context.journal = kv::engine::CreateRepairJournal();
  context.engineId = context.journal != nullptr ? kv::engine::kEngineId : 0;

  g_engine.referenceCount = 1;
  return 1;
}

extern "C" KV_EXPORT int32_t LibDeinit(void) {
  if (g_engine.referenceCount == 0) return 0;
  if (--g_engine.referenceCount > 0) return g_engine.referenceCount;
  kv::engine::Teardown(g_engine);
  return 0;
}

extern "C" KV_EXPORT int32_t ReloadSignatures(uint16_t /*unused*/, void* /*unusedPointer*/) {
  if (g_engine.referenceCount == 0) return 0;
  kv::engine::SignatureTable& current = g_engine.context.signatures;
  kv::engine::SignatureTable fresh{};
  fresh.generation = current.generation;
  if (kv::scan::LoadSignatureDatabase(g_engine.context.files, fresh) != 0) {
    kv::scan::FreeSignatureTable(current);
    current = fresh;
  }
  // A failed reading keeps the old signatures in force.
  return 1;
}
