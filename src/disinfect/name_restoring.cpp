#include "disinfect/name_restoring.h"

#include <cstring>

#include "disinfect/helpers.h"
#include "disinfect/primitives.h"
#include "kelvorn/companion/runtime.h"

namespace kv::disinfect {
namespace {

constexpr size_t kPathSize = 1024;
constexpr FrameRules kPlain{false, FailedRemoval::kOutFlag};

struct DropperBody {
  int32_t wormId;
  int32_t body;
};

constexpr DropperBody kDropperBodies[] = {{2225, 45568},  {2229, 54272},  {2254, 43008},
                                          {2527, 128512}, {2528, 396288}, {2573, 88064}};
constexpr int32_t kEncodedDropper = 2528;  // its document is also XOR-encoded

int32_t DocumentDropper(const DisinfectContext& context, int32_t body, bool normalDocumentFirst, bool decode) {
  char document[kPathSize];
  if (context.path == nullptr || !DocumentName(context.path, document)) return 0;
  FileWrapObject* files = context.files;
  // The victim document is still there: the infected file is only a copy.
  if (files->exists(document, 0) != -1) {
    wxSetFileAttributes(document, kAttrNormal);
    files->setPermission(context.path, kPermissionReadWrite);
    return files->remove(context.path) == 1 ? 1 : 0;
  }
  if (normalDocumentFirst) wxSetFileAttributes(document, kAttrNormal);
  bool repaired = false;
  const int32_t result = RunDisinfector(context, kPlain, [&](int32_t handle, int32_t length) {
    if (length <= body) return Outcome::kDelete;
    if (StripLeadingBytes(files, handle, body) == 0) return Outcome::kDeclined;
    if (decode && XorWithRunningKey(files, handle, 0, 0, length - body) == 0) return Outcome::kDeclined;
    repaired = true;
    return Outcome::kRepaired;
  });
  if (repaired) files->rename(context.path, document);
  return result;
}

}  // namespace

bool DocumentName(const char* path, char* out) {
  const size_t length = strnlen(path, kPathSize);
  if (length >= kPathSize) return false;
  std::memcpy(out, path, length + 1);
  const char* slash = std::strrchr(out, '\\');
  char* name = slash != nullptr ? out + (slash - out) + 1 : out;
  char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return true;
  const size_t kept = static_cast<size_t>(dot - out) + 1;
  if (kept + 3 >= kPathSize) return false;
  std::memcpy(out + kept, "DOC", 4);
  return true;
}

int32_t XorWithRunningKey(FileWrapObject* files, int32_t handle, int32_t source, int32_t destination,
                          int32_t length) {
  if (length < 0) return 0;
  uint8_t block[1024];
  uint8_t key = 0;
  int64_t from = source;
  int64_t to = destination;
  for (int32_t left = length; left > 0;) {
    const int32_t count = left < 1024 ? left : 1024;
    if (ReadUpToAt(files, handle, from, block, count) != count) return 0;
    for (int32_t i = 0; i < count; ++i) block[i] = static_cast<uint8_t>(block[i] ^ key++);
    if (to > INT32_MAX || files->seek(handle, static_cast<int32_t>(to), kSeekSet) != to) return 0;
    if (files->write(handle, block, count) != count) return 0;
    from += count;
    to += count;
    left -= count;
  }
  return 1;
}

int32_t DisinfectDocumentDropperById(const DisinfectContext& context) {
  for (const DropperBody& row : kDropperBodies) {
    if (row.wormId == context.wormId) return DocumentDropper(context, row.body, true, row.wormId == kEncodedDropper);
  }
  return 0;
}

int32_t DisinfectDocumentDropper(const DisinfectContext& context) {
  return DocumentDropper(context, 43008, false, false);
}

}  // namespace kv::disinfect
