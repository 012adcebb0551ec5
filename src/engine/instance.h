// The single engine instance of the exports: plain module data, filled by the
// first successful LibInit and emptied by the last LibDeinit. Only the export
// layer (the files of engine/) includes this; everything below it receives
// the instance's context as an argument. The host calls the exports one at a
// time, so nothing here is locked.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"

namespace kv::engine {

struct EngineInstance {
  int32_t referenceCount;
  ModuleHandle fileAccessLibrary;
  DeleteFileWrapObjectProc deleteFileWrapObject;
  ModuleHandle registryLibrary;
  EngineContext context;
};

// Zero until the first successful LibInit.
extern EngineInstance g_engine;

}  // namespace kv::engine
