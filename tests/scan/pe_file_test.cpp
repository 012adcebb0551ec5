// The executable reader: address conversion rules, classification, the
// header and section readers and the file positions they leave, and damaged
// files.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/file_reader.h"
#include "scan/limits.h"
#include "scan/pe_file.h"
#include "scan_fixture.h"

namespace kv::test {
namespace {

using kv::scan::kNoFileOffset;

// A companion that answers one read as the row says: it writes its bytes
// (and junk past what it reports), refuses the seek, or fails.
struct ReadAnswer {
  // Makes AnswerSeek return -1, so ReadAt has to give up before any byte is delivered: the row
  // that sets it expects 0 bytes read even though its read would have answered 16.
  bool seekRefused = false;
  int32_t written = 0;   // bytes of 'F' it writes into the buffer
  // May differ from written: 5 against 16 leaves junk behind the reported end, -1 is a failure
  // after the buffer was already changed, and 40 claims more than the 16 bytes asked for.
  int32_t reported = 0;  // what its read returns
};
// A global because the seek and read slots are plain functions without a user pointer; the test
// sets it again for each row before it calls ReadAt.
ReadAnswer g_answer;

// Returns the requested offset as the new position, as a successful seek from the start of the
// file would.
int32_t AnswerSeek(int32_t, int32_t offset, int32_t) { return g_answer.seekRefused ? -1 : offset; }
// Ignores the count it is given, so a row's written must not exceed the 16 bytes of the test's
// buffer, or the memset would run past its end.
int32_t AnswerRead(int32_t, void* buffer, int32_t) {
  std::memset(buffer, 'F', static_cast<size_t>(g_answer.written));
  return g_answer.reported;
}

// Whatever a read does not deliver is zero, never what the buffer held
// before nor what a failed or short read left behind.
TEST(ReadAt, ZeroesWhatTheReadDidNotDeliver) {
  FileWrapObject files{};
  files.seek = AnswerSeek;
  files.read = AnswerRead;
  const struct {
    const char* name;
    ReadAnswer answer;
    uint32_t expected;  // bytes read, all 'F'; the rest of the 16 are zero
  } rows[] = {
      {"all of it", {false, 16, 16}, 16},
      {"short at the end of the file", {false, 5, 5}, 5},
      {"short, with junk past what it reports", {false, 16, 5}, 5},
      {"failed after writing", {false, 16, -1}, 0},
      {"nothing at the end of the file", {false, 0, 0}, 0},
      {"more reported than asked for", {false, 16, 40}, 16},
      {"seek refused", {true, 16, 16}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_answer = row.answer;
    uint8_t buffer[16];
    // A fill that is neither 0 nor 'F' shows any byte ReadAt forgot to clear.
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(kv::scan::ReadAt(&files, 3, 100, buffer, sizeof buffer), row.expected);
    // In the row with junk, the companion writes 16 bytes of 'F' but reports 5, so bytes 0 to 4
    // must be 'F' and bytes 5 to 15 must have been cleared again after the read.
    for (uint32_t i = 0; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], i < row.expected ? 'F' : 0) << "byte " << i;
  }
}

// Header fields other than the sections and the subsystem keep the defaults of PeLayout, so a row
// differs from its neighbours only in what it names.
PeLayout WithSections(std::vector<PeSection> sections, uint16_t subsystem = kSubsystemWindowsGui) {
  PeLayout layout;
  layout.subsystem = subsystem;
  layout.sections = std::move(sections);
  return layout;
}

// One address conversion: the file is built from layout, and expected is a file offset or
// kNoFileOffset when the address has no place in the file.
struct RvaCase {
  const char* name;
  PeLayout layout;
  uint32_t rva;
  uint32_t expected;
};

// A mapped address becomes rva - virtual address + raw pointer: 0x1010 in .text gives 0x1010 -
// 0x1000 + 0x400 = 0x410. An address below the first section, or in a file without sections, is
// returned unchanged, except 0xFFFFFFFF, which gives kNoFileOffset. An address in a gap between
// two sections also gives kNoFileOffset.
std::vector<RvaCase> RvaCases() {
  // The fields are name, virtual address, virtual size, raw pointer and raw size. The raw pointer
  // is first rounded down to a multiple of 0x200 unless the subsystem is native: 0x1234 becomes
  // 0x1200, so RVA 0x2010 gives 0x1210, but 0x1244 in a native image. A raw pointer of 0x100
  // becomes 0 by the same rule, so 0x1010 gives 0x10.
  const PeSection text{".text", 0x1000, 0x200, 0x400, 0x200};
  // How far a section reaches depends on its place. The last one includes its end, so 0x2200 maps
  // to 0x800 and 0x2201 to nothing; an earlier one excludes it. With virtual size 0 the raw size
  // counts, but only below the next section: 0x1F00 gives 0x1300 through .text, while 0x2100 gives
  // 0x2500 through .data. Ends that overflow 32 bits stop at the top of the address space, so
  // 0xFFFFFFF0 in a section at 0xFFFFF000 gives 0xFF0 + 0x400 = 0x13F0.
  return {
      {"inside the only section", WithSections({text}), 0x1010, 0x410},
      {"below every section maps to itself", WithSections({text}), 0x80, 0x80},
      {"no sections maps to itself", WithSections({}), 0x1234, 0x1234},
      {"no sections, all ones is no offset", WithSections({}), 0xFFFFFFFF, kNoFileOffset},
      {"raw pointer rounded down to 0x200",
       WithSections({text, {".data", 0x2000, 0x100, 0x1234, 0x200}, {".rsrc", 0x3000, 0x100, 0x1600, 0x200}}),
       0x2010, 0x1210},
      {"native subsystem keeps the raw pointer",
       WithSections({text, {".data", 0x2000, 0x100, 0x1234, 0x200}, {".rsrc", 0x3000, 0x100, 0x1600, 0x200}},
                    kSubsystemNative),
       0x2010, 0x1244},
      {"first section with raw pointer below 0x200 maps from 0",
       WithSections({{".text", 0x1000, 0x100, 0x100, 0x200}, {".data", 0x2000, 0x100, 0x400, 0x200}}), 0x1010,
       0x10},
      {"end of the last section is included",
       WithSections({text, {".data", 0x2000, 0x100, 0x600, 0x200}}), 0x2200, 0x800},
      {"one past the last section's end is not",
       WithSections({text, {".data", 0x2000, 0x100, 0x600, 0x200}}), 0x2201, kNoFileOffset},
      {"end of a section before the last is not mapped through it",
       WithSections({{".text", 0x1000, 0x1000, 0x400, 0x200}, {".data", 0x2000, 0x100, 0x600, 0x200}}), 0x1200,
       kNoFileOffset},
      {"raw data past the virtual size maps while below the next section",
       WithSections({{".text", 0x1000, 0x80, 0x400, 0x200}, {".data", 0x2000, 0x100, 0x600, 0x200}}), 0x1100,
       0x500},
      {"small raw pointer keeps the virtual extent",
       WithSections({text, {".data", 0x2000, 0x1000, 0x100, 0x200}, {".rsrc", 0x3000, 0x100, 0x600, 0x200}}),
       0x2800, 0x800},
      {"zero virtual size at or past the next section goes on to it",
       WithSections({{".text", 0x1000, 0, 0x400, 0x2000}, {".data", 0x2000, 0x100, 0x2400, 0x200}}), 0x2100,
       0x2500},
      {"zero virtual size below the next section uses the raw size",
       WithSections({{".text", 0x1000, 0, 0x400, 0x2000}, {".data", 0x2000, 0x100, 0x2400, 0x200}}), 0x1F00,
       0x1300},
      {"section without raw data maps nothing",
       WithSections({text, {".bss", 0x2000, 0x1000, 0, 0}, {".data", 0x3000, 0x100, 0x600, 0x200}}), 0x2010,
       kNoFileOffset},
      {"last section larger in memory uses the virtual size",
       WithSections({text, {".data", 0x2000, 0x800, 0x600, 0x200}}), 0x2800, 0xE00},
      {"section wrapping around 4 GiB ends at the top",
       WithSections({{".text", 0xFFFFF000, 0x2000, 0x400, 0x200}}), 0xFFFFFFF0, 0x13F0},
      {"raw size wrapping around 4 GiB in a section before the last",
       WithSections({{".text", 0xFFFF0000, 0x100, 0x400, 0x20000}, {".data", 0xFFFFFF00, 0x100, 0x600, 0x200}}),
       0xFFFF8000, 0x8400},
      {"address between sections", WithSections({text, {".data", 0x3000, 0x100, 0x600, 0x200}}), 0x2000,
       kNoFileOffset},
  };
}

TEST(RvaToFileOffset, FollowsEverySectionRule) {
  EngineFiles engine;
  // Without the file access object files() is null and the calls below have nothing to work on, so
  // the test stops here.
  ASSERT_TRUE(engine.ready());
  int index = 0;
  for (const RvaCase& row : RvaCases()) {
    SCOPED_TRACE(row.name);
    // Earlier handles stay open until engine is destroyed, so each row gets a file name of its own
    // instead of rewriting a file that is still open.
    const int32_t handle = engine.Open("C:\\rva" + std::to_string(index++) + ".exe", BuildPe(row.layout));
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kv::scan::RvaToFileOffset(engine.files(), handle, row.rva), row.expected);
  }
}

// Deciding on a section takes a look at the header after it, because the next virtual address
// limits the current section. That look must not show in the final position.
TEST(RvaToFileOffset, LeavesThePositionInsideTheSectionTable) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  PeLayout layout = WithSections({{".text", 0x1000, 0x200, 0x400, 0x200}, {".data", 0x2000, 0x100, 0x600, 0x200}});
  const int32_t handle = engine.Open("C:\\a.exe", BuildPe(layout));
  // Computed from the layout and not by the reader under test, so the two have to agree
  // independently.
  const uint32_t table = SectionTableFileOffset(layout);
  EXPECT_EQ(kv::scan::RvaToFileOffset(engine.files(), handle, 0x1010), 0x410u);
  // Found in the first section: after its header, the look at the next undone.
  EXPECT_EQ(engine.files()->tell(handle), static_cast<int32_t>(table + 40));
  // Each call walks the table again from its start, wherever the previous call left the file: two
  // headers of 40 bytes are passed, which gives table + 80.
  EXPECT_EQ(kv::scan::RvaToFileOffset(engine.files(), handle, 0x2010), 0x610u);
  EXPECT_EQ(engine.files()->tell(handle), static_cast<int32_t>(table + 80));
}

// Where the walk of the section table leaves the file, however it ends: the
// engine's scan hands a host its handle back there.
TEST(RvaToFileOffset, LeavesThePositionWhereItsWalkEnded) {
  const PeSection text{".text", 0x1000, 0x200, 0x400, 0x200};
  const PeSection data{".data", 0x2000, 0x100, 0x600, 0x200};
  const PeSection rsrc{".rsrc", 0x3000, 0x100, 0x800, 0x200};
  // The row keeps the result and the position side by side, because the same walk decides both.
  struct Row {
    const char* name;
    PeLayout layout;
    uint32_t rva;
    uint32_t expected;
    uint32_t headersPassed;  // the position is the table's start plus this many headers
  };
  // The rows cover the ways a walk can end: a hit in the first, middle or last section, no hit at
  // all, no table entries, and sections that are passed over. With .text and .data at 0x3000,
  // address 0x2000 lies in the gap, so both headers are read and the position is the table's start
  // + 80.
  const Row rows[] = {
      {"found in the first of three: after its header", WithSections({text, data, rsrc}), 0x1010, 0x410, 1},
      {"found in the middle one: after its header", WithSections({text, data, rsrc}), 0x2010, 0x610, 2},
      {"found in the last: after its header", WithSections({text, data, rsrc}), 0x3010, 0x810, 3},
      {"found in none: after the last header", WithSections({text, {".data", 0x3000, 0x100, 0x600, 0x200}}),
       0x2000, kNoFileOffset, 2},
      {"no sections: at the table", WithSections({}), 0x1234, 0x1234, 0},
      {"zero virtual size passed on to the next: after that one's header",
       WithSections({{".text", 0x1000, 0, 0x400, 0x2000}, {".data", 0x2000, 0x100, 0x2400, 0x200}}), 0x2100,
       0x2500, 2},
      {"a section without raw data passed: after the header that holds it",
       WithSections({{".bss", 0x1000, 0x1000, 0, 0}, data, rsrc}), 0x2010, 0x610, 2},
  };
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t handle = engine.Open("C:\\walk" + std::to_string(index++) + ".exe", BuildPe(row.layout));
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kv::scan::RvaToFileOffset(engine.files(), handle, row.rva), row.expected);
    // A section header is 40 bytes, so a hit in the middle of three sections (headersPassed 2)
    // leaves the file 80 bytes after the start of the table.
    EXPECT_EQ(engine.files()->tell(handle),
              static_cast<int32_t>(SectionTableFileOffset(row.layout) + 40 * row.headersPassed));
  }
}

// The image base of this program is 0x400000: 0x401010 becomes RVA 0x1010 and file offset 0x410,
// and 0x400080 becomes 0x80, which lies below the sections and maps to itself.
TEST(VaToFileOffset, SubtractsTheImageBase) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  const int32_t handle = engine.Open("C:\\a.exe", BuildPe(SimpleProgram()));
  EXPECT_EQ(kv::scan::VaToFileOffset(engine.files(), handle, 0x401010), 0x410u);
  EXPECT_EQ(kv::scan::VaToFileOffset(engine.files(), handle, 0x400080), 0x80u);
  // An address below the image base has no RVA. It must give kNoFileOffset and not an offset made
  // from the wrapped difference.
  EXPECT_EQ(kv::scan::VaToFileOffset(engine.files(), handle, 0x3FFFFF), kNoFileOffset);
}

// expected tells two outcomes apart: 0 when the headers cannot be read, kNoFileOffset when they
// can but the entry point lies in no section.
struct EntryCase {
  const char* name;
  PeLayout layout;
  uint32_t expected;
};

TEST(EntryPointFileOffset, MapsTheEntryPointRva) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  PeLayout outside = SimpleProgram();
  outside.entryPoint = 0x5000;
  PeLayout inHeaders = SimpleProgram();
  // Lies before the first section, so it maps to itself: the file offset is 0x40 too.
  inHeaders.entryPoint = 0x40;
  PeLayout noOptionalSize = SimpleProgram();
  noOptionalSize.optionalHeaderSizeOverride = 0;  // table found through the 16 data directories
  PeLayout headersPastEnd = SimpleProgram();
  // No PE header can be read at 0x10000 in this small file, so the result is 0 and not
  // kNoFileOffset.
  headersPastEnd.rawNewHeaderOffset = 0x10000;
  PeLayout sixtyFour = SimpleProgram();
  sixtyFour.pe32Plus = true;
  // 0x20 bytes into .text, so 0x400 + 0x20 = 0x420; the value differs from the default entry point
  // to show that the field is read from the 64-bit header as well.
  sixtyFour.entryPoint = 0x1020;
  std::vector<EntryCase> rows = {
      {"simple program", SimpleProgram(), 0x400},
      {"entry point outside every section", outside, kNoFileOffset},
      {"entry point inside the headers", inHeaders, 0x40},
      {"optional header size 0", noOptionalSize, 0x400},
      {"headers past the end of the file", headersPastEnd, 0},
      {"64-bit program", sixtyFour, 0x420},
  };
  int index = 0;
  for (const EntryCase& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t handle = engine.Open("C:\\ep" + std::to_string(index++) + ".exe", BuildPe(row.layout));
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kv::scan::EntryPointFileOffset(engine.files(), handle), row.expected);
  }
}

// bytes is a string and not a layout, so that text and an empty file fit in the same table as
// built programs.
struct ClassifyCase {
  const char* name;
  std::string bytes;
  int32_t expected;
};

// The order of the tests shows in the mixed rows: 64-bit comes before library and native (5071),
// and library comes before native (5026). Only an image that is none of these is a plain program
// (5027), and 0 stands for a file that is no PE image.
std::vector<ClassifyCase> ClassifyCases() {
  // Each row starts from a fresh SimpleProgram, so the edit of one row cannot carry over into the
  // next.
  auto make = [](auto edit) {
    PeLayout layout = SimpleProgram();
    edit(layout);
    return BuildPeString(layout);
  };
  // The signature takes up 0x80 to 0x83. A file cut at 0x84 still holds it whole and, with no
  // header left to say otherwise, counts as a program; cut at 0x82 it holds only half and gives 0.
  return {
      {"32-bit program", make([](PeLayout&) {}), 5027},
      {"32-bit library", make([](PeLayout& l) { l.library = true; }), 5026},
      {"native image", make([](PeLayout& l) { l.subsystem = kSubsystemNative; }), 5028},
      {"native library is a library", make([](PeLayout& l) { l.subsystem = kSubsystemNative; l.library = true; }),
       5026},
      {"64-bit program", make([](PeLayout& l) { l.pe32Plus = true; }), 5071},
      {"64-bit library", make([](PeLayout& l) { l.pe32Plus = true; l.library = true; }), 5071},
      {"64-bit native", make([](PeLayout& l) { l.pe32Plus = true; l.subsystem = kSubsystemNative; }), 5071},
      {"MZ without the PE signature", make([](PeLayout& l) { l.omitPeSignature = true; }), 0},
      {"e_lfanew past the end", make([](PeLayout& l) { l.rawNewHeaderOffset = 0x100000; }), 0},
      {"negative e_lfanew", make([](PeLayout& l) { l.rawNewHeaderOffset = 0x80000000u; }), 0},
      {"e_lfanew near 4 GiB", make([](PeLayout& l) { l.rawNewHeaderOffset = 0xFFFFFFFEu; }), 0},
      {"cut after the PE signature is a program", make([](PeLayout& l) { l.truncateTo = 0x84; }), 5027},
      {"cut inside the PE signature", make([](PeLayout& l) { l.truncateTo = 0x82; }), 0},
      {"empty file", "", 0},
      {"only MZ", "MZ", 0},
      {"text", "MZ is also how this line starts, but it is text.\r\n", 0},
  };
}

TEST(ClassifyFile, GivesTheFileKind) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  int index = 0;
  for (const ClassifyCase& row : ClassifyCases()) {
    SCOPED_TRACE(row.name);
    // The rows share the extension .bin, so the kind can come only from the content.
    const int32_t handle = engine.Open("C:\\kind" + std::to_string(index++) + ".bin", row.bytes);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kv::scan::ClassifyFile(engine.files(), handle), row.expected);
  }
}

TEST(ClassifyFile, LeavesThePositionWhereThePeTestLeftIt) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  const int32_t program = engine.Open("C:\\a.exe", BuildPe(SimpleProgram()));
  // Starts at an offset the PE test has no reason to end at, so a restored position would show up
  // as 0x30.
  engine.files()->seek(program, 0x30, kSeekSet);
  EXPECT_EQ(kv::scan::ClassifyFile(engine.files(), program), 5027);
  EXPECT_EQ(engine.files()->tell(program), 0x84);  // after the signature at 0x80

  const int32_t text = engine.Open("C:\\a.txt", std::string(200, 'x'));
  engine.files()->seek(text, 0x30, kSeekSet);
  EXPECT_EQ(kv::scan::ClassifyFile(engine.files(), text), 0);
  // A file that is refused is left at its start, neither back at 0x30 nor behind the bytes that
  // were looked at.
  EXPECT_EQ(engine.files()->tell(text), 0);
}

// These readers put the file back where they found it, unlike the section walks and ClassifyFile,
// which leave it where they stopped. One check of the position at the end covers the whole series
// of successful calls.
TEST(HeaderReaders, GiveTheirFieldsAndRestoreThePosition) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  PeLayout layout = SimpleProgram();
  // Moves the PE header away from 0x80, so a reader that assumed the usual place would give other
  // values. The offsets follow from it: 0xC0 + 4 bytes of signature = 0xC4, and + 20 bytes of file
  // header = 0xD8.
  layout.headerOffset = 0xC0;
  layout.sections.push_back({".data", 0x2000, 0x100, 0x600, 0x200, kSectionData});
  layout.library = true;
  const int32_t handle = engine.Open("C:\\a.dll", BuildPe(layout));
  FileWrapObject* files = engine.files();
  // An odd offset inside the DOS header that no reader would reach by itself.
  files->seek(handle, 7, kSeekSet);

  uint8_t dos[64];
  EXPECT_EQ(kv::scan::ReadDosHeader(files, handle, dos), 1);
  EXPECT_EQ(dos[0], 'M');
  EXPECT_EQ(kv::scan::NewHeaderOffset(files, handle), 0xC0u);
  EXPECT_EQ(kv::scan::FileHeaderOffset(files, handle), 0xC4u);
  EXPECT_EQ(kv::scan::OptionalHeaderOffset(files, handle), 0xD8u);
  uint8_t fileHeader[20];
  EXPECT_EQ(kv::scan::ReadFileHeader(files, handle, fileHeader), 1);
  // Low byte of the section count, which follows the two bytes of the machine field: .text and
  // .data make 2.
  EXPECT_EQ(fileHeader[2], 2);
  // 96 bytes are the fixed part of the 32-bit optional header, up to where the data directories
  // begin.
  uint8_t optional[96];
  EXPECT_EQ(kv::scan::ReadOptionalHeader(files, handle, optional), 1);
  // Low byte of the magic 0x10B, which marks a 32-bit optional header.
  EXPECT_EQ(optional[0], 0x0B);
  EXPECT_EQ(kv::scan::SectionCount(files, handle), 2u);
  EXPECT_EQ(kv::scan::EntryPointRva(files, handle), 0x1000u);
  EXPECT_EQ(kv::scan::SectionTableOffset(files, handle), SectionTableFileOffset(layout));
  EXPECT_EQ(kv::scan::IsLibraryImage(files, handle), 1);
  EXPECT_EQ(kv::scan::IsNativeImage(files, handle), 0);
  EXPECT_EQ(kv::scan::IsPe32PlusImage(files, handle), 0);
  uint8_t header[40];
  EXPECT_EQ(kv::scan::ReadNamedSectionHeader(files, handle, ".data", header), 1);
  EXPECT_EQ(kv::scan::DecodeSectionHeader(header).rawOffset, 0x600u);
  // The name is missing from the table, so the result is 0, and even this full walk must restore
  // the position.
  EXPECT_EQ(kv::scan::ReadNamedSectionHeader(files, handle, ".none", header), 0);
  EXPECT_EQ(files->tell(handle), 7);
}

TEST(HeaderReaders, ShortDosHeaderFailsWhereTheReadStopped) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  // The length is given because the literal holds a zero byte, at which the plain constructor
  // would stop.
  const int32_t handle = engine.Open("C:\\short.exe", std::string("MZ\x90\x00", 4));
  uint8_t dos[64];
  EXPECT_EQ(kv::scan::ReadDosHeader(engine.files(), handle, dos), 0);
  // A failed read does not restore the position: the file stays at 4, its end.
  EXPECT_EQ(engine.files()->tell(handle), 4);
  // Readers that depend on the DOS header give 0 when it is incomplete, so a caller has to take 0
  // as no header.
  EXPECT_EQ(kv::scan::NewHeaderOffset(engine.files(), handle), 0u);
  EXPECT_EQ(kv::scan::SectionCount(engine.files(), handle), 0u);
}

TEST(SectionHeaders, FindIgnoresCaseAndStopsAfterTheHeader) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  PeLayout layout = WithSections({{".TEXT", 0x1000, 0x200, 0x400, 0x200}, {"UPX1", 0x2000, 0x100, 0x600, 0x200}});
  const int32_t handle = engine.Open("C:\\a.exe", BuildPe(layout));
  const uint32_t table = SectionTableFileOffset(layout);
  EXPECT_EQ(kv::scan::FindSectionHeader(engine.files(), handle, ".text"), table);
  EXPECT_EQ(engine.files()->tell(handle), static_cast<int32_t>(table + 40));
  EXPECT_EQ(kv::scan::FindSectionHeader(engine.files(), handle, "upx1"), table + 40);
  // The whole name must match: "upx" is only the start of "UPX1" and finds nothing.
  EXPECT_EQ(kv::scan::FindSectionHeader(engine.files(), handle, "upx"), kNoFileOffset);
  // A null name gives the same answer as a missing section.
  EXPECT_EQ(kv::scan::FindSectionHeader(engine.files(), handle, nullptr), kNoFileOffset);
}

TEST(SectionHeaders, LastHeaderWithItsName) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  // Eight characters fill the name field of a section header completely, which leaves no room for
  // a terminating zero in the file.
  PeLayout layout = WithSections({{".text", 0x1000, 0x200, 0x400, 0x200}, {"12345678", 0x2000, 0x100, 0x600, 0x200}});
  const int32_t handle = engine.Open("C:\\a.exe", BuildPe(layout));
  // Nine bytes: the eight of the name field and the terminator that ReadLastSectionHeader adds.
  char name[9];
  uint8_t header[40];
  EXPECT_EQ(kv::scan::ReadLastSectionHeader(engine.files(), handle, name, header), 1);
  EXPECT_STREQ(name, "12345678");  // all eight bytes, terminated here
  EXPECT_EQ(kv::scan::DecodeSectionHeader(header).virtualAddress, 0x2000u);
  EXPECT_EQ(engine.files()->tell(handle), static_cast<int32_t>(SectionTableFileOffset(layout) + 80));

  // A bad handle or a missing buffer gives 0 like a failed read.
  EXPECT_EQ(kv::scan::ReadLastSectionHeader(engine.files(), -1, name, header), 0);
  EXPECT_EQ(kv::scan::ReadLastSectionHeader(engine.files(), handle, nullptr, header), 0);
  EXPECT_EQ(kv::scan::ReadLastSectionHeader(engine.files(), handle, name, nullptr), 0);
}

TEST(SectionHeaders, NoLastHeaderGivesTheStandInName) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  PeLayout none = WithSections({});
  PeLayout cut = WithSections({{".text", 0x1000, 0x200, 0x400, 0x200}});
  // Half of the only 40-byte header is left, so the section count says 1 but the header cannot be
  // read whole.
  cut.truncateTo = SectionTableFileOffset(cut) + 20;
  for (const PeLayout& layout : {none, cut}) {
    // Tells the two layouts apart by whether one is cut, so each gets its own file.
    const int32_t handle = engine.Open(layout.truncateTo ? "C:\\cut.exe" : "C:\\none.exe", BuildPe(layout));
    char name[9] = "xxxxxxxx";
    uint8_t header[40];
    std::memset(header, 0xAA, sizeof header);
    EXPECT_EQ(kv::scan::ReadLastSectionHeader(engine.files(), handle, name, header), 0);
    EXPECT_STREQ(name, "C_NONAME");
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(header[39], 0);
  }
}

// Forwards to the real file access object and counts the reads, so a test
// can see that a damaged header does not make a walk long.
FileWrapObject* g_real = nullptr;
// Set to 0 before each measured call, because the bounds below apply to a single call.
int g_reads = 0;
// Needs g_real to be set first. The handle is passed on unchanged, so the handles opened through
// the real object stay valid here.
int32_t CountingRead(int32_t handle, void* buffer, int32_t count) {
  ++g_reads;
  return g_real->read(handle, buffer, count);
}

// The entry point and the kind are checked separately, because damage can spoil one and leave the
// other: a file cut inside the optional header has entry 0 but still counts as 5027.
struct DamagedCase {
  const char* name;
  PeLayout layout;
  uint32_t expectedEntry;
  int32_t expectedKind;
};

std::vector<DamagedCase> DamagedCases() {
  std::vector<DamagedCase> rows;
  // Edits a copy of SimpleProgram, so each row shows just one kind of damage to a program that is
  // otherwise whole.
  auto add = [&rows](const char* name, uint32_t entry, int32_t kind, auto edit) {
    PeLayout layout = SimpleProgram();
    edit(layout);
    rows.push_back({name, layout, entry, kind});
  };
  add("zero length", 0, 0, [](PeLayout& l) { l.truncateTo = 0; });
  add("cut inside the DOS header", 0, 0, [](PeLayout& l) { l.truncateTo = 40; });
  // The optional header starts at 0x98 and its entry point field at 0xA8, so a cut at 0xA0 removes
  // the field and leaves the signature.
  add("cut inside the optional header", 0, 5027, [](PeLayout& l) { l.truncateTo = 0xA0; });
  // Cut after the first header and 20 bytes of the second. The entry point 0x2010 lies in .data,
  // whose header is the incomplete one, so it maps to nothing.
  add("cut inside the section table", kNoFileOffset, 5027, [](PeLayout& l) {
    l.entryPoint = 0x2010;
    l.sections.push_back({".data", 0x2000, 0x100, 0x600, 0x200});
    l.truncateTo = SectionTableFileOffset(l) + 60;
  });
  add("e_lfanew past the end", 0, 0, [](PeLayout& l) { l.rawNewHeaderOffset = 0x7FFFFFF0; });
  add("negative e_lfanew", 0, 0, [](PeLayout& l) { l.rawNewHeaderOffset = 0xFFFFFFF0u; });
  // The entry point is found in the first section, so the overstated count does no harm to the
  // result.
  add("section count far above the table", 0x400, 5027, [](PeLayout& l) { l.sectionCountOverride = 0xFFFF; });
  // No section can be read: the entry point RVA lies "below every section".
  add("optional header size pointing past the end", 0x1000, 5027,
      [](PeLayout& l) { l.optionalHeaderSizeOverride = 0xFFFF; });
  // With optional header size 0 the table is located through the directory count. At 8 bytes each,
  // 0x7FFFFFFF directories come to 0xFFFFFFF8 in 32 bits, so no section can be read and RVA 0x1000
  // maps to itself.
  add("data directory count that wraps the table offset", 0x1000, 5027, [](PeLayout& l) {
    l.optionalHeaderSizeOverride = 0;
    l.dataDirectoryCount = 0x7FFFFFFF;
  });
  // Both sections cover the entry point once their ends stop at 4 GiB. The first in the table
  // answers: 0xFFFFFFF0 - 0xFFFFF000 = 0xFF0, plus 0x400.
  add("sections wrapping around 4 GiB", 0x400 + 0xFF0, 5027, [](PeLayout& l) {
    l.entryPoint = 0xFFFFFFF0;
    l.sections = {{".a", 0xFFFFF000, 0xFFFFFFFF, 0x400, 0xFFFFFFFF}, {".b", 0xFFFFFF00, 0x1000, 0x600, 0x200}};
  });
  add("entry point outside every section", kNoFileOffset, 5027, [](PeLayout& l) { l.entryPoint = 0x7FFF0000; });
  // The offset is still returned although the file has no bytes there: the conversion does not
  // compare its result with the file size.
  add("raw pointers near 4 GiB", 0xFFFFFE00, 5027, [](PeLayout& l) {
    l.sections = {{".text", 0x1000, 0x200, 0xFFFFFE00, 0x200}};
  });
  return rows;
}

TEST(DamagedFiles, MapAndClassifyWithoutReadingOutOfBounds) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  int index = 0;
  for (const DamagedCase& row : DamagedCases()) {
    SCOPED_TRACE(row.name);
    const int32_t handle = engine.Open("C:\\bad" + std::to_string(index++) + ".exe", BuildPe(row.layout));
    ASSERT_NE(handle, -1);
    FileWrapObject* files = engine.files();
    EXPECT_EQ(kv::scan::EntryPointFileOffset(files, handle), row.expectedEntry);
    EXPECT_EQ(kv::scan::ClassifyFile(files, handle), row.expectedKind);
    char name[9];
    uint8_t header[40];
    // The result is left unchecked, as it differs between rows; the call only has to come back
    // without touching memory outside its two buffers.
    kv::scan::ReadLastSectionHeader(files, handle, name, header);
    EXPECT_EQ(kv::scan::FindSectionHeader(files, handle, ".none"), kNoFileOffset);
    // Highest possible address, to drive the subtraction and the section limits to their extremes
    // on each damaged file.
    kv::scan::VaToFileOffset(files, handle, 0xFFFFFFFF);
  }
}

// GCC 12 at -O3 sees an overlap inside std::string's insert that cannot
// happen and places its false -Wrestrict at this test's last line: silenced
// for this test only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Loaders since NT 6 take up to 65,535 sections: every header the file
// states is walked, at a bounded cost of two reads per header, and the walk
// ends where the table stops.
TEST(DamagedFiles, ThousandsOfSectionsAreWalkedAtABoundedCost) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  constexpr uint32_t kSections = 5000;
  PeLayout layout;
  for (uint32_t i = 0; i < kSections; ++i) {
    // Section i starts at RVA 0x1000 + 0x1000 * i and at file offset 0x400 + 0x200 * i, so the
    // expected offset of any section can be worked out from its index.
    layout.sections.push_back({"s" + std::to_string(i), 0x1000 + 0x1000 * i, 0x200, 0x400 + 0x200 * i, 0x200});
  }
  // Start of section 4000: RVA 0xFA1000, which must map to 0x400 + 0x200 * 4000 = 0x1F4400.
  layout.entryPoint = 0x1000 + 0x1000 * 4000;  // far past section 96
  const int32_t handle = engine.Open("C:\\many.exe", BuildPe(layout));
  ASSERT_NE(handle, -1);

  // A copy of the record in which only read is replaced. The slots take a handle and no object
  // pointer, so the copied seek and the others go on working with the real handles.
  FileWrapObject counting = *engine.files();
  g_real = engine.files();
  g_reads = 0;
  counting.read = CountingRead;
  EXPECT_EQ(kv::scan::EntryPointFileOffset(&counting, handle), 0x400u + 0x200 * 4000);
  // At most 10,003 reads: three for the headers before the table, then a header and a look at its
  // successor for each section.
  EXPECT_LE(g_reads, static_cast<int>(3 + 2 * kSections));
  g_reads = 0;
  EXPECT_EQ(kv::scan::FindSectionHeader(&counting, handle, "s4999"),
            SectionTableFileOffset(layout) + 40 * (kSections - 1));
  // A search by name needs no look at the next section, so one read per header is enough: 5,003 at
  // most.
  EXPECT_LE(g_reads, static_cast<int>(3 + kSections));

  // The 97th section is the last: its end is included.
  layout.sections.resize(97);
  // Exactly the end of section 96: RVA 0x61200, which gives 0x400 + 0xC000 + 0x200 = 0xC600. An
  // earlier section would exclude this address.
  layout.entryPoint = 0x1000 + 0x1000 * 96 + 0x200;
  const int32_t last = engine.Open("C:\\many2.exe", BuildPe(layout));
  EXPECT_EQ(kv::scan::EntryPointFileOffset(engine.files(), last), 0x400u + 0x200 * 96 + 0x200);

  // A count of 65,535 in a file that ends with its 97 headers stops there.
  layout.sectionCountOverride = 0xFFFF;
  layout.truncateTo = SectionTableFileOffset(layout) + 40 * 97;
  const int32_t overstated = engine.Open("C:\\many3.exe", BuildPe(layout));
  g_reads = 0;
  EXPECT_EQ(kv::scan::FindSectionHeader(&counting, overstated, ".none"), kNoFileOffset);
  // 101 reads at most: three before the table, 97 headers, and the one that comes back short and
  // ends the walk instead of 65,535 attempts.
  EXPECT_LE(g_reads, static_cast<int>(3 + 97 + 1));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(HeaderReaders, NoHandleReadsNothing) {
  EngineFiles engine;
  ASSERT_TRUE(engine.ready());
  uint8_t dos[64];
  EXPECT_EQ(kv::scan::ReadDosHeader(engine.files(), -1, dos), 0);
  EXPECT_EQ(kv::scan::ClassifyFile(engine.files(), -1), 0);
  EXPECT_EQ(kv::scan::EntryPointFileOffset(engine.files(), -1), 0u);
  // A missing file access object is refused as well, even with a handle that could be valid.
  EXPECT_EQ(kv::scan::ClassifyFile(nullptr, 3), 0);
}

}  // namespace
}  // namespace kv::test
