// The journal calls of the system repairs. The journal's results are ignored:
// a repair goes ahead whether or not its item could be recorded.
#include "repair/journal_calls.h"

#include <cstring>

#include "engine/state.h"
#include "kelvorn/companion/runtime.h"
#include "repair/matching.h"

namespace kv::repair {

using kv::engine::g_state;

namespace {
FileWrapObject* g_currentFiles = nullptr;
}  // namespace

void SetCurrentFileAccess(FileWrapObject* files) { g_currentFiles = files; }

FileWrapObject* CurrentFileAccess() { return g_currentFiles != nullptr ? g_currentFiles : g_state.files; }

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
  out[0] = 0;
  const char* rootName = RootName(root);
  if (rootName == nullptr || keyPath == nullptr) return 0;
  size_t rootLength = std::strlen(rootName);
  size_t pathLength = BoundedLength(keyPath);
  size_t total = rootLength + (pathLength != 0 ? 1 + pathLength : 0);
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

void JournalValue(const char* keyText, const char* valueName) {
  RMDInfoObject* journal = g_state.journal;
  if (journal == nullptr || journal->recordValue == nullptr || keyText == nullptr ||
      valueName == nullptr) {
    return;
  }
  int32_t out = 0;
  journal->recordValue(journal, CurrentFileAccess(), keyText, valueName, g_state.engineId, &out);
}

void JournalRegistryValue(RegRoot root, const char* keyPath, const char* valueName) {
  char keyText[kMatchBufferSize];
  if (BuildKeyText(root, keyPath, keyText, sizeof keyText) == 1) JournalValue(keyText, valueName);
}

void JournalKey(const char* keyText) {
  RMDInfoObject* journal = g_state.journal;
  if (journal == nullptr || journal->recordKey == nullptr || keyText == nullptr) return;
  int32_t out = 0;
  journal->recordKey(journal, CurrentFileAccess(), keyText, g_state.engineId, 1, 1, &out);
}

void JournalRegistryKey(RegRoot root, const char* keyPath) {
  char keyText[kMatchBufferSize];
  if (BuildKeyText(root, keyPath, keyText, sizeof keyText) == 1) JournalKey(keyText);
}

void JournalFile(const char* path, FileWrapObject* files) {
  RMDInfoObject* journal = g_state.journal;
  if (journal == nullptr || journal->recordFile == nullptr || path == nullptr) return;
  int32_t attributes = static_cast<int32_t>(wxGetFileAttributes(path));
  int32_t out = 0;
  journal->recordFile(journal, files != nullptr ? files : CurrentFileAccess(), path, g_state.engineId,
                      attributes, &out);
}

}  // namespace kv::repair
