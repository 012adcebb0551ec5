// Hard caps of the system image code, one place, each with its reason.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kelvorn/export.h"

namespace kv::image {

// Windows paths and names travel in 1,024-byte buffers: at most 1,023 bytes.
inline constexpr size_t kMaxPathLength = 1023;
// A single name component (NTFS allows 255 UTF-16 units).
inline constexpr size_t kMaxComponentLength = 255;
// Components in one path; deeper paths are refused instead of walked.
inline constexpr size_t kMaxPathComponents = 128;
// Entries looked at in one directory while resolving a name case-blind or by
// its short form; a larger folder is resolved only by exact names.
inline constexpr size_t kMaxDirectoryScan = 200000;
// Profile (INI) files are read whole; Windows itself stops at 64 KiB for
// some calls, real ones are far smaller. Larger files are refused.
inline constexpr size_t kMaxIniFileSize = 16u << 20;
// Files the file access library keeps open at the same time.
inline constexpr int32_t kMaxOpenFiles = 128;
// Reads of an open file are served a page at a time: the first page holds the
// headers a scan reads, and most entry points.
inline constexpr size_t kReadPageSize = 4u << 10;
// Read buffer of an open file: two pages, so that a small read across a page
// boundary is still one system call.
inline constexpr size_t kReadBufferSize = 2 * kReadPageSize;
// Open directory searches of the runtime.
inline constexpr size_t kMaxOpenSearches = 64;
// image.toml is a few hundred bytes; anything near this is not a profile.
inline constexpr long kMaxProfileSize = 1 << 20;
// Short-name tails tried (NAME~1 .. NAME~999999) before giving up.
inline constexpr int kMaxShortNameTail = 999999;

// Largest file copied into the quarantine before a change of it. A file
// above it cannot be backed up, so the change is refused; tests lower it to
// stand for a full disk.
inline constexpr uint64_t kDefaultMaxQuarantineCopy = 256u << 20;
KV_EXPORT uint64_t MaxQuarantineCopy();
KV_EXPORT void SetMaxQuarantineCopy(uint64_t bytes);

}  // namespace kv::image
