// The .reg reader on arbitrary bytes. Whatever parses must apply to a store,
// export, and read back to the same store: the export of a store is always
// a valid file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry/reg_file.h"
#include "registry/store.h"

namespace {

std::vector<uint8_t> ExportOf(kv::reg::Store& store) {
  return kv::reg::ExportRegistry(store, kv::reg::RegFormat::Version5, 1252);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  for (uint32_t codePage : {1252u, 65001u}) {
    std::vector<kv::reg::RegChange> changes;
    kv::reg::RegParseError error;
    if (!kv::reg::ParseRegFile(bytes, codePage, changes, error)) continue;
    std::string failure;
    std::unique_ptr<kv::reg::Store> store = kv::reg::Store::Open(":memory:", "S-1-5-21-9", failure);
    if (!store) std::abort();
    const std::vector<uint8_t> empty = ExportOf(*store);
    // An apply may fail on limits (depth, sizes); then nothing changed.
    if (!kv::reg::ApplyRegChanges(*store, changes, failure)) {
      if (ExportOf(*store) != empty) std::abort();
      continue;
    }
    std::vector<uint8_t> exported = ExportOf(*store);
    std::vector<kv::reg::RegChange> again;
    if (!kv::reg::ParseRegFile(exported, 1252, again, error)) std::abort();
    std::unique_ptr<kv::reg::Store> copy = kv::reg::Store::Open(":memory:", "S-1-5-21-9", failure);
    if (!copy || !kv::reg::ApplyRegChanges(*copy, again, failure)) std::abort();
    if (ExportOf(*copy) != exported) std::abort();
  }
  return 0;
}
