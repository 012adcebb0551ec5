// Binding and release of the companion libraries. The platform library loads
// libraries and looks procedures up; the scan-support library is found only
// when the host has loaded it already.
#include "platform/bindings.h"

#include <cstring>

#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::engine {

int32_t JoinModulePath(const char* directory, const char* fileName, char* path) {
  path[0] = '\0';
  if (directory == nullptr || fileName == nullptr) return 0;
  size_t directoryLength = strnlen(directory, kPathSize);
  if (directoryLength >= kPathSize) return 0;  // not terminated inside a path buffer
  bool needsSeparator = directoryLength == 0 || directory[directoryLength - 1] != '\\';
  size_t nameLength = strlen(fileName);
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
  directory[kPathSize - 1] = '\0';
  return JoinModulePath(directory, fileName, path);
}

int32_t BindFileAccessLibrary() {
  char path[kPathSize];
  if (BuildEnginePath(kFileAccessLibraryName, path) == 0) return 0;
  ModuleHandle library = gvLoadLibrary(path);
  if (library == nullptr) return 0;
  g_state.fileAccessLibrary = library;
  g_state.createFileWrapObject =
      reinterpret_cast<CreateFileWrapObjectProc>(gvGetProcAddress(library, "CreateFileWrapObject"));
  g_state.deleteFileWrapObject =
      reinterpret_cast<DeleteFileWrapObjectProc>(gvGetProcAddress(library, "DeleteFileWrapObject"));
  if (g_state.createFileWrapObject == nullptr || g_state.deleteFileWrapObject == nullptr) {
    ReleaseFileAccessLibrary();
    return 0;
  }
  return 1;
}

void ReleaseFileAccessLibrary() {
  g_state.createFileWrapObject = nullptr;
  g_state.deleteFileWrapObject = nullptr;
  if (g_state.fileAccessLibrary != nullptr) gvFreeLibrary(g_state.fileAccessLibrary);
  g_state.fileAccessLibrary = nullptr;
}

ModuleHandle BindRegistryLibrary(const char* moduleName) {
  g_state.registry = RegistryProcedures{};
  char directory[kPathSize] = {};
  if (gvGetModuleDirectory(moduleName, directory, kPathSize) == 0) return nullptr;
  directory[kPathSize - 1] = '\0';
  char path[kPathSize];
  if (JoinModulePath(directory, kRegistryLibraryName, path) == 0) return nullptr;
  ModuleHandle library = gvLoadLibrary(path);
  if (library == nullptr) return nullptr;

  // Looked up in the fixed order into the record's slots, which follow that order.
  void* procedures[10] = {};
  for (int i = 0; i < 10; ++i) {
    procedures[i] = gvGetProcAddress(library, kRegistryProcedureNames[i]);
    if (procedures[i] == nullptr) {
      g_state.registry = RegistryProcedures{};
      gvFreeLibrary(library);
      return nullptr;
    }
  }
  RegistryProcedures& r = g_state.registry;
  r.getRegistryKey = reinterpret_cast<GetRegistryKeyProc>(procedures[0]);
  r.isRegistryValuePresent = reinterpret_cast<IsRegistryValuePresentProc>(procedures[1]);
  r.getRegValue = reinterpret_cast<GetRegValueProc>(procedures[2]);
  r.setRegValue = reinterpret_cast<SetRegValueProc>(procedures[3]);
  r.addRegistryValue = reinterpret_cast<AddRegistryValueProc>(procedures[4]);
  r.deleteRegistryValue = reinterpret_cast<DeleteRegistryValueProc>(procedures[5]);
  r.isRegistryKeyPresent = reinterpret_cast<IsRegistryKeyPresentProc>(procedures[6]);
  r.addRegistryKey = reinterpret_cast<AddRegistryKeyProc>(procedures[7]);
  r.addRegistryKeyWithDefVal = reinterpret_cast<AddRegistryKeyWithDefValProc>(procedures[8]);
  r.deleteRegistryKey = reinterpret_cast<DeleteRegistryKeyProc>(procedures[9]);
  return library;
}

void ReleaseRegistryLibrary(ModuleHandle handle) {
  g_state.registry = RegistryProcedures{};
  if (handle != nullptr) gvFreeLibrary(handle);
}

void BindRepairJournal(int32_t engineId) {
  ModuleHandle library = wxGetModuleHandle(kJournalLibraryName);
  if (library == nullptr) return;
  auto create = reinterpret_cast<CreateRMDInfoObjectProc>(wxGetProcAddress(library, "CreateRMDInfoObject"));
  if (create == nullptr) return;
  if (create(&g_state.journal) == 0) {
    g_state.journal = nullptr;
    return;
  }
  g_state.engineId = engineId;
}

void ReleaseRepairJournal() {
  ModuleHandle library = wxGetModuleHandle(kJournalLibraryName);
  if (library != nullptr) {
    auto destroy =
        reinterpret_cast<DeleteRMDInfoObjectProc>(wxGetProcAddress(library, "DeleteRMDInfoObject"));
    if (destroy != nullptr && g_state.journal != nullptr) destroy(g_state.journal);
  }
  g_state.journal = nullptr;
  g_state.engineId = 0;
}

}  // namespace kv::engine
