// The LSP removal library over the live system: unregisters a layered
// service provider through Winsock's own catalog calls.
#include <winsock2.h>
#include <ws2spi.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const char* text) {
  int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), needed);
  wide.resize(static_cast<size_t>(needed - 1));
  return wide;
}

std::wstring Upper(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The file name of a provider's DLL, without its folder.
std::wstring ProviderFileName(GUID& id) {
  wchar_t path[MAX_PATH + 1] = {};
  int length = MAX_PATH;
  int error = 0;
  if (WSCGetProviderPath(&id, path, &length, &error) != 0) return std::wstring();
  std::wstring full(path);
  size_t slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

}  // namespace

// Unregisters the providers: flag 0 matches the protocol name (which contains
// providerName), flag 1 the DLL file name. 1 when an entry was removed, 0 when
// none matched or the catalog cannot be read.
extern "C" int32_t UninstallLsp(const char* providerName, uint16_t flag) {
  if (providerName == nullptr || providerName[0] == '\0') return 0;
  try {
    std::wstring wanted = Upper(Wide(providerName));
    if (wanted.empty()) return 0;
    DWORD size = 0;
    int error = 0;
    if (WSCEnumProtocols(nullptr, nullptr, &size, &error) != SOCKET_ERROR || error != WSAENOBUFS || size == 0)
      return 0;
    std::vector<uint8_t> buffer(size);
    auto* protocols = reinterpret_cast<WSAPROTOCOL_INFOW*>(buffer.data());
    int count = WSCEnumProtocols(nullptr, protocols, &size, &error);
    if (count == SOCKET_ERROR) return 0;
    int32_t removed = 0;
    for (int i = 0; i < count; ++i) {
      WSAPROTOCOL_INFOW& protocol = protocols[i];
      bool matches = flag == 1 ? Upper(ProviderFileName(protocol.ProviderId)) == wanted
                               : Upper(protocol.szProtocol).find(wanted) != std::wstring::npos;
      if (matches && WSCDeinstallProvider(&protocol.ProviderId, &error) == 0) removed = 1;
    }
    return removed;
  } catch (...) {
    return 0;
  }
}
