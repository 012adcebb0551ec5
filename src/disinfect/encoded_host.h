// Disinfectors of worms that encode part of the host (inverted, shifted,
// XORed, a ten-step byte cipher) or overwrite its first bytes and keep them,
// encoded, elsewhere. Each locates the host, checks the whole repair against
// the file length, undoes the worm's encoding in place and cuts the worm
// away.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// The first 41,984 bytes overwritten and appended under the ten-step cipher.
int32_t DisinfectTenStepCipherHost(const DisinfectContext& context);
// The host behind the worm body and an 8-byte header, NOT-ed at two strides
// that the WormId gives.
int32_t DisinfectInvertedHost(const DisinfectContext& context);
// The same with the inversion's start and stride read from the worm's code.
int32_t DisinfectInvertedDataSectionHost(const DisinfectContext& context);
// The host after an 11-byte marker, its first 152 bytes shifted.
int32_t DisinfectShiftedHeaderHost(const DisinfectContext& context);
// The whole host plus one, its offset in a decimal trailer.
int32_t DisinfectDecrementedHost(const DisinfectContext& context);
// 500 bytes of the host XORed with the 500 after them.
int32_t DisinfectXorPairBlock(const DisinfectContext& context);
// The whole host XORed with one key byte.
int32_t DisinfectSingleByteXorHost(const DisinfectContext& context);
// The host's bytes 2 to 32,769 overwritten and appended.
int32_t DisinfectSavedHeadBlock(const DisinfectContext& context);
// The host's first 32,768 bytes XOR-keyed into a companion file.
int32_t DisinfectKeyedCompanion(const DisinfectContext& context);

// Byte cipher steps, exposed for the fuzz target and the sample generator.
uint8_t RotateByteLeft(uint8_t value, int32_t bits);
uint8_t RotateByteRight(uint8_t value, int32_t bits);
// Decodes a buffer in place with the 9-byte key; positions count from 0 in
// every buffer.
void DecodeTenStepCipher(uint8_t* buffer, int32_t length, const uint8_t* key);

}  // namespace kv::disinfect
