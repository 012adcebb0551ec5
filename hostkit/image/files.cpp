#include "image/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "image/fd.h"
#include "image/metadata.h"
#include "image/ntfs.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/companion/runtime.h"

namespace kv::image {

namespace {

constexpr uint32_t kSettableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

void SetErrno(PathStatus status) {
  switch (status) {
    case PathStatus::kRefused: errno = EACCES; break;
    case PathStatus::kInvalid: errno = EINVAL; break;
    case PathStatus::kLinkLoop: errno = ELOOP; break;
    default: errno = ENOENT; break;
  }
}

bool Resolved(Image& image, std::string_view path, Resolve mode, ResolvedPath& out) {
  PathStatus status = ResolvePath(image, path, mode, out);
  if (status == PathStatus::kOk) return true;
  if (status == PathStatus::kNotFound && mode == Resolve::kCreatable) return true;
  SetErrno(status);
  return false;
}

// The watch of the image's files (the journal of an open clean session)
// hears of each destructive change first and may refuse it; errno then says
// why.
bool Allowed(bool answer) {
  if (!answer && errno == 0) errno = EACCES;
  return answer;
}

bool BeforeChange(Image& image, const ResolvedPath& file) {
  std::shared_ptr<const FileChangeWatch> watch = image.fileChangeWatch();
  if (!watch || !watch->beforeChange) return true;
  errno = 0;
  return Allowed(watch->beforeChange(file));
}

bool BeforeCreate(Image& image, const ResolvedPath& file) {
  std::shared_ptr<const FileChangeWatch> watch = image.fileChangeWatch();
  if (!watch || !watch->beforeCreate) return true;
  errno = 0;
  return Allowed(watch->beforeCreate(file));
}

bool BeforeRename(Image& image, const ResolvedPath& from, const ResolvedPath& to) {
  std::shared_ptr<const FileChangeWatch> watch = image.fileChangeWatch();
  if (!watch || !watch->beforeRename) return true;
  errno = 0;
  return Allowed(watch->beforeRename(from, to));
}

void Created(Image& image, const ResolvedPath& file) {
  std::shared_ptr<const FileChangeWatch> watch = image.fileChangeWatch();
  if (watch && watch->created) watch->created(file);
}

void Removed(Image& image, const ResolvedPath& file) {
  std::shared_ptr<const FileChangeWatch> watch = image.fileChangeWatch();
  if (watch && watch->removed) watch->removed(file);
}

void Renamed(Image& image, const ResolvedPath& from, const ResolvedPath& to) {
  std::shared_ptr<const FileChangeWatch> watch = image.fileChangeWatch();
  if (watch && watch->renamed) watch->renamed(from, to);
}

bool IsReadOnly(Image& image, const ResolvedPath& path) {
  return path.exists && (AttributesOf(image, path) & kAttrReadOnly) != 0;
}

std::string Parent(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// A new file beside leaf in the folder, created exclusively under a name of
// the host's own (never a Windows name a lookup could mistake for the file).
int CreateStaged(int folder, const std::string& leaf, std::string& staged) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), ".kv-%08x.tmp", random());
    // GCC 12 at -O3 sees an overlap inside std::string's insert that
    // cannot happen: its false -Wrestrict, silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    staged = "." + leaf.substr(0, 200) + suffix;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    int fd = openat(folder, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the staged file's bytes, its permission bits, flushes it and renames
// it over leaf; the staged file is gone again on failure.
bool CommitStaged(int folder, int out, const std::string& staged, const std::string& leaf, std::string_view bytes,
                  const struct stat* keepMode) {
  bool ok = WriteAll(out, bytes.data(), bytes.size());
  if (ok && keepMode) ok = fchmod(out, keepMode->st_mode & 07777) == 0;
  if (ok) ok = fsync(out) == 0;
  if (ok) ok = renameat(folder, staged.c_str(), folder, leaf.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    unlinkat(folder, staged.c_str(), 0);
    errno = saved;
    return false;
  }
  fsync(folder);
  return true;
}

bool ReadAll(int fd, std::string& bytes, size_t size) {
  bytes.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

// A file with a second name (a hard link, maybe to a file outside the image)
// is given an inode of its own before it is changed in place: its bytes are
// copied to a new file that is renamed over this name, so the other name
// keeps the old bytes.
bool BreakHardLink(Image& image, const ResolvedPath& path) {
  Fd folder(OpenBeneath(image, path, Parent(path.relative), O_PATH | O_DIRECTORY));
  if (folder.get() < 0) return false;
  std::string leaf = path.leaf();
  Fd in(openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  if (st.st_nlink <= 1) return true;
  std::string bytes;
  if (!ReadAll(in.get(), bytes, static_cast<size_t>(st.st_size))) return false;
  std::string staged;
  Fd out(CreateStaged(folder.get(), leaf, staged));
  if (out.get() < 0) return false;
  return CommitStaged(folder.get(), out.get(), staged, leaf, bytes, &st);
}

// Attribute and permission changes may reach the host file's mode, which a
// second name shares: they are refused on such a file.
bool HasOtherNames(Image& image, const ResolvedPath& path) {
  Fd fd(OpenBeneath(image, path, path.relative, O_PATH));
  struct stat st;
  return fd.get() >= 0 && fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

}  // namespace

uint32_t AttributesOf(Image& image, const ResolvedPath& path) {
  if (!path.exists) return kInvalidAttributes;
  Fd fd(OpenBeneath(image, path, path.relative, O_PATH));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return kInvalidAttributes;
  uint32_t attributes = S_ISDIR(st.st_mode) ? 0u : static_cast<uint32_t>(kAttrArchive);
  if (!path.host && !path.relative.empty() && image.ntfsDrive(path.drive)) {
    if (std::optional<uint32_t> own = NtfsAttributes(fd.get())) attributes = *own & kSettableAttributes;
  } else if (!path.host && !path.relative.empty()) {
    Metadata::Entry entry;
    if (Metadata* metadata = image.metadata(); metadata && metadata->get(path.drive, path.key, entry) &&
                                               entry.attributes)
      attributes = *entry.attributes & kSettableAttributes;
  }
  // A file the host itself made unwritable is read-only to Windows too.
  if (!S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
  return attributes == 0 ? kAttrNormal : attributes;
}

int OpenImageFile(Image& image, std::string_view path, int32_t flags, int32_t permission, int64_t* length) {
  if (length) *length = -1;
  bool create = (flags & kOpenFlagCreate) != 0;
  int access = flags & kOpenAccessMask;
  bool writing = access != 0 || (flags & kOpenFlagTruncate);
  const bool seenRegular = (flags & kOpenFlagSeenRegular) != 0;
  if (seenRegular && (create || writing)) {
    errno = EINVAL;  // an unexamined open is never one that changes the file
    return -1;
  }
  if (!create && !writing) {
    // Reading needs no check before the open, so the lookup opens the file
    // too: one system call for a path named as it is on disk.
    FoundFile found;
    int fd = -1;
    // O_NONBLOCK: a FIFO or device in the image must not hang the open (or a
    // later read); regular files ignore the flag.
    PathStatus status =
        OpenToRead(image, path, O_RDONLY | O_NONBLOCK | ((flags & kOpenFlagAppend) ? O_APPEND : 0), fd, found,
                   seenRegular);
    if (status != PathStatus::kOk) {
      SetErrno(status);
      return -1;
    }
    if (found.directory) {
      if (fd >= 0) close(fd);
      errno = EISDIR;
      return -1;
    }
    if (length && fd >= 0) *length = found.length;
    return fd;
  }
  ResolvedPath resolved;
  if (!Resolved(image, path, create ? Resolve::kCreatable : Resolve::kExisting, resolved)) return -1;
  if (resolved.directory) {
    errno = EISDIR;
    return -1;
  }
  if (resolved.special) {
    errno = EACCES;
    return -1;
  }
  if (resolved.host && (writing || !resolved.exists)) {
    errno = EACCES;  // the host's own folders are never written through the image
    return -1;
  }
  if (resolved.exists && create && (flags & kOpenFlagExclusive)) {
    errno = EEXIST;
    return -1;
  }
  if (writing && IsReadOnly(image, resolved)) {
    errno = EACCES;
    return -1;
  }
  int hostFlags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_NONBLOCK;
  if (flags & kOpenFlagAppend) hostFlags |= O_APPEND;
  if (flags & kOpenFlagTruncate) hostFlags |= O_TRUNC;
  bool creating = create && !resolved.exists;
  if (creating) hostFlags |= O_CREAT | O_EXCL;
  if (writing && resolved.exists && !BeforeChange(image, resolved)) return -1;
  if (creating && !BeforeCreate(image, resolved)) return -1;
  if (writing && resolved.exists && !BreakHardLink(image, resolved)) return -1;
  int fd = OpenBeneath(image, resolved, resolved.relative, hostFlags, 0666);
  if (fd < 0) return -1;
  if (creating) Created(image, resolved);
  if (creating && !resolved.host) {
    if (Metadata* metadata = image.metadata()) {
      // A row left by a file removed behind the image's back does not carry over.
      metadata->remove(resolved.drive, resolved.key);
      if ((permission & 0200) == 0 && permission != 0)
        metadata->setAttributes(resolved.drive, resolved.key, kAttrArchive | kAttrReadOnly);
    }
  }
  return fd;
}

bool PathExists(Image& image, std::string_view path) {
  ResolvedPath resolved;
  return ResolvePath(image, path, Resolve::kExisting, resolved) == PathStatus::kOk;
}

uint32_t FileAttributes(Image& image, std::string_view path) {
  ResolvedPath resolved;
  if (ResolvePath(image, path, Resolve::kExisting, resolved) != PathStatus::kOk) return kInvalidAttributes;
  return AttributesOf(image, resolved);
}

bool SetFileAttributes(Image& image, std::string_view path, uint32_t attributes) {
  ResolvedPath resolved;
  if (ResolvePath(image, path, Resolve::kExisting, resolved) != PathStatus::kOk || resolved.host ||
      resolved.relative.empty())
    return false;
  uint32_t wanted = attributes & kSettableAttributes;
  auto savedFirst = [&] {
    return resolved.directory || (AttributesOf(image, resolved) & kSettableAttributes) == wanted ||
           BeforeChange(image, resolved);
  };
  if (image.ntfsDrive(resolved.drive)) {
    // The volume keeps the attributes in the file's own record, which a
    // second name (hard links are common on Windows volumes and cannot
    // leave the volume) shares as Windows shares it.
    Fd fd(OpenBeneath(image, resolved, resolved.relative, O_PATH));
    std::optional<uint32_t> own = NtfsAttributes(fd.get());
    return own && savedFirst() && SetNtfsAttributes(fd.get(), (*own & ~kSettableAttributes) | wanted);
  }
  if (HasOtherNames(image, resolved)) {
    errno = EPERM;
    return false;
  }
  Metadata* metadata = image.metadata();
  if (!metadata || !savedFirst()) return false;
  if (!(attributes & kAttrReadOnly) && !resolved.directory) {
    // Clearing read-only also makes the host file writable again.
    Fd fd(OpenBeneath(image, resolved, resolved.relative, O_PATH));
    struct stat st;
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
      std::string procPath = "/proc/self/fd/" + std::to_string(fd.get());
      chmod(procPath.c_str(), (st.st_mode & 07777) | S_IWUSR);
    }
  }
  return metadata->setAttributes(resolved.drive, resolved.key, wanted);
}

bool SetPermission(Image& image, std::string_view path, int32_t permission) {
  uint32_t attributes = FileAttributes(image, path);
  if (attributes == kInvalidAttributes) return false;
  attributes &= kSettableAttributes;
  if (permission & 0200) attributes &= ~kAttrReadOnly;
  else attributes |= kAttrReadOnly;
  return SetFileAttributes(image, path, attributes == 0 ? kAttrNormal : attributes);
}

bool RemoveFile(Image& image, std::string_view path) {
  ResolvedPath resolved;
  if (!Resolved(image, path, Resolve::kExisting, resolved)) return false;
  if (resolved.host || resolved.directory || resolved.relative.empty()) {
    errno = resolved.directory ? EISDIR : EACCES;
    return false;
  }
  if (IsReadOnly(image, resolved)) {
    errno = EACCES;
    return false;
  }
  Fd parent(OpenBeneath(image, resolved, Parent(resolved.relative), O_PATH | O_DIRECTORY));
  if (parent.get() < 0 || !BeforeChange(image, resolved)) return false;
  if (unlinkat(parent.get(), resolved.leaf().c_str(), 0) != 0) return false;
  if (Metadata* metadata = image.metadata()) metadata->remove(resolved.drive, resolved.key);
  Removed(image, resolved);
  return true;
}

bool RenameFile(Image& image, std::string_view from, std::string_view to) {
  ResolvedPath source, target;
  if (!Resolved(image, from, Resolve::kExisting, source)) return false;
  if (ResolvePath(image, to, Resolve::kCreatable, target) != PathStatus::kNotFound) {
    errno = target.exists ? EEXIST : EACCES;
    return false;
  }
  if (source.host || target.host || source.relative.empty()) {
    errno = EACCES;
    return false;
  }
  Fd sourceParent(OpenBeneath(image, source, Parent(source.relative), O_PATH | O_DIRECTORY));
  Fd targetParent(OpenBeneath(image, target, Parent(target.relative), O_PATH | O_DIRECTORY));
  if (sourceParent.get() < 0 || targetParent.get() < 0 || !BeforeRename(image, source, target)) return false;
  if (renameat2(sourceParent.get(), source.leaf().c_str(), targetParent.get(), target.leaf().c_str(),
                RENAME_NOREPLACE) != 0)
    return false;
  if (Metadata* metadata = image.metadata()) {
    if (source.drive == target.drive) {
      metadata->move(source.drive, source.key, target.key);
    } else {
      Metadata::Entry entry;
      bool had = metadata->get(source.drive, source.key, entry);
      metadata->remove(source.drive, source.key);
      metadata->remove(target.drive, target.key);
      if (had && entry.attributes) metadata->setAttributes(target.drive, target.key, *entry.attributes);
    }
  }
  Renamed(image, source, target);
  return true;
}

bool CreateFolder(Image& image, std::string_view path) {
  ResolvedPath resolved;
  PathStatus status = ResolvePath(image, path, Resolve::kCreatable, resolved);
  if (status == PathStatus::kOk) return resolved.directory;
  if (status != PathStatus::kNotFound || resolved.host) return false;
  Fd parent(OpenBeneath(image, resolved, Parent(resolved.relative), O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return false;
  if (mkdirat(parent.get(), resolved.leaf().c_str(), 0777) != 0 && errno != EEXIST) return false;
  if (Metadata* metadata = image.metadata()) metadata->remove(resolved.drive, resolved.key);
  return true;
}

bool ReadWholeFile(Image& image, std::string_view path, size_t maxSize, std::string& bytes) {
  bytes.clear();
  Fd fd(OpenImageFile(image, path, 0, 0));
  if (fd.get() < 0) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxSize) {
    errno = EFBIG;
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

bool ReplaceFileContent(Image& image, std::string_view path, std::string_view bytes) {
  ResolvedPath resolved;
  if (!Resolved(image, path, Resolve::kCreatable, resolved)) return false;
  if (resolved.host || resolved.directory) {
    errno = EACCES;
    return false;
  }
  if (IsReadOnly(image, resolved)) {
    errno = EACCES;
    return false;
  }
  Fd parent(OpenBeneath(image, resolved, Parent(resolved.relative), O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return false;
  if (resolved.exists ? !BeforeChange(image, resolved) : !BeforeCreate(image, resolved)) return false;
  std::string leaf = resolved.leaf();
  std::string staged;
  Fd out(CreateStaged(parent.get(), leaf, staged));
  if (out.get() < 0) return false;
  // Keep the host permission bits of the file being replaced.
  struct stat st;
  bool keep = false;
  if (resolved.exists) {
    Fd old(OpenBeneath(image, resolved, resolved.relative, O_PATH));
    keep = old.get() >= 0 && fstat(old.get(), &st) == 0;
  }
  if (!CommitStaged(parent.get(), out.get(), staged, leaf, bytes, keep ? &st : nullptr)) return false;
  if (!resolved.exists) Created(image, resolved);
  return true;
}

}  // namespace kv::image
