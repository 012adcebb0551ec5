// The user-mode clean: repairs around a detected file, never the file itself.
#include "clean/user_mode.h"

#include "clean/clean_directives.h"
#include "clean/twins.h"
#include "kelvorn/status.h"
#include "repair/autorun_inf.h"
#include "repair/autostart.h"
#include "repair/startup_refs.h"
#include "repair/winlogon.h"

namespace kv::clean {

namespace {

// WormIds of the database whose directives the user-mode clean applies.
constexpr int32_t kDirectiveWormIds[] = {1493, 1601, 1804, 1994, 1995, 1999, 2000};

// Being listed is not enough: UserModeClean checks the id against the record count before its
// directives run.
bool UsesDirectives(int32_t wormId) {
  for (int32_t id : kDirectiveWormIds) {
    if (id == wormId) return true;
  }
  return false;
}

}  // namespace

// The first four repairs run before wormId is looked at, so a negative or unknown id gets them as
// well.
int32_t UserModeClean(const kv::engine::EngineContext& context, const char* path, int32_t wormId, int32_t /*mode*/) {
  kv::repair::ResetUserinit(context);
  kv::repair::ResetShell(context);
  kv::repair::ResetWinlogonSystem(context);
  kv::repair::RemoveDebuggerHijacks(context, path);

  // Ids from here up are never compared with recordCount. 45000 takes the program flags and kind,
  // 60000 and above the library ones.
  if (wormId >= kSweepProgramFirst) {
    kv::repair::RemoveAutorunInf(context, path, context.files);
    UnhideFolderTwin(path);
    UnhideDocumentTwin(path);
    bool library = wormId >= kSweepLibraryFirst;
    kv::repair::RemoveStartupReferences(context, context.files, path,
                                        library ? kSweepLibraryFlags : kSweepProgramFlags,
                                        library ? kv::repair::kKindLibrary : kv::repair::kKindProgram);
    return KV_CLEAN_REMOVED;
  }
  // Below the sweeps an id must name a database record: with a recordCount of 3000, id 2999 goes
  // on and 3000 stops here.
  if (wormId < 0 || wormId >= static_cast<int32_t>(context.signatures.header.recordCount)) return KV_CLEAN_NOTHING;
  if (UsesDirectives(wormId)) ApplyCleaningDirectives(context, path, wormId);
  return KV_CLEAN_NOTHING;
}

}  // namespace kv::clean
