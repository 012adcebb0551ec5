// Cleaning through the C ABI: a private copy of libkelvorn.so beside its
// companions and a signature database of 2,601 records, each asking its
// directives to delete C:\WINDOWS\system32\DROP.DLL. The host calls the scan
// object's clean slot for a report it made itself.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clean/dispatch.h"
#include "clean/dispatch_table.h"
#include "disinfect/disinfectors.h"
#include "fixtures/clean_slot_engine.h"
#include "fixtures/image_builder.h"
#include "fixtures/pe_builder.h"
#include "fixtures/registry_builder.h"
#include "kelvorn/companion/runtime.h"
#include "kelvorn/kelvorn.h"
#include "kelvorn/scan.h"
#include "rebuilt_host_samples.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// Runs cleans from start to finish on a small Windows image and then checks the result code
// against the files and registry values left behind. A test first calls Open, which writes the
// worm and the drop file and starts the engine; it then seeds whatever else its row needs and
// calls Clean with a WormId. The WormId picks the row of the action table, and the mode and host
// context choose between full and file-only clean. The drop file is the marker for directives: if
// it is gone, they ran. With 2,601 records the valid WormIds are 0 to 2600, so 2600 is the last
// one accepted.
constexpr int kRecordCount = kCleanSlotRecords;
constexpr const char* kWorm = "C:\\WINDOWS\\system32\\WORM.EXE";
constexpr const char* kDrop = kDropFile;
constexpr const char* kSessionManager = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kWininit = "C:\\WINDOWS\\wininit.ini";
constexpr const char* kRun = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kWinlogon = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kDebugger =
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe";
constexpr const char* kCatalog = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";

// Platform 1 with version 4.10 is Windows 98. Passed to Open as the edit, it moves boot-time
// deletions from the registry value to wininit.ini and switches off the steps that rows keep for
// NT.
void OlderFamily(kv::image::Profile& profile) {
  profile.platformId = 1;
  profile.majorVersion = 4;
  profile.minorVersion = 10;
}

// Open has to come before Clean. gtest builds a new fixture for each test, so files and the engine
// object start afresh, but within one test every clean sees what the previous one left. Tests that
// clean twice therefore put the worm back in between.
class CleanSlot : public ::testing::Test {
 protected:
  // The image with the worm file (the bytes given) and the drop file, opened,
  // and the engine initialised on it.
  void Open(const std::string& wormBytes = "MZworm", const std::function<void(kv::image::Profile&)>& edit = {},
            uint32_t wormAttributes = 0) {
    image.file(kWorm, wormBytes, wormAttributes).file(kDrop, "x");
    // A failed ASSERT leaves only Open, not the test that called it; initialised_ then stays false
    // and the test body carries on.
    ASSERT_TRUE(engine_.Start(image, edit));
    initialised_ = true;
  }

  // The slot's result for a report of wormId and type on the file at path.
  int32_t Clean(int32_t wormId, int32_t mode = 0, const char* path = kWorm, uint16_t type = 14,
                HostContextRecord context = {}) {
    return engine_.Clean(wormId, mode, path, type, context);
  }

  // The pending strings of the NT family, '|' between them.
  std::string Pending() { return RegistryBuilder().joinedStrings(kSessionManager, "PendingFileRenameOperations"); }

  ImageBuilder image;
  CleanSlotEngine engine_;
  // Lets a test that loops over both modes call Open on its first pass only and reuse the running
  // engine on the second.
  bool initialised_ = false;
};

// A complete PE file, for tests where it matters that the scanned file is a real program. The
// default bytes "MZworm" start like one but are only six bytes long.
std::string ProgramBytes() {
  const auto bytes = BuildPe(SimpleProgram());
  return std::string(bytes.begin(), bytes.end());
}

// ---- The slot's rules.

TEST_F(CleanSlot, RefusedReportsTouchNothing) {
  Open();
  // WormId 2600 with type 14 would take the default removal, so the type alone causes this
  // refusal.
  EXPECT_EQ(Clean(2600, 0, kWorm, 13), KV_CLEAN_NOTHING) << "another detection type";
  EXPECT_EQ(Clean(kRecordCount), KV_CLEAN_NOTHING) << "WormId equal to the record count";
  EXPECT_EQ(Clean(-1), KV_CLEAN_NOTHING) << "negative WormId";
  EXPECT_EQ(image.read(kWorm), "MZworm");
  EXPECT_TRUE(image.exists(kDrop)) << "no directives ran";
}

struct ModeCase {
  const char* name;
  int32_t mode;
  // Copied to the host context's fileOnlyClean. Only the value 1 selects file-only clean: the case
  // with 2 still expects a full clean.
  uint8_t fileOnlyByte;
  int32_t code;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class SlotModes : public CleanSlot, public ::testing::WithParamInterface<ModeCase> {};

// An unlisted WormId takes the default removal in full clean; in file-only
// clean it achieves nothing and the slot removes the file itself.
TEST_P(SlotModes, DefaultRemovalAndTheSlotsOwnRemoval) {
  const ModeCase& c = GetParam();
  Open();
  HostContextRecord context{};
  context.fileOnlyClean = c.fileOnlyByte;
  EXPECT_EQ(Clean(2600, c.mode, kWorm, 14, context), c.code);
  EXPECT_FALSE(image.exists(kWorm));
  // Both sides are booleans. KV_CLEAN_REMOVED_GONE means the slot removed the file itself, so the
  // drop file must still be there; with KV_CLEAN_REMOVED the directives must have deleted it.
  EXPECT_EQ(image.exists(kDrop), c.code == KV_CLEAN_REMOVED_GONE) << "directives run in full clean only";
}

// File-only clean can be asked for by the mode argument or by the context byte, and either is
// enough. The values 2019 and 2 check that both comparisons are exact: they give a full clean.
INSTANTIATE_TEST_SUITE_P(
    Slot, SlotModes,
    ::testing::Values(ModeCase{"full clean", 0, 0, KV_CLEAN_REMOVED},
                      ModeCase{"mode 2020", KV_CLEAN_MODE_FILE_ONLY, 0, KV_CLEAN_REMOVED_GONE},
                      ModeCase{"host context byte 1040", 0, 1, KV_CLEAN_REMOVED_GONE},
                      ModeCase{"byte 1040 other than 1", 0, 2, KV_CLEAN_REMOVED},
                      ModeCase{"another mode argument", 2019, 0, KV_CLEAN_REMOVED}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
      std::string name;
      // gtest allows only letters, digits and underscores in a test name, so "mode 2020" becomes
      // "mode_2020". The cast matters because isalnum is undefined for a negative char.
      for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Every disinfector row of the action table has its routine.
TEST(CleanSlotRows, EveryDisinfectorRowHasItsRoutine) {
  for (const kv::clean::ActionRow& row : kv::clean::ActionRows()) {
    // Worm-specific rows name a cleaner too, but they are not disinfector calls, so this lookup is
    // not asked about them.
    if (row.action != kv::clean::CleanAction::kDisinfectorCall) continue;
    EXPECT_NE(kv::disinfect::FindDisinfector(row.cleaner), nullptr) << row.first << ".." << row.last;
  }
}

// ---- The generic rows.

TEST_F(CleanSlot, DefaultRemovalOfAFileAlreadyGone) {
  Open();
  // GONE.EXE was never created. Default removal counts a missing file as removed and still runs
  // the directives, whereas a disinfector row on the same path returns KV_CLEAN_NOTHING.
  EXPECT_EQ(Clean(2600, 0, "C:\\WINDOWS\\system32\\GONE.EXE"), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image.exists(kDrop)) << "the directives ran";
}

TEST_F(CleanSlot, DefaultRemovalOfAReadOnlyFile) {
  Open();
  // Rewrites the worm with the read-only attribute. Default removal must get past it; the slot's
  // own removal does not, which the file-only pre-clean test relies on.
  image.file(kWorm, "MZworm", 0x1);
  EXPECT_EQ(Clean(0), KV_CLEAN_REMOVED) << "WormId 0 takes the default";
  EXPECT_FALSE(image.exists(kWorm));
}

// A folder where the scanned file was: nothing is lost, the clean says the
// removal did not finish.
TEST_F(CleanSlot, AFileThatBecameAFolderSurvives) {
  Open();
  fs::remove(image.hostPath(kWorm));
  image.directory(kWorm).file(std::string(kWorm) + "\\inside.txt", "keep");
  // One obstacle, two codes: default removal reports the unfinished deletion as pending, while in
  // file-only clean below the slot's own removal fails and nothing was achieved.
  EXPECT_EQ(Clean(2600), KV_CLEAN_PENDING);
  EXPECT_EQ(image.read(std::string(kWorm) + "\\inside.txt"), "keep");
  EXPECT_EQ(Clean(2600, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_NOTHING);
  EXPECT_EQ(image.read(std::string(kWorm) + "\\inside.txt"), "keep");
}

TEST_F(CleanSlot, BootTimeDeleteOnNt) {
  Open();
  EXPECT_EQ(Clean(1151), KV_CLEAN_PENDING);
  EXPECT_EQ(image.read(kWorm), "MZworm");
  EXPECT_TRUE(image.exists(kDrop)) << "no directives";
  // NT keeps pairs of source and target, and an empty target means delete at boot. The three bars
  // are the end of the source, the end of the empty target and the end of the list.
  EXPECT_EQ(Pending(), std::string("\\??\\") + kWorm + "|||");
  EXPECT_FALSE(image.exists(kWininit));
}

TEST_F(CleanSlot, BootTimeDeleteOnTheOlderFamily) {
  Open("MZworm", OlderFamily);
  EXPECT_EQ(Clean(1151), KV_CLEAN_PENDING);
  EXPECT_EQ(image.read(kWorm), "MZworm");
  // The older family has no pending value: a NUL= line in the [rename] section of wininit.ini
  // deletes the named file at the next start.
  EXPECT_EQ(image.read(kWininit), std::string("[rename]\r\nNUL=") + kWorm + "\r\n");
  EXPECT_EQ(Pending(), "");
}

TEST_F(CleanSlot, BootTimeDeleteIsFullCleanOnly) {
  Open();
  // 1998 from the dispatcher, then the slot's removal.
  EXPECT_EQ(Clean(1151, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_REMOVED_GONE);
  EXPECT_EQ(Pending(), "");
}

TEST_F(CleanSlot, StartupSweepKeepsTheFileAndClearsItsRunValue) {
  Open();
  RegistryBuilder reg;
  // Only the first value's data names the scanned file. The second is the control that must
  // survive the sweep.
  reg.sz(kRun, "worm", kWorm).sz(kRun, "keep", "C:\\WINDOWS\\notepad.exe");
  // KV_CLEAN_REMOVED does not promise that the file is gone: this row clears startup entries and
  // leaves the file in place.
  EXPECT_EQ(Clean(463), KV_CLEAN_REMOVED);
  EXPECT_EQ(image.read(kWorm), "MZworm");
  EXPECT_FALSE(reg.hasValue(kRun, "worm"));
  EXPECT_TRUE(reg.hasValue(kRun, "keep"));
  EXPECT_TRUE(image.exists(kDrop)) << "no directives";
}

TEST_F(CleanSlot, ZmxRestoreWithTheSavedHost) {
  Open();
  // The saved host has the worm's name with the extension ZMX. The row puts it back under the
  // worm's name, so the ZMX file must be gone afterwards.
  image.file("C:\\WINDOWS\\system32\\WORM.ZMX", "MZhost");
  EXPECT_EQ(Clean(1250), KV_CLEAN_CLEANED);
  EXPECT_EQ(image.read(kWorm), "MZhost");
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\WORM.ZMX"));
  EXPECT_FALSE(image.exists(kDrop));
}

TEST_F(CleanSlot, ZmxRestoreWithoutTheSavedHost) {
  Open();
  // With no ZMX file the row deletes the worm and still answers KV_CLEAN_CLEANED. NODOT below
  // repeats this for a name that has no extension to replace.
  EXPECT_EQ(Clean(1990), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image.exists(kWorm));
  image.file("C:\\WINDOWS\\NODOT", "MZworm");
  EXPECT_EQ(Clean(1991, 0, "C:\\WINDOWS\\NODOT"), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\NODOT"));
  // When the scanned file itself is missing the code changes to KV_CLEAN_REMOVED.
  EXPECT_EQ(Clean(1991, 0, "C:\\WINDOWS\\ABSENT.EXE"), KV_CLEAN_REMOVED);
}

// A catalog holding the "newdot" provider and lsp.dll.
void LspCatalog() {
  auto packed = [](const std::string& dll, uint32_t id, const std::u16string& protocol) {
    // An item is 888 bytes: 260 for the DLL path, then 628 of protocol data with the entry id at
    // 260 + 36 = 296 and the UTF-16 name at 260 + 116 = 376. The zero fill ends both strings,
    // since only their characters are copied.
    std::vector<uint8_t> data(260 + 628, 0);
    std::memcpy(data.data(), dll.data(), dll.size());
    std::memcpy(data.data() + 260 + 36, &id, 4);
    std::memcpy(data.data() + 260 + 116, protocol.data(), protocol.size() * 2);
    return data;
  };
  RegistryBuilder reg;
  const std::string entries = std::string(kCatalog) + "\\Catalog_Entries";
  reg.raw(entries + "\\000000000001", "PackedCatalogItem", 3, packed("C:\\WINDOWS\\system32\\mswsock.dll", 1001, u"MSAFD"));
  reg.raw(entries + "\\000000000002", "PackedCatalogItem", 3, packed("C:\\WINDOWS\\system32\\newdot.dll", 1002, u"NewDot Layer"));
  reg.raw(entries + "\\000000000003", "PackedCatalogItem", 3, packed("C:\\WINDOWS\\system32\\lsp.dll", 1003, u"Other"));
  // Has to match the three entries written above; the tests read it back as 2 when the removal
  // library took one out and as 3 when nothing touched the catalog.
  reg.dword(kCatalog, "Num_Catalog_Entries", 3);
  reg.sz(kRun, "New.net Startup", "rundll32 C:\\WINDOWS\\system32\\newdot.dll");
}

uint32_t CatalogCount() {
  RegistryBuilder reg;
  auto value = reg.value(kCatalog, "Num_Catalog_Entries");
  uint32_t count = 0;
  // A missing value or one of another size gives 0, which no test expects, so it shows up as a
  // failed comparison.
  if (value && value->data.size() == 4) std::memcpy(&count, value->data.data(), 4);
  return count;
}

TEST_F(CleanSlot, NewdotLspRemovalWithTheRemovalLibrary) {
  Open();
  LspCatalog();
  EXPECT_EQ(Clean(1936), KV_CLEAN_PENDING) << "even when the file went at once";
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_EQ(CatalogCount(), 2u);
  EXPECT_FALSE(RegistryBuilder().hasValue(kRun, "New.net Startup"));
  EXPECT_EQ(Pending(), "") << "nothing left to schedule";
}

TEST_F(CleanSlot, LspDllRemovalWithTheRemovalLibrary) {
  Open();
  LspCatalog();
  // Unlike the newdot row, this one reports the deletion as done when the file goes at once, and
  // pending only when it survives.
  EXPECT_EQ(Clean(2010), KV_CLEAN_REMOVED_GONE);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_EQ(CatalogCount(), 2u);
}

TEST_F(CleanSlot, LspRowsWithoutTheRemovalLibrary) {
  const fs::path library = CleanSlotEngine::Folder() / "libmoltrave2.so";
  const fs::path aside = CleanSlotEngine::Folder() / "moltrave2.aside";
  // Moved away before Open, so that the engine runs without finding the library under its name.
  // The folder is shared with the other tests, which is why the last line has to move it back.
  fs::rename(library, aside);
  Open();
  LspCatalog();
  EXPECT_EQ(Clean(1367), KV_CLEAN_PENDING);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_FALSE(RegistryBuilder().hasValue(kRun, "New.net Startup"));
  // The newdot row has just deleted the worm, so the second row needs a new one.
  image.file(kWorm, "MZworm");
  EXPECT_EQ(Clean(2010), KV_CLEAN_REMOVED_GONE);
  EXPECT_EQ(CatalogCount(), 3u) << "the catalog is the library's to change";
  fs::rename(aside, library);
}

TEST_F(CleanSlot, LspDllThatSurvivesIsScheduled) {
  Open();
  fs::remove(image.hostPath(kWorm));
  // A folder at the worm's path stands in for a file that cannot be deleted, which makes the row
  // fall back to deletion at boot.
  image.directory(kWorm);
  EXPECT_EQ(Clean(2010), KV_CLEAN_PENDING);
  EXPECT_EQ(Pending(), std::string("\\??\\") + kWorm + "|||");
}

// ---- Disinfectors.

// A worm of the header-offset family: its header names the host's start.
std::string ProbeWorm(bool withHost) {
  std::string worm(512, 'w');
  const int32_t host = 512;  // the end of the file when there is no host
  std::memcpy(worm.data() + 48, &host, 4);
  // With a host the file is 512 + 14 = 526 bytes and the header's 512 points at "MZhost program".
  // Without one, 512 is the file size, so nothing follows the worm.
  return withHost ? worm + "MZhost program" : worm;
}

TEST_F(CleanSlot, DisinfectorRepairsTheHostInBothModes) {
  for (int32_t mode : {0, KV_CLEAN_MODE_FILE_ONLY}) {
    SCOPED_TRACE(mode);
    if (!initialised_) Open(ProbeWorm(true));
    // The first pass leaves the cleaned host under the worm's name, so the infected bytes are
    // written again before the second mode.
    image.file(kWorm, ProbeWorm(true)).file(kDrop, "x");
    EXPECT_EQ(Clean(2025, mode), KV_CLEAN_CLEANED);
    EXPECT_EQ(image.read(kWorm), "MZhost program");
    EXPECT_TRUE(image.exists(kDrop)) << "no deletion, no directives";
  }
}

TEST_F(CleanSlot, DisinfectorDeletesAPureWormAfterItsDirectives) {
  Open(ProbeWorm(false));
  // KV_CLEAN_CLEANED covers this case too: with no host to restore, the disinfector deletes the
  // file and still counts it as cleaned.
  EXPECT_EQ(Clean(2025), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_FALSE(image.exists(kDrop));
  image.file(kWorm, ProbeWorm(false)).file(kDrop, "x");
  EXPECT_EQ(Clean(2025, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_TRUE(image.exists(kDrop)) << "file-only clean calls no directives";
}

TEST_F(CleanSlot, DisinfectorOnAFileThatVanishedAchievesNothing) {
  Open();
  // The open fails: 1998, and the slot's removal finds nothing either.
  EXPECT_EQ(Clean(2025, 0, "C:\\WINDOWS\\system32\\GONE.EXE"), KV_CLEAN_NOTHING);
  EXPECT_TRUE(image.exists(kDrop));
}

// The zero-run companion and the encrypted overlay: kvgen's sample of each
// WormId in C:\Apps, rebuilt under the infected file's name byte for byte.
class RebuiltHost : public CleanSlot, public ::testing::WithParamInterface<int32_t> {
 protected:
  std::string At(const std::string& name) { return "C:\\Apps\\" + name; }
  kv::kvgen::InfectedSample Sample() {
    const std::optional<kv::kvgen::InfectedSample> sample = kv::kvgen::InfectRebuiltHost(GetParam());
    EXPECT_TRUE(sample.has_value());
    // ASSERT cannot be used in a function that returns a value, so a missing sample is recorded as
    // a failure and an empty one is returned.
    return sample.value_or(kv::kvgen::InfectedSample{});
  }
  // Building the strings from iterator ranges keeps zero bytes, which a conversion from a C string
  // would cut at.
  void Put(const kv::kvgen::InfectedSample& sample) {
    image.file(At(sample.infectedName), std::string(sample.infected.begin(), sample.infected.end()));
    for (const auto& [name, bytes] : sample.companions) image.file(At(name), std::string(bytes.begin(), bytes.end()));
  }
};

TEST_P(RebuiltHost, TheHostComesBackInFullClean) {
  const kv::kvgen::InfectedSample sample = Sample();
  Open();
  Put(sample);
  EXPECT_EQ(Clean(GetParam(), 0, At(sample.infectedName).c_str()), KV_CLEAN_CLEANED);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries on a failure.
  EXPECT_TRUE(image.read(At(sample.restoredName)) == std::string(sample.restored.begin(), sample.restored.end()))
      << "the host, byte for byte";
  for (const std::string& name : sample.gone) EXPECT_FALSE(image.exists(At(name))) << name;
  // The encrypted overlay deletes its worm after the directives; the zero-run
  // row calls none.
  EXPECT_EQ(image.exists(kDrop), GetParam() == 108 || GetParam() == 2569);
}

// In file-only clean the zero-run row does nothing and the slot removes the
// worm itself, the companion untouched; the encrypted overlay decodes its
// host without the directives.
TEST_P(RebuiltHost, FileOnlyClean) {
  const kv::kvgen::InfectedSample sample = Sample();
  Open();
  Put(sample);
  // These two WormIds share the zero-run row, which is full clean only; 2584 and 2587 belong to
  // the encrypted overlay, whose row runs in both modes.
  const bool zeroRun = GetParam() == 108 || GetParam() == 2569;
  EXPECT_EQ(Clean(GetParam(), KV_CLEAN_MODE_FILE_ONLY, At(sample.infectedName).c_str()),
            zeroRun ? KV_CLEAN_REMOVED_GONE : KV_CLEAN_CLEANED);
  if (zeroRun) {
    EXPECT_FALSE(image.exists(At(sample.infectedName)));
    for (const auto& [name, bytes] : sample.companions)
      EXPECT_TRUE(image.read(At(name)) == std::string(bytes.begin(), bytes.end())) << name;
  } else {
    EXPECT_TRUE(image.read(At(sample.restoredName)) == std::string(sample.restored.begin(), sample.restored.end()));
  }
  EXPECT_TRUE(image.exists(kDrop));
}

// A file without a host beside it or inside: the encrypted overlay achieves
// nothing and the slot's own removal takes the file; the zero-run member has
// removed the worm before it found no companion, so 1998 stays.
TEST_P(RebuiltHost, AFileWithoutAHostGoes) {
  Open();
  const bool zeroRun = GetParam() == 108 || GetParam() == 2569;
  EXPECT_EQ(Clean(GetParam()), zeroRun ? KV_CLEAN_NOTHING : KV_CLEAN_REMOVED_GONE);
  EXPECT_FALSE(image.exists(kWorm));
}

INSTANTIATE_TEST_SUITE_P(Slot, RebuiltHost, ::testing::Values(108, 2569, 2584, 2587),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "WormId" + std::to_string(info.param);
                         });

// ---- Pre-clean repairs.

TEST_F(CleanSlot, PreCleanRepairsOfAProgramFile) {
  Open(ProgramBytes());
  RegistryBuilder reg;
  reg.sz(kWinlogon, "Userinit", std::string("C:\\WINDOWS\\system32\\userinit.exe,") + kWorm)
      .sz(kDebugger, "Debugger", "C:\\evil.exe");
  EXPECT_EQ(Clean(2600), KV_CLEAN_REMOVED);
  // Only the worm's path is cut from the list; the comma after userinit.exe stays.
  EXPECT_EQ(reg.text(kWinlogon, "Userinit"), "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_FALSE(reg.hasValue(kDebugger, "Debugger"));
}

TEST_F(CleanSlot, PreCleanRepairsOfAFileThatIsNoProgram) {
  Open();
  RegistryBuilder reg;
  const std::string userinit = std::string("C:\\WINDOWS\\system32\\userinit.exe,") + kWorm;
  reg.sz(kWinlogon, "Userinit", userinit).sz(kDebugger, "Debugger", "C:\\evil.exe");
  EXPECT_EQ(Clean(2600), KV_CLEAN_REMOVED);
  EXPECT_EQ(reg.text(kWinlogon, "Userinit"), userinit) << "only for a 32-bit program";
  EXPECT_FALSE(reg.hasValue(kDebugger, "Debugger"));
}

TEST_F(CleanSlot, PreCleanInFileOnlyCleanOnlyWhenTheHostAsks) {
  // Read-only: the disinfector cannot open it and the slot cannot remove it,
  // so only the pre-clean repairs can change anything.
  Open(ProgramBytes(), {}, kAttrReadOnly);
  RegistryBuilder reg;
  const std::string userinit = std::string("C:\\WINDOWS\\system32\\userinit.exe,") + kWorm;
  reg.sz(kWinlogon, "Userinit", userinit).sz(kDebugger, "Debugger", "C:\\evil.exe");
  HostContextRecord context{};
  // WormId 2083 has a disinfector that runs in both modes, so file-only clean does reach it. With
  // the default context the registry has to stay as it was.
  EXPECT_EQ(Clean(2083, KV_CLEAN_MODE_FILE_ONLY, kWorm, 14, context), KV_CLEAN_NOTHING);
  EXPECT_EQ(reg.text(kWinlogon, "Userinit"), userinit);
  EXPECT_TRUE(reg.hasValue(kDebugger, "Debugger"));
  context.cleanFlags = KV_HOST_CONTEXT_PRE_CLEAN_IN_FILE_ONLY;
  // The code is KV_CLEAN_NOTHING again although two registry values change this time: the result
  // speaks of the file, not of the pre-clean repairs.
  EXPECT_EQ(Clean(2083, KV_CLEAN_MODE_FILE_ONLY, kWorm, 14, context), KV_CLEAN_NOTHING);
  EXPECT_EQ(reg.text(kWinlogon, "Userinit"), "C:\\WINDOWS\\system32\\userinit.exe,");
  EXPECT_FALSE(reg.hasValue(kDebugger, "Debugger"));
}

// ---- Worm-specific rows: their registry and file steps.

TEST_F(CleanSlot, DirectivesByBareNameAndTheRegfileCommand) {
  Open();
  EXPECT_EQ(Clean(201), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_FALSE(image.exists(kDrop));
  EXPECT_EQ(RegistryBuilder().text("HKLM\\SOFTWARE\\Classes\\regfile\\shell\\Open\\Command", ""),
            "regedit.exe \"%1\"");
}

TEST_F(CleanSlot, TextFileCommandRunResetAndBootDeletionsOnNt) {
  Open();
  RegistryBuilder reg;
  reg.sz("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "run", kWorm);
  EXPECT_EQ(Clean(273), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_EQ(reg.text("HKLM\\SOFTWARE\\Classes\\txtfile\\shell\\open\\command", ""), "NOTEPAD.EXE %1");
  EXPECT_EQ(reg.text("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "run"), "");
  // Two pairs in one list: each source is followed by its empty target, and one more bar ends the
  // list. The test puts neither DLL in the image, so they are scheduled without having been seen
  // there.
  EXPECT_EQ(Pending(), "\\??\\C:\\WINDOWS\\SYSTEM32\\1.DLL||\\??\\C:\\WINDOWS\\SYSTEM32\\111.DLL|||");
}

TEST_F(CleanSlot, TextFileCommandWithoutNtSteps) {
  Open("MZworm", OlderFamily);
  RegistryBuilder reg;
  reg.sz("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "run", kWorm);
  // 524 shares its row with 273. On the older family the run value keeps the worm's path and no
  // wininit.ini appears, so both the reset and the boot deletions are NT steps.
  EXPECT_EQ(Clean(524), KV_CLEAN_REMOVED);
  EXPECT_EQ(reg.text("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "run"), kWorm);
  EXPECT_FALSE(image.exists(kWininit));
}

TEST_F(CleanSlot, CompanionFilesAndClassKeys) {
  Open();
  image.file("C:\\WINDOWS\\system32\\STR.VXD", "x").file("C:\\WINDOWS\\system32\\R.INI", "x")
      .file("C:\\WINDOWS\\system32\\OTHER.INI", "keep");
  RegistryBuilder reg;
  // CHATFILE gets a subkey, so its removal must take a whole tree. The txtfile key is the control.
  reg.key("HKLM\\SOFTWARE\\Classes\\CHATFILE\\shell").key("HKLM\\SOFTWARE\\Classes\\.CHAT").key("HKLM\\SOFTWARE\\Classes\\txtfile");
  EXPECT_EQ(Clean(351), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\STR.VXD"));
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\R.INI"));
  EXPECT_EQ(image.read("C:\\WINDOWS\\system32\\OTHER.INI"), "keep");
  EXPECT_FALSE(reg.hasKey("HKLM\\SOFTWARE\\Classes\\CHATFILE"));
  EXPECT_FALSE(reg.hasKey("HKLM\\SOFTWARE\\Classes\\.CHAT"));
  EXPECT_TRUE(reg.hasKey("HKLM\\SOFTWARE\\Classes\\txtfile"));
}

TEST_F(CleanSlot, AssociationSetsAndPolicyValues) {
  Open();
  RegistryBuilder reg;
  const std::string policy = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  reg.sz("HKLM\\SOFTWARE\\Classes\\exefile\\shell\\open\\command", "", "worm.exe \"%1\"")
      .dword(policy, "DisableRegistryTools", 1).dword(policy, "DisableTaskMgr", 1);
  EXPECT_EQ(Clean(470), KV_CLEAN_REMOVED);  // set A: no exefile
  EXPECT_EQ(reg.text("HKLM\\SOFTWARE\\Classes\\comfile\\shell\\open\\command", ""), "\"%1\" %*");
  EXPECT_EQ(reg.text("HKLM\\SOFTWARE\\Classes\\scrfile\\shell\\open\\command", ""), "\"%1\" /S");
  EXPECT_EQ(reg.text("HKLM\\SOFTWARE\\Classes\\exefile\\shell\\open\\command", ""), "worm.exe \"%1\"");
  // Each of these rows deletes the worm, so it is written again before the next clean.
  image.file(kWorm, "MZworm");
  EXPECT_EQ(Clean(769), KV_CLEAN_REMOVED);  // set B and DisableRegistryTools only
  EXPECT_EQ(reg.text("HKLM\\SOFTWARE\\Classes\\exefile\\shell\\open\\command", ""), "\"%1\" %*");
  EXPECT_EQ(reg.text("HKLM\\SOFTWARE\\Classes\\regfile\\shell\\open\\command", ""), "regedit.exe \"%1\"");
  EXPECT_FALSE(reg.hasValue(policy, "DisableRegistryTools"));
  // 769 must leave this value alone; 505, from the row for policy values, removes it below.
  EXPECT_TRUE(reg.hasValue(policy, "DisableTaskMgr"));
  image.file(kWorm, "MZworm");
  EXPECT_EQ(Clean(505), KV_CLEAN_REMOVED);
  EXPECT_FALSE(reg.hasValue(policy, "DisableTaskMgr"));
  EXPECT_FALSE(image.exists(kWorm));
}

TEST_F(CleanSlot, ScreenSaverTrovilAndSettingsKey) {
  Open();
  RegistryBuilder reg;
  // All three traces are seeded at once, and each of the following cleans is checked for its own.
  reg.sz("HKCU\\Control Panel\\Desktop", "SCRNSAVE.EXE", kWorm)
      .sz("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Advanced", "TROVIL", "1")
      .sz("HKCU\\Software\\VB and VBA Program Settings\\worm", "x", "1")
      .sz("HKCU\\Software\\Other", "x", "1");
  EXPECT_EQ(Clean(487), KV_CLEAN_REMOVED);
  EXPECT_FALSE(reg.hasValue("HKCU\\Control Panel\\Desktop", "SCRNSAVE.EXE"));
  image.file(kWorm, "MZworm");
  EXPECT_EQ(Clean(576), KV_CLEAN_REMOVED);
  EXPECT_FALSE(reg.hasValue("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Advanced", "TROVIL"));
  image.file(kWorm, "MZworm");
  EXPECT_EQ(Clean(1443), KV_CLEAN_REMOVED);
  // The whole settings key goes, not just the subkey named after the worm.
  EXPECT_FALSE(reg.hasKey("HKCU\\Software\\VB and VBA Program Settings"));
  EXPECT_TRUE(reg.hasKey("HKCU\\Software\\Other"));
  EXPECT_FALSE(image.exists(kWorm));
}

// ---- In-place repairs, restorers and artefact cleaners.

void PutInt32(std::string& bytes, size_t at, int32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

TEST_F(CleanSlot, LocatorHostComesBackInBothModes) {
  const std::string host = "MZ" + std::string(998, 'h');
  std::string worm(60000, 'w');
  worm.replace(0, 2, "MZ");
  // The locator holds 12288 + 50000 = 62288, so the host's offset is the stored number less 12288.
  // The length 1000 follows four bytes later. The host fills 50000 to 50999 of a 60000-byte file,
  // and only those bytes may remain.
  PutInt32(worm, 45448, 12288 + 50000);
  PutInt32(worm, 45452, 1000);
  worm.replace(50000, host.size(), host);
  for (int32_t mode : {0, KV_CLEAN_MODE_FILE_ONLY}) {
    SCOPED_TRACE(mode);
    if (!initialised_) Open(worm);
    image.file(kWorm, worm);
    EXPECT_EQ(Clean(5, mode), KV_CLEAN_CLEANED);
    EXPECT_EQ(image.read(kWorm), host);
    EXPECT_TRUE(image.exists(kDrop)) << "this row runs no directives";
  }
}

TEST_F(CleanSlot, PrependedBodyCutAfterItsDirectives) {
  const std::string host = "MZ" + std::string(3000, 'h');
  std::string worm = "MZ" + std::string(49158, 'w');
  PutInt32(worm, 49152, static_cast<int32_t>(host.size()));
  // The body is 2 + 49158 = 49160 bytes and stores the host's length, 3002, at 49152. The cut
  // keeps 3002 bytes from 49160 on, which drops the seven bytes of "trailer".
  Open(worm + host + "trailer");
  EXPECT_EQ(Clean(1493, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_CLEANED);
  EXPECT_EQ(image.read(kWorm), host);
  // This row runs its directives in file-only clean as well, unlike the disinfector for a pure
  // worm.
  EXPECT_FALSE(image.exists(kDrop));
  // No host length: the file is pure worm and goes.
  PutInt32(worm, 49152, 0);
  // The host's bytes are still there; the stored length of 0 alone makes the row treat the file as
  // pure worm.
  image.file(kWorm, worm + host);
  EXPECT_EQ(Clean(1493), KV_CLEAN_CLEANED);
  EXPECT_FALSE(image.exists(kWorm));
}

TEST_F(CleanSlot, HiddenFolderRestoreNeedsTheSavedFile) {
  Open();
  image.file("C:\\MOUSE_MX\\WORM.EXE", "the user's program");
  EXPECT_EQ(Clean(2018), KV_CLEAN_CLEANED);
  EXPECT_EQ(image.read(kWorm), "the user's program");
  // Nothing saved: not cleaned; the slot's own removal takes the worm.
  image.file(kWorm, "MZworm");
  // 2019 belongs to another row than 2018 and looks in another folder, so the file saved in
  // MOUSE_MX does not help it.
  EXPECT_EQ(Clean(2019), KV_CLEAN_REMOVED_GONE);
  EXPECT_FALSE(image.exists(kWorm));
}

TEST_F(CleanSlot, VxdCompanionAfterTheWorm) {
  std::string companion(256, '\0');
  companion.replace(0, 2, "MZ");
  // Offset 60 of an MZ header holds the position of the next header. Here it leads to 128, where
  // "LE" marks the format used by VxD drivers.
  PutInt32(companion, 60, 128);
  companion.replace(128, 2, "LE");
  Open();
  image.file("C:\\WINDOWS\\system32\\WORM.VXD", companion);
  EXPECT_EQ(Clean(183), KV_CLEAN_REMOVED);
  EXPECT_EQ(image.read(kWorm), companion);
  EXPECT_FALSE(image.exists("C:\\WINDOWS\\system32\\WORM.VXD"));
}

TEST_F(CleanSlot, ShellEntryAndPifRunValues) {
  Open();
  RegistryBuilder reg;
  reg.sz(kWinlogon, "Shell", "Explorer.exe bglr32.exe").sz(kRun, "Tool", "C:\\WIN\\Tool.pif");
  // The second program is cut from Shell although it is not the scanned file.
  EXPECT_EQ(Clean(672), KV_CLEAN_REMOVED);
  EXPECT_EQ(reg.text(kWinlogon, "Shell"), "Explorer.exe");
  EXPECT_FALSE(image.exists(kWorm));
  image.file(kWorm, "MZworm");
  // The row sets neither outcome: the slot's own removal follows.
  EXPECT_EQ(Clean(65), KV_CLEAN_REMOVED_GONE);
  EXPECT_FALSE(reg.hasValue(kRun, "Tool"));
}

TEST_F(CleanSlot, CompanionDeletionsAtBootOnNt) {
  Open();
  EXPECT_EQ(Clean(455), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image.exists(kWorm));
  // Only the companion DLL is scheduled; the worm itself was deleted at once.
  EXPECT_EQ(Pending(), "\\??\\C:\\WINDOWS\\SYSTEM32\\YUETYUTR.DLL|||");
}

TEST_F(CleanSlot, DeleteNowAndAtBootSchedulesOnlyWhatSurvived) {
  Open();
  EXPECT_EQ(Clean(495), KV_CLEAN_REMOVED);
  EXPECT_FALSE(image.exists(kWorm));
  EXPECT_EQ(Pending(), "");
  fs::remove(image.hostPath(kWorm));
  image.directory(kWorm);
  // The folder cannot be deleted, yet the code is KV_CLEAN_REMOVED. Only the pending value shows
  // that work is left for the next boot.
  EXPECT_EQ(Clean(496), KV_CLEAN_REMOVED);
  EXPECT_EQ(Pending(), std::string("\\??\\") + kWorm + "|||");
}

TEST_F(CleanSlot, WormSpecificRowsAreFullCleanOnly) {
  Open();
  // 1998 from the dispatcher; the slot's own removal follows, and nothing
  // else of the row runs.
  EXPECT_EQ(Clean(351, KV_CLEAN_MODE_FILE_ONLY), KV_CLEAN_REMOVED_GONE);
  EXPECT_TRUE(image.exists(kDrop));
}

}  // namespace
}  // namespace kv::test
