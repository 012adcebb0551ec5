// Fuzz target of the signature database loader: the input is a whole
// ferrunal.dat, placed in a test image and read through the real file access
// library by the integrity test and the loader.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "engine/context.h"
#include "fixtures/image_builder.h"
#include "scan/signature_db.h"

namespace {

constexpr const char* kPath = "C:\\FUZZ\\FERRUNAL.DAT";

std::filesystem::path LibDir() {
  if (const char* dir = std::getenv("KELVORN_LIB_DIR"); dir != nullptr && *dir != '\0') return dir;
  return KELVORN_LIB_DIR;
}

struct Harness {
  kv::test::ImageBuilder image;
  kv::engine::EngineContext context{};
  bool ready = false;

  Harness() {
    image.open();
    void* library = dlopen((LibDir() / "libosmerik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    auto create = reinterpret_cast<CreateFileWrapObjectProc>(dlsym(library, "CreateFileWrapObject"));
    ready = create != nullptr && create(&context.files) != 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();  // one image and file access object for the whole run
  if (!harness->ready) __builtin_trap();
  harness->image.file(kPath, std::string_view(reinterpret_cast<const char*>(data), size));
  kv::engine::EngineContext& context = harness->context;
  kv::scan::CheckSignatureDatabase(context.files, kPath);
  if (kv::scan::LoadSignatureDatabaseFrom(context.files, kPath, context.signatures) == 1) {
    // Touch what the matcher reads: every name and every element in use.
    const kv::engine::SignatureTable& state = context.signatures;
    volatile size_t sink = 0;
    for (uint32_t n = 0; n < state.header.recordCount; ++n) {
      const kv::sigdb::WormSignature& s = state.entries[n];
      sink = sink + strnlen(s.name, sizeof s.name);
      if (s.name[19] != '\0' || s.chainCount > 3) __builtin_trap();
      for (uint32_t k = 0; k <= s.chainCount; ++k) {
        if (s.elements[k].length == 0 || s.elements[k].length > 15) __builtin_trap();
        sink = sink + s.elements[k].bytes[s.elements[k].length - 1];
      }
    }
  }
  kv::scan::FreeSignatureTable(context.signatures);
  return 0;
}
