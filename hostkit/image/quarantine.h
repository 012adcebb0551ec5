// The image's quarantine folder: saved copies of files, written only through
// a folder descriptor, each under a new name (never through a name or link
// that was already there).
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "kelvorn/export.h"

namespace kv::image {

// Writes a new file in the quarantine folder (created when missing) of the
// image directory that holds it: baseName, or baseName with "-2", "-3"... when
// that name is taken. The copy is flushed, and the folder too, before this
// returns true with the name used; false with a message (nothing left
// behind) when it cannot be made.
KV_EXPORT bool SaveQuarantineCopy(const std::filesystem::path& quarantine, const std::string& baseName,
                                  const void* data, size_t size, std::string& savedName, std::string& error);

}  // namespace kv::image
