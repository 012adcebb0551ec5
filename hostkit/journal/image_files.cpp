#include "image/files.h"
#include "journal/journal.h"
#include "registry/limits.h"

namespace kv::journal {

ImageFileAccess::ImageFileAccess(kv::image::Image& image) : image_(image) {}

bool ImageFileAccess::read(const std::string& windowsPath, std::vector<uint8_t>& bytes) {
  std::string content;
  if (!kv::image::ReadWholeFile(image_, windowsPath, kMaxRecordedFileSize, content)) return false;
  bytes.assign(content.begin(), content.end());
  return true;
}

bool ImageFileAccess::write(const std::string& windowsPath, const std::vector<uint8_t>& bytes, int32_t attributes,
                            std::string& error) {
  // A read-only file in the way (a forced undo) loses that bit first.
  if (kv::image::PathExists(image_, windowsPath)) kv::image::SetFileAttributes(image_, windowsPath, 0x80);
  std::string content(bytes.begin(), bytes.end());
  if (!kv::image::ReplaceFileContent(image_, windowsPath, content)) {
    error = windowsPath + ": cannot write the file back";
    return false;
  }
  // The attribute word as recorded; -1 (unknown) leaves the new file's own.
  if (attributes != -1 && !kv::image::SetFileAttributes(image_, windowsPath, static_cast<uint32_t>(attributes))) {
    error = windowsPath + ": restored, but its attributes could not be set";
    return false;
  }
  return true;
}

bool ImageFileAccess::exists(const std::string& windowsPath) { return kv::image::PathExists(image_, windowsPath); }

}  // namespace kv::journal
