#include "clean/inplace_repairs.h"

#include <cstring>

#include "clean/removal.h"
#include "clean/restorers.h"
#include "disinfect/frame.h"
#include "disinfect/primitives.h"
#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::clean {
namespace {

using kv::disinfect::FileHandle;
using kv::engine::EngineContext;
using kv::engine::kPathSize;

constexpr int32_t kCopyBlockSize = 1024;

// The path up to and including its last '\'; false when there is none or the
// path does not fit the engine's buffers.
bool FolderOf(const char* path, char* folder) {
  const size_t length = strnlen(path, kPathSize);
  if (length >= kPathSize) return false;
  const char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return false;
  const size_t kept = static_cast<size_t>(slash - path) + 1;
  std::memcpy(folder, path, kept);
  folder[kept] = '\0';
  return true;
}

// A name in folder that does not exist yet, joined to it.
bool UniquePathIn(const char* folder, char* out) {
  char name[kPathSize] = {};
  if (gvGetUniqueFileName(folder, kTemporaryPrefix, name) == 0) return false;
  name[kPathSize - 1] = '\0';
  const size_t folderLength = std::strlen(folder);
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0 || folderLength + nameLength >= kPathSize) return false;
  std::memcpy(out, folder, folderLength);
  std::memcpy(out + folderLength, name, nameLength + 1);
  return true;
}

bool ReadAt(FileWrapObject* files, int32_t handle, int64_t position, void* buffer, int32_t count) {
  if (position < 0 || position > INT32_MAX) return false;
  const auto wanted = static_cast<int32_t>(position);
  return files->seek(handle, wanted, kSeekSet) == wanted && files->read(handle, buffer, count) == count;
}

bool ReadInt32(FileWrapObject* files, int32_t handle, int32_t* value) {
  uint8_t bytes[4];
  if (files->read(handle, bytes, 4) != 4) return false;
  uint32_t raw = 0;
  std::memcpy(&raw, bytes, 4);  // little-endian on every platform we build for
  *value = static_cast<int32_t>(raw);
  return true;
}

bool ReadInt32At(FileWrapObject* files, int32_t handle, int64_t position, int32_t* value) {
  if (position < 0 || position > INT32_MAX) return false;
  const auto wanted = static_cast<int32_t>(position);
  return files->seek(handle, wanted, kSeekSet) == wanted && ReadInt32(files, handle, value);
}

bool IsMz(const uint8_t* bytes) { return bytes[0] == 'M' && bytes[1] == 'Z'; }

enum class Removal : uint8_t { kPlain, kForce };

// The file holds no host: the handle is closed and the file removed. 1 when
// the removal reported it removed.
int32_t RemoveNoHost(FileWrapObject* files, FileHandle* file, const char* path, Removal removal) {
  file->Close();
  if (removal == Removal::kForce) return ForceDelete(files, path) == 1 ? 1 : 0;
  return files->remove(path) == 1 ? 1 : 0;
}

// count bytes from the source's position to the copy's, in blocks of 1,024.
bool CopyBytes(FileWrapObject* files, int32_t source, int32_t copy, int64_t count) {
  uint8_t block[kCopyBlockSize];
  while (count > 0) {
    const int32_t size = count < kCopyBlockSize ? static_cast<int32_t>(count) : kCopyBlockSize;
    if (files->read(source, block, size) != size || files->write(copy, block, size) != size) return false;
    count -= size;
  }
  return true;
}

// Puts the finished copy at path: the infected file is renamed aside, the
// copy renamed in, the aside file removed. Every failure puts the infected
// file back under its name (with its attributes) and answers false; the copy
// is then the caller's to remove.
bool PutInPlace(FileWrapObject* files, const char* folder, const char* copy, const char* path) {
  char aside[kPathSize];
  if (!UniquePathIn(folder, aside)) return false;
  const uint32_t attributes = wxGetFileAttributes(path);
  if (files->rename(path, aside) != 0) return false;
  if (files->rename(copy, path) != 0) {
    files->rename(aside, path);
    return false;
  }
  // A read-only infected file could not be removed otherwise.
  wxSetFileAttributes(aside, kAttrNormal);
  if (files->remove(aside) == 1) return true;
  files->rename(path, copy);
  files->rename(aside, path);
  if (attributes != kInvalidAttributes) wxSetFileAttributes(path, attributes);
  return false;
}

}  // namespace

int32_t ExtractEmbeddedHost(const EngineContext& /*context*/, FileWrapObject* files, int32_t hostOffset,
                            const char* path, int32_t hostLength) {
  if (files == nullptr || path == nullptr || hostOffset < 0 || hostLength < 0) return 0;
  char folder[kPathSize];
  char copyPath[kPathSize];
  if (!FolderOf(path, folder) || !UniquePathIn(folder, copyPath)) return 0;

  FileHandle infected(files, files->open(path, kOpenReadOnly, 0));
  if (!infected.valid()) return 0;
  const int32_t length = files->length(infected.get());
  if (length < 0) return 0;
  int64_t count = hostLength;
  if (hostLength == 0) {
    if (hostOffset >= length) {
      infected.Close();
      RemoveWithNormalAttributes(files, path);
      return files->exists(path, 0) == -1 ? 1 : 0;
    }
    count = static_cast<int64_t>(length) - hostOffset;
  }
  // A host running past the end would be copied short.
  if (count > static_cast<int64_t>(length) - hostOffset) return 0;
  if (files->seek(infected.get(), hostOffset, kSeekSet) != hostOffset) return 0;

  // Exclusive: bytes of a file that appeared under the name must not end up
  // in the host.
  const int32_t copy = files->open(copyPath, kOpenCreateBinary | kOpenFlagExclusive, kPermissionReadWrite);
  if (copy == -1) return 0;
  const bool copied = CopyBytes(files, infected.get(), copy, count);
  // The close flushes the copy: one not known to be on disk must not take
  // the infected file's place.
  const bool flushed = files->close(copy) == 0;
  infected.Close();
  if (copied && flushed && PutInPlace(files, folder, copyPath, path)) return 1;
  files->remove(copyPath);
  return 0;
}

int32_t ExtractHostByLocator(const EngineContext& context, const char* path, const LocatorMember& member) {
  FileWrapObject* files = context.files;
  if (files == nullptr || path == nullptr) return 0;
  if (member.permissionFirst) files->setPermission(path, kPermissionReadWrite);
  FileHandle file(files, files->open(path, kOpenReadWrite, 0));
  if (!file.valid()) return 0;
  const int32_t length = files->length(file.get());
  if (length < 0) return 0;
  if (length < member.smallestFile) return RemoveNoHost(files, &file, path, Removal::kPlain);

  int32_t stored = 0;
  if (!ReadInt32At(files, file.get(), member.locatorPosition, &stored)) return 0;
  // Checked in 64 bits: a stored offset near the limits must not wrap. An
  // offset equal to the bias would point at the worm's own first bytes.
  const int64_t hostOffset = static_cast<int64_t>(stored) - member.bias;
  if (hostOffset <= 0) return RemoveNoHost(files, &file, path, Removal::kPlain);
  int32_t hostLength = 0;
  if (!ReadInt32(files, file.get(), &hostLength)) return 0;
  if (hostLength <= 0 || hostLength > static_cast<int64_t>(length) - hostOffset) {
    return RemoveNoHost(files, &file, path, Removal::kPlain);
  }
  uint8_t mz[2];
  if (!ReadAt(files, file.get(), hostOffset, mz, 2)) return 0;
  if (!IsMz(mz)) return RemoveNoHost(files, &file, path, Removal::kPlain);
  file.Close();
  return ExtractEmbeddedHost(context, files, static_cast<int32_t>(hostOffset), path, hostLength);
}

int32_t CutPrependedBody(const EngineContext& context, const char* path, int32_t bodySize) {
  FileWrapObject* files = context.files;
  if (files == nullptr || path == nullptr || bodySize < 8) return 0;
  FileHandle file(files, files->open(path, kOpenReadWrite, 0));
  if (!file.valid()) return 0;
  const int32_t length = files->length(file.get());
  if (length < 0) return 0;
  if (length <= bodySize) return RemoveNoHost(files, &file, path, Removal::kForce);

  uint8_t head[4];
  if (!ReadAt(files, file.get(), bodySize, head, 4)) return 0;
  if (!IsMz(head)) return RemoveNoHost(files, &file, path, Removal::kForce);
  int32_t hostLength = 0;
  if (!ReadInt32At(files, file.get(), bodySize - 8, &hostLength)) return 0;
  // An empty or negative host would leave nothing, or the worm, behind.
  if (hostLength <= 0 || hostLength > length - bodySize) {
    return RemoveNoHost(files, &file, path, Removal::kForce);
  }
  const int32_t kept = bodySize + hostLength;
  if (kept < length && kv::disinfect::SetFileLength(files, file.get(), kept, 1) == 0) return 0;
  if (kv::disinfect::StripLeadingBytes(files, file.get(), bodySize) == 0) return 0;
  return file.Close() == 0 ? 1 : 0;
}

int32_t CutPrependedBodyAndLastByte(const EngineContext& context, const char* path) {
  FileWrapObject* files = context.files;
  if (files == nullptr || path == nullptr) return 0;
  FileHandle file(files, files->open(path, kOpenReadWrite, 0));
  if (!file.valid()) return 0;
  const int32_t length = files->length(file.get());
  if (length < 0) return 0;
  if (length < kBodyWithLastByte + 10) return RemoveNoHost(files, &file, path, Removal::kForce);

  uint8_t head[4];
  if (!ReadAt(files, file.get(), kBodyWithLastByte, head, 4)) return 0;
  if (!IsMz(head)) return RemoveNoHost(files, &file, path, Removal::kForce);
  // Cutting the body from a file that kept the worm's last byte would report
  // a host that is not the host.
  if (files->setLength(file.get(), length - 1) != 0) return 0;
  if (kv::disinfect::StripLeadingBytes(files, file.get(), kBodyWithLastByte) == 0) return 0;
  return file.Close() == 0 ? 1 : 0;
}

FileRepair FindFileRepair(Cleaner cleaner) {
  switch (cleaner) {
    case Cleaner::kExtractHostByLocatorFirst:
      return [](const EngineContext& context, const char* path) {
        return ExtractHostByLocator(context, path, kLocatorFirst);
      };
    case Cleaner::kExtractHostByLocatorSecond:
      return [](const EngineContext& context, const char* path) {
        return ExtractHostByLocator(context, path, kLocatorSecond);
      };
    case Cleaner::kExtractEmbeddedHostAt24064:
      return [](const EngineContext& context, const char* path) {
        return ExtractEmbeddedHost(context, context.files, 24064, path, 0);
      };
    case Cleaner::kExtractEmbeddedHostAt47622:
      return [](const EngineContext& context, const char* path) {
        return ExtractEmbeddedHost(context, context.files, 47622, path, 0);
      };
    case Cleaner::kExtractEmbeddedHostAt27648:
      return [](const EngineContext& context, const char* path) {
        return ExtractEmbeddedHost(context, context.files, 27648, path, 0);
      };
    case Cleaner::kCutPrependedBody49160:
      return [](const EngineContext& context, const char* path) { return CutPrependedBody(context, path, kBody49160); };
    case Cleaner::kCutPrependedBody73736:
      return [](const EngineContext& context, const char* path) { return CutPrependedBody(context, path, kBody73736); };
    case Cleaner::kCutPrependedBody57352:
      return [](const EngineContext& context, const char* path) { return CutPrependedBody(context, path, kBody57352); };
    case Cleaner::kCutPrependedBodyAndLastByte:
      return CutPrependedBodyAndLastByte;
    case Cleaner::kRestoreFromMouseMxFolder:
      return [](const EngineContext& context, const char* path) {
        return RestoreFromHiddenFolder(context, path, kMouseMxFolder);
      };
    case Cleaner::kRestoreFromHiddenBFolder:
      return [](const EngineContext& context, const char* path) {
        return RestoreFromHiddenFolder(context, path, kHiddenBFolder);
      };
    default:
      return nullptr;
  }
}

}  // namespace kv::clean
