// The user-mode clean: repairs around a detected file, never the file itself.
#include "clean/user_mode.h"

#include "engine/state.h"
#include "kelvorn/clean.h"
#include "kelvorn/status.h"
#include "clean/twins.h"
#include "repair/autorun_inf.h"
#include "repair/autostart.h"
#include "repair/startup_refs.h"
#include "repair/winlogon.h"
#include "scan/clean_directives.h"

namespace kv::clean {

using kv::engine::g_state;

namespace {

// WormIds of the database whose directives the user-mode clean applies.
constexpr int32_t kDirectiveWormIds[] = {1493, 1601, 1804, 1994, 1995, 1999, 2000};

bool UsesDirectives(int32_t wormId) {
  for (int32_t id : kDirectiveWormIds) {
    if (id == wormId) return true;
  }
  return false;
}

}  // namespace

int32_t UserModeClean(const char* path, int32_t wormId, int32_t /*mode*/) {
  kv::repair::ResetUserinit();
  kv::repair::ResetShell();
  kv::repair::ResetWinlogonSystem();
  kv::repair::RemoveDebuggerHijacks(path);

  if (wormId >= kSweepProgramFirst) {
    kv::repair::RemoveAutorunInf(path, g_state.files);
    UnhideFolderTwin(path);
    UnhideDocumentTwin(path);
    bool library = wormId >= kSweepLibraryFirst;
    kv::repair::RemoveStartupReferences(g_state.files, path,
                                        library ? kSweepLibraryFlags : kSweepProgramFlags,
                                        library ? kv::repair::kKindLibrary : kv::repair::kKindProgram);
    return KV_CLEAN_REMOVED;
  }
  if (wormId < 0 || wormId >= static_cast<int32_t>(g_state.header.recordCount)) return KV_CLEAN_NOTHING;
  if (UsesDirectives(wormId)) kv::scan::ApplyCleaningDirectives(path, wormId);
  return KV_CLEAN_NOTHING;
}

}  // namespace kv::clean

// The repairs need the bound companions; without them, or without a path,
// nothing is touched.
extern "C" KV_EXPORT int32_t WORM_CleanUserMode(const char* path, int32_t wormId, int16_t detectionType) {
  if (detectionType != KV_DETECTION_TYPE_WORM) return KV_CLEAN_NOTHING;
  const kv::engine::EngineState& state = kv::engine::g_state;
  if (path == nullptr || state.referenceCount == 0 || state.files == nullptr) return KV_CLEAN_NOTHING;
  try {
    return kv::clean::UserModeClean(path, wormId, 1);
  } catch (...) {
    // Nothing in the repairs throws; a failure of the C++ runtime must still
    // not cross the C boundary.
    return KV_CLEAN_NOTHING;
  }
}
