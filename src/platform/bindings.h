// Binding of the companion libraries: the file access library, the registry
// access library and the repair journal, each with its undo.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"

namespace kv::engine {

// Windows file names of the engine and its companions; the platform library
// maps them to this platform's file names.
inline constexpr const char* kEngineModuleName = "kelvorn.dll";
inline constexpr const char* kFileAccessLibraryName = "osmerik.dll";
inline constexpr const char* kRegistryLibraryName = "dravello.dll";
inline constexpr const char* kJournalLibraryName = "pumerast.dll";

// Writes directory + '\' + fileName into path (kPathSize bytes), adding the
// backslash only when directory does not already end in one. Returns 1, or 0
// (path emptied) when the result would not fit.
int32_t JoinModulePath(const char* directory, const char* fileName, char* path);

// The full path of fileName in the engine's own directory, into path
// (kPathSize bytes). Returns 1, or 0 when the directory is unknown or the
// path would not fit.
int32_t BuildEnginePath(const char* fileName, char* path);

// The file access library and its two procedures.
struct FileAccessBinding {
  ModuleHandle library;
  CreateFileWrapObjectProc createFileWrapObject;
  DeleteFileWrapObjectProc deleteFileWrapObject;
};

// Loads the file access library from the engine's directory and looks up its
// two procedures. 1 on success; on failure nothing stays bound (binding zero).
int32_t BindFileAccessLibrary(FileAccessBinding& binding);
// Releases the library and zeroes the binding.
void ReleaseFileAccessLibrary(FileAccessBinding& binding);

// Loads the registry access library from the directory of moduleName and
// binds its ten procedures into procedures. Returns the library handle, or 0
// with all ten pointers cleared and nothing left loaded.
ModuleHandle BindRegistryLibrary(const char* moduleName, RegistryProcedures& procedures);
// Clears the ten procedure pointers and releases the library when handle is
// not 0. The caller clears its copy of the handle.
void ReleaseRegistryLibrary(ModuleHandle handle, RegistryProcedures& procedures);

// Creates the repair journal when the host has already loaded the
// scan-support library; null without it (never a failure of the engine).
RMDInfoObject* CreateRepairJournal();
// Deletes the journal when the scan-support library can still be found.
void DeleteRepairJournal(RMDInfoObject* journal);

}  // namespace kv::engine
