// Existence, attributes, removal, permission and the short form of a path.
#include <cstring>
#include <string>

#include "image/guarded.h"
#include "image/files.h"
#include "image/image.h"
#include "image/paths.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace {

// Windows' rule for calls that fill a buffer: the length without the zero
// when it fits, else the size needed with the zero (and the buffer untouched).
uint32_t CopyOrNeed(const std::string& text, char* buffer, uint32_t bufferSize) {
  // A return below bufferSize means the text was written; anything else is the size to ask for.
  // "C:\WINDOWS" has 10 characters: a buffer of 11 is filled and gives 10, one of 10 is left alone
  // and gives 11.
  if (!buffer || text.size() + 1 > bufferSize) return static_cast<uint32_t>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

}  // namespace

extern "C" {

// Answers 0 for a path that exists and -1 otherwise, so a caller must not test it as a boolean.
// The mode is ignored: read or write access is not checked.
KV_EXPORT int32_t wxFileExists(const char* path, int32_t /*mode*/) {
  if (!path) return -1;
  return kv::image::Guarded<int32_t>(-1, [&] {
    kv::image::Image* image = kv::image::Current();
    if (image) return kv::image::PathExists(*image, path) ? 0 : -1;
    // With no current image the path is looked up on the host instead.
    kv::image::ResolvedPath resolved;
    return kv::image::ResolveHostPath(path, resolved) == kv::image::PathStatus::kOk ? 0 : -1;
  });
}

// Without a current image the answer is 0 and the buffer is not touched.
KV_EXPORT uint32_t wxGetSystemDirectory(char* buffer, uint32_t bufferSize) {
  kv::image::Image* image = kv::image::Current();
  if (!image) return 0;
  return CopyOrNeed(image->profile().systemDirectory, buffer, bufferSize);
}

KV_EXPORT uint32_t wxGetShortPathName(const char* path, char* buffer, uint32_t bufferSize) {
  if (!path) return 0;
  return kv::image::Guarded<uint32_t>(0, [&]() -> uint32_t {
    kv::image::Image* image = kv::image::Current();
    std::string shortForm;
    // The image is tested first because ShortPathName takes it by reference. Any status but kOk
    // gives 0, which differs from a short buffer, where CopyOrNeed gives a size.
    if (!image || kv::image::ShortPathName(*image, path, shortForm) != kv::image::PathStatus::kOk) return 0;
    return CopyOrNeed(shortForm, buffer, bufferSize);
  });
}

KV_EXPORT uint32_t wxGetFileAttributes(const char* path) {
  if (!path) return kInvalidAttributes;
  return kv::image::Guarded<uint32_t>(kInvalidAttributes, [&]() -> uint32_t {
    kv::image::Image* image = kv::image::Current();
    if (image) return kv::image::FileAttributes(*image, path);
    kv::image::ResolvedPath resolved;
    if (kv::image::ResolveHostPath(path, resolved) != kv::image::PathStatus::kOk) return kInvalidAttributes;
    // Without an image there are no stored attributes to ask for, so the host answer is reduced to
    // two values: folder or archive.
    return resolved.directory ? static_cast<uint32_t>(kAttrDirectory) : static_cast<uint32_t>(kAttrArchive);
  });
}

KV_EXPORT int32_t wxSetFileAttributes(const char* path, uint32_t attributes) {
  if (!path) return 0;
  return kv::image::Guarded<int32_t>(0, [&] {
    kv::image::Image* image = kv::image::Current();
    // No current image counts as failure: there is no host fallback for changes, unlike the two
    // queries above.
    return image && kv::image::SetFileAttributes(*image, path, attributes) ? 1 : 0;
  });
}

KV_EXPORT int32_t _remove(const char* path) {
  if (!path) return 0;
  return kv::image::Guarded<int32_t>(0, [&] {
    kv::image::Image* image = kv::image::Current();
    return image && kv::image::RemoveFile(*image, path) ? 1 : 0;
  });
}

// Success is 0 and failure -1, the convention of wxFileExists and not the 1 and 0 of
// wxSetFileAttributes.
KV_EXPORT int32_t _chmod(const char* path, int32_t permission) {
  if (!path) return -1;
  return kv::image::Guarded<int32_t>(-1, [&] {
    kv::image::Image* image = kv::image::Current();
    return image && kv::image::SetPermission(*image, path, permission) ? 0 : -1;
  });
}

}  // extern "C"
