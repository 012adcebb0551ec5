// Shared pieces of the scanner tests: the real file access object of
// libosmerik.so over a fresh system image, a signature table built in code,
// and a host reporter.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context.h"
#include "fixtures/host_files.h"
#include "fixtures/image_builder.h"
#include "kelvorn/scan.h"
#include "fixtures/pe_builder.h"
#include "kelvorn/companion/file_access.h"
#include "kelvorn/sigdb_format.h"

namespace kv::test {

// The file access object of HostFiles, put into an engine context while alive.
class EngineFiles {
 public:
  EngineFiles();
  ~EngineFiles();
  EngineFiles(const EngineFiles&) = delete;
  EngineFiles& operator=(const EngineFiles&) = delete;

  FileWrapObject* files() const { return host_.object(); }
  kv::engine::EngineContext& context() { return context_; }
  ImageBuilder& image() { return host_.image(); }
  bool ready() const { return files() != nullptr; }

  // Writes the bytes as a file of the image and opens it read-only; the
  // handle is closed by the destructor. -1 when it cannot be opened.
  int32_t Open(const std::string& windowsPath, const std::string& bytes);
  int32_t Open(const std::string& windowsPath, const std::vector<uint8_t>& bytes);

 private:
  HostFiles host_;
  kv::engine::EngineContext context_{};
  std::vector<int32_t> handles_;
};

// A pattern element from bytes (at most 15).
kv::sigdb::PatternElement Element(uint32_t fileOffset, const std::vector<uint8_t>& bytes);

// A signature with a name and element 0 at key; chained elements and the
// fallback are set by the caller.
kv::sigdb::WormSignature Signature(const char* name, uint32_t key, const std::vector<uint8_t>& bytes);

// Makes records the signature table of context (entries, the header's record
// count and the key index) while alive.
class InstalledTable {
 public:
  InstalledTable(kv::engine::EngineContext& context, std::vector<kv::sigdb::WormSignature> records);
  ~InstalledTable();
  InstalledTable(const InstalledTable&) = delete;
  InstalledTable& operator=(const InstalledTable&) = delete;

 private:
  kv::engine::EngineContext& context_;
  std::vector<kv::sigdb::WormSignature> records_;
  kv::engine::SignatureTable saved_;
};

// A host reporter that keeps every report it is given; the last one becomes
// its current report unless a test sets another.
struct TestReporter {
  HostReporter base{};
  std::vector<DetectionReport> reports;
  bool hasCurrent = false;
  DetectionReport current{};

  TestReporter();
  HostReporter* get() { return &base; }
  void SetCurrent(uint16_t wormId, uint16_t detectionType);
};

// The bytes of a small 32-bit program whose entry point lies at file offset
// 0x400, with pattern bytes there.
std::vector<uint8_t> ProgramWithEntryBytes(const std::vector<uint8_t>& entryBytes);

}  // namespace kv::test
