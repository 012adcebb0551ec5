// File operations on Windows paths of the image, with Windows rules:
// read-only blocks writing and removal, _chmod 0600 clears it, new files get
// the archive attribute, host paths are read only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "image/paths.h"
#include "kelvorn/export.h"

namespace kv::image {

// Opens a file with the Windows C runtime's _open flags (kOpenFlag* of
// kelvorn/companion/file_access.h); returns a host descriptor (caller closes
// it) or -1 with errno set. Text and binary mode are the same here: no
// line-end translation. With length, a file opened to read whose length the
// lookup already learned from the open descriptor gets it there (else -1),
// sparing the caller a stat. kOpenFlagSeenRegular (read-only opens alone,
// else EINVAL) opens a name exact as on disk without examining it.
KV_EXPORT int OpenImageFile(Image& image, std::string_view path, int32_t flags, int32_t permission,
                            int64_t* length = nullptr);

KV_EXPORT bool PathExists(Image& image, std::string_view path);
// Attribute word (kAttr* bits), 0xFFFFFFFF when the path does not exist.
KV_EXPORT uint32_t FileAttributes(Image& image, std::string_view path);
KV_EXPORT uint32_t AttributesOf(Image& image, const ResolvedPath& path);
// Sets hidden/system/read-only/archive (0x80 = none of them).
KV_EXPORT bool SetFileAttributes(Image& image, std::string_view path, uint32_t attributes);
// As _chmod: a permission with the owner-write bit clears read-only, one
// without it sets read-only.
KV_EXPORT bool SetPermission(Image& image, std::string_view path, int32_t permission);
// Removes a file (not a folder); fails on a read-only file.
KV_EXPORT bool RemoveFile(Image& image, std::string_view path);
// Renames a file or folder; fails when the target exists.
KV_EXPORT bool RenameFile(Image& image, std::string_view from, std::string_view to);
// Creates a folder (the parent must exist); true when it exists afterwards.
KV_EXPORT bool CreateFolder(Image& image, std::string_view path);

// Reads a whole file of at most maxSize bytes.
KV_EXPORT bool ReadWholeFile(Image& image, std::string_view path, size_t maxSize, std::string& bytes);
// Replaces (or creates) a file with new content, staged: a new file beside
// it is written and flushed, then renamed over the old one. Keeps the
// metadata of the file; fails on a read-only file.
KV_EXPORT bool ReplaceFileContent(Image& image, std::string_view path, std::string_view bytes);

}  // namespace kv::image
