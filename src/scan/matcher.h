// Signature matching: which record of the signature table, if any, describes
// the file open on a scan object. A record is a candidate only when its
// element 0 sits exactly at the key (the file offset of the entry point);
// the candidate must then show its patterns at their absolute file offsets.
// All three read through the object's file handle with the engine's file
// access object and leave the file position where their last read ended.
#pragma once
#include <cstdint>

#include "kelvorn/scan.h"

namespace kv::scan {

enum : int32_t {
  kNoMatch = -1,
  kPatternUnreadable = -2,  // a pattern's place could not be reached or read in full
};

// The number of the first matching record in table order, or -1.
int32_t MatchSignature(WormScanObject* object, int32_t key);

// Element 0 at the key, then the chained elements 1 to chain count: the
// record number, -1 on a difference, -2 when a place could not be read.
int32_t MatchChain(WormScanObject* object, int32_t key, int32_t recordNumber);

// Element 3 alone, when its file offset is not 0: the record number or -1.
int32_t MatchFallback(WormScanObject* object, int32_t recordNumber);

// Frees the key index of MatchSignature (built on first use for each table
// generation, from the runtime's heap). FreeSignatureTable and a successful
// ReloadSignatures call it; calling it when there is none does nothing.
void ReleaseKeyIndex();

}  // namespace kv::scan
