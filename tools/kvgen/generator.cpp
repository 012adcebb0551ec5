/*
 * Produces the data for tests and benchmarks from one signature source: sample files that match
 * its records, a seeded corpus of mixed files, a synthetic source, and translations of the records
 * for ClamAV and YARA. ReadRecords compiles and decodes the source into SignatureRecords, which
 * the writers take as input. A record becomes a program by patching its pattern bytes into a PE
 * layout and aiming the entry point at the first element. Files go to disk through WriteFileBytes.
 */
#include "generator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "kelvorn/sigdb_format.h"
#include "sigdb_source.h"

namespace fs = std::filesystem;

namespace kv::kvgen {

namespace {

using kv::test::PeLayout;
using kv::test::PeSection;

// The key of an inert record (see kv::sigdb::InertRecord): never a real one.
constexpr uint32_t kInertKey = 0x7FFFFFFF;
// Must stay a power of two, because the code rounds with the mask kFileAlignment - 1.
constexpr uint32_t kFileAlignment = 0x200;

// splitmix64: small, fast and the same on every platform, so a seed always
// gives the same corpus.
struct Random {
  // The whole state is this one number, so a result depends on the seed and on the order of the
  // calls. Adding, removing or moving a draw changes everything generated after it.
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A bound of 0 returns 0 without a draw, which avoids a division by zero.
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
  // Both ends are included, and low must not exceed high: Between(8, 15) is 8 + Below(8), so 8 to
  // 15.
  uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
  void Fill(std::vector<uint8_t>& bytes) {
    // Takes one draw for each byte, so the buffer's length decides how far the state moves.
    for (auto& b : bytes) b = static_cast<uint8_t>(Next());
  }
};

std::string Hex(const std::vector<uint8_t>& bytes, const char* format, const char* separator) {
  std::string out;
  // Room for three characters and the terminator; the formats passed in print two digits per byte.
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    std::snprintf(two, sizeof two, format, bytes[i]);
    out += two;
  }
  return out;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot read the signature source");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Element ElementOf(const kv::sigdb::PatternElement& element) {
  Element out;
  out.offset = element.fileOffset;
  uint16_t length = element.length;  // a copy: the packed field is not aligned
  // Copies 15 bytes at most, even if the length field holds more.
  out.bytes.assign(element.bytes, element.bytes + std::min<uint16_t>(length, 15));
  return out;
}

PeSection Section(const char* name, uint32_t virtualAddress, uint32_t rawOffset, uint32_t rawSize,
                  uint32_t characteristics = kv::test::kSectionCode) {
  PeSection section;
  section.name = name;
  section.virtualAddress = virtualAddress;
  section.virtualSize = rawSize;
  section.rawOffset = rawOffset;
  section.rawSize = rawSize;
  section.characteristics = characteristics;
  return section;
}

// A program with one code section whose raw data starts at 0x400.
PeLayout Program(bool pe32Plus, bool library, uint32_t rawSize) {
  PeLayout layout;
  layout.pe32Plus = pe32Plus;
  layout.library = library;
  // A 32-bit program that is not a library keeps the image base PeLayout starts with.
  if (pe32Plus) layout.imageBase = library ? 0x180000000ull : 0x140000000ull;
  else if (library) layout.imageBase = 0x10000000;
  layout.sections.push_back(Section(".text", 0x1000, 0x400, rawSize));
  return layout;
}

// cutAt is the length to which the finished file is truncated; without it the file stays whole.
struct SampleLayout {
  PeLayout layout;
  std::optional<size_t> cutAt;
};

// The layouts of the sample set by WormId (data/sample-worms.toml).
std::map<uint32_t, SampleLayout> SampleLayouts() {
  std::map<uint32_t, SampleLayout> layouts;
  layouts[10] = {Program(false, false, 0x400), {}};
  layouts[11] = {Program(true, false, 0x400), {}};
  layouts[12] = {Program(true, true, 0x400), {}};
  layouts[13] = {Program(false, true, 0x600), {}};
  // A driver: native subsystem, raw data at 0x480, which a native image
  // maps exactly where other images round it down to 0x400.
  SampleLayout driver{Program(false, false, 0x400), {}};
  driver.layout.subsystem = kv::test::kSubsystemNative;
  // The section's virtual address is unchanged, so PlaceEntryPoint gives a different address here
  // than it would for an image that is not native.
  driver.layout.sections[0].rawOffset = 0x480;
  layouts[14] = driver;
  // Cut short: the chained element lies past the end, the fallback is inside.
  layouts[15] = {Program(false, false, 0x400), 0x800};
  // The entry point in the second section.
  SampleLayout twoSections{Program(false, false, 0x200), {}};
  // Its raw data starts at 0x600, directly after the 0x200 bytes of code at 0x400.
  twoSections.layout.sections.push_back(Section(".data", 0x2000, 0x600, 0x400, kv::test::kSectionData));
  layouts[16] = twoSections;
  layouts[17] = {Program(false, false, 0x1000), {}};
  return layouts;
}

}  // namespace

// Compiles the source to database bytes and decodes those, so the records returned are what a
// compiled database holds. Inert records and records that fail the bounds check are skipped, so
// the ids can have gaps.
std::vector<SignatureRecord> ReadRecords(const fs::path& source) {
  std::vector<uint8_t> bytes = 
      kv::sigdb::CompileSource(ReadText(source), source.string(), uint8_t{0x5A});  // any key: read back unscrambled
  kv::sigdb::SignatureDbHeader header;
  if (kv::sigdb::DecodeSigdbHeader(bytes.data(), bytes.size(), &header) != KV_SIGDB_OK)
    throw std::runtime_error(source.string() + ": compiled to no header");
  std::vector<SignatureRecord> records;
  for (uint32_t n = 0; n < header.recordCount; ++n) {
    size_t at = kv::sigdb::RecordOffset(n);
    // Stops at the first record that the buffer does not hold in full, whatever count the header
    // gives.
    if (bytes.size() < at + kv::sigdb::kRecordSize) break;
    const kv::sigdb::WormSignature signature = kv::sigdb::DecodeSignature(bytes.data() + at, header.keyByte);
    if (signature.elements[0].fileOffset == kInertKey) continue;
    if (kv::sigdb::CheckSignatureBounds(signature, nullptr) != kv::sigdb::RecordProblem::kNone) continue;
    SignatureRecord out;
    // The id is the record's position in the database, so it must come from n and not from the
    // size of the result.
    out.id = n;
    // The name field has a fixed size and may be filled to its end without a terminator, so the
    // length is bounded by the field.
    out.name.assign(signature.name, strnlen(signature.name, sizeof signature.name));
    out.text.assign(signature.textField, strnlen(signature.textField, sizeof signature.textField));
    // chainCount counts the elements after element 0, so the loop includes it: a count of 0 still
    // copies one element.
    for (uint32_t k = 0; k <= signature.chainCount; ++k) out.chain.push_back(ElementOf(signature.elements[k]));
    // Slot 3 has two uses. With a chainCount of 3 it is the chain's last element; below that it
    // holds the fallback, and an offset of 0 means there is none.
    if (signature.chainCount < 3 && signature.elements[3].fileOffset != 0)
      out.fallback = ElementOf(signature.elements[3]);
    records.push_back(std::move(out));
  }
  return records;
}

// Turns a file offset into the entry-point address that leads back to it. Suppose raw data at
// 0x480, virtual address 0x1000 and key 0x490. An image that is not native has base 0x400 and gets
// 0x1090; a native one has base 0x480 and gets 0x1010.
void PlaceEntryPoint(PeLayout& layout, uint32_t key) {
  uint32_t lowestAddress = UINT32_MAX;
  for (const PeSection& section : layout.sections) {
    lowestAddress = std::min(lowestAddress, section.virtualAddress);
    // The engine's rule: native images map raw data where it lies, others
    // from the file-aligned offset below it.
    uint32_t base = layout.subsystem == kv::test::kSubsystemNative ? section.rawOffset
                                                                    : section.rawOffset & ~(kFileAlignment - 1);
    // Compares the distance from rawOffset instead of adding rawSize to it, so the sum cannot
    // overflow.
    if (key >= section.rawOffset && key - section.rawOffset < section.rawSize) {
      layout.entryPoint = section.virtualAddress + (key - base);
      return;
    }
  }
  // An address below every section maps to the same file offset.
  if (key < lowestAddress) {
    layout.entryPoint = key;
    return;
  }
  throw std::runtime_error("no section of the layout holds the entry-point offset " + std::to_string(key));
}

// Takes the layout by value, so the patches and the entry point do not reach the caller's copy.
// The chain must not be empty, since its first element sets the entry point.
std::vector<uint8_t> WormFile(const SignatureRecord& record, PeLayout layout, std::optional<size_t> cutAt) {
  PlaceEntryPoint(layout, record.chain.front().offset);
  for (const Element& element : record.chain) layout.patches.push_back(kv::test::PatchAt(element.offset, element.bytes));
  if (record.fallback) layout.patches.push_back(kv::test::PatchAt(record.fallback->offset, record.fallback->bytes));
  if (cutAt) layout.truncateTo = *cutAt;
  return kv::test::BuildPe(layout);
}

std::vector<std::string> WriteSamples(const std::vector<SignatureRecord>& records, const fs::path& directory) {
  fs::create_directories(directory);
  std::map<uint32_t, SampleLayout> layouts = SampleLayouts();
  std::vector<std::string> written;
  for (const SignatureRecord& record : records) {
    SampleLayout sample{Program(false, false, 0x400), {}};
    // Ids with a layout of their own replace the default program; their sections are not enlarged
    // further down.
    if (auto it = layouts.find(record.id); it != layouts.end()) sample = it->second;
    // A record whose patterns lie beyond the default code section gets a
    // section large enough to hold them.
    uint32_t end = 0;
    for (const Element& element : record.chain) end = std::max<uint32_t>(end, element.offset + element.bytes.size());
    PeSection& last = sample.layout.sections.back();
    // Rounds the needed size up to the file alignment. With an end of 0x1234 and raw data at
    // 0x400, 0xE34 bytes are needed and the section grows to 0x1000. Both sizes change together,
    // as Section sets them equal.
    if (layouts.find(record.id) == layouts.end() && end > last.rawOffset + last.rawSize)
      last.rawSize = last.virtualSize = (end - last.rawOffset + kFileAlignment - 1) & ~(kFileAlignment - 1);
    std::string name = record.text.empty() ? "SAMPLE" + std::to_string(record.id) + ".EXE" : record.text;
    // The text field becomes the file name, so separators and the dot names are refused to keep
    // the file directly inside the directory.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..")
      throw std::runtime_error("worm " + std::to_string(record.id) + ": text field " + name + " is not a file name");
    WriteFileBytes(directory / name, WormFile(record, sample.layout, sample.cutAt));
    written.push_back(name);
  }
  return written;
}

std::string SignatureSource(uint32_t records, uint64_t seed) {
  Random random{seed};
  std::ostringstream out;
  out << "# Benchmark signature source written by kvgen (" << records << " records, seed " << seed << ").\n"
      << "# Element 0 only, at the entry-point offsets of typical small programs, so that\n"
      << "# the .ndb and YARA translations are exact equivalents.\n\n"
      << "[database]\nkey = 0x5A\nrecords = " << records << "\n";
  // Ids run from 0 without gaps, so their number equals the records value written in the header.
  for (uint32_t id = 0; id < records; ++id) {
    // Thirty-two keys from 0x400 to 0x4200: about eighty candidates each.
    uint32_t key = 0x400 + 0x200 * random.Below(32);
    // Fifteen is also the most bytes ElementOf copies, so a pattern written here is read back
    // whole.
    std::vector<uint8_t> bytes(random.Between(8, 15));
    random.Fill(bytes);
    char name[32];
    std::snprintf(name, sizeof name, "Bench.W%04u", id);
    out << "\n[[worm]]\nid = " << id << "\nname = \"" << name << "\"\npatterns = [{ offset = " << key
        << ", bytes = \"" << Hex(bytes, "%02X", " ") << "\" }]\n";
  }
  return out.str();
}

// Writes even-numbered files as programs and odd ones as random bytes, text or broken programs.
// All choices come from one Random, so the same arguments give the same corpus. About one program
// in fifty is picked to carry a record's patterns.
CorpusStats WriteCorpus(const fs::path& directory, uint64_t files, uint64_t seed,
                        const std::vector<SignatureRecord>& records, const fs::path& matchingList, bool deep) {
  Random random{seed};
  CorpusStats stats;
  fs::create_directories(directory);
  std::ofstream matching;
  if (!matchingList.empty()) {
    matching.open(matchingList, std::ios::trunc);
    if (!matching) throw std::runtime_error(matchingList.string() + ": cannot write");
  }
  for (uint64_t i = 0; i < files; ++i) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "d%03llu", static_cast<unsigned long long>(i / 1000));
    fs::path subdirectory = directory / folder;
    // Files are numbered in order, so a folder is created by its first file: file 1000 creates
    // d001 and file 1234 finds it there.
    if (i % 1000 == 0) fs::create_directories(subdirectory);
    uint32_t size = deep ? random.Between(256u << 10, 1u << 20) : random.Between(4096, 65536);
    std::vector<uint8_t> bytes;
    char name[32];
    if (i % 2 == 0) {
      bool pe32Plus = random.Below(4) == 0;
      // Takes off the 0x400 bytes before the section and rounds down: a size of 5000 leaves 3976,
      // which becomes 3584. The smallest size, 4096, still leaves 3072.
      uint32_t rawSize = (size - 0x400) & ~(kFileAlignment - 1);
      PeLayout layout = Program(pe32Plus, random.Below(8) == 0, rawSize);
      std::vector<uint8_t> body(rawSize);
      random.Fill(body);
      layout.patches.push_back(kv::test::PatchAt(0x400, body));
      const SignatureRecord* worm = nullptr;
      if (!records.empty() && random.Below(50) == 0) worm = &records[random.Below(records.size())];
      // Drawn even when a worm is about to replace it, so a record that does not fit leaves a
      // usable entry point. Deep files spread it over the section except its last 16 bytes; others
      // keep it within the first 0x4000 bytes.
      uint32_t key = 0x400 + random.Below(deep ? rawSize - 16 : std::min<uint32_t>(rawSize, 0x4000));
      if (worm != nullptr) {
        uint32_t end = 0;
        for (const Element& element : worm->chain) end = std::max<uint32_t>(end, element.offset + element.bytes.size());
        // The elements must lie within the code section. If they do not, the file is written as an
        // ordinary program and is not counted as matching.
        if (worm->chain.front().offset < 0x400 || end > 0x400 + rawSize) worm = nullptr;  // does not fit this file
      }
      if (worm != nullptr) {
        key = worm->chain.front().offset;
        for (const Element& element : worm->chain) layout.patches.push_back(kv::test::PatchAt(element.offset, element.bytes));
      }
      PlaceEntryPoint(layout, key);
      bytes = kv::test::BuildPe(layout);
      std::snprintf(name, sizeof name, "f%06llu.%s", static_cast<unsigned long long>(i), layout.library ? "dll" : "exe");
      ++stats.peFiles;
      if (worm != nullptr) {
        ++stats.matching;
        // Without a matchingList the stream was never opened, so this output is dropped while the
        // count above still grows.
        matching << folder << '/' << name << ' ' << worm->id << '\n';
      }
    } else {
      bytes.resize(size);
      uint32_t kind = random.Below(3);
      if (kind == 0) {
        random.Fill(bytes);
      } else if (kind == 1) {
        static const char words[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
        // The -1 leaves out the string's terminator, so no zero byte gets into the text.
        for (auto& b : bytes) b = static_cast<uint8_t>(words[random.Below(sizeof words - 1)]);
        for (size_t at = 70; at < bytes.size(); at += 72) bytes[at] = '\n';
      } else {
        random.Fill(bytes);  // starts like a program but its headers are nonsense
        // The size is at least 4096 here, so both bytes exist.
        bytes[0] = 'M';
        bytes[1] = 'Z';
      }
      std::snprintf(name, sizeof name, "f%06llu.%s", static_cast<unsigned long long>(i), kind == 1 ? "txt" : "bin");
    }
    WriteFileBytes(subdirectory / name, bytes);
    ++stats.files;
    stats.bytes += bytes.size();
  }
  return stats;
}

// Writes one line per record with the first element only, anchored at the entry point. Records
// with more elements or a fallback are still written, but counted in partial because the line
// checks less than the record does.
std::string NdbSignatures(const std::vector<SignatureRecord>& records, uint64_t* partial) {
  std::string out;
  uint64_t notExact = 0;
  for (const SignatureRecord& record : records) {
    if (record.chain.size() > 1 || record.fallback) ++notExact;
    out += "KV." + std::to_string(record.id) + "." + record.name + ":1:EP+0:" + Hex(record.chain.front().bytes, "%02x", "") +
           "\n";
  }
  if (partial != nullptr) *partial = notExact;
  return out;
}

std::string YaraRules(const std::vector<SignatureRecord>& records) {
  std::string out = "import \"pe\"\n\n";
  for (const SignatureRecord& record : records) {
    out += "rule KV_" + std::to_string(record.id) + "\n{\n  strings:\n";
    for (size_t k = 0; k < record.chain.size(); ++k)
      out += "    $e" + std::to_string(k) + " = { " + Hex(record.chain[k].bytes, "%02X", " ") + " }\n";
    // Element 0 is tied to the entry point, and the others to their absolute file offsets. Each
    // string has to appear in the condition, because YARA rejects a rule with an unreferenced
    // string. A fallback is not translated.
    out += "  condition:\n    $e0 at pe.entry_point";
    for (size_t k = 1; k < record.chain.size(); ++k)
      out += " and $e" + std::to_string(k) + " at " + std::to_string(record.chain[k].offset);
    out += "\n}\n\n";
  }
  return out;
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::path temporary = path;
  // The temporary file lies beside the target, so the rename stays on one file system and replaces
  // the target in one step. A failed write leaves an existing target as it was.
  temporary += ".kvgen-tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushes before the check so that errors from buffered data are seen; the block then closes
    // the stream before the rename.
    out.flush();
    if (!out) throw std::runtime_error(temporary.string() + ": cannot write");
  }
  fs::rename(temporary, path);
}

}  // namespace kv::kvgen
