// Fuzz target for Windows path resolution: any bytes are resolved in a small
// image with folders, a short name and symbolic links pointing in and out.
// Nothing may crash, and whatever resolves must lie inside its drive folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/image_builder.h"
#include "image/image.h"
#include "image/paths.h"

namespace {

struct FuzzImage {
  kv::test::ImageBuilder builder;
  std::unique_ptr<kv::image::Image> image;
  FuzzImage() {
    builder.file("C:\\WINDOWS\\system32\\kernel32.dll", "MZ")
        .file("C:\\Program Files\\Common Files\\x.txt", "x")
        .file("C:\\Docs\\caf\xC3\xA9.txt", "y")
        .file("C:\\Docs\\Long Document Name.doc", "z")
        .shortName("C:\\Docs\\Long Document Name.doc", "LDN.DOC")
        .symlink("C:\\out", "/")
        .symlink("C:\\WINDOWS\\up", "../..")
        .symlink("C:\\inside", "WINDOWS");
    std::string error;
    image = kv::image::Image::Open(builder.directory(), error);
    if (!image) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzImage fuzz;
  std::string path(reinterpret_cast<const char*>(data), size);
  for (auto mode : {kv::image::Resolve::kExisting, kv::image::Resolve::kCreatable}) {
    kv::image::ResolvedPath resolved;
    kv::image::PathStatus status = kv::image::ResolvePath(*fuzz.image, path, mode, resolved);
    bool filled = status == kv::image::PathStatus::kOk ||
                  (status == kv::image::PathStatus::kNotFound && mode == kv::image::Resolve::kCreatable);
    if (!filled || resolved.host) continue;
    std::filesystem::path relative = std::filesystem::path(resolved.relative).lexically_normal();
    if (!relative.empty() && (relative.is_absolute() || *relative.begin() == "..")) std::abort();
    if (resolved.relative.find("/../") != std::string::npos || resolved.relative.rfind("../", 0) == 0) std::abort();
  }
  std::string shortForm, longForm;
  (void)kv::image::ShortPathName(*fuzz.image, path, shortForm);
  (void)kv::image::LongPathName(*fuzz.image, path, longForm);
  return 0;
}
