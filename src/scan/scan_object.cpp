#include "scan/scan_object.h"

#include <cstring>

#include "clean/dispatch.h"
#include "kelvorn/companion/runtime.h"
#include "scan/matcher.h"
#include "scan/pe_file.h"

namespace kv::scan {

using kv::engine::EngineContext;

namespace {

// The current report of the reporter, or null when it has none.
const DetectionReport* CurrentReport(HostReporter* reporter) {
  if (reporter == nullptr || reporter->currentReport == nullptr) return nullptr;
  DetectionReport* report = nullptr;
  if (reporter->currentReport(reporter, &report) == 0) return nullptr;
  return report;
}

// Closes the file when the engine opened it for this scan.
void CloseEngineHandle(const EngineContext& context, WormScanObject* object) {
  if (object->hostHandle != -1 || object->fileHandle == -1) return;
  context.files->close(object->fileHandle);
  object->fileHandle = -1;
}

// Hands the file of a checked report to the clean dispatcher; when that
// achieved nothing, one plain removal.
int32_t CleanReportedFile(const EngineContext& context, const char* path, const HostContextRecord* hostContext,
                          int32_t wormId, int32_t modeFlag) {
  const int32_t code = kv::clean::DispatchClean(context, path, hostContext, wormId, modeFlag);
  if (code != KV_CLEAN_NOTHING) return code;
  return _remove(path) != 0 ? KV_CLEAN_REMOVED_GONE : code;
}

}  // namespace

char FileTypeLetter(int32_t fileKind, bool library) {
  switch (fileKind) {
    case KV_FILE_KIND_IMAGE64: return library ? 'L' : 'X';
    case KV_FILE_KIND_LIBRARY32: return 'D';
    case KV_FILE_KIND_NATIVE: return 'N';
    default: return 'E';  // 32-bit programs, and files that are no executable at all
  }
}

int32_t NoOpSlot(WormScanObject* /*object*/) { return KV_STATUS_DONE; }

int32_t CleanSlot(const EngineContext& context, WormScanObject* object, HostReporter* reporter, int32_t mode) {
  if (object == nullptr || reporter == nullptr) return KV_CLEAN_NOTHING;
  const DetectionReport* report = CurrentReport(reporter);
  if (report == nullptr || report->detectionType != KV_DETECTION_TYPE_WORM) return KV_CLEAN_NOTHING;
  // The report's WormId is a signed 16-bit number.
  const int32_t wormId = static_cast<int16_t>(report->wormId);
  if (wormId < 0 || wormId >= context.signatures.header.recordCount) return KV_CLEAN_NOTHING;
  // An object that was never given a file has no host context and no path.
  if (object->hostContext == nullptr || object->path[0] == '\0') return KV_CLEAN_NOTHING;
  const int32_t modeFlag = object->hostContext->fileOnlyClean == 1 || mode == KV_CLEAN_MODE_FILE_ONLY ? 1 : 0;
  return CleanReportedFile(context, object->path, object->hostContext, wormId, modeFlag);
}

int32_t ScanSlot(const EngineContext& context, WormScanObject* object, const char* displayName, HostReporter* reporter, int32_t /*unused*/) {
  if (object == nullptr || displayName == nullptr || reporter == nullptr) return KV_STATUS_NULL_ARGUMENT;
  if (context.files == nullptr) return KV_STATUS_OPEN_FAILED;  // the engine is not initialised
  if (object->hostHandle == -1) {
    object->fileHandle = context.files->open(object->path, kOpenReadOnly, 0);
    if (object->fileHandle == -1) return KV_STATUS_OPEN_FAILED;
  }
  // The header reads seek to each offset they read: no seek is needed first.
  const uint32_t key = EntryPointFileOffset(context.files, object->fileHandle);
  const int32_t recordNumber = MatchSignature(context, object, static_cast<int32_t>(key));
  if (recordNumber < 0) {
    CloseEngineHandle(context, object);
    return KV_STATUS_CLEAN_FILE;
  }

  DetectionReport report;
  std::memset(&report, 0, sizeof report);
  report.wormId = static_cast<uint16_t>(recordNumber);
  report.detectionType = KV_DETECTION_TYPE_WORM;
  const kv::sigdb::WormSignature& signature = context.signatures.entries[recordNumber];
  std::memcpy(report.wormName, signature.name, strnlen(signature.name, sizeof signature.name));
  std::memcpy(report.displayName, displayName, strnlen(displayName, sizeof report.displayName));
  if (reporter->addReport != nullptr) reporter->addReport(reporter, &report);
  CloseEngineHandle(context, object);
  return KV_STATUS_DETECTED;
}

int32_t SetFileSlot(WormScanObject* object, int32_t handle, const char* path, HostContextRecord* hostContext,
                    void* required, int32_t /*unused*/, void* /*unusedPointer*/) {
  if (object == nullptr || path == nullptr || hostContext == nullptr || required == nullptr) {
    return KV_STATUS_NULL_ARGUMENT;
  }
  // A longer path would be cut to the name of another file: refuse it.
  const size_t length = strnlen(path, KV_PATH_SIZE);
  if (length >= KV_PATH_SIZE) return KV_STATUS_NULL_ARGUMENT;
  std::memcpy(object->path, path, length + 1);
  object->hostContext = hostContext;
  object->fileHandle = handle;
  object->hostHandle = handle;
  return KV_STATUS_DONE;
}

void InfoSlot(const EngineContext& context, WormScanObject* object, HostReporter* reporter, DetectionInfo* info) {
  if (object == nullptr || reporter == nullptr || info == nullptr) return;
  const DetectionReport* report = CurrentReport(reporter);
  const int32_t kind = ClassifyFile(context.files, object->fileHandle);
  const bool library = kind == KV_FILE_KIND_IMAGE64 && IsLibraryImage(context.files, object->fileHandle) != 0;

  std::memset(info, 0, sizeof *info);
  std::memcpy(info->path, object->path, strnlen(object->path, sizeof info->path - 1));
  info->fileTypeLetter = FileTypeLetter(kind, library);
  const int32_t wormId = report != nullptr ? static_cast<int16_t>(report->wormId) : -1;
  info->wormId = wormId;
  info->detectionType = report != nullptr ? report->detectionType : 0;
  std::memcpy(info->tag, KV_INFO_TAG, sizeof info->tag);
}

}  // namespace kv::scan
