/*
 * Deletes files immediately or queues them for the next boot, and carries out the two restorations
 * that accompany a removal. Boot-time work splits on the platform id: id 2 registers a pending
 * move with no target, other ids get a line in wininit.ini. Paths are built in fixed buffers and
 * checked before use, so one that does not fit ends the routine without a change. No state is kept
 * between calls, so the caller sets the order, such as removing the infected file before its saved
 * host is renamed back.
 */
#include "clean/removal.h"

#include <cstring>
#include <vector>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::clean {
namespace {

using kv::engine::kPathSize;

constexpr int32_t kPlatformNt = 2;
constexpr const char* kLspLibrary = "moltrave2.dll";
using UninstallLspProc = int32_t (*)(const char* providerName, uint16_t flag);

bool OnNt() { return gvGetPlatformId() == kPlatformNt; }

// The Windows directory joined with name by exactly one '\'; false when the
// directory cannot be had or the result does not fit.
bool WindowsPath(const char* name, char* out) {
  char directory[kPathSize] = {};
  const uint32_t length = gvGetWindowsDirectory(directory, kPathSize);
  directory[kPathSize - 1] = '\0';
  // A length of 1,024 or more means the directory did not fit. The empty test also keeps the index
  // used - 1 below inside the array.
  if (length == 0 || length >= kPathSize || directory[0] == '\0') return false;
  size_t used = std::strlen(directory);
  // A root such as "C:\" shrinks from 3 characters to 2, so the join gives "C:\wininit.ini" with a
  // single separator.
  if (directory[used - 1] == '\\') directory[--used] = '\0';
  while (*name == '\\') ++name;
  const size_t nameLength = std::strlen(name);
  if (used + 1 + nameLength >= kPathSize) return false;
  std::memcpy(out, directory, used);
  out[used] = '\\';
  std::memcpy(out + used + 1, name, nameLength + 1);
  return true;
}

}  // namespace

int32_t ForceDelete(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr) return 0;
  files->setPermission(path, kPermissionReadWrite);
  return files->remove(path);
}

void DeleteIfPresent(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr) return;
  if (files->exists(path, 0) != -1) ForceDelete(files, path);
}

void RemoveWithNormalAttributes(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr) return;
  wxSetFileAttributes(path, kAttrNormal);
  files->remove(path);
}

void DeleteAtNextBoot(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr || path[0] == '\0') return;
  if (files->exists(path, 0) == -1) return;
  if (OnNt()) {
    wxMoveFileEx(path, nullptr, kMoveDelayUntilReboot);
  } else {
    AddWininitDelete(files, path);
  }
}

void DeleteWindowsFileAtBoot(const char* name) {
  if (name == nullptr || !OnNt()) return;
  char path[kPathSize];
  if (!WindowsPath(name, path)) return;
  wxMoveFileEx(path, nullptr, kMoveDelayUntilReboot);
}

void AddWininitDelete(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr || path[0] == '\0' || OnNt()) return;
  char wininit[kPathSize];
  if (!WindowsPath("wininit.ini", wininit)) return;

  // The boot loader reads the section before long names exist.
  char shortPath[kPathSize] = {};
  const uint32_t shortLength = wxGetShortPathName(path, shortPath, kPathSize);
  // The short form may be unavailable or too long for its buffer; the entry then carries the path
  // as given.
  const char* name = shortLength == 0 || shortLength >= kPathSize ? path : shortPath;
  const size_t entryLength = std::strlen("NUL=") + std::strlen(name);
  // The 2 covers the entry's own zero and the list's closing zero. Testing here stops an oversized
  // entry before wininit.ini is created.
  if (entryLength + 2 > kWininitSectionSize) return;

  if (wxFileExists(wininit, 0) == -1) {
    const int32_t handle = files->open(wininit, kOpenCreate, kPermissionReadWrite);
    if (handle == -1) return;
    files->close(handle);
  }
  std::vector<char> old(kWininitSectionSize, '\0');
  const uint32_t oldLength = GetPrivateProfileSection("rename", old.data(), kWininitSectionSize, wininit);
  // A full buffer may have cut the last entry: writing it back would lose
  // other programs' pending work.
  if (oldLength + 2 >= kWininitSectionSize) return;
  // "a=b\0c=d\0" and a final zero that is not counted.
  size_t keep = oldLength;
  // The refusal above leaves at least two spare bytes, so this added zero stays inside the buffer.
  if (keep > 0 && old[keep - 1] != '\0') old[keep++] = '\0';
  // With "NUL=C:\A.EXE" (12) and 13 old bytes, 12 + 1 + 13 + 1 = 27 bytes are needed.
  if (entryLength + 1 + keep + 1 > kWininitSectionSize) return;

  std::vector<char> section(kWininitSectionSize, '\0');
  std::memcpy(section.data(), "NUL=", 4);
  std::memcpy(section.data() + 4, name, entryLength - 4);
  std::memcpy(section.data() + entryLength + 1, old.data(), keep);
  // This call replaces the whole section, which is why the old entries were copied in behind the
  // new one.
  WritePrivateProfileSection("rename", section.data(), wininit);
}

bool ZmxName(const char* path, char* out) {
  const size_t length = strnlen(path, kPathSize);
  if (length >= kPathSize) return false;
  std::memcpy(out, path, length + 1);
  const char* slash = std::strrchr(out, '\\');
  // The dot is sought after the last '\' only, so "C:\A.B\HOST" stays unchanged while
  // "C:\A\HOST.EXE" becomes "C:\A\HOST.ZMX".
  char* lastComponent = slash != nullptr ? out + (slash - out) + 1 : out;
  char* dot = std::strrchr(lastComponent, '.');
  if (dot == nullptr) return true;
  const size_t kept = static_cast<size_t>(dot - out) + 1;
  if (kept + 3 >= kPathSize) return false;
  std::memcpy(out + kept, "ZMX", 4);
  return true;
}

void RestoreFromZmx(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr) return;
  char source[kPathSize];
  // An unchanged name means there is no separate saved host to rename.
  if (!ZmxName(path, source) || std::strcmp(source, path) == 0) return;
  files->rename(source, path);
}

int32_t RunUninstallLsp(const char* providerName, uint16_t flag) {
  ModuleHandle library = wxLoadLibrary(kLspLibrary);
  if (library == nullptr) return 0;
  auto uninstall = reinterpret_cast<UninstallLspProc>(wxGetProcAddress(library, "UninstallLsp"));
  // The export must run before the library is unloaded, since its address is invalid afterwards.
  const int32_t result = uninstall != nullptr ? uninstall(providerName, flag) : 0;
  wxFreeLibrary(library);
  return result;
}

}  // namespace kv::clean
