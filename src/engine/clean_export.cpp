// WORM_CleanUserMode: the user-mode road into cleaning, with the engine's
// context.
#include "clean/user_mode.h"
#include "engine/instance.h"
#include "kelvorn/clean.h"
#include "kelvorn/status.h"

// The repairs need the bound companions; without them, or without a path,
// nothing is touched.
extern "C" KV_EXPORT int32_t WORM_CleanUserMode(const char* path, int32_t wormId, int16_t detectionType) {
  if (detectionType != KV_DETECTION_TYPE_WORM) return KV_CLEAN_NOTHING;
  const kv::engine::EngineInstance& engine = kv::engine::g_engine;
  if (path == nullptr || engine.referenceCount == 0 || engine.context.files == nullptr) return KV_CLEAN_NOTHING;
  try {
    return kv::clean::UserModeClean(engine.context, path, wormId, 1);
  } catch (...) {
    // Nothing in the repairs throws; a failure of the C++ runtime must still
    // not cross the C boundary.
    return KV_CLEAN_NOTHING;
  }
}
