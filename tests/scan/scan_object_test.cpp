// The scan object through its record: creation, the slots' null arguments,
// handles, reports and the information record.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/scan_object.h"
#include "scan_fixture.h"

namespace kv::test {
namespace {

// The tests place these bytes at the entry point, file offset 0x400, so byte n of the list lies at
// 0x400 + n; the signatures below are chosen to fit or miss them.
const std::vector<uint8_t> kEntry = {0x60, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D};

// A scan object from the export, deleted at the end of the test.
class ScanObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.ready());
    // The tests mostly call the slot functions directly with engine_'s context, because the slots
    // stored in the object take no context argument.
    ASSERT_EQ(CreateWormScanObject(&object_, 0), 1);
  }
  void TearDown() override {
    // Still null when SetUp stopped before or in the creation; TearDown runs in that case too.
    if (object_ != nullptr) {
      EXPECT_EQ(DeleteWormScanObject(object_), 1);
    }
  }

  // The default handle -1 means that the host has opened nothing, so a scan has to open the path
  // itself. The host context also serves as the fifth argument, which only must not be null here.
  int32_t SetFile(const char* path, int32_t handle = -1) {
    return object_->setFile(object_, handle, path, &context_, &context_, 0, nullptr);
  }

  EngineFiles engine_;
  WormScanObject* object_ = nullptr;
  HostContextRecord context_{};
  TestReporter reporter_;
};

TEST(ScanObjectExports, CreateAndDelete) {
  // Null arguments are answered with 0 instead of being followed.
  EXPECT_EQ(CreateWormScanObject(nullptr, 0), 0);
  EXPECT_EQ(DeleteWormScanObject(nullptr), 0);
  WormScanObject* object = nullptr;
  ASSERT_EQ(CreateWormScanObject(&object, 77), 1);
  ASSERT_NE(object, nullptr);
  EXPECT_NE(object->noOp, nullptr);
  EXPECT_NE(object->clean, nullptr);
  EXPECT_NE(object->scan, nullptr);
  EXPECT_NE(object->setFile, nullptr);
  EXPECT_NE(object->info, nullptr);
  // A new object belongs to no file yet: both handles are -1, the path is empty and there is no
  // host context.
  EXPECT_EQ(object->fileHandle, -1);
  EXPECT_EQ(object->hostHandle, -1);
  EXPECT_EQ(object->path[0], '\0');
  EXPECT_EQ(object->hostContext, nullptr);
  EXPECT_EQ(object->noOp(object), KV_STATUS_DONE);
  EXPECT_EQ(DeleteWormScanObject(object), 1);
}

TEST_F(ScanObjectTest, SetFileRefusesMissingArgumentsAndChangesNothing) {
  // Gives the object a known state, against which each refused call below is compared.
  ASSERT_EQ(SetFile("C:\\first.exe", 5), KV_STATUS_DONE);
  // 3 characters of "C:\" and 1,021 more make 1,024, one too many for the path with its
  // terminator.
  const std::string tooLong = "C:\\" + std::string(1021, 'a');  // 1,024 characters
  struct Row {
    const char* name;
    const char* path;
    HostContextRecord* context;
    void* fifth;
  } rows[] = {
      {"null path", nullptr, &context_, &context_},
      {"null host context", "C:\\second.exe", nullptr, &context_},
      {"null fifth pointer", "C:\\second.exe", &context_, nullptr},
      {"path longer than 1,023 characters", tooLong.c_str(), &context_, &context_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Handle 9 differs from the stored 5, so a call that stored the handle before it checked the
    // other arguments would show.
    EXPECT_EQ(object_->setFile(object_, 9, row.path, row.context, row.fifth, 0, nullptr), KV_STATUS_NULL_ARGUMENT);
    EXPECT_STREQ(object_->path, "C:\\first.exe");
    EXPECT_EQ(object_->fileHandle, 5);
    EXPECT_EQ(object_->hostHandle, 5);
  }
  const std::string longest = "C:\\" + std::string(1020, 'b');  // 1,023 characters fit
  EXPECT_EQ(SetFile(longest.c_str()), KV_STATUS_DONE);
  EXPECT_EQ(std::string(object_->path), longest);
  EXPECT_EQ(object_->fileHandle, -1);
  EXPECT_EQ(object_->hostHandle, -1);
  EXPECT_EQ(object_->hostContext, &context_);
}

TEST_F(ScanObjectTest, ScanRefusesNullArgumentsAndUnopenableFiles) {
  // Succeeds although the file does not exist: setFile only stores the path, and the file is
  // opened by the scan.
  ASSERT_EQ(SetFile("C:\\missing.exe"), KV_STATUS_DONE);
  EXPECT_EQ(kv::scan::ScanSlot(engine_.context(), object_, nullptr, reporter_.get(), 0), KV_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(kv::scan::ScanSlot(engine_.context(), object_, "missing.exe", nullptr, 0), KV_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(kv::scan::ScanSlot(engine_.context(), object_, "missing.exe", reporter_.get(), 0), KV_STATUS_OPEN_FAILED);
  // A failed scan leaves the path and the host context as setFile stored them, and reports
  // nothing.
  EXPECT_STREQ(object_->path, "C:\\missing.exe");
  EXPECT_EQ(object_->hostContext, &context_);
  EXPECT_EQ(object_->fileHandle, -1);
  EXPECT_TRUE(reporter_.reports.empty());
}

TEST_F(ScanObjectTest, DetectionIsReportedAndTheEngineHandleClosed) {
  // Both signatures look at 0x400, but only the second fits the bytes there. Its place in the
  // table, 1, is the WormId expected below.
  InstalledTable table(engine_.context(), {Signature("Other", 0x400, {0x90}), Signature("Kelvorn.Sample", 0x400, {0x60, 0xE8})});
  // The file is written but not opened, so the scan must open it, and must have dropped its own
  // handle again afterwards (fileHandle -1).
  engine_.image().file("C:\\worm.exe", [] {
    std::vector<uint8_t> bytes = ProgramWithEntryBytes(kEntry);
    return std::string(bytes.begin(), bytes.end());
  }());
  ASSERT_EQ(SetFile("C:\\worm.exe"), KV_STATUS_DONE);
  const std::string display(3000, 'd');  // longer than the report's field
  EXPECT_EQ(kv::scan::ScanSlot(engine_.context(), object_, display.c_str(), reporter_.get(), 0), KV_STATUS_DETECTED);
  EXPECT_EQ(object_->fileHandle, -1);
  ASSERT_EQ(reporter_.reports.size(), 1u);
  const DetectionReport& report = reporter_.reports[0];
  EXPECT_EQ(uint16_t{report.wormId}, 1);
  EXPECT_EQ(uint16_t{report.detectionType}, KV_DETECTION_TYPE_WORM);
  EXPECT_STREQ(report.wormName, "Kelvorn.Sample");
  // Compared over the full width of the field: 2,042 characters fill it and leave no terminator,
  // so it must not be read as a C string.
  EXPECT_EQ(std::string(report.displayName, sizeof report.displayName), std::string(2042, 'd'));
  const auto* raw = reinterpret_cast<const uint8_t*>(&report);
  // The raw bytes show that nothing undefined reaches the host: bytes 4 to 19, the rest of the
  // name field from 20 to 275, and what follows the display name (276 + 2,042 = 2,318) are zero.
  for (size_t i = 4; i < 20; ++i) EXPECT_EQ(raw[i], 0) << i;
  for (size_t i = 2318; i < sizeof report; ++i) ASSERT_EQ(raw[i], 0) << i;
  for (size_t i = 20 + std::strlen(report.wormName); i < 276; ++i) ASSERT_EQ(raw[i], 0) << i;

  // The engine opened the file, so the info slot finds no executable.
  DetectionInfo info;
  kv::scan::InfoSlot(engine_.context(), object_, reporter_.get(), &info);
  EXPECT_EQ(info.fileTypeLetter, 'E');
  EXPECT_EQ(int32_t{info.wormId}, 1);
}

TEST_F(ScanObjectTest, NoMatchGivesNoReport) {
  // The byte 0x60 does occur in the file at 0x400, but the signature asks for it at 0x200, so a
  // match at another place must not count.
  InstalledTable table(engine_.context(), {Signature("Elsewhere", 0x200, {0x60})});
  const int32_t handle = engine_.Open("C:\\clean.exe", ProgramWithEntryBytes(kEntry));
  ASSERT_EQ(SetFile("C:\\clean.exe", handle), KV_STATUS_DONE);
  EXPECT_EQ(kv::scan::ScanSlot(engine_.context(), object_, "clean.exe", reporter_.get(), 0), KV_STATUS_CLEAN_FILE);
  EXPECT_TRUE(reporter_.reports.empty());
  // The host's handle stays stored, in contrast to one the engine opened itself.
  EXPECT_EQ(object_->fileHandle, handle);
}

TEST_F(ScanObjectTest, HostHandleStaysOpenWhereTheMatcherLeftIt) {
  kv::sigdb::WormSignature signature = Signature("Kelvorn.Sample", 0x400, {0x60, 0xE8});
  // Bytes 5 and 6 of kEntry, so this second element matches at 0x405.
  signature.elements[1] = Element(0x405, {0x00, 0x5D});
  // Counts only the elements after element 0, so 1 makes the scan check two elements.
  signature.chainCount = 1;
  InstalledTable table(engine_.context(), {signature});
  const int32_t handle = engine_.Open("C:\\worm.exe", ProgramWithEntryBytes(kEntry));
  ASSERT_EQ(SetFile("C:\\worm.exe", handle), KV_STATUS_DONE);
  EXPECT_EQ(kv::scan::ScanSlot(engine_.context(), object_, "worm.exe", reporter_.get(), 0), KV_STATUS_DETECTED);
  EXPECT_EQ(object_->fileHandle, handle);
  EXPECT_EQ(object_->hostHandle, handle);
  // The last read was the two bytes of the chained element: 0x405 + 2 = 0x407.
  EXPECT_EQ(engine_.files()->tell(handle), 0x407);
  // Still open and readable: the engine never closes a host handle.
  EXPECT_EQ(engine_.files()->seek(handle, 0, kSeekSet), 0);
  char mz[2];
  EXPECT_EQ(engine_.files()->read(handle, mz, 2), 2);
}

TEST_F(ScanObjectTest, InfoLettersFollowTheFileKindWithAHostHandle) {
  struct Row {
    const char* name;
    bool pe32Plus;
    bool library;
    uint16_t subsystem;
    // 64-bit has its own letters for programs and libraries, although ClassifyFile gives one kind
    // for both.
    char letter;
  } rows[] = {
      {"32-bit program", false, false, kSubsystemWindowsGui, 'E'},
      {"64-bit program", true, false, kSubsystemWindowsGui, 'X'},
      {"64-bit library", true, true, kSubsystemWindowsGui, 'L'},
      {"32-bit library", false, true, kSubsystemWindowsGui, 'D'},
      {"native image", false, false, kSubsystemNative, 'N'},
  };
  // 0xFFFE is no usable index but shows how the number is carried over: as a signed 16-bit value
  // it is -2.
  reporter_.SetCurrent(0xFFFE, 14);
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeLayout layout = SimpleProgram();
    layout.pe32Plus = row.pe32Plus;
    layout.library = row.library;
    layout.subsystem = row.subsystem;
    const std::string path = "C:\\kind" + std::to_string(index++) + ".bin";
    const int32_t handle = engine_.Open(path, BuildPe(layout));
    ASSERT_EQ(SetFile(path.c_str(), handle), KV_STATUS_DONE);
    DetectionInfo info;
    // Starts with other content, so the fields checked below must have been written by the slot.
    std::memset(&info, 0x55, sizeof info);
    kv::scan::InfoSlot(engine_.context(), object_, reporter_.get(), &info);
    EXPECT_EQ(info.fileTypeLetter, row.letter);
    EXPECT_STREQ(info.path, path.c_str());
    EXPECT_EQ(int32_t{info.wormId}, -2);  // widened from 16 bits with its sign
    EXPECT_EQ(uint16_t{info.detectionType}, 14);
    // Nine bytes, so the terminating zero of the tag is compared too.
    EXPECT_EQ(std::memcmp(info.tag, "WORMSCAN", 9), 0);
  }
  const int32_t text = engine_.Open("C:\\notes.txt", std::string("just text"));
  ASSERT_EQ(SetFile("C:\\notes.txt", text), KV_STATUS_DONE);
  DetectionInfo info;
  kv::scan::InfoSlot(engine_.context(), object_, reporter_.get(), &info);
  // A file that is no executable gets the letter of a 32-bit program, as there is no letter for an
  // unknown kind.
  EXPECT_EQ(info.fileTypeLetter, 'E');
}

TEST_F(ScanObjectTest, InfoWithoutReportOrArguments) {
  ASSERT_EQ(SetFile("C:\\a.exe"), KV_STATUS_DONE);
  DetectionInfo info;
  std::memset(&info, 0x55, sizeof info);
  // Without a reporter the slot returns before it writes anything, so the 0x55 fill survives.
  kv::scan::InfoSlot(engine_.context(), object_, nullptr, &info);
  EXPECT_EQ(static_cast<uint8_t>(info.path[0]), 0x55);  // untouched
  kv::scan::InfoSlot(engine_.context(), object_, reporter_.get(), nullptr);
  kv::scan::InfoSlot(engine_.context(), object_, reporter_.get(), &info);  // the reporter has no current report
  // With a reporter but no current report, the record is still filled in: the path is there, and
  // WormId -1 with type 0 says that there is no detection.
  EXPECT_EQ(int32_t{info.wormId}, -1);
  EXPECT_EQ(uint16_t{info.detectionType}, 0);
  EXPECT_EQ(info.fileTypeLetter, 'E');
  EXPECT_STREQ(info.path, "C:\\a.exe");
}

TEST_F(ScanObjectTest, CleanRefusesReportsItCannotTrustAndTouchesNothing) {
  // Two records, so 0 and 1 are the WormIds that exist in this table.
  InstalledTable table(engine_.context(), {Signature("A", 0x400, {0x60}), Signature("B", 0x400, {0x61})});
  engine_.image().file("C:\\worm.exe", std::string("MZ worm"));
  ASSERT_EQ(SetFile("C:\\worm.exe"), KV_STATUS_DONE);
  EXPECT_EQ(kv::scan::CleanSlot(engine_.context(), object_, nullptr, 0), KV_CLEAN_NOTHING);
  EXPECT_EQ(kv::scan::CleanSlot(engine_.context(), object_, reporter_.get(), 0), KV_CLEAN_NOTHING);  // no current report
  reporter_.SetCurrent(1, 13);
  EXPECT_EQ(kv::scan::CleanSlot(engine_.context(), object_, reporter_.get(), 0), KV_CLEAN_NOTHING);  // another detection type
  reporter_.SetCurrent(2, 14);
  EXPECT_EQ(kv::scan::CleanSlot(engine_.context(), object_, reporter_.get(), 0), KV_CLEAN_NOTHING);  // WormId == record count
  // Read as a signed 16-bit number this is -1, so a check against the record count alone would not
  // be enough under signed comparison.
  reporter_.SetCurrent(0xFFFF, 14);
  EXPECT_EQ(kv::scan::CleanSlot(engine_.context(), object_, reporter_.get(), 0), KV_CLEAN_NOTHING);  // negative WormId
  // After the refused calls the file must still hold its original bytes; only the accepted report
  // below removes it.
  EXPECT_EQ(engine_.image().read("C:\\worm.exe"), "MZ worm");
  // A trusted report in file-only clean: the default removal is full clean
  // only (1998), and the slot's own removal follows.
  reporter_.SetCurrent(1, 14);
  EXPECT_EQ(kv::scan::CleanSlot(engine_.context(), object_, reporter_.get(), KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_REMOVED_GONE);
  EXPECT_FALSE(engine_.image().exists("C:\\worm.exe"));
}

TEST(ScanObjectExports, ScanWithoutInitialisedEngineCannotOpen) {
  WormScanObject* object = nullptr;
  ASSERT_EQ(CreateWormScanObject(&object, 0), 1);
  HostContextRecord context{};
  TestReporter reporter;
  ASSERT_EQ(object->setFile(object, -1, "C:\\a.exe", &context, &context, 0, nullptr), KV_STATUS_DONE);
  // The object's own slot is called here, not ScanSlot with a test context, so no file access
  // object has been set up and the open fails.
  EXPECT_EQ(object->scan(object, "a.exe", reporter.get(), 0), KV_STATUS_OPEN_FAILED);
  DetectionInfo info;
  object->info(object, reporter.get(), &info);
  // The info slot still answers without an engine, with the letter it uses when no file can be
  // looked at.
  EXPECT_EQ(info.fileTypeLetter, 'E');
  EXPECT_EQ(DeleteWormScanObject(object), 1);
}

}  // namespace
}  // namespace kv::test
