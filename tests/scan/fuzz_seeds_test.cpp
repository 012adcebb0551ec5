// The seed corpus of the scan fuzz target is made by the PE builder; this test
// keeps the committed seeds equal to what the builder makes. Run it with
// KELVORN_UPDATE_FUZZ_SEEDS=1 to write them again after a change.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/pe_builder.h"

namespace kv::test {
namespace {

struct Seed {
  const char* file;
  PeLayout layout;
};

// Each entry starts from the same small program with the same bytes at 0x400, and its edit runs
// last, so an edit may override anything set before it.
std::vector<Seed> Seeds() {
  auto program = [](auto edit) {
    PeLayout layout = SimpleProgram();
    layout.patches.push_back(PatchAt(0x400, std::vector<uint8_t>{0x60, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D}));
    edit(layout);
    return layout;
  };
  return {
      {"program32.exe", program([](PeLayout&) {})},
      {"library64.dll", program([](PeLayout& l) { l.pe32Plus = true; l.library = true; })},
      {"native.sys", program([](PeLayout& l) {
         l.subsystem = kSubsystemNative;
         l.sections.push_back({"INIT", 0x2000, 0x80, 0x634, 0x100, kSectionCode});
       })},
      {"two_sections_cut.exe", program([](PeLayout& l) {
         l.sections.push_back({".data", 0x2000, 0x100, 0x600, 0x200, kSectionData});
         // With the section table at 0x178 and 40 bytes per header, the second header spans 0x1A0
         // to 0x1C8. Cutting at 0x1B0 leaves only its first 16 bytes.
         l.truncateTo = 0x1B0;
       })},
      {"section_count_wrong.exe", program([](PeLayout& l) { l.sectionCountOverride = 0x2000; })},
      {"negative_lfanew.exe", program([](PeLayout& l) { l.rawNewHeaderOffset = 0xFFFFFF00u; })},
      {"no_optional_size.exe", program([](PeLayout& l) { l.optionalHeaderSizeOverride = 0; })},
  };
}

// This points into the source tree, so update mode changes the committed files themselves.
std::filesystem::path CorpusDir() {
  return std::filesystem::path(KELVORN_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_scan";
}

TEST(FuzzSeeds, CommittedSeedsMatchTheBuilder) {
  // Only the presence of the variable counts; setting it to 0 also turns on writing.
  const bool update = std::getenv("KELVORN_UPDATE_FUZZ_SEEDS") != nullptr;
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.file);
    const std::vector<uint8_t> built = BuildPe(seed.layout);
    const std::filesystem::path path = CorpusDir() / seed.file;
    // Update mode skips the comparison, so a passing run here does not show that the old seeds
    // were current.
    if (update) {
      std::filesystem::create_directories(CorpusDir());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(built.data()), static_cast<std::streamsize>(built.size()));
      ASSERT_TRUE(out.good());
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing seed; run with KELVORN_UPDATE_FUZZ_SEEDS=1";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, built) << "stale seed; run with KELVORN_UPDATE_FUZZ_SEEDS=1";
  }
}

}  // namespace
}  // namespace kv::test
