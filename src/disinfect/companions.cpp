/*
 * Deletes an infected file and gives the program that was moved aside its old name back. Each
 * restorer builds the companion's name from context.path, and those that lengthen the path test it
 * with Fits before they delete anything. The deletion comes before the rename because both concern
 * the same name. The out-flag is cleared on entry and raised in the restorers that report a failed
 * deletion through it, often while they still return 1, so a caller has to look at both.
 */
#include "disinfect/companions.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "disinfect/helpers.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::disinfect {
namespace {

using kv::engine::kPathSize;

// The out-flag is optional, so both helpers accept a context without one.
void ClearOutFlag(const DisinfectContext& context) {
  if (context.outFlag != nullptr) *context.outFlag = 0;
}
void SetOutFlag(const DisinfectContext& context) {
  if (context.outFlag != nullptr) *context.outFlag = 1;
}

bool Exists(const DisinfectContext& context, const std::string& path) {
  return context.files->exists(path.c_str(), 0) != -1;
}

// Normal attributes, permission 0600, removal; true when removed.
bool DeleteFile(const DisinfectContext& context, const char* path) {
  // Windows refuses to delete a read-only file, so the attributes are reset before the removal is
  // tried.
  wxSetFileAttributes(path, kAttrNormal);
  context.files->setPermission(path, kPermissionReadWrite);
  return context.files->remove(path) == 1;
}

// The companion made usable and given the program's name; the rename's result.
int32_t RenameBack(const DisinfectContext& context, const std::string& companion, const char* path) {
  wxSetFileAttributes(companion.c_str(), kAttrNormal);
  context.files->setPermission(companion.c_str(), kPermissionReadWrite);
  // Callers that look at this result take -1 as failure.
  return context.files->rename(companion.c_str(), path);
}

// The directory part (up to and including the last '\') and the file-name part.
struct PathParts {
  bool hasBackslash;
  std::string directory;
  std::string name;
};

PathParts Split(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return {false, "", path};
  return {true, std::string(path, static_cast<size_t>(slash - path) + 1), slash + 1};
}

// Strictly less, so that the terminator still fits in a buffer of kPathSize.
bool Fits(const std::string& path) { return path.size() < kPathSize; }

// "MZ" at the start of an existing companion, read through a read/write open
// as the restorers do. 1 MZ, 0 not, -1 the check could not be made.
int32_t CompanionStartsWithMz(const DisinfectContext& context, const std::string& path) {
  // A read-only attribute would make the read/write open fail.
  wxSetFileAttributes(path.c_str(), kAttrNormal);
  FileHandle handle(context.files, context.files->open(path.c_str(), kOpenReadWrite, 0));
  if (!handle.valid()) return -1;
  uint8_t bytes[2] = {};
  // A companion shorter than two bytes gives -1, not 0; the callers accept 1 alone, so both
  // answers keep it from being renamed.
  if (ReadUpToAt(context.files, handle.get(), 0, bytes, 2) != 2) return -1;
  return StartsWithMz({bytes, 2}) ? 1 : 0;
}

// The restorers with one fixed program name and one companion: a different
// name, or no companion, only deletes; a companion is renamed back once the
// infected file is gone.
int32_t RestoreOneCompanion(const DisinfectContext& context, const char* programName, const std::string& companion,
                            bool companionNameFits) {
  ClearOutFlag(context);
  const PathParts parts = Split(context.path);
  const bool program = strcasecmp(parts.name.c_str(), programName) == 0;
  // A companion name that cannot be made could name a program still there.
  if (program && !companionNameFits) return 0;
  // With nothing to rename back, a failed deletion is told through the out-flag and the result
  // stays 1.
  if (!program || !Exists(context, companion)) {
    if (!DeleteFile(context, context.path)) SetOutFlag(context);
    return 1;
  }
  // Here a companion is waiting. If the infected file cannot be deleted the name is still taken,
  // so the companion keeps its own name and the result is 0.
  if (!DeleteFile(context, context.path)) return 0;
  RenameBack(context, companion, context.path);
  return 1;
}

}  // namespace

int32_t RestoreUserinitCompanion(const DisinfectContext& context) {
  static constexpr const char* kCompanions[] = {"sdjeavd.tmp", "win32x.exe", "init32.exe", "stu2.exe"};
  ClearOutFlag(context);
  const PathParts parts = Split(context.path);
  if (!parts.hasBackslash) return 1;
  if (strcasecmp(parts.name.c_str(), "userinit.exe") == 0) {
    // The first name in list order that exists is used and later ones are not looked at. A name
    // too long for a path is skipped, not treated as an error.
    for (const char* name : kCompanions) {
      const std::string companion = parts.directory + name;
      if (!Fits(companion) || !Exists(context, companion)) continue;
      if (!DeleteFile(context, context.path)) return 0;
      RenameBack(context, companion, context.path);
      return 1;
    }
  }
  if (!DeleteFile(context, context.path)) SetOutFlag(context);
  return 1;
}

int32_t RestoreExplorerCompanion(const DisinfectContext& context) {
  // C:\WINDOWS\explorer.exe has its companion at C:\WINDOWS\system\explorer.exe.
  const std::string companion = Split(context.path).directory + "system\\explorer.exe";
  return RestoreOneCompanion(context, "explorer.exe", companion, Fits(companion));
}

int32_t RestoreHelpUserinitCompanion(const DisinfectContext& context) {
  // The parent of the file's directory: its last component taken off.
  std::string parent = Split(context.path).directory;
  if (!parent.empty()) parent.pop_back();
  const size_t slash = parent.rfind('\\');
  parent = slash == std::string::npos ? std::string() : parent.substr(0, slash + 1);
  const std::string companion = parent + "help\\userinit.exe";
  return RestoreOneCompanion(context, "userinit.exe", companion, Fits(companion));
}

int32_t RestoreRpcssCompanion(const DisinfectContext& context) {
  const std::string companion = Split(context.path).directory + "t3rpcss.dll";
  return RestoreOneCompanion(context, "rpcss.dll", companion, Fits(companion));
}

int32_t RestoreFirefoxCompanion(const DisinfectContext& context) {
  ClearOutFlag(context);
  const PathParts parts = Split(context.path);
  const std::string companion = parts.directory + "Mozilla_Firefox.exe";
  if (!Fits(companion)) return 0;
  // The deletion comes before the name is compared, so a file of another name is removed too. A
  // failure raises the out-flag and the routine goes on.
  if (!DeleteFile(context, context.path)) SetOutFlag(context);
  if (!parts.hasBackslash) return 1;
  if (strcasecmp(parts.name.c_str(), "firefox.exe") != 0) {
    // Directives run only for a context that carries a WormId, has mode flag 0 and supplies both
    // the callback and the engine.
    if (context.carriesWormId && context.modeFlag == 0 && context.directives != nullptr &&
        context.engine != nullptr) {
      context.directives(*context.engine, context.path, context.wormId);
    }
    return 1;
  }
  if (Exists(context, companion)) RenameBack(context, companion, context.path);
  return 1;
}

int32_t RestorePrefixedCompanion(const DisinfectContext& context) {
  ClearOutFlag(context);
  char longForm[kPathSize] = {};
  // The prefix belongs before the full name, so a short form such as PROGRA~1.EXE would lead to a
  // wrong companion name. The long form is asked for while the file is still there; the deletion
  // below keeps using context.path.
  const char* working = gvGetLongPathName(context.path, longForm) == 1 ? longForm : context.path;
  longForm[kPathSize - 1] = '\0';
  const std::string workingPath = working;
  const PathParts parts = Split(workingPath.c_str());
  // With WormId 2592, C:\A\run.exe looks for C:\A\yurun.exe. An id outside the switch leaves the
  // prefix empty.
  const char* prefix = "";
  switch (context.wormId) {
    case 2586:
    case 2591: prefix = "v"; break;
    case 2589: prefix = "g"; break;
    case 2592: prefix = "yu"; break;
    default: break;
  }
  const std::string companion = parts.directory + prefix + parts.name;
  // Both names are made before the worm goes.
  if (!Fits(companion) || !Fits(companion + ".ico")) return 0;
  if (!DeleteFile(context, context.path)) SetOutFlag(context);
  if (!parts.hasBackslash || !Exists(context, companion)) return 1;
  // The target is the long form, so the program gets its full name back and not the short one.
  if (RenameBack(context, companion, workingPath.c_str()) == -1) return 0;

  // The empty icon file the worm left beside its copy.
  std::string icon = companion;
  const size_t slash = icon.rfind('\\');
  const size_t dot = icon.rfind('.');
  // A dot counts only behind the last backslash: C:\A\vrun.exe gives C:\A\vrun.ico, while
  // C:\a.b\vrun gets ".ico" appended.
  icon = (dot != std::string::npos && dot > slash ? icon.substr(0, dot) : icon) + ".ico";
  if (!Exists(context, icon)) return 1;
  {
    FileHandle handle(context.files, context.files->open(icon.c_str(), kOpenReadOnly, 0));
    if (!handle.valid()) return 1;
    // An icon with content is kept. The enclosing block ends the handle's life before the removal
    // below.
    if (context.files->length(handle.get()) != 0) return 1;
  }
  context.files->setPermission(icon.c_str(), kPermissionReadWrite);
  wxSetFileAttributes(icon.c_str(), kAttrNormal);
  context.files->remove(icon.c_str());
  return 1;
}

int32_t RestoreGPrefixedCompanion(const DisinfectContext& context) {
  ClearOutFlag(context);
  const PathParts parts = Split(context.path);
  // Without a backslash the companion is the infected name itself, which the removal below has
  // just freed.
  const std::string companion = parts.hasBackslash ? parts.directory + "g" + parts.name : parts.name;
  if (!Fits(companion)) return 0;
  wxSetFileAttributes(context.path, kAttrNormal);
  if (context.files->remove(context.path) != 1) return 0;
  if (Exists(context, companion)) {
    // A companion that does not start with "MZ" is no program: it stays under its own name and the
    // result is 0, although the infected file is gone.
    if (CompanionStartsWithMz(context, companion) != 1) return 0;
    context.files->rename(companion.c_str(), context.path);
  }
  // The icon beside the companion: the three letters after its last '.'
  // become "ico".
  std::string icon = companion;
  const size_t dot = icon.rfind('.');
  if (dot != std::string::npos) icon = icon.substr(0, dot + 1) + "ico";
  if (!Exists(context, icon)) return 1;
  wxSetFileAttributes(icon.c_str(), kAttrNormal);
  {
    FileHandle handle(context.files, context.files->open(icon.c_str(), kOpenReadWrite, 0));
    if (!handle.valid()) return 0;
    uint8_t bytes[2] = {};
    // Two readable bytes mean the icon has content and is kept; a shorter one is removed below.
    if (ReadUpToAt(context.files, handle.get(), 0, bytes, 2) == 2) return 1;
  }
  return context.files->remove(icon.c_str()) == 1 ? 1 : 0;
}

int32_t RestoreServicesCompanion(const DisinfectContext& context) {
  ClearOutFlag(context);
  // Unlike most restorers here, a failed deletion both raises the out-flag and returns 0.
  if (!DeleteFile(context, context.path)) {
    SetOutFlag(context);
    return 0;
  }
  const PathParts parts = Split(context.path);
  if (!parts.hasBackslash) return 1;
  // By now the file is deleted whatever its name; a name other than services.exe is answered with
  // 0.
  if (strcasecmp(parts.name.c_str(), "services.exe") != 0) return 0;
  // "svchost.exe" and a no-break space: a name that looks like the system's.
  const std::string companion = parts.directory + "svchost.exe\xA0";
  if (!Fits(companion) || !Exists(context, companion)) return 0;
  return RenameBack(context, companion, context.path) == -1 ? 0 : 1;
}

int32_t RestoreSpacedName(const DisinfectContext& context) {
  ClearOutFlag(context);
  // name.exe became "name .exe": a blank in place of the dot, then the
  // extension (at most 9 characters with its dot).
  std::string spaced = context.path;
  const size_t dot = spaced.rfind('.');
  if (dot != std::string::npos) {
    // The cut at nine characters shortens a long extension: ".extension" becomes ".extensio".
    const std::string extension = spaced.substr(dot, 9);
    spaced = spaced.substr(0, dot) + " " + extension;
  }
  if (!Fits(spaced)) return 0;
  if (context.carriesWormId && context.modeFlag == 0 && context.directives != nullptr &&
      context.engine != nullptr) {
    // The directives run while the infected file still exists; RestoreFirefoxCompanion calls them
    // after its deletion.
    context.directives(*context.engine, context.path, context.wormId);
  }
  if (!DeleteFile(context, context.path)) SetOutFlag(context);
  if (Exists(context, spaced)) RenameBack(context, spaced, context.path);
  return 1;
}

int32_t RestoreExtensionlessName(const DisinfectContext& context) {
  ClearOutFlag(context);
  wxSetFileAttributes(context.path, kAttrNormal);
  if (context.files->remove(context.path) != 1) return 0;
  std::string bare = context.path;
  const size_t dot = bare.rfind('.');
  // C:\A\tool.exe was set aside as C:\A\tool.
  if (dot != std::string::npos) bare.resize(dot);
  if (!Exists(context, bare)) return 1;
  if (CompanionStartsWithMz(context, bare) != 1) return 0;
  context.files->rename(bare.c_str(), context.path);
  return 1;
}

}  // namespace kv::disinfect
