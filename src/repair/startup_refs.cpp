// The startup-reference driver: one path, every form under which an autostart
// point may name it, and the selected repairs on each form.
#include "repair/startup_refs.h"

#include <cstring>

#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "repair/associations.h"
#include "repair/autostart.h"
#include "repair/ini_refs.h"
#include "repair/journal_calls.h"
#include "repair/matching.h"
#include "repair/run_keys.h"
#include "repair/winlogon.h"

namespace kv::repair {

namespace {

bool IsLibraryKind(char kind) { return kind == kKindLibrary || kind == kKindLibraryAlt; }
bool IsProgramKind(char kind) { return kind == kKindProgram || kind == kKindProgramAlt; }

// Cuts a listed extension off the last component of text into out.
int32_t CutListedExtension(const char* text, char* out) {
  static const char* const kExtensions[] = {".exe", ".com", ".bat", ".scr", ".pif"};
  // The dot is looked for only after the last '\', so a dot in a directory name, as in
  // "C:\A.B\TOOL", does not count as an extension.
  const char* lastSeparator = std::strrchr(text, '\\');
  const char* component = lastSeparator != nullptr ? lastSeparator + 1 : text;
  const char* dot = std::strrchr(component, '.');
  if (dot == nullptr) return 0;
  for (const char* extension : kExtensions) {
    if (EqualNoCase(dot, extension)) {
      CopyText(out, kTextBufferSize, text);
      // dot is a position in text, so its offset cuts the copy at the same place: in "C:\A\X.EXE"
      // the dot is at 6 and out becomes "C:\A\X".
      out[dot - text] = 0;
      return 1;
    }
  }
  return 0;
}

// Null for text without a '\', which makes RunBareNamePasses leave such a form alone.
const char* LastComponent(const char* path) {
  const char* separator = std::strrchr(path, '\\');
  return separator != nullptr ? separator + 1 : nullptr;
}

// The two bare-name passes for one form that contains a '\'.
void RunBareNamePasses(const kv::engine::EngineContext& context, FileWrapObject* fileAccess, const char* form, StartupRefFlags flags,
                       char fileKind) {
  const char* name = LastComponent(form);
  if (name == nullptr) return;
  // explorer.exe is the normal Windows shell, and entries such as the SYSTEM.INI shell line name
  // it without a path. A bare-name pass for it would strike those legitimate entries.
  if (!EqualNoCase(name, "explorer.exe")) RunLocationPass(context, fileAccess, name, flags, 1);
  char cut[kTextBufferSize];
  // The second pass looks for the name without its extension, "TOOL" for "TOOL.EXE", since a
  // command may leave it out. Libraries keep theirs. The test on cut stops names such as
  // "explorer.com" from shrinking to the shell's own name.
  if (!IsLibraryKind(fileKind) && CutListedExtension(name, cut) == 1 && !EqualNoCase(cut, "explorer")) {
    RunLocationPass(context, fileAccess, cut, flags, 1);
  }
}

// A directory query into out; false when it gives nothing usable.
bool DirectoryQuery(uint32_t length, char* out) {
  // A directory query that fails returns 0, and one that lacks room returns the size it needs, so
  // only a length between the two means that out was filled. The length is tested before out[0]
  // because a failed query may have left out unwritten.
  out[kTextBufferSize - 1] = 0;
  return length != 0 && length < kTextBufferSize && out[0] != 0;
}

}  // namespace

int32_t StripListedExtension(const char* path, char* out) {
  if (path == nullptr || out == nullptr || std::strchr(path, '\\') == nullptr) return 0;
  return CutListedExtension(path, out);
}

int32_t RunLocationPass(const kv::engine::EngineContext& context, FileWrapObject* fileAccess, const char* pathOrName, StartupRefFlags flags,
                        int32_t bareName) {
  if (pathOrName == nullptr) return 1;
  char upper[kTextBufferSize];
  CopyText(upper, sizeof upper, pathOrName);
  // The repairs below get this uppercased copy; the full-path and bare-name rules in matching.h
  // expect both sides in uppercase.
  mystrupr(upper);

  // Several flag bits select the same INI repair. Each bit that is set runs it again at its own
  // place in the order, so the bits are not merged.
  auto winIni = [&] {
    RemoveIniReferences(context, upper, "WIN.INI", "Windows", "load", bareName);
    RemoveIniReferences(context, upper, "WIN.INI", "Windows", "run", bareName);
  };
  auto systemIni = [&] { RemoveIniReferences(context, upper, "SYSTEM.INI", "boot", "shell", bareName); };

  if (flags & kRefAssociations) RepairAssociations(context, upper, bareName);
  if (flags & kRefStartupFolder) RemoveStartupFolderCopy(context, upper, bareName);
  if (flags & kRefAutoexec) RemoveAutoexecReferences(context, fileAccess, upper, bareName);
  if (flags & kRefSystemIniShell) systemIni();
  if (flags & kRefWinIniLoadRun) winIni();
  if (flags & kRefRunServices) RemoveRunKeyReferences(context, upper, kRunKindRunServices, bareName);
  if (flags & kRefRunOnce) RemoveRunKeyReferences(context, upper, kRunKindRunOnce, bareName);
  if (flags & kRefRun) RemoveRunKeyReferences(context, upper, kRunKindRun, bareName);
  if (flags & kRefWinIniLoadRun2) winIni();
  if (flags & kRefWinIniLoadRun3) winIni();
  if (flags & kRefSystemIniShell2) systemIni();
  return 1;
}

// Works in three stages. The once-only repairs run first on the short form of the path. Location
// passes follow for the short form, the long form if it differs, and both without their extension
// unless the file is a library. Bare-name passes come last, and only for a file directly in the
// system or Windows directory.
void RemoveStartupReferences(const kv::engine::EngineContext& outer, FileWrapObject* fileAccess, const char* path, StartupRefFlags flags,
                             char fileKind) {
  // The journal gets the caller's object for the length of the call, through
  // a copy of the context; the caller's context stays as it was, so a later
  // call never hands the journal an object that was deleted since.
  kv::engine::EngineContext sweep = outer;
  sweep.journalFiles = fileAccess;
  // The name context now stands for the copy, so the calls below reach the journal with this
  // call's fileAccess.
  const kv::engine::EngineContext& context = sweep;
  if (path == nullptr) return;

  char given[kTextBufferSize];
  CopyText(given, sizeof given, path);
  char working[kTextBufferSize];
  uint32_t shortLength = wxGetShortPathName(given, working, kTextBufferSize);
  // The short form cannot be had when, for instance, the file no longer exists; the path as given
  // then takes its place.
  if (shortLength == 0 || shortLength >= kTextBufferSize) {
    CopyText(working, sizeof working, given);
  } else {
    working[shortLength] = 0;
  }

  if (flags & kRefServices) RemoveServiceEntries(context, working);
  if (flags & kRefUserinit) ResetUserinit(context);
  if (flags & kRefWinlogonSystem) ResetWinlogonSystem(context);
  if (flags & kRefShell) ResetShell(context);
  if (IsProgramKind(fileKind) && (flags & kRefUninstall)) RemoveUninstallEntries(context, working);
  // Notify packages and in-process servers are libraries loaded into other processes, so a program
  // file skips both searches.
  if (IsLibraryKind(fileKind)) {
    if (flags & kRefNotify) RemoveNotifyEntries(context, working);
    if (flags & kRefInprocActiveSetup) RemoveInprocServers(context, working);
  }
  if (flags & kRefInprocActiveSetup) RemoveActiveSetupEntries(context, working);
  if (flags & kRefTaskman) RemoveTaskmanReference(context, working);
  // These three repairs have no flag bit and run on every call with a path, even when flags is 0.
  RemoveAppInitReferences(context, working);
  ResetSafeBootShell(context);
  RemoveAppCertDlls(context, working);
  if (flags & kRefDebuggers) RemoveDebuggerHijacks(context, working);

  RunLocationPass(context, fileAccess, working, flags, 0);
  RunLocationPass(context, fileAccess, working, flags, 0);
  char stripped[kTextBufferSize];
  if (!IsLibraryKind(fileKind) && StripListedExtension(working, stripped) == 1) {
    RunLocationPass(context, fileAccess, stripped, flags, 0);
  }

  char longForm[kTextBufferSize];
  if (gvGetLongPathName(working, longForm) == 1) {
    longForm[kTextBufferSize - 1] = 0;
  } else {
    // Without a long form the working path stands in, which makes longDiffers false and skips the
    // second round of passes below.
    CopyText(longForm, sizeof longForm, working);
  }
  bool longDiffers = !EqualNoCase(longForm, working);
  if (longDiffers) {
    RunLocationPass(context, fileAccess, longForm, flags, 0);
    // The service search above saw only the short form; a service registered under the long one is
    // found here.
    if (flags & kRefServices) RemoveServiceEntries(context, longForm);
    if (!IsLibraryKind(fileKind) && StripListedExtension(longForm, stripped) == 1) {
      RunLocationPass(context, fileAccess, stripped, flags, 0);
    }
  }

  char directory[kTextBufferSize];
  // The directory is cut from the long form to match the spelling the directory queries normally
  // return: "C:\WINDOWS\SYSTEM32\X.EXE" gives "C:\WINDOWS\SYSTEM32". Without any '\' it is left
  // empty and matches neither query, since DirectoryQuery rejects empty results.
  CopyText(directory, sizeof directory, longForm);
  if (char* separator = std::strrchr(directory, '\\'); separator != nullptr) {
    *separator = 0;
  } else {
    directory[0] = 0;
  }
  char known[kTextBufferSize];
  bool inKnownDirectory =
      (DirectoryQuery(wxGetSystemDirectory(known, kTextBufferSize), known) && EqualNoCase(directory, known)) ||
      (DirectoryQuery(gvGetWindowsDirectory(known, kTextBufferSize), known) && EqualNoCase(directory, known));
  // Windows finds a command without a path by searching directories that include these two. For a
  // file elsewhere, a bare name could just as well mean another file of the same name, so its
  // entries are left alone.
  if (!inKnownDirectory) return;
  RunBareNamePasses(context, fileAccess, working, flags, fileKind);
  if (longDiffers) RunBareNamePasses(context, fileAccess, longForm, flags, fileKind);
}

}  // namespace kv::repair
