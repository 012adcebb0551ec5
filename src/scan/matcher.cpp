#include "scan/matcher.h"

#include <algorithm>
#include <cstring>

#include "engine/state.h"
#include "kelvorn/companion/runtime.h"
#include "scan/file_reader.h"
#include "scan/limits.h"
#include "scan/signature_db.h"

using kv::engine::g_state;

namespace kv::scan {
namespace {

// The record, or null when there is no table, no file or no such record.
const WormSignature* Record(const WormScanObject* object, int32_t recordNumber) {
  if (object == nullptr || g_state.files == nullptr || g_state.table == nullptr) return nullptr;
  if (recordNumber < 0 || recordNumber >= g_state.header.recordCount) return nullptr;
  return &g_state.table[recordNumber];
}

// A record the layout cannot hold (a chain past element 3, a pattern longer
// than 15 bytes) or one with an empty pattern, which would match any file,
// never matches.
bool Usable(const WormSignature& signature) {
  return CheckSignatureBounds(signature, nullptr) == RecordProblem::kNone;
}

enum class Compare { kEqual, kDifferent, kUnreadable };

// Reads the element's length in bytes at offset into a cleared 15-byte
// buffer and compares them with its pattern.
Compare CompareElementAt(const WormScanObject* object, uint64_t offset, const PatternElement& element) {
  uint8_t buffer[kMatchBufferSize];
  const uint32_t length = element.length;
  if (length > kMatchBufferSize) return Compare::kDifferent;
  if (ReadAt(g_state.files, object->fileHandle, offset, buffer, length) < length) return Compare::kUnreadable;
  return std::memcmp(buffer, element.bytes, length) == 0 ? Compare::kEqual : Compare::kDifferent;
}

// The candidates of a key without a walk over the whole table: one entry per
// record, sorted by element 0's file offset and then by record number, so the
// records of one key come out in table order. Built on the first match after
// the table changed (tableGeneration), from the runtime's heap, and kept
// until the table goes; nothing is allocated per file.
struct KeyEntry {
  uint32_t key;
  int32_t record;
};

struct KeyIndex {
  bool built;           // for generation and recordCount below
  uint32_t generation;
  int32_t recordCount;
  KeyEntry* entries;    // null after a failed allocation: the matcher walks the table
};

KeyIndex keyIndex{};

// The index of the current table, or null when the table must be walked.
const KeyEntry* CurrentKeyIndex() {
  const int32_t count = g_state.header.recordCount;
  if (keyIndex.built && keyIndex.generation == g_state.tableGeneration && keyIndex.recordCount == count)
    return keyIndex.entries;
  ReleaseKeyIndex();
  keyIndex.built = true;
  keyIndex.generation = g_state.tableGeneration;
  keyIndex.recordCount = count;
  if (count <= 0) return nullptr;
  auto* entries = static_cast<KeyEntry*>(mymalloc(static_cast<size_t>(count) * sizeof(KeyEntry)));
  if (entries == nullptr) return nullptr;
  for (int32_t n = 0; n < count; ++n) entries[n] = KeyEntry{g_state.table[n].elements[0].fileOffset, n};
  std::sort(entries, entries + count, [](const KeyEntry& a, const KeyEntry& b) {
    return a.key != b.key ? a.key < b.key : a.record < b.record;
  });
  keyIndex.entries = entries;
  return entries;
}

// One candidate: the record number, or -1 to go on with the next. The file's
// length is asked once per file, at the first candidate; most files have none.
int32_t TryCandidate(WormScanObject* object, int32_t key, int32_t n, bool& lengthKnown, int32_t& fileLength) {
  if (!lengthKnown) {
    fileLength = g_state.files->length(object->fileHandle);
    lengthKnown = true;
  }
  int32_t result;
  if (fileLength > key) {
    result = MatchChain(object, key, n);
    if (result == kPatternUnreadable) result = MatchFallback(object, n);
  } else {
    // The file ends at or before the key: only the fallback can be there.
    result = MatchFallback(object, n);
  }
  return result;
}

}  // namespace

void ReleaseKeyIndex() {
  if (keyIndex.entries != nullptr) myfree(keyIndex.entries);
  keyIndex = KeyIndex{};
}

int32_t MatchChain(WormScanObject* object, int32_t key, int32_t recordNumber) {
  const WormSignature* signature = Record(object, recordNumber);
  if (signature == nullptr || !Usable(*signature)) return kNoMatch;
  // A negative key is no file offset; a seek there cannot succeed.
  if (key < 0) return kPatternUnreadable;
  switch (CompareElementAt(object, static_cast<uint32_t>(key), signature->elements[0])) {
    case Compare::kUnreadable: return kPatternUnreadable;
    case Compare::kDifferent: return kNoMatch;
    case Compare::kEqual: break;
  }
  for (uint32_t k = 1; k <= signature->chainCount; ++k) {
    const PatternElement& element = signature->elements[k];
    switch (CompareElementAt(object, element.fileOffset, element)) {
      case Compare::kUnreadable: return kPatternUnreadable;
      case Compare::kDifferent: return kNoMatch;
      case Compare::kEqual: break;
    }
  }
  return recordNumber;
}

int32_t MatchFallback(WormScanObject* object, int32_t recordNumber) {
  const WormSignature* signature = Record(object, recordNumber);
  if (signature == nullptr || !Usable(*signature)) return kNoMatch;
  const PatternElement& fallback = signature->elements[3];
  if (fallback.fileOffset == 0) return kNoMatch;
  return CompareElementAt(object, fallback.fileOffset, fallback) == Compare::kEqual ? recordNumber
                                                                                   : kNoMatch;
}

int32_t MatchSignature(WormScanObject* object, int32_t key) {
  if (object == nullptr || g_state.files == nullptr || g_state.table == nullptr) return kNoMatch;
  const uint32_t wanted = static_cast<uint32_t>(key);
  const int32_t count = g_state.header.recordCount;
  bool lengthKnown = false;
  int32_t fileLength = 0;
  if (const KeyEntry* index = CurrentKeyIndex()) {
    const KeyEntry* end = index + count;
    const KeyEntry* it = std::lower_bound(index, end, wanted,
                                          [](const KeyEntry& entry, uint32_t k) { return entry.key < k; });
    for (; it != end && it->key == wanted; ++it) {
      const int32_t result = TryCandidate(object, key, it->record, lengthKnown, fileLength);
      if (result != kNoMatch) return result;
    }
    return kNoMatch;
  }
  for (int32_t n = 0; n < count; ++n) {
    if (g_state.table[n].elements[0].fileOffset != wanted) continue;
    const int32_t result = TryCandidate(object, key, n, lengthKnown, fileLength);
    if (result != kNoMatch) return result;
  }
  return kNoMatch;
}

}  // namespace kv::scan
