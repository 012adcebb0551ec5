// Worm artefact cleaners: the traces one worm family leaves outside its own
// file that the startup-reference removal would not recognise (autostart
// values, saved and replaced open commands, dropped files, lines appended to
// boot files). Each registry value, key and file is handed to the repair
// journal before it changes. Every failure is silent: a key that cannot be
// opened ends the routine that needs it, a value that cannot be read counts
// as absent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/context.h"

namespace kv::clean {

// Run values of HKLM that start a ".pif" file named like the value itself,
// or "ZaCker.pif"; then the values "e5zemha" and "shadup" at the root of
// HKEY_LOCAL_MACHINE.
void RemovePifRunValues(const kv::engine::EngineContext& context);

// Takes the worm's "MSVXD.EXE" entry off the run= line of WIN.INI [windows];
// the other programs of the line stay. A line too long to be read whole is
// left alone.
void ClearWinIniRunLine(const kv::engine::EngineContext& context);

// Removes, with normal attributes, C:\TMP.INI, C:\SCRSOUT.DAT, C:\SCRSIN.DAT
// and SCRSOUT.DAT and SCRSIN.DAT of the Windows directory.
void DeleteScrsDropFiles(const kv::engine::EngineContext& context);

// Puts back the nine open commands the worm saved under "winampold" (and
// deletes those values), and deletes RunServicesOnce "winloader" when it
// starts UNWISE.EXE.
void RestoreWinampoldCommands(const kv::engine::EngineContext& context);

// Blanks, from the worm's marker to the end, the last 512 bytes of
// C:\AUTOEXEC.BAT; the file keeps its length.
void BlankAutoexecTail(const kv::engine::EngineContext& context);

// The "TROVIL" / "OneLevelDeeper" keys and values, the registry-tools
// policy, association set B, the worm's entry in the Winlogon Shell and the
// Outlook Express stationery of every identity. path is the infected file;
// its last component is the worm's name ("spoolnk.exe" when it has no '\').
void CleanTrovilTraces(const kv::engine::EngineContext& context, const char* path);

// Removes every entry of the Winlogon Shell list whose file name is name
// (compared without regard to case); the other entries stay, joined by one
// blank. A Shell value that would be left empty is not written: the user's
// shell goes with it when the worm took the shell's own name.
void CutWinlogonShellAt(const kv::engine::EngineContext& context, const char* name);

// Removes the infected file now (normal attributes) and, should it survive,
// at the next boot; points the WebCheck in-process server back at the system
// directory's WEBCHECK.DLL when it names another file and that one exists.
void RestoreWebCheckServer(const kv::engine::EngineContext& context, const char* path);

// The open commands of the executable classes back to their defaults:
// comfile, batfile, piffile, exefile "\"%1\" %*", regfile "regedit.exe
// \"%1\"", scrfile "\"%1\" /S" (HKLM SOFTWARE\Classes, default values).
void WriteAssociationSetB(const kv::engine::EngineContext& context);

// Removes from text, a list of programs separated by blanks or commas (an
// entry in double quotes may hold blanks), every entry whose file name (the
// part after its last '\') is name, without regard to case; the entries left
// are joined by one blank. The number of entries removed; text is unchanged
// when none was.
int32_t RemoveListEntries(char* text, size_t size, const char* name);

}  // namespace kv::clean
