// Winsock provider removal from the image's protocol catalog, through
// libmoltrave2.so as the engine calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"

namespace {

using kv::test::CompanionLibrary;
using kv::test::ImageBuilder;
using kv::test::RegistryBuilder;

// Subkeys here are named by twelve-digit numbers without gaps, and the count is kept apart in the
// parent key, so a removal has to update both places.
const char* kEntries =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9\\Catalog_Entries";
const char* kCatalog = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";

// A PackedCatalogItem: the DLL path, then WSAPROTOCOL_INFOW with its catalog
// id, protocol chain and protocol name.
std::vector<uint8_t> Packed(const std::string& dll, uint32_t catalogId, std::vector<uint32_t> chain,
                            const std::u16string& protocol) {
  // The path field takes 260 bytes and the structure 628, so an item is 888 bytes long. Filling it
  // with zeros also terminates both strings, which are copied without their end marks.
  std::vector<uint8_t> data(260 + 628, 0);
  std::memcpy(data.data(), dll.data(), dll.size());
  // Offsets count from the start of the structure, so 260 is added; copying bytes avoids any
  // alignment demand.
  auto put32 = [&](size_t offset, uint32_t value) { std::memcpy(data.data() + 260 + offset, &value, 4); };
  put32(36, catalogId);
  put32(40, static_cast<uint32_t>(chain.size()));
  // For the chain 1002, 1001 the length 2 stands at offset 40 and the ids at 44 and 48.
  for (size_t i = 0; i < chain.size(); ++i) put32(44 + 4 * i, chain[i]);
  // The name is UTF-16, two bytes to a unit, hence the doubled size.
  std::memcpy(data.data() + 260 + 116, protocol.data(), protocol.size() * 2);
  return data;
}

// The catalog holds two system providers with the NewDot layer and its chain between them, so a
// removal leaves a gap in the numbering that has to be closed. Tests call UninstallLsp and then
// read the registry back.
class LspRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    image.open();
    RegistryBuilder reg;
    reg.raw(std::string(kEntries) + "\\000000000001", "PackedCatalogItem", 3,
            Packed("%SystemRoot%\\system32\\mswsock.dll", 1001, {}, u"MSAFD Tcpip [TCP/IP]"));
    reg.raw(std::string(kEntries) + "\\000000000002", "PackedCatalogItem", 3,
            Packed("C:\\WINDOWS\\system32\\newdot.dll", 1002, {}, u"NewDot Layer"));
    reg.raw(std::string(kEntries) + "\\000000000003", "PackedCatalogItem", 3,
            Packed("C:\\WINDOWS\\system32\\newdot.dll", 1003, {1002, 1001}, u"NewDot over [TCP/IP]"));
    reg.raw(std::string(kEntries) + "\\000000000004", "PackedCatalogItem", 3,
            Packed("%SystemRoot%\\system32\\rsvpsp.dll", 1004, {}, u"RSVP UDP Service Provider"));
    reg.dword(kCatalog, "Num_Catalog_Entries", 4);
  }

  // Joins the subkey name to the DLL path, so a test sees the numbering as well as which entries
  // survived.
  std::vector<std::string> RemainingDlls() {
    RegistryBuilder reg;
    std::vector<std::string> dlls;
    for (const std::string& name : reg.store().subkeyNames(RegistryBuilder::Key(kEntries))) {
      auto value = reg.value(std::string(kEntries) + "\\" + name, "PackedCatalogItem");
      const char* text = reinterpret_cast<const char*>(value->data.data());
      // The length is bounded by the data, because a truncated item may have no terminator.
      dlls.push_back(name + "=" + std::string(text, strnlen(text, value->data.size())));
    }
    return dlls;
  }

  ImageBuilder image;
  CompanionLibrary library{"moltrave2"};
};

using UninstallLspProc = int32_t (*)(const char*, uint16_t);

TEST_F(LspRemoval, ByProtocolNameRemovesTheProviderAndItsChainsAndRenumbers) {
  auto uninstall = library.get<UninstallLspProc>("UninstallLsp");
  ASSERT_NE(uninstall, nullptr);
  // Mode 0 matches part of the protocol name without regard to case, so newdot finds both NewDot
  // entries. The fourth entry then moves up to number 2.
  EXPECT_EQ(uninstall("newdot", 0), 1);
  EXPECT_EQ(RemainingDlls(), (std::vector<std::string>{
                                 "000000000001=%SystemRoot%\\system32\\mswsock.dll",
                                 "000000000002=%SystemRoot%\\system32\\rsvpsp.dll"}));
  RegistryBuilder reg;
  auto count = reg.value(kCatalog, "Num_Catalog_Entries");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->data, kv::reg::DwordData(2));
}

TEST_F(LspRemoval, ByDllFileName) {
  auto uninstall = library.get<UninstallLspProc>("UninstallLsp");
  // Mode 1 compares the DLL's file name, ignoring its folder and letter case.
  EXPECT_EQ(uninstall("NEWDOT.DLL", 1), 1);
  EXPECT_EQ(RemainingDlls().size(), 2u);
}

TEST_F(LspRemoval, NothingMatchingChangesNothing) {
  auto uninstall = library.get<UninstallLspProc>("UninstallLsp");
  RegistryBuilder reg;
  std::string before = reg.exportText();
  EXPECT_EQ(uninstall("lsp.dll", 1), 0);
  EXPECT_EQ(uninstall("", 0), 0);
  EXPECT_EQ(uninstall(nullptr, 0), 0);
  // The name would match in mode 0, so the unknown mode alone is what makes this call fail.
  EXPECT_EQ(uninstall("newdot", 7), 0);
  EXPECT_EQ(reg.exportText(), before);
}

TEST_F(LspRemoval, TruncatedCatalogItemsAreKeptAndNeverRead) {
  RegistryBuilder reg;
  reg.raw(std::string(kEntries) + "\\000000000005", "PackedCatalogItem", 3, {'n', 'e', 'w'});
  auto uninstall = library.get<UninstallLspProc>("UninstallLsp");
  EXPECT_EQ(uninstall("newdot", 0), 1);
  // Five entries less the two NewDot ones leave three. The three-byte item is too short to hold a
  // protocol name, so it cannot match and stays.
  EXPECT_EQ(RemainingDlls().size(), 3u);
}

}  // namespace
