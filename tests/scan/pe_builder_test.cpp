// The PE builder writes the fields where the format puts them; the reader
// tests rely on that, and so does the sample-worm generator. Fields are read
// back here by raw offset, independently of the engine's reader.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/pe_builder.h"

namespace kv::test {
namespace {

// The bounds check makes a read past the end give 0, so a 0 alone does not prove that the field
// exists; the tests check the file size first. memcpy allows unaligned offsets.
uint32_t At32(const std::vector<uint8_t>& file, size_t offset) {
  uint32_t value = 0;
  if (offset + 4 <= file.size()) std::memcpy(&value, file.data() + offset, 4);
  return value;
}
uint16_t At16(const std::vector<uint8_t>& file, size_t offset) {
  uint16_t value = 0;
  if (offset + 2 <= file.size()) std::memcpy(&value, file.data() + offset, 2);
  return value;
}

TEST(PeBuilder, WritesBothOptionalHeaderLayouts) {
  for (bool pe32Plus : {false, true}) {
    SCOPED_TRACE(pe32Plus ? "64-bit" : "32-bit");
    PeLayout layout = SimpleProgram();
    layout.pe32Plus = pe32Plus;
    layout.library = true;
    // This base needs more than 32 bits on purpose. The 64-bit header must keep all of it, while
    // the 32-bit one can hold only 0x40000000.
    layout.imageBase = 0x140000000ull;
    layout.sections.push_back({".rdata", 0x2000, 0x80, 0x600, 0x200, kSectionData});
    layout.patches.push_back(PatchAt(0x700, "tail"));
    const std::vector<uint8_t> file = BuildPe(layout);
    ASSERT_EQ(file.size(), 0x800u);  // the second section's raw data ends there
    EXPECT_EQ(At16(file, 0), 0x5A4D);
    EXPECT_EQ(At32(file, 60), 0x80u);
    EXPECT_EQ(At32(file, 0x80), 0x4550u);
    EXPECT_EQ(At16(file, 0x84), pe32Plus ? 0x8664 : 0x014C);
    EXPECT_EQ(At16(file, 0x86), 2);
    EXPECT_EQ(At16(file, 0x94), pe32Plus ? 240 : 224);
    EXPECT_NE(At16(file, 0x96) & 0x2000, 0);
    // The PE header starts at 0x80, followed by 4 signature bytes and a 20-byte file header, which
    // gives 0x98.
    const size_t optional = 0x98;
    EXPECT_EQ(At16(file, optional), pe32Plus ? 0x20B : 0x10B);
    EXPECT_EQ(At32(file, optional + 16), 0x1000u);
    // The 64-bit header has its 8-byte base at 24 instead of a 4-byte one at 28. Its four wider
    // stack and heap sizes move the directory count from 92 to 108.
    if (pe32Plus) {
      uint64_t base = 0;
      std::memcpy(&base, file.data() + optional + 24, 8);
      EXPECT_EQ(base, 0x140000000ull);
      EXPECT_EQ(At32(file, optional + 108), 16u);
    } else {
      EXPECT_EQ(At32(file, optional + 28), 0x40000000u);  // the low 32 bits
      EXPECT_EQ(At32(file, optional + 92), 16u);
    }
    EXPECT_EQ(At16(file, optional + 68), kSubsystemWindowsGui);
    // The last section ends at 0x2000 + 0x80 = 0x2080, which rounds up to the next multiple of
    // 0x1000.
    EXPECT_EQ(At32(file, optional + 56), 0x3000u);  // SizeOfImage
    const size_t table = SectionTableFileOffset(layout);
    EXPECT_EQ(table, optional + (pe32Plus ? 240u : 224u));
    // Section headers are 40 bytes, so table + 40 is the added section, after the one
    // SimpleProgram brings. Names are padded with zeros to 8 bytes.
    EXPECT_EQ(std::memcmp(file.data() + table + 40, ".rdata\0\0", 8), 0);
    EXPECT_EQ(At32(file, table + 40 + 8), 0x80u);
    EXPECT_EQ(At32(file, table + 40 + 12), 0x2000u);
    EXPECT_EQ(At32(file, table + 40 + 16), 0x200u);
    EXPECT_EQ(At32(file, table + 40 + 20), 0x600u);
    EXPECT_EQ(At32(file, table + 40 + 36), kSectionData);
    EXPECT_EQ(std::memcmp(file.data() + 0x700, "tail", 4), 0);
  }
}

TEST(PeBuilder, DamagedVariants) {
  PeLayout layout = SimpleProgram();
  // Only the stored field at offset 60 changes. The headers stay at 0x80, which is why the checks
  // below still read them there.
  layout.rawNewHeaderOffset = 0xFFFFFFF0u;
  layout.sectionCountOverride = 4000;
  layout.optionalHeaderSizeOverride = 0;
  layout.omitPeSignature = true;
  // Offset plus size is 0x100001000, more than 32 bits can hold. The header is kept but the file
  // must stay at 0x600 bytes.
  layout.sections.push_back({"huge", 0x2000, 0x1000, 0xFFFFF000u, 0x2000});  // raw data never laid out
  std::vector<uint8_t> file = BuildPe(layout);
  EXPECT_EQ(file.size(), 0x600u);
  EXPECT_EQ(At32(file, 60), 0xFFFFFFF0u);
  EXPECT_EQ(At32(file, 0x80), 0u);
  EXPECT_EQ(At16(file, 0x86), 4000);
  EXPECT_EQ(At16(file, 0x94), 0);

  // Truncation wins over the minimum size: the file is 0x90 bytes while both are set, and grows to
  // 0x10000 once truncateTo is reset.
  layout.truncateTo = 0x90;
  layout.minimumSize = 0x10000;
  EXPECT_EQ(BuildPe(layout).size(), 0x90u);
  layout.truncateTo.reset();
  EXPECT_EQ(BuildPe(layout).size(), 0x10000u);
}

}  // namespace
}  // namespace kv::test
