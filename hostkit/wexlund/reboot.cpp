// wxMoveFileEx: a move now, or a move or deletion at the next boot
// (MOVEFILE_DELAY_UNTIL_REBOOT).
//
// Now: the file takes the new name; an existing target is refused unless
// MOVEFILE_REPLACE_EXISTING is given, and even then a folder or a read-only
// file is not replaced, as on Windows. The old target is renamed aside
// first and removed only once the source holds its name, so a failure
// leaves both files as they were.
//
// NT family: the pair is appended to the REG_MULTI_SZ value
// PendingFileRenameOperations of the key
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, where the session
// manager reads it at boot:
//   source  "\??\" + source path
//   target  ""                    delete the source (target null)
//           "\??\" + target       rename
//           "!\??\" + target      rename, replacing an existing target
//                                 (MOVEFILE_REPLACE_EXISTING)
// Older family: a line of the [rename] section of wininit.ini in the Windows
// directory, which the boot loader reads before long names exist, so paths
// are given in their short form when the image has one:
//   NUL=source                    delete
//   target=source                 rename (the boot loader always replaces)
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/codepage.h"
#include "image/debug.h"
#include "image/files.h"
#include "image/image.h"
#include "image/ini.h"
#include "image/paths.h"
#include "image/guarded.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"
#include "registry/ansi.h"
#include "registry/store.h"

namespace {

// A string of the value as UTF-16 units, without its terminator.
using Units = std::u16string;

Units ToUnits(const std::string& utf8) {
  Units units;
  if (!kv::image::Utf8ToUtf16(utf8, units)) units.clear();
  return units;
}

// The zero-terminated strings of the existing value, empty ones included
// (an empty target is a deletion), without the final empty string that ends
// the list. Data without that final zero keeps every string it has.
std::vector<Units> PendingStrings(const std::vector<uint8_t>& data) {
  std::vector<Units> strings;
  Units current;
  bool open = false;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) {
      strings.push_back(current);
      current.clear();
      open = false;
    } else {
      current.push_back(unit);
      open = true;
    }
  }
  if (open) strings.push_back(current);  // a last string without its zero
  // Pairs make an even count; an odd count ends in the list terminator.
  if (strings.size() % 2 == 1 && strings.back().empty()) strings.pop_back();
  return strings;
}

std::vector<uint8_t> PendingData(const std::vector<Units>& strings) {
  std::vector<uint8_t> data;
  for (const Units& text : strings) {
    for (char16_t unit : text) {
      data.push_back(static_cast<uint8_t>(unit & 0xFF));
      data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

bool AppendPendingRename(const std::string& source, const std::string* target, bool replace) {
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (!store) return false;
  const kv::reg::KeyPath sessionManager =
      kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  std::string error;
  bool done = store->Transact(
      [&] {
        std::optional<kv::reg::Value> old = store->getValue(sessionManager, "PendingFileRenameOperations");
        std::vector<Units> strings;
        if (old) strings = PendingStrings(old->data);
        // A damaged value with an odd count gets an empty target, so the
        // new pair stays a pair.
        if (strings.size() % 2 == 1) strings.emplace_back();
        strings.push_back(ToUnits("\\??\\" + source));
        strings.push_back(target ? ToUnits(std::string(replace ? "!" : "") + "\\??\\" + *target) : Units());
        kv::reg::Value value{old ? old->name : "PendingFileRenameOperations", kRegMultiSz, PendingData(strings)};
        return store->setValue(sessionManager, value, error);
      },
      error);
  return kv::image::DebugOnFailure(done, error);
}

// The short form of a path when the image can give one, else the path.
std::string ShortForm(const char* path) {
  kv::image::Image* image = kv::image::Current();
  std::string shortPath;
  if (image && kv::image::ShortPathName(*image, path, shortPath) == kv::image::PathStatus::kOk) return shortPath;
  return path;
}

bool AppendWininitLine(kv::image::Image& image, const char* source, const char* target) {
  std::string line = (target ? ShortForm(target) : std::string("NUL")) + "=" + ShortForm(source);
  // Read the whole section (growing the buffer until it fits), add the line
  // and write the section back: a section write keeps duplicate keys, which
  // a key write would collapse (every deletion is "NUL=").
  std::vector<char> buffer(32 * 1024);
  uint32_t used = 0;
  for (;;) {
    used = kv::image::GetPrivateProfileSectionIn(image, "rename", buffer.data(),
                                                 static_cast<uint32_t>(buffer.size()), "wininit.ini");
    if (used + 2 < buffer.size() || buffer.size() >= (16u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  // The section comes as "a=b\0c=d\0" plus a final zero not counted.
  std::string entries(buffer.data(), std::min<size_t>(used, buffer.size()));
  if (!entries.empty() && entries.back() != '\0') entries.push_back('\0');
  entries += line;
  entries.push_back('\0');
  entries.push_back('\0');
  return kv::image::WritePrivateProfileSectionIn(image, "rename", entries.c_str(), "wininit.ini");
}

bool MoveNow(kv::image::Image& image, const char* source, const char* target, bool replace) {
  if (kv::image::RenameFile(image, source, target)) return true;
  if (!replace || !kv::image::PathExists(image, source) || !kv::image::PathExists(image, target)) return false;
  const uint32_t attributes = kv::image::FileAttributes(image, target);
  if ((attributes & (kAttrDirectory | kAttrReadOnly)) != 0) return false;
  std::string aside;
  for (int i = 1; i < 1000 && aside.empty(); ++i) {
    std::string candidate = std::string(target) + ".~" + std::to_string(i);
    if (!kv::image::PathExists(image, candidate)) aside = candidate;
  }
  if (aside.empty() || !kv::image::RenameFile(image, target, aside)) return false;
  if (!kv::image::RenameFile(image, source, target)) {
    kv::image::RenameFile(image, aside, target);
    return false;
  }
  if (kv::image::RemoveFile(image, aside)) return true;
  kv::image::RenameFile(image, target, source);
  kv::image::RenameFile(image, aside, target);
  return false;
}

}  // namespace

extern "C" {

KV_EXPORT int32_t wxMoveFileEx(const char* source, const char* target, uint32_t flags) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (!source || source[0] == '\0') return 0;
    if (target && target[0] == '\0') target = nullptr;
    kv::image::Image* image = kv::image::Current();
    if (!image) return 0;
    if ((flags & kMoveDelayUntilReboot) == 0) {
      return target && MoveNow(*image, source, target, (flags & kMoveReplaceExisting) != 0) ? 1 : 0;
    }
    if (image->profile().platformId != 2) return AppendWininitLine(*image, source, target) ? 1 : 0;
    std::optional<std::string> sourceText = kv::reg::FromAnsi(source);
    std::optional<std::string> targetText;
    if (target) targetText = kv::reg::FromAnsi(target);
    if (!sourceText || (target && !targetText)) return 0;
    return AppendPendingRename(*sourceText, target ? &*targetText : nullptr,
                               (flags & kMoveReplaceExisting) != 0)
               ? 1
               : 0;
  });
}

}  // extern "C"
