/*
 * Chooses and carries out the cleaning for one detected worm. DispatchClean may first run general
 * system repairs, then looks the worm number up in a table and follows that row to a removal,
 * disinfector, file repair or worm-specific routine. Many rows first apply the directives stored
 * with the worm's signature record, then delete the file and undo what the worm changed in the
 * registry or left on disk. Routines report through one ActionOutcome, which DispatchClean turns
 * into a single status code at the end. File and registry work goes largely through the callbacks
 * in EngineContext, and DispatchClean checks that the file callbacks are there before a routine
 * uses them.
 */
#include "clean/dispatch.h"

#include <cstring>

#include "clean/artefact_cleaners.h"
#include "clean/clean_directives.h"
#include "clean/dispatch_table.h"
#include "clean/inplace_repairs.h"
#include "clean/removal.h"
#include "clean/restorers.h"
#include "clean/twins.h"
#include "disinfect/disinfectors.h"
#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "kelvorn/status.h"
#include "repair/autorun_inf.h"
#include "repair/autostart.h"
#include "repair/browser.h"
#include "repair/startup_refs.h"
#include "repair/winlogon.h"
#include "scan/pe_file.h"

namespace kv::clean {
namespace {

using kv::engine::EngineContext;
using kv::engine::kPathSize;

// The platform number Windows gives for the NT family. OnNt compares against it to guard steps
// meant for those systems alone.
constexpr int32_t kPlatformNt = 2;
// Used by the startup sweep row in place of the flags word that ApplyCleaningDirectives takes from
// the signature record.
constexpr uint32_t kSweepFlags = 0x00220FFF;

// Registry texts of the worm-specific rows.
constexpr const char* kRegfileCommandKey = "SOFTWARE|Classes|regfile|shell|Open|Command";
constexpr const char* kRegfileCommand = "regedit.exe \"%1\"";
// Relative to HKEY_CLASSES_ROOT, while the regfile, comfile, batfile, piffile and scrfile keys
// here start at SOFTWARE under HKEY_LOCAL_MACHINE. In all these texts '|' stands between key
// levels.
constexpr const char* kTextFileCommandKey = "txtfile|shell|open|command";
constexpr const char* kTextFileCommand = "NOTEPAD.EXE %1";
constexpr const char* kUserWindowsKey = "Software|Microsoft|Windows NT|CurrentVersion|Windows";
constexpr const char* kMachineRunKey = "SOFTWARE|Microsoft|Windows|CurrentVersion|Run";
constexpr const char* kUserPolicySystemKey = "SOFTWARE|Microsoft|Windows|CurrentVersion|Policies|System";
// Differs from kUserPolicySystemKey only in letter case. Windows compares key names without regard
// to case, so both reach the same key.
constexpr const char* kUserPolicySystemKey1443 = "Software|Microsoft|Windows|CurrentVersion|Policies|System";
// Runs the opened file itself: "%1" is its path, quoted so that blanks do not split it, and %*
// passes on the remaining arguments.
constexpr const char* kRunCommand = "\"%1\" %*";
constexpr const char* kScreenSaverCommand = "\"%1\" /S";
constexpr const char* kComfileKey = "SOFTWARE|Classes|comfile|shell|open|command";
constexpr const char* kBatfileKey = "SOFTWARE|Classes|batfile|shell|open|command";
constexpr const char* kPiffileKey = "SOFTWARE|Classes|piffile|shell|open|command";
constexpr const char* kScrfileKey = "SOFTWARE|Classes|scrfile|shell|open|command";

// Files a worm of the 350 group drops beside itself, deleted in this order.
constexpr const char* kCompanionFiles[] = {"EXPLORE.DAT", "IISCACHE.DLL", "LIBPARSE.EXE", "NAVDB.DBX",
                                           "RCONNE~1.CON", "SECURE.BAT",   "STR.VXD",      "V32DRI~1.BAT",
                                           "WEB.SWF",      "R.INI",        "RCFG.INI"};
// Subkeys of SOFTWARE|CLASSES under HKEY_LOCAL_MACHINE, deleted after the companion files.
constexpr const char* kCompanionClassKeys[] = {"APD", "CHATFILE", ".CHA", ".CHAT"};

// What an action reports: the cleaned value and the out-flag, or a code that
// ends the call at once.
struct ActionOutcome {
  // Only the value 1 counts as success; another repair result falls through to outFlag.
  int32_t cleaned = 0;
  // 1 makes the call report KV_CLEAN_REMOVED, provided neither immediate nor cleaned has decided
  // the result.
  int32_t outFlag = 0;
  // Returned as it stands when not 0, ahead of the other two fields.
  int32_t immediate = 0;  // 2001 or 2012, else 0
};

bool OnNt() { return gvGetPlatformId() == kPlatformNt; }

// The callback answers -1 for a missing file. context.files must not be null here; DispatchClean
// has checked it.
bool Exists(const EngineContext& context, const char* path) { return context.files->exists(path, 0) != -1; }

// Returns a pointer into path, not a copy, so it lives as long as path does. "C:\A\B.EXE" gives
// "B.EXE"; a path without '\' comes back whole, and one ending in '\' gives an empty text.
const char* BareName(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash != nullptr ? slash + 1 : path;
}

// Returns 1 when the record was read and 0 when it was not. It says nothing about whether any file
// was deleted.
int32_t Directives(const EngineContext& context, const char* path, int32_t wormId) {
  return ApplyCleaningDirectives(context, path, wormId);
}

// length is the byte count handed to the registry callback, so the caller decides whether the
// terminating zero is included. A host without this callback gets no write and no error.
void SetText(const EngineContext& context, RegRoot root, const char* key, const char* name, const char* text, uint16_t length) {
  if (context.registry.setRegValue != nullptr) context.registry.setRegValue(root, key, name, text, length);
}
// Leaves the terminating zero out of the count: kRunCommand is passed with length 7. The 16-bit
// length limits the text to 65535 bytes.
void SetText(const EngineContext& context, RegRoot root, const char* key, const char* name, const char* text) {
  SetText(context, root, key, name, text, static_cast<uint16_t>(std::strlen(text)));
}
void DeleteValue(const EngineContext& context, RegRoot root, const char* key, const char* name) {
  if (context.registry.deleteRegistryValue != nullptr) context.registry.deleteRegistryValue(root, key, name);
}
void DeleteKey(const EngineContext& context, RegRoot root, const char* parent, const char* name) {
  if (context.registry.deleteRegistryKey != nullptr) context.registry.deleteRegistryKey(root, parent, name);
}

// Writes the default value of the key, which the empty value name selects. The text has 14
// characters, so 15 bytes are passed.
void TextFileCommand(const EngineContext& context) {
  // The only write of the table that stores the terminating zero too.
  SetText(context, kHkeyClassesRoot, kTextFileCommandKey, "", kTextFileCommand,
          static_cast<uint16_t>(std::strlen(kTextFileCommand) + 1));
}

// Covers the com, bat, pif and scr classes only. WriteAssociationSetB is the wider set, which also
// restores exefile and regfile.
void AssociationSetA(const EngineContext& context) {
  for (const char* key : {kComfileKey, kBatfileKey, kPiffileKey}) SetText(context, kHkeyLocalMachine, key, "", kRunCommand);
  SetText(context, kHkeyLocalMachine, kScrfileKey, "", kScreenSaverCommand);
}

// The companion files beside the worm and the class keys it registered.
void CompanionFilesAndClassKeys(const EngineContext& context, const char* path) {
  // A bare name gives no folder to search, so the routine stops here and the class keys stay as
  // well.
  const char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return;
  // Counts the '\' too, so a name can be appended directly. For "C:\W\A.EXE" the last '\' is at
  // index 4 and the folder part is 5 bytes long.
  const size_t folderLength = static_cast<size_t>(slash - path) + 1;
  for (const char* name : kCompanionFiles) {
    // The name must be shorter than the space left after the folder, which keeps one byte for the
    // terminating zero. A name that does not fit is skipped and the loop goes on with the next.
    const size_t nameLength = std::strlen(name);
    // Checked by subtraction, so that no sum can wrap past the buffer.
    if (folderLength >= kPathSize || nameLength >= kPathSize - folderLength) continue;
    char file[kPathSize];
    std::memcpy(file, path, folderLength);
    // The extra byte copies the terminating zero, which the folder part does not have.
    std::memcpy(file + folderLength, name, nameLength + 1);
    ForceDelete(context.files, file);
  }
  for (const char* key : kCompanionClassKeys) DeleteKey(context, kHkeyLocalMachine, "SOFTWARE|CLASSES", key);
}

// The directives' result becomes the out-flag; then the file goes.
void DirectivesAndDelete(const EngineContext& context, const char* path, int32_t wormId, bool bareName, ActionOutcome& outcome) {
  // bareName affects only what the directives search for; the deletion below still needs the full
  // path. An outFlag of 0 means the record could not be read, whatever happens to the file.
  outcome.outFlag = Directives(context, bareName ? BareName(path) : path, wormId);
  DeleteIfPresent(context.files, path);
}

// The file goes now, and the worm's file of the Windows folder at the next boot.
void DeleteWithWindowsFileAtBoot(const EngineContext& context, const char* path, int32_t wormId, const char* windowsFile,
                                 ActionOutcome& outcome) {
  // The directives' result is dropped here, since the out-flag is set to 1 at the end in any case.
  Directives(context, path, wormId);
  DeleteIfPresent(context.files, path);
  DeleteWindowsFileAtBoot(windowsFile);
  outcome.outFlag = 1;
}

void DefaultRemoval(const EngineContext& context, const char* path, int32_t wormId, ActionOutcome& outcome) {
  Directives(context, path, wormId);
  // The directives delete files by name in system folders, and one of those may have been this
  // very file. A file already gone counts as removed.
  if (!Exists(context, path)) {
    outcome.outFlag = 1;
    return;
  }
  ForceDelete(context.files, path);
  // Success is judged by looking for the file again, not by a result of ForceDelete. A survivor
  // ends the call with KV_CLEAN_PENDING.
  if (Exists(context, path)) {
    outcome.immediate = KV_CLEAN_PENDING;
    return;
  }
  outcome.outFlag = 1;
}

void ZmxCompanionRestore(const EngineContext& context, const char* path, int32_t wormId, ActionOutcome& outcome) {
  Directives(context, path, wormId);
  if (!Exists(context, path)) {
    outcome.outFlag = 1;
    return;
  }
  // The saved host's name is made before the worm goes: a name that does not
  // fit would leave the host under its .ZMX name with its program gone.
  char saved[kPathSize];
  // Serves only as a check that the name fits; saved is not used afterwards. On failure the worm
  // stays in place and the outcome stays zero, which is reported as KV_CLEAN_NOTHING.
  if (!ZmxName(path, saved)) return;
  // Windows refuses to delete a read-only file, so the attributes are reset before the removal.
  context.files->setPermission(path, kPermissionReadWrite);
  if (context.files->remove(path) == 1) {
    // Must follow the successful removal, because the worm occupies the host's own name until
    // then. The host then gets normal attributes under that name.
    RestoreFromZmx(context.files, path);
    context.files->setPermission(path, kPermissionReadWrite);
    outcome.cleaned = 1;
  } else {
    outcome.outFlag = 1;
  }
}

void NewdotLspRemoval(const EngineContext& context, const char* path, ActionOutcome& outcome) {
  // Uninstalling comes before the deletion: a Winsock layered provider whose DLL disappears while
  // it is still registered can break network access.
  RunUninstallLsp("newdot", 0);
  ForceDelete(context.files, path);
  DeleteValue(context, kHkeyLocalMachine, kMachineRunKey, "New.net Startup");
  if (Exists(context, path)) DeleteAtNextBoot(context.files, path);
  // Set whether or not the file is already gone, unlike LspDllRemoval, which tells the two cases
  // apart.
  outcome.immediate = KV_CLEAN_PENDING;
}

void LspDllRemoval(const EngineContext& context, const char* path, ActionOutcome& outcome) {
  RunUninstallLsp("lsp.dll", 1);
  ForceDelete(context.files, path);
  // A file that is gone by now ends the call with KV_CLEAN_REMOVED_GONE; only a survivor is
  // scheduled for the next boot.
  if (!Exists(context, path)) {
    outcome.immediate = KV_CLEAN_REMOVED_GONE;
    return;
  }
  DeleteAtNextBoot(context.files, path);
  outcome.immediate = KV_CLEAN_PENDING;
}

void DisinfectorCall(const EngineContext& context, const ActionRow& row, const char* path, int32_t wormId, int32_t modeFlag,
                     ActionOutcome& outcome) {
  using kv::disinfect::DisinfectContext;
  // The disinfector may write this field through the pointer stored in its context, so it must
  // start at 0 and outlive the call.
  outcome.outFlag = 0;
  DisinfectContext call{};
  switch (row.form) {
    case ArgumentForm::kShort:
      call = kv::disinfect::ShortContext(context, path, &outcome.outFlag);
      break;
    case ArgumentForm::kObject:
      // This form hands over no out-flag, so outFlag stays 0 and the returned value alone decides
      // the outcome.
      call = kv::disinfect::ShortContext(context, path, nullptr);
      break;
    default:
      call = kv::disinfect::FullContext(context, path, wormId, modeFlag, &outcome.outFlag);
      break;
  }
  const kv::disinfect::Disinfector disinfector = kv::disinfect::FindDisinfector(row.cleaner);
  // Every disinfector row has its routine (the table tests hold it); a row
  // without one would decline rather than guess.
  outcome.cleaned = disinfector != nullptr ? disinfector(call) : 0;
  // A disinfector can return 1 and raise the out-flag as well. The flag wins: cleaned drops to 0
  // and the call reports KV_CLEAN_REMOVED instead of KV_CLEAN_CLEANED.
  if (outcome.cleaned == 1 && outcome.outFlag == 1) outcome.cleaned = 0;
}

// The rows whose cleaned value is a file repair's result; every one but 5
// and 266 runs the directives first, and 405 also deletes the KERNEL.DLL it
// dropped at the next boot.
void FileRepairRow(const EngineContext& context, const ActionRow& row, const char* path, int32_t wormId,
                   ActionOutcome& outcome) {
  const FileRepair repair = FindFileRepair(row.cleaner);
  // An unknown cleaner leaves before the directives run, so the outcome stays zero.
  if (repair == nullptr) return;
  if (row.cleaner != Cleaner::kExtractHostByLocatorFirst && row.cleaner != Cleaner::kExtractEmbeddedHostAt24064) {
    Directives(context, path, wormId);
  }
  outcome.cleaned = repair(context, path);
  // Scheduled whatever the repair returned.
  if (row.cleaner == Cleaner::kExtractEmbeddedHostAt47622) DeleteWindowsFileAtBoot("\\KERNEL.DLL");
}

// The worm-specific rows.
void WormSpecific(const EngineContext& context, const ActionRow& row, const char* path, int32_t wormId, int32_t modeFlag,
                  ActionOutcome& outcome) {
  // Rows built on DirectivesAndDelete take their out-flag from the directives. Most of the later
  // cases ignore that result and set the flag to 1 themselves.
  switch (row.cleaner) {
    case Cleaner::kClearWinIniRunLineThenDelete:
      ClearWinIniRunLine(context);
      DirectivesAndDelete(context, path, wormId, false, outcome);
      break;
    case Cleaner::kDeleteScrsDropFilesThenDelete:
      DeleteScrsDropFiles(context);
      DirectivesAndDelete(context, path, wormId, false, outcome);
      break;
    case Cleaner::kDeleteThenRestoreVxdCompanion:
      DirectivesAndDelete(context, path, wormId, false, outcome);
      RestoreVxdCompanion(context, path);
      break;
    case Cleaner::kDeleteThenRestoreWinampoldCommands:
      DirectivesAndDelete(context, path, wormId, false, outcome);
      RestoreWinampoldCommands(context);
      break;
    case Cleaner::kDeleteThenBlankAutoexecTail:
      DirectivesAndDelete(context, path, wormId, false, outcome);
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
      DirectivesAndDelete(context, path, wormId, true, outcome);
      break;
    case Cleaner::kRegfileCommandThenDeleteByBareName:
      SetText(context, kHkeyLocalMachine, kRegfileCommandKey, "", kRegfileCommand);
      DirectivesAndDelete(context, path, wormId, true, outcome);
      break;
    case Cleaner::kDeleteWithTextFileCommandAndRunReset:
      DirectivesAndDelete(context, path, wormId, false, outcome);
      TextFileCommand(context);
      if (OnNt()) {
        // Empties the value with length 0 rather than deleting it, so nothing is started from it
        // at logon.
        SetText(context, kHkeyCurrentUser, kUserWindowsKey, "run", "", 0);
        DeleteWindowsFileAtBoot("\\SYSTEM32\\1.DLL");
        DeleteWindowsFileAtBoot("\\SYSTEM32\\111.DLL");
      }
      break;
    case Cleaner::kDeleteWithCompanionFilesAndClassKeys:
      DirectivesAndDelete(context, path, wormId, false, outcome);
      CompanionFilesAndClassKeys(context, path);
      break;
    case Cleaner::kDeleteWithTextFileCommandAndIservc:
      DirectivesAndDelete(context, path, wormId, false, outcome);
      TextFileCommand(context);
      DeleteWindowsFileAtBoot("\\ISERVC.DLL");
      break;
    case Cleaner::kDeleteWithScardsvr32AtBoot:
      DeleteWithWindowsFileAtBoot(context, path, wormId, "SYSTEM32\\SCARDSVR32.DLL", outcome);
      break;
    case Cleaner::kDeleteWithYuetyutrAtBoot:
      DeleteWithWindowsFileAtBoot(context, path, wormId, "SYSTEM32\\YUETYUTR.DLL", outcome);
      break;
    case Cleaner::kDeleteWithAssociationSetA:
      Directives(context, path, wormId);
      DeleteIfPresent(context.files, path);
      AssociationSetA(context);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithScreenSaverValue:
      Directives(context, path, wormId);
      // This value names the current user's screen saver program; without it none is selected.
      DeleteValue(context, kHkeyCurrentUser, "Control Panel|Desktop", "SCRNSAVE.EXE");
      DeleteIfPresent(context.files, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteNowAndAtBoot:
      Directives(context, path, wormId);
      // Tried at once on every platform; the boot-time deletion that follows is for NT alone.
      DeleteIfPresent(context.files, path);
      // Only what the removal left behind is scheduled.
      if (OnNt() && Exists(context, path)) wxMoveFileEx(path, nullptr, kMoveDelayUntilReboot);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithPolicyValues:
      Directives(context, path, wormId);
      // These two policy values block the registry editor and the Task Manager for the current
      // user.
      DeleteValue(context, kHkeyCurrentUser, kUserPolicySystemKey, "DisableRegistryTools");
      DeleteValue(context, kHkeyCurrentUser, kUserPolicySystemKey, "DisableTaskMgr");
      DeleteIfPresent(context.files, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithAssociationSetB:
      Directives(context, path, wormId);
      DeleteValue(context, kHkeyCurrentUser, kUserPolicySystemKey, "DisableRegistryTools");
      WriteAssociationSetB(context);
      DeleteIfPresent(context.files, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kResetBrowserSettings:
      Directives(context, path, wormId);
      kv::repair::ResetBrowserSettings(context, path, modeFlag);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteThenTextFileCommand:
      Directives(context, path, wormId);
      DeleteIfPresent(context.files, path);
      TextFileCommand(context);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithTrovilValue:
      Directives(context, path, wormId);
      DeleteIfPresent(context.files, path);
      DeleteValue(context, kHkeyLocalMachine, "SOFTWARE|Microsoft|Windows|CurrentVersion|explorer|Advanced", "TROVIL");
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithTrovilTraces:
      Directives(context, path, wormId);
      DeleteIfPresent(context.files, path);
      // Works from the text of path, so the file may already be gone.
      CleanTrovilTraces(context, path);
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithWinlogonShellCut:
      Directives(context, path, wormId);
      DeleteIfPresent(context.files, path);
      // The name is fixed, so the Shell entry is cut even when the infected file has another name.
      CutWinlogonShellAt(context, "BGLR32.EXE");
      outcome.outFlag = 1;
      break;
    case Cleaner::kDeleteWithPolicyValuesAndSettingsKey:
      Directives(context, path, wormId);
      DeleteIfPresent(context.files, path);
      DeleteValue(context, kHkeyCurrentUser, kUserPolicySystemKey1443, "DisableRegistryTools");
      DeleteValue(context, kHkeyCurrentUser, kUserPolicySystemKey1443, "DisableTaskmgr");
      DeleteKey(context, kHkeyCurrentUser, "Software", "VB and VBA Program Settings");
      outcome.outFlag = 1;
      break;
    // Takes every cleaner without a case above. A new cleaner that has neither a case nor a file
    // repair ends as KV_CLEAN_NOTHING.
    default:
      FileRepairRow(context, row, path, wormId, outcome);
      break;
  }
}

// Mode 0 always gets the repairs. Any other mode needs a host context with the pre-clean flag set,
// and a null context means no.
bool PreCleanWanted(const HostContextRecord* hostContext, int32_t modeFlag) {
  if (modeFlag == 0) return true;
  if (hostContext == nullptr) return false;
  uint32_t flags = 0;
  // Copying the bytes avoids any demand on the alignment of the host's record.
  std::memcpy(&flags, reinterpret_cast<const uint8_t*>(hostContext) + offsetof(HostContextRecord, cleanFlags),
              sizeof flags);
  return (flags & KV_HOST_CONTEXT_PRE_CLEAN_IN_FILE_ONLY) != 0;
}

void PreCleanRepairs(const EngineContext& context, const char* path) {
  const int32_t handle = context.files->open(path, kOpenReadOnly, 0);
  if (handle != -1) {
    // The system repairs are limited to 32-bit programs. Other kinds, and files that cannot be
    // opened, get only the debugger removal below.
    if (kv::scan::ClassifyFile(context.files, handle) == KV_FILE_KIND_PROGRAM32) {
      kv::repair::ResetUserinit(context);
      kv::repair::RemoveAutorunInf(context, path, context.files);
      UnhideFolderTwin(path);
      UnhideDocumentTwin(path);
      kv::repair::ResetShell(context);
      kv::repair::ResetWinlogonSystem(context);
    }
    context.files->close(handle);
  }
  // Outside the handle check on purpose of scope: it needs only the path. Rows that apply the
  // directives run it a second time.
  kv::repair::RemoveDebuggerHijacks(context, path);
}

}  // namespace

int32_t DispatchClean(const EngineContext& context, const char* path, const HostContextRecord* hostContext,
                      int32_t wormId, int32_t modeFlag) {
  if (path == nullptr || path[0] == '\0' || context.files == nullptr) return KV_CLEAN_NOTHING;
  // Comes before the table lookup, so these repairs are done even when the row then declines
  // because of its mode rule.
  if (PreCleanWanted(hostContext, modeFlag)) PreCleanRepairs(context, path);

  const ActionRow& row = LookupAction(wormId);
  // Only mode 1 is turned away; other mode values go on to the action.
  if (row.mode == ModeRule::kFullCleanOnly && modeFlag == 1) return KV_CLEAN_NOTHING;
  ActionOutcome outcome;
  switch (row.action) {
    case CleanAction::kDefaultRemoval: DefaultRemoval(context, path, wormId, outcome); break;
    case CleanAction::kStartupSweep:
      kv::repair::RemoveStartupReferences(context, context.files, path, kSweepFlags, kv::repair::kKindProgram);
      outcome.outFlag = 1;
      break;
    case CleanAction::kZmxCompanionRestore: ZmxCompanionRestore(context, path, wormId, outcome); break;
    case CleanAction::kNewdotLspRemoval: NewdotLspRemoval(context, path, outcome); break;
    case CleanAction::kLspDllRemoval: LspDllRemoval(context, path, outcome); break;
    case CleanAction::kBootTimeDelete:
      // A null target with the reboot flag makes Windows delete the file at the next start.
      // Nothing is deleted now and the directives are not run.
      wxMoveFileEx(path, nullptr, kMoveDelayUntilReboot);
      outcome.immediate = KV_CLEAN_PENDING;
      break;
    case CleanAction::kWormSpecific: WormSpecific(context, row, path, wormId, modeFlag, outcome); break;
    case CleanAction::kDisinfectorCall: DisinfectorCall(context, row, path, wormId, modeFlag, outcome); break;
  }
  // The order sets the priority: an immediate code first, then cleaned, then the out-flag. With
  // cleaned 0 and outFlag 1 the answer is KV_CLEAN_REMOVED.
  if (outcome.immediate != 0) return outcome.immediate;
  if (outcome.cleaned == 1) return KV_CLEAN_CLEANED;
  if (outcome.outFlag == 1) return KV_CLEAN_REMOVED;
  return KV_CLEAN_NOTHING;
}

}  // namespace kv::clean
