// The autostart points Windows reads from registry subkeys, from the AppInit
// lists and from the user's startup folder. The key-entry family deletes a
// whole subkey when the command it registers runs the infected file; the
// others take the file out of a list or delete the value that names it.
// Registry changes go to the repair journal first; the startup folder
// deletion is not recorded. None reports a result that a caller uses, and
// each does nothing for a null path.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::repair {

// The key-entry family. path is the working path (the caller's case).
// Uninstall\*\UninstallString: deletes the first matching entry.
void RemoveUninstallEntries(const kv::engine::EngineContext& context, const char* path);
// Winlogon\Notify\*\DllName (bare names in the system directory): first match.
void RemoveNotifyEntries(const kv::engine::EngineContext& context, const char* path);
// Classes\CLSID\*\InprocServer32 default value: first match, with its subkeys.
void RemoveInprocServers(const kv::engine::EngineContext& context, const char* path);
// Active Setup\Installed Components\*\StubPath, machine then current user.
void RemoveActiveSetupEntries(const kv::engine::EngineContext& context, const char* path);
// CurrentControlSet\Services\*\ImagePath: every match, with its subkeys.
void RemoveServiceEntries(const kv::engine::EngineContext& context, const char* path);

// Session Manager\AppCertDlls, deleted when its "cleaskey" runs the file.
void RemoveAppCertDlls(const kv::engine::EngineContext& context, const char* path);

// Takes the file out of AppInit_DLLs (machine, current user) and deletes the
// "init" and "win" values that run it.
void RemoveAppInitReferences(const kv::engine::EngineContext& context, const char* path);

// Deletes every Image File Execution Options Debugger value except the one in
// the sample subkey. The path takes no part beyond the null test.
void RemoveDebuggerHijacks(const kv::engine::EngineContext& context, const char* path);

// Deletes the file of the same name from the current user's startup folder.
// bareName is accepted for the location pass and not used.
void RemoveStartupFolderCopy(const kv::engine::EngineContext& context, const char* path, int32_t bareName);

}  // namespace kv::repair
