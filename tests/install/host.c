/* A host of the installed engine: opens an image, starts the engine, scans
 * one file and prints "WORMID NAME" for a detection or "clean". */
#include <stdio.h>
#include <string.h>

#include "kelvorn/hostkit.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/scan.h"
#include "kelvorn/status.h"

/* Drives the engine through one scan of one file and prints the outcome. The image must be open
   before LibInit, and the end runs in reverse: the scan object goes first, then the library, then
   the image. During the scan the engine reports through the callbacks here, and main reads the
   stored detection afterwards. */
typedef struct {
  HostReporter base; /* first, so the engine's reporter pointer is ours */
  DetectionReport report;
  int reported;
} Reporter;

static int32_t AddReport(HostReporter* reporter, const DetectionReport* report) {
  Reporter* self = (Reporter*)reporter;
  self->report = *report;
  self->reported = 1;
  return 1;
}

static int32_t CurrentReport(HostReporter* reporter, DetectionReport** report) {
  Reporter* self = (Reporter*)reporter;
  /* Leaves the caller's pointer untouched until AddReport has stored something. */
  if (!self->reported) return 0;
  *report = &self->report;
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: host IMAGE WINDOWS-PATH\n");
    return 2;
  }
  char error[512];
  if (!KvOpenImage(argv[1], error, sizeof error)) {
    fprintf(stderr, "host: %s\n", error);
    return 2;
  }
  if (LibInit() != 1) {
    fprintf(stderr, "host: LibInit failed\n");
    return 2;
  }
  WormScanObject* object = NULL;
  if (!CreateWormScanObject(&object, 0)) return 2;
  /* Static storage starts zeroed, so reported is 0 and the context needs no set-up. */
  static HostContextRecord context;
  static Reporter reporter;
  reporter.base.addReport = AddReport;
  reporter.base.currentReport = CurrentReport;
  object->setFile(object, -1, argv[2], &context, &context, 0, NULL);
  int32_t status = object->scan(object, "host", &reporter.base, 0);
  if (status == KV_STATUS_DETECTED) {
    printf("%u %s\n", (unsigned)reporter.report.wormId, reporter.report.wormName);
  } else if (status == KV_STATUS_CLEAN_FILE) {
    printf("clean\n");
  } else {
    printf("status %d\n", (int)status);
  }
  DeleteWormScanObject(object);
  LibDeinit();
  KvCloseImage();
  /* Detected and clean both exit with 0; only the printed line tells them apart. */
  return status == KV_STATUS_DETECTED || status == KV_STATUS_CLEAN_FILE ? 0 : 2;
}
