// A Windows tree through a state folder: the hives found and mirrored into
// the working registry, the profile read from them, changes written back.
#include "image/windows_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <strings.h>

#include <toml++/toml.h>

#include "image/change_lock.h"
#include "image/codepage.h"
#include "image/debug.h"
#include "image/fd.h"
#include "image/image.h"
#include "image/ntfs.h"
#include "registry/hive.h"
#include "registry/store.h"

namespace kv::image {

namespace fs = std::filesystem;

namespace {

using kv::reg::KeyPath;
using kv::reg::TreeEntry;
using kv::reg::Value;
using kv::reg::kStagedHiveSuffix;

// The registry's own type numbers. The typed lookups of HiveTree compare against them, and a value
// of another type counts as absent.
constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegDword = 4, kRegMultiSz = 7;
// windows.toml is written by us; one far larger is not ours.
constexpr int64_t kMaxStateFileSize = 1 << 20;

// Empty parts are dropped, so leading, trailing and doubled separators vanish: "\Users\\Ann\"
// gives Users and Ann. An empty text gives an empty list, which OpenFolderPath takes as the root
// folder itself and a hive's skip as nothing to skip.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Puts the parts together without a leading or trailing separator. Split undoes it as long as no
// part is empty or holds the separator itself.
std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// The entry of `folder` named `name`: the exact name first, else one equal
// without regard to case, as Windows finds it. "" when there is none.
std::string FindEntry(int folder, const std::string& name) {
  struct stat st;
  // An exact hit saves the listing and settles which entry is meant when a case-sensitive folder
  // holds two that differ only in case. A link is found by its name too, since it is not followed
  // here; it is up to the caller's open to refuse it.
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  // The callers hold O_PATH descriptors, which cannot be listed, so the folder is opened again for
  // reading through ".". Once fdopendir succeeds the stream owns this descriptor and closedir
  // closes it; only when it fails is it closed by hand.
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return "";
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return "";
  }
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (kv::reg::SameName(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Opens the folder at `components` below `root` (O_PATH), each found as
// Windows finds it and none a link; actual gets the names as stored. -1 when
// one is missing or not a real folder.
int OpenFolderPath(int root, const std::vector<std::string>& components, std::vector<std::string>* actual = nullptr) {
  // Works on a duplicate because each step closes the folder it leaves, and the caller's root must
  // stay open. With no components the duplicate itself is returned, so the caller owns and closes
  // the result in every case.
  int current = fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (const auto& component : components) {
    if (current < 0) return -1;
    // The components can come from registry text, so "." and ".." are treated as missing: a path
    // can only go downwards from root. Without this a profile path could step out of the tree.
    std::string name = component == "." || component == ".." ? "" : FindEntry(current, component);
    int next = name.empty() ? -1 : openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(current);
    current = next;
    // The name is added even when the open just failed, so actual is complete only when a
    // descriptor is returned. Callers check the result before they use it.
    if (actual && !name.empty()) actual->push_back(name);
  }
  return current;
}

// configFolder starts with the Windows folder as well, so for a usual tree it is Windows,
// System32, config, and windowsFolder repeats its first name. Discover takes the system folder's
// stored name from configFolder[1].
struct Config {
  std::vector<std::string> windowsFolder;  // actual names, as "Windows"
  std::vector<std::string> configFolder;   // actual names of Windows/System32/config
};

std::optional<Config> FindConfig(int root) {
  // Windows is tried before WINNT, each with a fresh list, since a failed try can leave some names
  // behind. A hit has all three names, which makes actual[0] valid.
  for (const char* windows : {"Windows", "WINNT"}) {
    std::vector<std::string> actual;
    kv::image::Fd config(OpenFolderPath(root, {windows, "System32", "config"}, &actual));
    if (config.get() >= 0) return Config{{actual[0]}, actual};
  }
  return std::nullopt;
}

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Size and modification time of a hive file; false when it is missing.
bool Fingerprint(int folder, const std::string& file, int64_t& size, int64_t& modified) {
  struct stat st;
  // A link is not followed and so fails the regular file test. On false, size and modified are
  // left as they were, so a caller that declared them without a value must look at the result
  // first.
  if (fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  modified = Nanoseconds(st.st_mtim);
  return true;
}

// Lookups in a hive's tree as read out.
class HiveTree {
 public:
  // A flat list with one entry for each key, its path given from the hive's root. Lookups scan the
  // list and hand out pointers into it, so it must not be changed while such a pointer is in use.
  std::vector<TreeEntry> entries;

  // The number of components is compared first, then each name without regard to case. "Select"
  // therefore matches an entry with exactly one component and never a deeper key of the same last
  // name.
  const TreeEntry* key(std::string_view path) const {
    std::vector<std::string> wanted = Split(path, '\\');
    for (const auto& entry : entries) {
      if (entry.relativePath.size() != wanted.size()) continue;
      bool same = true;
      for (size_t i = 0; same && i < wanted.size(); ++i) same = kv::reg::SameName(entry.relativePath[i], wanted[i]);
      if (same) return &entry;
    }
    return nullptr;
  }
  const Value* value(std::string_view path, std::string_view name) const {
    const TreeEntry* entry = key(path);
    if (!entry) return nullptr;
    for (const auto& value : entry->values)
      if (kv::reg::SameName(value.name, name)) return &value;
    return nullptr;
  }
  std::optional<std::string> text(std::string_view path, std::string_view name) const {
    const Value* v = value(path, name);
    // Both string types are accepted, and an expandable one comes back with its %variables% still
    // in it. Only ProfileImagePath is expanded afterwards, by ExpandSystemVariables.
    if (!v || (v->type != kRegSz && v->type != kRegExpandSz)) return std::nullopt;
    return kv::reg::ValueText(*v);
  }
  std::optional<uint32_t> dword(std::string_view path, std::string_view name) const {
    const Value* v = value(path, name);
    // The length is checked along with the type, because a hive can hold a DWORD value with fewer
    // than four bytes, and the copy below reads four.
    if (!v || v->type != kRegDword || v->data.size() < 4) return std::nullopt;
    uint32_t n;
    std::memcpy(&n, v->data.data(), 4);
    return n;
  }
  std::vector<std::string> multi(std::string_view path, std::string_view name) const {
    const Value* v = value(path, name);
    if (!v || v->type != kRegMultiSz) return {};
    return kv::reg::MultiStrings(v->data);
  }
  // Direct subkeys' names of a key.
  std::vector<std::string> subkeys(std::string_view path) const {
    // A direct subkey is one component longer than its parent and agrees with it in all the
    // parent's components. The ProfileList key has four, so entries of five that start with the
    // same four are listed, and their own subkeys with six are not. A missing parent gives an
    // empty list.
    std::vector<std::string> names;
    const TreeEntry* parent = key(path);
    if (!parent) return names;
    for (const auto& entry : entries) {
      if (entry.relativePath.size() != parent->relativePath.size() + 1) continue;
      bool under = true;
      for (size_t i = 0; under && i < parent->relativePath.size(); ++i)
        under = kv::reg::SameName(entry.relativePath[i], parent->relativePath[i]);
      if (under) names.push_back(entry.relativePath.back());
    }
    return names;
  }
};

// The two halves live for different times: the mount is kept in WindowsDisk and in windows.toml,
// while the tree is needed only until Mirror has put it into the store.
struct FoundHive {
  HiveMount mount;
  HiveTree tree;
};

bool ReadMount(int root, const fs::path& tree, FoundHive& hive, std::string& error) {
  kv::image::Fd folder(OpenFolderPath(root, Split(hive.mount.folder, '/')));
  if (folder.get() < 0) {
    error = hive.mount.shownPath(tree) + ": its folder cannot be opened (" + std::strerror(errno) + ")";
    return false;
  }
  // The fingerprint is taken before the hive is read. Were it taken afterwards, a hive replaced
  // during the read would be recorded with the new time next to the old contents, and
  // HivesUnchanged would never notice.
  if (!Fingerprint(folder.get(), hive.mount.file, hive.mount.size, hive.mount.modified)) {
    error = hive.mount.shownPath(tree) + ": not a regular file";
    return false;
  }
  // A dirty hive is still read; the reason is only recorded here, and ReadOnlyReason later turns
  // it into a refusal to change the tree.
  hive.mount.dirty = kv::reg::HiveDirtyReason(folder.get(), hive.mount.file);
  return kv::reg::ReadHive(folder.get(), hive.mount.file, hive.mount.shownPath(tree), Split(hive.mount.skip, '\\'),
                           hive.tree.entries, error);
}

// %SystemDrive% and %SystemRoot% in a profile path.
std::string ExpandSystemVariables(const std::string& text, const std::string& systemRoot) {
  struct Variable {
    const char* name;
    std::string value;
  };
  // The drive is the first two characters of systemRoot, "C:" of "C:\Windows", so
  // "%SystemDrive%\Users\Ann" becomes "C:\Users\Ann". The caller must pass a root that starts with
  // a drive letter and a colon.
  const Variable variables[] = {{"%SystemRoot%", systemRoot}, {"%windir%", systemRoot},
                                {"%SystemDrive%", systemRoot.substr(0, 2)}};
  std::string out;
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& v : variables) {
      size_t length = std::strlen(v.name);
      // Names match without regard to case, as Windows treats them. Scanning goes on behind the
      // replaced name, so inserted text is not expanded again, and an unknown %name% is copied as
      // it stands.
      if (text.size() - at >= length && strncasecmp(text.c_str() + at, v.name, length) == 0) {
        out += v.value;
        at += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

std::string CodePageError(uint32_t number) {
  return "the hives name ANSI code page " + std::to_string(number) + ", which this system cannot convert";
}

// What one pass over the tree yields. The hives are listed in the order they are to be restored,
// and installation stays empty when the SOFTWARE hive has neither an install date nor a product
// id.
struct Discovery {
  std::vector<FoundHive> hives;
  Profile profile;
  std::string installation;
};

// Finds and reads every hive of the tree and the profile they describe.
bool Discover(int root, const fs::path& tree, const std::string& wantedUser, Discovery& found, std::string& error) {
  std::optional<Config> config = FindConfig(root);
  if (!config) {
    error = tree.string() + ": not a Windows tree (no Windows\\System32\\config folder with the registry hives)";
    return false;
  }
  std::string configFolder = Join(config->configFolder, '/');
  kv::image::Fd configFd(OpenFolderPath(root, config->configFolder));
  struct Machine {
    const char* file;
    const char* key;
    bool required;
  };
  std::vector<FoundHive>& hives = found.hives;
  // SYSTEM and SOFTWARE must stay first, in this order, and required, because the profile is read
  // from the hives by position. An optional hive may be missing, but one that is there and cannot
  // be read fails the whole discovery.
  for (const Machine& m : {Machine{"SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", true},
                           Machine{"SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE", true},
                           Machine{"SAM", "HKEY_LOCAL_MACHINE\\SAM", false},
                           Machine{"SECURITY", "HKEY_LOCAL_MACHINE\\SECURITY", false},
                           Machine{"DEFAULT", "HKEY_USERS\\.DEFAULT", false}}) {
    std::string file = FindEntry(configFd.get(), m.file);
    if (file.empty()) {
      if (!m.required) continue;
      error = tree.string() + "/" + configFolder + ": no " + m.file + " hive; this is not a whole Windows tree";
      return false;
    }
    FoundHive hive;
    // The size and time of -1 are placeholders which ReadMount replaces. The folder and file carry
    // the names as stored on disk, so later opens hit the exact name at once.
    hive.mount = HiveMount{configFolder, file, m.key, "", "", -1, -1};
    if (!ReadMount(root, tree, hive, error)) return false;
    hives.push_back(std::move(hive));
  }
  const HiveTree& system = hives[0].tree;
  const HiveTree& software = hives[1].tree;

  Profile p;
  // Windows makes CurrentControlSet only while it runs, so a hive on disk has just the numbered
  // sets. Select\Current says which is in use: 1 gives ControlSet001. Without that value the first
  // set is assumed.
  std::string controlSet = "ControlSet001";
  if (auto current = system.dword("Select", "Current")) {
    char name[32];
    std::snprintf(name, sizeof name, "ControlSet%03u", *current);
    controlSet = name;
  }
  std::string control = controlSet + "\\Control";
  std::string currentVersion = "Microsoft\\Windows NT\\CurrentVersion";
  // 2 is the platform number of the NT family in the Windows version structures.
  p.platformId = 2;
  if (auto version = software.text(currentVersion, "CurrentVersion")) {
    // "6.1" splits into 6 and 1, and a version without a dot gets minor 0. This has to come before
    // the two DWORD values are looked up, since those replace the result when they are present.
    std::vector<std::string> parts = Split(*version, '.');
    if (!parts.empty()) p.majorVersion = static_cast<uint32_t>(std::strtoul(parts[0].c_str(), nullptr, 10));
    p.minorVersion = parts.size() > 1 ? static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 10)) : 0;
  }
  // Windows 10 and later keep "6.3" for old programs and the real numbers apart.
  if (auto major = software.dword(currentVersion, "CurrentMajorVersionNumber")) p.majorVersion = *major;
  if (auto minor = software.dword(currentVersion, "CurrentMinorVersionNumber")) p.minorVersion = *minor;
  // Two names are tried for the build, and buildNumber keeps its default when neither is there.
  // Text that does not start with a number gives 0 from strtoul.
  auto build = software.text(currentVersion, "CurrentBuildNumber");
  if (!build) build = software.text(currentVersion, "CurrentBuild");
  if (build) p.buildNumber = static_cast<uint32_t>(std::strtoul(build->c_str(), nullptr, 10));
  p.csdVersion = software.text(currentVersion, "CSDVersion").value_or("");
  // What tells one installation from another on the same mount point: set
  // by Setup, kept across renames of the computer and changes of the user.
  auto installDate = software.dword(currentVersion, "InstallDate");
  auto productId = software.text(currentVersion, "ProductId");
  if (installDate || productId)
    found.installation = "installed " + (installDate ? std::to_string(*installDate) : std::string("?")) +
                         ", product id " + productId.value_or("?");
  using kv::reg::FoldName;
  // A missing type counts as a workstation, as does any type that is not one of the two named
  // below. The numbers are those of the Windows version structures: 1 workstation, 2 domain
  // controller, 3 server.
  std::string productType = FoldName(system.text(control + "\\ProductOptions", "ProductType").value_or("WinNT"));
  p.productType = productType == FoldName("LanmanNT") ? 2 : productType == FoldName("ServerNT") ? 3 : 1;
  struct Suite {
    const char* name;
    uint16_t bit;
  };
  p.suiteMask = p.productType == 1 && p.majorVersion >= 5 && p.minorVersion >= 1 ? 0x100 : 0;
  bool personal = false;
  for (const auto& name : system.multi(control + "\\ProductOptions", "ProductSuite")) {
    for (const Suite& s : {Suite{"Small Business", 0x1}, Suite{"Enterprise", 0x2}, Suite{"BackOffice", 0x4},
                           Suite{"CommunicationServer", 0x8}, Suite{"Terminal Server", 0x10},
                           Suite{"Small Business(Restricted)", 0x20}, Suite{"EmbeddedNT", 0x40},
                           Suite{"DataCenter", 0x80}, Suite{"Personal", 0x200}, Suite{"Blade", 0x400}})
      if (kv::reg::SameName(name, s.name)) p.suiteMask |= s.bit;
    personal = personal || kv::reg::SameName(name, "Personal");
  }
  if (auto edition = software.text(currentVersion, "EditionID")) p.edition = *edition;
  else if (p.productType == 1) p.edition = personal ? "Home Edition" : "Professional";
  else p.edition = "Server";
  std::string architecture =
      FoldName(system.text(control + "\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE").value_or("x86"));
  // The PROCESSOR_ARCHITECTURE_* numbers of the Windows headers. x86 is 0, and any name not listed
  // here ends up as 0 too.
  p.processorArchitecture = architecture == FoldName("AMD64") ? 9 : architecture == FoldName("IA64") ? 6
                            : architecture == FoldName("ARM64") ? 12 : 0;
  if (auto acp = system.text(control + "\\Nls\\CodePage", "ACP")) {
    uint32_t number = static_cast<uint32_t>(std::strtoul(acp->c_str(), nullptr, 10));
    // CodePage::For can return a page with another number than the one asked for, which is how a
    // page that cannot be converted shows. Failing here keeps texts from being converted with the
    // wrong page later on.
    if (CodePage::For(number).number() != number) {
      error = hives[0].mount.shownPath(tree) + ": " + CodePageError(number);
      return false;
    }
    p.ansiCodePage = number;
  }
  std::string systemRoot = software.text(currentVersion, "SystemRoot").value_or("C:\\" + config->windowsFolder[0]);
  // Everything below relies on the form "X:\...": the letter names the system drive, and the first
  // two characters are what %SystemDrive% stands for. A root of any other form is replaced by C:
  // and the folder actually found in the tree.
  if (systemRoot.size() < 3 || systemRoot[1] != ':' || systemRoot[2] != '\\') systemRoot = "C:\\" + config->windowsFolder[0];
  while (systemRoot.size() > 3 && systemRoot.back() == '\\') systemRoot.pop_back();
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(systemRoot[0])));
  systemRoot[0] = letter;
  p.windowsDirectory = systemRoot;
  p.systemDirectory = systemRoot + "\\" + config->configFolder[1];
  p.drives = {{letter, tree.string()}};
  // The system drive is the tree; the other letters Windows gave out are on
  // volumes this disk does not hold, and are only named.
  if (const TreeEntry* mounted = system.key("MountedDevices")) {
    for (const auto& value : mounted->values) {
      // The drive letter values look like \DosDevices\D:, the twelve characters of the prefix, a
      // letter and a colon. Values of any other length, such as volume names, are passed over, and
      // the find on otherDrives keeps a letter from being listed twice.
      const std::string prefix = "\\DosDevices\\";
      if (value.name.size() != prefix.size() + 2 || !kv::reg::SameName(value.name.substr(0, prefix.size()), prefix) ||
          value.name.back() != ':')
        continue;
      char other = static_cast<char>(std::toupper(static_cast<unsigned char>(value.name[prefix.size()])));
      if (other >= 'A' && other <= 'Z' && other != letter && p.otherDrives.find(other) == std::string::npos)
        p.otherDrives += other;
    }
    std::sort(p.otherDrives.begin(), p.otherDrives.end());
  }
  if (auto programFiles = software.text("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"))
    p.programFilesDirectory = *programFiles;

  // The profiles: each user's hives where ProfileList says the profile is.
  struct UserProfile {
    std::string sid, name, windowsPath;
    int64_t used = 0;
  };
  std::vector<UserProfile> users;
  std::string profileList = currentVersion + "\\ProfileList";
  for (const auto& sid : software.subkeys(profileList)) {
    auto imagePath = software.text(profileList + "\\" + sid, "ProfileImagePath");
    if (!imagePath) continue;
    // Expansion must come before the drive test: "%SystemDrive%\Users\Ann" shows its letter only
    // once it has become "C:\Users\Ann". Cutting off the first two characters then leaves
    // \Users\Ann, which is looked up below the tree's root.
    std::string windowsPath = ExpandSystemVariables(*imagePath, systemRoot);
    if (windowsPath.size() < 3 || std::toupper(static_cast<unsigned char>(windowsPath[0])) != letter ||
        windowsPath[1] != ':')
      continue;  // a profile on another drive is not in this tree
    std::vector<std::string> actual;
    kv::image::Fd profileFolder(OpenFolderPath(root, Split(windowsPath.substr(2), '\\'), &actual));
    if (profileFolder.get() < 0) continue;
    std::string ntuser = FindEntry(profileFolder.get(), "NTUSER.DAT");
    int64_t size, modified;
    // A listed profile whose folder or NTUSER.DAT is missing is passed over and not treated as an
    // error, since ProfileList can name profiles that are gone. The hive's modification time
    // serves as the time of last use when a user is picked below.
    if (ntuser.empty() || !Fingerprint(profileFolder.get(), ntuser, size, modified)) continue;
    std::vector<std::string> parts = Split(windowsPath, '\\');
    // The user's name is the last part of the profile path, "Ann" for C:\Users\Ann, which need not
    // be the account name. It is what a wanted user is compared with, next to the sid.
    users.push_back(UserProfile{sid, parts.empty() ? sid : parts.back(), windowsPath, modified});
    std::string keyText = "HKEY_USERS\\" + sid;
    FoundHive user;
    user.mount = HiveMount{Join(actual, '/'), ntuser, keyText, "", "", -1, -1};
    bool withClasses = false;
    // UsrClass.dat, where the profile keeps its own classes.
    for (const char* classes : {"AppData\\Local\\Microsoft\\Windows", "Local Settings\\Application Data\\Microsoft\\Windows"}) {
      std::vector<std::string> classesActual;
      kv::image::Fd classesFolder(OpenFolderPath(profileFolder.get(), Split(classes, '\\'), &classesActual));
      std::string usrClass = classesFolder.get() >= 0 ? FindEntry(classesFolder.get(), "UsrClass.dat") : "";
      if (usrClass.empty()) continue;
      std::vector<std::string> folder = actual;
      folder.insert(folder.end(), classesActual.begin(), classesActual.end());
      // skip has to be set before ReadMount reads the user's hive, as it is passed on to ReadHive.
      // It leaves Software\Classes to the UsrClass hive mounted at that very key, so that no key
      // is served by two hives.
      user.mount.skip = "Software\\Classes";
      FoundHive classesHive;
      classesHive.mount = HiveMount{Join(folder, '/'), usrClass, keyText + "\\Software\\Classes", "", "", -1, -1};
      if (!ReadMount(root, tree, user, error) || !ReadMount(root, tree, classesHive, error)) return false;
      // The user's hive goes in ahead of its classes hive because Mirror restores in list order,
      // and the second one is mounted below a key of the first.
      hives.push_back(std::move(user));
      hives.push_back(std::move(classesHive));
      withClasses = true;
      break;
    }
    if (!withClasses) {
      if (!ReadMount(root, tree, user, error)) return false;
      hives.push_back(std::move(user));
    }
  }
  const UserProfile* chosen = nullptr;
  if (!wantedUser.empty()) {
    std::string names;
    for (const auto& u : users) {
      // The sid or the folder name will do. If two profiles share a folder name the later one is
      // taken, so the sid is the way to name one exactly. The names are gathered in the same pass
      // for the error message.
      if (kv::reg::SameName(u.sid, wantedUser) || kv::reg::SameName(u.name, wantedUser)) chosen = &u;
      names += (names.empty() ? "" : ", ") + u.name + " (" + u.sid + ")";
    }
    if (!chosen) {
      error = tree.string() + ": no profile of user '" + wantedUser + "' (the profiles are: " +
              (names.empty() ? "none" : names) + ")";
      return false;
    }
  } else {
    // The most recently used; a real user before the service accounts.
    for (const auto& u : users) {
      // Accounts made on a machine or in a domain have sids starting S-1-5-21-; the built-in
      // service accounts, such as S-1-5-18, do not. With S-1-5-18 used at 900 and two real users
      // at 100 and 300, the one at 300 is chosen: kind decides first, then time.
      bool real = u.sid.rfind("S-1-5-21-", 0) == 0;
      bool chosenReal = chosen && chosen->sid.rfind("S-1-5-21-", 0) == 0;
      if (!chosen || (real && !chosenReal) || (real == chosenReal && u.used > chosen->used)) chosen = &u;
    }
  }
  if (chosen) {
    p.userName = chosen->name;
    p.userSid = chosen->sid;
    p.userProfileDirectory = chosen->windowsPath;
  } else {
    // Without a usable profile the current user becomes the .DEFAULT key of HKEY_USERS, where the
    // DEFAULT hive is mounted if the tree has one.
    p.userName = "Default";
    p.userSid = ".DEFAULT";
  }
  found.profile = std::move(p);
  return true;
}

// windows.toml: the tree, the user asked for, the hives and their state.
bool WriteState(const WindowsDisk& disk, std::string& error) {
  toml::array hives;
  for (const auto& h : disk.hives) {
    hives.push_back(toml::table{{"folder", h.folder}, {"file", h.file}, {"key", h.key}, {"skip", h.skip},
                                {"size", h.size}, {"modified", h.modified}});
  }
  toml::table windows{{"tree", disk.tree.string()}, {"user", disk.user}, {"synced", disk.synced}};
  // The optional texts are left out when empty, and ReadState turns a missing entry back into an
  // empty string, so nothing is lost on the way.
  if (!disk.unwritten.empty()) windows.insert("unwritten", disk.unwritten);
  if (!disk.volume.empty()) windows.insert("volume", disk.volume);
  if (!disk.installation.empty()) windows.insert("installation", disk.installation);
  toml::table root{{"windows", windows}, {"hive", hives}};
  std::ostringstream text;
  text << "# Kelvorn state of a Windows tree\n" << root << "\n";
  std::string content = text.str();
  kv::image::Fd folder(open(disk.state.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string staged = std::string(kWindowsStateFile) + ".new";
  // O_EXCL below refuses an existing file, so a staged file left by a run that was killed has to
  // go first. The result does not matter: if the file is still there, the open fails and is
  // reported.
  if (folder.get() >= 0) unlinkat(folder.get(), staged.c_str(), 0);
  kv::image::Fd out(folder.get() < 0 ? -1
                                     : openat(folder.get(), staged.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  size_t done = 0;
  while (out.get() >= 0 && done < content.size()) {
    ssize_t n = write(out.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The order is write, fsync, rename. The name windows.toml thus goes over from the complete old
  // file to the complete new one, and a crash in between cannot leave a half written state under
  // it.
  if (out.get() < 0 || done != content.size() || fsync(out.get()) != 0 ||
      renameat(folder.get(), staged.c_str(), folder.get(), kWindowsStateFile) != 0) {
    error = (disk.state / kWindowsStateFile).string() + ": cannot write the state file: " + std::strerror(errno);
    if (folder.get() >= 0) unlinkat(folder.get(), staged.c_str(), 0);
    return false;
  }
  // The rename is recorded in the folder, so the folder is flushed too, through a readable
  // descriptor because an O_PATH one cannot be flushed. A failure is not reported, as the new file
  // is already in place by then.
  kv::image::Fd listing(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() >= 0) fsync(listing.get());
  return true;
}

// The state file of an open state folder; false (error "") when there is none.
bool ReadState(int stateFolder, const fs::path& state, WindowsDisk& disk, std::string& error) {
  error.clear();
  // O_NONBLOCK keeps the open from hanging when a named pipe lies under this name, and O_NOFOLLOW
  // refuses a link. What was opened is then checked with fstat on the descriptor, so the file
  // checked is the file read.
  kv::image::Fd fd(openat(stateFolder, kWindowsStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0) {
    // Tells a folder without a state file from one whose state file cannot be opened. The empty
    // error matters: AttachWindowsDisk takes it as leave to set up a new state, while a message
    // stops it.
    struct stat link;
    if (fstatat(stateFolder, kWindowsStateFile, &link, AT_SYMLINK_NOFOLLOW) == 0)
      error = (state / kWindowsStateFile).string() + ": not a regular file (a link or another file is in its place)";
    return false;
  }
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStateFileSize) {
    error = (state / kWindowsStateFile).string() + ": not a state file of this program";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    error = (state / kWindowsStateFile).string() + ": cannot read the state file: " + std::strerror(errno);
    return false;
  }
  try {
    // Parse errors and the checks below leave through the one catch, which adds the path and the
    // way out. disk may be partly filled by then, so a caller must not use it after false.
    toml::table root = toml::parse(text, (state / kWindowsStateFile).string());
    disk.state = state;
    disk.tree = root["windows"]["tree"].value_or(std::string());
    disk.user = root["windows"]["user"].value_or(std::string());
    disk.synced = root["windows"]["synced"].value_or(false);
    disk.unwritten = root["windows"]["unwritten"].value_or(std::string());
    disk.volume = root["windows"]["volume"].value_or(std::string());
    disk.installation = root["windows"]["installation"].value_or(std::string());
    if (disk.tree.empty() || !disk.tree.is_absolute()) throw std::runtime_error("no tree named");
    disk.hives.clear();
    if (auto* hives = root["hive"].as_array()) {
      for (const auto& node : *hives) {
        const toml::table* h = node.as_table();
        if (!h) throw std::runtime_error("a hive entry that is no table");
        HiveMount mount;
        mount.folder = (*h)["folder"].value_or(std::string());
        mount.file = (*h)["file"].value_or(std::string());
        mount.key = (*h)["key"].value_or(std::string());
        mount.skip = (*h)["skip"].value_or(std::string());
        // No file has size -1, so an entry without its fingerprint never passes for unchanged.
        mount.size = (*h)["size"].value_or(int64_t{-1});
        mount.modified = (*h)["modified"].value_or(int64_t{-1});
        // The file name is used relative to its opened folder, so a slash in it would lead
        // elsewhere. The key is parsed here because UnwrittenChangesApply and WriteChangedHives
        // use the parse result without testing it again.
        if (mount.file.empty() || mount.file.find('/') != std::string::npos || !KeyPath::Parse(mount.key))
          throw std::runtime_error("a hive entry without a file name or key");
        disk.hives.push_back(std::move(mount));
      }
    }
  } catch (const std::exception& failure) {
    error = (state / kWindowsStateFile).string() + ": " + failure.what() +
            " (remove the state folder and attach the tree again)";
    return false;
  }
  return true;
}

// Why changes must not be made to the tree now; "" when they may.
std::string ReadOnlyReason(const WindowsDisk& disk, const std::vector<HiveMount>& hives) {
  // The mount is asked about before the hives, since repairing a hive would not help on a
  // read-only mount. A failing statvfs does not count as read-only. Of several dirty hives the
  // first in the list is named.
  struct statvfs fs;
  if (statvfs(disk.tree.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
    return disk.tree.string() + " is mounted read-only (mount it read-write to clean it)";
  for (const auto& h : hives)
    if (!h.dirty.empty())
      return h.shownPath(disk.tree) + ": " + h.dirty + "; the registry is opened read-only (boot Windows once, "
             "or repair the hive, before cleaning)";
  return "";
}

// Takes the working registry from the hives again.
bool Mirror(WindowsDisk& disk, int root, std::string& error) {
  // Everything is read from the hives before the store is opened, so a hive that cannot be read
  // leaves the earlier working copy as it was.
  Discovery found;
  if (!Discover(root, disk.tree, disk.user, found, error)) return false;
  // Another disk mounted where this one was: its journal and quarantine
  // would put this disk's files and values onto that one.
  if (!disk.installation.empty() && !found.installation.empty() && disk.installation != found.installation) {
    // Only two known and different texts are a clash. A state made without one, or a tree whose
    // SOFTWARE hive yields none, passes, and the text just found is then taken over.
    error = disk.tree.string() + ": holds another Windows installation (" + found.installation + ") than the one " +
            disk.state.string() + " was made for (" + disk.installation +
            "); its journal and quarantine belong to that one: give another --state for this disk";
    return false;
  }
  disk.installation = found.installation;
  auto store = kv::reg::Store::Open(disk.state / "registry.db", found.profile.userSid, error);
  if (!store) return false;
  bool stored = store->Transact(
      [&] {
        // Everything of an earlier copy goes (a profile since removed, keys
        // no hive holds); the marks beside the registry stay.
        for (auto rootKey : {kv::reg::Root::LocalMachine, kv::reg::Root::Users}) {
          // subkeyNames returns the names of the top keys, such as SOFTWARE or a user's sid, and
          // each is deleted with what is under it. Deleting by name from the store, and not by the
          // new hive list, is what removes a profile that has since gone.
          for (const auto& name : store->subkeyNames(KeyPath::Of(rootKey, "")))
            if (!store->deleteKey(KeyPath::Of(rootKey, "").child(name))) return false;
        }
        for (const auto& hive : found.hives) {
          if (!store->restoreTree(*KeyPath::Parse(hive.mount.key), hive.tree.entries, error)) return false;
        }
        return true;
      },
      error);
  // The store also keeps a failure of its own, so a transaction that reports success is not
  // enough. Its text is used when no other reason was given.
  if (!stored || !store->databaseFailure().empty()) {
    if (error.empty()) error = store->databaseFailure();
    error = (disk.state / "registry.db").string() + ": cannot take the registry from the hives: " + error;
    return false;
  }
  disk.hives.clear();
  for (auto& hive : found.hives) disk.hives.push_back(hive.mount);
  // The state file comes last, after the registry and the profile. If the run stops before it,
  // windows.toml still has the old fingerprints, or does not exist, and the next attach takes the
  // changed hives again instead of relying on a half made copy.
  if (!WriteProfile(disk.state / "image.toml", found.profile, error)) return false;
  disk.synced = true;
  disk.unwritten.clear();
  return WriteState(disk, error);
}

// Whether every hive is as it was when the working copy was taken.
bool HivesUnchanged(const WindowsDisk& disk, int root) {
  // A copy with unwritten changes never counts as unchanged, nor does a state that lists no hives.
  // For the rest, size and modification time of each listed hive decide; the contents are not
  // read.
  if (!disk.synced || disk.hives.empty()) return false;
  for (const auto& h : disk.hives) {
    kv::image::Fd folder(OpenFolderPath(root, Split(h.folder, '/')));
    int64_t size, modified;
    if (folder.get() < 0 || !Fingerprint(folder.get(), h.file, size, modified) || size != h.size ||
        modified != h.modified)
      return false;
  }
  return true;
}

// A tree listing in a form that compares by content alone: keys by folded
// path, each key's values by folded name.
std::map<std::string, std::map<std::string, Value>> ContentOf(const std::vector<TreeEntry>& tree) {
  // Ordered maps make the comparison independent of the order in which the hive and the store list
  // their keys. Names that fold to the same text fall together, and the last value listed stays.
  std::map<std::string, std::map<std::string, Value>> content;
  for (const auto& entry : tree) {
    auto& values = content[kv::reg::FoldName(Join(entry.relativePath, '\\'))];
    for (const auto& value : entry.values) {
      Value kept = value;
      // The value carries its name along, so that is folded as well; otherwise a difference in
      // case alone could still make two listings unequal.
      kept.name = kv::reg::FoldName(value.name);
      values[kept.name] = std::move(kept);
    }
  }
  return content;
}

// Whether the working copy's unwritten changes still apply: every hive is
// as the copy was taken from, or already holds what the copy holds (a
// write-back stopped after it). The fingerprints of the latter are taken.
bool UnwrittenChangesApply(WindowsDisk& disk, int root, std::string& why) {
  // The profile is read only for the user's sid, which the store needs to be opened with.
  Profile profile;
  if (!ReadProfile(disk.state / "image.toml", profile, why)) return false;
  auto store = kv::reg::Store::Open(disk.state / "registry.db", profile.userSid, why);
  if (!store) return false;
  for (auto& h : disk.hives) {
    kv::image::Fd folder(OpenFolderPath(root, Split(h.folder, '/')));
    int64_t size, modified;
    if (folder.get() < 0 || !Fingerprint(folder.get(), h.file, size, modified)) {
      why = h.shownPath(disk.tree) + " is gone";
      return false;
    }
    // A hive with the old fingerprint is the one the copy was taken from, so the changes still
    // apply to it. Only a hive that differs costs the full read and comparison below.
    if (size == h.size && modified == h.modified) continue;
    std::vector<std::string> skip = Split(h.skip, '\\');
    std::vector<TreeEntry> hive, copy = store->listTree(*KeyPath::Parse(h.key));
    // The keys another hive serves are neither read nor written here.
    if (!skip.empty())
      std::erase_if(copy, [&](const TreeEntry& entry) {
        // ReadHive leaves the skipped keys out of its listing, so they must leave the store's
        // listing too or the two could never be equal. With Software\Classes skipped,
        // Software\Classes\.txt is dropped while Software itself stays.
        return entry.relativePath.size() >= skip.size() &&
               std::equal(skip.begin(), skip.end(), entry.relativePath.begin(),
                          [](const std::string& a, const std::string& b) { return kv::reg::SameName(a, b); });
      });
    std::string unreadable;
    if (!kv::reg::ReadHive(folder.get(), h.file, h.shownPath(disk.tree), skip, hive, unreadable) ||
        ContentOf(hive) != ContentOf(copy)) {
      why = h.shownPath(disk.tree) + " changed since";
      return false;
    }
    // The contents agree, so the new file is what the copy stands for, and its size and time are
    // taken over. If a later hive fails the test, the caller runs Mirror, which replaces the whole
    // list anyway.
    h.size = size;
    h.modified = modified;
  }
  return true;
}

// Takes the working registry from the hives when it is older than they are.
// forChange: the caller holds the change lock and a change begins, so
// unwritten changes of an earlier session are kept when they still apply,
// else dropped. Otherwise the copy is taken again only when no other process
// is changing the tree, and unwritten changes are kept and told in notice.
// profileStale: the user was changed, so the profile must be made again.
bool BringUpToDate(WindowsDisk& disk, bool forChange, std::string& error, bool profileStale = false) {
  kv::image::Fd root(open(disk.tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    error = disk.tree.string() + ": cannot open the Windows tree: " + std::strerror(errno);
    return false;
  }
  disk.notice.clear();
  if (forChange) {
    // A staged hive left by a write-back killed before its rename is ours and incomplete.
    for (const auto& h : disk.hives) {
      kv::image::Fd folder(OpenFolderPath(root.get(), Split(h.folder, '/')));
      struct stat st;
      // Removing the file is allowed here because the caller holds the change lock, so no other
      // process can be in the middle of a write-back with it. Only a regular file of exactly this
      // name is removed.
      std::string staged = h.file + kStagedHiveSuffix;
      if (folder.get() >= 0 && fstatat(folder.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        unlinkat(folder.get(), staged.c_str(), 0);
    }
    // A synced copy is taken again when a hive has changed. An unsynced one is not judged here, as
    // it holds changes the hives lack: UnwrittenChangesApply decides whether those are kept or
    // dropped.
    bool take = disk.hives.empty() || (disk.synced && !HivesUnchanged(disk, root.get()));
    std::string why;
    if (!take && !disk.synced && !UnwrittenChangesApply(disk, root.get(), why)) {
      DebugReason((disk.state / "registry.db").string() + ": the registry changes an earlier session left "
                  "unwritten are dropped: " + why + "; the hives are taken as they are");
      take = true;
    }
    if (take && !Mirror(disk, root.get(), error)) return false;
  } else {
    // A process changing the tree owns the working copy until it has ended.
    bool ours = ChangeLock::HeldHere(disk.state);
    std::unique_ptr<ChangeLock> lock = TryLockWithoutChange(disk.state);
    // An unsynced copy is never taken again on this path, since that would throw away changes not
    // yet written. A stale profile is reason enough for a synced one, because Mirror makes the
    // profile and the registry together.
    bool retake = disk.hives.empty() || (disk.synced && (profileStale || !HivesUnchanged(disk, root.get())));
    if (lock && retake) {
      if (!Mirror(disk, root.get(), error)) return false;
    } else {
      if (profileStale) {
        Discovery found;
        // With the lock in hand, this point is reached only for an unsynced copy. The profile and
        // the state file are then made for the new user while the registry, with its unwritten
        // changes, stays untouched.
        if (!lock) {
          error = "another process is changing the tree " + disk.tree.string() + "; choose the user when it has finished";
          return false;
        }
        if (!Discover(root.get(), disk.tree, disk.user, found, error) ||
            !WriteProfile(disk.state / "image.toml", found.profile, error) || !WriteState(disk, error))
          return false;
      }
      // No notice when another process holds the lock or this one did already: the changes are
      // then still being made, and the hives are expected to lack them.
      if (lock && !ours && !disk.synced) {
        disk.notice = "the working registry in " + disk.state.string() + " holds registry changes the hives lack (" +
                      (disk.unwritten.empty() ? std::string("a changing command ended before writing them")
                                              : disk.unwritten) +
                      "); the next command that changes the tree writes them";
      }
    }
  }
  for (auto& h : disk.hives) {
    // The reasons are not stored in windows.toml, so after ReadState they are empty and have to be
    // asked for again before ReadOnlyReason can use them.
    kv::image::Fd folder(OpenFolderPath(root.get(), Split(h.folder, '/')));
    h.dirty = folder.get() >= 0 ? kv::reg::HiveDirtyReason(folder.get(), h.file) : "";
  }
  disk.readOnly = ReadOnlyReason(disk, disk.hives);
  return true;
}

bool Inside(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so /mnt/win2 is not inside /mnt/win although the text begins
  // alike. A path counts as inside itself. Both paths must already be canonical, since links and
  // ".." are not resolved here.
  auto [end, unused] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)unused;
  return end == outer.end();
}

// Whether the folder is empty or holds only what an attach makes before its
// state file (one killed before it was done).
bool EmptyOrUnfinishedState(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    bool attachMakes = false;
    // Besides the file itself, a name with a dash after it is accepted, as in the registry.db-wal
    // and registry.db-journal files SQLite keeps beside a database, and the .new of a staged
    // write. Anything else, a subfolder such as quarantine included, means the folder is in use
    // for something.
    for (const char* made : {"registry.db", "image.toml", "windows.toml", kChangeLockFile})
      attachMakes = attachMakes || name == made || name.rfind(std::string(made) + "-", 0) == 0 ||
                    name == std::string(made) + ".new";
    if (!attachMakes || !entry.is_regular_file(ec)) return false;
  }
  return !ec;
}

// Copies the old hive into the state's quarantine before it is replaced.
bool SaveOldHive(const WindowsDisk& disk, const HiveMount& hive, int oldHive, std::string& error) {
  kv::image::Fd state(open(disk.state.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  kv::image::Fd quarantine(state.get() < 0 ? -1 : OpenQuarantineFolder(state.get()));
  // The subfolder is there already from the second saved hive on, so EEXIST is no failure. The
  // open that follows refuses a link and anything that is no folder.
  if (quarantine.get() < 0 || (mkdirat(quarantine.get(), "hives", 0700) != 0 && errno != EEXIST)) {
    error = (disk.state / "quarantine").string() + ": cannot use the quarantine: " + std::strerror(errno);
    return false;
  }
  kv::image::Fd hives(openat(quarantine.get(), "hives", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The stored path becomes part of a flat file name: Windows/System32/config/SAM turns into
  // Windows_System32_config_SAM. The time in nanoseconds goes in front, which keeps successive
  // copies of one hive apart and lets them sort by age.
  std::string name = hive.folder + "/" + hive.file;
  std::replace(name.begin(), name.end(), '/', '_');
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  name = std::to_string(now) + "-" + name;
  // O_EXCL makes a clash of names an error, so an earlier saved hive is never overwritten.
  kv::image::Fd out(hives.get() < 0 ? -1
                                    : openat(hives.get(), name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    error = (disk.state / "quarantine" / "hives" / name).string() + ": cannot create: " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    // pread with its own offset neither depends on nor moves the position of the descriptor, which
    // belongs to the caller.
    ssize_t n = pread(oldHive, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = hive.shownPath(disk.tree) + ": cannot read the old hive: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // write may take fewer bytes than it was given, so the rest of the block is offered again
    // until all n bytes are out. Only then does the offset move on to the next block.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = (disk.state / "quarantine" / "hives" / name).string() + ": cannot write: " + std::strerror(errno);
        return false;
      }
      done += w;
    }
    offset += n;
  }
  // The copy has to be on the disk before true is returned, because the caller goes on to replace
  // the original. Any failure in this function is handed back with its reason in error.
  if (fsync(out.get()) != 0) {
    error = (disk.state / "quarantine" / "hives" / name).string() + ": cannot flush: " + std::strerror(errno);
    return false;
  }
  return true;
}

// The working registry's differences written into the hives, hive by hive.
bool WriteChangedHives(WindowsDisk& disk, std::vector<std::string>& changedHives, std::string& error) {
  Profile profile;
  if (!ReadProfile(disk.state / "image.toml", profile, error)) return false;
  auto store = kv::reg::Store::Open(disk.state / "registry.db", profile.userSid, error);
  if (!store) return false;
  kv::image::Fd root(open(disk.tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    error = disk.tree.string() + ": cannot open the Windows tree: " + std::strerror(errno);
    return false;
  }
  // The hives are written one after another and the first failure ends the loop. Those already
  // done stay written, with their new fingerprints in disk, and WriteBackHives records that state.
  for (auto& hive : disk.hives) {
    std::vector<std::string> skip = Split(hive.skip, '\\');
    std::vector<TreeEntry> tree = store->listTree(*KeyPath::Parse(hive.key));
    // Must be checked between the listing and the write. A listing cut short by a database failure
    // would look as if keys had been deleted, and writing it would delete them from the hive.
    if (!store->databaseFailure().empty()) {
      error = store->databaseFailure() + " (no hive was written from it)";
      return false;
    }
    kv::image::Fd folder(OpenFolderPath(root.get(), Split(hive.folder, '/')));
    if (folder.get() < 0) {
      error = hive.shownPath(disk.tree) + ": its folder cannot be opened (" + std::strerror(errno) + ")";
      return false;
    }
    // Asked again right before the write, since the answer from BringUpToDate dates from the start
    // of the change.
    if (std::string dirty = kv::reg::HiveDirtyReason(folder.get(), hive.file); !dirty.empty()) {
      error = hive.shownPath(disk.tree) + ": " + dirty + "; it is not written";
      return false;
    }
    bool changed = false;
    // The lambda ties SaveOldHive to this hive and is handed to WriteHive to be called with the
    // old hive's descriptor. changed starts out false for each hive, so only hives reported as
    // changed reach the caller's list.
    if (!kv::reg::WriteHive(
            folder.get(), hive.file, hive.shownPath(disk.tree), skip, tree,
            [&](int old, std::string& why) { return SaveOldHive(disk, hive, old, why); }, changed, error))
      return false;
    if (changed) changedHives.push_back(hive.shownPath(disk.tree));
    // Brings the entry up to what is now in the folder, so the write-back itself does not look
    // like a foreign change to HivesUnchanged at the next start.
    Fingerprint(folder.get(), hive.file, hive.size, hive.modified);
  }
  return true;
}

}  // namespace

std::string HiveMount::shownPath(const fs::path& tree) const { return (tree / folder / file).string(); }

// Looks for the config folder only. Whether the hives in it are present and readable comes out
// later, in Discover.
bool IsWindowsTree(const fs::path& tree, std::string& error) {
  kv::image::Fd root(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    error = tree.string() + ": cannot open the folder: " + std::strerror(errno);
    return false;
  }
  if (!FindConfig(root.get())) {
    error = tree.string() + ": not a Windows tree (no Windows\\System32\\config folder with the registry hives)";
    return false;
  }
  return true;
}

namespace {

fs::path StateBase() {
  fs::path base;
  // A variable counts only when it holds an absolute path; a relative one would make the state
  // depend on the current folder. /var/tmp is the last resort when neither variable will do.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') base = state;
  else if (const char* home = std::getenv("HOME"); home && *home == '/') base = fs::path(home) / ".local" / "state";
  else base = "/var/tmp";
  return base / "kelvorn" / "disks";
}

// The NTFS volume serial number of an ntfs-3g mount whose root is the tree,
// from the volume's boot sector ($Boot, which ntfs-3g opens by its name);
// "" for any other folder.
std::string VolumeKey(const fs::path& tree) {
  kv::image::Fd root(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || !OnNtfs3g(root.get())) return "";
  kv::image::Fd boot(openat(root.get(), "$Boot", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char sector[512];
  // A short read or a missing "NTFS    " mark at offset 3 means this is no NTFS boot sector, and
  // the caller then falls back to naming the state by path.
  if (boot.get() < 0 || pread(boot.get(), sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector) ||
      std::memcmp(sector + 3, "NTFS    ", 8) != 0)
    return "";
  uint64_t serial;
  // The serial is the eight bytes at offset 0x48 of the boot sector, copied bytewise because the
  // buffer has no alignment for a 64-bit read. The name is "ntfs-" and sixteen hex digits, 21
  // characters, which fits the 32 of key.
  std::memcpy(&serial, sector + 0x48, sizeof serial);
  char key[32];
  std::snprintf(key, sizeof key, "ntfs-%016llx", static_cast<unsigned long long>(serial));
  return key;
}

}  // namespace

fs::path PathKeyedStateFolder(const fs::path& tree) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist, and it makes different
  // spellings of one mount point give the same folder.
  fs::path where = fs::weakly_canonical(fs::absolute(tree, ec), ec);
  // Named after where it is mounted, and a hash so that two paths folding
  // to one name stay apart.
  std::string text = where.string(), name;
  // /mnt/win becomes -mnt-win and then mnt-win. The hash is taken from the unfolded path, which
  // keeps /mnt/a-b and /mnt/a/b apart. Changing the folding, the cut to 64 or the hash would give
  // trees already attached another default folder and leave their state behind.
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  while (!name.empty() && name.front() == '-') name.erase(name.begin());
  if (name.size() > 64) name.erase(0, name.size() - 64);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<uint32_t>(std::hash<std::string>{}(text)));
  return StateBase() / ((name.empty() ? std::string("root") : name) + "-" + hash);
}

bool StateOf(const fs::path& state, WindowsDisk& disk, std::string& error);

fs::path DefaultStateFolder(const fs::path& tree) {
  fs::path byPath = PathKeyedStateFolder(tree);
  // The serial stays the same wherever the volume is mounted, so a folder named after it is found
  // again from another mount point. Without a serial, the path is all there is to go by.
  std::string volume = VolumeKey(tree);
  if (volume.empty()) return byPath;
  // A state folder made when volumes were known only by where they were
  // mounted stays in use: it holds that disk's journal and quarantine.
  // Unless it is another volume's.
  WindowsDisk made;
  std::string error;
  if (StateOf(byPath, made, error) && (made.volume.empty() || made.volume == volume)) return byPath;
  return StateBase() / volume;
}

std::optional<WindowsDisk> AttachWindowsDisk(const fs::path& tree, const fs::path& state, const std::string& user,
                                             std::string& error) {
  std::error_code ec;
  fs::path treePath = fs::canonical(tree, ec);
  if (ec || !fs::is_directory(treePath, ec)) {
    error = tree.string() + ": no such folder (give the folder where the Windows partition is mounted)";
    return std::nullopt;
  }
  // Checked before any state folder is made, so a mistyped path leaves nothing behind under the
  // state base.
  if (!IsWindowsTree(treePath, error)) return std::nullopt;
  fs::path statePath = fs::absolute(state.empty() ? DefaultStateFolder(treePath) : state, ec).lexically_normal();
  fs::create_directories(statePath, ec);
  statePath = fs::canonical(statePath, ec);
  if (ec) {
    error = state.string() + ": cannot make the state folder: " + ec.message();
    return std::nullopt;
  }
  if (Inside(statePath, treePath)) {
    error = statePath.string() + ": the state folder must be outside the Windows tree " + treePath.string() +
            " (a scan must not write to the disk it examines)";
    return std::nullopt;
  }
  kv::image::Fd stateFd(open(statePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  WindowsDisk disk;
  std::string volume = VolumeKey(treePath);
  bool treeMoved = false;
  // ReadState has three outcomes: a state that must fit this tree and volume, a message that ends
  // the attach, or false with an empty error, which means a folder to set up afresh.
  if (ReadState(stateFd.get(), statePath, disk, error)) {
    // The same volume mounted elsewhere is the same disk.
    if (disk.tree != treePath && !volume.empty() && disk.volume == volume) {
      disk.tree = treePath;
      treeMoved = true;
    }
    if (disk.tree != treePath) {
      error = statePath.string() + ": this state folder belongs to the Windows tree " + disk.tree.string() +
              "; give another --state for " + treePath.string();
      return std::nullopt;
    }
    // Both serials must be known before they can disagree. This catches another disk mounted at
    // the same path, where the comparison of the trees sees no difference.
    if (!volume.empty() && !disk.volume.empty() && disk.volume != volume) {
      error = statePath.string() + ": this state folder belongs to the volume " + disk.volume + ", and " +
              treePath.string() + " is now the volume " + volume + "; give another --state for this disk";
      return std::nullopt;
    }
  } else if (!error.empty()) {
    return std::nullopt;
  } else {
    if (!EmptyOrUnfinishedState(statePath)) {
      error = statePath.string() + ": exists and is not a state folder of a Windows tree; choose a new or empty folder";
      return std::nullopt;
    }
    disk.tree = treePath;
    disk.state = statePath;
  }
  // A state made before the serial was known, or a new one, gets it here. It reaches windows.toml
  // with the next WriteState, not by itself.
  if (disk.volume.empty()) disk.volume = volume;
  // Another user: HKEY_CURRENT_USER and the profile change.
  bool userChanged = !user.empty() && !kv::reg::SameName(user, disk.user);
  // An empty user means no wish, so the user in the state is kept.
  if (userChanged) disk.user = user;
  // A moved tree counts as a stale profile because image.toml holds the tree's path as the place
  // of the system drive.
  if (!BringUpToDate(disk, false, error, userChanged || treeMoved)) return std::nullopt;
  return disk;
}

std::optional<WindowsDisk> OpenAttachedState(const fs::path& state, std::string& error) {
  error.clear();
  std::error_code ec;
  fs::path statePath = fs::canonical(state, ec);
  // No message here: nullopt with an empty error tells the caller that this is no attached state,
  // while a message means there is one that cannot be used.
  if (ec) return std::nullopt;
  kv::image::Fd stateFd(open(statePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (stateFd.get() < 0) return std::nullopt;
  WindowsDisk disk;
  if (!ReadState(stateFd.get(), statePath, disk, error)) return std::nullopt;
  if (!BringUpToDate(disk, false, error)) return std::nullopt;
  return disk;
}

// The state of the state folder; false with a message when it has none.
bool StateOf(const fs::path& state, WindowsDisk& disk, std::string& error) {
  kv::image::Fd stateFd(open(state.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (stateFd.get() >= 0 && ReadState(stateFd.get(), state, disk, error)) return true;
  if (error.empty()) error = state.string() + ": not the state folder of a Windows tree";
  return false;
}

bool BeginDiskChange(const fs::path& state, std::string& error) {
  WindowsDisk disk;
  // The caller must hold the change lock, as BringUpToDate with forChange removes staged hives and
  // may drop unwritten changes.
  if (!StateOf(state, disk, error) || !BringUpToDate(disk, true, error)) return false;
  if (!disk.readOnly.empty()) {
    error = disk.readOnly;
    return false;
  }
  // The mark is written before the first change is made. If the process dies later, the next one
  // finds synced false and knows that the store may hold changes the hives lack. WriteBackHives
  // sets it to true again.
  disk.synced = false;
  return WriteState(disk, error);
}

bool WriteBackHives(const fs::path& state, std::vector<std::string>& changedHives, std::string& error) {
  WindowsDisk disk;
  if (!StateOf(state, disk, error)) return false;
  if (WriteChangedHives(disk, changedHives, error)) {
    disk.synced = true;
    disk.unwritten.clear();
    return WriteState(disk, error);
  }
  // The hives written before the failure are the tree's now.
  disk.unwritten = error;
  std::string ignored;
  // A failure to save the state must not replace the reason in error, which is the one the caller
  // has to see.
  WriteState(disk, ignored);
  return false;
}

fs::path AttachedTree(int stateFolder) {
  WindowsDisk disk;
  std::string error;
  // The empty state path only shapes messages and disk.state, and both are dropped here. Any
  // failure gives an empty path.
  if (!ReadState(stateFolder, "", disk, error)) return {};
  return disk.tree;
}

}  // namespace kv::image

namespace kv::image {

bool HiveHoldsKey(const std::vector<std::string>& hiveKeys, const std::string& keyText, std::string& error) {
  std::string key = kv::reg::FoldName(keyText);
  for (const auto& hiveKey : hiveKeys) {
    std::string folded = kv::reg::FoldName(hiveKey);
    // The character after the hive's key must be a backslash, or HKEY_LOCAL_MACHINE\SOFTWARE2
    // would pass as part of HKEY_LOCAL_MACHINE\SOFTWARE. Both sides are folded first, so case does
    // not matter, and the hive's own key counts as held.
    if (key == folded || (key.size() > folded.size() && key.compare(0, folded.size(), folded) == 0 &&
                          key[folded.size()] == '\\'))
      return true;
  }
  error = keyText + ": no registry hive of the Windows tree holds this key (Windows makes such keys itself "
          "when it runs, or they belong to a profile that is not on this disk), so a change there would never "
          "reach the system; nothing was changed";
  return false;
}

}  // namespace kv::image
