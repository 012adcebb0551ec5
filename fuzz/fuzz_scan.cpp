// Fuzz target for the scan road: arbitrary bytes as a file, through the
// executable reader, the matcher against a small built-in table, the scan
// and info slots, and both byte searches.
//
// The file lives in memory behind a file access object with the semantics of
// the real one (seeks may pass the end, reads come up short there), so the
// fuzzer runs at memory speed; the seed corpus is replayed as a test.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/context.h"
#include "kelvorn/scan.h"
#include "scan/byte_search.h"
#include "scan/matcher.h"
#include "scan/pe_file.h"
#include "scan/scan_object.h"

namespace {

constexpr int32_t kHandle = 3;
const uint8_t* g_data = nullptr;
int64_t g_size = 0;
int64_t g_position = 0;

int32_t MemoryOpen(const char*, int32_t, int32_t) { return kHandle; }
int32_t MemoryClose(int32_t) { return 0; }
int32_t MemoryTell(int32_t handle) { return handle == kHandle ? static_cast<int32_t>(g_position) : -1; }
int32_t MemoryLength(int32_t handle) { return handle == kHandle ? static_cast<int32_t>(g_size) : -1; }

int32_t MemorySeek(int32_t handle, int32_t offset, int32_t origin) {
  if (handle != kHandle) return -1;
  int64_t base = origin == kSeekSet ? 0 : origin == kSeekCur ? g_position : g_size;
  int64_t target = base + offset;
  if (target < 0 || target > 0x7FFFFFFF) return -1;
  g_position = target;
  return static_cast<int32_t>(target);
}

int32_t MemoryRead(int32_t handle, void* buffer, int32_t count) {
  if (handle != kHandle || count < 0) return -1;
  int64_t available = g_position < g_size ? g_size - g_position : 0;
  int64_t n = count < available ? count : available;
  if (n > 0) std::memcpy(buffer, g_data + g_position, static_cast<size_t>(n));
  g_position += n;
  return static_cast<int32_t>(n);
}

FileWrapObject MakeFiles() {
  FileWrapObject files{};
  files.open = MemoryOpen;
  files.seek = MemorySeek;
  files.read = MemoryRead;
  files.close = MemoryClose;
  files.tell = MemoryTell;
  files.length = MemoryLength;
  return files;
}

kv::sigdb::PatternElement Element(uint32_t offset, const char* bytes, uint16_t length) {
  kv::sigdb::PatternElement element{};
  element.fileOffset = offset;
  element.length = length;
  std::memcpy(element.bytes, bytes, length);
  return element;
}

kv::sigdb::WormSignature Record(const char* name, kv::sigdb::PatternElement primary) {
  kv::sigdb::WormSignature record{};
  std::strncpy(record.name, name, sizeof record.name - 1);
  record.elements[0] = primary;
  return record;
}

// Keys the seeds reach: 0x400 (the entry point of the seed programs), 0 (no
// sections and entry point 0) and a few chains and fallbacks.
kv::sigdb::WormSignature* BuiltInTable(uint16_t& count) {
  static kv::sigdb::WormSignature table[5];
  static bool built = false;
  if (!built) {
    table[0] = Record("Fuzz.Entry", Element(0x400, "\x60\xE8", 2));
    table[1] = Record("Fuzz.Chain", Element(0x400, "\x60\xE8\x00", 3));
    table[1].elements[1] = Element(0x405, "\x5D", 1);
    table[1].elements[2] = Element(0x80, "PE", 2);
    table[1].chainCount = 2;
    table[2] = Record("Fuzz.Fallback", Element(0x400, "\x90", 1));
    table[2].elements[1] = Element(0x7FFFFF00, "\x01", 1);
    table[2].chainCount = 1;
    table[2].elements[3] = Element(0x3C, "\x80", 1);
    table[3] = Record("Fuzz.Headers", Element(0, "MZ", 2));
    table[4] = Record("Fuzz.Broken", Element(0x400, "\x60", 1));
    table[4].chainCount = 3;
    table[4].elements[3] = Element(0xFFFFFFF0u, "\x00", 1);
    built = true;
  }
  count = 5;
  return table;
}

int32_t AddReport(HostReporter*, const DetectionReport* report) {
  if (report->detectionType != 14) std::abort();
  return 1;
}

int32_t CurrentReport(HostReporter*, DetectionReport**) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  g_data = data;
  g_size = static_cast<int64_t>(size);
  g_position = 0;
  static FileWrapObject files = MakeFiles();
  kv::engine::EngineContext engine{};
  engine.files = &files;
  engine.signatures.entries = BuiltInTable(engine.signatures.header.recordCount);
  engine.signatures.generation = 1;

  const uint32_t key = kv::scan::EntryPointFileOffset(&files, kHandle);
  kv::scan::ClassifyFile(&files, kHandle);
  WormScanObject probe{};
  probe.fileHandle = kHandle;
  probe.hostHandle = kHandle;
  const int32_t match = kv::scan::MatchSignature(engine, &probe, static_cast<int32_t>(key));
  if (match < -1 || match >= engine.signatures.header.recordCount) std::abort();

  uint32_t rva = 0;
  if (size >= 4) std::memcpy(&rva, data + size - 4, 4);
  kv::scan::RvaToFileOffset(&files, kHandle, rva);
  kv::scan::VaToFileOffset(&files, kHandle, rva);
  kv::scan::FindSectionHeader(&files, kHandle, ".text");
  char name[9];
  uint8_t header[40];
  kv::scan::ReadLastSectionHeader(&files, kHandle, name, header);
  if (name[8] != '\0') std::abort();

  // The slots, with the file given as a host handle and as a path.
  WormScanObject* object = nullptr;
  if (CreateWormScanObject(&object, 0) == 1) {
    HostContextRecord context{};
    HostReporter reporter{};
    reporter.addReport = AddReport;
    reporter.currentReport = CurrentReport;
    for (int32_t handle : {kHandle, -1}) {
      object->setFile(object, handle, "C:\\fuzz.exe", &context, &context, 0, nullptr);
      kv::scan::ScanSlot(engine, object, "fuzz.exe", &reporter, 0);
      DetectionInfo info;
      kv::scan::InfoSlot(engine, object, &reporter, &info);
    }
    DeleteWormScanObject(object);
  }

  // Both searches agree on a pattern taken from the input.
  if (size >= 2) {
    const int32_t patternLength = 1 + data[0] % 8;
    const int32_t bufferLength = static_cast<int32_t>(size < 4096 ? size : 4096);
    if (patternLength <= bufferLength) {
      const uint8_t* pattern = data + (data[1] % bufferLength) / 2;
      if (pattern + patternLength <= data + bufferLength) {
        const int32_t a = kv::scan::FindBytes(data, bufferLength, pattern, patternLength);
        const int32_t b = kv::scan::FindBytesBySkipTable(data, bufferLength, pattern, patternLength);
        if (a != b) std::abort();
      }
    }
  }

  return 0;
}
