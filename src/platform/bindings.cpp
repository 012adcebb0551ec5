// Binding and release of the companion libraries. The platform library loads
// libraries and looks procedures up; the scan-support library is found only
// when the host has loaded it already.
#include "platform/bindings.h"

#include <cstring>

#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::engine {

int32_t JoinModulePath(const char* directory, const char* fileName, char* path) {
  // Emptied before the checks, so each refusal leaves an empty string. directory is read after
  // this and must not be the same buffer as path.
  path[0] = '\0';
  if (directory == nullptr || fileName == nullptr) return 0;
  size_t directoryLength = strnlen(directory, kPathSize);
  if (directoryLength >= kPathSize) return 0;  // not terminated inside a path buffer
  // The length test comes first so that an empty directory does not read directory[-1]. It gets a
  // backslash too: "" and "a.dll" give "\a.dll".
  bool needsSeparator = directoryLength == 0 || directory[directoryLength - 1] != '\\';
  size_t nameLength = strlen(fileName);
  // Counts without the final zero: 5 for C:\AV, 1 for the backslash and 11 for osmerik.dll make
  // 17, and the zero goes to path[17]. The largest total that passes is 1,023, with the zero in
  // the last byte.
  size_t total = directoryLength + (needsSeparator ? 1 : 0) + nameLength;
  // A path that does not fit is refused rather than cut: a cut path names another file.
  if (total >= kPathSize) return 0;
  std::memmove(path, directory, directoryLength);
  size_t at = directoryLength;
  if (needsSeparator) path[at++] = '\\';
  std::memcpy(path + at, fileName, nameLength);
  path[total] = '\0';
  return 1;
}

int32_t BuildEnginePath(const char* fileName, char* path) {
  char directory[kPathSize] = {};
  if (gvGetModuleDirectory(kEngineModuleName, directory, kPathSize) == 0) {
    path[0] = '\0';
    return 0;
  }
  // Ends the text even if the library filled the whole buffer. A directory of 1,023 characters
  // leaves no room for a name, so JoinModulePath refuses it.
  directory[kPathSize - 1] = '\0';
  return JoinModulePath(directory, fileName, path);
}

int32_t BindFileAccessLibrary(FileAccessBinding& binding) {
  // Clears without releasing, so a library still held in binding must go through
  // ReleaseFileAccessLibrary first.
  binding = FileAccessBinding{};
  char path[kPathSize];
  if (BuildEnginePath(kFileAccessLibraryName, path) == 0) return 0;
  ModuleHandle library = gvLoadLibrary(path);
  if (library == nullptr) return 0;
  binding.library = library;
  binding.createFileWrapObject =
      reinterpret_cast<CreateFileWrapObjectProc>(gvGetProcAddress(library, "CreateFileWrapObject"));
  binding.deleteFileWrapObject =
      reinterpret_cast<DeleteFileWrapObjectProc>(gvGetProcAddress(library, "DeleteFileWrapObject"));
  if (binding.createFileWrapObject == nullptr || binding.deleteFileWrapObject == nullptr) {
    ReleaseFileAccessLibrary(binding);
    return 0;
  }
  return 1;
}

void ReleaseFileAccessLibrary(FileAccessBinding& binding) {
  // The file access object must be deleted before this, as Teardown does, because the procedure
  // that deletes it lies in this library. A second call finds a null handle and does nothing.
  if (binding.library != nullptr) gvFreeLibrary(binding.library);
  binding = FileAccessBinding{};
}

ModuleHandle BindRegistryLibrary(const char* moduleName, RegistryProcedures& procedures) {
  procedures = RegistryProcedures{};
  char directory[kPathSize] = {};
  if (gvGetModuleDirectory(moduleName, directory, kPathSize) == 0) return nullptr;
  directory[kPathSize - 1] = '\0';
  char path[kPathSize];
  if (JoinModulePath(directory, kRegistryLibraryName, path) == 0) return nullptr;
  ModuleHandle library = gvLoadLibrary(path);
  if (library == nullptr) return nullptr;

  // Looked up in the fixed order into the record's slots, which follow that order.
  void* found[kRegistryProcedureCount] = {};
  // The pointers gather in found and reach procedures after the last lookup has succeeded, so a
  // missing name leaves the record all null rather than half bound.
  for (int i = 0; i < kRegistryProcedureCount; ++i) {
    found[i] = gvGetProcAddress(library, kRegistryProcedureNames[i]);
    if (found[i] == nullptr) {
      gvFreeLibrary(library);
      return nullptr;
    }
  }
  RegistryProcedures& r = procedures;
  // found[i] must be the procedure that kRegistryProcedureNames[i] names. The casts accept any
  // pointer, so a changed order would still compile and call the wrong procedure.
  r.getRegistryKey = reinterpret_cast<GetRegistryKeyProc>(found[0]);
  r.isRegistryValuePresent = reinterpret_cast<IsRegistryValuePresentProc>(found[1]);
  r.getRegValue = reinterpret_cast<GetRegValueProc>(found[2]);
  r.setRegValue = reinterpret_cast<SetRegValueProc>(found[3]);
  r.addRegistryValue = reinterpret_cast<AddRegistryValueProc>(found[4]);
  r.deleteRegistryValue = reinterpret_cast<DeleteRegistryValueProc>(found[5]);
  r.isRegistryKeyPresent = reinterpret_cast<IsRegistryKeyPresentProc>(found[6]);
  r.addRegistryKey = reinterpret_cast<AddRegistryKeyProc>(found[7]);
  r.addRegistryKeyWithDefVal = reinterpret_cast<AddRegistryKeyWithDefValProc>(found[8]);
  r.deleteRegistryKey = reinterpret_cast<DeleteRegistryKeyProc>(found[9]);
  return library;
}

void ReleaseRegistryLibrary(ModuleHandle handle, RegistryProcedures& procedures) {
  procedures = RegistryProcedures{};
  if (handle != nullptr) gvFreeLibrary(handle);
}

RMDInfoObject* CreateRepairJournal() {
  // Finds the module without loading it, so no release is paired with it here or in
  // DeleteRepairJournal.
  ModuleHandle library = wxGetModuleHandle(kJournalLibraryName);
  if (library == nullptr) return nullptr;
  auto create = reinterpret_cast<CreateRMDInfoObjectProc>(wxGetProcAddress(library, "CreateRMDInfoObject"));
  if (create == nullptr) return nullptr;
  RMDInfoObject* journal = nullptr;
  if (create(&journal) == 0) return nullptr;
  return journal;
}

void DeleteRepairJournal(RMDInfoObject* journal) {
  if (journal == nullptr) return;
  // Looked up again because the handle is not kept. If the host has unloaded the module, the
  // journal is left alone: its delete procedure went with the module.
  ModuleHandle library = wxGetModuleHandle(kJournalLibraryName);
  if (library == nullptr) return;
  auto destroy = reinterpret_cast<DeleteRMDInfoObjectProc>(wxGetProcAddress(library, "DeleteRMDInfoObject"));
  if (destroy != nullptr) destroy(journal);
}

}  // namespace kv::engine
