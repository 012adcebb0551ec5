#include "clean/dispatch.h"

#include <cstring>

#include "clean/artefact_cleaners.h"
#include "clean/dispatch_table.h"
#include "clean/inplace_repairs.h"
#include "clean/removal.h"
#include "clean/restorers.h"
#include "clean/twins.h"
#include "disinfect/disinfectors.h"
#include "disinfect/stand_in.h"
#include "engine/state.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "kelvorn/status.h"
#include "repair/autorun_inf.h"
#include "repair/autostart.h"
#include "repair/browser.h"
#include "repair/startup_refs.h"
#include "repair/winlogon.h"
#include "scan/clean_directives.h"
#include "scan/pe_file.h"

namespace kv::clean {
namespace {

using kv::engine::g_state;
using kv::engine::kPathSize;

constexpr int32_t kPlatformNt = 2;
constexpr uint32_t kSweepFlags = 0x00220FFF;

// Registry texts of the worm-specific rows.
constexpr const char* kRegfileCommandKey = "SOFTWARE|Classes|regfile|shell|Open|Command";
constexpr const char* kRegfileCommand = "regedit.exe \"%1\"";
constexpr const char* kTextFileCommandKey = "txtfile|shell|open|command";
constexpr const char* kTextFileCommand = "NOTEPAD.EXE %1";
constexpr const char* kUserWindowsKey = "Software|Microsoft|Windows NT|CurrentVersion|Windows";
constexpr const char* kMachineRunKey = "SOFTWARE|Microsoft|Windows|CurrentVersion|Run";
constexpr const char* kUserPolicySystemKey = "SOFTWARE|Microsoft|Windows|CurrentVersion|Policies|System";
constexpr const char* kUserPolicySystemKey1443 = "Software|Microsoft|Windows|CurrentVersion|Policies|System";
constexpr const char* kRunCommand = "\"%1\" %*";
constexpr const char* kScreenSaverCommand = "\"%1\" /S";
constexpr const char* kComfileKey = "SOFTWARE|Classes|comfile|shell|open|command";
constexpr const char* kBatfileKey = "SOFTWARE|Classes|batfile|shell|open|command";
constexpr const char* kPiffileKey = "SOFTWARE|Classes|piffile|shell|open|command";
constexpr const char* kExefileKey = "SOFTWARE|Classes|exefile|shell|open|command";
constexpr const char* kRegfileKey = "SOFTWARE|Classes|regfile|shell|open|command";
constexpr const char* kScrfileKey = "SOFTWARE|Classes|scrfile|shell|open|command";

// Files a worm of the 350 group drops beside itself, deleted in this order.
constexpr const char* kCompanionFiles[] = {"EXPLORE.DAT", "IISCACHE.DLL", "LIBPARSE.EXE", "NAVDB.DBX",
                                           "RCONNE~1.CON", "SECURE.BAT",   "STR.VXD",      "V32DRI~1.BAT",
                                           "WEB.SWF",      "R.INI",        "RCFG.INI"};
constexpr const char* kCompanionClassKeys[] = {"APD", "CHATFILE", ".CHA", ".CHAT"};

// What an action reports: the cleaned value and the out-flag, or a code that
// ends the call at once.
struct ActionOutcome {
  int32_t cleaned = 0;
  int32_t outFlag = 0;
  int32_t immediate = 0;  // 2001 or 2012, else 0
};

bool OnNt() { return gvGetPlatformId() == kPlatformNt; }

// The cleaners take the engine context; until the exports hand one down it
// is made from the engine-wide state.
kv::engine::EngineContext CurrentContext() {
  kv::engine::EngineContext context{};
  context.files = g_state.files;
  context.registry = g_state.registry;
  context.journal = g_state.journal;
  context.engineId = g_state.engineId;
  return context;
}

bool Exists(const char* path) { return g_state.files->exists(path, 0) != -1; }

const char* BareName(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash != nullptr ? slash + 1 : path;
}

int32_t Directives(const char* path, int32_t wormId) { return kv::scan::ApplyCleaningDirectives(path, wormId); }

void SetText(RegRoot root, const char* key, const char* name, const char* text, uint16_t length) {
  if (g_state.registry.setRegValue != nullptr) g_state.registry.setRegValue(root, key, name, text, length);
}
void SetText(RegRoot root, const char* key, const char* name, const char* text) {
  SetText(root, key, name, text, static_cast<uint16_t>(std::strlen(text)));
}
void DeleteValue(RegRoot root, const char* key, const char* name) {
  if (g_state.registry.deleteRegistryValue != nullptr) g_state.registry.deleteRegistryValue(root, key, name);
}
void DeleteKey(RegRoot root, const char* parent, const char* name) {
  if (g_state.registry.deleteRegistryKey != nullptr) g_state.registry.deleteRegistryKey(root, parent, name);
}

void TextFileCommand() {
  // The only write of the table that stores the terminating zero too.
  SetText(kHkeyClassesRoot, kTextFileCommandKey, "", kTextFileCommand,
          static_cast<uint16_t>(std::strlen(kTextFileCommand) + 1));
}

void AssociationSetA() {
  for (const char* key : {kComfileKey, kBatfileKey, kPiffileKey}) SetText(kHkeyLocalMachine, key, "", kRunCommand);
  SetText(kHkeyLocalMachine, kScrfileKey, "", kScreenSaverCommand);
}

// The companion files beside the worm and the class keys it registered.
void CompanionFilesAndClassKeys(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return;
  const size_t folderLength = static_cast<size_t>(slash - path) + 1;
  for (const char* name : kCompanionFiles) {
    char file[kPathSize];
    if (folderLength + std::strlen(name) >= kPathSize) continue;
    std::memcpy(file, path, folderLength);
    std::strcpy(file + folderLength, name);
    ForceDelete(g_state.files, file);
  }
  for (const char* key : kCompanionClassKeys) DeleteKey(kHkeyLocalMachine, "SOFTWARE|CLASSES", key);
}

// The directives' result becomes the out-flag; then the file goes.
void DirectivesAndDelete(const char* path, int32_t wormId, bool bareName, ActionOutcome& outcome) {
  outcome.outFlag = Directives(bareName ? BareName(path) : path, wormId);
  DeleteIfPresent(g_state.files, path);
}

void DefaultRemoval(const char* path, int32_t wormId, ActionOutcome& outcome) {
  Directives(path, wormId);
  if (!Exists(path)) {
    outcome.outFlag = 1;
    return;
  }
  ForceDelete(g_state.files, path);
  if (Exists(path)) {
    outcome.immediate = KV_CLEAN_PENDING;
    return;
  }
  outcome.outFlag = 1;
}

void ZmxCompanionRestore(const char* path, int32_t wormId, ActionOutcome& outcome) {
  Directives(path, wormId);
  if (!Exists(path)) {
    outcome.outFlag = 1;
    return;
  }
  // The saved host's name is made before the worm goes: a name that does not
  // fit would leave the host under its .ZMX name with its program gone.
  char saved[kPathSize];
  if (!ZmxName(path, saved)) return;
  g_state.files->setPermission(path, kPermissionReadWrite);
  if (g_state.files->remove(path) == 1) {
    RestoreFromZmx(g_state.files, path);
    g_state.files->setPermission(path, kPermissionReadWrite);
    outcome.cleaned = 1;
  } else {
    outcome.outFlag = 1;
  }
}

void NewdotLspRemoval(const char* path, ActionOutcome& outcome) {
  RunUninstallLsp("newdot", 0);
  ForceDelete(g_state.files, path);
  DeleteValue(kHkeyLocalMachine, kMachineRunKey, "New.net Startup");
  if (Exists(path)) DeleteAtNextBoot(g_state.files, path);
  outcome.immediate = KV_CLEAN_PENDING;
}

void LspDllRemoval(const char* path, ActionOutcome& outcome) {
  RunUninstallLsp("lsp.dll", 1);
  ForceDelete(g_state.files, path);
  if (!Exists(path)) {
    outcome.immediate = KV_CLEAN_REMOVED_GONE;
    return;
  }
  DeleteAtNextBoot(g_state.files, path);
  outcome.immediate = KV_CLEAN_PENDING;
}

void DisinfectorCall(const ActionRow& row, const char* path, int32_t wormId, int32_t modeFlag,
                     ActionOutcome& outcome) {
  using kv::disinfect::DisinfectContext;
  outcome.outFlag = 0;
  DisinfectContext context{};
  switch (row.form) {
    case ArgumentForm::kShort:
      context = kv::disinfect::ShortContext(g_state.files, path, &outcome.outFlag);
      break;
    case ArgumentForm::kObject:
      context = kv::disinfect::ShortContext(g_state.files, path, nullptr);
      break;
    default:
      context = kv::disinfect::FullContext(g_state.files, path, wormId, modeFlag, &outcome.outFlag);
      break;
  }
  const kv::disinfect::Disinfector disinfector = kv::disinfect::FindDisinfector(row.cleaner);
  outcome.cleaned = disinfector != nullptr ? disinfector(context) : kv::disinfect::DeclineUntilBuilt(&outcome.outFlag);
  if (outcome.cleaned == 1 && outcome.outFlag == 1) outcome.cleaned = 0;
}

// The rows whose cleaned value is a file repair's result; every one but 5
// and 266 runs the directives first, and 405 also deletes the KERNEL.DLL it
// dropped at the next boot.
void FileRepairRow(const kv::engine::EngineContext& context, const ActionRow& row, const char* path,
                   int32_t wormId, ActionOutcome& outcome) {
  const FileRepair repair = FindFileRepair(row.cleaner);
  if (repair == nullptr) return;
  if (row.cleaner != Cleaner::kExtractHostByLocatorFirst && row.cleaner != Cleaner::kExtractEmbeddedHostAt24064) {
    Directives(path, wormId);
  }
  outcome.cleaned = repair(context, path);
  if (row.cleaner == Cleaner::kExtractEmbeddedHostAt47622) DeleteWindowsFileAtBoot("\\KERNEL.DLL");
}

// The worm-specific rows.
void WormSpecific(const ActionRow& row, const char* path, int32_t wormId, int32_t modeFlag,
                  ActionOutcome& outcome) {
  const kv::engine::EngineContext context = CurrentContext();
  switch (row.cleaner) {
    case Cleaner::kClearWinIniRunLineThenDelete:
      ClearWinIniRunLine(context);
      DirectivesAndDelete(path, wormId, false, outcome);
      break;
    case Cleaner::kDeleteScrsDropFilesThenDelete:
      DeleteScrsDropFiles(context);
      DirectivesAndDelete(path, wormId, false, outcome);
      break;
    case Cleaner::kDeleteThenRestoreVxdCompanion:
      DirectivesAndDelete(path, wormId, false, outcome);
      RestoreVxdCompanion(context, path);
      break;
    case Cleaner::kDeleteThenRestoreWinampoldCommands:
      DirectivesAndDelete(path, wormId, false, outcome);
      RestoreWinampoldCommands(context);
      break;
    case Cleaner::kDeleteThenBlankAutoexecTail:
      DirectivesAndDelete(path, wormId, false, outcome);
      BlankAutoexecTail(context);
      break;
    case Cleaner::kRemovePifRunValues:
      RemovePifRunValues(context);
      break;
    case Cleaner::kRestoreWebCheckServer:
      RestoreWebCheckServer(context, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteByBareName:
      DirectivesAndDelete(path, wormId, true, outcome);
      break;
    case Cleaner::kRegfileCommandThenDeleteByBareName:
      SetText(kHkeyLocalMachine, kRegfileCommandKey, "", kRegfileCommand);
      DirectivesAndDelete(path, wormId, true, outcome);
      break;
    case Cleaner::kDeleteWithTextFileCommandAndRunReset:
      DirectivesAndDelete(path, wormId, false, outcome);
      TextFileCommand();
      if (OnNt()) {
        SetText(kHkeyCurrentUser, kUserWindowsKey, "run", "", 0);
        DeleteWindowsFileAtBoot("\\SYSTEM32\\1.DLL");
        DeleteWindowsFileAtBoot("\\SYSTEM32\\111.DLL");
      }
      break;
    case Cleaner::kDeleteWithCompanionFilesAndClassKeys:
      DirectivesAndDelete(path, wormId, false, outcome);
      CompanionFilesAndClassKeys(path);
      break;
    case Cleaner::kDeleteWithTextFileCommandAndIservc:
      DirectivesAndDelete(path, wormId, false, outcome);
      TextFileCommand();
      DeleteWindowsFileAtBoot("\\ISERVC.DLL");
      break;
    case Cleaner::kDeleteWithScardsvr32AtBoot:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      DeleteWindowsFileAtBoot("SYSTEM32\\SCARDSVR32.DLL");
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithYuetyutrAtBoot:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      DeleteWindowsFileAtBoot("SYSTEM32\\YUETYUTR.DLL");
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithAssociationSetA:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      AssociationSetA();
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithScreenSaverValue:
      Directives(path, wormId);
      DeleteValue(kHkeyCurrentUser, "Control Panel|Desktop", "SCRNSAVE.EXE");
      DeleteIfPresent(g_state.files, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteNowAndAtBoot:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      // Only what the removal left behind is scheduled.
      if (OnNt() && Exists(path)) wxMoveFileEx(path, nullptr, kMoveDelayUntilReboot);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithPolicyValues:
      Directives(path, wormId);
      DeleteValue(kHkeyCurrentUser, kUserPolicySystemKey, "DisableRegistryTools");
      DeleteValue(kHkeyCurrentUser, kUserPolicySystemKey, "DisableTaskMgr");
      DeleteIfPresent(g_state.files, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithAssociationSetB:
      Directives(path, wormId);
      DeleteValue(kHkeyCurrentUser, kUserPolicySystemKey, "DisableRegistryTools");
      WriteAssociationSetB(CurrentContext());
      DeleteIfPresent(g_state.files, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kResetBrowserSettings:
      Directives(path, wormId);
      kv::repair::ResetBrowserSettings(path, modeFlag);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteThenTextFileCommand:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      TextFileCommand();
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithTrovilValue:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      DeleteValue(kHkeyLocalMachine, "SOFTWARE|Microsoft|Windows|CurrentVersion|explorer|Advanced", "TROVIL");
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithTrovilTraces:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      CleanTrovilTraces(context, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithWinlogonShellCut:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      CutWinlogonShellAt(context, "BGLR32.EXE");
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithPolicyValuesAndSettingsKey:
      Directives(path, wormId);
      DeleteIfPresent(g_state.files, path);
      DeleteValue(kHkeyCurrentUser, kUserPolicySystemKey1443, "DisableRegistryTools");
      DeleteValue(kHkeyCurrentUser, kUserPolicySystemKey1443, "DisableTaskmgr");
      DeleteKey(kHkeyCurrentUser, "Software", "VB and VBA Program Settings");
      outcome.outFlag = 1;
      break;
    default:
      FileRepairRow(context, row, path, wormId, outcome);
      break;
  }
}

bool PreCleanWanted(const HostContextRecord* hostContext, int32_t modeFlag) {
  if (modeFlag == 0) return true;
  if (hostContext == nullptr) return false;
  uint32_t flags = 0;
  std::memcpy(&flags, reinterpret_cast<const uint8_t*>(hostContext) + offsetof(HostContextRecord, cleanFlags),
              sizeof flags);
  return (flags & KV_HOST_CONTEXT_PRE_CLEAN_IN_FILE_ONLY) != 0;
}

void PreCleanRepairs(const char* path) {
  const int32_t handle = g_state.files->open(path, kOpenReadOnly, 0);
  if (handle != -1) {
    if (kv::scan::ClassifyFile(g_state.files, handle) == kv::scan::kFileKindProgram32) {
      kv::repair::ResetUserinit();
      kv::repair::RemoveAutorunInf(path, g_state.files);
      UnhideFolderTwin(path);
      UnhideDocumentTwin(path);
      kv::repair::ResetShell();
      kv::repair::ResetWinlogonSystem();
    }
    g_state.files->close(handle);
  }
  kv::repair::RemoveDebuggerHijacks(path);
}

bool AwaitsCleaner(const ActionRow& row) {
  switch (row.action) {
    case CleanAction::kDisinfectorCall:
      return kv::disinfect::FindDisinfector(row.cleaner) == nullptr;
    default:
      return false;
  }
}

}  // namespace

bool AwaitsCleaner(int32_t wormId) { return AwaitsCleaner(LookupAction(wormId)); }

int32_t DispatchClean(const char* path, const HostContextRecord* hostContext, int32_t wormId, int32_t modeFlag) {
  if (path == nullptr || path[0] == '\0' || g_state.files == nullptr) return KV_CLEAN_NOTHING;
  if (PreCleanWanted(hostContext, modeFlag)) PreCleanRepairs(path);

  const ActionRow& row = LookupAction(wormId);
  if (row.mode == ModeRule::kFullCleanOnly && modeFlag == 1) return KV_CLEAN_NOTHING;
  ActionOutcome outcome;
  switch (row.action) {
    case CleanAction::kDefaultRemoval: DefaultRemoval(path, wormId, outcome); break;
    case CleanAction::kStartupSweep:
      kv::repair::RemoveStartupReferences(g_state.files, path, kSweepFlags, kv::repair::kKindProgram);
      outcome.outFlag = 1;
      break;
    case CleanAction::kZmxCompanionRestore: ZmxCompanionRestore(path, wormId, outcome); break;
    case CleanAction::kNewdotLspRemoval: NewdotLspRemoval(path, outcome); break;
    case CleanAction::kLspDllRemoval: LspDllRemoval(path, outcome); break;
    case CleanAction::kBootTimeDelete:
      wxMoveFileEx(path, nullptr, kMoveDelayUntilReboot);
      outcome.immediate = KV_CLEAN_PENDING;
      break;
    case CleanAction::kWormSpecific: WormSpecific(row, path, wormId, modeFlag, outcome); break;
    case CleanAction::kDisinfectorCall: DisinfectorCall(row, path, wormId, modeFlag, outcome); break;
  }
  if (outcome.immediate != 0) return outcome.immediate;
  if (outcome.cleaned == 1) return KV_CLEAN_CLEANED;
  if (outcome.outFlag == 1) return KV_CLEAN_REMOVED;
  return KV_CLEAN_NOTHING;
}

}  // namespace kv::clean
