/*
 * Builds the surroundings in which the scanner tests run: files in a system image opened through
 * the real file access object, a signature table placed into an engine context, and a reporter
 * that records detections. EngineFiles owns the handles it opens and closes them at the end.
 * InstalledTable borrows the context, so it must be destroyed before the EngineFiles that holds
 * it; it puts the former table back when it goes.
 */
#include "scan_fixture.h"

#include <algorithm>
#include <cstring>

#include "scan/matcher.h"

namespace kv::test {

EngineFiles::EngineFiles() { context_.files = files(); }

EngineFiles::~EngineFiles() {
  if (files() == nullptr) return;
  for (int32_t handle : handles_) files()->close(handle);
  context_.files = nullptr;
}

int32_t EngineFiles::Open(const std::string& windowsPath, const std::string& bytes) {
  if (files() == nullptr) return -1;
  image().file(windowsPath, bytes);
  const int32_t handle = files()->open(windowsPath.c_str(), kOpenReadOnly, 0);
  if (handle != -1) handles_.push_back(handle);
  return handle;
}

int32_t EngineFiles::Open(const std::string& windowsPath, const std::vector<uint8_t>& bytes) {
  return Open(windowsPath, std::string(bytes.begin(), bytes.end()));
}

kv::sigdb::PatternElement Element(uint32_t fileOffset, const std::vector<uint8_t>& bytes) {
  kv::sigdb::PatternElement element{};
  element.fileOffset = fileOffset;
  // Longer input is cut to 15 bytes without notice.
  element.length = static_cast<uint16_t>(std::min<size_t>(bytes.size(), 15));
  if (element.length != 0) std::memcpy(element.bytes, bytes.data(), element.length);
  return element;
}

kv::sigdb::WormSignature Signature(const char* name, uint32_t key, const std::vector<uint8_t>& bytes) {
  kv::sigdb::WormSignature signature{};
  // The last byte stays zero from the initialisation above, so a name that is too long is cut but
  // still terminated.
  std::strncpy(signature.name, name, sizeof signature.name - 1);
  signature.elements[0] = Element(key, bytes);
  return signature;
}

InstalledTable::InstalledTable(kv::engine::EngineContext& context, std::vector<kv::sigdb::WormSignature> records)
    : context_(context), records_(std::move(records)), saved_(context.signatures) {
  kv::engine::SignatureTable& table = context_.signatures;
  // Points into records_, which therefore must not grow or move while the table is installed.
  table.entries = records_.empty() ? nullptr : records_.data();
  table.header.recordCount = static_cast<uint16_t>(records_.size());
  // The former index stays with saved_, so building the new one cannot touch it.
  table.keyIndex = nullptr;
  ++table.generation;
  kv::scan::BuildKeyIndex(table);
}

InstalledTable::~InstalledTable() {
  // Must come before saved_ is copied back, which would overwrite the only pointer to the index
  // built here.
  kv::scan::ReleaseKeyIndex(context_.signatures);
  const uint32_t generation = context_.signatures.generation;
  context_.signatures = saved_;
  // Counts on instead of returning to the saved number, so data cached under the installed table's
  // generation does not pass for current.
  context_.signatures.generation = generation + 1;
}

namespace {

// Works because base is the first member of TestReporter.
TestReporter* Self(HostReporter* reporter) { return reinterpret_cast<TestReporter*>(reporter); }

int32_t AddReport(HostReporter* reporter, const DetectionReport* report) {
  TestReporter* self = Self(reporter);
  self->reports.push_back(*report);
  self->current = *report;
  self->hasCurrent = true;
  return 1;
}

int32_t CurrentReport(HostReporter* reporter, DetectionReport** report) {
  TestReporter* self = Self(reporter);
  if (!self->hasCurrent) return 0;
  *report = &self->current;
  return 1;
}

}  // namespace

TestReporter::TestReporter() {
  base.addReport = AddReport;
  base.currentReport = CurrentReport;
}

void TestReporter::SetCurrent(uint16_t wormId, uint16_t detectionType) {
  current = DetectionReport{};
  current.wormId = wormId;
  current.detectionType = detectionType;
  hasCurrent = true;
}

std::vector<uint8_t> ProgramWithEntryBytes(const std::vector<uint8_t>& entryBytes) {
  PeLayout layout = SimpleProgram();
  layout.patches.push_back(PatchAt(0x400, entryBytes));
  return BuildPe(layout);
}

}  // namespace kv::test
