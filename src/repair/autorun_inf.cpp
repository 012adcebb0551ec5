// autorun.inf removal: the autorun.inf of the infected file's drive goes when
// its text starts the file, named in full or below the drive root.
#include "repair/autorun_inf.h"

#include <cstdio>
#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"

namespace kv::repair {
namespace {

using kv::engine::kPathSize;

// Uppercases every zero-separated piece of the first length bytes, so a zero
// byte in the file cannot shield the text after it.
void UppercaseBytes(char* text, size_t length) {
  size_t at = 0;
  while (at < length) {
    mystrupr(text + at);
    at += std::strlen(text + at) + 1;
  }
}

// memmem over the bytes read: the file is searched as bytes, zeros included.
bool ContainsBytes(const char* text, size_t length, const char* pattern) {
  size_t patternLength = std::strlen(pattern);
  if (patternLength == 0 || patternLength > length) return false;
  for (size_t at = 0; at + patternLength <= length; ++at) {
    if (std::memcmp(text + at, pattern, patternLength) == 0) return true;
  }
  return false;
}

// "=" followed by name, uppercased; false when it does not fit.
bool BuildPattern(char* out, size_t size, const char* name) {
  int written = std::snprintf(out, size, "=%s", name);
  if (written < 0 || static_cast<size_t>(written) >= size) return false;
  mystrupr(out);
  return true;
}

}  // namespace

int32_t RemoveAutorunInf(const kv::engine::EngineContext& context, const char* path, FileWrapObject* fileAccess) {
  if (path == nullptr || fileAccess == nullptr || fileAccess->open == nullptr || fileAccess->read == nullptr ||
      fileAccess->close == nullptr) {
    return 0;
  }
  const char* firstSlash = std::strchr(path, '\\');
  if (firstSlash == nullptr) return 0;

  char autorun[kPathSize];
  size_t rootLength = static_cast<size_t>(firstSlash - path) + 1;
  if (rootLength + std::strlen("autorun.inf") >= sizeof autorun) return 0;
  std::memcpy(autorun, path, rootLength);
  std::strcpy(autorun + rootLength, "autorun.inf");

  int32_t handle = fileAccess->open(autorun, kOpenReadOnly, 0);
  if (handle < 0) return 0;
  char text[kPathSize] = {};
  int32_t read = fileAccess->read(handle, text, static_cast<int32_t>(kPathSize - 1));
  fileAccess->close(handle);
  if (read <= 0) return 0;
  size_t length = static_cast<size_t>(read) < kPathSize - 1 ? static_cast<size_t>(read) : kPathSize - 1;
  text[length] = '\0';
  UppercaseBytes(text, length);

  // One byte more than a path for the '='.
  char pattern[kPathSize + 1];
  bool named = BuildPattern(pattern, sizeof pattern, path) && ContainsBytes(text, length, pattern);
  // A path that is only a drive root has nothing below it: "=" alone would
  // match every autorun.inf.
  if (!named && firstSlash[1] != '\0') {
    named = BuildPattern(pattern, sizeof pattern, firstSlash + 1) && ContainsBytes(text, length, pattern);
  }
  if (!named) return 0;

  JournalFile(context, autorun, fileAccess);
  // Worms leave their autorun.inf read-only; the journal has its attributes.
  if (fileAccess->setPermission != nullptr) fileAccess->setPermission(autorun, kPermissionReadWrite);
  if (fileAccess->remove == nullptr) return 0;
  return fileAccess->remove(autorun) == 1 ? 1 : 0;
}

}  // namespace kv::repair
