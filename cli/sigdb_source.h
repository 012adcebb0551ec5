// The readable source of the signature database and its translation to and
// from ferrunal.dat. The source is TOML:
//
//   [database]
//   key = 0x5A          # scrambling key byte (the command's --key overrides it)
//   records = 40        # optional; at least the highest id + 1
//   trailing = "EE"     # optional; bytes after the last record (dump keeps them)
//
//   [[worm]]
//   id = 12
//   name = "Kelvorn.Test.A"          # at most 19 characters
//   text = "KVTESTA.EXE"             # the 12-byte text field, optional
//   patterns = [{ offset = 0x400, bytes = "E8 00 00 00 00 5D" }, ...]
//                                    # element 0 primary, up to 3 chained
//   fallback = { offset = 0x2000, bytes = "4B 56" }   # element 3, when fewer than 3 are chained
//   flags = 0x0003                   # startup reference flags (16 bits)
//   windows = ["A.EXE"]              # up to 3 names in the Windows directory
//   system = ["B.DLL"]               # up to 3 names in the system directory
//   startup = "C.EXE"                # a name in the startup folder
//   root = "D.EXE"                   # a name in the root of drive C:
//   present = true                   # optional; default: any directive given
//
// Names and texts are printable ASCII; directive file names are bare names
// (no '\', '/', ':', "." or ".."), since they become paths below system
// folders. A record the structured keys cannot describe is written by dump
// as raw = "<232 bytes in hex>", the record unscrambled (it is scrambled with
// the key in force, so --key applies to it too); a raw record must still keep
// the layout's bounds. WormIds the source does not list become inert records
// (see InertRecord).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvorn/status.h"

namespace kv::sigdb {

// A source, database or output error; the message names the file and, for a
// source, the line, and says what to do.
struct SigdbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Record = std::array<uint8_t, 232>;

// Compiles source text (named sourceName in messages) into the bytes of a
// database file. keyOverride, when set, replaces the source's key byte.
std::vector<uint8_t> CompileSource(const std::string& text, const std::string& sourceName,
                                   std::optional<uint8_t> keyOverride);

// Gives back a source that compiles to exactly these bytes. Throws for a
// file the engine would refuse (see VerifyDatabase).
std::string DumpDatabase(const std::vector<uint8_t>& bytes, const std::string& databaseName);

struct RecordReport {
  uint32_t wormId;
  std::string problem;
};

struct VerifyReport {
  int32_t integrity = KV_SIGDB_SHORT_RECORD;  // the engine's integrity result, a KV_SIGDB_* code
  uint32_t recordCount = 0;
  uint32_t storedChecksum = 0;
  uint32_t computedChecksum = 0;  // over the records present
  uint8_t keyByte = 0;
  uint64_t trailingBytes = 0;     // bytes after the last record (ignored by the engine)
  uint32_t inertRecords = 0;      // filler for unlisted WormIds (see InertRecord), never matching
  std::vector<RecordReport> problems;
  bool usable() const { return integrity == KV_SIGDB_OK && problems.empty(); }
  uint32_t matchableRecords() const { return recordCount - inertRecords; }
};

// Why the engine would refuse a database ("its checksum does not match its
// records"); "" for a usable one.
std::string RefusalReason(const VerifyReport& report);

// Runs the engine's integrity test and record checks over the bytes.
VerifyReport VerifyDatabase(const std::vector<uint8_t>& bytes);

// The inert records (see InertRecord) among those present, compared as
// stored, without the checks of VerifyDatabase; 0 when the header is short.
uint32_t InertRecordCount(const uint8_t* bytes, size_t size);

// The inert record as a database scrambled with key stores it.
Record StoredInertRecord(uint8_t key);

// The unscrambled record an unlisted WormId gets. Its primary key is
// 0x7FFFFFFF: the matcher tries a record's chain only when the file is longer
// than the key, and a 32-bit signed file length never is; its fallback offset
// is 0, so no fallback is tried; and its two chained elements ask for 0x00 and
// 0xFF at the same offset, which no file can hold, should the chain ever run.
Record InertRecord();

}  // namespace kv::sigdb
