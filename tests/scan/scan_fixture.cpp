#include "scan_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "scan/matcher.h"

namespace kv::test {

std::filesystem::path LibDir() {
  if (const char* dir = std::getenv("KELVORN_LIB_DIR"); dir != nullptr && *dir != '\0') return dir;
  return KELVORN_LIB_DIR;
}

EngineFiles::EngineFiles() {
  image_.open();
  library_ = dlopen((LibDir() / "libosmerik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    ADD_FAILURE() << "cannot load libosmerik.so: " << dlerror();
    return;
  }
  auto create = reinterpret_cast<CreateFileWrapObjectProc>(dlsym(library_, "CreateFileWrapObject"));
  delete_ = reinterpret_cast<DeleteFileWrapObjectProc>(dlsym(library_, "DeleteFileWrapObject"));
  if (create == nullptr || delete_ == nullptr || create(&files_) == 0) {
    ADD_FAILURE() << "cannot create the file access object";
    files_ = nullptr;
    return;
  }
  context_.files = files_;
}

EngineFiles::~EngineFiles() {
  if (files_ != nullptr) {
    for (int32_t handle : handles_) files_->close(handle);
    context_.files = nullptr;
    delete_(files_);
  }
  if (library_ != nullptr) dlclose(library_);
}

int32_t EngineFiles::Open(const std::string& windowsPath, const std::string& bytes) {
  if (files_ == nullptr) return -1;
  image_.file(windowsPath, bytes);
  const int32_t handle = files_->open(windowsPath.c_str(), kOpenReadOnly, 0);
  if (handle != -1) handles_.push_back(handle);
  return handle;
}

int32_t EngineFiles::Open(const std::string& windowsPath, const std::vector<uint8_t>& bytes) {
  return Open(windowsPath, std::string(bytes.begin(), bytes.end()));
}

kv::sigdb::PatternElement Element(uint32_t fileOffset, const std::vector<uint8_t>& bytes) {
  kv::sigdb::PatternElement element{};
  element.fileOffset = fileOffset;
  element.length = static_cast<uint16_t>(std::min<size_t>(bytes.size(), 15));
  if (element.length != 0) std::memcpy(element.bytes, bytes.data(), element.length);
  return element;
}

kv::sigdb::WormSignature Signature(const char* name, uint32_t key, const std::vector<uint8_t>& bytes) {
  kv::sigdb::WormSignature signature{};
  std::strncpy(signature.name, name, sizeof signature.name - 1);
  signature.elements[0] = Element(key, bytes);
  return signature;
}

InstalledTable::InstalledTable(kv::engine::EngineContext& context, std::vector<kv::sigdb::WormSignature> records)
    : context_(context), records_(std::move(records)), saved_(context.signatures) {
  kv::engine::SignatureTable& table = context_.signatures;
  table.entries = records_.empty() ? nullptr : records_.data();
  table.header.recordCount = static_cast<uint16_t>(records_.size());
  table.keyIndex = nullptr;
  ++table.generation;
  kv::scan::BuildKeyIndex(table);
}

InstalledTable::~InstalledTable() {
  kv::scan::ReleaseKeyIndex(context_.signatures);
  const uint32_t generation = context_.signatures.generation;
  context_.signatures = saved_;
  context_.signatures.generation = generation + 1;
}

namespace {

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
