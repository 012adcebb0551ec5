// Windows paths over an image: drive letters to drive folders, case-blind
// components (exact match first), 8.3 short names both ways, ANSI code page
// to UTF-8, and confinement: nothing a path says can reach outside the
// image, except host paths inside the engine's or the host executable's
// folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "kelvorn/export.h"

namespace kv::image {

class CodePage;

enum class PathStatus {
  kOk,
  kInvalid,       // malformed: empty, too long, relative, bad characters
  kRefused,       // would leave the image: device, UNC, \\?\, symbolic link out, host path elsewhere
  kNotFound,      // the final component does not exist
  kPathNotFound,  // a folder on the way does not exist (or is a file)
  kLinkLoop,      // a chain of symbolic links inside the image never ends
};

struct KV_EXPORT ResolvedPath {
  bool host = false;               // a host path in an allowed folder
  char drive = 0;                  // image path: upper-case drive letter
  std::filesystem::path root;      // image path: the drive folder; host path: the allowed folder
  std::string relative;            // below root, '/'-separated host names; "" = root itself
  std::string windowsPath;         // long form, actual case, ANSI ("C:\WINDOWS\x.exe"); host: the host path
  std::string key;                 // metadata key: upper-cased long path below the drive root, UTF-8
  bool exists = false;
  bool directory = false;
  bool special = false;            // a device, FIFO or socket: never opened to read or write
  int64_t openedLength = -1;       // ResolveAndOpen: the length of the regular file it opened, when its
                                   // lookup examined that very descriptor (else -1)

  std::filesystem::path hostPath() const { return relative.empty() ? root : root / relative; }
  // Host name of the final component ("" for a drive root).
  std::string leaf() const;
  std::string parentRelative() const;
};

enum class Resolve {
  kExisting,   // every component must exist
  kCreatable,  // the folder must exist; the final component may be missing
};

// Resolves a path in the image's code page. On kNotFound with kCreatable the
// result is still filled (exists = false, the final name as given).
KV_EXPORT PathStatus ResolvePath(Image& image, std::string_view path, Resolve mode, ResolvedPath& out,
                                 std::string* error = nullptr);

// ResolvePath (every component must exist) that also opens the file with
// flags, which must not create, truncate or write: on kOk fd is the open
// descriptor (the caller closes it) or -1 with errno set when the open
// failed; on any other status fd is -1. A path named exactly as on disk is
// found and opened in one lookup.
KV_EXPORT PathStatus ResolveAndOpen(Image& image, std::string_view path, int flags, ResolvedPath& out, int& fd,
                                    std::string* error = nullptr);

// What an open to read found at a path.
struct FoundFile {
  char drive = 0;           // image path: upper-case drive letter
  bool directory = false;
  bool special = false;     // a device, FIFO or socket: never opened
  int64_t length = -1;      // a regular file's, as of the open, when the lookup examined that descriptor
};

// ResolveAndOpen for a caller that needs only the file (no names): no
// ResolvedPath is built when the path is named exactly as on disk. flags must
// not create, truncate, write or hold O_PATH. On kOk fd is the descriptor
// (the caller closes it; a folder is opened too) or -1 with errno EACCES
// for a device, FIFO or socket; on any other status fd is -1.
//
// With seenRegular the caller has just seen a regular file under the name:
// the lookup of a name exact as on disk then examines nothing it opens
// (found says a file of unknown length whatever stands there now), and only
// the full lookup, for any other name, still does.
KV_EXPORT PathStatus OpenToRead(Image& image, std::string_view path, int flags, int& fd, FoundFile& found,
                                bool seenRegular = false);

// Resolves an absolute host path (for the engine's database beside it);
// refused unless it lies in one of AllowedHostDirectories(). Needs no image.
KV_EXPORT PathStatus ResolveHostPath(std::string_view path, ResolvedPath& out, std::string* error = nullptr);

// Opens a resolved path below its root without following symbolic links out
// of it (openat2 RESOLVE_BENEATH; without openat2, any symbolic link is
// refused). Returns a descriptor or -1 with errno set (EXDEV when a link
// would leave the root, ELOOP when links loop). Only a regular file or a
// folder is ever opened to read or write: anything else is closed again at
// once with EACCES (O_PATH opens, which can do neither, are not checked).
KV_EXPORT int OpenBeneath(Image& image, const ResolvedPath& path, const std::string& relative, int flags,
                          unsigned mode = 0);
// A host path in an allowed folder (path.host), opened by name.
KV_EXPORT int OpenHostFile(const ResolvedPath& path, int flags);
// false (and the descriptor closed, errno EACCES) when an open descriptor is
// neither a regular file nor a folder.
KV_EXPORT bool KeepRegularOrFolder(int& fd);

// 8.3 names. A name is 8.3-shaped when its base has 1-8 and its extension 0-3
// characters of the short-name set, with at most one dot (case is ignored).
KV_EXPORT bool IsShortNameShaped(std::string_view ansiName);
// Short names of the entries of one folder, in the order given: an explicit
// name when one is recorded (explicit[i] non-empty), the name itself when it
// is 8.3-shaped, otherwise NAME~N.EXT with N counted in the sorted order of
// the long names that share NAME and EXT, skipping names already taken.
KV_EXPORT std::vector<std::string> ShortNamesOf(const CodePage& codePage, const std::vector<std::string>& ansiNames,
                                                const std::vector<std::string>& explicitNames);

// The short and long forms of an existing path ("C:\PROGRA~1\x" <-> "C:\Program Files\x").
KV_EXPORT PathStatus ShortPathName(Image& image, std::string_view path, std::string& out);
KV_EXPORT PathStatus LongPathName(Image& image, std::string_view path, std::string& out);

// An entry of an image folder.
struct KV_EXPORT FolderEntry {
  std::string hostName;   // UTF-8, as on disk
  std::string ansiName;   // in the code page ('?' where it has no character)
  std::string shortName;  // ANSI
};
// The entries of an open folder descriptor (not . and ..), sorted by host
// name, with their short names unless withShortNames is false; at most
// kMaxDirectoryScan entries.
KV_EXPORT std::vector<FolderEntry> ListFolderEntries(Image& image, int folderFd, char drive,
                                                     const std::string& folderKey, bool withShortNames = true);
// Fills in the short names of a folder's entries (explicit ones from the
// metadata, or on an NTFS drive the volume's own, else generated); folderFd
// is the open folder.
KV_EXPORT void AddShortNames(Image& image, std::vector<FolderEntry>& entries, int folderFd, char drive,
                             const std::string& folderKey);

}  // namespace kv::image
