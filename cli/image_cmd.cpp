// kelvorn image init|show|import-reg|export-reg: make and inspect system images.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "image_arguments.h"
#include "disk_choice.h"
#include "image_lock.h"
#include "image/codepage.h"
#include "image/image.h"
#include "image/windows_disk.h"
#include "registry/defaults.h"
#include "registry/limits.h"
#include "registry/reg_file.h"
#include "registry/store.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;

// Holds init's options as given on the command line. An empty string or a zero codePage means the
// option was left out, and ProfileFor then keeps what the chosen version's profile says.
struct InitOptions {
  std::string directory;
  std::string version;
  std::string family;
  std::string architecture;
  std::string user;
  uint32_t codePage = 0;
};

// Outside the NT family the minor version alone decides: 0 is 95, 90 is Me, and the rest read as
// 98. An NT version without a name of its own falls through to its numbers, so 6.2 prints as
// "Windows NT 6.2".
std::string VersionName(const kv::image::Profile& p) {
  if (!p.ntFamily()) {
    if (p.minorVersion == 0) return "Windows 95";
    return p.minorVersion == 90 ? "Windows Me" : "Windows 98";
  }
  if (p.majorVersion == 5 && p.minorVersion == 0) return "Windows 2000";
  if (p.majorVersion == 5 && p.minorVersion == 1) return "Windows XP";
  // Two products share version 5.2, so the numbers cannot tell them apart and the product type has
  // to.
  if (p.majorVersion == 5 && p.minorVersion == 2) return p.productType == 1 ? "Windows XP x64" : "Windows Server 2003";
  if (p.majorVersion == 6 && p.minorVersion == 0) return "Windows Vista";
  if (p.majorVersion == 6 && p.minorVersion == 1) return "Windows 7";
  return "Windows NT " + std::to_string(p.majorVersion) + "." + std::to_string(p.minorVersion);
}

// The numbers are Windows' PROCESSOR_ARCHITECTURE values. Whatever is not listed prints as x86,
// including 0, which is Intel's own value.
const char* ArchitectureText(uint16_t architecture) {
  switch (architecture) {
    case 9: return "x64";
    case 6: return "ia64";
    case 12: return "arm64";
    default: return "x86";
  }
}

// Host folder of a Windows path on drive C of a fresh image.
fs::path OnDrive(const fs::path& driveRoot, const std::string& windowsPath) {
  // The drive letter is skipped unread, so the caller must pass a full path on drive C. For
  // "C:\WINDOWS\system32" the search from 3 finds the backslash at 10 and appends "WINDOWS"; the
  // next search, from 11, finds none, so "system32" is appended and the loop ends. "C:\" alone
  // gives driveRoot.
  fs::path path = driveRoot;
  size_t start = 3;  // after "C:\"
  while (start < windowsPath.size()) {
    size_t end = windowsPath.find('\\', start);
    path /= windowsPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

// Binary mode keeps the \r\n of the texts as written. A failed open leaves the stream failed, so
// the one check after the write reports that too. Empty text still makes a file, which
// AUTOEXEC.BAT and CONFIG.SYS rely on.
void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw CommandError{"cannot write " + file.string() + " (check that the folder is writable)"};
}

// Takes the version's profile as the base and lays the options over it. It touches no files, so
// Init can call it before making the first folder and a bad combination leaves the disk as it was.
kv::image::Profile ProfileFor(const InitOptions& options) {
  std::string version = options.version;
  // Without --version the family picks one: "9x" gives 98, while "nt" or no family gives xp. The
  // family check below then passes for these defaults.
  if (version.empty()) version = options.family == "9x" ? "98" : "xp";
  kv::image::Profile profile;
  if (!kv::image::ProfileForVersion(version, profile))
    throw CommandError{"unknown Windows version '" + version + "' (use xp, 2000, 2003, vista, 7, 98, me or 95)"};
  // Compares two yes/no answers: was NT asked for, and is the profile NT. With --family 9x
  // --version 7 they are false and true, which differ, so the pair is refused.
  if (!options.family.empty() && (options.family == "nt") != profile.ntFamily())
    throw CommandError{"--family " + options.family + " does not fit --version " + version +
                       " (98, me and 95 are the 9x family, the others NT)"};
  // Only x64 changes the profile; "x86" and an absent --arch both leave the architecture that the
  // version came with.
  if (options.architecture == "x64") {
    if (!profile.ntFamily()) throw CommandError{"the 9x family has no x64 edition; use --arch x86"};
    profile.processorArchitecture = 9;
    // Tests the local version, which includes the default, so --arch x64 without --version comes
    // here too. The other NT versions keep their version numbers and change only the architecture.
    if (version == "xp") {
      // XP's x64 edition is built on the 2003 kernel.
      profile.majorVersion = 5, profile.minorVersion = 2, profile.buildNumber = 3790;
      profile.csdVersion = "Service Pack 2";
      profile.edition = "Professional x64 Edition";
    }
  }
  if (!options.user.empty()) profile.userName = options.user;
  if (options.codePage != 0) {
    // CodePage::For answers an unknown number with another page instead of failing, so the number
    // is compared with the one asked for. Without this the image would quietly get a different
    // code page.
    if (kv::image::CodePage::For(options.codePage).number() != options.codePage)
      throw CommandError{"code page " + std::to_string(options.codePage) +
                         " cannot be converted on this system (use e.g. 1252, 1250, 1251, 932)"};
    profile.ansiCodePage = options.codePage;
  }
  return profile;
}

// Checks the target folder and the options first, then makes the folders and text files, then
// image.toml, the registry and the file metadata. Each failed check throws CommandError, and
// nothing is rolled back: what was made before the throw stays in the folder.
void Init(const InitOptions& options) {
  fs::path directory(options.directory);
  std::error_code ec;
  // A folder with image.toml would also fail the emptiness test below; asking for this file first
  // gives the user the more exact message.
  if (fs::exists(directory / "image.toml", ec))
    throw CommandError{directory.string() + " is already a system image (image.toml exists); choose a new folder"};
  // Never spread an image over a folder that holds something else.
  if (fs::exists(directory, ec) && (!fs::is_directory(directory, ec) || !fs::is_empty(directory, ec)))
    throw CommandError{directory.string() + " exists and is not empty; choose a new or empty folder for the image"};
  kv::image::Profile profile = ProfileFor(options);
  // An existing empty folder is no error here: create_directories reports an error only when the
  // folder cannot be had, and it makes missing parents as well.
  fs::create_directories(directory, ec);
  if (ec) throw CommandError{"cannot create " + directory.string() + ": " + ec.message()};
  fs::path drive = directory / "C";
  // These are Windows paths, which OnDrive turns into host folders in the loop below. Since
  // create_directories makes parents and accepts folders that exist, neither the order of the list
  // nor an overlap between entries matters.
  std::vector<std::string> folders = {
      profile.windowsDirectory,
      profile.systemDirectory,
      profile.programFiles(),
      profile.programFiles() + "\\Common Files",
      profile.startupFolder(),
      profile.tempDirectory(),
  };
  // The older family's user temp folder is the Windows one (C:\WINDOWS\TEMP):
  // Windows sees one folder, so the image has one.
  if (kv::reg::FoldName(profile.windowsDirectory + "\\Temp") != kv::reg::FoldName(profile.tempDirectory()))
    folders.insert(folders.begin() + 2, profile.windowsDirectory + "\\Temp");
  if (profile.ntFamily()) {
    folders.push_back(profile.systemDirectory + "\\drivers\\etc");
    folders.push_back(profile.systemDirectory + "\\config");
    folders.push_back(profile.appData());
    // From version 6 on, the Start Menu shared by all users lies under ProgramData; version 5 has
    // it under Documents and Settings. Windows 7 (6.1) takes the first path, and XP x64 (5.2) the
    // second.
    if (profile.majorVersion >= 6)
      folders.push_back("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
    else
      folders.push_back("C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup");
  } else {
    folders.push_back(profile.windowsDirectory + "\\COMMAND");
  }
  for (const auto& folder : folders) {
    fs::create_directories(OnDrive(drive, folder), ec);
    if (ec) throw CommandError{"cannot create " + OnDrive(drive, folder).string() + ": " + ec.message()};
  }
  // Lies beside C and not in it, so it is no part of the Windows drive. The change lock names the
  // "hives" folder in here as the place of saved registry hives.
  fs::create_directories(directory / "quarantine", ec);
  fs::path windows = OnDrive(drive, profile.windowsDirectory);
  WriteText(windows / "win.ini", "; for 16-bit app support\r\n[fonts]\r\n[extensions]\r\n[mci extensions]\r\n"
                                 "[files]\r\n[windows]\r\nload=\r\nrun=\r\nNullPort=None\r\n");
  WriteText(windows / "system.ini", "; for 16-bit app support\r\n[386Enh]\r\nwoafont=dosapp.fon\r\n"
                                    "[drivers]\r\nwave=mmdrv.dll\r\ntimer=timer.drv\r\n[mci]\r\n"
                                    "[boot]\r\nshell=Explorer.exe\r\n");
  WriteText(drive / "AUTOEXEC.BAT", "");
  WriteText(drive / "CONFIG.SYS", "");
  if (profile.ntFamily())
    WriteText(OnDrive(drive, profile.systemDirectory + "\\drivers\\etc") / "hosts", "127.0.0.1       localhost\r\n");

  std::string error;
  // This is the file by which a later init recognises an image and refuses to write over it.
  if (!kv::image::WriteProfile(directory / "image.toml", profile, error)) throw CommandError{error};
  // The store is opened with the user's SID from the profile, the same pair of arguments that
  // EmptyRegistry passes for its temporary store.
  auto store = kv::reg::Store::Open(directory / "registry.db", profile.userSid, error);
  if (!store) throw CommandError{error};
  if (!kv::reg::WriteDefaultRegistry(*store, profile, error))
    throw CommandError{"cannot write the default registry into " + (directory / "registry.db").string() + ": " + error};
  // Opens the finished folder through the same call that the other verbs use, so an image that
  // cannot be opened is reported by init and not by the next command.
  auto image = kv::image::Image::Open(directory, error);
  if (!image) throw CommandError{error};
  // Made now, so that the first command that only looks at a path does not
  // have to create it.
  if (image->metadata() == nullptr) {
    throw CommandError{"cannot make the file metadata database of " + directory.string()};
  }
  std::cout << "Created system image " << directory.string() << ": " << VersionName(profile) << " "
            << (profile.edition.empty() ? "" : profile.edition + " ") << "(" << ArchitectureText(profile.processorArchitecture) << ", "
            << (profile.ntFamily() ? "NT" : "9x") << " family, code page " << profile.ansiCodePage << ")\n";
}

// Call this inside RunOnImage's callback, not before it: with --windows, TakeImage leaves the
// folder empty, and an earlier check would refuse a valid command. The result refers to the
// argument itself and lives no longer than it.
const std::string& NeedDirectory(const std::string& directory) {
  if (directory.empty()) throw CommandError{"no system image: give the image folder, or --windows DIR"};
  return directory;
}

// Turns a null result and its error text into a CommandError, so callers can use the image without
// testing it.
std::unique_ptr<kv::image::Image> OpenImage(const std::string& directory) {
  std::string error;
  auto image = kv::image::Image::Open(directory, error);
  if (!image) throw CommandError{error};
  return image;
}

// Asks the image for its registry instead of opening registry.db by path as Init does, so the
// image decides what stands behind the store. The result is not null; a failure throws.
std::unique_ptr<kv::reg::Store> OpenStore(kv::image::Image& image) {
  std::string error;
  auto store = image.openRegistry(error);
  if (!store) throw CommandError{error + " (the registry of the image cannot be opened)"};
  return store;
}

// An image without registry.db exports as an empty registry, from a store
// in a temporary folder: looking at an image makes no file in it.
struct EmptyRegistry {
  explicit EmptyRegistry(const kv::image::Profile& profile) {
    // An unset and an empty TMPDIR both fall back to /tmp. With TMPDIR=/var/tmp the pattern
    // becomes /var/tmp/kelvorn-export-XXXXXX.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvorn-export-XXXXXX";
    // mkdtemp writes the name it chose over the X characters of pattern, so folder can be set only
    // after this call.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw CommandError{pattern + ": cannot make a temporary folder: " + std::strerror(errno) +
                         " (set TMPDIR to a writable folder)"};
    }
    folder = pattern;
    std::string error;
    store = kv::reg::Store::Open(folder / "registry.db", profile.userSid, error);
    // A constructor that throws gets no destructor call, so the temporary folder has to be removed
    // here by hand.
    if (!store) {
      fs::remove_all(folder);
      throw CommandError{error};
    }
  }
  ~EmptyRegistry() {
    // The store must be closed before its folder is deleted. Left to the member's own destruction,
    // it would close only after this body had removed the files under it.
    store.reset();
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  // The object owns its folder on disk: a second copy would delete it a second time, or while the
  // first was still using it.
  EmptyRegistry(const EmptyRegistry&) = delete;
  EmptyRegistry& operator=(const EmptyRegistry&) = delete;

  fs::path folder;
  std::unique_ptr<kv::reg::Store> store;
};

// The store's calls answer a failing database as "absent": a listing or an
// export made while it failed is incomplete and must not pass for whole.
void CheckStore(const kv::reg::Store& store) {
  // The store remembers a failure, so this tells about reads made before the call. It belongs
  // after a listing and before its totals are printed, as in Show.
  if (!store.databaseFailure().empty()) {
    throw CommandError{store.databaseFailure() + " (the registry database failed; restore the image from a copy)"};
  }
}

// Prints as it goes, so the profile and the drives are already on standard output if the registry
// check near the end throws. Attach also ends with this function, to show the state folder it has
// just made.
void Show(const std::string& directory) {
  auto image = OpenImage(directory);
  const kv::image::Profile& p = image->profile();
  std::cout << "Image:              " << image->directory().string() << "\n";
  // An empty path means that no Windows tree is attached, and the line is left out.
  if (fs::path tree = kv::image::AttachedTree(image->directoryFolder()); !tree.empty())
    std::cout << "Windows tree:       " << tree.string() << " (registry in its hives)\n";
  std::cout
            << "Windows:            " << VersionName(p) << " " << p.edition << " " << p.majorVersion << "."
            << p.minorVersion << "." << p.buildNumber << (p.csdVersion.empty() ? "" : " " + p.csdVersion) << "\n"
            << "Family:             " << (p.ntFamily() ? "NT (platform id 2)" : "9x (platform id 1)") << "\n"
            << "Architecture:       " << ArchitectureText(p.processorArchitecture) << "\n"
            << "Code page:          " << p.ansiCodePage << "\n"
            << "Windows directory:  " << p.windowsDirectory << "\n"
            << "System directory:   " << p.systemDirectory << "\n"
            << "User:               " << p.userName << (p.userSid.empty() ? "" : " (" + p.userSid + ")") << "\n";
  if (!p.hostExecutable.empty()) std::cout << "Host executable:    " << p.hostExecutable << "\n";
  for (const auto& [letter, folder] : p.drives) {
    size_t files = 0, folders = 0;
    std::error_code ec;
    fs::path root = image->driveRoot(letter);
    // Folders that may not be read are skipped, while another error ends the walk with the counts
    // reached so far. A missing root sets ec at once, so the drive is listed with 0 files and 0
    // folders and the command goes on.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Links are tested first because is_directory follows them and would count a link to a
      // folder as a folder. Each link counts as one file and is not entered, so the walk cannot
      // leave the drive or run in a circle.
      if (it->is_symlink(ec)) {
        it.disable_recursion_pending();
        ++files;
      } else if (it->is_directory(ec)) {
        ++folders;
      } else {
        ++files;
      }
    }
    std::cout << "Drive " << letter << ":            " << root.string() << " (" << files << " files, " << folders
              << " folders)\n";
  }
  for (char letter : p.otherDrives)
    std::cout << "Drive " << letter << ":            not present (another volume of this Windows system)\n";
  // Tested before the registry is opened, so that showing an image without one reports "none"
  // instead of needing a store.
  if (fs::exists(image->registryFile())) {
    auto store = OpenStore(*image);
    size_t keys = 0, values = 0;
    // These two roots hold the stored data; HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are views into
    // them, and listing those too would count keys twice.
    for (auto root : {kv::reg::Root::LocalMachine, kv::reg::Root::Users}) {
      for (const auto& entry : store->listTree(kv::reg::KeyPath::Of(root, ""))) {
        // The entry with an empty relative path is the root itself. It is not counted as a key,
        // though its values are: a root with 1 value and one subkey with 2 gives 1 key and 3
        // values.
        if (!entry.relativePath.empty()) ++keys;
        values += entry.values.size();
      }
    }
    CheckStore(*store);
    std::cout << "Registry:           " << keys << " keys, " << values << " values\n";
  } else {
    std::cout << "Registry:           none (import one with 'kelvorn image import-reg')\n";
  }
}

// The new state is reopened by Show through the ordinary path, so one that cannot be used as an
// image fails here and not at the next command.
void Attach(const std::string& state, const std::string& windows, const std::string& user) {
  std::string error;
  auto disk = kv::image::AttachWindowsDisk(windows, state, user, error);
  if (!disk) throw CommandError{error};
  std::cout << "Attached " << disk->tree.string() << " as " << disk->state.string() << " (" << disk->hives.size()
            << " hives)\n";
  if (!disk->readOnly.empty()) std::cout << "Read-only: " << disk->readOnly << "\n";
  Show(disk->state.string());
}

// Text that is valid UTF-8 and not plain ASCII: a .reg file saved by an
// editor in UTF-8 rather than UTF-16 or the image's code page.
bool LooksLikeUtf8(const std::vector<uint8_t>& bytes) {
  bool wide = false;
  for (size_t i = 0; i < bytes.size();) {
    uint8_t lead = bytes[i];
    // The top bits of the lead byte give the length; 0 marks a byte that cannot start a character.
    // C3 A9 gives 2 and passes. An E9 from page 1252 followed by a space gives 3, but the space is
    // no continuation byte, so the text is not UTF-8.
    size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    // Leads C0 and C1 could only spell ASCII in two bytes, which UTF-8 forbids. A character cut
    // off by the end of the file also fails, and this test keeps the loop below inside the buffer.
    if (length == 0 || (length == 2 && lead < 0xC2) || i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    wide = wide || length > 1;
    i += length;
  }
  // Plain ASCII and empty input end with false, so ImportReg gives no warning for them.
  return wide;
}

// The bytes of a .reg file, '-' being standard input.
std::vector<uint8_t> ReadRegBytes(const std::string& file) {
  std::vector<uint8_t> bytes;
  if (file == "-") {
    char buffer[65536];
    size_t got = 0;
    // The size of standard input is not known beforehand, so it is checked after each block; at
    // most one buffer beyond the limit is ever held.
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + got);
      if (bytes.size() > kv::reg::kMaxRegFileSize) {
        throw CommandError{"standard input: more than " + std::to_string(kv::reg::kMaxRegFileSize) +
                           " bytes of .reg text (nothing was imported)"};
      }
    }
    // fread returns 0 both at the end and on an error. Without this test a broken read would pass
    // for a complete, shorter file.
    if (std::ferror(stdin)) throw CommandError{"standard input: cannot read the .reg text (nothing was imported)"};
    return bytes;
  }
  std::error_code ec;
  // A folder, a pipe or a path that cannot be looked up is refused here too; piped text has to
  // come in through "-".
  if (!fs::is_regular_file(file, ec)) throw CommandError{file + ": no such .reg file"};
  // On an error file_size returns the largest value of its type, which is over the limit, so a
  // file whose size cannot be had is refused as well.
  if (fs::file_size(file, ec) > kv::reg::kMaxRegFileSize) {
    throw CommandError{file + ": file larger than " + std::to_string(kv::reg::kMaxRegFileSize) + " bytes"};
  }
  std::ifstream in(file, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed but not at its end, and is caught here
  // instead of being imported as empty.
  if (!in.good() && !in.eof()) throw CommandError{file + ": cannot read the file"};
  return bytes;
}

// How the text of a .reg file is encoded when it carries no byte-order mark
// (--encoding): UTF-8, UTF-16LE, or an ANSI code page.
struct RegEncoding {
  enum Kind : uint8_t { kCodePage, kUtf8, kUtf16 };
  Kind kind = kCodePage;
  uint32_t codePage = 0;  // kCodePage
  std::string name;       // as given
};

// "utf-8", "utf-16le" or "cpNNNN" (a code page iconv knows), any case.
RegEncoding ParseRegEncoding(const std::string& given) {
  std::string lower;
  // The cast matters: std::tolower is undefined for the negative values that a plain char can
  // hold. The lower-case copy serves for comparing, while name keeps the user's spelling for
  // messages.
  for (char c : given) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  RegEncoding encoding;
  encoding.name = given;
  // Code page 65001 is UTF-8, so it is taken here, before the cpNNNN branch, and gets the validity
  // check and the mark that UTF-8 text gets.
  if (lower == "utf-8" || lower == "utf8" || lower == "cp65001") {
    encoding.kind = RegEncoding::kUtf8;
    return encoding;
  }
  if (lower == "utf-16le" || lower == "utf16le" || lower == "utf-16" || lower == "utf16") {
    encoding.kind = RegEncoding::kUtf16;
    return encoding;
  }
  // Without the "cp" prefix digits stays empty, so a bare "1252" ends in the error below.
  const std::string digits = lower.rfind("cp", 0) == 0 ? lower.substr(2) : std::string();
  // At most five digits means at most 99999, so stoul cannot overflow and the cast loses nothing.
  if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
    encoding.codePage = static_cast<uint32_t>(std::stoul(digits));
    // An unknown number answers with 1252: not what was asked for.
    if (kv::image::CodePage::For(encoding.codePage).number() == encoding.codePage) return encoding;
  }
  throw CommandError{"--encoding " + given +
                     ": give utf-8, utf-16le or an ANSI code page as cpNNNN (cp1252, cp1251, cp932...); nothing was "
                     "imported"};
}

// The byte-order mark a .reg file starts with; "" when none.
std::string MarkOf(const std::vector<uint8_t>& bytes) {
  // ApplyRegEncoding compares these names with its own spelling of them, so both places must
  // change together. UTF-16BE is recognised although --encoding cannot ask for it, and so it
  // contradicts each encoding given.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return "UTF-8";
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return "UTF-16LE";
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return "UTF-16BE";
  return {};
}

// Puts the file's text in the form the .reg reader takes: a mark added for
// UTF-8 and UTF-16LE; for a code page, the page to read it in. A mark in the
// file wins when it agrees with --encoding; a mark that contradicts it is
// refused rather than guessed at.
void ApplyRegEncoding(const RegEncoding& encoding, const std::string& name, std::vector<uint8_t>& bytes,
                      uint32_t& codePage) {
  const std::string mark = MarkOf(bytes);
  // A code page wants no mark, hence the empty string: with --encoding cp1251 a file that starts
  // with FF FE differs from it and is refused.
  const std::string wanted = encoding.kind == RegEncoding::kUtf8    ? "UTF-8"
                             : encoding.kind == RegEncoding::kUtf16 ? "UTF-16LE"
                                                                    : "";
  if (!mark.empty()) {
    // The file already has the mark that would be added below; a second one would become part of
    // the text.
    if (mark == wanted) return;
    throw CommandError{name + ": starts with a " + mark + " byte-order mark, but --encoding says " + encoding.name +
                       "; nothing was imported (leave --encoding out to read it as its mark says)"};
  }
  switch (encoding.kind) {
    case RegEncoding::kUtf8: {
      // The converted text is thrown away; the conversion serves only to find out whether the
      // bytes are valid.
      std::u16string check;
      if (!kv::image::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), check)) {
        throw CommandError{name + ": not valid UTF-8 text (--encoding utf-8); nothing was imported"};
      }
      // codePage is left alone here and for UTF-16: it stays the image's page, which the hex(2)
      // and hex(7) data of a REGEDIT4 file still need.
      bytes.insert(bytes.begin(), {0xEF, 0xBB, 0xBF});
      return;
    }
    case RegEncoding::kUtf16:
      // UTF-16 has two bytes to a unit, so a file of 7 bytes cannot be whole.
      if (bytes.size() % 2 != 0) {
        throw CommandError{name + ": an odd number of bytes is not UTF-16LE text (--encoding utf-16le); nothing was "
                           "imported"};
      }
      bytes.insert(bytes.begin(), {0xFF, 0xFE});
      return;
    case RegEncoding::kCodePage: codePage = encoding.codePage; return;
  }
}

void ImportReg(const std::string& directory, const std::string& file, const std::string& encodingName, bool noWait) {
  std::optional<RegEncoding> encoding;
  // Comes first so that a mistyped encoding fails at once, not after waiting for the lock or
  // reading standard input.
  if (!encodingName.empty()) encoding = ParseRegEncoding(encodingName);
  auto image = OpenImage(directory);
  // Declared before the store on purpose: locals are destroyed in reverse, so the store closes
  // before the lock goes, and on a Windows tree the hives are written when the lock goes.
  auto lock = LockImageForChange(directory, noWait);
  std::string name = file == "-" ? "standard input" : file;
  std::vector<uint8_t> bytes = ReadRegBytes(file);
  // The text of 8-bit .reg files, and REGEDIT4's hex(2) and hex(7) data,
  // are in this code page: the image's unless --encoding names another.
  uint32_t codePage = image->profile().ansiCodePage;
  // Without --encoding, text that looks like UTF-8 causes a warning but is still read in the
  // image's page. An image whose page is 65001 reads it as UTF-8 anyway and needs no warning.
  if (encoding) {
    ApplyRegEncoding(*encoding, name, bytes, codePage);
  } else if (MarkOf(bytes).empty() && codePage != 65001 && LooksLikeUtf8(bytes)) {
    std::fprintf(stderr,
                 "kelvorn: warning: %s has no byte-order mark and its non-ASCII text reads as UTF-8; it is read in "
                 "the image's code page %u, as 8-bit .reg files are, so those characters may come out wrong (give "
                 "--encoding utf-8 to read it as UTF-8, or save it as UTF-16, as regedit does)\n",
                 name.c_str(), codePage);
  }
  std::vector<kv::reg::RegChange> changes;
  kv::reg::RegParseError parseError;
  if (!kv::reg::ParseRegFile(bytes, codePage, changes, parseError)) {
    throw CommandError{name + ":" + (parseError.line ? std::to_string(parseError.line) + ":" : std::string()) + " " +
                       parseError.message + " (nothing was imported); fix the file and run again"};
  }
  auto store = OpenStore(*image);
  std::string error;
  if (!kv::reg::ApplyRegChanges(*store, changes, error)) {
    // The error text may already say that nothing was imported; the search keeps the message from
    // saying it twice.
    throw CommandError{name + ": " + error +
                       (error.find("nothing was imported") == std::string::npos ? " (nothing was imported)" : "")};
  }
  std::cout << "Imported " << name << " into " << image->directory().string() << "\n";
}

// The format asked for, else the one the image's Windows wrote: REGEDIT4 for
// the 9x family, version 5.00 for NT.
kv::reg::RegFormat ExportFormat(const kv::image::Profile& profile, const std::string& asked) {
  // asked is empty when neither --format nor --regedit4 was given, and then the profile decides.
  if (asked == "regedit4") return kv::reg::RegFormat::Regedit4;
  if (asked == "5") return kv::reg::RegFormat::Version5;
  return profile.ntFamily() ? kv::reg::RegFormat::Version5 : kv::reg::RegFormat::Regedit4;
}

void ExportReg(const std::string& directory, const std::string& keyText, const std::string& output,
               const std::string& format) {
  auto image = OpenImage(directory);
  std::optional<EmptyRegistry> empty;
  // Built in place because EmptyRegistry can be neither copied nor moved.
  if (!ImageHasStateFile(image->registryFile())) empty.emplace(image->profile());
  std::unique_ptr<kv::reg::Store> opened = empty ? nullptr : OpenStore(*image);
  // A borrowed pointer: empty or opened, whichever was filled above, owns the store and outlives
  // each use of it here.
  kv::reg::Store* store = empty ? empty->store.get() : opened.get();
  std::optional<kv::reg::KeyPath> key;
  if (!keyText.empty()) {
    key = kv::reg::KeyPath::Parse(keyText);
    if (!key)
      throw CommandError{"'" + keyText + "' does not start with a registry root (HKEY_LOCAL_MACHINE, HKLM, HKCU...)"};
    // A key that parses but is not there is an error of its own, so a mistyped name is not
    // answered with an export.
    if (!store->keyExists(*key)) throw CommandError{"no key " + keyText + " in the image's registry"};
  }
  std::string error;
  kv::reg::RegFormat chosen = ExportFormat(image->profile(), format);
  uint32_t codePage = image->profile().ansiCodePage;
  if (output == "-") {
    std::vector<uint8_t> bytes = key ? kv::reg::ExportKey(*store, *key, chosen, codePage)
                                     : kv::reg::ExportRegistry(*store, chosen, codePage);
    // fwrite may only have filled the buffer, so a full disk or a closed pipe can first show up in
    // fflush; both are checked.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      throw CommandError{"cannot write the export to standard output"};
    }
    return;
  }
  // A null key asks for the whole registry.
  if (!kv::reg::ExportRegFile(*store, key ? &*key : nullptr, output, chosen, codePage, error))
    throw CommandError{error};
}

// The image of an image verb: the positional DIR, --image or KELVORN_IMAGE.
// Without a positional DIR the positional arguments move up by one, so
// 'export-reg --image DIR KEY' and 'export-reg DIR KEY' say the same.
void TakeImage(std::string& directory, std::string& next, const std::string& option, const DiskOptions& disk,
               bool (*isNext)(const std::string&)) {
  // With --windows the callers have already moved a lone positional argument to where it belongs,
  // and the image folder is not named on the command line.
  if (!disk.windows.empty()) return;
  if (!option.empty()) {
    // In 'export-reg --image A KEY' the parser puts KEY into directory, and it moves to next
    // below. With both filled, as in 'export-reg --image A B KEY', B can only be a second image.
    if (!directory.empty() && !next.empty()) {
      throw CommandError{"the image is given twice: as " + directory + " and as --image " + option};
    }
    if (!directory.empty()) next = directory;
    directory = option;
    return;
  }
  std::string named = ImageDirectoryOrEmpty("");
  // Two positional arguments name the folder outright, so it wins over the environment.
  if (named.empty() || !next.empty()) return;
  // A single argument could be the folder or the file or key; isNext decides from its text. With
  // KELVORN_IMAGE set, 'import-reg fix.reg' takes the image from the environment, while
  // 'import-reg img' keeps img as the folder.
  if (directory.empty() || isNext(directory)) {
    next = directory;
    directory = named;
  }
}

CommandGroup group("image", [](CLI::App& app, int& /*exitStatus*/) {
  CLI::App* image = app.add_subcommand("image", "Make and inspect system images");
  image->require_subcommand(1);

  // Shared ownership because CLI11 keeps references to these fields and runs the callback after
  // this function has returned; a plain local would be gone by then. The other verbs hold their
  // arguments the same way.
  auto init = std::make_shared<InitOptions>();
  CLI::App* initCommand = image->add_subcommand("init", "Make a new system image (default: Windows XP Professional)");
  initCommand->add_option("DIR", init->directory, "Folder of the new image")->required();
  // This list is checked while parsing, before Init runs, so a version added to ProfileForVersion
  // must be added here too.
  initCommand->add_option("--version", init->version, "Windows version")
      ->check(CLI::IsMember({"xp", "2000", "2003", "vista", "7", "98", "me", "95"}));
  initCommand->add_option("--family", init->family, "Platform family")->check(CLI::IsMember({"nt", "9x"}));
  initCommand->add_option("--arch", init->architecture, "Processor architecture")
      ->check(CLI::IsMember({"x86", "x64"}));
  initCommand->add_option("--user", init->user, "Name of the current user");
  initCommand->add_option("--code-page", init->codePage, "ANSI code page (default 1252)");
  initCommand->callback([init]() { Init(*init); });

  struct ShowArgs {
    // show takes no second positional argument; none gives TakeImage a place for one.
    std::string directory, image, none;
    DiskOptions disk;
  };
  auto showArgs = std::make_shared<ShowArgs>();
  CLI::App* show = image->add_subcommand("show", "Show an image's profile, drives and registry size");
  show->add_option("DIR", showArgs->directory, "Image folder (or give --image or --windows)");
  AddImageOption(*show, showArgs->image);
  AddDiskOptions(show, showArgs->disk);
  show->callback([showArgs]() {
    // The answer is false throughout, so a lone argument stays the image folder even when
    // KELVORN_IMAGE is set.
    TakeImage(showArgs->directory, showArgs->none, showArgs->image, showArgs->disk,
              [](const std::string&) { return false; });
    RunOnImage(showArgs->directory, showArgs->disk, false, [&] { Show(NeedDirectory(showArgs->directory)); });
  });

  struct AttachArgs {
    std::string state, windows, user;
  };
  auto attachArgs = std::make_shared<AttachArgs>();
  CLI::App* attach = image->add_subcommand(
      "attach", "Make a state folder for a mounted Windows partition; give it as --image afterwards");
  attach->add_option("STATE", attachArgs->state, "The state folder (new or empty; outside the partition)")->required();
  attach->add_option("--windows", attachArgs->windows, "The folder where the Windows partition is mounted")->required();
  attach->add_option("--user", attachArgs->user, "Profile user (name or SID; default: the most recently used)");
  // Skips TakeImage and RunOnImage, since both folders are required options and the state folder
  // does not exist as an image yet.
  attach->callback([attachArgs]() { Attach(attachArgs->state, attachArgs->windows, attachArgs->user); });

  struct ImportArgs {
    std::string directory, file, image, encoding;
    bool noWait = false;
    DiskOptions disk;
  };
  auto importArgs = std::make_shared<ImportArgs>();
  CLI::App* importCommand = image->add_subcommand("import-reg", "Import a .reg file into the image's registry");
  importCommand->add_option("DIR", importArgs->directory, "Image folder (or give --image or --windows)");
  importCommand->add_option("FILE", importArgs->file, ".reg file (REGEDIT4 or version 5.00); '-' reads standard input");
  importCommand->add_option("--encoding", importArgs->encoding,
                            "Text encoding of a file without a byte-order mark: utf-8, utf-16le, or an ANSI code page "
                            "as cpNNNN (default: the image's code page)");
  AddImageOption(*importCommand, importArgs->image);
  importCommand->add_flag("--no-wait", importArgs->noWait, "Fail at once when another process is changing the image");
  AddDiskOptions(importCommand, importArgs->disk);
  // The order matters: the swap for --windows comes first, then TakeImage, and only then the test
  // for a missing file, because either step may be the one that fills it in.
  importCommand->callback([importArgs]() {
    // With --windows the one positional argument is the file.
    if (!importArgs->disk.windows.empty() && importArgs->file.empty()) std::swap(importArgs->file, importArgs->directory);
    TakeImage(importArgs->directory, importArgs->file, importArgs->image, importArgs->disk,
              [](const std::string& text) { return text == "-" || text.ends_with(".reg") || text.ends_with(".REG"); });
    if (importArgs->file.empty()) throw CommandError{"give the .reg file to import"};
    // The flag is true here and false for show and export-reg, which do not change the image.
    RunOnImage(importArgs->directory, importArgs->disk, true, [&] {
      ImportReg(NeedDirectory(importArgs->directory), importArgs->file, importArgs->encoding, importArgs->noWait);
    });
  });

  struct ExportArgs {
    std::string directory, key, output, image, format;
    bool regedit4 = false;
    DiskOptions disk;
  };
  auto exportArgs = std::make_shared<ExportArgs>();
  CLI::App* exportCommand = image->add_subcommand("export-reg", "Export the image's registry, or one key, to a .reg file");
  exportCommand->add_option("DIR", exportArgs->directory, "Image folder (or give --image or --windows)");
  exportCommand->add_option("KEY", exportArgs->key, "Key to export, as HKEY_LOCAL_MACHINE\\SOFTWARE\\...");
  exportCommand->add_option("-o,--output", exportArgs->output, "Output .reg file; '-' writes to standard output")
      ->required();
  exportCommand->add_flag("--regedit4", exportArgs->regedit4, "Write REGEDIT4 in the code page (as --format regedit4)");
  exportCommand->add_option("--format", exportArgs->format,
                            "regedit4 (8-bit, the code page) or 5 (version 5.00, UTF-16); default: what the image's "
                            "Windows writes, REGEDIT4 for the 9x family")
      ->check(CLI::IsMember({"regedit4", "5"}));
  AddImageOption(*exportCommand, exportArgs->image);
  AddDiskOptions(exportCommand, exportArgs->disk);
  exportCommand->callback([exportArgs]() {
    // With --windows the one positional argument is the key.
    if (!exportArgs->disk.windows.empty() && exportArgs->key.empty()) std::swap(exportArgs->key, exportArgs->directory);
    // A lone argument is a key when it parses as one, which needs a registry root in front:
    // HKLM\SOFTWARE is a key, a folder name such as img is not.
    TakeImage(exportArgs->directory, exportArgs->key, exportArgs->image, exportArgs->disk,
              [](const std::string& text) { return kv::reg::KeyPath::Parse(text).has_value(); });
    // Folds the flag into format so that ExportReg has one setting to look at. Giving it together
    // with --format regedit4 is accepted, as the two agree.
    if (exportArgs->regedit4) {
      if (exportArgs->format == "5") throw CommandError{"--regedit4 and --format 5 ask for different formats"};
      exportArgs->format = "regedit4";
    }
    RunOnImage(exportArgs->directory, exportArgs->disk, false, [&] {
      ExportReg(NeedDirectory(exportArgs->directory), exportArgs->key, exportArgs->output, exportArgs->format);
    });
  });
});

}  // namespace
}  // namespace kv::cli
