// Twin restorers: the folder or document a worm imitates, made visible again.
#include "clean/twins.h"

#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/platform_lib.h"
#include "kelvorn/companion/runtime.h"

namespace kv::clean {
namespace {

using kv::engine::kPathSize;

// Blanks a worm puts around a name to make it look different: space and the
// no-break space of the ANSI code page.
bool IsBlank(char c) { return c == ' ' || static_cast<unsigned char>(c) == 0xA0; }

// The long form of path into out, or path itself when that cannot be had; the
// name is then cut at its last '.'. false when there is no '.'.
bool NameWithoutExtension(const char* path, char* out) {
  char longForm[kPathSize] = {};
  const char* source = gvGetLongPathName(path, longForm) == 1 ? longForm : path;
  longForm[kPathSize - 1] = '\0';
  size_t length = strnlen(source, kPathSize - 1);
  std::memcpy(out, source, length);
  out[length] = '\0';
  char* dot = std::strrchr(out, '.');
  if (dot == nullptr) return false;
  *dot = '\0';
  return true;
}

}  // namespace

int32_t UnhideFolderTwin(const char* path) {
  if (path == nullptr) return 0;
  char name[kPathSize];
  if (!NameWithoutExtension(path, name)) return 0;

  // A twin has a name of its own: a last component of blanks only (or none)
  // would make the lookup land on the parent folder or the drive root, since
  // Windows drops trailing blanks from a path.
  const char* lastComponent = std::strrchr(name, '\\');
  lastComponent = lastComponent != nullptr ? lastComponent + 1 : name;
  bool hasName = false;
  for (const char* c = lastComponent; *c != '\0'; ++c) hasName = hasName || !IsBlank(*c);
  if (!hasName) return 0;

  uint32_t attributes = wxGetFileAttributes(name);
  if (attributes == kInvalidAttributes) {
    char* slash = std::strrchr(name, '\\');
    if (slash == nullptr) return 0;
    char* last = slash + 1;
    size_t length = std::strlen(last);
    if (length == 0 || (!IsBlank(last[0]) && !IsBlank(last[length - 1]))) return 0;
    size_t first = 0;
    while (first < length && IsBlank(last[first])) ++first;
    while (length > first && IsBlank(last[length - 1])) --length;
    std::memmove(last, last + first, length - first);
    last[length - first] = '\0';
    attributes = wxGetFileAttributes(name);
    if (attributes == kInvalidAttributes) return 0;
  }
  if ((attributes & kAttrDirectory) == 0) return 0;
  uint32_t visible = attributes & ~(kAttrHidden | kAttrSystem);
  return wxSetFileAttributes(name, visible) != 0 ? 1 : 0;
}

int32_t UnhideDocumentTwin(const char* path) {
  if (path == nullptr) return 0;
  char name[kPathSize];
  if (!NameWithoutExtension(path, name)) return 0;
  size_t length = std::strlen(name);
  if (length + std::strlen(".doc") >= sizeof name) return 0;
  std::strcpy(name + length, ".doc");
  return wxSetFileAttributes(name, kAttrNormal) != 0 ? 1 : 0;
}

}  // namespace kv::clean
