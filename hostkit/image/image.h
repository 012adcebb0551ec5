// The system image: the Windows system being cleaned, as a folder on this
// machine. One image is open per process; every companion library works on it.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvorn/export.h"

namespace kv::reg {
class Store;
}

namespace kv::image {

// image.toml: the facts of the Windows system the engine asks the platform for.
struct KV_EXPORT Profile {
  int platformId = 2;                    // 2 NT family, 1 the older family
  uint32_t majorVersion = 5;
  uint32_t minorVersion = 1;
  uint32_t buildNumber = 2600;
  std::string csdVersion = "Service Pack 3";
  uint8_t productType = 1;               // 1 workstation, 2 domain controller, 3 server
  uint16_t suiteMask = 0x100;            // VER_SUITE_SINGLEUSERTS
  std::string edition = "Professional";  // shown by `image show`
  uint16_t processorArchitecture = 0;    // 0 x86, 6 IA64, 9 AMD64
  uint32_t ansiCodePage = 1252;
  std::string windowsDirectory = "C:\\WINDOWS";
  std::string systemDirectory = "C:\\WINDOWS\\system32";
  std::string userName = "Administrator";
  std::string userSid = "S-1-5-21-1004336348-1177238915-682003330-500";
  // Drive letter (upper case) to folder: a folder directly inside the image
  // directory (one name, no link). An absolute folder is the tree a state
  // folder is attached to, or the host folder of Image::OpenHostFolder.
  std::map<char, std::string> drives = {{'C', "C"}};
  // Drive letters (upper case) the Windows system has on other volumes, not
  // in the image: a path on one is refused as such rather than as unknown.
  std::string otherDrives;
  // Path the runtime answers for the host executable (the cleaning directives
  // read the database beside it); empty = this process's own executable.
  std::string hostExecutable;
  // Folders the environment expansion answers (%ProgramFiles%,
  // %USERPROFILE%...); empty = derived from the version and the user.
  std::string programFilesDirectory;
  std::string userProfileDirectory;
  // Further environment variables of the image, by name.
  std::map<std::string, std::string> environment;

  bool ntFamily() const { return platformId == 2; }
  // The derived folders, as Windows paths without a trailing backslash.
  std::string programFiles() const;
  std::string userProfile() const;
  std::string appData() const;
  std::string tempDirectory() const;
  std::string startupFolder() const;
};

// A profile for a known Windows version name: "xp", "2000", "2003", "vista",
// "7", "98", "me", "95"; false for another name.
KV_EXPORT bool ProfileForVersion(const std::string& version, Profile& profile);

// Reads and writes image.toml; false with a message naming the file and line.
KV_EXPORT bool ReadProfile(const std::filesystem::path& file, Profile& profile, std::string& error);
// With synced false the profile is not flushed to the disk first: for a
// scratch image that lives no longer than the process.
KV_EXPORT bool WriteProfile(const std::filesystem::path& file, const Profile& profile, std::string& error,
                            bool synced = true);

// The image's quarantine folder, created when missing, opened from the open
// image directory without following a link: a descriptor (the caller closes
// it) or -1 with errno set (ELOOP/ENOTDIR when something else is in its place;
// EBADF for the -1 that directoryFolder() is on an image without a state folder).
KV_EXPORT int OpenQuarantineFolder(int imageDirectory);

class ChangeLock;
class Metadata;
struct ResolvedPath;

// What the file layer tells the one who watches an image's files (the
// journal, while a clean session is open): before a destructive change, so
// the file can be saved first, and after it, so the watcher knows which
// name the saved file now has. A "before" call that answers false refuses
// the change (errno says why) and nothing is changed.
struct KV_EXPORT FileChangeWatch {
  // An existing file's bytes, length or attributes are about to change, or
  // it is about to be removed.
  std::function<bool(const ResolvedPath& file)> beforeChange;
  // An existing file or folder is about to take a new name (nothing is there).
  std::function<bool(const ResolvedPath& from, const ResolvedPath& to)> beforeRename;
  // A new file is about to be made.
  std::function<bool(const ResolvedPath& file)> beforeCreate;
  std::function<void(const ResolvedPath& file)> removed;
  std::function<void(const ResolvedPath& from, const ResolvedPath& to)> renamed;
  std::function<void(const ResolvedPath& file)> created;
};

class KV_EXPORT Image {
 public:
  ~Image();
  // Opens an existing image directory; null with a message when it is
  // missing or malformed.
  static std::unique_ptr<Image> Open(const std::filesystem::path& directory, std::string& error);
  // Opens the host folder as drive C of an image with this profile (its
  // drives replaced by that one) and no state folder: nothing is read or
  // made besides the folder's own files. Such an image keeps nothing: its
  // registry is empty and refuses changes, it has no metadata (attributes
  // and short names are the files' own; setting them fails), and no journal,
  // quarantine or change lock. Null with a message when the folder cannot be
  // opened or the profile's Windows folders are not on drive C.
  static std::unique_ptr<Image> OpenHostFolder(const std::filesystem::path& folder, Profile profile,
                                               std::string& error);

  // Whether the image has a state folder (image.toml, registry.db,
  // journal.db...): every image but a host folder's. Without one, directory()
  // is empty and so are the state files' paths below.
  bool hasStateFolder() const { return !directory_.empty(); }
  const std::filesystem::path& directory() const { return directory_; }
  const Profile& profile() const { return profile_; }
  std::filesystem::path registryFile() const { return stateFile("registry.db"); }
  std::filesystem::path journalFile() const { return stateFile("journal.db"); }
  std::filesystem::path quarantineDirectory() const { return stateFile("quarantine"); }
  // Host folder of a drive letter, or empty when the image has no such drive.
  const std::filesystem::path& driveRoot(char letter) const;
  // The drive folder, opened (O_PATH) when the image opened and held for its
  // life; -1 with errno set when the image has no such drive. The image owns
  // the descriptor.
  int driveFolder(char letter);
  // The image directory itself (O_PATH), held open likewise; -1 without a
  // state folder.
  int directoryFolder() const { return directoryFd_; }
  std::filesystem::path metadataFile() const { return stateFile("metadata.db"); }
  // File attributes and explicit short names (metadata.db), opened on first
  // use; null when the database cannot be opened, and (errno EROFS) on an
  // image without a state folder.
  Metadata* metadata();
  // Whether the drive lies on an ntfs-3g mount: its files' attributes and
  // short names are then NTFS's own, not metadata.db's.
  bool ntfsDrive(char letter) const;

  // The image's registry, opened anew (the caller owns it and closes it
  // before the image); null with a message when registry.db cannot be
  // opened. Without a state folder: an empty registry in memory that
  // refuses every change. On the state folder of a Windows tree every change through it
  // must reach a hive: one under a key no hive holds is refused, and changes
  // are made only while this process holds the change lock (when the host
  // holds none, the first change takes it, waiting, and keeps it until the
  // image closes or a journal session ends, which writes the hives).
  std::unique_ptr<kv::reg::Store> openRegistry(std::string& error);
  // Whether the image is the state folder of a Windows tree.
  bool windowsTree() const { return !hiveKeys_.empty(); }
  // Ends the changes the image took the change lock for by itself (see
  // openRegistry): the hives take them and the lock goes. True (nothing
  // done) when it holds none; false with a message when the hives could not
  // be written.
  bool finishOwnChanges(std::vector<std::string>& writtenHives, std::string& error);

  // The watch over destructive file changes; null clears it.
  void setFileChangeWatch(std::shared_ptr<const FileChangeWatch> watch);
  std::shared_ptr<const FileChangeWatch> fileChangeWatch() const;

 private:
  KV_INTERNAL Image(std::filesystem::path directory, Profile profile);
  // Empty rather than a name relative to the working folder when there is
  // no state folder.
  std::filesystem::path stateFile(const char* name) const {
    return hasStateFolder() ? directory_ / name : std::filesystem::path();
  }
  std::filesystem::path directory_;
  Profile profile_;
  std::mutex metadataMutex_;
  std::unique_ptr<Metadata> metadata_;
  mutable std::mutex watchMutex_;
  std::shared_ptr<const FileChangeWatch> fileChangeWatch_;
  std::array<int, 26> driveFolders_;  // by letter A-Z; -1 = no such drive
  std::array<bool, 26> ntfsDrives_{};
  std::array<std::filesystem::path, 26> driveRoots_;  // by letter A-Z; empty = no such drive
  int directoryFd_ = -1;
  std::vector<std::string> hiveKeys_;  // of a Windows tree: the keys its hives stand at
  std::mutex changeLockMutex_;
  std::unique_ptr<ChangeLock> ownChangeLock_;
};

// The process's image: the one KvOpenImage opened, else the one KELVORN_IMAGE
// names (opened on first use); null when there is none.
KV_EXPORT Image* Current();

// The host kit's C calls hand an error back this way: cut to errorSize,
// zero-terminated, nothing when errorText is null.
void CopyErrorText(const std::string& error, char* errorText, uint32_t errorSize);

}  // namespace kv::image
