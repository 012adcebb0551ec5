// The journal calls of the system repairs. The journal's results are ignored:
// a repair goes ahead whether or not its item could be recorded.
#include "repair/journal_calls.h"

#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/matching.h"

namespace kv::repair {


// The names are string literals, so callers neither free nor change them. The null for other roots
// is what makes BuildKeyText refuse them.
const char* RootName(RegRoot root) {
  switch (root) {
    case kHkeyClassesRoot: return "HKEY_CLASSES_ROOT";
    case kHkeyCurrentUser: return "HKEY_CURRENT_USER";
    case kHkeyLocalMachine: return "HKEY_LOCAL_MACHINE";
    case kHkeyUsers: return "HKEY_USERS";
    default: return nullptr;
  }
}

int32_t BuildKeyText(RegRoot root, const char* keyPath, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return 0;
  // Emptied before the tests, so every later failure return leaves an empty string rather than old
  // text.
  out[0] = 0;
  const char* rootName = RootName(root);
  if (rootName == nullptr || keyPath == nullptr) return 0;
  size_t rootLength = std::strlen(rootName);
  size_t pathLength = BoundedLength(keyPath);
  // The separator is counted only when there is a path; an empty path gives the root's name alone.
  // For kHkeyLocalMachine and "Software|Microsoft" the total is 18 + 1 + 18 = 37.
  size_t total = rootLength + (pathLength != 0 ? 1 + pathLength : 0);
  // The total leaves out the terminator, so a total equal to size is refused too: 37 characters
  // need a size of at least 38. The text is refused rather than cut, since a shorter path would
  // name another key.
  if (total >= size) return 0;
  std::memcpy(out, rootName, rootLength);
  size_t at = rootLength;
  if (pathLength != 0) {
    out[at++] = '\\';
    for (size_t i = 0; i < pathLength; ++i) out[at++] = keyPath[i] == '|' ? '\\' : keyPath[i];
  }
  out[at] = 0;
  return 1;
}

// The other value helper ends here as well, so the tests for a bound journal and null texts are
// made in one place.
void JournalValue(const kv::engine::EngineContext& context, const char* keyText, const char* valueName) {
  RMDInfoObject* journal = context.journal;
  if (journal == nullptr || journal->recordValue == nullptr || keyText == nullptr ||
      valueName == nullptr) {
    return;
  }
  int32_t out = 0;
  journal->recordValue(journal, JournalFiles(context), keyText, valueName, context.engineId, &out);
}

void JournalRegistryValue(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName) {
  char keyText[kTextBufferSize];
  // When the key text cannot be built, nothing is recorded and the caller is not told.
  if (BuildKeyText(root, keyPath, keyText, sizeof keyText) == 1) JournalValue(context, keyText, valueName);
}

void JournalKey(const kv::engine::EngineContext& context, const char* keyText) {
  RMDInfoObject* journal = context.journal;
  if (journal == nullptr || journal->recordKey == nullptr || keyText == nullptr) return;
  int32_t out = 0;
  journal->recordKey(journal, JournalFiles(context), keyText, context.engineId, 1, 1, &out);
}

void JournalRegistryKey(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath) {
  char keyText[kTextBufferSize];
  if (BuildKeyText(root, keyPath, keyText, sizeof keyText) == 1) JournalKey(context, keyText);
}

// Must run while the file still exists, because the attributes are read from the path during the
// call.
void JournalFile(const kv::engine::EngineContext& context, const char* path, FileWrapObject* files) {
  RMDInfoObject* journal = context.journal;
  if (journal == nullptr || journal->recordFile == nullptr || path == nullptr) return;
  int32_t attributes = static_cast<int32_t>(wxGetFileAttributes(path));
  int32_t out = 0;
  // A caller's own file access object takes precedence; JournalFiles is asked only when files is
  // null.
  journal->recordFile(journal, files != nullptr ? files : JournalFiles(context), path, context.engineId,
                      attributes, &out);
}

}  // namespace kv::repair
