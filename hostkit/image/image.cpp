// The image directory, its profile (image.toml) and the process's open image.
#include "image/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "image/codepage.h"
#include "image/database.h"
#include "image/metadata.h"
#include "journal/journal.h"
#include "kelvorn/hostkit.h"
#include "registry/store.h"

namespace kv::image {

namespace fs = std::filesystem;

namespace {

std::string DriveOf(const std::string& windowsPath) {
  return windowsPath.size() >= 2 && windowsPath[1] == ':' ? windowsPath.substr(0, 2) : std::string("C:");
}

const char* ArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case 0: return "x86";
    case 6: return "ia64";
    case 9: return "x64";
    case 12: return "arm64";
    default: return nullptr;
  }
}

bool ArchitectureNumber(const std::string& name, uint16_t& number) {
  if (name == "x86") number = 0;
  else if (name == "ia64") number = 6;
  else if (name == "x64" || name == "amd64") number = 9;
  else if (name == "arm64") number = 12;
  else return false;
  return true;
}

bool ValidWindowsDirectory(const std::string& path, const Profile& profile) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  return profile.drives.count(letter) != 0 && path.back() != '\\';
}

// Reads one field of a table; a present field of the wrong type is an error
// naming its line.
class FieldReader {
 public:
  FieldReader(const fs::path& file, std::string& error) : file_(file), error_(error) {}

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
      if (*value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          *value > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fail(*node, key, "a number in range");
      out = static_cast<T>(*value);
      return true;
    }
  }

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

std::string Profile::programFiles() const {
  return programFilesDirectory.empty() ? DriveOf(windowsDirectory) + "\\Program Files" : programFilesDirectory;
}

std::string Profile::userProfile() const {
  if (!userProfileDirectory.empty()) return userProfileDirectory;
  if (!ntFamily()) return windowsDirectory;
  std::string base = majorVersion >= 6 ? "\\Users\\" : "\\Documents and Settings\\";
  return DriveOf(windowsDirectory) + base + userName;
}

std::string Profile::appData() const {
  if (!ntFamily()) return windowsDirectory + "\\Application Data";
  return userProfile() + (majorVersion >= 6 ? "\\AppData\\Roaming" : "\\Application Data");
}

std::string Profile::tempDirectory() const {
  if (!ntFamily()) return windowsDirectory + "\\TEMP";
  return userProfile() + (majorVersion >= 6 ? "\\AppData\\Local\\Temp" : "\\Local Settings\\Temp");
}

std::string Profile::startupFolder() const {
  if (!ntFamily()) return windowsDirectory + "\\Start Menu\\Programs\\StartUp";
  if (majorVersion >= 6) return appData() + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  return userProfile() + "\\Start Menu\\Programs\\Startup";
}

bool ProfileForVersion(const std::string& version, Profile& profile) {
  Profile p;  // Windows XP Professional SP3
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
    p.platformId = 1;
    p.majorVersion = 4;
    p.minorVersion = version == "98" ? 10 : version == "me" ? 90 : 0;
    p.buildNumber = version == "98" ? 2222 : version == "me" ? 3000 : 950;
    p.csdVersion = version == "98" ? " A" : "";
    p.suiteMask = 0;
    p.edition = version == "98" ? "Second Edition" : "";
    p.systemDirectory = "C:\\WINDOWS\\SYSTEM";
    p.userSid.clear();
  } else {
    return false;
  }
  profile = p;
  return true;
}

bool ReadProfile(const fs::path& file, Profile& profile, std::string& error) {
  toml::table root;
  try {
    root = toml::parse_file(file.string());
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
  auto tableOf = [&](const char* name, const toml::table*& out) {
    out = nullptr;
    const toml::node* node = root.get(name);
    if (!node) return true;
    out = node->as_table();
    return out ? true : reader.fail(*node, name, "a table ([" + std::string(name) + "])");
  };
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
      if (!found) return reader.fail(node, std::string(key.str()), "one of the known keys (this one is unknown)");
    }
    return true;
  };
  for (const auto& [key, node] : root) {
    std::string_view name = key.str();
    if (name != "windows" && name != "user" && name != "drives" && name != "host" && name != "environment")
      return reader.fail(node, std::string(name), "one of [windows], [user], [drives], [host], [environment]");
  }
  if (!onlyKnown(windows, {"family", "major_version", "minor_version", "build_number", "csd_version",
                           "product_type", "suite_mask", "edition", "architecture", "code_page",
                           "windows_directory", "system_directory", "program_files_directory",
                           "user_profile_directory"}) ||
      !onlyKnown(user, {"name", "sid"}) || !onlyKnown(host, {"executable"}))
    return false;
  if (windows) {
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
        !reader.read(*windows, "user_profile_directory", p.userProfileDirectory))
      return false;
    if (family == "nt") p.platformId = 2;
    else if (family == "9x") p.platformId = 1;
    else return reader.fail(*windows->get("family"), "family", "\"nt\" or \"9x\"");
    if (!ArchitectureNumber(architecture, p.processorArchitecture))
      return reader.fail(*windows->get("architecture"), "architecture", "\"x86\", \"x64\", \"ia64\" or \"arm64\"");
    if (p.productType < 1 || p.productType > 3)
      return reader.fail(*windows->get("product_type"), "product_type", "1, 2 or 3");
    if (CodePage::For(p.ansiCodePage).number() != p.ansiCodePage)
      return reader.fail(*windows->get("code_page"), "code_page", "a code page this system can convert");
  }
  if (user && (!reader.read(*user, "name", p.userName) || !reader.read(*user, "sid", p.userSid))) return false;
  if (drives) {
    p.drives.clear();
    for (const auto& [key, node] : *drives) {
      std::string letter(key.str());
      auto folder = node.value<std::string>();
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
        return reader.fail(node, letter, "a drive letter with a folder, as C = \"C\"");
      if (!folder || folder->empty()) return reader.fail(node, letter, "a folder name in quotes");
      p.drives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))] = *folder;
    }
  }
  if (host && !reader.read(*host, "executable", p.hostExecutable)) return false;
  if (environment) {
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
  if (!ValidWindowsDirectory(p.windowsDirectory, p) || !ValidWindowsDirectory(p.systemDirectory, p)) {
    error = file.string() + ": windows_directory and system_directory must be full paths such as "
            "'C:\\WINDOWS' on a drive of the [drives] table";
    return false;
  }
  profile = std::move(p);
  return true;
}

bool WriteProfile(const fs::path& file, const Profile& profile, std::string& error) {
  const char* architecture = ArchitectureName(profile.processorArchitecture);
  if (!architecture) {
    error = file.string() + ": unknown processor architecture " + std::to_string(profile.processorArchitecture);
    return false;
  }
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
  if (!profile.programFilesDirectory.empty())
    windows.insert("program_files_directory", profile.programFilesDirectory);
  if (!profile.userProfileDirectory.empty())
    windows.insert("user_profile_directory", profile.userProfileDirectory);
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
  // Staged: a crash leaves the old profile or the new one, never half of one.
  fs::path staged = file;
  staged += ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << "# Kelvorn system image profile\n" << root << "\n";
    out.flush();
    if (!out) {
      error = staged.string() + ": cannot write the profile";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(staged, file, ec);
  if (ec) {
    error = file.string() + ": cannot replace the profile: " + ec.message();
    fs::remove(staged, ec);
    return false;
  }
  return true;
}

Image::Image(fs::path directory, Profile profile)
    : directory_(std::move(directory)), profile_(std::move(profile)) {
  for (auto& fd : driveFolders_) fd.store(-1);
}

Image::~Image() {
  for (auto& fd : driveFolders_)
    if (int open = fd.exchange(-1); open >= 0) close(open);
}

std::unique_ptr<Image> Image::Open(const fs::path& directory, std::string& error) {
  std::error_code ec;
  fs::path dir = fs::absolute(directory, ec).lexically_normal();
  if (ec || !fs::is_directory(dir, ec)) {
    error = directory.string() + ": no such image directory (make one with 'kelvorn image init DIR')";
    return nullptr;
  }
  if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
  fs::path toml = dir / "image.toml";
  if (!CheckImageStateFiles(dir, error)) return nullptr;
  if (!fs::is_regular_file(toml, ec)) {
    error = toml.string() + ": missing; this is not a system image (make one with 'kelvorn image init DIR')";
    return nullptr;
  }
  Profile profile;
  if (!ReadProfile(toml, profile, error)) return nullptr;
  std::unique_ptr<Image> image(new Image(dir, std::move(profile)));
  for (const auto& [letter, folder] : image->profile_.drives) {
    fs::path root = image->driveRoot(letter);
    if (!fs::is_directory(root, ec)) {
      error = toml.string() + ": the folder of drive " + std::string(1, letter) + ": (" + root.string() +
              ") does not exist";
      return nullptr;
    }
  }
  fs::create_directories(image->quarantineDirectory(), ec);
  if (ec) {
    error = image->quarantineDirectory().string() + ": cannot create the quarantine folder: " + ec.message();
    return nullptr;
  }
  return image;
}

fs::path Image::driveRoot(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto it = profile_.drives.find(letter);
  if (it == profile_.drives.end()) return {};
  fs::path folder(it->second);
  return (folder.is_absolute() ? folder : directory_ / folder).lexically_normal();
}

int Image::driveFolder(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (letter < 'A' || letter > 'Z') {
    errno = ENOENT;
    return -1;
  }
  std::atomic<int>& slot = driveFolders_[static_cast<size_t>(letter - 'A')];
  int fd = slot.load();
  if (fd >= 0) return fd;
  fs::path root = driveRoot(letter);
  if (root.empty()) {
    errno = ENOENT;
    return -1;
  }
  fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Two threads may open it at once: the first one stored is kept.
  int expected = -1;
  if (!slot.compare_exchange_strong(expected, fd)) {
    close(fd);
    fd = expected;
  }
  return fd;
}

Metadata* Image::metadata() {
  std::lock_guard<std::mutex> lock(metadataMutex_);
  if (!metadata_) {
    std::string error;
    metadata_ = Metadata::Open(metadataFile(), error);
  }
  return metadata_.get();
}

namespace {

std::mutex currentMutex;
std::unique_ptr<Image> currentImage;
bool currentFromEnvironmentTried = false;

}  // namespace

Image* Current() {
  std::lock_guard<std::mutex> lock(currentMutex);
  if (!currentImage && !currentFromEnvironmentTried) {
    // Tried once: a bad KELVORN_IMAGE must not cost a directory walk per call.
    currentFromEnvironmentTried = true;
    const char* named = std::getenv("KELVORN_IMAGE");
    if (named && *named) {
      std::string error;
      currentImage = Image::Open(named, error);
    }
  }
  return currentImage.get();
}

}  // namespace kv::image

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
  bool opened = image != nullptr;
  // The registry store and the journal of the image being replaced go with it.
  kv::reg::CloseCurrentStore();
  kv::journal::CloseCurrentJournal();
  {
    std::lock_guard<std::mutex> lock(kv::image::currentMutex);
    kv::image::currentImage = std::move(image);
    kv::image::currentFromEnvironmentTried = true;
  }
  if (opened) return 1;
  if (errorText && errorSize > 0) {
    size_t n = std::min<size_t>(error.size(), errorSize - 1);
    std::memcpy(errorText, error.data(), n);
    errorText[n] = '\0';
  }
  return 0;
}

extern "C" KV_EXPORT void KvCloseImage(void) {
  kv::reg::CloseCurrentStore();
  kv::journal::CloseCurrentJournal();
  std::lock_guard<std::mutex> lock(kv::image::currentMutex);
  kv::image::currentImage.reset();
  // The next use may open the image KELVORN_IMAGE names again.
  kv::image::currentFromEnvironmentTried = false;
}
