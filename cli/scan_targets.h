// What `kelvorn scan` scans: the PATH arguments turned into a list of files,
// each with the path the engine opens (a Windows path in the image's code
// page) and the path the user is shown.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "scan_engine.h"
#include "scan_limits.h"

namespace kv::image {
class CodePage;
}

namespace kv::cli {

struct WalkOptions {
  bool recursive = false;
  std::vector<std::string> include;     // file-name globs (no '/'); empty = every file
  std::vector<std::string> exclude;     // file-name globs
  std::vector<std::string> excludeDir;  // folder-name globs, not entered
};

struct ScanTarget {
  std::string display;     // UTF-8, as shown to the user
  std::string enginePath;  // in the image's code page, for the engine; empty with an error
  std::string hostPath;
  std::string error;       // not scanned: why (reported as an error)
};

// The path a file is shown by, as its folder's prefix and its own part:
// joined only for a file whose line is printed.
struct ShownPath {
  std::string_view prefix;
  std::string_view name;
  std::string Joined() const {
    std::string path;
    path.reserve(prefix.size() + name.size());
    path += prefix;
    path += name;
    return path;
  }
};

// Receives the files of a walk one at a time, in the walk's order. Files of
// a folder come as names after the folder's prefixes, so that no path is
// built per file: a file's paths are its folder's prefixes followed by its
// name (the host's name shown as it is, the engine's in the code page).
// Every file handed over, by name or whole, is one the walk has just seen to
// be a regular file (its folder listing's type, else its own stat, or the
// stat of a file named as an argument).
class TargetSink {
 public:
  virtual ~TargetSink() = default;
  // The folder the next File calls lie in: its host, engine and shown paths,
  // each ending in its separator.
  virtual void Folder(std::string_view host, std::string_view engine, std::string_view display) = 0;
  virtual void File(std::string_view name, std::string_view engineName) = 0;
  // A file named by its whole paths, or an error; the current folder stays.
  virtual void Whole(const ScanTarget& target) = 0;

  uint64_t directories = 0;  // folders entered
  uint64_t filtered = 0;     // files the name patterns left out
};

// How paths of the scan map onto the image. Either an existing image
// (--image or KELVORN_IMAGE), where PATH arguments are Windows paths in it or
// host paths inside its drive folders and files are shown by their Windows
// paths; or, for plain host paths, the deepest folder holding every argument
// opened as drive C of an image without a state folder (nothing is made on
// disk), and files are shown by their host paths as given.
class ScanSpace {
 public:
  // An existing image directory; null with a message when it cannot be opened.
  static std::unique_ptr<ScanSpace> ForImage(const std::filesystem::path& imageDirectory, std::string& error);
  // Host paths: their deepest common folder as the image (no state folder).
  static std::unique_ptr<ScanSpace> ForHostPaths(const std::vector<std::string>& arguments);
  // A temporary image holding what standard input gives, read to its end,
  // as the one file the argument kStandardInput names (shown as "stdin").
  // At most limit bytes are kept: with more, a file of limit + 1 bytes when
  // tooLongIsError is false (so the size limit of the scan skips it), else
  // null with a message. Removed by the destructor.
  static std::unique_ptr<ScanSpace> ForStandardInput(uint64_t limit, bool tooLongIsError, std::string& error);
  ~ScanSpace();
  ScanSpace(const ScanSpace&) = delete;
  ScanSpace& operator=(const ScanSpace&) = delete;

  // Empty for host paths.
  const std::filesystem::path& imageDirectory() const { return imageDirectory_; }
  // The image the engine opens for this scan.
  const ScanImage& image() const { return engineImage_; }
  // Whether a canonical host path lies in the image directory or one of its
  // drive folders.
  bool Holds(const std::filesystem::path& hostPath) const;
  // Whether the image lives no longer than the run (host paths, standard
  // input): nothing done through it could be journaled or undone.
  bool temporary() const { return temporary_; }

  // Walks the arguments in order, each folder's entries sorted by name;
  // unreadable folders and missing arguments become error entries, so the
  // scan goes on and reports them.
  void Collect(const std::vector<std::string>& arguments, const WalkOptions& options, TargetSink& sink) const;

 private:
  ScanSpace() = default;
  struct Start;
  bool MapArgument(const std::string& argument, Start& start, std::string& error) const;
  void Walk(const std::string& hostDirectory, const std::string& enginePath, const std::string& display,
            size_t depth, const WalkOptions& options, TargetSink& list) const;
  // A host name in the code page, for an engine path of prefixLength bytes
  // before it; false with a message when the name cannot travel in a
  // Windows path of this code page.
  bool EngineName(size_t prefixLength, std::string_view hostName, std::string& ansi, std::string& error) const;
  // Appends a host name to an engine path (see EngineName).
  bool AppendName(std::string& enginePath, std::string_view hostName, std::string& error) const;

  // A temporary image with this profile, its drive C a new folder C inside
  // it. Only the engine opens it: the walk needs no more of it than the
  // profile made here.
  static std::unique_ptr<ScanSpace> Temporary(const kv::image::Profile& profile, std::string& error);

  std::unique_ptr<kv::image::Image> image_;  // an existing image only
  std::filesystem::path imageDirectory_;
  ScanImage engineImage_;
  // The image's ANSI code page, looked up once: every name of the walk needs it.
  const kv::image::CodePage* codePage_ = nullptr;
  std::vector<std::filesystem::path> driveFolders_;  // host folders of the drives (host paths, standard input: C alone)
  bool temporary_ = false;
  bool standardInput_ = false;
  char separator_ = '\\';  // of displayed paths
};

// The PATH argument that stands for standard input.
inline constexpr const char* kStandardInput = "-";

// "25M", "4096", "1G", "64K" (binary multiples); false when malformed.
bool ParseSize(const std::string& text, uint64_t& bytes);

}  // namespace kv::cli
