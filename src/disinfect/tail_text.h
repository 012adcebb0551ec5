// Disinfectors of worms that append a short text record after the host: a
// tag, and the host's size or offset in decimal digits. Each reads the last
// bytes of the file, finds the record by its marker, plans the cut of record
// and worm against the file length, and only then cuts.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// A zero byte, a tag ("WhBoy" and kin, or a name ending ".exe"), the old name
// and, after 0x02, the host size, in the last 256 bytes. Deletes without the
// directives; a failed removal gives 0.
int32_t DisinfectTailSizeText(const DisinfectContext& context);
// The same kind of record in the last 25 bytes, cut 15 bytes before its 0x02.
int32_t DisinfectShortTailSizeText(const DisinfectContext& context);
// The host offset as the last ten digits of a 21-byte trailer.
int32_t DisinfectTailDigits(const DisinfectContext& context);
// A 117-byte tail with "Name:" and the host offset after " W".
int32_t DisinfectNameTagTail(const DisinfectContext& context);
// A 30-byte tail with "BY:" and the host size after a comma, else the host
// at 28,672.
int32_t DisinfectByTagTail(const DisinfectContext& context);

}  // namespace kv::disinfect
