// The signature database loader: integrity test, unscrambling, bounds and
// record order, through the real file access library over a test image.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "engine/context.h"
#include "engine_harness.h"
#include "fixtures/memory_files.h"
#include "image/modules.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/sigdb_format.h"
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

// A record whose 60 pattern bytes are all 0xFF as stored, with non-zero
// bytes in every field around them: the largest part of the checksum one
// record can have.
SigRecord FullPatternRecord() {
  SigRecord record;
  record.name = "Kelvorn.Test.Full";
  for (uint32_t j = 0; j < 4; ++j) {
    record.elements[j].offset = 0xFFFFFF00u + j;
    record.elements[j].length = 15;
    record.elements[j].bytes.fill(0xFF);
  }
  record.chainCount = 3;
  record.textFlag = 1;
  return record;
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
      {"every pattern byte 0xFF", SigDbBuilder().Key(0).Add(FullPatternRecord()).Add(FullPatternRecord()).Build(), 1},
      {"every pattern byte 0xFF, checksum off by one", SigDbBuilder().Key(0).Add(FullPatternRecord()).ChecksumDelta(1).Build(), 41},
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

// count records, each with its own name and key; several share a key, and
// the keys differ in each of their four bytes.
SigDbBuilder ManyRecords(uint32_t count) {
  SigDbBuilder builder;
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t key = (n % 7 == 3) ? 0x400 : ((n * 2654435761u) ^ (n << 24)) & ~0xFu;
    builder.Add(SigRecord::Simple("Kelvorn.Test." + std::to_string(n), key, {uint8_t(n), uint8_t(n >> 8), 0x5C}));
  }
  return builder;
}

// The records are read many at a time: a count that fills blocks exactly or
// not, a file ending in a later block, a checksum that only the last block
// breaks.
TEST_F(SignatureDbTest, LoadsRecordsReadInBlocks) {
  struct Row {
    const char* name;
    uint32_t count;
    size_t cutTo;  // 0: whole file
    int32_t checksumDelta;
    int32_t result;
  } rows[] = {
      {"one record", 1, 0, 0, 1},
      {"127 records", 127, 0, 0, 1},
      {"128 records", 128, 0, 0, 1},
      {"129 records", 129, 0, 0, 1},
      {"300 records", 300, 0, 0, 1},
      {"300 records, file ends inside record 200", 300, 7 + 232 * 200 + 100, 0, 0},
      {"300 records, file ends after record 255", 300, 7 + 232 * 256, 0, 0},
      {"300 records, file ends one byte short", 300, 7 + 232 * 300 - 1, 0, 0},
      {"300 records, checksum off by one", 300, 0, 1, 41},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SigDbBuilder builder = ManyRecords(row.count);
    builder.ChecksumDelta(row.checksumDelta);
    if (row.cutTo != 0) builder.CutTo(row.cutTo);
    EXPECT_EQ(CheckSignatureDatabase(context_.files, Put(builder.Build())), row.result);
    const int32_t loaded = LoadSignatureDatabaseFrom(context_.files, kDatabasePath, context_.signatures);
    EXPECT_EQ(loaded, row.result == 1 ? 1 : 0);
    if (loaded != 1) {
      ExpectUnloaded();
      continue;
    }
    ASSERT_EQ(context_.signatures.header.recordCount, row.count);
    for (uint32_t n = 0; n < row.count; ++n) {
      const SigRecord& record = builder.records()[n];
      EXPECT_EQ(std::string(context_.signatures.entries[n].name), record.name) << n;
      EXPECT_EQ(context_.signatures.entries[n].elements[0].fileOffset, record.elements[0].offset) << n;
      EXPECT_EQ(std::memcmp(context_.signatures.entries[n].elements[0].bytes, record.elements[0].bytes.data(), 15), 0)
          << n;
    }
    FreeSignatureTable(context_.signatures);
  }
}

// The key index lists every record once, by key and then by record number,
// whatever bytes of the keys differ.
TEST_F(SignatureDbTest, KeyIndexIsOrderedByKeyThenRecord) {
  for (uint32_t count : {1u, 2u, 300u}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(LoadSignatureDatabaseFrom(context_.files, Put(ManyRecords(count).Build()), context_.signatures), 1);
    const kv::engine::KeyEntry* index = context_.signatures.keyIndex;
    ASSERT_NE(index, nullptr);
    std::vector<bool> seen(count, false);
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t record = index[i].record;
      ASSERT_TRUE(record >= 0 && record < static_cast<int32_t>(count));
      EXPECT_FALSE(seen[record]);
      seen[record] = true;
      EXPECT_EQ(index[i].key, context_.signatures.entries[record].elements[0].fileOffset);
      if (i > 0) {
        const bool ordered = index[i - 1].key < index[i].key ||
                             (index[i - 1].key == index[i].key && index[i - 1].record < index[i].record);
        EXPECT_TRUE(ordered) << i;
      }
    }
    FreeSignatureTable(context_.signatures);
  }
}

// Replaces the database when it is opened the second time, after the
// integrity test and before the loading pass.
struct ChangeOnSecondOpen {
  static inline MemoryFiles* files = nullptr;
  static inline std::vector<uint8_t> replacement;
  static inline FwOpenProc realOpen = nullptr;
  static inline int opens = 0;
  static int32_t Open(const char* path, int32_t flags, int32_t permission) {
    if (++opens == 2) files->put(path, replacement);
    return realOpen(path, flags, permission);
  }
};

// Reads that stop inside a record, in either pass, change nothing; a file
// changed between the integrity test and the loading is refused.
TEST(SignatureDbReadsTest, ShortReadsAndAChangedFile) {
  const std::vector<uint8_t> intact = ManyRecords(300).Build();
  std::vector<uint8_t> changedPattern = intact;
  changedPattern[7 + 232 * 290 + 30] ^= 0x01;
  std::vector<uint8_t> cut(intact.begin(), intact.end() - 232);
  struct Row {
    const char* name;
    FileFaults faults;
    const std::vector<uint8_t>* replacement;  // null: the file stays as it is
    int32_t loaded;
  } rows[] = {
      {"integrity pass: first block read short", ShortReadAt(2, 1000), nullptr, 1},
      {"integrity pass: second block read short by one byte", ShortReadAt(3, 232 * 128 - 1), nullptr, 1},
      {"loading pass: a block read short", ShortReadAt(7, 500), nullptr, 1},
      {"loading pass: a read fails", FailReadAt(7), nullptr, 0},
      {"pattern byte changed after the integrity test", {}, &changedPattern, 0},
      {"file cut after the integrity test", {}, &cut, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryFiles memory;
    memory.put(kDatabasePath, intact);
    memory.faults() = row.faults;
    FileWrapObject files = *memory.object();
    if (row.replacement != nullptr) {
      ChangeOnSecondOpen::files = &memory;
      ChangeOnSecondOpen::replacement = *row.replacement;
      ChangeOnSecondOpen::realOpen = files.open;
      ChangeOnSecondOpen::opens = 0;
      files.open = ChangeOnSecondOpen::Open;
    }
    kv::engine::SignatureTable table{};
    EXPECT_EQ(LoadSignatureDatabaseFrom(&files, kDatabasePath, table), row.loaded);
    if (row.loaded == 1) {
      ASSERT_EQ(table.header.recordCount, 300);
      EXPECT_EQ(std::string(table.entries[299].name), "Kelvorn.Test.299");
      EXPECT_EQ(std::string(table.entries[128].name), "Kelvorn.Test.128");
    } else {
      EXPECT_EQ(table.entries, nullptr);
      EXPECT_EQ(table.header.recordCount, 0);
    }
    EXPECT_EQ(memory.openHandles(), 0);
    FreeSignatureTable(table);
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

// The real file access object with a change made to the database file just
// before the n-th read the loader asks of it.
struct ChangeAtRead {
  static inline FileWrapObject object{};
  static inline int32_t (*realRead)(int32_t, void*, int32_t) = nullptr;
  static inline int reads = 0;
  static inline int changeAt = 0;
  static inline std::function<void()> change;

  static int32_t Read(int32_t handle, void* buffer, int32_t count) {
    if (++reads == changeAt) change();
    return realRead(handle, buffer, count);
  }
  static const FileWrapObject* Over(const FileWrapObject* real, int at, std::function<void()> then) {
    object = *real;
    realRead = real->read;
    object.read = Read;
    reads = 0;
    changeAt = at;
    change = std::move(then);
    return &object;
  }
};

// A database chosen as a file is read where it lies, so it can change while
// the engine loads it. The integrity test reads the header and then 300
// records in three blocks (reads 1 to 4), the load the same again (reads 5
// to 8). Whatever changes when, the load refuses the file or holds a table
// that is exactly one version the checksum covers.
TEST_F(SignatureDbTest, AFileThatChangesWhileItLoadsIsRefusedOrLoadsWhole) {
  const SigDbBuilder first = ManyRecords(300);
  SigDbBuilder other;  // another database of the same size, its own checksum
  for (uint32_t n = 0; n < 300; ++n)
    other.Add(SigRecord::Simple("Kelvorn.Other." + std::to_string(n), 0x400 + 16 * n, {uint8_t(n), 0x77}));
  // The same header as the first: pattern bytes moved from the first block
  // to the last, or between two records of the last block.
  auto moved = [&](uint32_t a, uint32_t b) {
    SigDbBuilder builder;
    std::vector<SigRecord> records = first.records();
    std::swap(records[a].elements[0], records[b].elements[0]);
    for (const SigRecord& record : records) builder.Add(record);
    return builder;
  };
  const SigDbBuilder acrossBlocks = moved(0, 299);
  const SigDbBuilder inLastBlock = moved(298, 299);
  const std::vector<uint8_t> firstBytes = first.Build();
  ASSERT_EQ(std::memcmp(acrossBlocks.Build().data(), firstBytes.data(), 7), 0);
  ASSERT_EQ(std::memcmp(inLastBlock.Build().data(), firstBytes.data(), 7), 0);

  kv::test::TempDir folder;
  const std::string file = (folder.path() / "chosen.dat").string();
  // In place, as an editor that keeps the file or a copy over it would.
  auto rewrite = [&](const SigDbBuilder& builder) { return [&, bytes = builder.Build()] { ASSERT_TRUE(WriteBytes(file, bytes)); }; };
  auto cut = [&](off_t size) { return [&, size] { ASSERT_EQ(truncate(file.c_str(), size), 0); }; };
  struct Row {
    const char* name;
    int changeAt;
    std::function<void()> change;
    const SigDbBuilder* loads;  // null: refused
  } rows[] = {
      {"unchanged", 0, nullptr, &first},
      {"rewritten before the integrity test reads its records", 2, rewrite(other), nullptr},
      {"rewritten between the integrity test and the load", 5, rewrite(other), &other},
      {"rewritten once the load read its header", 6, rewrite(other), nullptr},
      {"records moved across blocks while the load reads them", 7, rewrite(acrossBlocks), nullptr},
      {"records moved inside the block the load reads last", 8, rewrite(inLastBlock), &inLastBlock},
      {"emptied before the first read", 1, cut(0), nullptr},
      {"cut to its header between the integrity test and the load", 5, cut(7), nullptr},
      {"cut inside a block while the load reads them", 7, cut(7 + 232 * 200), nullptr},
      {"grown while the load reads its records", 7, [&] {
         int fd = open(file.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       }, &first},
  };
  const std::string path = (kv::image::HostExecutablePath().parent_path() / "ferrunal.dat").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(WriteBytes(file, firstBytes));
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KvUseSignatureDatabaseFile(fd, nullptr, 0), 1);
    close(fd);
    const FileWrapObject* files = ChangeAtRead::Over(context_.files, row.changeAt, row.change);
    const int32_t loaded = LoadSignatureDatabaseFrom(files, path.c_str(), context_.signatures);
    EXPECT_GE(ChangeAtRead::reads, row.changeAt) << "the change was made";
    ASSERT_EQ(loaded, row.loads != nullptr ? 1 : 0);
    if (row.loads == nullptr) {
      ExpectUnloaded();
      continue;
    }
    const std::vector<uint8_t> expected = row.loads->Build();
    kv::sigdb::SignatureDbHeader header;
    ASSERT_EQ(kv::sigdb::DecodeSigdbHeader(expected.data(), expected.size(), &header), KV_SIGDB_OK);
    EXPECT_EQ(context_.signatures.header.checksum, header.checksum);
    ASSERT_EQ(context_.signatures.header.recordCount, header.recordCount);
    for (uint32_t n = 0; n < header.recordCount; ++n) {
      const kv::sigdb::WormSignature entry =
          kv::sigdb::DecodeSignature(expected.data() + kv::sigdb::RecordOffset(n), header.keyByte);
      EXPECT_EQ(std::memcmp(&context_.signatures.entries[n], &entry, sizeof entry), 0) << "record " << n;
    }
    FreeSignatureTable(context_.signatures);
  }
}

}  // namespace
}  // namespace kv::test
