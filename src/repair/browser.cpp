// Browser settings reset: the hijacked Internet Explorer search and page
// values go, the start page becomes about:blank, and the infected file is
// deleted. The values are recorded after all the changes are made.
#include "repair/browser.h"

#include "engine/context.h"
#include "kelvorn/companion/registry.h"
#include "repair/registry_text.h"

namespace kv::repair {
namespace {


// One row serves both passes of ResetBrowserSettings: keyPath goes to the registry helpers,
// journalText to the journal. No code derives one from the other, so a new or edited row must name
// the same key in both.
struct BrowserChange {
  RegRoot root;
  const char* keyPath;      // registry library form
  const char* journalText;  // the same key for the journal
  const char* valueName;
  const char* setTo;        // null = delete the value
};

// Key paths carry no root, so one constant serves the user rows and the machine rows. The journal
// texts begin with the root's name, which is why they exist once per root.
constexpr const char* kMainKey = "Software|Microsoft|Internet Explorer|Main";
constexpr const char* kUserMainText = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main";
constexpr const char* kSearchKey = "Software|Microsoft|Internet Explorer|Search";
constexpr const char* kUserSearchText = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Search";
constexpr const char* kStylesKey = "Software|Microsoft|Internet Explorer|Styles";
constexpr const char* kUserStylesText = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Styles";
constexpr const char* kExplorerKey = "Software|Microsoft|Internet Explorer";
constexpr const char* kUserExplorerText = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer";
constexpr const char* kMachineMainText = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Main";
constexpr const char* kMachineSearchText = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Search";
constexpr const char* kMachineExplorerText = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer";
constexpr const char* kBlankPage = "about:blank";

// The eighteen changes, in the order they are made and recorded.
constexpr BrowserChange kChanges[] = {
    {kHkeyCurrentUser, kMainKey, kUserMainText, "Default_Page_URL", nullptr},
    {kHkeyCurrentUser, kMainKey, kUserMainText, "Default_Search_URL", nullptr},
    {kHkeyCurrentUser, kMainKey, kUserMainText, "Search Bar", nullptr},
    {kHkeyCurrentUser, kMainKey, kUserMainText, "Search Page", nullptr},
    {kHkeyCurrentUser, kMainKey, kUserMainText, "Use Search Assistant", nullptr},
    {kHkeyCurrentUser, kMainKey, kUserMainText, "Start Page", kBlankPage},
    {kHkeyCurrentUser, kSearchKey, kUserSearchText, "CustomizeSearch", nullptr},
    {kHkeyCurrentUser, kSearchKey, kUserSearchText, "SearchAssistant", nullptr},
    {kHkeyCurrentUser, kStylesKey, kUserStylesText, "User Stylesheet", nullptr},
    {kHkeyCurrentUser, kExplorerKey, kUserExplorerText, "Search", nullptr},
    {kHkeyCurrentUser, kExplorerKey, kUserExplorerText, "SearchURL", nullptr},
    {kHkeyLocalMachine, kMainKey, kMachineMainText, "Default_Page_URL", nullptr},
    {kHkeyLocalMachine, kMainKey, kMachineMainText, "Search Page", nullptr},
    {kHkeyLocalMachine, kMainKey, kMachineMainText, "Start Page", kBlankPage},
    {kHkeyLocalMachine, kMainKey, kMachineMainText, "Use Search Assistant", nullptr},
    {kHkeyLocalMachine, kSearchKey, kMachineSearchText, "CustomizeSearch", nullptr},
    {kHkeyLocalMachine, kSearchKey, kMachineSearchText, "SearchAssistant", nullptr},
    {kHkeyLocalMachine, kExplorerKey, kMachineExplorerText, "Search", nullptr},
};

}  // namespace

// The result speaks for the file alone: what the registry and journal calls return is not looked
// at. A null path stops the function before the first registry change, not just before the file
// step.
int32_t ResetBrowserSettings(const kv::engine::EngineContext& context, const char* path, int32_t mode) {
  if (mode == 1 || path == nullptr) return 0;

  for (const BrowserChange& change : kChanges) {
    // A null setTo selects deletion. Only the two "Start Page" rows carry a text, so those are
    // written as about:blank and the other sixteen values are deleted.
    if (change.setTo == nullptr) {
      DeleteValue(context, change.root, change.keyPath, change.valueName);
    } else {
      WriteValueText(context, change.root, change.keyPath, change.valueName, change.setTo);
    }
  }

  // These records go with the engine's own file access object.
  if (context.journal != nullptr && context.journal->recordValue != nullptr) {
    // Walks the same table again, so the records follow the order of the changes. A row is
    // recorded whether or not its change succeeded.
    for (const BrowserChange& change : kChanges) {
      // Starts at 0 for each row and is not read afterwards, so one failed record does not stop
      // the rest.
      int32_t out = 0;
      context.journal->recordValue(context.journal, context.files, change.journalText, change.valueName,
                                   context.engineId, &out);
    }
  }

  // Without a file access object the result is 0, although the registry changes above have already
  // been made and stay.
  FileWrapObject* files = context.files;
  if (files == nullptr || files->exists == nullptr) return 0;
  // -1 means the file is not there, which counts as success without a call to remove.
  if (files->exists(path, 0) == -1) return 1;
  // Comes before the deletion because Windows refuses to delete a read-only file. The step is
  // optional: without this callback the deletion is still tried.
  if (files->setPermission != nullptr) files->setPermission(path, kPermissionReadWrite);
  if (files->remove == nullptr) return 0;
  // Only a result of exactly 1 counts as deleted; everything else becomes 0.
  return files->remove(path) == 1 ? 1 : 0;
}

}  // namespace kv::repair
