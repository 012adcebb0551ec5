// Compiler and decompiler of the signature database source. The record
// layout rules (scrambling, checksum, bounds) come from the engine's own
// format helpers, so the tool and the loader cannot disagree.
#include "sigdb_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <toml++/toml.h>

#include "kelvorn/sigdb_format.h"

namespace kv::sigdb {

namespace {


// Translates between TOML text and the binary database: a 7-byte header, 232-byte records and
// optional trailing bytes. CompileSource reads the text through SourceReader into WormEntry
// values, encodes them, fills the gaps between ids with an inert record, then scrambles and sums.
// VerifyDatabase walks a binary and fills a report; DumpDatabase calls it first, refuses an
// unusable file, and decodes the records back to text. Encoding, decoding and bounds checks work
// on unscrambled records, while the checksum is taken over scrambled ones, so the order of those
// steps is part of the format.
constexpr uint32_t kMaxNameLength = 19;   // the 20th byte is forced to 0 on load
// Ids run from 0 to 65534, so the count, which is the highest id plus one, still fits in 16 bits.
constexpr uint32_t kMaxRecords = 65535;   // the header's 16-bit count

// Holds whatever was read; the length of 1 to 15 bytes is enforced later by EntryProblem. Offset 0
// is accepted in a primary or chained pattern but not in a fallback, where it stands for "none".
struct Pattern {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

// One [[worm]] entry, either structured or raw.
struct WormEntry {
  uint32_t id = 0;
  // Used only to place error messages; it stays 0 in entries decoded from a binary.
  int64_t line = 0;
  std::string name;
  std::string text;
  std::vector<Pattern> patterns;
  // Stored in element slot 3, the slot of the third chained pattern, so an entry can have one or
  // the other but not both.
  std::optional<Pattern> fallback;
  uint16_t flags = 0;
  std::vector<std::string> windows;
  std::vector<std::string> system;
  std::string startup;
  std::string root;
  // Unset means that the value follows from defaultPresent.
  std::optional<bool> present;
  std::optional<Record> raw;  // unscrambled record bytes

  // Used in both directions: EncodeEntry falls back to it when present is unset, and DecodeEntry
  // leaves present unset when the stored word agrees with it. Changing this rule changes what
  // sources without a present key compile to.
  bool defaultPresent() const {
    return flags != 0 || !windows.empty() || !system.empty() || !startup.empty() || !root.empty();
  }
};

// memcpy works at offsets that are not aligned for the type and stores the value in the host's
// byte order. None of these four helpers checks bounds, so the whole field must lie inside the
// record.
void Put16(Record& record, uint32_t at, uint16_t value) { std::memcpy(record.data() + at, &value, 2); }
void Put32(Record& record, uint32_t at, uint32_t value) { std::memcpy(record.data() + at, &value, 4); }
uint16_t Get16(const Record& record, uint32_t at) { return ReadU16(record.data() + at); }
uint32_t Get32(const Record& record, uint32_t at) { return ReadU32(record.data() + at); }

// Every field of a record, scrambled or unscrambled: the loader's rules plus
// the directive names, which are scrambled whole.
void ScrambleWhole(Record& record, uint8_t key) {
  ScrambleRecord(record.data(), key);
  ScrambleDirectiveNames(record.data(), key);
}

// Bytes of 0x80 and above fail whether char is signed or not, so UTF-8 text beyond ASCII is
// refused. Control characters fail too, which is why Quoted has to escape only two characters.
// Empty text passes.
bool IsPrintable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The problem with a directive file name, or "" when it is fine. Names become
// paths below a system folder, so they may not name a folder or climb out of one.
std::string FileNameProblem(const std::string& name) {
  if (name.empty()) return "is empty";
  // A name of exactly 12 characters is allowed: it fills its field and has no terminating zero.
  if (name.size() > kDirectiveNameSize) return "has more than 12 characters";
  if (!IsPrintable(name)) return "contains a character that is not printable ASCII";
  if (name.find_first_of("\\/:") != std::string::npos) return "contains a path separator or drive colon";
  if (name == "." || name == "..") return "names a folder";
  return "";
}

// The problem with a structured entry, or "".
std::string EntryProblem(const WormEntry& entry) {
  if (entry.name.size() > kMaxNameLength) return "name has more than 19 characters";
  if (!IsPrintable(entry.name)) return "name contains a character that is not printable ASCII";
  if (entry.text.size() > kTextSize) return "text has more than 12 characters";
  if (!IsPrintable(entry.text)) return "text contains a character that is not printable ASCII";
  if (entry.patterns.empty()) return "patterns is missing or empty: give at least the primary pattern";
  if (entry.patterns.size() > 1 + kMaxChainCount) return "patterns has more than 4 elements (1 primary, 3 chained)";
  for (size_t j = 0; j < entry.patterns.size(); ++j) {
    size_t n = entry.patterns[j].bytes.size();
    if (n == 0 || n > kMaxPatternLength)
      return "pattern element " + std::to_string(j) + " has " + std::to_string(n) + " bytes; give 1 to 15";
  }
  if (entry.fallback) {
    // Four patterns fill slots 0 to 3, so nothing is left for the fallback.
    if (entry.patterns.size() == 1 + kMaxChainCount)
      return "fallback given although element 3 is already chained; drop one of them";
    if (entry.fallback->offset == 0) return "fallback offset is 0, which means no fallback; give its file offset";
    size_t n = entry.fallback->bytes.size();
    if (n == 0 || n > kMaxPatternLength) return "fallback has " + std::to_string(n) + " bytes; give 1 to 15";
  }
  if (entry.windows.size() > kMaxDirectoryNames) return "windows names more than 3 files";
  if (entry.system.size() > kMaxDirectoryNames) return "system names more than 3 files";
  for (const auto& name : entry.windows)
    if (auto p = FileNameProblem(name); !p.empty()) return "windows name \"" + name + "\" " + p;
  for (const auto& name : entry.system)
    if (auto p = FileNameProblem(name); !p.empty()) return "system name \"" + name + "\" " + p;
  // An empty string means that no startup name was given, so it must skip FileNameProblem, which
  // rejects empty names. The root name below is treated the same way.
  if (!entry.startup.empty())
    if (auto p = FileNameProblem(entry.startup); !p.empty()) return "startup name " + p;
  if (!entry.root.empty())
    if (auto p = FileNameProblem(entry.root); !p.empty()) return "root name " + p;
  return "";
}

// The unscrambled record of a structured entry.
Record EncodeEntry(const WormEntry& entry) {
  Record record{};
  std::memcpy(record.data() + kNameOffset, entry.name.data(), entry.name.size());
  auto putElement = [&](uint32_t j, const Pattern& pattern) {
    // Elements lie at a fixed stride. Each begins with a 4-byte offset and a 2-byte length, and
    // the pattern bytes start at kPatternBytesOffset.
    uint32_t at = kFirstElementOffset + kPatternElementSize * j;
    Put32(record, at, pattern.offset);
    Put16(record, at + 4, static_cast<uint16_t>(pattern.bytes.size()));
    std::memcpy(record.data() + at + kPatternBytesOffset, pattern.bytes.data(), pattern.bytes.size());
  };
  for (uint32_t j = 0; j < entry.patterns.size(); ++j) putElement(j, entry.patterns[j]);
  // The slot is fixed whatever the number of patterns: one primary pattern with a fallback fills
  // slots 0 and 3 and leaves 1 and 2 zero.
  if (entry.fallback) putElement(3, *entry.fallback);
  // The primary pattern is not counted, so three patterns store 2.
  Put16(record, kChainCountOffset, static_cast<uint16_t>(entry.patterns.size() - 1));
  Put16(record, kTextFlagOffset, entry.text.empty() ? 0 : 1);
  std::memcpy(record.data() + kTextOffset, entry.text.data(), entry.text.size());

  // An explicit present in the source wins over the derived value, even when it is false.
  Put16(record, kPresentOffset, entry.present.value_or(entry.defaultPresent()) ? 1 : 0);
  Put16(record, kFlagsOffset, entry.flags);
  Put16(record, kWindowsCountOffset, static_cast<uint16_t>(entry.windows.size()));
  Put16(record, kSystemCountOffset, static_cast<uint16_t>(entry.system.size()));
  Put16(record, kStartupWordOffset, entry.startup.empty() ? 0 : 1);
  Put16(record, kRootWordOffset, entry.root.empty() ? 0 : 1);
  for (uint32_t i = 0; i < entry.windows.size(); ++i)
    std::memcpy(record.data() + kWindowsNamesOffset + kDirectiveNameSize * i, entry.windows[i].data(),
                entry.windows[i].size());
  for (uint32_t i = 0; i < entry.system.size(); ++i)
    std::memcpy(record.data() + kSystemNamesOffset + kDirectiveNameSize * i, entry.system[i].data(),
                entry.system[i].size());
  std::memcpy(record.data() + kRootNameOffset, entry.root.data(), entry.root.size());
  std::memcpy(record.data() + kStartupNameOffset, entry.startup.data(), entry.startup.size());
  return record;
}

// The bounds problem of an unscrambled record, as the loader sees it.
std::string BoundsProblem(const Record& plain) {
  WormSignature signature;
  std::memcpy(&signature, plain.data(), sizeof signature);
  int32_t element = -1;
  auto problem = CheckSignatureBounds(signature, &element);
  if (problem == RecordProblem::kNone) return "";
  std::string text = RecordProblemText(problem);
  if (element >= 0) text += " (element " + std::to_string(element) + ")";
  return text;
}

// Stops at the first zero byte or at the end of the field, since a full field has no terminator.
// Bytes after the zero are dropped, and DumpDatabase notices that loss when it encodes the entry
// again.
std::string CText(const Record& record, uint32_t at, uint32_t size) {
  const char* begin = reinterpret_cast<const char*>(record.data() + at);
  return std::string(begin, strnlen(begin, size));
}

// A structured reading of an unscrambled record; the caller checks that it
// encodes back to the same bytes.
WormEntry DecodeEntry(uint32_t id, const Record& plain) {
  WormEntry entry;
  entry.id = id;
  entry.name = CText(plain, kNameOffset, kNameSize);
  uint16_t chain = std::min<uint16_t>(Get16(plain, kChainCountOffset), kMaxChainCount);
  auto element = [&](uint32_t j) {
    uint32_t at = kFirstElementOffset + kPatternElementSize * j;
    Pattern pattern;
    pattern.offset = Get32(plain, at);
    uint16_t length = std::min<uint16_t>(Get16(plain, at + 4), kMaxPatternLength);
    const uint8_t* bytes = plain.data() + at + kPatternBytesOffset;
    pattern.bytes.assign(bytes, bytes + length);
    return pattern;
  };
  // The bound is inclusive because the count leaves out the primary pattern: a chain count of 2
  // reads elements 0, 1 and 2.
  for (uint32_t j = 0; j <= chain; ++j) entry.patterns.push_back(element(j));
  // With three chained patterns slot 3 belongs to the chain and must not be read as a fallback as
  // well.
  if (chain < kMaxChainCount && Get32(plain, kFallbackOffsetField) != 0) entry.fallback = element(3);
  entry.text = CText(plain, kTextOffset, kTextSize);
  entry.flags = Get16(plain, kFlagsOffset);
  uint16_t windows = std::min<uint16_t>(Get16(plain, kWindowsCountOffset), kMaxDirectoryNames);
  uint16_t system = std::min<uint16_t>(Get16(plain, kSystemCountOffset), kMaxDirectoryNames);
  for (uint32_t i = 0; i < windows; ++i)
    entry.windows.push_back(CText(plain, kWindowsNamesOffset + kDirectiveNameSize * i, kDirectiveNameSize));
  for (uint32_t i = 0; i < system; ++i)
    entry.system.push_back(CText(plain, kSystemNamesOffset + kDirectiveNameSize * i, kDirectiveNameSize));
  // The word decides, not the name bytes. A name left under a zero word is ignored here and so
  // makes the entry encode differently.
  if (Get16(plain, kStartupWordOffset) != 0) entry.startup = CText(plain, kStartupNameOffset, kDirectiveNameSize);
  if (Get16(plain, kRootWordOffset) != 0) entry.root = CText(plain, kRootNameOffset, kDirectiveNameSize);
  bool present = Get16(plain, kPresentOffset) != 0;
  // Recorded only when it departs from the default. With no flags and no names, a stored 1 yields
  // present = true, while a stored 0 leaves it unset.
  if (present != entry.defaultPresent()) entry.present = present;
  return entry;
}

// ---- reading the source ----

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads TOML nodes with strict types and ranges, and reports every failure through Fail with the
// source name and a line. It holds only that name, so one reader serves the whole document. The
// what arguments name the value in messages.
class SourceReader {
 public:
  explicit SourceReader(std::string name) : name_(std::move(name)) {}

  // Because it never returns, callers can test a pointer for null, call Fail, and use the pointer
  // right after without an else.
  [[noreturn]] void Fail(int64_t line, const std::string& message) const {
    throw SigdbError(name_ + ":" + std::to_string(line) + ": " + message);
  }

  static int64_t LineOf(const toml::node& node) { return static_cast<int64_t>(node.source().begin.line); }

  // Nothing is converted: a float or a quoted number is refused. Both limits are inclusive, and
  // callers rely on them when they cast the result to a narrower type.
  int64_t Integer(const toml::node& node, const std::string& what, int64_t low, int64_t high) const {
    const auto* value = node.as_integer();
    if (value == nullptr) Fail(LineOf(node), what + " must be an integer");
    int64_t v = value->get();
    if (v < low || v > high)
      Fail(LineOf(node), what + " is " + std::to_string(v) + "; it must lie between " + std::to_string(low) +
                             " and " + std::to_string(high));
    return v;
  }

  std::string String(const toml::node& node, const std::string& what) const {
    const auto* value = node.as_string();
    if (value == nullptr) Fail(LineOf(node), what + " must be a string");
    return value->get();
  }

  // Joins digits in pairs, with pending holding the first of a pair or -1. In "1F 2A" the 1 waits,
  // F completes 1 * 16 + 15 = 31, and the blank is skipped. "1F2A" gives the same two bytes, and
  // empty text gives none.
  std::vector<uint8_t> Hex(const toml::node& node, const std::string& what) const {
    std::string text = String(node, what);
    std::vector<uint8_t> bytes;
    int pending = -1;
    for (char c : text) {
      if (c == ' ' || c == '\t') {
        // Blanks may stand only between whole bytes. "1 F2" fails here, where skipping the blank
        // would have shifted the pairing.
        if (pending >= 0) Fail(LineOf(node), what + " has a lone hex digit; write each byte as two digits");
        continue;
      }
      int digit = HexDigit(c);
      if (digit < 0) Fail(LineOf(node), what + " contains '" + std::string(1, c) + "', which is not a hex digit");
      if (pending < 0) {
        pending = digit;
      } else {
        bytes.push_back(static_cast<uint8_t>(pending * 16 + digit));
        pending = -1;
      }
    }
    if (pending >= 0) Fail(LineOf(node), what + " has an odd number of hex digits; write each byte as two digits");
    return bytes;
  }

  // The two flags tell a missing key from one given as 0 or as an empty string. Empty bytes pass
  // here and are refused later by EntryProblem.
  Pattern ReadPattern(const toml::node& node, const std::string& what) const {
    const auto* table = node.as_table();
    if (table == nullptr) Fail(LineOf(node), what + " must be a table { offset = ..., bytes = \"...\" }");
    Pattern pattern;
    bool haveOffset = false, haveBytes = false;
    for (auto&& [key, value] : *table) {
      if (key.str() == "offset") {
        pattern.offset = static_cast<uint32_t>(Integer(value, what + " offset", 0, 0xFFFFFFFFLL));
        haveOffset = true;
      } else if (key.str() == "bytes") {
        pattern.bytes = Hex(value, what + " bytes");
        haveBytes = true;
      } else {
        Fail(LineOf(value), "unknown key '" + std::string(key.str()) + "' in " + what + "; use offset and bytes");
      }
    }
    if (!haveOffset || !haveBytes) Fail(LineOf(node), what + " needs both offset and bytes");
    return pattern;
  }

  // Checks only that the elements are strings; EntryProblem judges the names and their number.
  std::vector<std::string> Names(const toml::node& node, const std::string& what) const {
    const auto* array = node.as_array();
    if (array == nullptr) Fail(LineOf(node), what + " must be an array of file names");
    std::vector<std::string> names;
    for (const auto& element : *array) names.push_back(String(element, what + " entry"));
    return names;
  }

  // The loop converts keys one at a time. Rules that involve several keys wait until it has ended,
  // so the order in which the keys arrive does not matter.
  WormEntry ReadWorm(const toml::table& table, int64_t line) const {
    WormEntry entry;
    entry.line = line;
    bool haveId = false;
    bool structured = false;
    for (auto&& [key, value] : table) {
      std::string k(key.str());
      if (k == "id") {
        entry.id = static_cast<uint32_t>(Integer(value, "id", 0, kMaxRecords - 1));
        haveId = true;
        continue;
      }
      if (k == "raw") {
        std::vector<uint8_t> bytes = Hex(value, "raw");
        // Must come before the copy below, which writes into a record of fixed size.
        if (bytes.size() != kRecordSize)
          Fail(LineOf(value), "raw has " + std::to_string(bytes.size()) + " bytes; a record has 232");
        Record record;
        std::copy(bytes.begin(), bytes.end(), record.begin());
        entry.raw = record;
        continue;
      }
      // Reached by every key except id and raw, so any other key marks the entry as structured and
      // conflicts with raw.
      structured = true;
      if (k == "name") {
        entry.name = String(value, "name");
      } else if (k == "text") {
        entry.text = String(value, "text");
      } else if (k == "patterns") {
        const auto* array = value.as_array();
        if (array == nullptr) Fail(LineOf(value), "patterns must be an array of { offset, bytes } tables");
        // Array order decides the slots: element 0 is the primary pattern and the rest are chained
        // in the order written.
        for (size_t j = 0; j < array->size(); ++j)
          entry.patterns.push_back(ReadPattern(*array->get(j), "pattern element " + std::to_string(j)));
      } else if (k == "fallback") {
        entry.fallback = ReadPattern(value, "fallback");
      } else if (k == "flags") {
        entry.flags = static_cast<uint16_t>(Integer(value, "flags", 0, 0xFFFF));
      } else if (k == "windows") {
        entry.windows = Names(value, "windows");
      } else if (k == "system") {
        entry.system = Names(value, "system");
      } else if (k == "startup") {
        entry.startup = String(value, "startup");
      } else if (k == "root") {
        entry.root = String(value, "root");
      } else if (k == "present") {
        const auto* flag = value.as_boolean();
        if (flag == nullptr) Fail(LineOf(value), "present must be true or false");
        entry.present = flag->get();
      } else {
        Fail(LineOf(value), "unknown key '" + k +
                                "' in [[worm]]; known keys: id, name, text, patterns, fallback, flags, windows, "
                                "system, startup, root, present, raw");
      }
    }
    if (!haveId) Fail(line, "[[worm]] has no id; give its WormId (the record number)");
    if (entry.raw && structured) Fail(line, "worm " + std::to_string(entry.id) + " has raw and other keys; give only id and raw");
    if (entry.raw) {
      // Raw bytes bypass EntryProblem, so they are held to the engine's own bounds check. They are
      // given unscrambled, which is the form BoundsProblem needs.
      if (auto p = BoundsProblem(*entry.raw); !p.empty())
        Fail(line, "worm " + std::to_string(entry.id) + " raw record: " + p + "; the engine would refuse it");
    } else if (auto p = EntryProblem(entry); !p.empty()) {
      Fail(line, "worm " + std::to_string(entry.id) + ": " + p);
    }
    return entry;
  }

 private:
  std::string name_;
};

// Pattern bytes are written with blanks, raw records and trailing bytes without; SourceReader::Hex
// reads both forms back.
std::string HexText(const uint8_t* bytes, size_t size, bool spaced) {
  std::string text;
  char buffer[4];
  for (size_t i = 0; i < size; ++i) {
    if (spaced && i > 0) text += ' ';
    std::snprintf(buffer, sizeof buffer, "%02X", bytes[i]);
    text += buffer;
  }
  return text;
}

// Escaping quotes and backslashes is enough for a TOML basic string as long as the text is
// printable, which EntryProblem ensures for names and texts before they are written.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The width pads but never cuts: 5 with width 4 becomes 0x0005. TOML reads this form as an
// integer.
std::string HexNumber(uint32_t value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", width, value);
  return buffer;
}

std::string PatternText(const Pattern& pattern) {
  return "{ offset = " + HexNumber(pattern.offset, 8) + ", bytes = " +
         Quoted(HexText(pattern.bytes.data(), pattern.bytes.size(), true)) + " }";
}

std::string NamesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + Quoted(names[i]);
  return out + "]";
}

// The keys must match those ReadWorm accepts. Optional keys are left out when they hold their
// default, which is what a missing key reads back as. A raw entry ends early, because raw may not
// appear beside any key but id.
void WriteEntry(std::ostringstream& out, const WormEntry& entry) {
  out << "\n[[worm]]\nid = " << entry.id << "\n";
  if (entry.raw) {
    out << "raw = " << Quoted(HexText(entry.raw->data(), entry.raw->size(), false)) << "\n";
    return;
  }
  out << "name = " << Quoted(entry.name) << "\n";
  if (!entry.text.empty()) out << "text = " << Quoted(entry.text) << "\n";
  out << "patterns = [\n";
  for (const auto& pattern : entry.patterns) out << "  " << PatternText(pattern) << ",\n";
  out << "]\n";
  if (entry.fallback) out << "fallback = " << PatternText(*entry.fallback) << "\n";
  if (entry.flags != 0) out << "flags = " << HexNumber(entry.flags, 4) << "\n";
  if (!entry.windows.empty()) out << "windows = " << NamesText(entry.windows) << "\n";
  if (!entry.system.empty()) out << "system = " << NamesText(entry.system) << "\n";
  if (!entry.startup.empty()) out << "startup = " << Quoted(entry.startup) << "\n";
  if (!entry.root.empty()) out << "root = " << Quoted(entry.root) << "\n";
  // The condition asks whether present is set, not whether it is true, so an explicit false is
  // written too.
  if (entry.present) out << "present = " << (*entry.present ? "true" : "false") << "\n";
}

}  // namespace

// Both patterns point at offset 0x7FFFFFFF but ask for different bytes, 0x00 and 0xFF, so no data
// can satisfy the pair. CompileSource fills unused ids with this record, and DumpDatabase and
// InertRecordCount recognize it byte by byte; after a change here, fillers in existing databases
// would no longer be recognized.
Record InertRecord() {
  WormEntry entry;
  entry.patterns = {Pattern{0x7FFFFFFF, {0x00}}, Pattern{0x7FFFFFFF, {0xFF}}};
  return EncodeEntry(entry);
}

// Gathers the whole document before it encodes anything, since the key, the record count and
// duplicate ids are known only then. Any problem is thrown as a SigdbError, so a caller never gets
// a partial file.
std::vector<uint8_t> CompileSource(const std::string& text, const std::string& sourceName,
                                   std::optional<uint8_t> keyOverride) {
  SourceReader reader(sourceName);
  toml::table document;
  try {
    document = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    reader.Fail(static_cast<int64_t>(error.source().begin.line),
                std::string(error.description()) + " (the file is not valid TOML)");
  }

  std::optional<uint8_t> key;
  std::optional<uint32_t> records;
  std::vector<uint8_t> trailing;
  std::vector<WormEntry> entries;
  for (auto&& [name, node] : document) {
    std::string k(name.str());
    if (k == "database") {
      const auto* table = node.as_table();
      if (table == nullptr) reader.Fail(SourceReader::LineOf(node), "database must be a table");
      for (auto&& [field, value] : *table) {
        std::string f(field.str());
        if (f == "key") {
          key = static_cast<uint8_t>(reader.Integer(value, "key", 0, 255));
        } else if (f == "records") {
          records = static_cast<uint32_t>(reader.Integer(value, "records", 0, kMaxRecords));
        } else if (f == "trailing") {
          trailing = reader.Hex(value, "trailing");
        } else {
          reader.Fail(SourceReader::LineOf(value), "unknown key '" + f + "' in [database]; use key, records, trailing");
        }
      }
    } else if (k == "worm") {
      const auto* array = node.as_array();
      if (array == nullptr) reader.Fail(SourceReader::LineOf(node), "worm entries are written as [[worm]] tables");
      for (const auto& element : *array) {
        const auto* table = element.as_table();
        if (table == nullptr) reader.Fail(SourceReader::LineOf(element), "worm entries are written as [[worm]] tables");
        entries.push_back(reader.ReadWorm(*table, SourceReader::LineOf(element)));
      }
    } else {
      reader.Fail(SourceReader::LineOf(node), "unknown top-level key '" + k + "'; use [database] and [[worm]]");
    }
  }
  // Applied after parsing, so the override wins wherever the source sets its key and also serves a
  // source that sets none.
  if (keyOverride) key = keyOverride;
  if (!key) reader.Fail(1, "no key byte: set key in [database] or pass --key");

  // Holds pointers into entries, which must not grow from here on. The map is sorted, so its last
  // element has the highest id.
  std::map<uint32_t, const WormEntry*> byId;
  for (const auto& entry : entries) {
    // emplace keeps the earlier entry when the id is taken, and at then points to it, which
    // supplies the line of the first listing.
    auto [at, inserted] = byId.emplace(entry.id, &entry);
    if (!inserted)
      reader.Fail(entry.line, "worm " + std::to_string(entry.id) + " is listed twice (first at line " +
                                  std::to_string(at->second->line) + ")");
  }
  // With ids 2 and 5 the count is 6, and records 0, 1, 3 and 4 become fillers. Without entries it
  // is 0 unless records says otherwise.
  uint32_t count = byId.empty() ? 0 : byId.rbegin()->first + 1;
  // records can raise the count but not lower it. With a highest id of 5, records = 8 adds fillers
  // 6 and 7; without it, fillers at the end of a dumped database would be lost.
  if (records) {
    if (*records < count)
      reader.Fail(1, "records is " + std::to_string(*records) + " but worm " + std::to_string(count - 1) +
                         " is listed; raise records or remove the entry");
    count = *records;
  }

  std::vector<uint8_t> file(kHeaderSize + static_cast<size_t>(kRecordSize) * count);
  uint32_t checksum = 0;
  const Record inert = InertRecord();
  for (uint32_t id = 0; id < count; ++id) {
    auto found = byId.find(id);
    Record record = inert;
    if (found != byId.end()) record = found->second->raw ? *found->second->raw : EncodeEntry(*found->second);
    // Scrambling comes before summing because the checksum covers the bytes as stored.
    // VerifyDatabase sums before it unscrambles, and the two must stay in step. The unsigned sum
    // simply wraps on overflow.
    ScrambleWhole(record, *key);
    checksum += RecordPatternSum(record.data());
    std::copy(record.begin(), record.end(), file.begin() + kHeaderSize + static_cast<size_t>(kRecordSize) * id);
  }
  uint16_t count16 = static_cast<uint16_t>(count);
  // Written last because the checksum is complete only after the loop. Bytes 0 to 3 hold the
  // checksum, 4 and 5 the count, and 6 the key.
  std::memcpy(file.data(), &checksum, 4);
  std::memcpy(file.data() + 4, &count16, 2);
  file[6] = *key;
  // Trailing bytes are appended as given, neither scrambled nor included in the checksum.
  file.insert(file.end(), trailing.begin(), trailing.end());
  return file;
}

// Gives an empty string for a usable report. The last text covers every status not named before
// it, so a new integrity code would fall there until it gets its own branch.
std::string RefusalReason(const VerifyReport& report) {
  if (report.usable()) return {};
  return report.integrity == KV_SIGDB_SHORT_HEADER        ? "its header is shorter than 7 bytes"
         : report.integrity == KV_SIGDB_SHORT_RECORD       ? "it ends inside a record"
         : report.integrity == KV_SIGDB_CHECKSUM_MISMATCH ? "its checksum does not match its records"
                                                           : "a record breaks the record layout";
}

uint32_t InertRecordCount(const uint8_t* bytes, size_t size) {
  SignatureDbHeader header;
  if (DecodeSigdbHeader(bytes, size, &header) != KV_SIGDB_OK) return 0;
  // Scrambling is its own inverse, so the filler as stored is compared with
  // each record as it lies.
  const Record stored = StoredInertRecord(header.keyByte);
  // Only whole records that are really in the file are compared. If the header announces 10 but
  // the file has 753 bytes, (753 - 7) / 232 gives 3. The subtraction cannot wrap because the
  // header has already been decoded.
  const size_t present = std::min<size_t>(header.recordCount, (size - kHeaderSize) / kRecordSize);
  uint32_t count = 0;
  for (size_t n = 0; n < present; ++n)
    if (std::memcmp(bytes + kHeaderSize + kRecordSize * n, stored.data(), kRecordSize) == 0) ++count;
  return count;
}

// The stored form depends on the key, so it is built for each database. One such record spares
// InertRecordCount from unscrambling every record.
Record StoredInertRecord(uint8_t key) {
  Record stored = InertRecord();
  ScrambleWhole(stored, key);
  return stored;
}

// Collects findings in the report and does not throw for a damaged file. File-level damage goes
// into integrity, while layout faults of single records go into problems and let the loop
// continue, so that all of them are listed.
VerifyReport VerifyDatabase(const std::vector<uint8_t>& bytes) {
  VerifyReport report;
  // Decodes the header itself and gives 0 if that fails, so it can run before the check below.
  report.inertRecords = InertRecordCount(bytes.data(), bytes.size());
  SignatureDbHeader header;
  report.integrity = DecodeSigdbHeader(bytes.data(), bytes.size(), &header);
  if (report.integrity != KV_SIGDB_OK) return report;
  report.storedChecksum = header.checksum;
  report.recordCount = header.recordCount;
  report.keyByte = header.keyByte;
  size_t available = (bytes.size() - kHeaderSize) / kRecordSize;
  for (uint32_t n = 0; n < report.recordCount; ++n) {
    if (n >= available) {
      // With 3 records announced and 300 bytes after the header, one record is whole; at n = 1
      // this gives 300 - 232 = 68. The loop stops at the first short record, so the difference
      // never goes below zero.
      size_t have = bytes.size() - kHeaderSize - static_cast<size_t>(kRecordSize) * n;
      report.problems.push_back({n, "record is cut short: " + std::to_string(have) + " of 232 bytes (the file is truncated)"});
      report.integrity = KV_SIGDB_SHORT_RECORD;
      break;
    }
    Record record;
    std::copy_n(bytes.begin() + kHeaderSize + static_cast<size_t>(kRecordSize) * n, kRecordSize, record.begin());
    // Has to precede the unscrambling, since the stored checksum was taken over scrambled bytes.
    report.computedChecksum += RecordPatternSum(record.data());
    ScrambleWhole(record, report.keyByte);
    if (auto p = BoundsProblem(record); !p.empty()) report.problems.push_back({n, p});
  }
  // An unchanged status means that every announced record was present, so the subtraction cannot
  // wrap. A truncated file keeps its own status and is not also reported as a checksum mismatch.
  if (report.integrity == KV_SIGDB_OK) {
    uint64_t used = kHeaderSize + static_cast<uint64_t>(kRecordSize) * report.recordCount;
    report.trailingBytes = bytes.size() - used;
    if (report.computedChecksum != report.storedChecksum) report.integrity = KV_SIGDB_CHECKSUM_MISMATCH;
  }
  return report;
}

// Verifying first ensures that all announced records lie inside the file, which the copies below
// rely on. The key, the record count, the trailing bytes and the raw form together let the text
// compile back to the same bytes.
std::string DumpDatabase(const std::vector<uint8_t>& bytes, const std::string& databaseName) {
  VerifyReport report = VerifyDatabase(bytes);
  if (!report.usable()) {
    throw SigdbError(databaseName + ": the engine would refuse this database (" + RefusalReason(report) +
                     "); run 'kelvorn sigdb verify " + databaseName + "' for details");
  }
  std::ostringstream out;
  out << "# Signature database source, dumped from " << databaseName << ".\n"
      << "# Compile it with: kelvorn sigdb compile SOURCE -o ferrunal.dat\n"
      << "[database]\nkey = " << HexNumber(report.keyByte, 2) << "\nrecords = " << report.recordCount << "\n";
  size_t used = kHeaderSize + static_cast<size_t>(kRecordSize) * report.recordCount;
  if (report.trailingBytes != 0)
    out << "trailing = " << Quoted(HexText(bytes.data() + used, bytes.size() - used, false)) << "\n";

  const Record inert = InertRecord();
  for (uint32_t n = 0; n < report.recordCount; ++n) {
    Record plain;
    std::copy_n(bytes.begin() + kHeaderSize + static_cast<size_t>(kRecordSize) * n, kRecordSize, plain.begin());
    ScrambleWhole(plain, report.keyByte);
    // Fillers are left out of the text; the records value written above makes CompileSource put
    // them back.
    if (plain == inert) continue;
    WormEntry entry = DecodeEntry(n, plain);
    // The structured form only when it encodes to the very same bytes.
    if (!EntryProblem(entry).empty() || EncodeEntry(entry) != plain) {
      // Starts from a blank entry so that no decoded field remains beside the raw bytes.
      entry = WormEntry{};
      entry.id = n;
      entry.raw = plain;
    }
    WriteEntry(out, entry);
  }
  return out.str();
}

}  // namespace kv::sigdb
