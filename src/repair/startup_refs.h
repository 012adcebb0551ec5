// Removal of every autostart reference to an infected file. The caller picks
// the places to search with a StartupRefFlags word and says what kind of file
// it is; the driver expands the path into the forms under which the file may
// be referenced (short, long, without extension, bare name) and runs the
// selected repairs on each, in a fixed order.
#pragma once
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/file_access.h"

namespace kv::repair {

// StartupRefFlags bits. Location bits run in every location pass (once per
// form of the path); once-only bits run once per call.
enum StartupRefFlag : uint32_t {
  kRefAssociations = 0x00000001,       // location: file association open commands
  kRefStartupFolder = 0x00000002,      // location: copy in the startup folder
  kRefAutoexec = 0x00000004,           // location: C:\AUTOEXEC.BAT
  kRefSystemIniShell = 0x00000008,     // location: SYSTEM.INI [boot] shell
  kRefWinIniLoadRun = 0x00000010,      // location: WIN.INI [Windows] load, run
  kRefRunServices = 0x00000020,        // location: RunServices keys
  kRefRunOnce = 0x00000040,            // location: RunOnce keys
  kRefRun = 0x00000080,                // location: Run keys and policies Explorer Run
  kRefWinIniLoadRun2 = 0x00000100,     // location: same as kRefWinIniLoadRun
  kRefWinIniLoadRun3 = 0x00000200,     // location: same as kRefWinIniLoadRun
  kRefSystemIniShell2 = 0x00000400,    // location: same as kRefSystemIniShell
  kRefServices = 0x00000800,           // once: services, path and long form
  kRefReserved1000 = 0x00001000,       // location: accepted, no effect
  kRefReserved2000 = 0x00002000,       // location: accepted, no effect
  kRefUserinit = 0x00004000,           // once: ResetUserinit
  kRefWinlogonSystem = 0x00008000,     // once: ResetWinlogonSystem
  kRefShell = 0x00010000,              // once: ResetShell
  kRefDebuggers = 0x00020000,          // once: RemoveDebuggerHijacks
  kRefUninstall = 0x00080000,          // once: Uninstall entries, kinds 'E' 'X'
  kRefNotify = 0x00100000,             // once: Winlogon Notify, kinds 'D' 'L'
  kRefInprocActiveSetup = 0x00200000,  // once: CLSID servers ('D' 'L'), Active Setup
  kRefTaskman = 0x00400000,            // once: Winlogon Taskman
};
using StartupRefFlags = uint32_t;

// File kinds: a program, or a library loaded into other processes.
constexpr char kKindProgram = 'E';
constexpr char kKindProgramAlt = 'X';
constexpr char kKindLibrary = 'D';
constexpr char kKindLibraryAlt = 'L';

// Runs every selected repair for path (the infected file's full path, in the
// caller's case) and its forms. fileAccess is the current file access
// object for the journal while the call runs. Reports nothing; does nothing
// for a null path.
void RemoveStartupReferences(const kv::engine::EngineContext& context, FileWrapObject* fileAccess, const char* path, StartupRefFlags flags,
                             char fileKind);

// The location bits of flags, in ascending bit order, on an uppercased copy of
// pathOrName. bareName 1 says pathOrName is a bare file name. A null
// pathOrName does nothing. Always 1.
int32_t RunLocationPass(const kv::engine::EngineContext& context, FileWrapObject* fileAccess, const char* pathOrName, StartupRefFlags flags,
                        int32_t bareName);

// 1 when the last component of path ends in .exe, .com, .bat, .scr or .pif
// (case-blind) and path contains a '\'; out (1,024 bytes) then holds path
// without that extension. 0 otherwise.
int32_t StripListedExtension(const char* path, char* out);

}  // namespace kv::repair
