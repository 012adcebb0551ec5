// The signature database loader: integrity test, unscrambling, bounds and
// record order, through the real file access library over a test image.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "engine/context.h"
#include "engine_harness.h"
#include "scan/matcher.h"
#include "scan/signature_db.h"

namespace kv::test {
namespace {

using kv::scan::CheckSignatureDatabase;
using kv::scan::FreeSignatureTable;
using kv::scan::LoadSignatureDatabaseFrom;

constexpr const char* kDatabasePath = "C:\\KV\\FERRUNAL.DAT";

class SignatureDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.open();
    library_ = dlopen((BuildLibDir() / "libosmerik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto create = reinterpret_cast<CreateFileWrapObjectProc>(dlsym(library_, "CreateFileWrapObject"));
    destroy_ = reinterpret_cast<DeleteFileWrapObjectProc>(dlsym(library_, "DeleteFileWrapObject"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy_, nullptr);
    ASSERT_NE(create(&context_.files), 0);
  }
  void TearDown() override {
    FreeSignatureTable(context_.signatures);
    if (context_.files != nullptr) destroy_(context_.files);
    context_.files = nullptr;
    if (library_ != nullptr) dlclose(library_);
  }

  const char* Put(const std::vector<uint8_t>& bytes) {
    image_.file(kDatabasePath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return kDatabasePath;
  }
  // Loads and expects success; the table entry n as bytes.
  std::array<uint8_t, 124> Entry(uint32_t n) const {
    std::array<uint8_t, 124> bytes{};
    std::memcpy(bytes.data(), &context_.signatures.entries[n], 124);
    return bytes;
  }
  void ExpectUnloaded() const {
    EXPECT_EQ(context_.signatures.entries, nullptr);
    EXPECT_EQ(context_.signatures.header.checksum, 0u);
    EXPECT_EQ(context_.signatures.header.recordCount, 0u);
    EXPECT_EQ(context_.signatures.header.keyByte, 0u);
  }

  ImageBuilder image_;
  void* library_ = nullptr;
  kv::engine::EngineContext context_{};
  DeleteFileWrapObjectProc destroy_ = nullptr;
};

std::vector<uint8_t> TwoRecords() {
  return SigDbBuilder()
      .Add(SigRecord::Simple("Kelvorn.Test.A", 0x400, {1, 2, 3}))
      .Add(SigRecord::Simple("Kelvorn.Test.B", 0x600, {4, 5}))
      .Build();
}

TEST_F(SignatureDbTest, IntegrityResults) {
  const size_t full = 7 + 2 * 232;
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
  } rows[] = {
      {"intact", TwoRecords(), 1},
      {"checksum off by one", SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1})).ChecksumDelta(1).Build(), 41},
      {"checksum off by minus one", SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1})).ChecksumDelta(-1).Build(), 41},
      {"empty file", {}, 42},
      {"header of 6 bytes", SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1})).CutTo(6).Build(), 42},
      {"ends inside the last record", SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1})).Add(SigRecord::Simple("B", 0x400, {1})).CutTo(full - 1).Build(), 0},
      {"count above the records", SigDbBuilder().Add(SigRecord::Simple("A", 0x400, {1})).StoredCount(2).Build(), 0},
      {"no records", SigDbBuilder().Build(), 1},
      {"bytes after the last record", [] { auto b = TwoRecords(); b.push_back(0xEE); return b; }(), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckSignatureDatabase(context_.files, Put(row.bytes)), row.result);
    int32_t loaded = LoadSignatureDatabaseFrom(context_.files, kDatabasePath, context_.signatures);
    EXPECT_EQ(loaded, row.result == 1 ? 1 : 0);
    if (loaded != 1) ExpectUnloaded();
    FreeSignatureTable(context_.signatures);
  }
  EXPECT_EQ(CheckSignatureDatabase(context_.files, nullptr), 0);
  EXPECT_EQ(CheckSignatureDatabase(context_.files, "C:\\KV\\MISSING.DAT"), 40);
  EXPECT_EQ(LoadSignatureDatabaseFrom(context_.files, "C:\\KV\\MISSING.DAT", context_.signatures), 0);
  ExpectUnloaded();
}

// The checksum counts the 60 stored (scrambled) pattern bytes of a record,
// including those beyond the pattern lengths and the chain count.
TEST_F(SignatureDbTest, ChecksumIsOverTheStoredPatternBytes) {
  SigRecord record = SigRecord::Simple("A", 0x400, {0x10});
  record.elements[0].bytes[14] = 0x77;  // beyond the length
  record.elements[2] = SigElement::Of(0x800, {0x99, 0x98});  // not chained
  SigDbBuilder builder;
  builder.Key(0xA5).Add(record);
  std::vector<uint8_t> file = builder.Build();
  std::array<uint8_t, 232> stored = builder.Stored(record);
  uint32_t storedSum = 0, plainSum = 0;
  std::array<uint8_t, 232> plain = record.Plain();
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 15; ++k) {
      storedSum += stored[30 + 21 * j + k];
      plainSum += plain[30 + 21 * j + k];
    }
  ASSERT_NE(storedSum, plainSum);
  uint32_t header;
  std::memcpy(&header, file.data(), 4);
  EXPECT_EQ(header, storedSum);
  EXPECT_EQ(CheckSignatureDatabase(context_.files, Put(file)), 1);
  std::memcpy(file.data(), &plainSum, 4);
  EXPECT_EQ(CheckSignatureDatabase(context_.files, Put(file)), 41);
}

// Each unscrambling rule: the table entry must equal the record's plain
// first 124 bytes (name byte 23 forced to 0), whatever was scrambled.
TEST_F(SignatureDbTest, UnscramblesByTheRules) {
  auto base = [] {
    SigRecord r;
    r.name = "Kelvorn.Rule";
    for (int j = 0; j < 4; ++j) r.elements[j] = SigElement::Of(0x400 + 0x10 * j, {uint8_t(0x11 * (j + 1)), 0x20, 0x30, 0x40});
    for (int j = 0; j < 4; ++j)
      for (int k = 4; k < 15; ++k) r.elements[j].bytes[k] = uint8_t(0x80 + 16 * j + k);  // beyond the length
    r.elements[3].offset = 0;
    for (int i = 0; i < 12; ++i) r.text[i] = uint8_t('A' + i);
    return r;
  };
  struct Row {
    const char* name;
    uint16_t chainCount;
    uint32_t fallbackOffset;
    uint16_t textFlag;
    bool element3StoredPlain;  // the rules leave element 3's bytes as they are in the file
  } rows[] = {
      {"chain 0: element 0 only", 0, 0, 0, true},
      {"chain 0 with fallback", 0, 0x2000, 0, false},
      {"chain 1", 1, 0, 0, true},
      {"chain 2", 2, 0, 0, true},
      {"chain 3", 3, 0, 0, false},
      {"chain 3 with fallback: scrambled twice", 3, 0x2000, 0, true},
      {"text field scrambled", 0, 0, 1, true},
      {"text flag 2 is not 1", 0, 0, 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SigRecord record = base();
    record.chainCount = row.chainCount;
    record.textFlag = row.textFlag;
    record.elements[3].offset = row.fallbackOffset;  // 0: no fallback (a chained element 3 may sit at 0)
    SigDbBuilder builder;
    builder.Key(0x5A).Add(record);
    std::array<uint8_t, 232> stored = builder.Stored(record);
    std::array<uint8_t, 232> plain = record.Plain();
    EXPECT_EQ(std::memcmp(stored.data() + 93, plain.data() + 93, 15) == 0, row.element3StoredPlain);
    ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(builder.Build()), context_.signatures), 1);
    std::array<uint8_t, 124> expected{};
    std::memcpy(expected.data(), plain.data(), 124);
    expected[23] = 0;
    EXPECT_EQ(Entry(0), expected);
    FreeSignatureTable(context_.signatures);
  }
}

TEST_F(SignatureDbTest, NameOfTwentyBytesIsCutToNineteen) {
  SigRecord record = SigRecord::Simple("ABCDEFGHIJKLMNOPQRST", 0x400, {1});
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(SigDbBuilder().Add(record).Build()), context_.signatures), 1);
  EXPECT_EQ(std::string(context_.signatures.entries[0].name), "ABCDEFGHIJKLMNOPQRS");
}

TEST_F(SignatureDbTest, RecordNumberIsTheWormId) {
  SigRecord a = SigRecord::Simple("Kelvorn.Test.A", 0x400, {1});
  SigRecord b = SigRecord::Simple("Kelvorn.Test.B", 0x400, {2});
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(SigDbBuilder().Add(a).Add(b).Build()), context_.signatures), 1);
  EXPECT_EQ(std::string(context_.signatures.entries[0].name), "Kelvorn.Test.A");
  EXPECT_EQ(std::string(context_.signatures.entries[1].name), "Kelvorn.Test.B");
  FreeSignatureTable(context_.signatures);
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(SigDbBuilder().Add(b).Add(a).Build()), context_.signatures), 1);
  EXPECT_EQ(std::string(context_.signatures.entries[0].name), "Kelvorn.Test.B");
  EXPECT_EQ(context_.signatures.entries[0].elements[0].bytes[0], 2);
  EXPECT_EQ(context_.signatures.header.recordCount, 2);
}

// The matcher's key index belongs to the table it was built for: a new table
// of the same size (likely where the old one was) is matched by its own keys.
TEST_F(SignatureDbTest, MatcherFollowsEveryNewTable) {
  std::string file(0x500, '\0');
  file[0x400] = 7;
  file[0x200] = 9;
  image_.file("C:\\sample.bin", file);
  SigRecord at400 = SigRecord::Simple("Kelvorn.Test.At400", 0x400, {7});
  SigRecord at200 = SigRecord::Simple("Kelvorn.Test.At200", 0x200, {9});
  SigRecord other = SigRecord::Simple("Kelvorn.Test.Other", 0x300, {1});
  WormScanObject object{};
  object.fileHandle = context_.files->open("C:\\sample.bin", kOpenReadOnly, 0);
  ASSERT_NE(object.fileHandle, -1);
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(SigDbBuilder().Add(other).Add(at400).Build()), context_.signatures), 1);
  EXPECT_EQ(kv::scan::MatchSignature(context_, &object, 0x400), 1);
  EXPECT_EQ(kv::scan::MatchSignature(context_, &object, 0x200), -1);
  FreeSignatureTable(context_.signatures);
  EXPECT_EQ(kv::scan::MatchSignature(context_, &object, 0x400), -1);
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(SigDbBuilder().Add(at200).Add(other).Build()), context_.signatures), 1);
  EXPECT_EQ(kv::scan::MatchSignature(context_, &object, 0x400), -1);
  EXPECT_EQ(kv::scan::MatchSignature(context_, &object, 0x200), 0);
  context_.files->close(object.fileHandle);
}

// Values the record layout cannot hold make the file unusable, so the
// matcher never reads beyond an element or a 15-byte pattern.
TEST_F(SignatureDbTest, RefusesRecordsThatBreakTheLayout) {
  struct Row {
    const char* name;
    std::function<void(SigRecord&)> edit;
    int32_t loaded;
  } rows[] = {
      {"chain count 4", [](SigRecord& r) { r.chainCount = 4; }, 0},
      {"chain count 0xFFFF", [](SigRecord& r) { r.chainCount = 0xFFFF; }, 0},
      {"primary length 0", [](SigRecord& r) { r.elements[0].length = 0; }, 0},
      {"primary length 16", [](SigRecord& r) { r.elements[0].length = 16; }, 0},
      {"chained length 0", [](SigRecord& r) { r.chainCount = 1; r.elements[1].length = 0; }, 0},
      {"chained length 300", [](SigRecord& r) { r.chainCount = 2; r.elements[1] = SigElement::Of(1, {1}); r.elements[2].length = 300; }, 0},
      {"fallback length 16", [](SigRecord& r) { r.elements[3] = SigElement::Of(0x800, {1}); r.elements[3].length = 16; }, 0},
      {"unused element with length 99", [](SigRecord& r) { r.elements[2].length = 99; }, 1},
      {"primary length 15", [](SigRecord& r) { r.elements[0].length = 15; }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SigRecord bad = SigRecord::Simple("Bad", 0x400, {1});
    row.edit(bad);
    std::vector<uint8_t> file = SigDbBuilder().Add(SigRecord::Simple("Good", 0x400, {1})).Add(bad).Build();
    EXPECT_EQ(CheckSignatureDatabase(context_.files, Put(file)), 1);  // the checksum itself is right
    EXPECT_EQ(LoadSignatureDatabaseFrom(context_.files, kDatabasePath, context_.signatures), row.loaded);
    if (row.loaded == 0) ExpectUnloaded();
    FreeSignatureTable(context_.signatures);
  }
}

TEST_F(SignatureDbTest, EmptyDatabaseLoadsWithNoRecords) {
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(SigDbBuilder().Key(0x11).Build()), context_.signatures), 1);
  EXPECT_NE(context_.signatures.entries, nullptr);
  EXPECT_EQ(context_.signatures.header.recordCount, 0);
  EXPECT_EQ(context_.signatures.header.keyByte, 0x11);
}

TEST_F(SignatureDbTest, FreeZeroesTheHeaderAndIsANoOpWithoutTable) {
  ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(TwoRecords()), context_.signatures), 1);
  EXPECT_EQ(context_.signatures.header.recordCount, 2);
  FreeSignatureTable(context_.signatures);
  ExpectUnloaded();
  context_.signatures.header.recordCount = 9;  // a header without a table is left alone
  FreeSignatureTable(context_.signatures);
  EXPECT_EQ(context_.signatures.header.recordCount, 9);
  context_.signatures.header = {};
}

}  // namespace
}  // namespace kv::test
