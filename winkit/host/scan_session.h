// What a Windows host does with a started kelvorn.dll to scan and clean a
// file: a scan object of the engine, a file access object of the loaded
// osmerik.dll, and a reporter that keeps the last detection. kelvorn.exe and
// the wine tests drive the engine through it.
#pragma once
#include <cstdint>
#include <string>

#include "kelvorn/companion/file_access.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/scan.h"

namespace kv::winkit {

// The host's reporter: keeps the last report it was given.
struct Reporter {
  HostReporter procedures{};
  DetectionReport report{};
  bool hasReport = false;

  Reporter();
  // Makes a report of wormId, detection type 14, the current one.
  void Give(int32_t wormId);
};

class ScanSession {
 public:
  using CreateProc = decltype(&CreateWormScanObject);
  using DeleteProc = decltype(&DeleteWormScanObject);

  ScanSession() = default;
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;
  ~ScanSession() { Close(); }

  // After LibInit: a scan object through the engine's exports (a host that
  // loaded kelvorn.dll itself passes what it found) and a file access object
  // of the osmerik.dll the engine bound. False, with nothing kept, when
  // either cannot be had.
  bool Open(CreateProc createScanObject, DeleteProc deleteScanObject);
  // Releases both objects; the host calls it before LibDeinit.
  void Close();

  // Scans path through a handle of the file access object, as a host does:
  // KV_STATUS_DETECTED (the report in reporter), KV_STATUS_CLEAN_FILE or an
  // error status.
  int32_t Scan(const std::string& path);
  // Cleans path for the reporter's current report; the clean result code.
  int32_t Clean(const std::string& path, int32_t mode);

  Reporter reporter;

 private:
  DeleteProc deleteScanObject_ = nullptr;
  WormScanObject* object_ = nullptr;
  DeleteFileWrapObjectProc deleteFiles_ = nullptr;
  FileWrapObject* files_ = nullptr;
  HostContextRecord context_{};
};

}  // namespace kv::winkit
