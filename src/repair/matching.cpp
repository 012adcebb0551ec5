// Matching rules for autostart entries and the depth-limited key deletion.
// Every text is read at most kTextBufferSize - 1 bytes far, so a value
// without its terminator never sends a loop past the end of its buffer.
#include "repair/matching.h"

#include <cctype>
#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::repair {


namespace {

constexpr uint32_t kRegAllAccess = 0xF003F;


bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The short form of text into out (kTextBufferSize bytes), uppercased. A
// result of 0, or one that does not fit with its terminator, is a failure.
bool ShortForm(const char* text, char* out) {
  // The runtime gets a terminated copy: the text may fill its buffer.
  char input[kTextBufferSize];
  CopyText(input, sizeof input, text);
  out[0] = 0;
  uint32_t length = wxGetShortPathName(input, out, kTextBufferSize);
  if (length == 0 || length >= kTextBufferSize) {
    out[0] = 0;
    return false;
  }
  out[length] = 0;
  return true;
}

bool LongForm(const char* text, char* out) {
  char input[kTextBufferSize];
  CopyText(input, sizeof input, text);
  out[0] = 0;
  if (gvGetLongPathName(input, out) != 1) {
    out[0] = 0;
    return false;
  }
  out[kTextBufferSize - 1] = 0;
  return true;
}

bool Exists(const char* path) { return path[0] != 0 && wxFileExists(path, 0) == 0; }

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text == 0 || Upper(*text) != Upper(*prefix)) return false;
  }
  return true;
}

// The occurrence of needle at the first place it occurs is followed by a
// space, the end of the text, or (commaEnds) a comma.
bool FirstOccurrenceEndsWord(const char* text, const char* needle, bool commaEnds) {
  const char* at = FindText(text, needle);
  if (at == nullptr) return false;
  char after = at[std::strlen(needle)];
  return after == 0 || after == ' ' || (commaEnds && after == ',');
}

// Windows directory into out; false when the query gives nothing usable.
bool WindowsDirectory(char* out) {
  out[0] = 0;
  uint32_t length = gvGetWindowsDirectory(out, kTextBufferSize);
  out[kTextBufferSize - 1] = 0;
  return length != 0 && length < kTextBufferSize && out[0] != 0;
}

// out = a + b (+ c), false when it does not fit (out is then empty).
bool Join(char* out, const char* a, const char* b, const char* c = "") {
  size_t la = BoundedLength(a), lb = BoundedLength(b), lc = BoundedLength(c);
  if (la + lb + lc >= kTextBufferSize) {
    out[0] = 0;
    return false;
  }
  char joined[kTextBufferSize];
  std::memcpy(joined, a, la);
  std::memcpy(joined + la, b, lb);
  std::memcpy(joined + la + lb, c, lc);
  joined[la + lb + lc] = 0;
  std::memcpy(out, joined, la + lb + lc + 1);
  return true;
}

// depth counts the calls of the deletion under way above this one.
int32_t DeleteKeyTreeAt(const kv::engine::EngineContext& context, RegRoot root, const char* parentPath,
                        const char* keyName, int32_t maxDepth, int32_t depth);

}  // namespace

uint32_t BoundedLength(const char* text) {
  if (text == nullptr) return 0;
  const void* end = std::memchr(text, 0, kTextBufferSize - 1);
  return end == nullptr ? kTextBufferSize - 1
                        : static_cast<uint32_t>(static_cast<const char*>(end) - text);
}

void CopyText(char* out, uint32_t size, const char* in) {
  if (out == nullptr || size == 0) return;
  out[0] = 0;
  if (in == nullptr) return;
  uint32_t length = BoundedLength(in);
  if (length > size - 1) length = size - 1;
  std::memmove(out, in, length);
  out[length] = 0;
}

void AppendText(char* out, uint32_t size, const char* in) {
  if (out == nullptr || size == 0 || in == nullptr) return;
  uint32_t used = static_cast<uint32_t>(strnlen(out, size));
  if (used >= size) {
    out[size - 1] = 0;
    return;
  }
  CopyText(out + used, size - used, in);
}

bool EqualNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (uint32_t i = 0; i < kTextBufferSize; ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

const char* FindText(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr || needle[0] == 0) return nullptr;
  uint32_t textLength = BoundedLength(text);
  uint32_t needleLength = BoundedLength(needle);
  if (needleLength > textLength) return nullptr;
  for (uint32_t i = 0; i + needleLength <= textLength; ++i) {
    if (std::memcmp(text + i, needle, needleLength) == 0) return text + i;
  }
  return nullptr;
}

void NormalizeBlanks(const char* in, char* out) {
  if (in == nullptr || out == nullptr) return;
  uint32_t length = BoundedLength(in);
  uint32_t i = 0, o = 0;
  while (i < length && IsBlank(in[i])) ++i;
  // The output never runs ahead of the input, so in and out may be one buffer.
  while (i < length) {
    if (IsBlank(in[i])) {
      char first = in[i];
      while (i < length && IsBlank(in[i])) ++i;
      if (i < length) out[o++] = first;
    } else {
      out[o++] = in[i++];
    }
  }
  out[o] = 0;
}

void CleanValueText(char* value) {
  if (value == nullptr) return;
  value[kTextBufferSize - 1] = 0;
  uint32_t length = BoundedLength(value);
  for (uint32_t i = 0; i < length; ++i) {
    if (value[i] == '"') value[i] = ' ';
  }
  if (length > 0 && value[length - 1] == '\\') value[length - 1] = 0;
  char normalized[kTextBufferSize];
  NormalizeBlanks(value, normalized);
  CopyText(value, kTextBufferSize, normalized);
}

bool MatchFullPath(const char* value, const char* path, bool commaEnds) {
  if (value == nullptr || path == nullptr || path[0] == 0) return false;
  if (BoundedLength(value) > BoundedLength(path)) {
    char shortForm[kTextBufferSize];
    if (ShortForm(value, shortForm)) {
      // The library keeps the stored case of components already in 8.3 form.
      mystrupr(shortForm);
      return FirstOccurrenceEndsWord(shortForm, path, false);
    }
    return FirstOccurrenceEndsWord(value, path, commaEnds);
  }
  return BoundedLength(value) == BoundedLength(path) &&
         std::memcmp(value, path, BoundedLength(path)) == 0;
}

bool MatchRundllTarget(const char* value, const char* name) {
  if (value == nullptr || name == nullptr) return false;
  char copy[kTextBufferSize];
  CopyText(copy, sizeof copy, value);
  for (char* c = copy; *c != 0; ++c) {
    if (*c == '"') *c = ' ';
  }
  NormalizeBlanks(copy, copy);

  static const char* const kLaunchers[] = {"RUNDLL32.EXE", "RUNDLL32", "RUNDLL.EXE", "RUNDLL"};
  const char* argument = nullptr;
  for (const char* launcher : kLaunchers) {
    const char* at = FindText(copy, launcher);
    if (at != nullptr) {
      argument = at + std::strlen(launcher);
      break;
    }
  }
  if (argument == nullptr) return false;
  while (*argument == ' ') ++argument;
  char target[kTextBufferSize];
  CopyText(target, sizeof target, argument);
  if (char* comma = std::strchr(target, ','); comma != nullptr) *comma = 0;
  size_t length = std::strlen(target);
  if (length > 0 && target[length - 1] == ' ') target[length - 1] = 0;
  return std::strcmp(target, name) == 0;
}

bool MatchBareName(const char* value, const char* name) {
  if (value == nullptr || name == nullptr || name[0] == 0) return false;
  if (BoundedLength(value) == BoundedLength(name) &&
      std::memcmp(value, name, BoundedLength(name)) == 0) {
    return true;
  }
  return MatchRundllTarget(value, name);
}

int32_t ResolveCommandFile(const char* value, char* out) {
  if (value == nullptr || out == nullptr) return 0;
  out[0] = 0;
  if (std::memchr(value, '\\', BoundedLength(value)) == nullptr) {
    CopyText(out, kTextBufferSize, value);
    return 1;
  }

  char input[kTextBufferSize];
  CopyText(input, sizeof input, value);
  char text[kTextBufferSize];
  text[0] = 0;
  uint32_t expanded = wxExpandEnvironmentStrings(input, text, kTextBufferSize);
  // A result larger than the buffer is the size Windows would have needed: the
  // text did not fit and the buffer holds nothing usable.
  if (expanded == 0 || expanded > kTextBufferSize) return 0;
  text[kTextBufferSize - 1] = 0;
  // Windows finds no file under the object manager's \??\ prefix; neither
  // does this test, so such a value always goes through the cut below.
  bool objectManagerForm = StartsWithNoCase(text, "\\??\\");
  if (!objectManagerForm && Exists(text)) {
    CopyText(out, kTextBufferSize, text);
    return 1;
  }

  char candidate[kTextBufferSize];
  CopyText(candidate, sizeof candidate, objectManagerForm ? text + 4 : text);
  if (StartsWithNoCase(candidate, "\\systemroot")) {
    char windows[kTextBufferSize];
    if (!WindowsDirectory(windows) || !Join(candidate, windows, candidate + 11)) return 0;
  }
  if (candidate[0] == 0 || candidate[1] != ':') {
    char windows[kTextBufferSize];
    if (!WindowsDirectory(windows)) return 0;
    if (!Join(candidate, windows, candidate[0] == '\\' ? "" : "\\", candidate)) return 0;
  }
  if (Exists(candidate)) {
    CopyText(out, kTextBufferSize, candidate);
    return 1;
  }

  // Strip arguments from the end, trying the name as given and with ".exe".
  // Each round cuts at a space left of the previous cut, so the loop ends.
  char current[kTextBufferSize];
  CopyText(current, sizeof current, candidate);
  while (char* space = std::strrchr(current, ' ')) {
    *space = 0;
    if (Exists(current)) {
      CopyText(out, kTextBufferSize, current);
      return 1;
    }
    if (Join(current, current, ".exe") && Exists(current)) {
      CopyText(out, kTextBufferSize, current);
      return 1;
    }
  }
  if (Join(current, candidate, ".exe") && Exists(current)) {
    CopyText(out, kTextBufferSize, current);
    return 1;
  }
  out[0] = 0;
  return 0;
}

int32_t SamePath(const char* path, const char* candidate) {
  if (path == nullptr || candidate == nullptr) return 0;
  if (EqualNoCase(candidate, path)) return 1;
  char form[kTextBufferSize];
  if (ShortForm(candidate, form) && EqualNoCase(form, path)) return 1;
  if (LongForm(candidate, form) && EqualNoCase(form, path)) return 1;
  return 0;
}

int32_t DeleteKeyTree(const kv::engine::EngineContext& context, RegRoot root, const char* parentPath,
                      const char* keyName, int32_t maxDepth) {
  return DeleteKeyTreeAt(context, root, parentPath, keyName, maxDepth, 0);
}

namespace {

int32_t DeleteKeyTreeAt(const kv::engine::EngineContext& context, RegRoot root, const char* parentPath,
                        const char* keyName, int32_t maxDepth, int32_t depth) {
  if (root == 0 || parentPath == nullptr || keyName == nullptr) return 0;
  // The registry library splits key paths at '|' as well as '\': a key named
  // "|" or "a|b" would address its parent or another key, so it is left
  // alone (deleting its parent takes it along).
  if (keyName[0] == 0 || std::strpbrk(keyName, "|\\") != nullptr) return 0;
  if (depth > maxDepth) return 0;

  char keyPath[kTextBufferSize];
  // A path that does not fit is not truncated: a shorter path names another key.
  if (!Join(keyPath, parentPath, parentPath[0] != 0 ? "\\" : "", keyName)) return 0;

  RegRoot key = 0;
  if (RegOpenKeyEx(root, keyPath, 0, kRegAllAccess, &key) != kErrorSuccess) return 0;
  uint32_t subKeys = 0;
  if (RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr) != kErrorSuccess) {
    RegCloseKey(key);
    return 0;
  }
  for (uint32_t index = subKeys; index > 0; --index) {
    char name[kTextBufferSize];
    uint32_t nameLength = kTextBufferSize;
    if (RegEnumKeyEx(key, index - 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        kErrorSuccess) {
      break;
    }
    name[nameLength < kTextBufferSize ? nameLength : kTextBufferSize - 1] = 0;
    DeleteKeyTreeAt(context, root, keyPath, name, kDeleteKeyTreeDepth, depth + 1);
  }
  RegCloseKey(key);
  if (context.registry.deleteRegistryKey == nullptr) return 0;
  return context.registry.deleteRegistryKey(root, parentPath, keyName) == 1 ? 1 : 0;
}

}  // namespace
}  // namespace kv::repair
