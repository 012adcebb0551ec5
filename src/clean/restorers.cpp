/*
 * Puts a real program back under the name its worm took. Both routines build the name of the saved
 * copy from the infected path, prove that the copy is there, and only then call ForceDelete and
 * rename. That order matters: the rename needs the name free, and a deletion without a copy would
 * leave nothing behind. Missing file functions, a null path or a path that does not fit kPathSize
 * end either routine before anything is changed.
 */
#include "clean/restorers.h"

#include <cstring>

#include "clean/removal.h"
#include "disinfect/frame.h"
#include "engine/context.h"
#include "scan/pe_file.h"

namespace kv::clean {
namespace {

using kv::disinfect::FileHandle;
using kv::engine::EngineContext;
using kv::engine::kPathSize;

constexpr int32_t kDosHeaderSize = static_cast<int32_t>(kv::scan::kDosHeaderSize);

// The two bytes of the new header the companion's DOS header points at;
// false when they cannot be read.
bool NewHeaderSignature(FileWrapObject* files, const char* companion, char signature[2]) {
  FileHandle file(files, files->open(companion, kOpenReadOnly, 0));
  if (!file.valid()) return false;
  uint8_t header[kDosHeaderSize] = {};
  if (files->read(file.get(), header, kDosHeaderSize) != kDosHeaderSize) return false;
  int32_t offset = 0;
  // The offset is copied out bytewise because the field need not be aligned for an int32_t; zero
  // or a negative value points at no new header.
  std::memcpy(&offset, header + kv::scan::kDosNewHeaderOffsetField, 4);
  if (offset <= 0) return false;
  return files->seek(file.get(), offset, kSeekSet) == offset && files->read(file.get(), signature, 2) == 2;
}

}  // namespace

void RestoreVxdCompanion(const EngineContext& context, const char* path) {
  FileWrapObject* files = context.files;
  if (files == nullptr || path == nullptr) return;
  const size_t length = strnlen(path, kPathSize);
  if (length >= kPathSize || length < 4 || std::strcmp(path + length - 4, ".EXE") != 0) return;
  char companion[kPathSize];
  std::memcpy(companion, path, length - 4);
  // Five bytes take the terminator along. The new extension is as long as the old, so C:\A.EXE
  // becomes C:\A.VXD within the same buffer size.
  std::memcpy(companion + length - 4, ".VXD", 5);

  char signature[2] = {};
  if (!NewHeaderSignature(files, companion, signature)) return;
  if (signature[0] != 'L' || signature[1] != 'E') return;
  ForceDelete(files, path);
  files->rename(companion, path);
}

int32_t RestoreFromHiddenFolder(const EngineContext& context, const char* path, const HiddenFolderMember& member) {
  FileWrapObject* files = context.files;
  if (files == nullptr || path == nullptr) return 0;
  const size_t length = strnlen(path, kPathSize);
  if (length >= kPathSize) return 0;
  // For C:\DOCS\A.EXE the last component gives C:\MOUSE_MX\A.EXE, while the whole path below the
  // root gives C:\___b\DOCS\A.EXE.
  const char* slash = member.wholePathBelowRoot ? std::strchr(path, '\\') : std::strrchr(path, '\\');
  if (slash == nullptr || slash[1] == '\0') return 0;
  const char* rest = slash + 1;
  const size_t folderLength = std::strlen(member.folder);
  const size_t restLength = std::strlen(rest);
  if (folderLength + restLength >= kPathSize) return 0;
  char saved[kPathSize];
  std::memcpy(saved, member.folder, folderLength);
  std::memcpy(saved + folderLength, rest, restLength + 1);
  // The hiding folder lies on the infected file's drive.
  if (length >= 2 && path[1] == ':') saved[0] = path[0];

  // Without the saved file there is nothing to give back, and deleting the
  // worm would leave the user with neither.
  if (files->exists(saved, 0) == -1) return 0;
  ForceDelete(files, path);
  // ForceDelete's result is not used; the lookup decides whether the name is free for the rename.
  if (files->exists(path, 0) != -1) return 0;
  files->setPermission(saved, kPermissionReadWrite);
  return files->rename(saved, path) == 0 ? 1 : 0;
}

}  // namespace kv::clean
