#include "image/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "image/codepage.h"
#include "image/debug.h"
#include "image/fd.h"
#include "image/limits.h"
#include "image/metadata.h"
#include "image/ntfs.h"
#include "image/modules.h"

namespace kv::image {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> openat2Missing{false};

int OpenAt2(int rootFd, const char* relative, int flags, unsigned mode) {
  if (!openat2Missing) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, rootFd, relative, &how, sizeof(how));
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    openat2Missing = true;
  }
  // Without openat2: walk component by component and refuse every symbolic
  // link, which can never lead out of the root.
  std::string rest(relative);
  int current = dup(rootFd);
  if (current < 0) return -1;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    bool last = slash == std::string::npos;
    std::string part = rest.substr(start, last ? std::string::npos : slash - start);
    int next;
    if (part == "..") {
      errno = EXDEV;
      next = -1;
    } else if (part.empty() || part == ".") {
      next = last ? openat(current, ".", flags | O_CLOEXEC, mode) : dup(current);
    } else if (last) {
      next = openat(current, part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } else {
      next = openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Here a link is refused as one that might lead out, not as a loop.
    if (next < 0 && errno == ELOOP) errno = EXDEV;
    int saved = errno;
    close(current);
    errno = saved;
    if (next < 0 || last) return next;
    current = next;
    start = slash + 1;
  }
}

// The exact names given, opened in one confined lookup from the drive folder:
// nothing may climb above it and no symbolic link may be on the way (a path
// through a link takes the walk, which follows the links that stay inside).
// -1 when a name is missing, differs from the disk's in case or form, or is
// a link; the walk then decides.
int OpenExact(int rootFd, const char* relative, int flags) {
  if (openat2Missing) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, rootFd, relative, &how, sizeof(how));
  if (fd < 0 && errno == ENOSYS) openat2Missing = true;
  return static_cast<int>(fd);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDeviceName(std::string_view component, const CodePage& codePage) {
  // A device name begins with A, C, L, N or P: in a single-byte code page,
  // which upper-cases letter by letter, most names are told apart by their
  // first letter alone.
  const bool singleByte = codePage.singleByte();
  if (singleByte) {
    if (component.empty()) return false;
    switch (codePage.upper(component[0])) {
      case 'A': case 'C': case 'L': case 'N': case 'P': break;
      default: return false;
    }
  }
  // "NUL", "nul.txt", "COM1 .log": the part before the first dot, without
  // trailing spaces, names a device on every Windows version.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // It is 3, 4, 6 or 7 letters long.
  char upper[8];
  std::string converted;
  std::string_view name;
  if (singleByte) {
    if (base.size() < 3 || base.size() == 5 || base.size() >= sizeof upper) return false;
    for (size_t i = 0; i < base.size(); ++i) upper[i] = codePage.upper(base[i]);
    name = std::string_view(upper, base.size());
  } else {
    converted = codePage.upper(base);
    name = converted;
  }
  switch (name.size()) {
    case 3:
      return name == "CON" || name == "PRN" || name == "AUX" || name == "NUL";
    case 4:
      return (name.substr(0, 3) == "COM" || name.substr(0, 3) == "LPT") && name[3] >= '1' && name[3] <= '9';
    case 6:
      return name == "CONIN$" || name == "CLOCK$";
    case 7:
      return name == "CONOUT$";
    default:
      return false;
  }
}

bool HasInvalidCharacter(std::string_view component) {
  for (char c : component) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*')
      return true;
  }
  return false;
}

bool InvalidUnit(char16_t unit) {
  return unit < 0x20 || unit == u'<' || unit == u'>' || unit == u':' || unit == u'"' || unit == u'|' ||
         unit == u'?' || unit == u'*';
}

// The raw names between separators; false when one holds a character no
// Windows name may hold. A multi-byte code page is split on its characters,
// not its bytes: a trail byte of Shift-JIS may be 0x5C ('\') or 0x7C ('|').
bool SplitComponents(const CodePage& codePage, std::string_view rest, std::vector<std::string>& parts) {
  if (codePage.singleByte()) {
    size_t start = 0;
    while (start <= rest.size()) {
      size_t end = start;
      while (end < rest.size() && !IsSeparator(rest[end])) ++end;
      parts.emplace_back(rest.substr(start, end - start));
      if (HasInvalidCharacter(parts.back())) return false;
      start = end + 1;
    }
    return true;
  }
  std::u16string wide;
  if (!codePage.toUtf16(rest, wide)) return false;
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = start;
    while (end < wide.size() && wide[end] != u'\\' && wide[end] != u'/') ++end;
    std::u16string_view part(wide.data() + start, end - start);
    for (char16_t unit : part)
      if (InvalidUnit(unit)) return false;
    parts.push_back(codePage.fromUtf16(part));
    start = end + 1;
  }
  return true;
}

// A missing file is an answer, not a refusal: the others go to the debug
// channel too, so a user sees which path was refused and why.
PathStatus Fail(PathStatus status, std::string* error, std::string_view path, const char* why) {
  bool refusal = status != PathStatus::kNotFound && status != PathStatus::kPathNotFound;
  if (!error && !(refusal && DebugEnabled())) return status;
  std::string reason = std::string(path) + ": " + why;
  if (refusal) DebugReason(reason);
  if (error) *error = std::move(reason);
  return status;
}

bool ShortNameCharacter(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// NAME and EXT of a long name that is not 8.3-shaped: upper case, spaces and
// surplus dots dropped, characters outside the short-name set as '_'.
void ShortNameBasis(const CodePage& codePage, std::string_view name, std::string& base, std::string& ext) {
  std::string upper = codePage.upper(name);
  size_t first = upper.find_first_not_of('.');
  upper = first == std::string::npos ? std::string() : upper.substr(first);
  size_t dot = upper.rfind('.');
  std::string rawBase = dot == std::string::npos ? upper : upper.substr(0, dot);
  std::string rawExt = dot == std::string::npos ? std::string() : upper.substr(dot + 1);
  auto clean = [](const std::string& in, size_t limit) {
    std::string out;
    for (char c : in) {
      if (out.size() == limit) break;
      if (c == ' ' || c == '.') continue;
      out.push_back(ShortNameCharacter(static_cast<unsigned char>(c)) ? c : '_');
    }
    return out;
  };
  base = clean(rawBase, 6);
  ext = clean(rawExt, 3);
  if (base.empty()) base = "_";
}

// The key of a path below the drive root from its ANSI components.
std::string KeyOf(const CodePage& codePage, const std::vector<std::string>& ansiComponents) {
  std::string ansi;
  // GCC 12 at -O3 sees an overlap inside std::string's insert that
  // cannot happen: its false -Wrestrict, silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  for (const auto& component : ansiComponents) ansi += "\\" + codePage.upper(component);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  std::string key;
  if (!codePage.toUtf8(ansi, key)) key = ansi;
  return key;
}

std::string ReadableAnsi(const CodePage& codePage, const std::string& hostName) {
  std::u16string wide;
  if (!Utf8ToUtf16(hostName, wide)) {
    // A host name that is not UTF-8 at all: shown with '?' for every odd byte.
    std::string out;
    for (char c : hostName) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    return out;
  }
  return codePage.fromUtf16(wide);
}

}  // namespace

PathStatus ResolveHostPath(std::string_view path, ResolvedPath& out, std::string* error) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path normal = fs::path(text).lexically_normal();
  for (const fs::path& folder : AllowedHostDirectories()) {
    fs::path relative = normal.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") continue;
    out = ResolvedPath{};
    out.host = true;
    out.root = folder;
    out.relative = relative == "." ? std::string() : relative.string();
    out.windowsPath = normal.string();
    if (fs::path snapshot = SignatureSnapshotFor(normal.parent_path(), normal.filename().string());
        !snapshot.empty()) {
      out.root = snapshot.parent_path();
      out.relative = snapshot.filename().string();
    }
    struct stat st;
    if (stat(out.hostPath().c_str(), &st) != 0) return Fail(PathStatus::kNotFound, error, path, "no such file");
    out.exists = true;
    out.directory = S_ISDIR(st.st_mode);
    return PathStatus::kOk;
  }
  return Fail(PathStatus::kRefused, error, path,
              "host paths are allowed only in the engine's folder and the host executable's folder");
}

std::string ResolvedPath::leaf() const {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::string ResolvedPath::parentRelative() const {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

bool KeepRegularOrFolder(int& fd) {
  struct stat st;
  if (fd < 0) return false;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return true;
  close(fd);
  fd = -1;
  errno = EACCES;
  return false;
}

int OpenBeneath(Image& image, const ResolvedPath& path, const std::string& relative, int flags, unsigned mode) {
  if (path.host) {
    ResolvedPath below = path;
    below.relative = relative;
    return OpenHostFile(below, flags);
  }
  int root = image.driveFolder(path.drive);
  if (root < 0) return -1;
  int fd = OpenAt2(root, relative.empty() ? "." : relative.c_str(), flags, mode);
  if (fd >= 0 && !(flags & O_PATH)) KeepRegularOrFolder(fd);
  return fd;
}

int OpenHostFile(const ResolvedPath& path, int flags) {
  if (!path.host || (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))) {
    errno = EACCES;  // the host's own folders are only ever read
    return -1;
  }
  fs::path full = path.relative.empty() ? path.root : path.root / path.relative;
  int fd = open(full.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && !(flags & O_PATH)) KeepRegularOrFolder(fd);
  return fd;
}

bool IsShortNameShaped(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  size_t dot = name.find('.');
  if (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  for (char c : base)
    if (!ShortNameCharacter(static_cast<unsigned char>(c))) return false;
  for (char c : ext)
    if (!ShortNameCharacter(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string> ShortNamesOf(const CodePage& codePage, const std::vector<std::string>& names,
                                      const std::vector<std::string>& explicitNames) {
  std::vector<std::string> shortNames(names.size());
  std::set<std::string> taken;
  // Groups of the names that need a generated name, by NAME and EXT.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < explicitNames.size() && !explicitNames[i].empty()) {
      shortNames[i] = explicitNames[i];
    } else if (IsShortNameShaped(names[i])) {
      shortNames[i] = names[i];
    } else {
      std::string base, ext;
      ShortNameBasis(codePage, names[i], base, ext);
      groups[{base, ext}].push_back(i);
      continue;
    }
    taken.insert(codePage.upper(shortNames[i]));
  }
  for (auto& [basis, members] : groups) {
    std::sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      std::string ua = codePage.upper(names[a]), ub = codePage.upper(names[b]);
      return ua != ub ? ua < ub : names[a] < names[b];
    });
    int tail = 1;
    for (size_t member : members) {
      for (; tail <= kMaxShortNameTail; ++tail) {
        std::string digits = std::to_string(tail);
        std::string candidate = basis.first.substr(0, std::min<size_t>(basis.first.size(), 7 - digits.size())) +
                                "~" + digits + (basis.second.empty() ? "" : "." + basis.second);
        if (taken.insert(candidate).second) {
          shortNames[member] = candidate;
          break;
        }
      }
      ++tail;
    }
  }
  return shortNames;
}

std::vector<FolderEntry> ListFolderEntries(Image& image, int folderFd, char drive, const std::string& folderKey,
                                           bool withShortNames) {
  const CodePage& codePage = CodePage::For(image.profile().ansiCodePage);
  std::vector<FolderEntry> entries;
  int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return entries;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (entries.size() >= kMaxDirectoryScan) break;
    FolderEntry folderEntry;
    folderEntry.hostName = std::string(name);
    folderEntry.ansiName = ReadableAnsi(codePage, folderEntry.hostName);
    entries.push_back(std::move(folderEntry));
  }
  closedir(dir);
  // Sorted so that every listing, and every choice between names equal but
  // for case, comes out the same.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.hostName < b.hostName; });
  if (withShortNames) AddShortNames(image, entries, folderFd, drive, folderKey);
  return entries;
}

void AddShortNames(Image& image, std::vector<FolderEntry>& entries, int folderFd, char drive,
                   const std::string& folderKey) {
  const CodePage& codePage = CodePage::For(image.profile().ansiCodePage);
  std::vector<std::string> names, explicitNames(entries.size());
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(entry.ansiName);
  if (image.ntfsDrive(drive)) {
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string own = NtfsShortName(folderFd, entries[i].hostName), ansiShort;
      if (!own.empty()) explicitNames[i] = codePage.fromUtf8(own, ansiShort) ? ansiShort : own;
    }
  } else if (Metadata* metadata = image.metadata()) {
    auto recorded = metadata->shortNamesIn(drive, folderKey);
    if (!recorded.empty()) {
      std::map<std::string, std::string> byKey;
      for (auto& [shortName, key] : recorded) byKey[key] = shortName;
      for (size_t i = 0; i < entries.size(); ++i) {
        std::string key = KeyOf(codePage, {entries[i].ansiName});
        auto it = byKey.find(folderKey + key);
        if (it != byKey.end()) {
          std::string ansiShort;
          explicitNames[i] = codePage.fromUtf8(it->second, ansiShort) ? ansiShort : it->second;
        }
      }
    }
  }
  std::vector<std::string> shortNames = ShortNamesOf(codePage, names, explicitNames);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].shortName = std::move(shortNames[i]);
}

namespace {

// ResolvePath; with opened, an existing path found under the exact names
// given is also opened with openFlags, in the same lookup (*opened = -1
// when it was resolved otherwise).
PathStatus ResolveWith(Image& image, std::string_view path, Resolve mode, ResolvedPath& out, std::string* error,
                       int openFlags, int* opened, bool names = true, bool exactTried = false) {
  if (opened) *opened = -1;
  const Profile& profile = image.profile();
  const CodePage& codePage = CodePage::For(profile.ansiCodePage);
  if (path.empty()) return Fail(PathStatus::kInvalid, error, path, "empty path");
  if (path.size() > kMaxPathLength) return Fail(PathStatus::kInvalid, error, path.substr(0, 64), "path too long");
  if (path.find('\0') != std::string_view::npos) return Fail(PathStatus::kInvalid, error, "", "path with a zero byte");
  std::string_view rest = path;
  // The NT form of a drive path: \??\C:\x is C:\x. Everything else in that
  // namespace (\??\UNC\, \??\Device...) is refused below.
  if (rest.size() >= 6 && rest.substr(0, 4) == "\\??\\" && rest[5] == ':') rest.remove_prefix(4);
  if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1]))
    return Fail(PathStatus::kRefused, error, path, "UNC and device paths (\\\\server, \\\\?\\, \\\\.\\) are refused");
  if (rest.substr(0, 4) == "\\??\\") return Fail(PathStatus::kRefused, error, path, "NT device path refused");
  if (rest[0] == '/') return ResolveHostPath(rest, out, error);

  char drive;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    drive = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    rest.remove_prefix(2);
  } else if (IsSeparator(rest[0])) {
    // Root-relative: the drive of the Windows directory.
    drive = static_cast<char>(std::toupper(static_cast<unsigned char>(profile.windowsDirectory[0])));
  } else {
    return Fail(PathStatus::kInvalid, error, path, "relative path (give a full path such as C:\\dir\\file)");
  }
  const fs::path& root = image.driveRoot(drive);
  if (root.empty() && profile.otherDrives.find(drive) != std::string::npos)
    return Fail(PathStatus::kRefused, error, path,
                "the drive is another volume of this Windows system, not on this disk (only the system drive's "
                "tree is here; attach that volume to work on it)");
  if (root.empty()) return Fail(PathStatus::kPathNotFound, error, path, "the image has no such drive");

  // Split and normalise as Win32 does: '.' dropped, '..' stops at the drive
  // root, trailing dots and spaces of a name dropped.
  std::vector<std::string> parts;
  parts.reserve(8);
  if (!SplitComponents(codePage, rest, parts))
    return Fail(PathStatus::kInvalid, error, path, "invalid character in a name (< > : \" | ? * or control)");
  std::vector<std::string> components;
  components.reserve(parts.size());
  for (std::string& component : parts) {
    if (component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.pop_back();
    if (component.empty()) continue;
    if (component.size() > kMaxComponentLength) return Fail(PathStatus::kInvalid, error, path, "name too long");
    if (IsDeviceName(component, codePage)) return Fail(PathStatus::kRefused, error, path, "device names are refused");
    components.push_back(std::move(component));
    if (components.size() > kMaxPathComponents) return Fail(PathStatus::kInvalid, error, path, "path too deep");
  }

  out = ResolvedPath{};
  out.drive = drive;
  std::vector<std::string> actualAnsi;
  const int rootFd = image.driveFolder(drive);
  if (rootFd < 0) return Fail(PathStatus::kPathNotFound, error, path, "the drive folder cannot be opened");
  struct stat st {};

  // Most paths name every component exactly as it is on disk: then one
  // confined lookup finds what the walk below would, since the walk tries
  // the exact name first at every step.
  if (!components.empty() && !exactTried) {
    std::string relative;
    std::string utf8;
    bool plain = true;
    for (const std::string& component : components) {
      if (!codePage.toUtf8(component, utf8) || utf8.find('/') != std::string::npos) {
        plain = false;
        break;
      }
      if (!relative.empty()) relative += '/';
      relative += utf8;
    }
    if (plain) {
      Fd exact(OpenExact(rootFd, relative.c_str(), opened ? openFlags : O_PATH));
      if (exact.get() >= 0 && fstat(exact.get(), &st) == 0) {
        out.relative = std::move(relative);
        if (names) {
          out.root = root;
          out.windowsPath = std::string(1, drive) + ":";
          for (const std::string& component : components) out.windowsPath += "\\" + component;
          out.key = KeyOf(codePage, components);
        }
        out.exists = true;
        out.directory = S_ISDIR(st.st_mode);
        out.special = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
        // A device, FIFO or socket opened to read is closed before any read.
        if (opened && !out.special) {
          *opened = exact.release();
          if (S_ISREG(st.st_mode)) out.openedLength = static_cast<int64_t>(st.st_size);
        }
        return PathStatus::kOk;
      }
    }
  }

  out.root = root;
  out.windowsPath = std::string(1, drive) + ":";
  std::string folderKey;
  // Each step opens the next folder from the one before without following a
  // link (O_NOFOLLOW); only a symbolic link on the way costs a confined
  // lookup from the drive root, which refuses a link that leads out.
  Fd owned;
  int folder = rootFd;
  bool isLink = false;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& wanted = components[i];
    bool last = i + 1 == components.size();
    std::string hostName, actual;
    std::string wantedUtf8;
    bool convertible = codePage.toUtf8(wanted, wantedUtf8);
    if (convertible && fstatat(folder, wantedUtf8.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      hostName = wantedUtf8;
      actual = wanted;
    } else {
      std::vector<FolderEntry> entries = ListFolderEntries(image, folder, drive, folderKey, false);
      for (const auto& entry : entries)
        if (codePage.equalsNoCase(entry.ansiName, wanted)) {
          hostName = entry.hostName;
          actual = entry.ansiName;
          break;
        }
      if (hostName.empty() && IsShortNameShaped(wanted)) {
        AddShortNames(image, entries, folder, drive, folderKey);
        for (const auto& entry : entries)
          if (codePage.equalsNoCase(entry.shortName, wanted)) {
            hostName = entry.hostName;
            // A long name the code page cannot show is named by its short name.
            actual = entry.ansiName.find('?') == std::string::npos ? entry.ansiName : entry.shortName;
            break;
          }
      }
      if (!hostName.empty() && fstatat(folder, hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        hostName.clear();  // gone since the listing
    }
    if (hostName.empty()) {
      if (!last) return Fail(PathStatus::kPathNotFound, error, path, "a folder on the way does not exist");
      if (!convertible) return Fail(PathStatus::kInvalid, error, path, "a name is not text of the code page");
      // A new file keeps the case it is created with.
      out.relative += (out.relative.empty() ? "" : "/") + wantedUtf8;
      out.windowsPath += "\\" + wanted;
      actualAnsi.push_back(wanted);
      out.key = KeyOf(codePage, actualAnsi);
      out.exists = false;
      (void)mode;  // the caller decides whether a missing final name will do
      return Fail(PathStatus::kNotFound, error, path, "no such file");
    }
    out.relative += (out.relative.empty() ? "" : "/") + hostName;
    out.windowsPath += "\\" + actual;
    actualAnsi.push_back(actual);
    folderKey = KeyOf(codePage, actualAnsi);
    isLink = S_ISLNK(st.st_mode);
    if (last) break;
    int next;
    if (isLink) {
      next = OpenAt2(rootFd, out.relative.c_str(), O_PATH | O_DIRECTORY, 0);
      if (next < 0 && errno == ELOOP)
        return Fail(PathStatus::kLinkLoop, error, path, "symbolic links in the image lead round in a loop");
      if (next < 0 && errno == EXDEV)
        return Fail(PathStatus::kRefused, error, path, "a symbolic link leads out of the image");
    } else if (S_ISDIR(st.st_mode)) {
      next = openat(folder, hostName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      next = -1;
    }
    if (next < 0) return Fail(PathStatus::kPathNotFound, error, path, "a folder on the way does not exist");
    owned.reset(next);
    folder = next;
  }
  out.key = folderKey;
  if (components.empty()) {
    out.windowsPath += "\\";
    if (fstat(rootFd, &st) != 0) return Fail(PathStatus::kNotFound, error, path, "cannot examine the drive");
  } else if (isLink) {
    Fd target(OpenAt2(rootFd, out.relative.c_str(), O_PATH, 0));
    if (target.get() < 0) {
      if (errno == ELOOP)
        return Fail(PathStatus::kLinkLoop, error, path, "symbolic links in the image lead round in a loop");
      if (errno == EXDEV)
        return Fail(PathStatus::kRefused, error, path, "a symbolic link leads out of the image");
      out.exists = false;
      return Fail(PathStatus::kNotFound, error, path, "no such file (dangling link)");
    }
    if (fstat(target.get(), &st) != 0) return Fail(PathStatus::kNotFound, error, path, "cannot examine the file");
  }
  out.exists = true;
  out.directory = S_ISDIR(st.st_mode);
  out.special = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
  return PathStatus::kOk;
}

enum class PlainOpen { kNotPlain, kMissed, kOpened };

// 1 for a byte a plain name may hold, 2 for a separator, 0 for the rest.
constexpr std::array<uint8_t, 256> kPlainBytes = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0x20; c < 0x7F; ++c) kinds[c] = 1;
  for (unsigned char c : std::string_view("<>:\"|?*")) kinds[c] = 0;
  kinds['\\'] = kinds['/'] = 2;
  return kinds;
}();

// The exact-name lookup of a drive path whose names need no normalising
// (printable ASCII; no ".", "..", trailing dot or space, device name) in a
// code page where such text is the same bytes in UTF-8: the names are then
// the host names, joined in place without a string per name. kNotPlain
// leaves the path to the full lookup, kMissed tells it the exact lookup
// found nothing; kOpened fills found. With seenRegular the open is taken as
// the regular file the caller saw, unexamined.
PlainOpen OpenPlainExisting(Image& image, std::string_view path, int flags, FoundFile& found, int& fd,
                            bool seenRegular) {
  const CodePage& codePage = CodePage::For(image.profile().ansiCodePage);
  if (!codePage.asciiSame() || path.size() < 3 || path.size() > kMaxPathLength || path[1] != ':')
    return PlainOpen::kNotPlain;
  const char letter = static_cast<char>(path[0] & ~0x20);
  if (letter < 'A' || letter > 'Z') return PlainOpen::kNotPlain;
  // A drive the image lacks has no folder either.
  const int rootFd = image.driveFolder(letter);
  if (rootFd < 0) return PlainOpen::kNotPlain;
  char relative[kMaxPathLength + 1];
  size_t length = 0;
  size_t count = 0;
  for (size_t start = 2; start < path.size();) {
    size_t end = start;
    // One test a byte inside a name; what stops the name is a separator or
    // a byte no plain name holds.
    while (end < path.size() && kPlainBytes[static_cast<unsigned char>(path[end])] == 1) ++end;
    if (end < path.size() && kPlainBytes[static_cast<unsigned char>(path[end])] == 0) return PlainOpen::kNotPlain;
    const std::string_view name(path.data() + start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name.size() > kMaxComponentLength || name.back() == '.' || name.back() == ' ' ||
        IsDeviceName(name, codePage) || ++count > kMaxPathComponents)
      return PlainOpen::kNotPlain;
    if (length > 0) relative[length++] = '/';
    std::memcpy(relative + length, name.data(), name.size());
    length += name.size();
  }
  if (count == 0) return PlainOpen::kNotPlain;
  relative[length] = '\0';
  Fd exact(OpenExact(rootFd, relative, flags));
  if (seenRegular) {
    if (exact.get() < 0) return PlainOpen::kMissed;
    found.drive = letter;
    fd = exact.release();
    return PlainOpen::kOpened;
  }
  // The attributes the open has just brought in are enough: a file's type
  // never changes, and the length is read as of the open. On a FUSE or
  // network volume this saves a round trip to the file system per file.
  struct statx st;
  if (exact.get() < 0 || statx(exact.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &st) != 0)
    return PlainOpen::kMissed;
  found.drive = letter;
  found.directory = S_ISDIR(st.stx_mode);
  found.special = !S_ISDIR(st.stx_mode) && !S_ISREG(st.stx_mode);
  found.length = S_ISREG(st.stx_mode) ? static_cast<int64_t>(st.stx_size) : -1;
  // A device, FIFO or socket opened to read is closed before any read.
  if (!found.special) fd = exact.release();
  return PlainOpen::kOpened;
}

}  // namespace

PathStatus ResolvePath(Image& image, std::string_view path, Resolve mode, ResolvedPath& out, std::string* error) {
  return ResolveWith(image, path, mode, out, error, 0, nullptr);
}

namespace {

// The full lookup, and the open when it did not open the file itself.
PathStatus ResolveAndOpenByWalk(Image& image, std::string_view path, int flags, ResolvedPath& out, int& fd,
                                std::string* error, bool names, bool exactTried) {
  PathStatus status = ResolveWith(image, path, Resolve::kExisting, out, error, flags, &fd, names, exactTried);
  if (status == PathStatus::kOk && fd < 0) {
    if (out.special && !(flags & O_PATH)) errno = EACCES;
    else fd = OpenBeneath(image, out, out.relative, flags);
  }
  return status;
}

}  // namespace

PathStatus ResolveAndOpen(Image& image, std::string_view path, int flags, ResolvedPath& out, int& fd,
                          std::string* error) {
  return ResolveAndOpenByWalk(image, path, flags, out, fd, error, true, false);
}

PathStatus OpenToRead(Image& image, std::string_view path, int flags, int& fd, FoundFile& found,
                      bool seenRegular) {
  fd = -1;
  found = FoundFile{};
  PlainOpen plain = OpenPlainExisting(image, path, flags, found, fd, seenRegular);
  if (plain == PlainOpen::kOpened) {
    if (found.special) errno = EACCES;
    return PathStatus::kOk;
  }
  ResolvedPath resolved;
  PathStatus status =
      ResolveAndOpenByWalk(image, path, flags, resolved, fd, nullptr, false, plain == PlainOpen::kMissed);
  found.drive = resolved.drive;
  found.directory = resolved.directory;
  found.special = resolved.special;
  found.length = resolved.openedLength;
  return status;
}

namespace {

// Rewrites each component of an existing path in its short or long form.
PathStatus PathForm(Image& image, std::string_view path, bool shortForm, std::string& result) {
  ResolvedPath resolved;
  PathStatus status = ResolvePath(image, path, Resolve::kExisting, resolved);
  if (status != PathStatus::kOk) return status;
  if (resolved.host || !shortForm) {
    result = resolved.windowsPath;
    return PathStatus::kOk;
  }
  const CodePage& codePage = CodePage::For(image.profile().ansiCodePage);
  result = std::string(1, resolved.drive) + ":";
  if (resolved.relative.empty()) result += "\\";
  std::string relative, folderKey;
  std::vector<std::string> ansiSoFar;
  size_t start = 0;
  while (start < resolved.relative.size()) {
    size_t slash = resolved.relative.find('/', start);
    std::string hostName = resolved.relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? resolved.relative.size() : slash + 1;
    Fd folder(OpenBeneath(image, resolved, relative, O_PATH | O_DIRECTORY));
    if (folder.get() < 0) return PathStatus::kRefused;
    std::string shortName, ansiName;
    for (const auto& entry : ListFolderEntries(image, folder.get(), resolved.drive, folderKey))
      if (entry.hostName == hostName) {
        shortName = entry.shortName;
        ansiName = entry.ansiName;
        break;
      }
    if (shortName.empty()) return PathStatus::kNotFound;
    result += "\\" + shortName;
    relative += (relative.empty() ? "" : "/") + hostName;
    ansiSoFar.push_back(ansiName);
    folderKey = KeyOf(codePage, ansiSoFar);
  }
  return PathStatus::kOk;
}

}  // namespace

PathStatus ShortPathName(Image& image, std::string_view path, std::string& out) {
  return PathForm(image, path, true, out);
}

PathStatus LongPathName(Image& image, std::string_view path, std::string& out) {
  return PathForm(image, path, false, out);
}

}  // namespace kv::image
