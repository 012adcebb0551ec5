// The document droppers: the worm body goes, the document gets its name back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disinfect/name_restoring.h"
#include "infected_files.h"

namespace kv::disinfect {
namespace {

using namespace kv::disinfect::test;

constexpr const char* kDropped = "C:\\Docs\\report.doc.exe";
constexpr const char* kDocument = "C:\\Docs\\report.doc.DOC";

DisinfectContext DropperContext(MemoryFiles& files, int32_t wormId, int32_t* outFlag) {
  DisinfectContext context = TestContext(files, wormId, 0, outFlag);
  context.path = kDropped;
  return context;
}

TEST(DocumentDropper, StripsTheBodyAndRenamesOnlyTheLastExtension) {
  MemoryFiles files;
  const Bytes document = Filler(5000, 9);
  // A body of 43,008 bytes lies in front of the 5,000-byte document, so a cut at exactly that
  // offset is needed to get the document back byte for byte.
  files.put(kDropped, Cat({Filler(43008, 1), document}));
  int32_t outFlag = 0;
  EXPECT_EQ(DisinfectDocumentDropper(DropperContext(files, 2137, &outFlag)), 1);
  EXPECT_FALSE(files.exists(kDropped));
  EXPECT_EQ(files.content(kDocument), document);
  EXPECT_EQ(files.openHandles(), 0);
}

TEST(DocumentDropper, TheEncodedVariantXorsWithTheRunningKey) {
  MemoryFiles files;
  const Bytes document = Filler(3000, 9);
  Bytes encoded = document;
  // The key is the byte's index in the document, modulo 256, and not its index in the file: bytes
  // 0 and 256 stay as they are, byte 257 is XORed with 1.
  for (size_t i = 0; i < encoded.size(); ++i) encoded[i] = static_cast<uint8_t>(encoded[i] ^ (i % 256));
  files.put(kDropped, Cat({Filler(396288, 1), encoded}));
  int32_t outFlag = 0;
  EXPECT_EQ(DisinfectDocumentDropperById(DropperContext(files, 2528, &outFlag)), 1);
  const Bytes restored = files.content(kDocument);
  EXPECT_EQ(restored, document);
}

TEST(DocumentDropper, ADocumentStillThereOnlyRemovesTheCopy) {
  MemoryFiles files;
  files.put(kDropped, Cat({Filler(45568, 1), Filler(100, 2)}));
  files.put(kDocument, Filler(10, 3));
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  EXPECT_EQ(DisinfectDocumentDropperById(DropperContext(files, 2225, &outFlag)), 1);
  EXPECT_FALSE(files.exists(kDropped));
  EXPECT_EQ(files.content(kDocument), Filler(10, 3));
  EXPECT_EQ(g_directiveCalls, 0);
  // The first call removed the copy, so it is put back. The document still exists, so the same
  // branch runs again, now with a removal that fails: result 0, and the out-flag stays 0.
  files.put(kDropped, Filler(10, 1));
  files.faults().failRemove = true;
  EXPECT_EQ(DisinfectDocumentDropperById(DropperContext(files, 2225, &outFlag)), 0) << "failed removal by the result";
  EXPECT_EQ(outFlag, 0);
}

TEST(DocumentDropper, AFileNoLongerThanTheBodyIsDeleted) {
  MemoryFiles files;
  // The file is exactly as long as the body for 2229, so no document byte is left. An equal length
  // already counts as nothing to restore, and no .DOC file may appear.
  files.put(kDropped, Filler(54272, 1));
  g_directiveCalls = 0;
  int32_t outFlag = 0;
  EXPECT_EQ(DisinfectDocumentDropperById(DropperContext(files, 2229, &outFlag)), 1);
  EXPECT_FALSE(files.exists(kDropped));
  EXPECT_FALSE(files.exists(kDocument));
  EXPECT_EQ(g_directiveCalls, 1);
}

TEST(DocumentDropper, AnUnknownWormIdLeavesTheFile) {
  MemoryFiles files;
  const Bytes original = Filler(50000, 1);
  files.put(kDropped, original);
  int32_t outFlag = 0;
  // The first test uses 2137 with DisinfectDocumentDropper; the by-id member does not accept it
  // and must decline without touching the file.
  EXPECT_EQ(DisinfectDocumentDropperById(DropperContext(files, 2137, &outFlag)), 0);
  EXPECT_EQ(files.content(kDropped), original);
}

TEST(DocumentDropper, DocumentNames) {
  struct Row {
    const char* path;
    const char* document;  // nullptr: does not fit
  };
  // The path has 3 + 1,018 + 2 = 1,023 characters and would fit 1,024 bytes with its terminator;
  // with .DOC in place of .b it grows to 1,025 and does not.
  const std::string longPath = "C:\\" + std::string(1018, 'd') + ".b";
  // In the second row the only dot belongs to a directory, so the name has no extension to replace
  // and comes back unchanged.
  const Row rows[] = {{"C:\\Docs\\report.doc.exe", "C:\\Docs\\report.doc.DOC"},
                      {"C:\\D.ocs\\report", "C:\\D.ocs\\report"},
                      {"report.exe", "report.DOC"},
                      {longPath.c_str(), nullptr}};
  for (const Row& row : rows) {
    char out[1024] = {};
    const bool fits = DocumentName(row.path, out);
    EXPECT_EQ(fits, row.document != nullptr) << row.path;
    if (fits) {
      EXPECT_STREQ(out, row.document);
    }
  }
}

}  // namespace
}  // namespace kv::disinfect
