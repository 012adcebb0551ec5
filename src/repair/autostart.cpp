// Other autostart points: registry subkeys that register a command (Uninstall,
// Winlogon Notify, CLSID in-process servers, Active Setup, services),
// AppCertDlls, the AppInit lists, Image File Execution Options debuggers and
// the user's startup folder.
#include "repair/autostart.h"

#include <cstdio>
#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/registry.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"
#include "repair/matching.h"
#include "repair/registry_text.h"

namespace kv::repair {
namespace {

using kv::engine::kPathSize;

// Access mask the key searches open their parent keys with.
constexpr uint32_t kKeyAllAccess = 0xF003F;
// Longest AppInit_DLLs entry taken from the list.
constexpr uint32_t kMaxAppInitToken = 259;
// Upper bound on the subkeys one search looks at, for a parent key whose
// subkey count cannot be read: the walk ends even if deletions keep failing
// in ways the enumeration does not show.
constexpr uint32_t kMaxSubkeyVisits = 1u << 20;

constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kAppCertDllsKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls";
constexpr const char* kAppCertDllsText =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls";
constexpr const char* kWindowsKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr const char* kImageOptionsKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr const char* kImageOptionsText =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
constexpr const char* kImageOptionsSample = "Your Image File Name Here without a path";

struct RootAndText {
  RegRoot root;
  const char* journalPrefix;  // key text of the parent, ending in '\'
};

// One member of the key-entry family.
struct KeyEntrySearch {
  RootAndText roots[2];
  int32_t rootCount;
  const char* parentKey;
  const char* subkeySuffix;      // appended to the subkey name for the read ("" = none)
  const char* valueName;
  bool systemDirectoryForBare;   // a resolved name without '\' lies in the system directory
  bool deleteTree;               // DeleteKeyTree instead of DeleteRegistryKey
  bool restartAfterDeletion;     // look at every subkey again after a deletion
};

// The system directory ending in '\'; false when the runtime cannot say.
bool SystemDirectoryWithSlash(char* out) {
  std::memset(out, 0, kPathSize);
  uint32_t length = wxGetSystemDirectory(out, kPathSize);
  if (length == 0 || length >= kPathSize) return false;
  out[kPathSize - 1] = '\0';
  length = static_cast<uint32_t>(std::strlen(out));
  if (length == 0) return false;
  if (out[length - 1] != '\\') {
    if (length + 1 >= kPathSize) return false;
    out[length] = '\\';
    out[length + 1] = '\0';
  }
  return true;
}

// The file a registered command runs, as a candidate for SamePath: resolved,
// with the system directory in front of a bare name when systemDirectory is
// given. false when the command does not resolve.
bool CandidateFor(const char* command, const char* systemDirectory, char* candidate) {
  char resolved[kPathSize] = {};
  if (ResolveCommandFile(command, resolved) != 1) return false;
  if (systemDirectory != nullptr && std::strchr(resolved, '\\') == nullptr) {
    return JoinText(candidate, kPathSize, systemDirectory, resolved);
  }
  CopyText(candidate, kPathSize, resolved);
  return true;
}

// True when value (as read from the registry) names path.
bool CommandRunsFile(char* value, const char* path, const char* systemDirectory) {
  CleanValueText(value);
  char candidate[kPathSize];
  if (!CandidateFor(value, systemDirectory, candidate)) return false;
  return SamePath(path, candidate) == 1;
}

// An empty path names no file; taken as one, it would equal every command
// that resolves to empty text (an empty UninstallString or ImagePath).
bool NamesAFile(const char* path) { return path != nullptr && path[0] != '\0'; }

// A subkey name the registry library can address only as itself: the library
// reads '|' and '\' in a key path as separators, so such a name would make the
// read and the deletion reach another key than the one enumerated.
bool AddressableName(const char* name) {
  return name[0] != '\0' && std::strchr(name, '|') == nullptr && std::strchr(name, '\\') == nullptr;
}

void SearchKeyEntries(const kv::engine::EngineContext& context, const KeyEntrySearch& search, const char* path) {
  if (!NamesAFile(path)) return;
  char systemDirectory[kPathSize];
  if (search.systemDirectoryForBare && !SystemDirectoryWithSlash(systemDirectory)) return;
  const char* bareDirectory = search.systemDirectoryForBare ? systemDirectory : nullptr;

  for (int32_t r = 0; r < search.rootCount; ++r) {
    const RootAndText& root = search.roots[r];
    RegRoot parent = 0;
    if (RegOpenKeyEx(root.root, search.parentKey, 0, kKeyAllAccess, &parent) != kErrorSuccess) continue;

    // Each successful deletion removes a subkey, so a search that starts again
    // after deletions makes at most as many restarts as there were subkeys.
    uint32_t subkeys = 0;
    uint32_t deletionBudget = kMaxSubkeyVisits;
    if (RegQueryInfoKey(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr) == kErrorSuccess) {
      deletionBudget = subkeys;
    }
    uint32_t visits = 0;
    uint32_t index = 0;
    while (visits++ < kMaxSubkeyVisits) {
      char name[kPathSize] = {};
      uint32_t nameLength = kPathSize;
      if (RegEnumKeyEx(parent, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != kErrorSuccess) {
        break;
      }
      name[kPathSize - 1] = '\0';
      char keyPath[kPathSize];
      char value[kPathSize];
      char keyText[2 * kPathSize];
      if (!AddressableName(name) || !JoinText(keyPath, sizeof keyPath, name, search.subkeySuffix) ||
          !JoinText(keyText, sizeof keyText, root.journalPrefix, name) ||
          !ReadValueText(context, parent, keyPath, search.valueName, value) || !CommandRunsFile(value, path, bareDirectory)) {
        ++index;
        continue;
      }

      JournalKey(context, keyText);
      int32_t deleted = 0;
      if (search.deleteTree) {
        deleted = DeleteKeyTree(context, root.root, search.parentKey, name, kDeleteKeyTreeDepth);
      } else {
        deleted = DeleteKey(context, root.root, search.parentKey, name);
      }
      if (deleted != 1) {
        ++index;
        continue;
      }
      if (!search.restartAfterDeletion || deletionBudget == 0) break;
      --deletionBudget;
      index = 0;
    }
    RegCloseKey(parent);
  }
}

// One AppInit_DLLs list: the infected file's entries are taken out, entries
// that still resolve are kept, and the list is written back when it changed.
void CleanAppInitList(const kv::engine::EngineContext& context, RegRoot root, const char* journalText, const char* path) {
  char systemDirectory[kPathSize];
  if (!SystemDirectoryWithSlash(systemDirectory)) return;
  char value[kPathSize];
  if (!ReadValueText(context, root, kWindowsKey, "AppInit_DLLs", value)) return;
  CleanValueText(value);

  char kept[kPathSize] = {};
  bool found = false;
  const char* cursor = value;
  for (;;) {
    size_t length = std::strcspn(cursor, ", ");
    // An entry too long to be a file name ends the list: it is neither
    // compared nor written back cut off.
    if (length == 0 || length > kMaxAppInitToken) break;
    char token[kMaxAppInitToken + 1];
    std::memcpy(token, cursor, length);
    token[length] = '\0';

    char candidate[kPathSize];
    if (CandidateFor(token, systemDirectory, candidate)) {
      if (SamePath(path, candidate) == 1) {
        found = true;
      } else {
        AppendText(kept, sizeof kept, token);
        AppendText(kept, sizeof kept, " ");
      }
    }
    cursor += length;
    if (*cursor != ' ' && *cursor != ',') break;
    cursor += std::strspn(cursor, ", ");
  }
  if (!found) return;

  JournalValue(context, journalText, "AppInit_DLLs");
  size_t keptLength = std::strlen(kept);
  if (keptLength > 0 && kept[keptLength - 1] == ' ') kept[--keptLength] = '\0';
  WriteValueText(context, root, kWindowsKey, "AppInit_DLLs", kept);
}

// A single command value ("init", "win"), deleted when it runs the file.
void RemoveCommandValue(const kv::engine::EngineContext& context, RegRoot root, const char* journalText, const char* valueName, const char* path) {
  char value[kPathSize];
  if (!ReadValueText(context, root, kWindowsKey, valueName, value)) return;
  if (!CommandRunsFile(value, path, nullptr)) return;
  JournalValue(context, journalText, valueName);
  DeleteValue(context, root, kWindowsKey, valueName);
}

constexpr const char* kMachineWindowsText =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\";
constexpr const char* kUserWindowsText =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\";

}  // namespace

void RemoveUninstallEntries(const kv::engine::EngineContext& context, const char* path) {
  static const KeyEntrySearch search = {
      {{kHkeyLocalMachine, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"}},
      1, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "", "UninstallString",
      false, false, false};
  SearchKeyEntries(context, search, path);
}

void RemoveNotifyEntries(const kv::engine::EngineContext& context, const char* path) {
  static const KeyEntrySearch search = {
      {{kHkeyLocalMachine,
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\"}},
      1, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify", "", "DllName",
      true, false, false};
  SearchKeyEntries(context, search, path);
}

void RemoveInprocServers(const kv::engine::EngineContext& context, const char* path) {
  static const KeyEntrySearch search = {
      {{kHkeyLocalMachine, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\"}},
      1, "SOFTWARE\\Classes\\CLSID", "\\InprocServer32", "", true, true, false};
  SearchKeyEntries(context, search, path);
}

void RemoveActiveSetupEntries(const kv::engine::EngineContext& context, const char* path) {
  static const KeyEntrySearch search = {
      {{kHkeyLocalMachine, "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Active Setup\\Installed Components\\"},
       {kHkeyCurrentUser, "HKEY_CURRENT_USER\\Software\\Microsoft\\Active Setup\\Installed Components\\"}},
      2, "SOFTWARE\\Microsoft\\Active Setup\\Installed Components", "", "StubPath", false, false, false};
  SearchKeyEntries(context, search, path);
}

void RemoveServiceEntries(const kv::engine::EngineContext& context, const char* path) {
  static const KeyEntrySearch search = {
      {{kHkeyLocalMachine, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\"}},
      1, "SYSTEM\\CurrentControlSet\\Services", "", "ImagePath", false, true, true};
  SearchKeyEntries(context, search, path);
}

void RemoveAppCertDlls(const kv::engine::EngineContext& context, const char* path) {
  if (!NamesAFile(path)) return;
  char value[kPathSize];
  if (!ReadValueText(context, kHkeyLocalMachine, kAppCertDllsKey, "cleaskey", value)) return;
  if (!CommandRunsFile(value, path, nullptr)) return;
  JournalKey(context, kAppCertDllsText);
  DeleteKey(context, kHkeyLocalMachine, kSessionManagerKey, "AppCertDlls");
}

void RemoveAppInitReferences(const kv::engine::EngineContext& context, const char* path) {
  if (!NamesAFile(path)) return;
  CleanAppInitList(context, kHkeyLocalMachine, kMachineWindowsText, path);
  CleanAppInitList(context, kHkeyCurrentUser, kUserWindowsText, path);
  RemoveCommandValue(context, kHkeyLocalMachine, kMachineWindowsText, "init", path);
  RemoveCommandValue(context, kHkeyCurrentUser, kUserWindowsText, "init", path);
  RemoveCommandValue(context, kHkeyLocalMachine, kMachineWindowsText, "win", path);
  RemoveCommandValue(context, kHkeyCurrentUser, kUserWindowsText, "win", path);
}

void RemoveDebuggerHijacks(const kv::engine::EngineContext& context, const char* path) {
  if (path == nullptr) return;
  RegRoot options = 0;
  if (RegOpenKeyEx(kHkeyLocalMachine, kImageOptionsKey, 0, kKeyAllAccess, &options) != kErrorSuccess) return;
  for (uint32_t index = 0; index < kMaxSubkeyVisits; ++index) {
    char name[kPathSize] = {};
    uint32_t nameLength = kPathSize;
    if (RegEnumKeyEx(options, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != kErrorSuccess) {
      break;
    }
    name[kPathSize - 1] = '\0';
    if (EqualNoCase(name, kImageOptionsSample) || !AddressableName(name)) continue;
    char keyText[2 * kPathSize];
    if (!JoinText(keyText, sizeof keyText, kImageOptionsText, name)) continue;
    // A Debugger value too long (or of a type) the library cannot read as text
    // still starts the debugger: its presence is what counts.
    char value[kPathSize];
    bool present = ReadValueText(context, options, name, "Debugger", value) || ValuePresent(context, options, name, "Debugger");
    if (!present) continue;
    JournalValue(context, keyText, "Debugger");
    DeleteValue(context, options, name, "Debugger");
  }
  RegCloseKey(options);
}

void RemoveStartupFolderCopy(const kv::engine::EngineContext& context, const char* path, int32_t /*bareName*/) {
  if (path == nullptr) return;
  const char* slash = std::strrchr(path, '\\');
  const char* fileName = slash != nullptr ? slash + 1 : path;
  // An empty name would make the deletion aim at the folder itself.
  if (fileName[0] == '\0') return;

  int32_t platform = gvGetPlatformId();
  if (platform != 1 && platform != 2) return;
  char folder[kPathSize];
  if (!ReadValueText(context, kHkeyCurrentUser, "SOFTWARE|MICROSOFT|WINDOWS|CURRENTVERSION|EXPLORER|SHELL FOLDERS", "STARTUP",
                folder)) {
    return;
  }
  size_t length = std::strlen(folder);
  if (length > 0 && folder[length - 1] == '\\') folder[length - 1] = '\0';
  char copy[kPathSize];
  int written = std::snprintf(copy, sizeof copy, "%s\\%s", folder, fileName);
  if (written < 0 || static_cast<size_t>(written) >= sizeof copy) return;
  _remove(copy);
}

}  // namespace kv::repair
