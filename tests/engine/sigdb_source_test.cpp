// The signature source compiler and decompiler, cross-checked against the
// independent database builder; and the sigdb verbs' handling of bad input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/image_builder.h"
#include "fixtures/sigdb_builder.h"
#include "sigdb_source.h"

namespace kv::test {
namespace {

using kv::sigdb::CompileSource;
using kv::sigdb::DumpDatabase;
using kv::sigdb::SigdbError;
using kv::sigdb::VerifyDatabase;

// The stream is opened in binary mode, so the same helper reads TOML text and database files
// unchanged. A file that can't be opened gives an empty string rather than an error, so a caller
// that needs the content must check for that itself.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Passing no key override means the key byte, the record count and every record have to come from
// the dumped text alone. A result equal to the input therefore shows that the dump lost nothing.
std::vector<uint8_t> RoundTrip(const std::vector<uint8_t>& database) {
  return CompileSource(DumpDatabase(database, "in.dat"), "dumped.toml", std::nullopt);
}

TEST(SigdbSourceTest, SampleSourceCompilesAndDumpsBackToTheSameFile) {
  std::string source = ReadText(std::filesystem::path(KELVORN_SOURCE_DIR) / "data" / "signatures.toml");
  // A missing sample file reads as empty text; stopping here keeps that apart from a compiler
  // failure.
  ASSERT_FALSE(source.empty());
  std::vector<uint8_t> database = CompileSource(source, "signatures.toml", std::nullopt);
  auto report = VerifyDatabase(database);
  EXPECT_TRUE(report.usable());
  EXPECT_EQ(report.recordCount, 4u);
  EXPECT_EQ(RoundTrip(database), database);
}

// The compiler's bytes equal those the builder makes from the same fields.
TEST(SigdbSourceTest, CompiledRecordMatchesTheBuilder) {
  // Two patterns and a fallback are given, and id 0 is left out on purpose, so the compiler has to
  // fill record 0 itself.
  const char* source = R"(
[database]
key = 0xC3
[[worm]]
id = 1
name = "Kelvorn.Test.A"
text = "KVTESTA.EXE"
patterns = [
  { offset = 0x400, bytes = "E8 00 00 00 00 5D" },
  { offset = 0x420, bytes = "4B56" },
]
fallback = { offset = 0x2000, bytes = "AA BB" }
flags = 0x0103
windows = ["W1.EXE", "W2.EXE"]
system = ["S1.DLL"]
startup = "UP.EXE"
root = "ROOT.EXE"
)";
  SigRecord worm = SigRecord::Simple("Kelvorn.Test.A", 0x400, {0xE8, 0, 0, 0, 0, 0x5D});
  // Simple has filled element 0 with the first pattern, so the second goes into element 1. The
  // fallback has a fixed place in element 3, whatever the number of patterns, and element 2 stays
  // unused here.
  worm.elements[1] = SigElement::Of(0x420, {0x4B, 0x56});
  worm.elements[3] = SigElement::Of(0x2000, {0xAA, 0xBB});
  // The chain count leaves out the primary element: two patterns give 1.
  worm.chainCount = 1;
  worm.textFlag = 1;
  // Copies the 11 characters without a terminator, since the text field is a fixed array of bytes
  // rather than a C string.
  std::memcpy(worm.text.data(), "KVTESTA.EXE", 11);
  // The initializer is positional, with the root name before the startup name, while the source
  // above lists startup first. Swapping the two would still build, as both are strings, and would
  // show only as a byte difference.
  worm.directives = {1, 0x0103, 2, 1, 1, 1, {"W1.EXE", "W2.EXE", ""}, {"S1.DLL", "", ""}, "ROOT.EXE", "UP.EXE"};
  std::vector<uint8_t> compiled = CompileSource(source, "src.toml", std::nullopt);
  // The blank record stands in for record 0 only to put the worm at number 1 and make the sizes
  // equal. Its bytes need not match the compiler's inert record, so the checksum in the header may
  // differ too and is not compared.
  std::vector<uint8_t> expected = SigDbBuilder().Key(0xC3).Add(SigRecord{}).Add(worm).Build();
  // Record 0 is the inert record; compare the worm's record and the key byte.
  ASSERT_EQ(compiled.size(), expected.size());
  // The worm's record starts at 7 + 232 = 239, after the 7-byte header and record 0. This form of
  // std::equal takes no end for the second range, so the size check above must stay ahead of it.
  EXPECT_TRUE(std::equal(compiled.begin() + 7 + 232, compiled.end(), expected.begin() + 7 + 232));
  EXPECT_EQ(compiled[6], 0xC3);
  // This is the low byte of the record count. Without a records key the count is the highest id
  // plus one, here 1 + 1 = 2.
  EXPECT_EQ(compiled[4], 2);
  EXPECT_TRUE(VerifyDatabase(compiled).usable());
  EXPECT_EQ(RoundTrip(compiled), compiled);
}

// WormIds the source leaves out cannot match any file.
TEST(SigdbSourceTest, UnlistedWormIdsBecomeInertRecords) {
  const char* source = "[database]\nkey = 0x5A\nrecords = 5\n[[worm]]\nid = 2\nname = \"W\"\n"
                       "patterns = [{ offset = 0x400, bytes = \"01\" }]\n";
  std::vector<uint8_t> database = CompileSource(source, "src.toml", std::nullopt);
  ASSERT_EQ(database.size(), 7u + 5 * 232);
  // This is the plain, unscrambled form, so its fields can be read directly below.
  kv::sigdb::Record inert = kv::sigdb::InertRecord();
  for (uint32_t n : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(n);
    kv::sigdb::Record plain;
    std::copy_n(database.begin() + 7 + 232 * n, 232, plain.begin());
    EXPECT_NE(plain, inert);  // as stored it is scrambled
  }
  // Element j starts at 24 + 21 * j, with a 4-byte offset, a 2-byte length at +4 and the pattern
  // at +6. Element 1 is thus at 45, its length at 49 and its pattern at 51, while element 3 is at
  // 87. Several of these positions are odd, so the values are copied out with memcpy instead of
  // being read through a cast pointer.
  auto field32 = [&](uint32_t at) { uint32_t v; std::memcpy(&v, inert.data() + at, 4); return v; };
  auto field16 = [&](uint32_t at) { uint16_t v; std::memcpy(&v, inert.data() + at, 2); return v; };
  // The primary key lies beyond any 32-bit signed file length, so the chain
  // is never tried; the fallback is off; the two chained elements contradict.
  EXPECT_EQ(field32(24), 0x7FFFFFFFu);
  EXPECT_EQ(field32(87), 0u);
  EXPECT_EQ(field16(108), 1);
  EXPECT_EQ(field32(45), field32(24));
  // Both lengths are 1 and both offsets are equal, so the two elements ask for different values of
  // the same single byte.
  EXPECT_EQ(field16(28), 1);
  EXPECT_EQ(field16(49), 1);
  EXPECT_NE(inert[30], inert[51]);
  EXPECT_EQ(field16(124), 0);  // no cleaning directives
  // Counted as stored, under any key, among the records a cut file holds.
  std::vector<uint8_t> otherKey = CompileSource(source, "src.toml", uint8_t{0xA5});
  // Keeps the header, records 0 to 2 and 100 bytes of record 3. Records 0 and 1 are inert and
  // count; record 2 is the listed worm, and record 3 is inert but incomplete, so the expected
  // number is 2.
  std::vector<uint8_t> cut(database.begin(), database.begin() + 7 + 232 * 3 + 100);
  struct {
    const char* name;
    const std::vector<uint8_t>& bytes;
    uint32_t inert;
  } counts[] = {
      {"key 0x5A", database, 4}, {"key 0xA5", otherKey, 4}, {"cut inside record 3", cut, 2},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::sigdb::InertRecordCount(c.bytes.data(), c.bytes.size()), c.inert);
    EXPECT_EQ(VerifyDatabase(c.bytes).inertRecords, c.inert);
  }
  // Dump leaves inert records out and keeps the count.
  std::string dumped = DumpDatabase(database, "in.dat");
  // The count has to be written out, because the highest listed id is 2 and would give only three
  // records on recompiling.
  EXPECT_NE(dumped.find("records = 5"), std::string::npos);
  EXPECT_EQ(dumped.find("id = 0"), std::string::npos);
  EXPECT_EQ(CompileSource(dumped, "dumped.toml", std::nullopt), database);
}

// Records the structured keys cannot describe come back raw, byte for byte.
TEST(SigdbSourceTest, DumpReproducesRecordsOfAnyShape) {
  SigRecord odd = SigRecord::Simple("Odd", 0x400, {1, 2});
  odd.reserved = {1, 2, 3, 4};
  // The explicit length keeps the four bytes after the terminator; built from the literal alone,
  // the string would end at "Odd". The dump must bring such bytes back too.
  odd.name = std::string("Odd\0junk", 8);
  odd.elements[2] = SigElement::Of(0x9000, {7, 7, 7});  // not chained, yet filled
  odd.textFlag = 2;
  // Five is more than the three name slots of the record, so a windows list in the source could
  // not express it.
  odd.directives.windowsCount = 5;
  odd.directives.present = 7;
  // Twenty characters fill the name with no room for a terminator, one more than the 19 the name
  // key accepts.
  SigRecord full = SigRecord::Simple("ABCDEFGHIJKLMNOPQRST", 0x600, {9});  // 20-byte name
  SigRecord plain = SigRecord::Simple("Kelvorn.Plain", 0x1000, {0x55, 0x8B, 0xEC});
  std::vector<uint8_t> database = SigDbBuilder().Key(0x3C).Add(odd).Add(full).Add(plain).Build();
  // The byte belongs to no record, yet the comparison at the end expects it back after dump and
  // compile.
  database.push_back(0xEE);  // a byte after the last record
  std::string dumped = DumpDatabase(database, "in.dat");
  EXPECT_NE(dumped.find("raw = "), std::string::npos);
  // A record that the ordinary keys can describe must still be dumped with them, not as raw bytes.
  EXPECT_NE(dumped.find("name = \"Kelvorn.Plain\""), std::string::npos);
  EXPECT_EQ(CompileSource(dumped, "dumped.toml", std::nullopt), database);
}

TEST(SigdbSourceTest, KeyOptionOverridesTheSource) {
  const char* source = "[database]\nkey = 0x5A\n[[worm]]\nid = 0\nname = \"W\"\ntext = \"W.EXE\"\n"
                       "patterns = [{ offset = 0x400, bytes = \"01 02\" }]\nsystem = [\"W.DLL\"]\n";
  std::vector<uint8_t> a = CompileSource(source, "src.toml", std::nullopt);
  std::vector<uint8_t> b = CompileSource(source, "src.toml", uint8_t{0x77});
  EXPECT_EQ(a[6], 0x5A);
  EXPECT_EQ(b[6], 0x77);
  EXPECT_NE(a, b);
  // The round trip passes no override, so the dump has to carry 0x77, the key in the file, and not
  // the 0x5A of the first source.
  EXPECT_EQ(RoundTrip(b), b);
  std::string dumpA = DumpDatabase(a, "a.dat"), dumpB = DumpDatabase(b, "b.dat");
  // Only the text from the first worm table on is compared, since the part before it holds the
  // differing keys. The worm's fields are dumped unscrambled, so they read the same under either
  // key.
  EXPECT_EQ(dumpA.substr(dumpA.find("[[worm]]")), dumpB.substr(dumpB.find("[[worm]]")));
}

TEST(SigdbSourceTest, SourceErrorsNameTheLine) {
  const std::string head = "[database]\nkey = 1\n[[worm]]\nid = 0\n";  // worm keys start at line 5
  const std::string pattern = "patterns = [{ offset = 0x400, bytes = \"01\" }]\n";
  // The expected text is matched as a part of the message, so a row may give only the telling
  // words. In the raw rows, 464 hex digits make exactly 232 bytes, which passes the size check and
  // lets the later checks be reached.
  struct Row {
    const char* name;
    std::string source;
    std::string expected;
  } rows[] = {
      {"not TOML", "[database\nkey = 1\n", "src.toml:1:"},
      {"unknown worm key", head + pattern + "nmae = \"x\"\n", "src.toml:6: unknown key 'nmae'"},
      {"name too long", head + pattern + "name = \"ABCDEFGHIJKLMNOPQRST\"\n", "src.toml:3: worm 0: name has more than 19"},
      {"sixteen pattern bytes", head + "patterns = [{ offset = 1, bytes = \"00112233445566778899AABBCCDDEEFF\" }]\n",
       "src.toml:3: worm 0: pattern element 0 has 16 bytes"},
      {"odd hex digits", head + "patterns = [{ offset = 1, bytes = \"123\" }]\n", "src.toml:5: pattern element 0 bytes has an odd number"},
      {"not hex", head + "patterns = [{ offset = 1, bytes = \"0G\" }]\n", "src.toml:5: pattern element 0 bytes contains 'G'"},
      {"no patterns", head + "name = \"x\"\n", "patterns is missing"},
      {"five patterns",
       head + "patterns = [{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"}]\n",
       "more than 4 elements"},
      {"fallback beside four patterns",
       head + "patterns = [{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"},{offset=1,bytes=\"01\"}]\nfallback = {offset=5,bytes=\"01\"}\n",
       "fallback given although element 3"},
      {"fallback at offset 0", head + pattern + "fallback = {offset=0,bytes=\"01\"}\n", "fallback offset is 0"},
      {"offset above 32 bits", head + "patterns = [{ offset = 0x100000000, bytes = \"01\" }]\n", "src.toml:5: pattern element 0 offset is 4294967296"},
      {"four windows names", head + pattern + "windows = [\"A\", \"B\", \"C\", \"D\"]\n", "windows names more than 3"},
      {"name with a backslash", head + pattern + "system = [\"..\\\\X.DLL\"]\n", "contains a path separator"},
      {"dot-dot name", head + pattern + "root = \"..\"\n", "root name names a folder"},
      {"duplicate id", head + pattern + "[[worm]]\nid = 0\n" + pattern, "src.toml:6: worm 0 is listed twice (first at line 3)"},
      {"records below the highest id", "[database]\nkey = 1\nrecords = 1\n[[worm]]\nid = 4\n" + pattern, "records is 1 but worm 4"},
      {"no key", "[[worm]]\nid = 0\n" + pattern, "no key byte"},
      {"key above 255", "[database]\nkey = 256\n", "src.toml:2: key is 256"},
      {"id without worm table", "[database]\nkey = 1\n[[worm]]\n" + pattern, "has no id"},
      {"raw of the wrong size", head + "raw = \"00\"\n", "raw has 1 bytes"},
      {"raw breaking the layout", head + "raw = \"" + std::string(464, '0') + "\"\n", "src.toml:3: worm 0 raw record: pattern length 0"},
      {"raw beside other keys", head + pattern + "raw = \"" + std::string(464, '0') + "\"\n", "raw and other keys"},
      {"unknown top-level table", "[databse]\nkey = 1\n", "unknown top-level key 'databse'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      CompileSource(row.source, "src.toml", std::nullopt);
      // This failure doesn't end the test, so the remaining rows still run.
      ADD_FAILURE() << "compiled without error";
    } catch (const SigdbError& error) {
      EXPECT_NE(std::string(error.what()).find(row.expected), std::string::npos) << error.what();
    }
  }
}

TEST(SigdbSourceTest, VerifyReportsDamage) {
  SigRecord bad = SigRecord::Simple("Bad", 0x400, {1});
  // A record has four elements, so at most three can be chained after the first. The checksum
  // covers only pattern bytes, so this record leaves the integrity result at 1 and shows up as a
  // problem instead.
  bad.chainCount = 5;
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    // Integrity and problems are separate findings, and neither is enough alone: a short header or
    // a wrong checksum lists no problem, and a bad chain count passes the integrity test.
    int32_t integrity;
    size_t problems;
  } rows[] = {
      {"intact", SigDbBuilder().Add(SigRecord::Simple("A", 1, {1})).Build(), 1, 0},
      {"short header", {1, 2, 3}, 42, 0},
      {"truncated", SigDbBuilder().Add(SigRecord::Simple("A", 1, {1})).CutTo(100).Build(), 0, 1},
      {"checksum", SigDbBuilder().Add(SigRecord::Simple("A", 1, {1})).ChecksumDelta(1).Build(), 41, 0},
      {"chain count 5", SigDbBuilder().Add(SigRecord::Simple("A", 1, {1})).Add(bad).Build(), 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto report = VerifyDatabase(row.bytes);
    EXPECT_EQ(report.integrity, row.integrity);
    EXPECT_EQ(report.problems.size(), row.problems);
    if (!report.usable()) {
      EXPECT_THROW(DumpDatabase(row.bytes, "bad.dat"), SigdbError);
    }
  }
}

// The verbs themselves: bad input gives a message naming the file and status 2.
TEST(SigdbCommandTest, BadInputExitsWithStatusTwo) {
  std::filesystem::path command = std::filesystem::path(KELVORN_BIN_DIR) / "kelvorn";
  if (!std::filesystem::exists(command)) GTEST_SKIP() << "the kelvorn command is not built";
  TempDir temp;
  auto path = [&](const char* name) { return (temp.path() / name).string(); };
  auto writeText = [](const std::string& file, const std::string& text) {
    return WriteBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
  };
  ASSERT_TRUE(writeText(path("bad.toml"), "[x\n"));
  // A whole file with one record is 7 + 232 = 239 bytes, so 50 bytes end inside the record.
  ASSERT_TRUE(WriteBytes(path("cut.dat"), SigDbBuilder().Add(SigRecord::Simple("A", 1, {1})).CutTo(50).Build()));
  ASSERT_TRUE(writeText(path("good.toml"),
                        "[database]\nkey = 7\n[[worm]]\nid = 0\nname = \"A\"\npatterns = [{offset = 1, bytes = \"01\"}]\n"));
  // The order of the rows matters: compiling good.toml makes good.dat, which the next two rows
  // verify and dump, and the last row compiles the dumped back.toml.
  struct Row {
    const char* name;
    std::string arguments;
    int status;
    std::string message;
  } rows[] = {
      {"missing database", "sigdb verify " + path("none.dat"), 2, "none.dat: no such file"},
      {"truncated database", "sigdb verify " + path("cut.dat"), 2, "cut.dat"},
      {"dump of a truncated database", "sigdb dump " + path("cut.dat"), 2, "kelvorn sigdb verify"},
      {"source error", "sigdb compile " + path("bad.toml") + " -o " + path("out.dat"), 2, "bad.toml:1:"},
      {"good source", "sigdb compile " + path("good.toml") + " -o " + path("good.dat"), 0, ""},
      {"verify good", "sigdb verify " + path("good.dat"), 0, "OK"},
      {"dump good", "sigdb dump " + path("good.dat") + " -o " + path("back.toml"), 0, ""},
      {"compile back", "sigdb compile " + path("back.toml") + " -o " + path("back.dat"), 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pipe carries only standard output, so standard error is joined to it to let the messages
    // be checked.
    std::string line = command.string() + " " + row.arguments + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // The output is read to its end before pclose, so the command can't stall on a full pipe or be
    // cut off while still writing.
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns a wait status, not the exit code, so WEXITSTATUS has to extract the code
    // before it is compared.
    int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), row.status) << output;
    EXPECT_NE(output.find(row.message), std::string::npos) << output;
  }
  // A compile that fails must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(path("out.dat")));
  EXPECT_EQ(ReadText(path("good.dat")), ReadText(path("back.dat")));
}

}  // namespace
}  // namespace kv::test
