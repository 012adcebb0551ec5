// CreateWormScanObject, DeleteWormScanObject and the slot procedures a scan
// object's record points to: each slot hands the engine's context to the
// scan object code.
#include <cstring>

#include "engine/instance.h"
#include "kelvorn/companion/runtime.h"
#include "kelvorn/export.h"
#include "scan/scan_object.h"

namespace {

using kv::engine::g_engine;

// The slot signatures carry no context, so g_engine.context is read when the slot is called, not
// when the object is created. A scan object made before ReloadSignatures therefore works with the
// new table afterwards.
int32_t CleanSlotProcedure(WormScanObject* object, HostReporter* reporter, int32_t mode) {
  return kv::scan::CleanSlot(g_engine.context, object, reporter, mode);
}

int32_t ScanSlotProcedure(WormScanObject* object, const char* displayName, HostReporter* reporter,
                          int32_t unused) {
  return kv::scan::ScanSlot(g_engine.context, object, displayName, reporter, unused);
}

void InfoSlotProcedure(WormScanObject* object, HostReporter* reporter, DetectionInfo* info) {
  kv::scan::InfoSlot(g_engine.context, object, reporter, info);
}

}  // namespace

extern "C" KV_EXPORT int32_t CreateWormScanObject(WormScanObject** object, int32_t /*unused*/) {
  if (object == nullptr) return 0;
  auto* created = static_cast<WormScanObject*>(mymalloc(sizeof(WormScanObject)));
  if (created == nullptr) return 0;
  // Clears the fields that get no value below; the two handles then need an explicit -1, since
  // clearing leaves them 0.
  std::memset(created, 0, sizeof *created);
  created->noOp = kv::scan::NoOpSlot;
  created->clean = CleanSlotProcedure;
  created->scan = ScanSlotProcedure;
  created->setFile = kv::scan::SetFileSlot;
  created->info = InfoSlotProcedure;
  created->fileHandle = -1;
  created->hostHandle = -1;
  created->hostContext = nullptr;
  *object = created;
  return 1;
}

extern "C" KV_EXPORT int32_t DeleteWormScanObject(WormScanObject* object) {
  if (object == nullptr) return 0;
  // Gives back the record's block alone: fileHandle and hostHandle are not closed here, and the
  // host must drop its pointer.
  myfree(object);
  return 1;
}
