#include "scan_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
  kv::engine::g_state.files = files_;
}

EngineFiles::~EngineFiles() {
  if (files_ != nullptr) {
    for (int32_t handle : handles_) files_->close(handle);
    kv::engine::g_state.files = nullptr;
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

kv::scan::PatternElement Element(uint32_t fileOffset, const std::vector<uint8_t>& bytes) {
  kv::scan::PatternElement element{};
  element.fileOffset = fileOffset;
  element.length = static_cast<uint16_t>(std::min<size_t>(bytes.size(), 15));
  if (element.length != 0) std::memcpy(element.bytes, bytes.data(), element.length);
  return element;
}

kv::scan::WormSignature Signature(const char* name, uint32_t key, const std::vector<uint8_t>& bytes) {
  kv::scan::WormSignature signature{};
  std::strncpy(signature.name, name, sizeof signature.name - 1);
  signature.elements[0] = Element(key, bytes);
  return signature;
}

InstalledTable::InstalledTable(std::vector<kv::scan::WormSignature> records)
    : records_(std::move(records)),
      savedHeader_(kv::engine::g_state.header),
      savedTable_(kv::engine::g_state.table) {
  kv::engine::g_state.table = records_.empty() ? nullptr : records_.data();
  kv::engine::g_state.header.recordCount = static_cast<uint16_t>(records_.size());
  ++kv::engine::g_state.tableGeneration;
}

InstalledTable::~InstalledTable() {
  kv::engine::g_state.header = savedHeader_;
  kv::engine::g_state.table = savedTable_;
  ++kv::engine::g_state.tableGeneration;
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
