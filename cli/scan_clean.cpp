// The outcome of a clean, decided from the file's state, and the look at the
// image's schedule of deletions at the next boot.
#include "scan_clean.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "image/codepage.h"
#include "image/ini.h"
#include "image/paths.h"
#include "kelvorn/status.h"
#include "registry/store.h"
#include "scan_limits.h"

namespace kv::cli {

namespace {

// "the engine reported: removed (2000)", for a reason that contradicts it.
std::string EngineClaim(int32_t code) {
  return "the engine reported: " + std::string(KvStatusText(code)) + " (" + std::to_string(code) + ")";
}

// Takes the reason by value and moves it in. The quarantine, saved-copy and sweep fields keep
// their defaults, so a caller that has such results must add them afterwards.
CleanOutcome NotCleaned(int32_t code, std::string reason) {
  CleanOutcome outcome;
  outcome.word = CleanOutcome::kNotCleaned;
  outcome.code = code;
  outcome.reason = std::move(reason);
  return outcome;
}

// For the words that need no explanation: reason stays empty, as CleanOutcome promises for
// everything but the refusals.
CleanOutcome Said(int32_t code, CleanOutcome::Word word) {
  CleanOutcome outcome;
  outcome.word = word;
  outcome.code = code;
  return outcome;
}

// The strings of PendingFileRenameOperations, empty ones kept: an empty
// target is what makes a pair a deletion.
std::vector<std::u16string> PendingStrings(const std::vector<uint8_t>& data) {
  std::vector<std::u16string> strings;
  std::u16string current;
  // True while current holds units that no zero has ended yet.
  bool open = false;
  // Units are two bytes, low byte first, so 5C 00 gives 0x005C. The i + 1 bound leaves out an odd
  // last byte instead of reading past the end.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) {
      // Pushed even when empty: a path, a zero and another zero give {path, ""}, which is a
      // deletion pair. Skipping empties would shift every later pair by one.
      strings.push_back(current);
      current.clear();
      open = false;
    } else {
      current.push_back(unit);
      open = true;
    }
  }
  // Keeps a last string whose terminator is absent; data that ends in a zero adds nothing here.
  if (open) strings.push_back(current);
  return strings;
}

bool SameUnitsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (kv::image::UpperUnit(a[i]) != kv::image::UpperUnit(b[i])) return false;
  }
  return true;
}

// False also covers a store that cannot be opened and an absent value, so the caller cannot tell
// these from "nothing scheduled".
bool PendingInRegistry(const kv::image::CodePage& codePage, const std::vector<std::string>& ansiForms) {
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (store == nullptr) return false;
  const kv::reg::KeyPath sessionManager =
      kv::reg::KeyPath::Of(kv::reg::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  std::optional<kv::reg::Value> value = store->getValue(sessionManager, "PendingFileRenameOperations");
  if (!value) return false;
  std::vector<std::u16string> wanted;
  for (const std::string& form : ansiForms) {
    std::u16string units;
    // A form that does not convert to UTF-16 is dropped; the other may still match.
    if (codePage.toUtf16("\\??\\" + form, units)) wanted.push_back(units);
  }
  std::vector<std::u16string> strings = PendingStrings(value->data);
  // Walks source and target together. The list's own closing zero yields one more empty string:
  // {path, "", ""} has one pair, and the leftover at index 2 has no partner and is ignored.
  for (size_t i = 0; i + 1 < strings.size(); i += 2) {
    if (!strings[i + 1].empty()) continue;  // a rename, not a deletion
    for (const std::u16string& form : wanted) {
      if (SameUnitsNoCase(strings[i], form)) return true;
    }
  }
  return false;
}

bool PendingInWininit(kv::image::Image& image, const kv::image::CodePage& codePage,
                      const std::vector<std::string>& ansiForms) {
  std::vector<char> buffer(kMaxRenameSection);
  uint32_t used = kv::image::GetPrivateProfileSectionIn(image, "rename", buffer.data(),
                                                        static_cast<uint32_t>(buffer.size()), "wininit.ini");
  // The clamp keeps the view inside the buffer whatever length is returned.
  std::string_view entries(buffer.data(), std::min<size_t>(used, buffer.size()));
  size_t start = 0;
  while (start < entries.size()) {
    size_t end = entries.find('\0', start);
    if (end == std::string_view::npos) end = entries.size();
    std::string_view line = entries.substr(start, end - start);
    // Advanced before the checks below, so that their continue cannot loop on the same entry.
    start = end + 1;
    size_t equals = line.find('=');
    // Only entries with NUL on the left are deletions; other names on the left are rename targets.
    if (equals == std::string_view::npos || !codePage.equalsNoCase(line.substr(0, equals), "NUL")) continue;
    for (const std::string& form : ansiForms) {
      if (codePage.equalsNoCase(line.substr(equals + 1), form)) return true;
    }
  }
  return false;
}

}  // namespace

const char* CleanWord(CleanOutcome::Word word) {
  switch (word) {
    case CleanOutcome::kNone: return "";
    case CleanOutcome::kCleaned: return "CLEANED";
    case CleanOutcome::kRemoved: return "REMOVED";
    case CleanOutcome::kPendingAtBoot: return "REMOVAL PENDING AT BOOT";
    case CleanOutcome::kNotCleaned: return "NOT CLEANED";
    case CleanOutcome::kMoved: return "MOVED";
    case CleanOutcome::kCopied: return "COPIED";
    case CleanOutcome::kNotMoved: return "NOT MOVED";
    case CleanOutcome::kNotCopied: return "NOT COPIED";
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return "";
}

// The state is looked at first and the code only refines it. For example, code 2000 with a file
// still detected and nothing pending gives NOT CLEANED, with the engine's claim quoted in the
// reason.
CleanOutcome DecideCleanOutcome(int32_t code, const FileAfterClean& after) {
  switch (after.state) {
    case FileAfterClean::kGone:
      // A disinfector may give the host back under its own name: the worm's
      // file is gone either way.
      return Said(code, code == KV_CLEAN_CLEANED ? CleanOutcome::kCleaned : CleanOutcome::kRemoved);
    case FileAfterClean::kClean:
      // Tested before the pending deletion, unlike in the detected case, where a "cleaned" code
      // never counts.
      if (code == KV_CLEAN_CLEANED) return Said(code, CleanOutcome::kCleaned);
      if (after.pendingAtBoot) return Said(code, CleanOutcome::kPendingAtBoot);
      return NotCleaned(code, "the file is still there, no longer detected; " + EngineClaim(code));
    case FileAfterClean::kDetected:
      if (after.pendingAtBoot) return Said(code, CleanOutcome::kPendingAtBoot);
      // KV_CLEAN_NOTHING does not contradict a file that is still infected, so the engine's claim
      // is left out then.
      return NotCleaned(code, "still infected: " + after.detectedName +
                                  (code == KV_CLEAN_NOTHING ? std::string() : "; " + EngineClaim(code)));
    case FileAfterClean::kUnreadable:
      if (after.pendingAtBoot) return Said(code, CleanOutcome::kPendingAtBoot);
      return NotCleaned(code, "the file is still there and cannot be checked: " + after.why);
  }
  return NotCleaned(code, "unknown state of the file");
}

bool DeletionPendingAtBoot(kv::image::Image& image, std::string_view ansiPath) {
  std::vector<std::string> forms = {std::string(ansiPath)};
  std::string shortPath;
  // A failed short-name lookup is not an error: the search goes on with the given path alone. An
  // identical short form is not added twice.
  if (kv::image::ShortPathName(image, ansiPath, shortPath) == kv::image::PathStatus::kOk && shortPath != ansiPath) {
    forms.push_back(shortPath);
  }
  const auto& codePage = kv::image::CodePage::For(image.profile().ansiCodePage);
  if (image.profile().ntFamily()) return PendingInRegistry(codePage, forms);
  return PendingInWininit(image, codePage, forms);
}

}  // namespace kv::cli
