// The autostart matching rules on arbitrary value and path texts: cleaning,
// the full-path and bare-name rules, the RUNDLL rule, command resolution and
// path equality against a small image, and the INI/batch token rule.
//
// Input: one byte of options, then the value text, a zero byte, the path
// text. A value of 1,024 bytes or more fills its buffer without a terminator,
// as a registry value that was cut to the buffer would.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fixtures/image_builder.h"
#include "repair/ini_refs.h"
#include "repair/matching.h"

namespace {

constexpr size_t kSize = kv::repair::kTextBufferSize;

// Fills a 1,024-byte buffer: terminated when the text fits, else cut to
// exactly 1,024 bytes with no terminator.
void Fill(char* buffer, const uint8_t* text, size_t length, bool terminate) {
  std::memset(buffer, 'Z', kSize);
  size_t copied = length < kSize ? length : kSize;
  std::memcpy(buffer, text, copied);
  if (copied < kSize) buffer[copied] = 0;
  if (terminate) buffer[kSize - 1] = 0;
}

void OpenImageOnce() {
  static std::unique_ptr<kv::test::ImageBuilder> image;
  if (image) return;
  image = std::make_unique<kv::test::ImageBuilder>();
  image->file("C:\\WINDOWS\\WORM.EXE", "MZ");
  image->file("C:\\WINDOWS\\system32\\drivers\\x.sys", "MZ");
  image->file("C:\\Program Files\\App\\app.exe", "MZ");
  image->open();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  OpenImageOnce();
  uint8_t options = data[0];
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  const uint8_t* split = static_cast<const uint8_t*>(std::memchr(rest, 0, restSize));
  size_t valueLength = split != nullptr ? static_cast<size_t>(split - rest) : restSize;
  const uint8_t* pathText = split != nullptr ? split + 1 : rest + restSize;
  size_t pathLength = static_cast<size_t>(rest + restSize - pathText);

  char value[kSize];
  char path[kSize];
  char out[kSize];
  // Paths come from the engine's own buffers: always terminated.
  Fill(path, pathText, pathLength, true);
  bool terminated = (options & 1) != 0;

  Fill(value, rest, valueLength, terminated);
  kv::repair::NormalizeBlanks(value, out);
  Fill(value, rest, valueLength, terminated);
  kv::repair::CleanValueText(value);
  kv::repair::MatchBareName(value, path);
  kv::repair::MatchRundllTarget(value, path);
  if (options & 2) {
    kv::repair::MatchFullPath(value, path, (options & 4) != 0);
  }
  if (options & 8) {
    Fill(value, rest, valueLength, terminated);
    kv::repair::ResolveCommandFile(value, out);
    kv::repair::SamePath(path, out);
    kv::repair::SamePath(path, value);
  }
  Fill(value, rest, valueLength, true);
  kv::repair::RemoveTokenOccurrences(value, kSize, path, (options & 16) != 0, (options & 32) != 0);
  return 0;
}
