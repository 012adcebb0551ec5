// The image directory, its profile (image.toml) and the process's open image.
#include "image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "image/codepage.h"
#include "image/database.h"
#include "image/debug.h"
#include "image/change_lock.h"
#include "image/fd.h"
#include "image/limits.h"
#include "image/metadata.h"
#include "image/ntfs.h"
#include "image/windows_disk.h"
#include "journal/journal.h"
#include "kelvorn/hostkit.h"
#include "registry/store.h"

namespace kv::image {

namespace fs = std::filesystem;

namespace {

// Only the second character is examined: "D:\WINNT" gives "D:", while a path with no drive, or an
// empty one, falls back to "C:".
std::string DriveOf(const std::string& windowsPath) {
  return windowsPath.size() >= 2 && windowsPath[1] == ':' ? windowsPath.substr(0, 2) : std::string("C:");
}

// The inverse of ArchitectureNumber, except that "amd64" is read as 9 and so written back as
// "x64". A null answer makes WriteProfile stop before it touches the disk.
const char* ArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case 0: return "x86";
    case 6: return "ia64";
    case 9: return "x64";
    case 12: return "arm64";
    default: return nullptr;
  }
}

// Names match exactly, so "X86" is refused; number keeps its old value when the answer is false.
bool ArchitectureNumber(const std::string& name, uint16_t& number) {
  if (name == "x86") number = 0;
  else if (name == "ia64") number = 6;
  else if (name == "x64" || name == "amd64") number = 9;
  else if (name == "arm64") number = 12;
  else return false;
  return true;
}

// Takes "C:\WINDOWS" but neither "C:\" (it ends in a backslash) nor "C:WINDOWS". The letter is
// raised to upper case because the drive map is keyed that way, so profile.drives must be filled
// before this is asked. Whether the folder exists is not looked at.
bool ValidWindowsDirectory(const std::string& path, const Profile& profile) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  return profile.drives.count(letter) != 0 && path.back() != '\\';
}

// Reads one field of a table; a present field of the wrong type is an error
// naming its line.
class FieldReader {
 public:
  // Both arguments are kept as references, so the path and the error text must outlive the reader.
  FieldReader(const fs::path& file, std::string& error) : file_(file), error_(error) {}

  // A missing key counts as success and leaves out alone, which is how a default set by the caller
  // survives.
  template <typename T>
  bool read(const toml::table& table, const char* key, T& out) {
    const toml::node* node = table.get(key);
    if (!node) return true;
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto value = node->value<std::string>()) {
        out = *value;
        return true;
      }
      return fail(*node, key, "a text in quotes");
    } else {
      auto value = node->value<int64_t>();
      if (!value) return fail(*node, key, "a whole number");
      // Compared as 64-bit numbers before the cast, which would wrap quietly: 70000 for a 16-bit
      // field would become 4464.
      if (*value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          *value > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fail(*node, key, "a number in range");
      out = static_cast<T>(*value);
      return true;
    }
  }

  // The answer is false in every case, so a caller can report and leave with one return. The
  // message has the form "image.toml:4: 'family' must be ...", with the line on which the value
  // begins.
  bool fail(const toml::node& node, const std::string& key, const std::string& expected) {
    std::ostringstream message;
    message << file_.string() << ":" << node.source().begin.line << ": '" << key << "' must be " << expected;
    error_ = message.str();
    return false;
  }

 private:
  const fs::path& file_;
  std::string& error_;
};

}  // namespace

// With no folder set it is derived from the Windows drive: "D:\WINNT" gives "D:\Program Files".
std::string Profile::programFiles() const {
  return programFilesDirectory.empty() ? DriveOf(windowsDirectory) + "\\Program Files" : programFilesDirectory;
}

// A folder set in the profile wins for both families. Otherwise 9x answers the Windows folder
// itself, and NT puts the user name under "\Users\" from major version 6 on, or under "\Documents
// and Settings\" before it.
std::string Profile::userProfile() const {
  if (!userProfileDirectory.empty()) return userProfileDirectory;
  if (!ntFamily()) return windowsDirectory;
  std::string base = majorVersion >= 6 ? "\\Users\\" : "\\Documents and Settings\\";
  return DriveOf(windowsDirectory) + base + userName;
}

// For NT this follows userProfile(), so a user_profile_directory moves it too; the 9x branch
// depends on the Windows folder alone.
std::string Profile::appData() const {
  if (!ntFamily()) return windowsDirectory + "\\Application Data";
  return userProfile() + (majorVersion >= 6 ? "\\AppData\\Roaming" : "\\Application Data");
}

std::string Profile::tempDirectory() const {
  if (!ntFamily()) return windowsDirectory + "\\TEMP";
  return userProfile() + (majorVersion >= 6 ? "\\AppData\\Local\\Temp" : "\\Local Settings\\Temp");
}

// From version 6 on the folder hangs below appData(), before that directly below userProfile(); a
// change to either function moves it.
std::string Profile::startupFolder() const {
  if (!ntFamily()) return windowsDirectory + "\\Start Menu\\Programs\\StartUp";
  if (majorVersion >= 6) return appData() + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  return userProfile() + "\\Start Menu\\Programs\\Startup";
}

// Each branch sets only what differs from a default Profile. A known version replaces the whole of
// profile, drives and environment included; an unknown one ("XP" in capitals is one) leaves it
// untouched.
bool ProfileForVersion(const std::string& version, Profile& profile) {
  Profile p;  // Windows XP Professional SP3
  // Empty on purpose: the defaults already describe "xp", but without the branch the name would
  // fall through to the final else and be refused.
  if (version == "xp") {
  } else if (version == "2000") {
    p.majorVersion = 5, p.minorVersion = 0, p.buildNumber = 2195, p.csdVersion = "Service Pack 4";
    p.suiteMask = 0;
    p.windowsDirectory = "C:\\WINNT", p.systemDirectory = "C:\\WINNT\\system32";
  } else if (version == "2003") {
    p.majorVersion = 5, p.minorVersion = 2, p.buildNumber = 3790, p.csdVersion = "Service Pack 2";
    p.productType = 3, p.suiteMask = 0x110, p.edition = "Standard Edition";
  } else if (version == "vista") {
    p.majorVersion = 6, p.minorVersion = 0, p.buildNumber = 6002, p.csdVersion = "Service Pack 2";
    p.edition = "Business";
    p.windowsDirectory = "C:\\Windows", p.systemDirectory = "C:\\Windows\\system32";
  } else if (version == "7") {
    p.majorVersion = 6, p.minorVersion = 1, p.buildNumber = 7601, p.csdVersion = "Service Pack 1";
    p.windowsDirectory = "C:\\Windows", p.systemDirectory = "C:\\Windows\\system32";
  } else if (version == "98" || version == "me" || version == "95") {
    // The same number ParseProfile stores for family "9x". The conditionals below pick per
    // version: "98" becomes 4.10 build 2222, "me" 4.90 build 3000 and "95" 4.0 build 950.
    p.platformId = 1;
    p.majorVersion = 4;
    p.minorVersion = version == "98" ? 10 : version == "me" ? 90 : 0;
    p.buildNumber = version == "98" ? 2222 : version == "me" ? 3000 : 950;
    p.csdVersion = version == "98" ? " A" : "";
    p.suiteMask = 0;
    p.edition = version == "98" ? "Second Edition" : "";
    p.systemDirectory = "C:\\WINDOWS\\SYSTEM";
    // Windows 9x accounts have no SID, so the default one must not stay.
    p.userSid.clear();
  } else {
    return false;
  }
  profile = p;
  return true;
}

namespace {

// The whole profile text of an open image.toml: a regular file of a sane size
// (a FIFO or device in its place must neither hang nor flood the open).
bool ReadProfileText(int fd, const fs::path& file, std::string& text, std::string& error) {
  struct stat st;
  // The checks are made on the open descriptor, so they hold for the very file that is read, and
  // the size limit comes before the buffer is allocated.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxProfileSize) {
    error = file.string() + ": not a readable profile (a regular file of at most " +
            std::to_string(kMaxProfileSize) + " bytes)";
    return false;
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // At most the size seen by fstat is read. If the file has shrunk since, read answers 0 and the
  // resize below cuts off the zero bytes that were never filled.
  while (done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return true;
}

// Declared early because ReadProfile, which stands outside the unnamed namespace, calls it before
// its definition; the unnamed namespaces of one source file are the same namespace, so both
// declarations name one function.
bool ParseProfile(const std::string& text, const fs::path& file, Profile& profile, std::string& error);

}  // namespace

bool ReadProfile(const fs::path& file, Profile& profile, std::string& error) {
  // With O_NONBLOCK the open of a FIFO returns at once instead of waiting for a writer;
  // ReadProfileText then refuses it as not regular.
  Fd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) {
    error = file.string() + ": cannot open the profile: " + std::strerror(errno);
    return false;
  }
  // Parsing runs only on text that was read, and profile changes only when both steps succeed.
  return ReadProfileText(fd.get(), file, text, error) && ParseProfile(text, file, profile, error);
}

namespace {

// Everything is gathered in a local Profile and moved to the caller at the very end, so a failure
// at any check leaves profile as it was. Keys absent from the text keep the defaults. Checks that
// join two tables come last, once all tables are read.
bool ParseProfile(const std::string& text, const fs::path& file, Profile& profile, std::string& error) {
  toml::table root;
  try {
    root = toml::parse(text, file.string());
  } catch (const toml::parse_error& failure) {
    std::ostringstream message;
    message << file.string() << ":" << failure.source().begin.line << ": " << failure.description()
            << " (fix the line or recreate the image with 'kelvorn image init')";
    error = message.str();
    return false;
  } catch (const std::exception& failure) {
    error = file.string() + ": " + failure.what();
    return false;
  }
  Profile p;
  FieldReader reader(file, error);
  // A missing table is no error: it gives true and a null pointer, which the code below tests
  // before each use. Only a key of that name that is not a table fails.
  auto tableOf = [&](const char* name, const toml::table*& out) {
    out = nullptr;
    const toml::node* node = root.get(name);
    if (!node) return true;
    out = node->as_table();
    return out ? true : reader.fail(*node, name, "a table ([" + std::string(name) + "])");
  };
  // Left unset here because tableOf clears its pointer before anything else, and a failure in the
  // chain returns before any of them is used.
  const toml::table *windows, *user, *drives, *host, *environment;
  if (!tableOf("windows", windows) || !tableOf("user", user) || !tableOf("drives", drives) ||
      !tableOf("host", host) || !tableOf("environment", environment))
    return false;
  // A misspelt key would otherwise be ignored and its default used quietly.
  auto onlyKnown = [&](const toml::table* table, std::initializer_list<std::string_view> known) {
    if (!table) return true;
    for (const auto& [key, node] : *table) {
      bool found = false;
      for (std::string_view name : known) found = found || key.str() == name;
      // fail() puts "must be" in front, so the text reads "'famly' must be one of the known keys
      // (this one is unknown)".
      if (!found) return reader.fail(node, std::string(key.str()), "one of the known keys (this one is unknown)");
    }
    return true;
  };
  // This also catches a setting written above the first table header, such as a bare family = "nt"
  // at the top.
  for (const auto& [key, node] : root) {
    std::string_view name = key.str();
    if (name != "windows" && name != "user" && name != "drives" && name != "host" && name != "environment")
      return reader.fail(node, std::string(name), "one of [windows], [user], [drives], [host], [environment]");
  }
  // A key added to a reader.read call or to WriteProfile must be added here too, or profiles that
  // hold it are refused. [drives] and [environment] are not listed because their keys are free;
  // the letters are checked where the drives are read.
  if (!onlyKnown(windows, {"family", "major_version", "minor_version", "build_number", "csd_version",
                           "product_type", "suite_mask", "edition", "architecture", "code_page",
                           "windows_directory", "system_directory", "program_files_directory",
                           "user_profile_directory", "other_drives"}) ||
      !onlyKnown(user, {"name", "sid"}) || !onlyKnown(host, {"executable"}))
    return false;
  if (windows) {
    // Both start with a value that passes the checks below. This matters for more than the
    // default: the error branches dereference windows->get(...), which is null for an absent key,
    // and they are reached only when the key is present with a bad value.
    std::string family = p.ntFamily() ? "nt" : "9x", architecture = "x86";
    if (!reader.read(*windows, "family", family) || !reader.read(*windows, "major_version", p.majorVersion) ||
        !reader.read(*windows, "minor_version", p.minorVersion) ||
        !reader.read(*windows, "build_number", p.buildNumber) ||
        !reader.read(*windows, "csd_version", p.csdVersion) ||
        !reader.read(*windows, "product_type", p.productType) ||
        !reader.read(*windows, "suite_mask", p.suiteMask) || !reader.read(*windows, "edition", p.edition) ||
        !reader.read(*windows, "architecture", architecture) ||
        !reader.read(*windows, "code_page", p.ansiCodePage) ||
        !reader.read(*windows, "windows_directory", p.windowsDirectory) ||
        !reader.read(*windows, "system_directory", p.systemDirectory) ||
        !reader.read(*windows, "program_files_directory", p.programFilesDirectory) ||
        !reader.read(*windows, "user_profile_directory", p.userProfileDirectory) ||
        !reader.read(*windows, "other_drives", p.otherDrives))
      return false;
    // Each character must be a capital letter: "DE" passes, "de" and "D:" do not, and an empty
    // text means no other drives.
    for (char letter : p.otherDrives)
      if (letter < 'A' || letter > 'Z')
        return reader.fail(*windows->get("other_drives"), "other_drives", "drive letters in upper case, as \"DE\"");
    if (family == "nt") p.platformId = 2;
    else if (family == "9x") p.platformId = 1;
    else return reader.fail(*windows->get("family"), "family", "\"nt\" or \"9x\"");
    if (!ArchitectureNumber(architecture, p.processorArchitecture))
      return reader.fail(*windows->get("architecture"), "architecture", "\"x86\", \"x64\", \"ia64\" or \"arm64\"");
    if (p.productType < 1 || p.productType > 3)
      return reader.fail(*windows->get("product_type"), "product_type", "1, 2 or 3");
    // The lookup has to give back the page that was asked for; a different number shows that
    // another page was put in its place.
    if (CodePage::For(p.ansiCodePage).number() != p.ansiCodePage)
      return reader.fail(*windows->get("code_page"), "code_page", "a code page this system can convert");
  }
  if (user && (!reader.read(*user, "name", p.userName) || !reader.read(*user, "sid", p.userSid))) return false;
  if (drives) {
    // A [drives] table replaces the default drives instead of adding to them, so an empty table
    // ends in the "no drives" error below.
    p.drives.clear();
    for (const auto& [key, node] : *drives) {
      std::string letter(key.str());
      auto folder = node.value<std::string>();
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
        return reader.fail(node, letter, "a drive letter with a folder, as C = \"C\"");
      if (!folder || folder->empty()) return reader.fail(node, letter, "a folder name in quotes");
      // Stored in upper case because lookups and the per-letter arrays of Image use 'A' to 'Z'.
      // The keys "c" and "C" therefore share one entry, and the one visited later wins.
      p.drives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))] = *folder;
    }
  }
  if (host && !reader.read(*host, "executable", p.hostExecutable)) return false;
  if (environment) {
    // These are laid over whatever environment the defaults hold, with no clearing first as for
    // the drives. An unquoted number is refused, not turned into text.
    for (const auto& [key, node] : *environment) {
      auto value = node.value<std::string>();
      if (!value) return reader.fail(node, std::string(key.str()), "a text in quotes");
      p.environment[std::string(key.str())] = *value;
    }
  }
  if (p.drives.empty()) {
    error = file.string() + ": the image has no drives; add a [drives] table such as C = \"C\"";
    return false;
  }
  // Checked only now because the paths and the drives come from different tables: "D:\WINNT" is
  // valid only when [drives] has an entry D.
  if (!ValidWindowsDirectory(p.windowsDirectory, p) || !ValidWindowsDirectory(p.systemDirectory, p)) {
    error = file.string() + ": windows_directory and system_directory must be full paths such as "
            "'C:\\WINDOWS' on a drive of the [drives] table";
    return false;
  }
  profile = std::move(p);
  return true;
}

}  // namespace

// The work is all done in memory first; the file's folder is then opened once, and the staged file
// is made, renamed or removed relative to that descriptor.
bool WriteProfile(const fs::path& file, const Profile& profile, std::string& error, bool synced) {
  const char* architecture = ArchitectureName(profile.processorArchitecture);
  if (!architecture) {
    error = file.string() + ": unknown processor architecture " + std::to_string(profile.processorArchitecture);
    return false;
  }
  // The keys must match the list of known keys in ParseProfile, or an image written here could not
  // be opened again.
  toml::table windows{
      {"family", profile.ntFamily() ? "nt" : "9x"},
      {"major_version", static_cast<int64_t>(profile.majorVersion)},
      {"minor_version", static_cast<int64_t>(profile.minorVersion)},
      {"build_number", static_cast<int64_t>(profile.buildNumber)},
      {"csd_version", profile.csdVersion},
      {"product_type", static_cast<int64_t>(profile.productType)},
      {"suite_mask", static_cast<int64_t>(profile.suiteMask)},
      {"edition", profile.edition},
      {"architecture", architecture},
      {"code_page", static_cast<int64_t>(profile.ansiCodePage)},
      {"windows_directory", profile.windowsDirectory},
      {"system_directory", profile.systemDirectory},
  };
  // An empty value means "derive it", so it is left out, and reading the file back gives the
  // derived folder again.
  if (!profile.programFilesDirectory.empty())
    windows.insert("program_files_directory", profile.programFilesDirectory);
  if (!profile.userProfileDirectory.empty())
    windows.insert("user_profile_directory", profile.userProfileDirectory);
  if (!profile.otherDrives.empty()) windows.insert("other_drives", profile.otherDrives);
  toml::table drives;
  for (const auto& [letter, folder] : profile.drives) drives.insert(std::string(1, letter), folder);
  toml::table environment;
  for (const auto& [name, value] : profile.environment) environment.insert(name, value);
  toml::table root{
      {"windows", windows},
      {"user", toml::table{{"name", profile.userName}, {"sid", profile.userSid}}},
      {"drives", drives},
      {"host", toml::table{{"executable", profile.hostExecutable}}},
      {"environment", environment},
  };
  std::ostringstream text;
  text << "# Kelvorn system image profile\n" << root << "\n";
  // Staged: a crash leaves the old profile or the new one, never half of one.
  // The staged name is made afresh (a link left in its place is removed, not
  // written through).
  fs::path folderPath = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // The staged name stands in the same folder ("image.toml" becomes "image.toml.new"), because a
  // rename replaces its target in one step only within one file system.
  std::string leaf = file.filename().string(), staged = leaf + ".new";
  Fd folder(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    error = folderPath.string() + ": cannot open the folder of the profile: " + std::strerror(errno);
    return false;
  }
  // The result is not needed: usually nothing is there, and anything that could not be removed
  // makes the O_EXCL open on the next line fail.
  unlinkat(folder.get(), staged.c_str(), 0);
  Fd out(openat(folder.get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  std::string content = text.str();
  size_t done = 0;
  // When the open failed the loop is skipped and done stays 0, so the check below reports it
  // together with short writes.
  while (out.get() >= 0 && done < content.size()) {
    ssize_t n = write(out.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync is asked for last, once all bytes are written, and must come before the rename so that
  // the profile's name never points at content not yet on disk; without synced that step is left
  // out. The staged file is removed only if it was created here.
  if (out.get() < 0 || done != content.size() || (synced && fsync(out.get()) != 0)) {
    error = (folderPath / staged).string() + ": cannot write the profile: " + std::strerror(errno);
    if (out.get() >= 0) unlinkat(folder.get(), staged.c_str(), 0);
    return false;
  }
  if (renameat(folder.get(), staged.c_str(), folder.get(), leaf.c_str()) != 0) {
    error = file.string() + ": cannot replace the profile: " + std::strerror(errno);
    unlinkat(folder.get(), staged.c_str(), 0);
    return false;
  }
  return true;
}

Image::Image(fs::path directory, Profile profile)
    : directory_(std::move(directory)), profile_(std::move(profile)) {
  // 0 is a valid descriptor, so -1 has to mark "no folder"; the destructor would otherwise close
  // standard input.
  driveFolders_.fill(-1);
  // Worked out once: every path of the image asks for its drive's folder.
  for (const auto& [letter, name] : profile_.drives) {
    if (letter < 'A' || letter > 'Z') continue;  // never asked for: letters are asked in upper case
    fs::path folder(name);
    // A relative name is joined to the image directory: "C" in /srv/xp becomes /srv/xp/C at index
    // 2. Only the text is normalised; the disk is not asked.
    driveRoots_[static_cast<size_t>(letter - 'A')] = (folder.is_absolute() ? folder : directory_ / folder).lexically_normal();
  }
}

// Changes still held under the image's own lock are finished first, while its descriptors are
// open.
Image::~Image() {
  std::vector<std::string> written;
  std::string error;
  // DebugOnFailure takes error by reference, so it sees the text finishOwnChanges puts there
  // whichever argument is evaluated first. A destructor has no caller to answer, so a failure can
  // only go to the debug channel.
  DebugOnFailure(finishOwnChanges(written, error), error);
  for (int fd : driveFolders_)
    if (fd >= 0) close(fd);
  if (directoryFd_ >= 0) close(directoryFd_);
}

namespace {

// A drive folder of the image: one name directly inside the image directory.
bool PlainFolderName(const std::string& name) {
  // The null character is refused because openat stops at it: a name "C\0x" would pass as one
  // thing and open "C".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

int OpenQuarantineFolder(int imageDirectory) {
  // An existing entry is accepted here whatever it is; the open below then refuses a link or a
  // plain file of that name. The caller owns the descriptor returned, and -1 leaves errno set.
  if (mkdirat(imageDirectory, "quarantine", 0700) != 0 && errno != EEXIST) return -1;
  return openat(imageDirectory, "quarantine", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Nothing is returned half open: each failure gives null with a message. The order matters: state
// files are checked for links before anything opens them, an attached tree is brought up to date
// before the profile is read, and the drives are opened from that profile.
std::unique_ptr<Image> Image::Open(const fs::path& directory, std::string& error) {
  std::error_code ec;
  fs::path dir = fs::absolute(directory, ec).lexically_normal();
  if (ec || !fs::is_directory(dir, ec)) {
    error = directory.string() + ": no such image directory (make one with 'kelvorn image init DIR')";
    return nullptr;
  }
  // "/srv/xp/" keeps its closing slash when normalised and then has an empty file name; taking the
  // parent gives "/srv/xp". The first test leaves "/" alone.
  if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
  // The directory the host named is the one trusted path; everything in it
  // is opened from this descriptor without following links.
  Fd folder(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path toml = dir / "image.toml";
  if (!CheckImageStateFiles(dir, error)) return nullptr;
  if (folder.get() < 0) {
    error = dir.string() + ": cannot open the image directory: " + std::strerror(errno);
    return nullptr;
  }
  // A Windows tree's state folder: its working registry and profile are
  // brought up to date with the hives first.
  std::optional<WindowsDisk> disk = OpenAttachedState(dir, error);
  // Null without a message means an ordinary image with no attached tree, which goes on; only null
  // with a message is a failure.
  if (!disk && !error.empty()) return nullptr;
  if (disk && !disk->notice.empty()) DebugReason(disk->notice);
  // Opened after the step above, since a descriptor taken earlier would still show the old profile
  // if that step replaced the file by a rename.
  Fd tomlFd(openat(folder.get(), "image.toml", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (tomlFd.get() < 0) {
    error = toml.string() + ": missing; this is not a system image (make one with 'kelvorn image init DIR')";
    return nullptr;
  }
  Profile profile;
  std::string text;
  if (!ReadProfileText(tomlFd.get(), toml, text, error) || !ParseProfile(text, toml, profile, error)) return nullptr;
  // From here on the image owns what is opened, so an early return runs its destructor, which
  // closes the drive folders opened so far.
  std::unique_ptr<Image> image(new Image(dir, std::move(profile)));
  image->directoryFd_ = folder.release();
  // An attached state folder's drive is the Windows tree it was attached to.
  fs::path attachedTree = disk ? disk->tree : fs::path();
  // openRegistry uses these keys to refuse registry changes that no hive of the tree could hold.
  if (disk)
    for (const auto& hive : disk->hives) image->hiveKeys_.push_back(hive.key);
  for (const auto& [letter, name] : image->profile_.drives) {
    std::string drive = std::string(1, letter) + ": (\"" + name + "\")";
    int fd;
    if (fs::path(name).is_absolute()) {
      // An absolute folder is accepted in one case alone: it is the very tree this state folder is
      // attached to.
      if (attachedTree.empty() || fs::path(name).lexically_normal() != attachedTree) {
        error = toml.string() + ": drive " + drive +
                " is outside the image; a drive is a folder directly inside the image directory";
        return nullptr;
      }
      fd = open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else if (!PlainFolderName(name)) {
      error = toml.string() + ": drive " + drive +
              " must be a single folder name directly inside the image directory (no '/', '.' or '..')";
      return nullptr;
    } else {
      fd = openat(image->directoryFd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      struct stat st;
      // The open has already refused the folder; this look only chooses the wording of the
      // message. For an absolute name fstatat ignores the directory descriptor.
      bool link = fstatat(image->directoryFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      error = toml.string() + ": the folder of drive " + drive +
              (link ? " is a symbolic link; a drive must be a real folder inside the image"
                    : " does not exist (or is not a folder)");
      return nullptr;
    }
    // The subtraction needs a capital letter, which ParseProfile ensures for every key of the map:
    // C gives 2.
    image->driveFolders_[static_cast<size_t>(letter - 'A')] = fd;
    image->ntfsDrives_[static_cast<size_t>(letter - 'A')] = OnNtfs3g(fd);
  }
  // The folder is made and opened only to prove it usable, so a bad one fails here and not in the
  // middle of a later operation; the descriptor closes on return.
  Fd quarantine(OpenQuarantineFolder(image->directoryFd_));
  if (quarantine.get() < 0) {
    error = image->quarantineDirectory().string() + ": cannot use the quarantine folder (" + std::strerror(errno) +
            "; it must be a real folder inside the image)";
    return nullptr;
  }
  return image;
}

// Builds an image around a plain folder, which becomes drive C. The image is given an empty
// directory of its own, and no image.toml, state file or quarantine folder is opened or created.
std::unique_ptr<Image> Image::OpenHostFolder(const fs::path& folder, Profile profile, std::string& error) {
  std::error_code ec;
  fs::path root = fs::absolute(folder, ec).lexically_normal();
  if (!ec && root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  // The folder the host named is trusted as it is; below it nothing is
  // followed out, as below any drive.
  Fd fd(ec ? -1 : open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = folder.string() + ": cannot open the folder to scan: " + (ec ? ec.message() : std::strerror(errno));
    return nullptr;
  }
  profile.drives = {{'C', root.string()}};
  profile.otherDrives.clear();
  // Tested after the drives are replaced, so a profile whose Windows folder lies on D is refused
  // even if it had a drive D before.
  if (!ValidWindowsDirectory(profile.windowsDirectory, profile) ||
      !ValidWindowsDirectory(profile.systemDirectory, profile)) {
    error = folder.string() + ": the profile's Windows folders (" + profile.windowsDirectory + ", " +
            profile.systemDirectory + ") must lie on drive C, the folder itself";
    return nullptr;
  }
  std::unique_ptr<Image> image(new Image(fs::path(), std::move(profile)));
  // Has to come before the next line: once released, fd.get() answers -1.
  image->ntfsDrives_['C' - 'A'] = OnNtfs3g(fd.get());
  image->driveFolders_['C' - 'A'] = fd.release();
  return image;
}

const fs::path& Image::driveRoot(char letter) const {
  // The answer is a reference, so the empty path for anything but a letter needs storage that
  // outlives the call.
  static const fs::path none;
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return letter >= 'A' && letter <= 'Z' ? driveRoots_[static_cast<size_t>(letter - 'A')] : none;
}

// The descriptor stays the image's own and must not be closed by the caller. For a letter without
// a drive the answer is -1 with errno ENOENT.
int Image::driveFolder(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  int fd = letter >= 'A' && letter <= 'Z' ? driveFolders_[static_cast<size_t>(letter - 'A')] : -1;
  if (fd < 0) errno = ENOENT;
  return fd;
}

bool Image::ntfsDrive(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return letter >= 'A' && letter <= 'Z' && ntfsDrives_[static_cast<size_t>(letter - 'A')];
}

// Opened on first use and then kept; the pointer belongs to the image. A failed open is not
// remembered, so the next call tries again. Without a state folder the answer is null with EROFS.
Metadata* Image::metadata() {
  if (!hasStateFolder()) {
    errno = EROFS;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(metadataMutex_);
  if (!metadata_) {
    std::string error;
    metadata_ = Metadata::Open(metadataFile(), error);
    if (!metadata_) DebugReason(error);
  }
  return metadata_.get();
}

std::unique_ptr<kv::reg::Store> Image::openRegistry(std::string& error) {
  if (!hasStateFolder()) {
    // Reads answer as an empty registry.db does; nothing is kept to change.
    std::unique_ptr<kv::reg::Store> store = kv::reg::Store::OpenInMemory(profile_.userSid, error);
    if (!store) return nullptr;
    kv::reg::WriteGuard guard;
    // The root is captured by value, so this guard does not depend on the image staying alive.
    guard.beforeChange = [root = driveRoot('C')](std::string& why) {
      why = "the host folder " + root.string() +
            " is scanned without a system image, so it has no registry to change (make an image with "
            "'kelvorn image init DIR' for a clean)";
      return false;
    };
    store->setWriteGuard(std::move(guard));
    return store;
  }
  std::unique_ptr<kv::reg::Store> store = kv::reg::Store::Open(registryFile(), profile_.userSid, error);
  // The guard below is for attached Windows trees only; any other image's store is returned
  // without one, and a failed open passes on as null.
  if (!store || !windowsTree()) return store;
  kv::reg::WriteGuard guard;
  // This guard captures the image itself, so the store must be closed before the image goes, as
  // MakeCurrent and KvCloseImage do. If this directory's change lock is already held here, nothing
  // is taken; otherwise the first change takes one, which is kept for later changes until
  // finishOwnChanges.
  guard.beforeChange = [this](std::string& why) {
    if (ChangeLock::HeldHere(directory_)) return true;
    std::lock_guard lock(changeLockMutex_);
    if (!ownChangeLock_) ownChangeLock_ = ChangeLock::Acquire(directory_, true, {}, why);
    return ownChangeLock_ != nullptr;
  };
  guard.allows = [this](const kv::reg::KeyPath& physicalKey, std::string& why) {
    return HiveHoldsKey(hiveKeys_, physicalKey.text(), why);
  };
  store->setWriteGuard(std::move(guard));
  return store;
}

// The lock is moved out under the mutex but released after it, so the mutex is not held while
// hives are written. A second call finds no lock and answers true.
bool Image::finishOwnChanges(std::vector<std::string>& writtenHives, std::string& error) {
  std::unique_ptr<ChangeLock> lock;
  {
    std::lock_guard guard(changeLockMutex_);
    lock = std::move(ownChangeLock_);
  }
  return !lock || lock->release(writtenHives, error);
}

void Image::setFileChangeWatch(std::shared_ptr<const FileChangeWatch> watch) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  fileChangeWatch_ = std::move(watch);
}

// The caller gets its own share of the watch, so a callback can run to its end even if
// setFileChangeWatch replaces the watch meanwhile.
std::shared_ptr<const FileChangeWatch> Image::fileChangeWatch() const {
  std::lock_guard<std::mutex> lock(watchMutex_);
  return fileChangeWatch_;
}

namespace {

// Guards both variables below; they must be read and changed together.
std::mutex currentMutex;
std::unique_ptr<Image> currentImage;
bool currentFromEnvironmentTried = false;

}  // namespace

// Cuts the text to fit and always ends it: with errorSize 5, "cannot" becomes "cann" and a
// terminator. Size 0 must leave early, since errorSize - 1 would wrap to the largest unsigned
// value.
void CopyErrorText(const std::string& error, char* errorText, uint32_t errorSize) {
  if (!errorText || errorSize == 0) return;
  size_t n = std::min<size_t>(error.size(), errorSize - 1);
  std::memcpy(errorText, error.data(), n);
  errorText[n] = '\0';
}

// The lock covers the lookup, not the use: the pointer is valid only until KvCloseImage or another
// open replaces the image. Image::Open runs under this lock, which is not recursive, so nothing it
// calls may come back to Current.
Image* Current() {
  std::lock_guard<std::mutex> lock(currentMutex);
  if (!currentImage && !currentFromEnvironmentTried) {
    // Tried once: a bad KELVORN_IMAGE must not cost a directory walk per call.
    currentFromEnvironmentTried = true;
    const char* named = std::getenv("KELVORN_IMAGE");
    if (named && *named) {
      std::string error;
      currentImage = Image::Open(named, error);
      if (!currentImage) DebugReason(error);
    }
  }
  return currentImage.get();
}

}  // namespace kv::image

namespace {

// Makes the image (null: none) the process's image. The registry store, the
// journal and the change lock of the image it replaces go with that one.
int32_t MakeCurrent(std::unique_ptr<kv::image::Image> image, const std::string& error, char* errorText,
                    uint32_t errorSize) {
  // Noted now because the move below leaves image null.
  bool opened = image != nullptr;
  // These go before the old image is destroyed, as the store's write guard can point into it.
  kv::image::ReleaseHostChangeLock();
  kv::reg::CloseCurrentStore();
  kv::journal::CloseCurrentJournal();
  {
    std::lock_guard<std::mutex> lock(kv::image::currentMutex);
    // A null image is stored too: after a failed open there is no current image, and with the flag
    // set Current does not fall back to KELVORN_IMAGE.
    kv::image::currentImage = std::move(image);
    kv::image::currentFromEnvironmentTried = true;
  }
  if (opened) return 1;
  kv::image::CopyErrorText(error, errorText, errorSize);
  return 0;
}

}  // namespace

// Answers 1 on success; on failure 0, with errorText filled. A failed call still closes the image
// that was open before. Exceptions become error text because they must not cross into C callers.
extern "C" KV_EXPORT int32_t KvOpenImage(const char* imageDirectory, char* errorText, uint32_t errorSize) {
  std::string error;
  std::unique_ptr<kv::image::Image> image;
  try {
    if (!imageDirectory || !*imageDirectory) error = "no image directory given";
    else image = kv::image::Image::Open(imageDirectory, error);
  } catch (const std::exception& failure) {
    error = failure.what();
    image.reset();
  }
  return MakeCurrent(std::move(image), error, errorText, errorSize);
}

extern "C" KV_EXPORT int32_t KvOpenHostFolder(const char* folder, const char* windowsVersion, char* errorText,
                                              uint32_t errorSize) {
  std::string error;
  std::unique_ptr<kv::image::Image> image;
  try {
    kv::image::Profile profile;
    // A null or empty version means "xp", so only a name that was really given can be unknown.
    const std::string version = windowsVersion && *windowsVersion ? windowsVersion : "xp";
    if (!folder || !*folder) {
      error = "no folder given";
    } else if (!kv::image::ProfileForVersion(version, profile)) {
      error = "unknown Windows version '" + version + "' (use xp, 2000, 2003, vista, 7, 98, me or 95)";
    } else {
      image = kv::image::Image::OpenHostFolder(folder, std::move(profile), error);
    }
  } catch (const std::exception& failure) {
    error = failure.what();
    image.reset();
  }
  return MakeCurrent(std::move(image), error, errorText, errorSize);
}

// Closes in the same order as MakeCurrent: what depends on the image first, then the image, whose
// destructor finishes its own pending changes. Pointers obtained from Current are invalid
// afterwards.
extern "C" KV_EXPORT void KvCloseImage(void) {
  kv::image::ReleaseHostChangeLock();
  kv::reg::CloseCurrentStore();
  kv::journal::CloseCurrentJournal();
  std::lock_guard<std::mutex> lock(kv::image::currentMutex);
  kv::image::currentImage.reset();
  // The next use may open the image KELVORN_IMAGE names again.
  kv::image::currentFromEnvironmentTried = false;
}
