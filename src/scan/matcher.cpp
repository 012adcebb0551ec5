#include "scan/matcher.h"

#include <cstring>

#include "engine/state.h"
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

}  // namespace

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
  for (int32_t n = 0; n < count; ++n) {
    if (g_state.table[n].elements[0].fileOffset != wanted) continue;
    // Asked once per file, at the first candidate; most files have none.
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
    if (result != kNoMatch) return result;
  }
  return kNoMatch;
}

}  // namespace kv::scan
