#include "scan/matcher.h"

#include <algorithm>
#include <cstring>

#include "kelvorn/companion/runtime.h"
#include "scan/file_reader.h"

namespace kv::scan {

using kv::engine::EngineContext;
using kv::engine::KeyEntry;
using kv::engine::SignatureTable;
using kv::sigdb::kMaxPatternLength;
using kv::sigdb::PatternElement;
using kv::sigdb::WormSignature;

namespace {

// The record, or null when there is no table, no file or no such record.
const WormSignature* Record(const EngineContext& context, const WormScanObject* object, int32_t recordNumber) {
  const SignatureTable& table = context.signatures;
  if (object == nullptr || context.files == nullptr || table.entries == nullptr) return nullptr;
  if (recordNumber < 0 || recordNumber >= table.header.recordCount) return nullptr;
  return &table.entries[recordNumber];
}

// A record the layout cannot hold (a chain past element 3, a pattern longer
// than 15 bytes) or one with an empty pattern, which would match any file,
// never matches.
bool Usable(const WormSignature& signature) {
  return kv::sigdb::CheckSignatureBounds(signature, nullptr) == kv::sigdb::RecordProblem::kNone;
}

enum class Compare { kEqual, kDifferent, kUnreadable };

// Reads the element's length in bytes at offset into a cleared buffer of one
// pattern's size and compares them with its pattern.
Compare CompareElementAt(const EngineContext& context, const WormScanObject* object, uint64_t offset,
                         const PatternElement& element) {
  uint8_t buffer[kMaxPatternLength];
  const uint32_t length = element.length;
  if (length > kMaxPatternLength) return Compare::kDifferent;
  if (ReadAt(context.files, object->fileHandle, offset, buffer, length) < length) return Compare::kUnreadable;
  return std::memcmp(buffer, element.bytes, length) == 0 ? Compare::kEqual : Compare::kDifferent;
}

// One candidate: the record number, or -1 to go on with the next. The file's
// length is asked once per file, at the first candidate; most files have none.
int32_t TryCandidate(const EngineContext& context, const WormScanObject* object, int32_t key, int32_t n,
                     bool& lengthKnown, int32_t& fileLength) {
  if (!lengthKnown) {
    fileLength = context.files->length(object->fileHandle);
    lengthKnown = true;
  }
  int32_t result;
  if (fileLength > key) {
    result = MatchChain(context, object, key, n);
    if (result == kPatternUnreadable) result = MatchFallback(context, object, n);
  } else {
    // The file ends at or before the key: only the fallback can be there.
    result = MatchFallback(context, object, n);
  }
  return result;
}

}  // namespace

namespace {

// Sorts by key with a stable radix sort, a byte at a time from the lowest,
// through scratch (as many entries): entries in record order come out sorted
// by key and then by record. A byte all keys share costs one counting pass.
void SortByKey(KeyEntry* entries, KeyEntry* scratch, uint32_t count) {
  KeyEntry* from = entries;
  KeyEntry* to = scratch;
  for (uint32_t shift = 0; shift < 32; shift += 8) {
    uint32_t starts[256] = {};
    for (uint32_t i = 0; i < count; ++i) ++starts[(from[i].key >> shift) & 0xFF];
    if (starts[(from[0].key >> shift) & 0xFF] == count) continue;
    uint32_t total = 0;
    for (uint32_t& start : starts) {
      const uint32_t size = start;
      start = total;
      total += size;
    }
    for (uint32_t i = 0; i < count; ++i) to[starts[(from[i].key >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != entries) std::memcpy(entries, from, count * sizeof(KeyEntry));
}

}  // namespace

// The candidates of a key without a walk over the whole table: one entry per
// record, sorted by element 0's file offset and then by record number, so the
// records of one key come out in table order. Built once per table; nothing
// is allocated per file.
void BuildKeyIndex(SignatureTable& table) {
  ReleaseKeyIndex(table);
  const int32_t count = table.header.recordCount;
  if (count <= 0 || table.entries == nullptr) return;
  const size_t size = static_cast<size_t>(count) * sizeof(KeyEntry);
  auto* entries = static_cast<KeyEntry*>(mymalloc(size));
  auto* scratch = static_cast<KeyEntry*>(mymalloc(size));
  if (entries != nullptr && scratch != nullptr) {
    for (int32_t n = 0; n < count; ++n) entries[n] = KeyEntry{table.entries[n].elements[0].fileOffset, n};
    SortByKey(entries, scratch, static_cast<uint32_t>(count));
    table.keyIndex = entries;
    entries = nullptr;
  }
  // Without the index the matcher walks the whole table.
  if (entries != nullptr) myfree(entries);
  if (scratch != nullptr) myfree(scratch);
}

void ReleaseKeyIndex(SignatureTable& table) {
  if (table.keyIndex != nullptr) myfree(table.keyIndex);
  table.keyIndex = nullptr;
}

int32_t MatchChain(const EngineContext& context, const WormScanObject* object, int32_t key, int32_t recordNumber) {
  const WormSignature* signature = Record(context, object, recordNumber);
  if (signature == nullptr || !Usable(*signature)) return kNoMatch;
  // A negative key is no file offset; a seek there cannot succeed.
  if (key < 0) return kPatternUnreadable;
  switch (CompareElementAt(context, object, static_cast<uint32_t>(key), signature->elements[0])) {
    case Compare::kUnreadable: return kPatternUnreadable;
    case Compare::kDifferent: return kNoMatch;
    case Compare::kEqual: break;
  }
  for (uint32_t k = 1; k <= signature->chainCount; ++k) {
    const PatternElement& element = signature->elements[k];
    switch (CompareElementAt(context, object, element.fileOffset, element)) {
      case Compare::kUnreadable: return kPatternUnreadable;
      case Compare::kDifferent: return kNoMatch;
      case Compare::kEqual: break;
    }
  }
  return recordNumber;
}

int32_t MatchFallback(const EngineContext& context, const WormScanObject* object, int32_t recordNumber) {
  const WormSignature* signature = Record(context, object, recordNumber);
  if (signature == nullptr || !Usable(*signature)) return kNoMatch;
  const PatternElement& fallback = signature->elements[3];
  if (fallback.fileOffset == 0) return kNoMatch;
  return CompareElementAt(context, object, fallback.fileOffset, fallback) == Compare::kEqual ? recordNumber
                                                                                            : kNoMatch;
}

int32_t MatchSignature(const EngineContext& context, const WormScanObject* object, int32_t key) {
  const SignatureTable& table = context.signatures;
  if (object == nullptr || context.files == nullptr || table.entries == nullptr) return kNoMatch;
  const uint32_t wanted = static_cast<uint32_t>(key);
  const int32_t count = table.header.recordCount;
  bool lengthKnown = false;
  int32_t fileLength = 0;
  if (const KeyEntry* index = table.keyIndex) {
    const KeyEntry* end = index + count;
    const KeyEntry* it = std::lower_bound(index, end, wanted,
                                          [](const KeyEntry& entry, uint32_t k) { return entry.key < k; });
    for (; it != end && it->key == wanted; ++it) {
      const int32_t result = TryCandidate(context, object, key, it->record, lengthKnown, fileLength);
      if (result != kNoMatch) return result;
    }
    return kNoMatch;
  }
  for (int32_t n = 0; n < count; ++n) {
    if (table.entries[n].elements[0].fileOffset != wanted) continue;
    const int32_t result = TryCandidate(context, object, key, n, lengthKnown, fileLength);
    if (result != kNoMatch) return result;
  }
  return kNoMatch;
}

}  // namespace kv::scan
