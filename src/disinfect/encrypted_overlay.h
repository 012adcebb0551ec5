// The encrypted overlay: the worm, a 32-bit program of its own recognisable
// make, carries the host behind the marker "-=supernatural=-" in its overlay,
// each byte stored as ((host XOR k2) + k1). The keys are not stored: they are
// read out of the worm's decoding loop, reached from its entry code through
// two calls. The host is decoded into a ".cln" file beside the infected one,
// which is removed only once that file is complete; the ".cln" file then
// takes its name.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"
#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// Full form. 1 when the host took the infected file's name (or the infected
// file was removed and its removal failed: out-flag 1); 0, with the file
// unchanged, when it is not the worm's program or anything cannot be read or
// written.
int32_t DisinfectEncryptedOverlay(const DisinfectContext& context);

// Reads up to count bytes at the file offset of rva into buffer (cleared
// first); 1 when bytes were read, with their number in *got when got is not
// null; 0 when the offset is not strictly inside the file of length bytes,
// the seek lands elsewhere or nothing could be read.
int32_t ReadAtRva(FileWrapObject* files, int32_t handle, int64_t length, uint32_t rva, int32_t count,
                  uint8_t* buffer, int32_t* got);

}  // namespace kv::disinfect
