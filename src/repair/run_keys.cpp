// Run, RunOnce and RunServices values that start the infected file.
#include "repair/run_keys.h"

#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"
#include "repair/matching.h"

namespace kv::repair {


namespace {

constexpr uint32_t kRegAllAccess = 0xF003F;

struct RunKey {
  RegRoot root;
  const char* prefix;  // before the run kind's name
  bool runOnly;        // the policies Explorer Run keys, searched only for Run
};

// Each prefix ends in '\' because RemoveRunKeyReferences appends the kind's name directly to it.
constexpr RunKey kRunKeys[] = {
    {kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\", false},
    {kHkeyCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\", false},
    {kHkeyUsers, ".DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\", false},
    {kHkeyLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\policies\\Explorer\\", true},
    {kHkeyCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\policies\\Explorer\\", true},
};

const char* KindName(RunKind kind) {
  switch (kind) {
    case kRunKindRunOnce: return "RunOnce";
    case kRunKindRunServices: return "RunServices";
    default: return "Run";
  }
}

bool ValueStartsFile(const char* data, const char* path, int32_t bareName) {
  return bareName != 0 ? MatchBareName(data, path) : MatchFullPath(data, path, true);
}

// Enumeration supplies only names and sizes; the text that is matched comes from a second read
// through the registry library. It is uppercased and cleaned first, because the rules in
// matching.h compare uppercased text. A key that cannot be opened is skipped.
void SearchRunKey(const kv::engine::EngineContext& context, RegRoot root, const char* subKey, const char* path, int32_t bareName) {
  RegRoot key = 0;
  if (RegOpenKeyEx(root, subKey, 0, kRegAllAccess, &key) != kErrorSuccess) return;
  char keyText[kTextBufferSize];
  BuildKeyText(root, subKey, keyText, sizeof keyText);

  // A registry library that reports a deletion without making it would
  // restart this loop for ever; the cap ends it.
  uint32_t deletions = 0;
  uint32_t index = 0;
  for (;;) {
    char name[kTextBufferSize];
    uint8_t data[kTextBufferSize];
    // RegEnumValue overwrites both lengths with the sizes it found, so they are set back to the
    // full buffer size on every turn.
    uint32_t nameLength = kTextBufferSize;
    uint32_t dataLength = kTextBufferSize;
    uint32_t type = 0;
    if (RegEnumValue(key, index, name, &nameLength, nullptr, &type, data, &dataLength) != kErrorSuccess) {
      break;
    }
    name[nameLength < kTextBufferSize ? nameLength : kTextBufferSize - 1] = 0;

    char text[kTextBufferSize];
    std::memset(text, 0, sizeof text);
    uint16_t readSize = static_cast<uint16_t>(dataLength < kTextBufferSize ? dataLength : kTextBufferSize);
    if (context.registry.getRegValue == nullptr ||
        context.registry.getRegValue(root, subKey, name, text, readSize) != 1) {
      ++index;
      continue;
    }
    text[kTextBufferSize - 1] = 0;
    mystrupr(text);
    CleanValueText(text);

    // Once the cap is reached a match is stepped over like any other value, so index keeps growing
    // and the loop ends with the enumeration.
    if (ValueStartsFile(text, path, bareName) && deletions < kMaxDeletionsPerKey) {
      // The journal entry comes before the deletion, while the value still exists to be recorded.
      if (keyText[0] != 0) JournalValue(context, keyText, name);
      if (context.registry.deleteRegistryValue != nullptr &&
          context.registry.deleteRegistryValue(root, subKey, name) == 1) {
        ++deletions;
        // A deletion shifts the numbering of the remaining values, so the search starts again at
        // 0; going on with index + 1 could skip one. A failed deletion falls through to ++index
        // instead, which keeps the loop from retrying it for ever.
        index = 0;
        continue;
      }
    }
    ++index;
  }
  RegCloseKey(key);
}

}  // namespace

int32_t RemoveRunKeyReferences(const kv::engine::EngineContext& context, const char* path, RunKind kind, int32_t bareName) {
  if (path == nullptr || path[0] == 0) return 1;
  const char* kindName = KindName(kind);
  for (const RunKey& runKey : kRunKeys) {
    // kRunKindRunOnce and kRunKindRunServices search the first three table rows; kRunKindRun
    // searches all five.
    if (runKey.runOnly && kind != kRunKindRun) continue;
    char subKey[kTextBufferSize];
    CopyText(subKey, sizeof subKey, runKey.prefix);
    AppendText(subKey, sizeof subKey, runKey.runOnly ? "Run" : kindName);
    SearchRunKey(context, runKey.root, subKey, path, bareName);
  }
  return 1;
}

}  // namespace kv::repair
