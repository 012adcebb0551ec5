// The image a verb works on, and user paths as locations in it.
#include "image_arguments.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "command.h"
#include "image/codepage.h"

namespace fs = std::filesystem;

namespace kv::cli {

// Compares whole components, not characters: for root /img/C, the path /img/C/WINDOWS gives
// "WINDOWS", while /img/CD gives "../CD" and is refused although its text starts with the root's.
// An empty result means that no relative path exists, as between an absolute and a relative one.
bool IsBelow(const fs::path& path, const fs::path& root, fs::path& relative) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  if (rel == ".") {
    relative.clear();
    return true;
  }
  if (*rel.begin() == "..") return false;
  relative = rel;
  return true;
}

namespace {

bool HasDrive(const kv::image::Image& image, char letter) {
  for (const auto& [drive, folder] : image.profile().drives) {
    if (std::toupper(static_cast<unsigned char>(drive)) == std::toupper(static_cast<unsigned char>(letter))) return true;
  }
  return false;
}

// The Windows path of a host path inside a drive folder, in the code page.
bool WindowsPathOfHostPath(kv::image::Image& image, const std::string& argument, kv::image::Resolve mode,
                           std::string& windowsPath, std::string& error) {
  std::error_code ec;
  // canonical fails unless the whole path exists; weakly_canonical resolves the part that exists
  // and keeps the rest, so a file yet to be created passes. The path is made absolute first
  // because a relative path whose first component is missing could otherwise stay relative and
  // match no drive.
  fs::path canonical = mode == kv::image::Resolve::kExisting ? fs::canonical(argument, ec)
                                                              : fs::weakly_canonical(fs::absolute(argument, ec), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  const auto& codePage = kv::image::CodePage::For(image.profile().ansiCodePage);
  for (const auto& [letter, folder] : image.profile().drives) {
    // The drive folder has its links resolved just like the argument, otherwise a linked drive
    // folder would never compare as a parent. A drive whose folder cannot be resolved is passed
    // over.
    fs::path root = fs::canonical(image.driveRoot(letter), ec);
    if (ec) continue;
    fs::path relative;
    if (!IsBelow(canonical, root, relative)) continue;
    windowsPath = std::string(1, letter) + ":";
    // The drive's root needs its backslash here because the loop adds one only before each
    // component: WINDOWS/x.exe on C becomes "C:", then "C:\WINDOWS", then "C:\WINDOWS\x.exe".
    if (relative.empty()) windowsPath += '\\';
    for (const fs::path& part : relative) {
      std::string name = part.string();
      std::string ansi;
      // A host file name may contain a backslash, but in the Windows path it would act as a
      // separator: "a\b" would turn into folder a and file b.
      if (name.find('\\') != std::string::npos) {
        error = "the name holds a backslash, which a Windows path cannot";
        return false;
      }
      if (!codePage.fromUtf8(name, ansi)) {
        error = "the name has characters that code page " + std::to_string(codePage.number()) + " cannot show";
        return false;
      }
      windowsPath += '\\' + ansi;
    }
    return true;
  }
  error = "not inside a drive folder of the image " + image.directory().string() +
          " (give a Windows path such as C:\\WINDOWS\\x.exe, or a host path below a drive folder)";
  return false;
}

}  // namespace

CLI::Option* AddImageOption(CLI::App& verb, std::string& directory, const std::string& what) {
  return verb.add_option("--image", directory, what + " (default: $KELVORN_IMAGE)");
}

std::string ImageDirectoryOrEmpty(const std::string& given) {
  if (!given.empty()) return given;
  // A variable that is set but empty counts as not set.
  if (const char* named = std::getenv("KELVORN_IMAGE"); named != nullptr && *named != 0) return named;
  return {};
}

std::string RequireImageDirectory(const std::string& given) {
  std::string directory = ImageDirectoryOrEmpty(given);
  if (directory.empty()) throw CommandError{"no system image: give --image DIR or set KELVORN_IMAGE"};
  return directory;
}

bool ImageHasStateFile(const fs::path& file) {
  std::error_code ec;
  // The link itself is examined, so a dangling one counts as present. A failure other than "not
  // found", such as denied access, gives another type and therefore also counts as present.
  return fs::symlink_status(file, ec).type() != fs::file_type::not_found;
}

// "C:", "C:\x" and "C:/x" qualify; "C:x" does not, so ResolveArgument handles it as a host path.
bool LooksLikeWindowsPath(const std::string& text) {
  if (text.size() < 2 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':') return false;
  return text.size() == 2 || text[2] == '\\' || text[2] == '/';
}

// Both kinds of argument are first brought to a Windows path in the image's code page, then go
// through the same ResolvePath call, so a host path is held to the same lookup as a typed Windows
// path.
bool ResolveArgument(kv::image::Image& image, const std::string& argument, kv::image::Resolve mode,
                     kv::image::ResolvedPath& out, std::string& error) {
  std::string ansi;
  if (LooksLikeWindowsPath(argument)) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[0])));
    // A drive of the Windows system on another volume: the image says so.
    bool elsewhere = image.profile().otherDrives.find(letter) != std::string::npos;
    if (!HasDrive(image, argument[0]) && !elsewhere) {
      error = std::string("the image has no drive ") + static_cast<char>(std::toupper(argument[0])) + ":";
      return false;
    }
    const auto& codePage = kv::image::CodePage::For(image.profile().ansiCodePage);
    if (!codePage.fromUtf8(argument, ansi)) {
      error = "the path has characters that code page " + std::to_string(codePage.number()) + " cannot show";
      return false;
    }
    // A bare "C:" is taken as the root of the drive, "C:\".
    if (ansi.size() == 2) ansi += '\\';
  } else if (!WindowsPathOfHostPath(image, argument, mode, ansi, error)) {
    return false;
  }
  std::string why;
  kv::image::PathStatus status = kv::image::ResolvePath(image, ansi, mode, out, &why);
  switch (status) {
    case kv::image::PathStatus::kOk: return true;
    case kv::image::PathStatus::kNotFound:
      // When creating, a missing final component is the expected case and out is handed on to the
      // caller. A missing parent folder is reported as kPathNotFound and fails in both modes.
      if (mode == kv::image::Resolve::kCreatable) return true;
      error = "no such file or folder in the image";
      return false;
    case kv::image::PathStatus::kPathNotFound: error = "no such folder in the image"; return false;
    // The remaining statuses are refusals; the resolver's own reason is preferred when it gave
    // one.
    default: error = why.empty() ? "the path is refused" : why; return false;
  }
}

}  // namespace kv::cli
