// Fuzz target for the encrypted overlay: the input's first byte chooses a
// fault of the file access object, the rest is the infected file. Whatever
// the worm's headers, code or overlay say, the repair either leaves the
// infected file as it was or puts a decoded host in its place, and it never
// deletes the file without a complete host beside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "disinfect/encrypted_overlay.h"
#include "fixtures/memory_files.h"

namespace {

constexpr const char* kPath = "C:\\fuzz.exe";
constexpr const char* kCleaned = "C:\\fuzz.cln";

int32_t NoDirectives(const kv::engine::EngineContext&, const char*, int32_t) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> infected(data + 1, data + size);
  kv::test::MemoryFiles files;
  files.put(kPath, infected);
  const uint8_t fault = data[0];
  const int at = (fault >> 2) + 1;
  switch (fault & 3) {
    case 1: files.faults().failReadAt = at; break;
    case 2: files.faults().shortWriteAt = at; break;
    case 3: files.faults().failWriteAt = at; break;
    default: break;
  }
  static kv::engine::EngineContext engine{};
  engine = kv::engine::EngineContext{};
  engine.files = files.object();
  int32_t outFlag = 0;
  kv::disinfect::DisinfectContext context = kv::disinfect::FullContext(engine, kPath, 2587, 0, &outFlag);
  context.directives = NoDirectives;
  const int32_t result = kv::disinfect::DisinfectEncryptedOverlay(context);

  if (files.openHandles() != 0 || outFlag != 0) std::abort();
  if (result == 1) {
    // The host took the name: it starts with "MZ" and no output is left.
    const std::vector<uint8_t> host = files.content(kPath);
    if (host.size() < 2 || host[0] != 'M' || host[1] != 'Z' || files.exists(kCleaned)) std::abort();
  } else if (files.content(kPath) != infected) {
    std::abort();
  }
  return 0;
}
