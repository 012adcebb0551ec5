/*
 * Runs one file at a time through the engine's scan object, reading it through a file access
 * object taken from the loaded osmerik.dll. Open obtains both objects, Scan and Clean use them,
 * and Close gives them back. The reporter carries state between calls: the engine stores a
 * detection in it during Scan and can fetch it again during Clean. Clean therefore has to follow a
 * Scan that detected something, or a call of Give.
 */
#include "host/scan_session.h"

#include <windows.h>

#include "kelvorn/status.h"

namespace kv::winkit {
namespace {

template <typename Procedure>
Procedure Find(HMODULE module, const char* name) {
  return module == nullptr ? nullptr
                           : reinterpret_cast<Procedure>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

Reporter::Reporter() {
  // The engine hands back the address of procedures. The cast to Reporter works only while
  // procedures is the first member.
  procedures.addReport = [](HostReporter* self, const DetectionReport* given) -> int32_t {
    auto* reporter = reinterpret_cast<Reporter*>(self);
    reporter->report = *given;
    reporter->hasReport = true;
    return 1;
  };
  procedures.currentReport = [](HostReporter* self, DetectionReport** current) -> int32_t {
    auto* reporter = reinterpret_cast<Reporter*>(self);
    if (!reporter->hasReport) return 0;
    *current = &reporter->report;
    return 1;
  };
}

void Reporter::Give(int32_t wormId) {
  report = DetectionReport{};
  report.wormId = static_cast<uint16_t>(wormId);
  report.detectionType = KV_DETECTION_TYPE_WORM;
  hasReport = true;
}

bool ScanSession::Open(CreateProc createScanObject, DeleteProc deleteScanObject) {
  Close();
  if (createScanObject == nullptr || deleteScanObject == nullptr) return false;
  // The osmerik.dll the engine loaded from its own folder.
  HMODULE library = GetModuleHandleA("osmerik.dll");
  auto createFiles = Find<CreateFileWrapObjectProc>(library, "CreateFileWrapObject");
  auto deleteFiles = Find<DeleteFileWrapObjectProc>(library, "DeleteFileWrapObject");
  if (createFiles == nullptr || deleteFiles == nullptr) return false;
  if (createScanObject(&object_, 0) != 1) {
    object_ = nullptr;
    return false;
  }
  // Stored before the file object is requested, so that Close can release the scan object if that
  // request fails.
  deleteScanObject_ = deleteScanObject;
  if (createFiles(&files_) == 0) {
    files_ = nullptr;
    Close();
    return false;
  }
  deleteFiles_ = deleteFiles;
  return true;
}

void ScanSession::Close() {
  if (files_ != nullptr) deleteFiles_(files_);
  if (object_ != nullptr) deleteScanObject_(object_);
  files_ = nullptr;
  object_ = nullptr;
  deleteFiles_ = nullptr;
  deleteScanObject_ = nullptr;
}

int32_t ScanSession::Scan(const std::string& path) {
  // Cleared even when the scan then fails, so an earlier file's report is never taken for this
  // one's.
  reporter.hasReport = false;
  if (object_ == nullptr || files_ == nullptr) return KV_STATUS_OPEN_FAILED;
  int32_t handle = files_->open(path.c_str(), kOpenReadOnly, 0);
  if (handle < 0) return KV_STATUS_OPEN_FAILED;
  context_ = HostContextRecord{};
  int32_t status = object_->setFile(object_, handle, path.c_str(), &context_, &context_, 0, nullptr);
  if (status == KV_STATUS_DONE) status = object_->scan(object_, path.c_str(), &reporter.procedures, 0);
  files_->close(handle);
  return status;
}

int32_t ScanSession::Clean(const std::string& path, int32_t mode) {
  if (object_ == nullptr) return KV_CLEAN_NOTHING;
  context_ = HostContextRecord{};
  // No file handle is passed, only the path, so this session holds no handle on the file while it
  // is cleaned.
  object_->setFile(object_, -1, path.c_str(), &context_, &context_, 0, nullptr);
  return object_->clean(object_, &reporter.procedures, mode);
}

}  // namespace kv::winkit
