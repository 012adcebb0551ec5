// Signature matching: which record of the context's signature table, if any,
// describes the file open on a scan object. A record is a candidate only when
// its element 0 sits exactly at the key (the file offset of the entry point);
// the candidate must then show its patterns at their absolute file offsets.
// All three read through the object's file handle with the context's file
// access object and leave the file position where their last read ended.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/scan.h"

namespace kv::scan {

enum : int32_t {
  kNoMatch = -1,
  kPatternUnreadable = -2,  // a pattern's place could not be reached or read in full
};

// The number of the first matching record in table order, or -1.
int32_t MatchSignature(const kv::engine::EngineContext& context, const WormScanObject* object, int32_t key);

// Element 0 at the key, then the chained elements 1 to chain count: the
// record number, -1 on a difference, -2 when a place could not be read.
int32_t MatchChain(const kv::engine::EngineContext& context, const WormScanObject* object, int32_t key,
                   int32_t recordNumber);

// Element 3 alone, when its file offset is not 0: the record number or -1.
int32_t MatchFallback(const kv::engine::EngineContext& context, const WormScanObject* object,
                      int32_t recordNumber);

// Builds the table's key index from the runtime's heap, replacing any index
// it had; without memory the index stays null and the matcher walks the
// table. The loader calls it; so may code that builds a table by hand.
void BuildKeyIndex(kv::engine::SignatureTable& table);

// Frees the key index; nothing when there is none.
void ReleaseKeyIndex(kv::engine::SignatureTable& table);

}  // namespace kv::scan
