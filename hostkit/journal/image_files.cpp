/*
 * Gives the journal its hands on the files of an open system image, by filling the FileAccess
 * callbacks with lambdas over the image's file functions. Undo works through such callbacks, and
 * endSession uses them to learn how each recorded file was left. The lambdas hold the image by
 * reference, so it must outlive them.
 */
#include <cerrno>
#include <cstring>

#include "image/files.h"
#include "journal/journal.h"
#include "kelvorn/companion/runtime.h"
#include "registry/limits.h"

namespace kv::journal {

ImageFileAccess::ImageFileAccess(kv::image::Image& image) {
  FileAccess& access = *this;
  access.read = [&image](const std::string& windowsPath, std::vector<uint8_t>& bytes) {
    std::string content;
    // After a failed read FileStateNow keeps an empty digest, which AsLeft never accepts as a
    // match.
    if (!kv::image::ReadWholeFile(image, windowsPath, kMaxRecordedFileSize, content)) return false;
    bytes.assign(content.begin(), content.end());
    return true;
  };
  access.write = [&image](const std::string& windowsPath, const std::vector<uint8_t>& bytes, int32_t attributes,
                          std::string& error) {
    // A read-only file in the way (a forced undo) loses that bit first.
    if (kv::image::PathExists(image, windowsPath)) kv::image::SetFileAttributes(image, windowsPath, 0x80);
    std::string content(bytes.begin(), bytes.end());
    if (!kv::image::ReplaceFileContent(image, windowsPath, content)) {
      error = windowsPath + ": cannot write the file back";
      return false;
    }
    // The attribute word as recorded; -1 (unknown) leaves the new file's own.
    if (attributes != -1 && !kv::image::SetFileAttributes(image, windowsPath, static_cast<uint32_t>(attributes))) {
      error = windowsPath + ": restored, but its attributes could not be set";
      // The bytes are already in place, but false keeps undo from marking the session fully
      // undone.
      return false;
    }
    return true;
  };
  access.exists = [&image](const std::string& windowsPath) { return kv::image::PathExists(image, windowsPath); };
  access.rename = [&image](const std::string& from, const std::string& to, std::string& error) {
    // Undo asks for this only when nothing holds the old name, even when forced.
    if (kv::image::RenameFile(image, from, to)) return true;
    error = from + ": cannot be given its old name " + to + " back: " + std::strerror(errno);
    return false;
  };
  access.remove = [&image](const std::string& windowsPath, std::string& error) {
    kv::image::SetFileAttributes(image, windowsPath, kAttrNormal);
    if (kv::image::RemoveFile(image, windowsPath)) return true;
    error = windowsPath + ": cannot be removed: " + std::strerror(errno);
    return false;
  };
  access.attributes = [&image](const std::string& windowsPath) {
    uint32_t attributes = kv::image::FileAttributes(image, windowsPath);
    // -1 means unknown; as it has every bit set, AsLeft tests for it before the directory bit.
    return attributes == kInvalidAttributes ? -1 : static_cast<int32_t>(attributes);
  };
}

}  // namespace kv::journal
