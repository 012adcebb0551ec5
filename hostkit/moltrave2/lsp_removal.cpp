// The LSP removal library: unregisters a Winsock layered service provider
// from the image's protocol catalog.
//
// The catalog lives under
//   HKLM\SYSTEM\CurrentControlSet\Services\WinSock2\Parameters\<catalog>
// where <catalog> is the value Current_Protocol_Catalog (normally
// "Protocol_Catalog9"). Its subkey Catalog_Entries holds one key per
// provider, named by a 12-digit sequence number, whose binary value
// PackedCatalogItem starts with the provider's DLL path (ANSI, 260 bytes)
// followed by its WSAPROTOCOL_INFOW record. Num_Catalog_Entries counts them.
//
// Removing a provider removes every entry that names it, and every layered
// chain that runs through one of those entries (a chain left pointing at a
// missing layer breaks networking), then numbers the remaining entries
// again from 1 in their order, as Winsock expects.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/codepage.h"
#include "image/debug.h"
#include "image/image.h"
#include "kelvorn/export.h"
#include "registry/store.h"

namespace {

using kv::reg::KeyPath;
using kv::reg::Root;
using kv::reg::Store;
using kv::reg::Value;

constexpr size_t kPathBytes = 260;                 // ANSI provider path at the start
constexpr size_t kProtocolInfoOffset = kPathBytes;  // WSAPROTOCOL_INFOW follows
constexpr size_t kCatalogEntryIdOffset = 36;       // within WSAPROTOCOL_INFOW
constexpr size_t kChainLengthOffset = 40;
constexpr size_t kChainEntriesOffset = 44;
constexpr size_t kMaxChainEntries = 7;
constexpr size_t kProtocolNameOffset = 116;        // szProtocol, 256 UTF-16 units
constexpr size_t kProtocolNameUnits = 256;
constexpr size_t kProtocolInfoSize = 628;
constexpr size_t kMaxCatalogEntries = 4096;        // far beyond any real catalog

// Matching modes of the flag argument.
constexpr uint16_t kMatchProtocolName = 0;  // the provider's protocol name contains the text
constexpr uint16_t kMatchDllName = 1;       // the provider's DLL file name is the text

uint32_t ReadU32(const std::vector<uint8_t>& data, size_t offset) {
  uint32_t value = 0;
  if (offset <= data.size() && data.size() - offset >= 4) std::memcpy(&value, data.data() + offset, 4);
  return value;
}

struct CatalogEntry {
  std::string keyName;
  std::vector<Value> values;
  std::string dllPath;        // ANSI
  std::u16string protocolName;
  uint32_t catalogId = 0;
  std::vector<uint32_t> chain;
};

std::optional<CatalogEntry> ParseEntry(Store& store, const KeyPath& entriesKey, const std::string& name) {
  CatalogEntry entry;
  entry.keyName = name;
  entry.values = store.values(entriesKey.child(name));
  const Value* packed = nullptr;
  for (const Value& value : entry.values) {
    if (kv::reg::SameName(value.name, "PackedCatalogItem")) packed = &value;
  }
  if (packed == nullptr || packed->data.size() < kProtocolInfoOffset + kProtocolInfoSize) return entry;
  const auto& data = packed->data;
  size_t pathLength = strnlen(reinterpret_cast<const char*>(data.data()), kPathBytes);
  entry.dllPath.assign(reinterpret_cast<const char*>(data.data()), pathLength);
  entry.catalogId = ReadU32(data, kProtocolInfoOffset + kCatalogEntryIdOffset);
  uint32_t chainLength = ReadU32(data, kProtocolInfoOffset + kChainLengthOffset);
  if (chainLength > kMaxChainEntries) chainLength = kMaxChainEntries;
  for (uint32_t i = 0; i < chainLength; ++i) {
    entry.chain.push_back(ReadU32(data, kProtocolInfoOffset + kChainEntriesOffset + 4 * i));
  }
  for (size_t i = 0; i < kProtocolNameUnits; ++i) {
    char16_t unit = 0;
    std::memcpy(&unit, data.data() + kProtocolInfoOffset + kProtocolNameOffset + 2 * i, 2);
    if (unit == 0) break;
    entry.protocolName.push_back(unit);
  }
  return entry;
}

std::string FileNameOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool Names(const kv::image::CodePage& codePage, const CatalogEntry& entry, const std::string& wanted,
           uint16_t flag) {
  if (flag == kMatchDllName) {
    return codePage.equalsNoCase(FileNameOf(entry.dllPath), FileNameOf(wanted));
  }
  std::string protocol = codePage.upper(codePage.fromUtf16(entry.protocolName));
  return !wanted.empty() && protocol.find(codePage.upper(wanted)) != std::string::npos;
}

KeyPath CatalogKey(Store& store) {
  KeyPath parameters = KeyPath::Of(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters");
  std::string catalog = "Protocol_Catalog9";
  if (auto current = store.getValue(parameters, "Current_Protocol_Catalog")) {
    if (auto text = kv::reg::ValueText(*current); text && !text->empty() &&
                                                  text->find_first_of("\\|") == std::string::npos) {
      catalog = *text;
    }
  }
  return parameters.child(catalog);
}

int32_t Uninstall(const char* providerName, uint16_t flag) {
  kv::image::Image* image = kv::image::Current();
  Store* store = kv::reg::CurrentStore();
  if (image == nullptr || store == nullptr || providerName == nullptr || providerName[0] == '\0') return 0;
  if (flag != kMatchProtocolName && flag != kMatchDllName) return 0;
  const auto& codePage = kv::image::CodePage::For(image->profile().ansiCodePage);

  KeyPath catalog = CatalogKey(*store);
  KeyPath entriesKey = catalog.child("Catalog_Entries");
  std::vector<std::string> names = store->subkeyNames(entriesKey);
  if (names.empty() || names.size() > kMaxCatalogEntries) return 0;

  std::vector<CatalogEntry> entries;
  for (const std::string& name : names) {
    if (auto entry = ParseEntry(*store, entriesKey, name)) entries.push_back(std::move(*entry));
  }
  // The provider's own entries, then every chain through one of them.
  std::set<uint32_t> removedIds;
  std::vector<bool> removed(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Names(codePage, entries[i], providerName, flag)) {
      removed[i] = true;
      removedIds.insert(entries[i].catalogId);
    }
  }
  if (removedIds.empty()) return 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    for (uint32_t id : entries[i].chain) {
      if (removedIds.count(id) != 0) removed[i] = true;
    }
  }

  std::string error;
  bool done = store->Transact(
      [&]() {
        for (const CatalogEntry& entry : entries) {
          if (!store->deleteKey(entriesKey.child(entry.keyName))) return false;
        }
        uint32_t number = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
          if (removed[i]) continue;
          char keyName[16];
          std::snprintf(keyName, sizeof keyName, "%012u", ++number);
          KeyPath key = entriesKey.child(keyName);
          if (!store->createKey(key, error)) return false;
          for (const Value& value : entries[i].values) {
            if (!store->setValue(key, value, error)) return false;
          }
        }
        Value count{"Num_Catalog_Entries", 4, kv::reg::DwordData(number)};
        return store->setValue(catalog, count, error);
      },
      error);
  return kv::image::DebugOnFailure(done, error) ? 1 : 0;
}

}  // namespace

// Unregisters the provider: flag 0 matches the provider's protocol name
// (which contains providerName), flag 1 its DLL file name. Returns 1 when
// entries were removed, 0 when none matched or the image has no catalog.
extern "C" KV_EXPORT int32_t UninstallLsp(const char* providerName, uint16_t flag) {
  return Uninstall(providerName, flag);
}
