// Replays every file of a corpus folder through the fuzz target, so the seed
// inputs and every input that once crashed run as an ordinary test. A file
// whose name ends in ".hex" is a seed written as text: hexadecimal byte
// pairs, blanks between them, and '#' comments to the end of the line.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a text seed; false when it holds anything but pairs of hex
// digits, blanks and comments.
bool DecodeHexSeed(const std::vector<uint8_t>& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  int high = -1;
  bool comment = false;
  for (const uint8_t c : text) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
    } else if (const int digit = HexValue(static_cast<char>(c)); digit >= 0) {
      if (high < 0) {
        high = digit;
      } else {
        bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
        high = -1;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return high < 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1], error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (entry.path().extension() == ".hex") {
      std::vector<uint8_t> decoded;
      if (!DecodeHexSeed(bytes, decoded)) {
        std::fprintf(stderr, "%s: not a text seed of hex byte pairs\n", entry.path().c_str());
        return 1;
      }
      bytes.swap(decoded);
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++count;
  }
  if (error || count == 0) {
    std::fprintf(stderr, "no corpus in %s\n", argv[1]);
    return 1;
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
