// Winlogon and boot shell values: forced back to the text Windows expects,
// each rewrite recorded in the repair journal just before it is made.
#include "repair/winlogon.h"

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

// The registry library accepts '|' as well as '\' between key names. The journal texts below name
// the same keys with '\' and the root spelled out, so a key and its text must be changed together.
constexpr const char* kWinlogonKey = "SOFTWARE|MICROSOFT|Windows NT|CurrentVersion|Winlogon";
constexpr const char* kWinlogonWowKey =
    "SOFTWARE|Wow6432Node|MICROSOFT|Windows NT|CurrentVersion|Winlogon";
constexpr const char* kMachineWinlogonText =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kUserWinlogonText =
    "HKEY_CURRENT_USER\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kMachineWinlogonWowText =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\MICROSOFT\\Windows NT\\CurrentVersion\\Winlogon";

// GetVersionExW's record sizes: the extended record, then the basic one.
constexpr uint32_t kVersionInfoExSize = 284;
// The basic record lacks the last 8 bytes of the extended one, which hold the service pack
// numbers, the suite mask and the product type.
constexpr uint32_t kVersionInfoSize = 276;
// The flags kernel32.dll is loaded with (LOAD_WITH_ALTERED_SEARCH_PATH).
constexpr uint32_t kLoadLibraryFlags = 8;

// Product type 1, a workstation, is tested by number in OsCodeFromVersion. A type of 0, left when
// only the basic version record could be read, is neither server nor workstation.
bool IsServer(uint8_t productType) { return productType == 3 || productType == 2; }

bool Is64BitArchitecture(uint16_t architecture) {
  return architecture == 6 || architecture == 7 || architecture == 9 || architecture == 10;
}

// Reads a value that is to be forced to a text. An existing value too long
// (or of a type) to read as text cannot hold that text, so it counts as a
// value that differs rather than as a missing one: a worm must not keep its
// hijack by padding the value. false only when the value does not exist.
enum class ForcedValue { kMissing, kText, kUnreadable };

ForcedValue ReadForcedValue(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName, char* value) {
  if (ReadValueText(context, root, keyPath, valueName, value)) return ForcedValue::kText;
  // A failed read alone does not tell a missing value from an unreadable one, so the presence
  // check decides.
  return ValuePresent(context, root, keyPath, valueName) ? ForcedValue::kUnreadable : ForcedValue::kMissing;
}

// True when the value must be rewritten to expected.
bool Differs(ForcedValue state, const char* value, const char* expected) {
  // The state is tested first because a failed read leaves value cleared; comparing it would judge
  // the empty buffer and not what the registry holds.
  return state == ForcedValue::kUnreadable || !EqualNoCase(value, expected);
}

// Rewrites the value to expected unless it already holds it (any case).
// A missing value stays missing.
int32_t ForceValue(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName, const char* expected,
                   const char* journalText) {
  char value[kPathSize];
  ForcedValue state = ReadForcedValue(context, root, keyPath, valueName, value);
  // Callers see 0 for a missing value, 1 for one that is already right, and otherwise the result
  // of the write.
  if (state == ForcedValue::kMissing) return 0;
  if (!Differs(state, value, expected)) return 1;
  // Recorded before the write, while the registry still holds the old data.
  JournalValue(context, journalText, valueName);
  return WriteValueText(context, root, keyPath, valueName, expected);
}

}  // namespace

// Does the work of ForceValue by hand because the expected text has to be built from the system
// directory. The value is read first, so a missing Userinit ends the call before any directory
// query. A failure to build the text returns 0 and leaves the value as it was.
int32_t ResetUserinit(const kv::engine::EngineContext& context) {
  char value[kPathSize];
  ForcedValue state = ReadForcedValue(context, kHkeyLocalMachine, kWinlogonKey, "Userinit", value);
  if (state == ForcedValue::kMissing) return 0;

  char systemDirectory[kPathSize] = {};
  uint32_t length = wxGetSystemDirectory(systemDirectory, kPathSize);
  // A length of kPathSize or more is the size the query would have needed, not the length of a
  // path in the buffer.
  if (length == 0 || length >= kPathSize || systemDirectory[0] == '\0') return 0;
  systemDirectory[kPathSize - 1] = '\0';
  // Measured again from the text itself, because length - 1 is used as an index below. The check
  // above has ruled out an empty text, so that index cannot wrap.
  length = static_cast<uint32_t>(std::strlen(systemDirectory));

  char expected[kPathSize];
  const char* separator = systemDirectory[length - 1] == '\\' ? "" : "\\";
  int written = std::snprintf(expected, sizeof expected, "%s%suserinit.exe,", systemDirectory, separator);
  // A system directory too long for the value buffer leaves Userinit alone
  // rather than writing a cut-off path.
  if (written < 0 || static_cast<size_t>(written) >= sizeof expected) return 0;

  if (!Differs(state, value, expected)) return 1;
  JournalValue(context, kMachineWinlogonText, "Userinit");
  return WriteValueText(context, kHkeyLocalMachine, kWinlogonKey, "Userinit", expected);
}

// The user's own Shell value takes precedence over the machine's at logon, so both are forced.
// Either may be missing, and their results are dropped: 1 does not mean that something was
// written.
int32_t ResetShell(const kv::engine::EngineContext& context) {
  ForceValue(context, kHkeyLocalMachine, kWinlogonKey, "Shell", "Explorer.exe", kMachineWinlogonText);
  ForceValue(context, kHkeyCurrentUser, kWinlogonKey, "Shell", "Explorer.exe", kUserWinlogonText);
  return 1;
}

int32_t ResetSafeBootShell(const kv::engine::EngineContext& context) {
  ForceValue(context, kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\SafeBoot", "AlternateShell",
             "cmd.exe", "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot");
  // ControlSet002 is a stored set that may differ from the running one. If CurrentControlSet
  // happens to point at it, the first call has already put the value right and this one finds
  // nothing to change.
  ForceValue(context, kHkeyLocalMachine, "SYSTEM\\ControlSet002\\Control\\SafeBoot", "AlternateShell",
             "cmd.exe", "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\SafeBoot");
  return 1;
}

// The version decides which key is repaired and what text System must hold. A version without a
// case here returns 1 before any registry access.
int32_t ResetWinlogonSystem(const kv::engine::EngineContext& context) {
  const char* keyPath = nullptr;
  const char* journalText = nullptr;
  const char* required = nullptr;
  switch (IdentifyOsVersion()) {
    case kOsServer2003Enterprise:
    case kOsServer2003Web:
    case kOsServer2003:
    case kOsXpHome:
    case kOsXpProfessional:
    case kOs2000AdvancedServer:
    case kOs2000Professional:
      keyPath = kWinlogonKey;
      journalText = kMachineWinlogonText;
      required = "";
      break;
    case kOsXp64BitProcessor:
      keyPath = kWinlogonWowKey;
      journalText = kMachineWinlogonWowText;
      required = "lsass.exe";
      break;
    case kOsNt4Workstation:
    case kOsNt4EnterpriseServer:
    case kOsNt4Server:
      keyPath = kWinlogonKey;
      journalText = kMachineWinlogonText;
      required = "lsass.exe";
      break;
    default:
      return 1;
  }
  // System is often absent, and ForceValue then returns 0 and creates nothing, so 0 here need not
  // mean a failed write.
  return ForceValue(context, kHkeyLocalMachine, keyPath, "System", required, journalText);
}

// Returns 1 when there is nothing to remove: no Taskman value, a command that does not resolve, or
// one that runs another file. Only a match reaches the journal and the deletion, whose result is
// then returned.
int32_t RemoveTaskmanReference(const kv::engine::EngineContext& context, const char* path) {
  if (path == nullptr) return 0;
  // An empty path names no file (and would equal a Taskman that resolves to
  // empty text).
  if (path[0] == '\0') return 1;
  char value[kPathSize];
  if (!ReadValueText(context, kHkeyLocalMachine, kWinlogonKey, "Taskman", value)) return 1;
  CleanValueText(value);
  char resolved[kPathSize] = {};
  // A command holding a '\' resolves only to a file that exists, so this search has to run while
  // the infected file is still on disk.
  if (ResolveCommandFile(value, resolved) != 1) return 1;
  if (SamePath(path, resolved) != 1) return 1;
  JournalValue(context, kMachineWinlogonText, "Taskman");
  return DeleteValue(context, kHkeyLocalMachine, kWinlogonKey, "Taskman");
}

// Works from its arguments alone, so any version can be tried without running on it. Suite bits
// are tested in a fixed order and the first hit wins: for version 5.2, a server with architecture
// 9 and mask 0x82 is kOsServer2003X64Datacenter, though the Enterprise bit 0x2 is set too.
int32_t OsCodeFromVersion(uint32_t platformId, uint32_t majorVersion, uint32_t minorVersion,
                          uint8_t productType, uint16_t suiteMask, uint16_t architecture) {
  const bool server = IsServer(productType);
  const bool wide = Is64BitArchitecture(architecture);
  if (platformId == 1) {
    if (majorVersion != 4) return kOsUnknown;
    // Minor versions are decimal: 4.10 is kOsWindows98 and 4.90 is kOsWindowsMe.
    if (minorVersion == 0) return kOsWindows95;
    if (minorVersion == 10) return kOsWindows98;
    if (minorVersion == 90) return kOsWindowsMe;
    return kOsUnknown;
  }
  if (platformId != 2) return kOsUnknown;

  if (majorVersion == 6 && minorVersion == 0) {
    // Any product type other than 1 counts as a server here, including the 0 of a basic version
    // record.
    if (productType == 1) return wide ? kOsVista64 : kOsVista;
    return wide ? kOsServer2008X64 : kOsServer2008;
  }
  if (majorVersion == 5 && minorVersion == 2) {
    if (server) {
      if (architecture == 6) {
        if (suiteMask & 0x80) return kOsServer2003ItaniumDatacenter;
        if (suiteMask & 0x2) return kOsServer2003ItaniumEnterprise;
      } else if (architecture == 9) {
        if (suiteMask & 0x80) return kOsServer2003X64Datacenter;
        if (suiteMask & 0x2) return kOsServer2003X64Enterprise;
        return kOsServer2003X64;
      } else {
        // Other architectures, including 0 for one that could not be read, end here. Mask 0x402
        // gives kOsServer2003Enterprise, because 0x2 is tested before 0x400.
        if (suiteMask & 0x80) return kOsServer2003Datacenter;
        if (suiteMask & 0x2) return kOsServer2003Enterprise;
        if (suiteMask & 0x400) return kOsServer2003Web;
        return kOsServer2003;
      }
    }
    // Workstations, and Itanium servers of no recognised edition.
    return kOsXpX64;
  }
  if (majorVersion == 5 && minorVersion == 1) {
    if (productType == 1 && architecture == 9) return kOsXp64BitProcessor;
    if (suiteMask & 0x200) return kOsXpHome;
    return kOsXpProfessional;
  }
  if (majorVersion == 5 && minorVersion == 0) {
    if (productType == 1) return kOs2000Professional;
    // Type 0 stops here, so 5.0 read through the basic record is kOsUnknown instead of being taken
    // for a server.
    if (!server) return kOsUnknown;
    if (suiteMask & 0x80) return kOs2000DatacenterServer;
    if (suiteMask & 0x2) return kOs2000AdvancedServer;
    return kOs2000Server;
  }
  if (majorVersion == 4 && minorVersion == 0) {
    if (server) return (suiteMask & 0x2) ? kOsNt4EnterpriseServer : kOsNt4Server;
    return kOsNt4Workstation;
  }
  if (majorVersion == 3 && minorVersion == 51) return kOsNt351;
  return kOsUnknown;
}

// Gathers the version record and the processor architecture through functions looked up at run
// time, and leaves the decision to OsCodeFromVersion. Any step without which the version stays
// unread gives kOsUnknown.
int32_t IdentifyOsVersion() {
  ModuleHandle library = wxLoadLibraryEx("kernel32.dll", nullptr, kLoadLibraryFlags);
  if (library == nullptr) return kOsUnknown;

  auto getVersion = reinterpret_cast<WxGetVersionExWProc>(wxGetProcAddress(library, "GetVersionExW"));
  if (getVersion == nullptr) {
    wxFreeLibrary(library);
    // Cleared so that the release after the version query does not free the library twice. The
    // handle from wxGetModuleHandle adds no reference and is never freed.
    library = nullptr;
    ModuleHandle loaded = wxGetModuleHandle("kernel32.dll");
    if (loaded != nullptr) {
      getVersion = reinterpret_cast<WxGetVersionExWProc>(wxGetProcAddress(loaded, "GetVersionExW"));
    }
    if (getVersion == nullptr) return kOsUnknown;
  }

  WxOsVersionInfoExW info{};
  info.size = kVersionInfoExSize;
  int32_t ok = getVersion(&info);
  // Systems that do not know the extended record reject its size, so the query is repeated with
  // the basic one. The record is zeroed first, which leaves productType and suiteMask at 0:
  // version 4.0 then comes out as kOsNt4Workstation.
  if (ok == 0) {
    info = WxOsVersionInfoExW{};
    info.size = kVersionInfoSize;
    ok = getVersion(&info);
  }
  // Freed only now, after the last call through getVersion, which points into this library.
  if (library != nullptr) wxFreeLibrary(library);
  if (ok == 0) return kOsUnknown;

  // Stays 0 when GetNativeSystemInfo is not there, as on older systems, and 0 counts as not
  // 64-bit. The native query is used because a 32-bit process on 64-bit Windows would otherwise be
  // told of a 32-bit processor.
  uint16_t architecture = 0;
  if (info.platformId == 2) {
    ModuleHandle kernel = wxGetModuleHandle("kernel32.dll");
    if (kernel != nullptr) {
      auto nativeInfo =
          reinterpret_cast<WxGetNativeSystemInfoProc>(wxGetProcAddress(kernel, "GetNativeSystemInfo"));
      if (nativeInfo != nullptr) {
        WxSystemInfo system{};
        nativeInfo(&system);
        architecture = system.processorArchitecture;
      }
    }
  }
  return OsCodeFromVersion(info.platformId, info.majorVersion, info.minorVersion, info.productType,
                           info.suiteMask, architecture);
}

}  // namespace kv::repair
