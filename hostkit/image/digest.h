// SHA-256 of a byte string: how the journal tells whether a file still holds
// what a clean session left in it, without keeping a second copy.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvorn/export.h"

namespace kv::image {

using Digest = std::array<uint8_t, 32>;

KV_EXPORT Digest Sha256(const void* data, size_t size);
inline Digest Sha256(const std::vector<uint8_t>& bytes) { return Sha256(bytes.data(), bytes.size()); }

}  // namespace kv::image
