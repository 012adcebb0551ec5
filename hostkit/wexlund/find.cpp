// Directory search with Win32 wildcards over the image: '*' any run of
// characters, '?' one character, "*.*" everything, a trailing ".*" also
// names without an extension. Long and short names both match, without
// regard to case. "." and ".." are not delivered.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "image/guarded.h"
#include "image/codepage.h"
#include "image/files.h"
#include "image/image.h"
#include "image/limits.h"
#include "image/paths.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace {

// A snapshot of one match, taken when the search starts. Later changes in the folder do not show
// up in wxFindNextFile.
struct FoundEntry {
  std::u16string name;
  std::u16string shortName;
  uint32_t attributes;
  uint64_t size;
};

// One slot of the table. next is the index of the entry that the following wxFindNextFile
// delivers.
struct Search {
  bool open = false;
  std::vector<FoundEntry> entries;
  size_t next = 0;
};

// A handle is the slot's index plus one. Slots are read and changed only with searchMutex held.
Search searches[kv::image::kMaxOpenSearches];
std::mutex searchMutex;

bool Matches(std::u16string_view pattern, std::u16string_view name) {
  // Iterative wildcard match with one backtrack point: linear in practice,
  // never exponential.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' ||
                               kv::image::UpperUnit(pattern[p]) == kv::image::UpperUnit(name[n]))) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      // The star first takes nothing; starP and starN remember where to resume if that fails.
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      // On a mismatch the last star takes one more unit and matching restarts behind it. "*.txt"
      // on "a.b.txt" first tries the dot at 1, fails at 'b', then moves on until the dot at 3
      // fits. Earlier stars need no retry, since the last one can absorb whatever they would.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // "name.*" also matches "name", as on Windows.
  if (p + 2 == pattern.size() && pattern[p] == u'.' && pattern[p + 1] == u'*') return true;
  // Pattern left over means the name was too short: "a?" does not match "a".
  return p == pattern.size();
}

void Fill(const FoundEntry& entry, WxFindData* found) {
  // Clearing the whole record also supplies the zeros behind both names, as the copies below bring
  // none.
  std::memset(found, 0, sizeof(*found));
  found->attributes = entry.attributes;
  // The size is split into 32-bit halves: 5 GiB is 0x140000000, so high is 1 and low 0x40000000.
  found->sizeHigh = static_cast<uint32_t>(entry.size >> 32);
  found->sizeLow = static_cast<uint32_t>(entry.size);
  size_t n = std::min<size_t>(entry.name.size(), 259);
  std::memcpy(found->fileName, entry.name.data(), n * sizeof(char16_t));
  // The alternate name stays empty when the long name already is the short one.
  if (entry.shortName != entry.name) {
    size_t m = std::min<size_t>(entry.shortName.size(), 13);
    std::memcpy(found->alternateName, entry.shortName.data(), m * sizeof(char16_t));
  }
}

SearchHandle StartSearch(const char16_t* pattern, WxFindData* found) {
  kv::image::Image* image = kv::image::Current();
  if (!image || !pattern || !found) return -1;
  std::u16string text;
  // The bound stops the copy after kMaxPathLength + 1 units even if no zero has come.
  for (size_t i = 0; pattern[i] && i <= kv::image::kMaxPathLength; ++i) text.push_back(pattern[i]);
  size_t split = text.find_last_of(u"\\/");
  // A pattern without a folder is refused; no current directory is assumed.
  if (split == std::u16string::npos) return -1;
  std::u16string namePattern = text.substr(split + 1);
  if (namePattern.empty()) return -1;
  if (namePattern == u"*.*") namePattern.resize(1);  // "*"
  const auto& codePage = kv::image::CodePage::For(image->profile().ansiCodePage);
  bool lossy = false;
  // For "C:\*" the split is at 2, and three characters are kept so the root stays "C:\";
  // "C:\dir\*" gives "C:\dir".
  std::string folderText = codePage.fromUtf16(text.substr(0, split == 2 && text[1] == u':' ? 3 : split), &lossy);
  // A replaced character could make the text name a different folder, so a lossy conversion ends
  // the search.
  if (lossy) return -1;
  kv::image::ResolvedPath folder;
  if (kv::image::ResolvePath(*image, folderText, kv::image::Resolve::kExisting, folder) !=
          kv::image::PathStatus::kOk ||
      !folder.directory || folder.host)
    return -1;
  int fd = kv::image::OpenBeneath(*image, folder, folder.relative, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  std::vector<FoundEntry> matches;
  for (const auto& entry : kv::image::ListFolderEntries(*image, fd, folder.drive, folder.key)) {
    FoundEntry candidate;
    // A host name that is not valid UTF-8 is shown under its short name instead.
    if (!kv::image::Utf8ToUtf16(entry.hostName, candidate.name)) candidate.name.clear();
    codePage.toUtf16(entry.shortName, candidate.shortName);
    if (candidate.name.empty()) candidate.name = candidate.shortName;
    if (!Matches(namePattern, candidate.name) && !Matches(namePattern, candidate.shortName)) continue;
    kv::image::ResolvedPath child = folder;
    child.relative = folder.relative.empty() ? entry.hostName : folder.relative + "/" + entry.hostName;
    // The root's path already ends in a backslash, so a second one must not be added.
    child.windowsPath = folder.windowsPath + (folder.windowsPath.back() == '\\' ? "" : "\\") + entry.ansiName;
    std::string upperUtf8;
    codePage.toUtf8(codePage.upper(entry.ansiName), upperUtf8);
    child.key = folder.key + "\\" + upperUtf8;
    // Examined through the confined open: a link leading out of the image
    // (or nowhere) is left out of the listing.
    int childFd = kv::image::OpenBeneath(*image, child, child.relative, O_PATH);
    if (childFd < 0) continue;
    struct stat st;
    bool examined = fstat(childFd, &st) == 0;
    close(childFd);
    if (!examined) continue;
    child.exists = true;
    child.directory = S_ISDIR(st.st_mode);
    candidate.attributes = kv::image::AttributesOf(*image, child);
    // An entry whose attributes cannot be read is skipped, so callers do not get the failure value
    // as attributes.
    if (candidate.attributes == kInvalidAttributes) continue;
    candidate.size = child.directory ? 0 : static_cast<uint64_t>(st.st_size);
    matches.push_back(std::move(candidate));
  }
  close(fd);
  if (matches.empty()) return -1;
  // The lock is taken only now, so listing a slow folder does not hold up other searches.
  std::lock_guard<std::mutex> lock(searchMutex);
  for (size_t i = 0; i < kv::image::kMaxOpenSearches; ++i) {
    if (searches[i].open) continue;
    searches[i].open = true;
    searches[i].entries = std::move(matches);
    // This call delivers entry 0 itself, so the next one starts at 1.
    searches[i].next = 1;
    Fill(searches[i].entries[0], found);
    return static_cast<SearchHandle>(i + 1);
  }
  // With every slot open the search fails, and its matches are dropped.
  return -1;
}

// The caller must hold searchMutex for as long as it uses the returned pointer. Handles 0 and -1,
// numbers beyond the table and closed slots give null.
Search* Lookup(SearchHandle handle) {
  if (handle < 1 || static_cast<size_t>(handle) > kv::image::kMaxOpenSearches) return nullptr;
  Search* search = &searches[handle - 1];
  return search->open ? search : nullptr;
}

}  // namespace

extern "C" {

KV_EXPORT SearchHandle wxFindFirstFile(const char16_t* pattern, WxFindData* found) {
  return kv::image::Guarded<SearchHandle>(-1, [&] { return StartSearch(pattern, found); });
}

// Returns 0 at the end of the list but leaves the search open; only wxFindClose frees the slot.
KV_EXPORT int32_t wxFindNextFile(SearchHandle handle, WxFindData* found) {
  std::lock_guard<std::mutex> lock(searchMutex);
  Search* search = Lookup(handle);
  if (!search || !found || search->next >= search->entries.size()) return 0;
  Fill(search->entries[search->next++], found);
  return 1;
}

KV_EXPORT int32_t wxFindClose(SearchHandle handle) {
  std::lock_guard<std::mutex> lock(searchMutex);
  Search* search = Lookup(handle);
  if (!search) return 0;
  search->open = false;
  search->entries.clear();
  // The slots are static, and clear() alone would keep the list's memory.
  search->entries.shrink_to_fit();
  search->next = 0;
  return 1;
}

}  // extern "C"
