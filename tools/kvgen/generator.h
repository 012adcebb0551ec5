// kvgen's parts: signature records read from a source, PE files laid out so
// that a record's patterns sit where the engine looks for them, the sample
// worm set, benchmark corpora and the translation of a source to other
// scanners' signature languages. Every file written is an inert byte layout.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace kv::kvgen {

struct Element {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

// One usable record of a source: element 0 (its offset is the entry point's
// file offset, the key), the chained elements, and the fallback element.
struct SignatureRecord {
  uint32_t id = 0;
  std::string name;
  std::string text;  // the 12-byte text field: the sample's file name
  std::vector<Element> chain;  // chain[0] is element 0
  std::optional<Element> fallback;
};

// Compiles the source with the command's own compiler and reads its records
// back, so kvgen and the engine agree on every byte; inert records are left
// out. Throws std::runtime_error with the source's message.
std::vector<SignatureRecord> ReadRecords(const std::filesystem::path& source);

// A PE layout with the entry point at the file offset `key`: the section
// that holds key in its raw data gets the entry point. Throws when no
// section of the layout holds it and it does not lie in the headers.
void PlaceEntryPoint(kv::test::PeLayout& layout, uint32_t key);

// The PE file of a record on a layout: entry point at the key, every element
// written at its offset (the file grows as needed), then cut to cutAt.
std::vector<uint8_t> WormFile(const SignatureRecord& record, kv::test::PeLayout layout,
                              std::optional<size_t> cutAt = std::nullopt);

// The sample set: one file per record of the source, named by its text field
// (else SAMPLEnn.EXE), on the layout kvgen keeps for that WormId (a 32-bit
// program otherwise). Returns the file names written.
std::vector<std::string> WriteSamples(const std::vector<SignatureRecord>& records,
                                      const std::filesystem::path& directory);

// A benchmark signature source: `records` entries with entry-point keys of
// typical small programs and 8 to 15 random pattern bytes each.
std::string SignatureSource(uint32_t records, uint64_t seed);

struct CorpusStats {
  uint64_t files = 0;
  uint64_t peFiles = 0;
  uint64_t matching = 0;
  uint64_t bytes = 0;
};

// files of 4 to 64 KiB in subfolders of 1,000: half PE files, half other
// data; about one in fifty PE files carries a record's patterns. The
// matching files are listed in matchingList (when not empty), one a line:
// the path below DIR and the WormId.
// deep: files of 256 KiB to 1 MiB whose entry points lie anywhere in their
// code, instead of 4 to 64 KiB with entry points in the first 17 KiB.
CorpusStats WriteCorpus(const std::filesystem::path& directory, uint64_t files, uint64_t seed,
                        const std::vector<SignatureRecord>& records, const std::filesystem::path& matchingList,
                        bool deep = false);

// ClamAV .ndb lines (Name:1:EP+0:hex) and YARA rules ($a at pe.entry_point)
// for the records. Chained elements become further `at` conditions in YARA;
// .ndb cannot anchor them and checks element 0 only (counted in *partial).
std::string NdbSignatures(const std::vector<SignatureRecord>& records, uint64_t* partial);
std::string YaraRules(const std::vector<SignatureRecord>& records);

// Writes bytes to a file atomically (a temporary name, then rename).
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace kv::kvgen
