/*
 * Undoes what particular worms leave outside the infected file: startup entries, replaced open
 * commands, dropped files and lines added to a batch file. The cleaners stand alone and keep no
 * state between calls; each reads the present value or file where it has something to decide, then
 * makes its changes mostly through the small Recorded helpers, which pair a journal call with the
 * change. RemoveListEntries does the text work for both the win.ini run line and the Winlogon
 * shell, and CleanTrovilTraces reuses two of the other cleaners. Apart from RemoveListEntries,
 * which returns a count, nothing tells the caller of a failure: a step that cannot be done is
 * passed over.
 */
#include "clean/artefact_cleaners.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "clean/removal.h"
#include "disinfect/frame.h"
#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"
#include "repair/matching.h"
#include "repair/registry_text.h"

namespace kv::clean {
namespace {

using kv::disinfect::FileHandle;
using kv::engine::EngineContext;
using kv::engine::kPathSize;

constexpr uint32_t kAllAccess = 0xF003F;
// The same key in two spellings: RegOpenKeyEx takes this one with backslashes, while the
// kv::repair helpers take paths separated by '|', as in kRunPath. A change to one must be made to
// the other.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunPath = "Software|Microsoft|Windows|CurrentVersion|Run";
constexpr const char* kWinlogonPath = "SOFTWARE|Microsoft|Windows NT|CurrentVersion|Winlogon";
constexpr const char* kWebCheckServerPath =
    "SOFTWARE|Classes|CLSID|{E6FB5E20-DE35-11CF-9C87-00AA005127ED}|InProcServer32";
constexpr const char* kAutoexec = "C:\\AUTOEXEC.BAT";
constexpr int32_t kAutoexecWindow = 512;
// "echo off", "cls" and an echo of 35 '#', as the worm appends them.
constexpr char kAutoexecMarker[] = "echo off\r\ncls\r\necho ###################################";
// Leaves out the terminating zero, which the batch file does not hold: 10 bytes for "echo off"
// with its line end, 5 for "cls", 5 for "echo " and 35 '#' make 55.
constexpr int32_t kAutoexecMarkerLength = sizeof kAutoexecMarker - 1;
static_assert(kAutoexecMarkerLength == 55);

// Each change is handed to the journal just before it is made.
void DeleteValueRecorded(const EngineContext& context, RegRoot root, const char* keyPath, const char* name) {
  kv::repair::JournalRegistryValue(context, root, keyPath, name);
  kv::repair::DeleteValue(context, root, keyPath, name);
}

// An empty name means the key's default value; that is how the class commands and the WebCheck
// server path are written further down.
void WriteValueRecorded(const EngineContext& context, RegRoot root, const char* keyPath, const char* name,
                        const char* text) {
  kv::repair::JournalRegistryValue(context, root, keyPath, name);
  kv::repair::WriteValueText(context, root, keyPath, name, text);
}

void DeleteKeyRecorded(const EngineContext& context, RegRoot root, const char* parentPath, const char* name) {
  const std::string keyPath = std::string(parentPath) + "|" + name;
  if (keyPath.size() < kPathSize) kv::repair::JournalRegistryKey(context, root, keyPath.c_str());
  kv::repair::DeleteKey(context, root, parentPath, name);
}

// The file is handed to the journal when it exists, then removed with normal
// attributes.
void RemoveFileRecorded(const EngineContext& context, const char* path) {
  // Uses context.files without a null test, so a caller has to check it first, as
  // DeleteScrsDropFiles and RestoreWebCheckServer do.
  if (context.files->exists(path, 0) != -1) kv::repair::JournalFile(context, path, context.files);
  RemoveWithNormalAttributes(context.files, path);
}

// Takes no buffer size: callers hand in kPathSize characters, and a new caller must do the same.
bool ReadText(const EngineContext& context, RegRoot root, const char* keyPath, const char* name, char* buffer) {
  return kv::repair::ReadValueText(context, root, keyPath, name, buffer);
}

// The Windows directory joined with name (which starts with '\'); false when
// it cannot be had or does not fit.
bool WindowsFile(const char* name, char* out) {
  char directory[kPathSize] = {};
  // A length of kPathSize or more means the directory did not fit, so the buffer cannot be used.
  // The out buffer must hold kPathSize characters as well.
  const uint32_t length = gvGetWindowsDirectory(directory, kPathSize);
  if (length == 0 || length >= kPathSize) return false;
  directory[kPathSize - 1] = '\0';
  return kv::repair::JoinText(out, kPathSize, directory, name);
}

bool IsListSeparator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// The entry names the file: its part after the last '\' (quotes dropped) is
// name's part after its last '\'.
bool EntryNames(std::string entry, const char* name) {
  // Works on its own copy of the entry. With name MSVXD.EXE, the entry "C:\WINDOWS\msvxd.exe" in
  // quotes is cut to msvxd.exe and matches, as case is ignored; xmsvxd.exe does not, because the
  // whole file name must agree. An entry that ends up empty matches nothing.
  entry.erase(std::remove(entry.begin(), entry.end(), '"'), entry.end());
  const size_t slash = entry.find_last_of('\\');
  if (slash != std::string::npos) entry.erase(0, slash + 1);
  const char* nameSlash = std::strrchr(name, '\\');
  const char* fileName = nameSlash != nullptr ? nameSlash + 1 : name;
  return !entry.empty() && kv::repair::EqualNoCase(entry.c_str(), fileName);
}

}  // namespace

// Edits text in place and returns how many entries went. With name spoolnk.exe, the text
// explorer.exe, "C:\a b\spoolnk.exe" x.exe becomes explorer.exe x.exe and the result is 1. When
// something is removed, the kept entries are rejoined with single blanks, so commas and tabs
// between them are lost; when nothing is removed, the list keeps its spacing.
int32_t RemoveListEntries(char* text, size_t size, const char* name) {
  if (text == nullptr || size == 0 || name == nullptr || name[0] == '\0') return 0;
  // Forces an end inside the buffer, since the loops below run until they meet a zero.
  text[size - 1] = '\0';
  std::string kept;
  int32_t removed = 0;
  const char* at = text;
  while (*at != '\0') {
    while (IsListSeparator(*at)) ++at;
    if (*at == '\0') break;
    const char* start = at;
    // A quoted part is stepped over whole, so blanks and commas in a quoted path do not split it.
    // Without a closing quote the entry runs to the end of the text. Characters directly after the
    // closing quote still belong to the same entry.
    if (*at == '"') {
      const char* close = std::strchr(at + 1, '"');
      at = close != nullptr ? close + 1 : at + std::strlen(at);
    }
    while (*at != '\0' && !IsListSeparator(*at)) ++at;
    std::string entry(start, at);
    if (EntryNames(entry, name)) {
      // The loop goes on after a match, so repeated entries for the same file are removed too.
      ++removed;
      continue;
    }
    if (!kept.empty()) kept += ' ';
    kept += entry;
  }
  // What is kept is never longer than the text it came from.
  if (removed > 0) std::memcpy(text, kept.c_str(), kept.size() + 1);
  return removed;
}

// Deletes Run values whose text names a .pif file called like the value itself, or contains
// ZaCker.pif. The open key serves only to list the values; deletions go through the path-based
// helper.
void RemovePifRunValues(const EngineContext& context) {
  RegRoot key = 0;
  if (RegOpenKeyEx(kHkeyLocalMachine, kRunKey, 0, kAllAccess, &key) != kErrorSuccess) return;
  uint32_t values = 0;
  if (RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                      nullptr, nullptr) != kErrorSuccess) {
    RegCloseKey(key);
    return;
  }
  // From the end, so that a deletion does not move the values still to visit.
  for (int64_t index = values; index >= 0; --index) {
    char name[kPathSize] = {};
    // Set afresh on each turn, because RegEnumValue takes the buffer size here and overwrites it
    // with the name's length.
    uint32_t nameLength = kPathSize;
    if (RegEnumValue(key, static_cast<uint32_t>(index), name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        kErrorSuccess) {
      continue;
    }
    name[kPathSize - 1] = '\0';
    char text[kPathSize];
    ReadText(context, kHkeyLocalMachine, kRunPath, name, text);
    if (std::strstr(text, ".pif") == nullptr) continue;
    const char* slash = std::strrchr(text, '\\');
    if (slash == nullptr) continue;
    char part[kPathSize];
    kv::repair::CopyText(part, sizeof part, slash + 1);
    // ".pif" is the last four characters only when the part is that long.
    const size_t partLength = std::strlen(part);
    // For C:\WINDOWS\foo.pif the part is foo.pif, 7 characters long; part[4] is 'p', so part[3]
    // becomes the end and foo is left to compare with the value's name. With arguments after the
    // file name the test fails and the part stays uncut.
    if (partLength >= 4 && part[partLength - 3] == 'p') part[partLength - 4] = '\0';
    if (std::strcmp(part, name) == 0 || std::strstr(text, "ZaCker.pif") != nullptr) {
      DeleteValueRecorded(context, kHkeyLocalMachine, kRunPath, name);
    }
  }
  RegCloseKey(key);
  DeleteValueRecorded(context, kHkeyLocalMachine, "", "e5zemha");
  DeleteValueRecorded(context, kHkeyLocalMachine, "", "shadup");
}

// Takes MSVXD.EXE out of the run line in the [windows] section of win.ini. If the line is missing,
// the default "nostr" comes back and the search below ends the work.
void ClearWinIniRunLine(const EngineContext& context) {
  char text[kPathSize] = {};
  const uint32_t read = GetProfileString("windows", "run", "nostr", text, kPathSize);
  // A full buffer may have cut the line: writing it back would lose the rest.
  if (read == 0 || read >= kPathSize - 1) return;
  // The search needs upper case, but text must keep its own spelling because it is what gets
  // written back. This search is only a first sieve: xmsvxd.exe passes it, and RemoveListEntries
  // then finds nothing to remove.
  char upper[kPathSize];
  std::memcpy(upper, text, sizeof upper);
  mystrupr(upper);
  if (std::strstr(upper, "MSVXD.EXE") == nullptr) return;
  if (RemoveListEntries(text, sizeof text, "MSVXD.EXE") == 0) return;
  // The profile call changes win.ini itself, so the whole file is journalled before it. If the
  // worm was the only entry, an empty run line is written.
  char winIni[kPathSize];
  if (WindowsFile("\\win.ini", winIni) && wxFileExists(winIni, 0) != -1) kv::repair::JournalFile(context, winIni);
  WriteProfileString("windows", "run", text);
}

void DeleteScrsDropFiles(const EngineContext& context) {
  if (context.files == nullptr) return;
  for (const char* path : {"C:\\TMP.INI", "C:\\SCRSOUT.DAT", "C:\\SCRSIN.DAT"}) RemoveFileRecorded(context, path);
  for (const char* name : {"\\SCRSOUT.DAT", "\\SCRSIN.DAT"}) {
    char path[kPathSize];
    if (WindowsFile(name, path)) RemoveFileRecorded(context, path);
  }
}

// For each class, the text kept in the value winampold is put back as the open command. Writing
// comes before deleting, so an interruption between the two still leaves the saved text in place.
// Where there is no such text, the present command is left alone.
void RestoreWinampoldCommands(const EngineContext& context) {
  static constexpr const char* kClasses[] = {
      "Software|CLASSES|batfile|",  "Software|CLASSES|comfile|", "Software|CLASSES|exefile|",
      "Software|CLASSES|giffile|",  "Software|CLASSES|htmlfile|", "Software|CLASSES|jpegfile|",
      "Software|CLASSES|piffile|",  "Software|CLASSES|txtfile|", "Software|CLASSES|Word.Document.8|",
  };
  for (const char* prefix : kClasses) {
    char keyPath[kPathSize];
    if (!kv::repair::JoinText(keyPath, sizeof keyPath, prefix, "shell|open|command")) continue;
    char saved[kPathSize];
    if (ReadText(context, kHkeyLocalMachine, keyPath, "winampold", saved)) {
      WriteValueRecorded(context, kHkeyLocalMachine, keyPath, "", saved);
    }
    DeleteValueRecorded(context, kHkeyLocalMachine, keyPath, "winampold");
  }
  constexpr const char* kRunServicesOnce = "Software|Microsoft|Windows|CurrentVersion|RunServicesOnce";
  char loader[kPathSize];
  // mystrupr changes loader in place, which does no harm here as the text is only tested, not
  // written back.
  if (ReadText(context, kHkeyLocalMachine, kRunServicesOnce, "winloader", loader) &&
      std::strstr(mystrupr(loader), "UNWISE.EXE") != nullptr) {
    DeleteValueRecorded(context, kHkeyLocalMachine, kRunServicesOnce, "winloader");
  }
}

// Overwrites the worm's lines with blanks from the first marker to the end of the file. The file
// keeps its length, and whatever follows the marker is blanked with it.
void BlankAutoexecTail(const EngineContext& context) {
  FileWrapObject* files = context.files;
  if (files == nullptr) return;
  FileHandle file(files, files->open(kAutoexec, kOpenReadWrite, 0));
  if (!file.valid()) return;
  const int32_t length = files->length(file.get());
  if (length < 0) return;
  // Only the last 512 bytes are examined. A file of 2000 bytes gives start 1488 and size 512; a
  // marker found at 300 in the window then blanks file bytes 1788 to 1999. A shorter file is read
  // whole from 0.
  const int32_t start = length > kAutoexecWindow ? length - kAutoexecWindow : 0;
  const int32_t size = length > kAutoexecWindow ? kAutoexecWindow : length;
  char window[kAutoexecWindow];
  if (files->seek(file.get(), start, kSeekSet) != start || files->read(file.get(), window, size) != size) return;
  int32_t marker = -1;
  // The bound keeps the comparison inside the bytes read; with fewer than 55 of them the loop does
  // not run.
  for (int32_t at = 0; at + kAutoexecMarkerLength <= size && marker < 0; ++at) {
    if (std::memcmp(window + at, kAutoexecMarker, kAutoexecMarkerLength) == 0) marker = at;
  }
  if (marker < 0) return;
  std::memset(window + marker, ' ', static_cast<size_t>(size - marker));
  // Only the copy in memory has been changed so far, so the journal is called while the file still
  // has its old content.
  kv::repair::JournalFile(context, kAutoexec, files);
  // Reading moved the position to the end of the window; without going back, the blanks would be
  // written after the old text instead of over it.
  if (files->seek(file.get(), start, kSeekSet) != start) return;
  files->write(file.get(), window, size);
}

// Sets these commands without looking at what is there, so a custom command is replaced too. The
// quotes round %1 keep a path with blanks in one piece, and %* passes on the remaining arguments.
void WriteAssociationSetB(const EngineContext& context) {
  struct Command {
    const char* key;
    const char* text;
  };
  static constexpr Command kCommands[] = {
      {"SOFTWARE|Classes|comfile|shell|open|command", "\"%1\" %*"},
      {"SOFTWARE|Classes|batfile|shell|open|command", "\"%1\" %*"},
      {"SOFTWARE|Classes|piffile|shell|open|command", "\"%1\" %*"},
      {"SOFTWARE|Classes|exefile|shell|open|command", "\"%1\" %*"},
      {"SOFTWARE|Classes|regfile|shell|open|command", "regedit.exe \"%1\""},
      {"SOFTWARE|Classes|scrfile|shell|open|command", "\"%1\" /S"},
  };
  for (const Command& command : kCommands) {
    WriteValueRecorded(context, kHkeyLocalMachine, command.key, "", command.text);
  }
}

// The file name in path is what gets cut from the Winlogon shell. A path without a backslash falls
// back to spoolnk.exe; one ending in a backslash gives an empty name, and the shell step is left
// out.
void CleanTrovilTraces(const EngineContext& context, const char* path) {
  if (path == nullptr) return;
  const char* slash = std::strrchr(path, '\\');
  char wormName[kPathSize];
  kv::repair::CopyText(wormName, sizeof wormName, slash != nullptr ? slash + 1 : "spoolnk.exe");

  constexpr const char* kAdvanced = "SOFTWARE|Microsoft|Windows|CurrentVersion|Explorer|Advanced";
  constexpr const char* kOneLevelDeeper = "SOFTWARE|Microsoft|Windows|CurrentVersion|Explorer|Advanced|OneLevelDeeper";
  // The inner key goes before the key that holds it, under both roots, so each is journalled and
  // deleted on its own.
  DeleteKeyRecorded(context, kHkeyLocalMachine, kOneLevelDeeper, "TorvilDB");
  DeleteKeyRecorded(context, kHkeyLocalMachine, kAdvanced, "OneLevelDeeper");
  DeleteKeyRecorded(context, kHkeyCurrentUser, kOneLevelDeeper, "TorvilDB");
  DeleteKeyRecorded(context, kHkeyCurrentUser, kAdvanced, "OneLevelDeeper");
  DeleteKeyRecorded(context, kHkeyLocalMachine, "SYSTEM|CurrentControlSet|Services", "TROVIL");

  // The worm's own spelling, without the blank in "Windows NT".
  DeleteValueRecorded(context, kHkeyLocalMachine, "SOFTWARE|Microsoft|WindowsNT|Winlogon|explorer|Advanced", "TROVIL");
  DeleteValueRecorded(context, kHkeyLocalMachine, "SOFTWARE|Microsoft|Windows|CurrentVersion|explorer|Advanced",
                      "TROVIL");
  // This policy value blocks the Registry Editor for the user; deleting it lifts the block.
  DeleteValueRecorded(context, kHkeyCurrentUser, "SOFTWARE|Microsoft|Windows|CurrentVersion|Policies|System",
                      "DisableRegistryTools");
  WriteAssociationSetB(context);
  if (wormName[0] != '\0') CutWinlogonShellAt(context, wormName);

  RegRoot identities = 0;
  if (RegOpenKeyEx(kHkeyCurrentUser, "Identities", 0, kAllAccess, &identities) != kErrorSuccess) return;
  // Counting upwards is fine here, unlike in RemovePifRunValues: the loop deletes values deep
  // below each identity and no subkey of Identities, so the numbering does not shift.
  for (uint32_t index = 0;; ++index) {
    char name[kPathSize] = {};
    uint32_t nameLength = kPathSize;
    if (RegEnumKeyEx(identities, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != kErrorSuccess) {
      break;
    }
    name[kPathSize - 1] = '\0';
    // A name holding a separator would reach another key.
    if (std::strchr(name, '|') != nullptr || std::strchr(name, '\\') != nullptr) continue;
    const std::string mailKey = std::string("Identities|") + name + "|Software|Microsoft|Outlook Express|5.0|Mail";
    // A path that is too long is skipped, not cut, since a cut path would name a different key.
    if (mailKey.size() >= kPathSize) continue;
    DeleteValueRecorded(context, kHkeyCurrentUser, mailKey.c_str(), "Wide Stationery Name");
    DeleteValueRecorded(context, kHkeyCurrentUser, mailKey.c_str(), "Stationery Name");
  }
  RegCloseKey(identities);
}

void CutWinlogonShellAt(const EngineContext& context, const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  char shell[kPathSize];
  if (!ReadText(context, kHkeyLocalMachine, kWinlogonPath, "Shell", shell)) return;
  // Explorer.exe spoolnk.exe becomes Explorer.exe. If nothing would remain, the value is left as
  // it was, because Winlogon starts the user's shell from it and an empty one would name none.
  if (RemoveListEntries(shell, sizeof shell, name) == 0 || shell[0] == '\0') return;
  WriteValueRecorded(context, kHkeyLocalMachine, kWinlogonPath, "Shell", shell);
}

void RestoreWebCheckServer(const EngineContext& context, const char* path) {
  if (context.files == nullptr || path == nullptr) return;
  RemoveFileRecorded(context, path);
  // Asked for whether or not the removal above worked, since its outcome is not tested here.
  DeleteAtNextBoot(context.files, path);
  char server[kPathSize];
  ReadText(context, kHkeyLocalMachine, kWebCheckServerPath, "", server);
  mystrupr(server);
  // A server path that already mentions WEBCHECK, in any case, is taken as right and kept.
  if (std::strstr(server, "WEBCHECK") != nullptr) return;
  char systemDirectory[kPathSize] = {};
  const uint32_t length = wxGetSystemDirectory(systemDirectory, kPathSize);
  if (length == 0 || length >= kPathSize) return;
  char library[kPathSize];
  if (!kv::repair::JoinText(library, sizeof library, systemDirectory, "\\WEBCHECK.DLL")) return;
  // The registry is pointed at the system library only if that file exists; otherwise the present
  // value stays.
  if (wxFileExists(library, 0) == -1) return;
  WriteValueRecorded(context, kHkeyLocalMachine, kWebCheckServerPath, "", library);
}

}  // namespace kv::clean
