// Winlogon and boot shell values that worms hijack: Userinit, Shell (machine
// and current user), the SafeBoot AlternateShell of two control sets, the
// Winlogon System value chosen by the running Windows version, and Taskman.
// The resets need no path: they force a value back to the text Windows
// expects, and only values that exist are rewritten (a missing value is
// never created). Each change is handed to the repair journal first.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::repair {

// What IdentifyOsVersion found; 0 means not identified.
enum OsCode : int32_t {
  kOsUnknown = 0,
  kOsVista = 50001,
  kOsServer2008 = 50002,
  kOsServer2003ItaniumDatacenter = 50003,
  kOsServer2003ItaniumEnterprise = 50004,
  kOsServer2003X64Datacenter = 50005,
  kOsServer2003X64Enterprise = 50006,
  kOsServer2003X64 = 50007,
  kOsServer2003Datacenter = 50008,
  kOsServer2003Enterprise = 50009,
  kOsServer2003Web = 50010,
  kOsServer2003 = 50011,
  kOsXp64BitProcessor = 50013,   // XP workstation reporting an AMD64 processor
  kOsXpX64 = 50014,
  kOsXpHome = 50015,
  kOsXpProfessional = 50016,
  kOs2000DatacenterServer = 50017,
  kOs2000AdvancedServer = 50018,
  kOs2000Professional = 50019,
  kOsNt4Workstation = 50020,
  kOsNt4EnterpriseServer = 50021,
  kOsNt4Server = 50022,
  kOsWindows95 = 50023,
  kOsWindows98 = 50024,
  kOsWindowsMe = 50025,
  kOsVista64 = 50026,
  kOsNt351 = 50027,
  kOs2000Server = 50028,
  kOsServer2008X64 = 50029,
};

// Winlogon Userinit back to "<system directory>\userinit.exe,". 0 when the
// value cannot be read or the system directory is unavailable, the write's
// result when it was rewritten, 1 when it was already right.
int32_t ResetUserinit(const kv::engine::EngineContext& context);

// Winlogon Shell back to "Explorer.exe" for the machine, then the current
// user. Always 1.
int32_t ResetShell(const kv::engine::EngineContext& context);

// SafeBoot AlternateShell back to "cmd.exe" in CurrentControlSet and
// ControlSet002. Always 1.
int32_t ResetSafeBootShell(const kv::engine::EngineContext& context);

// Winlogon System back to what the running version expects ("lsass.exe",
// empty, or left alone). 0 when the value cannot be read, the write's result
// when rewritten, 1 when nothing needed doing.
int32_t ResetWinlogonSystem(const kv::engine::EngineContext& context);

// Deletes Winlogon Taskman when it runs the file at path. 0 for a null path,
// the deletion's result when deleted, else 1.
int32_t RemoveTaskmanReference(const kv::engine::EngineContext& context, const char* path);

// The Windows release, from kernel32's GetVersionExW and GetNativeSystemInfo
// as the runtime provides them. 0 when it cannot be told.
int32_t IdentifyOsVersion();

// The decision table of IdentifyOsVersion, on the facts alone (platform id,
// version, product type, suite mask, processor architecture).
int32_t OsCodeFromVersion(uint32_t platformId, uint32_t majorVersion, uint32_t minorVersion,
                          uint8_t productType, uint16_t suiteMask, uint16_t processorArchitecture);

}  // namespace kv::repair
