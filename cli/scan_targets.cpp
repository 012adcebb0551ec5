// The walk of `kelvorn scan`: arguments to files, host names to the Windows
// paths the engine opens.
#include "scan_targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "image/codepage.h"
#include "image/limits.h"
#include "image/paths.h"
#include "image_arguments.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

// Windows compares names without regard to case, so the patterns do too.
bool MatchesAny(const std::vector<std::string>& patterns, const char* name) {
  for (const std::string& pattern : patterns) {
    if (fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

// A folder's path as the prefix of its entries' paths: with the separator
// unless it ends in one.
std::string Prefix(const std::string& folder, char separator) {
  std::string prefix;
  prefix.reserve(folder.size() + 1);
  prefix += folder;
  if (folder.empty() || (folder.back() != separator && folder.back() != '/')) prefix += separator;
  return prefix;
}

std::string Joined(std::string_view prefix, std::string_view name) {
  std::string joined;
  joined.reserve(prefix.size() + name.size());
  joined += prefix;
  joined += name;
  return joined;
}

// The deepest folder that holds every path (all absolute and normal).
fs::path CommonAncestor(const std::vector<fs::path>& paths) {
  fs::path common = paths.front();
  for (const fs::path& path : paths) {
    fs::path shared;
    auto a = common.begin();
    auto b = path.begin();
    for (; a != common.end() && b != path.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common.empty() ? fs::path("/") : common;
}

std::string ErrnoText(const std::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "unknown error" : text;
}

}  // namespace

struct ScanSpace::Start {
  fs::path host;
  std::string engine;
  std::string display;
};

bool ParseSize(const std::string& text, uint64_t& bytes) {
  if (text.empty()) return false;
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 15) return false;
  uint64_t value = std::stoull(text.substr(0, digits));
  std::string suffix = text.substr(digits);
  uint64_t scale = 1;
  if (suffix.empty() || suffix == "B" || suffix == "b") scale = 1;
  else if (suffix == "K" || suffix == "k" || suffix == "KB" || suffix == "KiB") scale = 1ull << 10;
  else if (suffix == "M" || suffix == "m" || suffix == "MB" || suffix == "MiB") scale = 1ull << 20;
  else if (suffix == "G" || suffix == "g" || suffix == "GB" || suffix == "GiB") scale = 1ull << 30;
  else return false;
  if (value > UINT64_MAX / scale) return false;
  bytes = value * scale;
  return true;
}

std::unique_ptr<ScanSpace> ScanSpace::ForImage(const fs::path& imageDirectory, std::string& error) {
  std::unique_ptr<ScanSpace> space(new ScanSpace);
  space->image_ = kv::image::Image::Open(imageDirectory, error);
  if (!space->image_) return nullptr;
  space->imageDirectory_ = space->image_->directory();
  space->engineImage_ = {ScanImage::Kind::kDirectory, space->imageDirectory_};
  space->codePage_ = &kv::image::CodePage::For(space->image_->profile().ansiCodePage);
  for (const auto& [letter, folder] : space->image_->profile().drives)
    space->driveFolders_.push_back(space->image_->driveRoot(letter));
  space->separator_ = '\\';
  return space;
}

std::unique_ptr<ScanSpace> ScanSpace::ForHostPaths(const std::vector<std::string>& arguments) {
  std::vector<fs::path> folders;
  for (const std::string& argument : arguments) {
    std::error_code ec;
    fs::path canonical = fs::canonical(argument, ec);
    if (ec) continue;  // reported as an error entry by Collect
    folders.push_back(fs::is_directory(canonical, ec) ? canonical : canonical.parent_path());
  }
  if (folders.empty()) {
    std::error_code ec;
    folders.push_back(fs::current_path(ec));
    if (ec) folders.back() = "/";
  }
  // Drive C is the user's folder itself; nothing outside it is reachable.
  // The scan changes nothing, so its image needs no state folder.
  const fs::path root = CommonAncestor(folders);
  std::unique_ptr<ScanSpace> space(new ScanSpace);
  space->engineImage_ = {ScanImage::Kind::kHostFolder, root};
  space->temporary_ = true;
  space->separator_ = '/';
  space->codePage_ = &kv::image::CodePage::For(kv::image::Profile{}.ansiCodePage);
  space->driveFolders_.push_back(root);
  return space;
}

std::unique_ptr<ScanSpace> ScanSpace::ForStandardInput(uint64_t limit, bool tooLongIsError, std::string& error) {
  std::unique_ptr<ScanSpace> space = Temporary(kv::image::Profile{}, error);
  if (!space) return nullptr;
  space->standardInput_ = true;
  const fs::path file = space->imageDirectory_ / "C" / "stdin";
  int out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    error = file.string() + ": cannot hold standard input: " + std::strerror(errno) + " (set TMPDIR to a writable folder)";
    return nullptr;
  }
  std::vector<char> buffer(1 << 16);
  uint64_t kept = 0;
  bool tooLong = false;
  std::string failure;
  while (failure.empty() && !tooLong) {
    ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = std::string("cannot read standard input: ") + std::strerror(errno);
    if (got <= 0) break;
    // One byte past the limit tells the scan that the input was longer.
    uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(got), limit + 1 - kept);
    for (uint64_t done = 0; done < take && failure.empty();) {
      ssize_t put = write(out, buffer.data() + done, take - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) failure = file.string() + ": cannot hold standard input: " + std::strerror(put < 0 ? errno : ENOSPC);
      else done += static_cast<uint64_t>(put);
    }
    kept += take;
    tooLong = kept > limit;
  }
  close(out);
  if (failure.empty() && tooLong && tooLongIsError) {
    failure = "standard input holds more than " + std::to_string(limit) +
              " bytes, more than the engine can scan (save it to a file and scan that)";
  }
  if (!failure.empty()) {
    error = failure;
    return nullptr;
  }
  return space;
}

std::unique_ptr<ScanSpace> ScanSpace::Temporary(const kv::image::Profile& profile, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvorn-scan-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    error = pattern + ": cannot make a temporary image: " + std::strerror(errno) + " (set TMPDIR to a writable folder)";
    return nullptr;
  }
  std::unique_ptr<ScanSpace> space(new ScanSpace);
  space->imageDirectory_ = buffer.data();
  space->engineImage_ = {ScanImage::Kind::kDirectory, space->imageDirectory_};
  space->temporary_ = true;
  space->separator_ = '/';
  if (mkdir((space->imageDirectory_ / "C").c_str(), 0700) != 0) {
    error = (space->imageDirectory_ / "C").string() + ": cannot make the temporary drive: " + std::strerror(errno);
    return nullptr;
  }
  // Removed again when the scan ends: nothing of it needs to outlive a crash.
  if (!kv::image::WriteProfile(space->imageDirectory_ / "image.toml", profile, error, false)) return nullptr;
  space->codePage_ = &kv::image::CodePage::For(profile.ansiCodePage);
  space->driveFolders_.push_back(space->imageDirectory_ / "C");
  return space;
}

ScanSpace::~ScanSpace() {
  image_.reset();
  if (temporary_ && !imageDirectory_.empty()) {
    // A scan leaves its profile and an empty quarantine, as a rule: three
    // calls where the walk of remove_all takes a dozen and more.
    unlink((imageDirectory_ / "image.toml").c_str());
    rmdir((imageDirectory_ / "quarantine").c_str());
    if (rmdir(imageDirectory_.c_str()) != 0) {
      std::error_code ec;
      fs::remove_all(imageDirectory_, ec);
    }
  }
}

bool ScanSpace::Holds(const fs::path& hostPath) const {
  std::error_code ec;
  fs::path below;
  if (!imageDirectory_.empty()) {
    fs::path directory = fs::canonical(imageDirectory_, ec);
    if (!ec && IsBelow(hostPath, directory, below)) return true;
  }
  for (const fs::path& folder : driveFolders_) {
    fs::path root = fs::canonical(folder, ec);
    if (!ec && IsBelow(hostPath, root, below)) return true;
  }
  return false;
}

bool ScanSpace::EngineName(size_t prefixLength, std::string_view hostName, std::string& ansi,
                           std::string& error) const {
  if (hostName.find('\\') != std::string::npos) {
    error = "the name holds a backslash, which a Windows path cannot";
    return false;
  }
  const auto& codePage = *codePage_;
  if (!codePage.fromUtf8(hostName, ansi)) {
    error = "the name has characters that code page " + std::to_string(codePage.number()) + " cannot show";
    return false;
  }
  if (prefixLength + ansi.size() > kv::image::kMaxPathLength) {
    error = "the Windows path is longer than " + std::to_string(kv::image::kMaxPathLength) + " characters";
    return false;
  }
  return true;
}

bool ScanSpace::AppendName(std::string& enginePath, std::string_view hostName, std::string& error) const {
  if (!enginePath.empty() && enginePath.back() != '\\') enginePath += '\\';
  std::string ansi;
  if (!EngineName(enginePath.size(), hostName, ansi, error)) return false;
  enginePath += ansi;
  return true;
}

bool ScanSpace::MapArgument(const std::string& argument, Start& start, std::string& error) const {
  const auto& codePage = *codePage_;
  if (standardInput_) {
    start.host = imageDirectory_ / "C" / "stdin";
    start.engine = "C:\\stdin";
    start.display = "stdin";
    return true;
  }
  if (temporary_) {
    // Host paths only: drive C is the folder holding them all.
    std::error_code ec;
    fs::path canonical = fs::canonical(argument, ec);
    if (ec && LooksLikeWindowsPath(argument)) {
      error = "a Windows path names a file of a system image: give --image DIR or set KELVORN_IMAGE";
      return false;
    }
    if (ec) {
      error = ErrnoText(ec);
      return false;
    }
    fs::path root = fs::canonical(driveFolders_.front(), ec);
    fs::path relative;
    if (ec || !IsBelow(canonical, root, relative)) {
      error = "not inside the scanned folder";
      return false;
    }
    start.host = canonical;
    start.engine = "C:\\";
    for (const fs::path& part : relative) {
      if (!AppendName(start.engine, part.native(), error)) return false;
    }
    start.display = argument;
    return true;
  }
  kv::image::ResolvedPath resolved;
  if (!ResolveArgument(*image_, argument, kv::image::Resolve::kExisting, resolved, error)) return false;
  start.host = resolved.hostPath();
  start.engine = resolved.windowsPath;
  std::string utf8;
  start.display = codePage.toUtf8(start.engine, utf8) ? utf8 : argument;
  return true;
}

void ScanSpace::Collect(const std::vector<std::string>& arguments, const WalkOptions& options,
                        TargetSink& sink) const {
  for (const std::string& argument : arguments) {
    Start start;
    std::string error;
    ScanTarget target;
    if (!MapArgument(argument, start, error)) {
      target.display = argument;
      target.error = error;
      sink.Whole(target);
      continue;
    }
    std::error_code ec;
    fs::file_status status = fs::status(start.host, ec);
    target.display = start.display;
    target.hostPath = start.host.string();
    if (ec) {
      target.error = ErrnoText(ec);
      sink.Whole(target);
    } else if (fs::is_directory(status)) {
      ++sink.directories;
      Walk(target.hostPath, start.engine, start.display, 0, options, sink);
    } else if (fs::is_regular_file(status)) {
      // An argument names its file on purpose: the name filters apply to the walk only.
      target.enginePath = start.engine;
      sink.Whole(target);
    } else {
      target.error = "not a regular file or folder";
      sink.Whole(target);
    }
  }
}

void ScanSpace::Walk(const std::string& hostDirectory, const std::string& enginePath, const std::string& display,
                     size_t depth, const WalkOptions& options, TargetSink& sink) const {
  auto addError = [&](std::string shown, std::string host, std::string what) {
    ScanTarget target;
    target.display = std::move(shown);
    target.hostPath = std::move(host);
    target.error = std::move(what);
    sink.Whole(target);
  };
  if (depth >= kMaxWalkDepth) {
    addError(display, hostDirectory,
             "folder nesting deeper than " + std::to_string(kMaxWalkDepth) + " levels, not entered");
    return;
  }
  // readdir's entry types spare a stat per file; the size comes later from
  // the open file.
  DIR* folder = opendir(hostDirectory.c_str());
  if (folder == nullptr) {
    addError(display, hostDirectory, std::string("cannot read the folder: ") + std::strerror(errno));
    return;
  }
  // The names lie one after another in one buffer, each ending in a zero
  // byte: sorting small entries that point into it costs less than moving a
  // string per name. Each entry holds its name's first 8 bytes as a number
  // (big-endian, zero after the name's end), which orders most pairs of
  // names with one comparison.
  struct Entry {
    uint64_t head;
    size_t offset;
    size_t length;
    bool directory;
  };
  std::string names;
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Symbolic links met on the way are not followed: they could lead out
    // of the folder being scanned or round in a loop.
    if (type == DT_DIR || type == DT_REG) {
      const size_t length = std::strlen(entry->d_name);
      uint64_t head = 0;
      for (size_t i = 0; i < 8; ++i)
        head = head << 8 | (i < length ? static_cast<unsigned char>(entry->d_name[i]) : 0u);
      entries.push_back({head, names.size(), length, type == DT_DIR});
      names.append(entry->d_name, length + 1);
    }
    errno = 0;
  }
  int readError = errno;
  closedir(folder);
  if (readError != 0) addError(display, hostDirectory, std::string("cannot read the folder: ") + std::strerror(readError));
  auto nameOf = [&names](const Entry& entry) { return std::string_view(names.data() + entry.offset, entry.length); };
  // Names hold no zero byte, so equal heads mean the same first 8 bytes of
  // two names both at least that long (or the same name).
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    return nameOf(a).substr(std::min<size_t>(a.length, 8)) < nameOf(b).substr(std::min<size_t>(b.length, 8));
  });

  // The folder's prefixes are joined once; its files go to the sink as
  // names. A subfolder walked in between names its own prefixes, so this
  // folder's are named again before its next file.
  const std::string hostPrefix = Prefix(hostDirectory, '/');
  const std::string displayPrefix = Prefix(display, separator_);
  std::string enginePrefix = enginePath;
  if (!enginePrefix.empty() && enginePrefix.back() != '\\') enginePrefix += '\\';
  bool folderNamed = false;
  std::string ansi;
  std::string error;
  for (const Entry& entry : entries) {
    const std::string_view name = nameOf(entry);
    const char* const cName = names.c_str() + entry.offset;
    if (entry.directory) {
      if (!options.recursive || MatchesAny(options.excludeDir, cName)) continue;
      if (!EngineName(enginePrefix.size(), name, ansi, error)) {
        addError(Joined(displayPrefix, name), Joined(hostPrefix, name), error);
        continue;
      }
      ++sink.directories;
      Walk(Joined(hostPrefix, name), Joined(enginePrefix, ansi), Joined(displayPrefix, name), depth + 1, options,
           sink);
      folderNamed = false;
      continue;
    }
    if ((!options.include.empty() && !MatchesAny(options.include, cName)) || MatchesAny(options.exclude, cName)) {
      ++sink.filtered;
      continue;
    }
    if (!EngineName(enginePrefix.size(), name, ansi, error)) {
      addError(Joined(displayPrefix, name), Joined(hostPrefix, name), error);
      continue;
    }
    if (!folderNamed) {
      sink.Folder(hostPrefix, enginePrefix, displayPrefix);
      folderNamed = true;
    }
    sink.File(name, ansi);
  }
}

}  // namespace kv::cli
