// Binding of the companion libraries: the file access library, the registry
// access library and the repair journal, each with its undo.
#pragma once
#include <cstdint>

#include "engine/state.h"

namespace kv::engine {

// Windows file names of the engine and its companions; the platform library
// maps them to this platform's file names.
inline constexpr const char* kEngineModuleName = "kelvorn.dll";
inline constexpr const char* kFileAccessLibraryName = "osmerik.dll";
inline constexpr const char* kRegistryLibraryName = "dravello.dll";
inline constexpr const char* kJournalLibraryName = "pumerast.dll";
inline constexpr const char* kSignatureDatabaseName = "ferrunal.dat";

// Writes directory + '\' + fileName into path (kPathSize bytes), adding the
// backslash only when directory does not already end in one. Returns 1, or 0
// (path emptied) when the result would not fit.
int32_t JoinModulePath(const char* directory, const char* fileName, char* path);

// The full path of fileName in the engine's own directory, into path
// (kPathSize bytes). Returns 1, or 0 when the directory is unknown or the
// path would not fit.
int32_t BuildEnginePath(const char* fileName, char* path);

// Loads the file access library from the engine's directory and looks up its
// two procedures into g_state. 1 on success; on failure nothing stays bound.
int32_t BindFileAccessLibrary();
// Clears both procedure pointers, releases the library, clears the handle.
void ReleaseFileAccessLibrary();

// Loads the registry access library from the directory of moduleName and
// binds its ten procedures into g_state.registry. Returns the library handle,
// or 0 with all ten pointers cleared and nothing left loaded.
ModuleHandle BindRegistryLibrary(const char* moduleName);
// Clears the ten procedure pointers and releases the library when handle is
// not 0. The caller clears its copy of the handle.
void ReleaseRegistryLibrary(ModuleHandle handle);

// Creates the repair journal when the host has already loaded the
// scan-support library; sets g_state.engineId to engineId on success. Never
// fails: without the library the journal stays null and the id 0.
void BindRepairJournal(int32_t engineId);
// Deletes the journal when the scan-support library can still be found; in
// any case clears the journal pointer and sets the engine id to 0.
void ReleaseRepairJournal();

}  // namespace kv::engine
