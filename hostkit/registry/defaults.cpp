/*
 * Builds the registry content of a new Windows installation from an image profile.
 * WriteDefaultRegistry checks the Windows directory, then lets the section functions queue keys
 * and values in a Defaults object; the store is not touched until Defaults::write runs the whole
 * queue in one transaction. Content shared by both families is queued first, then the shell
 * folders, then either the NT keys or the older family's keys, chosen by platformId. Paths are
 * derived from the profile's Windows directory, so the sections rely on that first check.
 */
#include "registry/defaults.h"

#include <cstdio>

namespace kv::reg {

namespace {

// Collects the writes of one default registry and runs them in one
// transaction.
class Defaults {
 public:
  // Keeps only a reference, so the store must outlive this object.
  explicit Defaults(Store& store) : store_(store) {}

  // Needed for keys that must exist without values. The calls return the object itself so that
  // they can be chained.
  Defaults& key(Root root, std::string_view path) {
    keys_.push_back(KeyPath::Of(root, path));
    return *this;
  }
  // The four typed helpers differ only in the type number and the encoder: 1 is REG_SZ, 2
  // REG_EXPAND_SZ, 4 REG_DWORD and 7 REG_MULTI_SZ. The number and the encoding must match, because
  // readers choose the decoding by type. An empty name stands for the key's default value.
  Defaults& text(Root root, std::string_view path, std::string name, std::string_view data) {
    return put(root, path, Value{std::move(name), 1, TextData(data)});
  }
  Defaults& expand(Root root, std::string_view path, std::string name, std::string_view data) {
    return put(root, path, Value{std::move(name), 2, TextData(data)});
  }
  Defaults& dword(Root root, std::string_view path, std::string name, uint32_t data) {
    return put(root, path, Value{std::move(name), 4, DwordData(data)});
  }
  Defaults& multi(Root root, std::string_view path, std::string name, const std::vector<std::string>& data) {
    return put(root, path, Value{std::move(name), 7, MultiStringData(data)});
  }

  // Replays the queue inside Transact, bare keys before values. The first failing call ends the
  // replay, and its false is passed on to Transact.
  bool write(std::string& error) {
    return store_.Transact(
        [&] {
          for (const KeyPath& key : keys_) {
            if (!store_.createKey(key, error)) return false;
          }
          for (const auto& [key, value] : values_) {
            if (!store_.setValue(key, value, error)) return false;
          }
          return true;
        },
        error);
  }

 private:
  // Only the value is queued, not a separate createKey for its path. Entries keep their call
  // order, so if two name the same value, the later one is written last.
  Defaults& put(Root root, std::string_view path, Value value) {
    values_.emplace_back(KeyPath::Of(root, path), std::move(value));
    return *this;
  }

  Store& store_;
  std::vector<KeyPath> keys_;
  std::vector<std::pair<KeyPath, Value>> values_;
};

constexpr Root HKLM = Root::LocalMachine;
constexpr Root HKCU = Root::CurrentUser;
constexpr Root HKU = Root::Users;

// Folds major and minor into one number, so 4.10 becomes 410 and 5.1 becomes 501. The platform has
// to be tested before the number, because 400 is both Windows 95 and Windows NT 4.0.
std::string ProductName(const kv::image::Profile& profile) {
  uint32_t version = profile.majorVersion * 100 + profile.minorVersion;
  if (profile.platformId != 2) {
    if (version == 400) return "Microsoft Windows 95";
    if (version == 410) return "Microsoft Windows 98";
    if (version == 490) return "Microsoft Windows Millennium Edition";
    return "Microsoft Windows";
  }
  // Domain controllers and plain servers both count as servers here; only product type 1 is a
  // workstation.
  bool server = profile.productType != 1;
  switch (version) {
    case 351: return "Microsoft Windows NT";
    case 400: return "Microsoft Windows NT";
    case 500: return "Microsoft Windows 2000";
    case 501: return "Microsoft Windows XP";
    case 502: return server ? "Microsoft Windows Server 2003" : "Microsoft Windows XP";
    case 600: return server ? "Windows Server (R) 2008" : "Windows Vista (TM)";
    case 601: return server ? "Windows Server 2008 R2" : "Windows 7";
    // A version outside the table, such as 6.2 (602), gets the bare family name rather than an
    // error.
    default: return "Windows";
  }
}

// Gives the text for PROCESSOR_ARCHITECTURE; a number not listed is reported as x86.
std::string ArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case 6: return "IA64";
    case 9: return "AMD64";
    case 12: return "ARM64";
    default: return "x86";
  }
}

// "C:\Documents and Settings\<user>" on NT 5, "C:\Users\<user>" from Vista
// on, NT 4 keeps profiles in the Windows directory.
std::string ProfileDirectory(const kv::image::Profile& profile) {
  // The first two characters are the drive, as WriteDefaultRegistry has checked: "D:\WINNT" on NT
  // 5 leads to "D:\Documents and Settings\<user>".
  std::string drive = profile.windowsDirectory.substr(0, 2);
  if (profile.majorVersion >= 6) return drive + "\\Users\\" + profile.userName;
  if (profile.majorVersion == 5) return drive + "\\Documents and Settings\\" + profile.userName;
  return profile.windowsDirectory + "\\Profiles\\" + profile.userName;
}

// Queues what both families share. The platform matters here only for the Notepad command and the
// shell32.dll path, which lie in different directories.
void CommonKeys(Defaults& d, const kv::image::Profile& profile) {
  const std::string& windir = profile.windowsDirectory;
  const std::string drive = windir.substr(0, 2);
  const char* cv = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  d.text(HKLM, cv, "ProgramFilesDir", drive + "\\Program Files")
      .text(HKLM, cv, "CommonFilesDir", drive + "\\Program Files\\Common Files");
  // The autostart keys the repairs search, empty on a clean system.
  for (const char* kind : {"Run", "RunOnce", "RunServices", "RunServicesOnce"}) {
    d.key(HKLM, std::string(cv) + "\\" + kind);
  }
  // The .DEFAULT branch under HKU is separate from the current user's, so its autostart keys are
  // queued on their own.
  for (const char* kind : {"Run", "RunOnce"}) {
    d.key(HKCU, std::string("Software\\Microsoft\\Windows\\CurrentVersion\\") + kind);
    d.key(HKU, std::string(".DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\") + kind);
  }
  d.key(HKLM, std::string(cv) + "\\policies\\Explorer");
  d.key(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\policies\\Explorer");
  d.key(HKLM, std::string(cv) + "\\Uninstall");
  // The class ID is the name of the value, and its data is left empty.
  d.text(HKLM, std::string(cv) + "\\Explorer\\ShellExecuteHooks", "{AEB6717E-7E19-11d0-97EE-00C04FD91972}", "");
  d.key(HKLM, "SOFTWARE\\Microsoft\\Active Setup\\Installed Components");
  d.key(HKCU, "Software\\Microsoft\\Active Setup\\Installed Components");

  // File classes: the extensions and open commands the association repair restores.
  const char* classes = "SOFTWARE\\Classes\\";
  struct Class {
    const char* extension;
    const char* name;
    const char* command;
    bool expand;
  };
  // The expand flag marks commands that contain an environment variable and so need REG_EXPAND_SZ
  // on NT. The %1 and %* are filled in by the shell when it opens a file and are not environment
  // variables.
  const Class table[] = {
      {".exe", "exefile", "\"%1\" %*", false},       {".com", "comfile", "\"%1\" %*", false},
      {".bat", "batfile", "\"%1\" %*", false},       {".pif", "piffile", "\"%1\" %*", false},
      {".scr", "scrfile", "\"%1\" /S", false},       {".reg", "regfile", "regedit.exe \"%1\"", false},
      {".txt", "txtfile", "%SystemRoot%\\system32\\NOTEPAD.EXE %1", true},
  };
  // Each row gives two default values: ".exe" points to "exefile", and
  // "exefile\shell\open\command" holds the command line. The name links the two, so both must come
  // from the same row.
  for (const Class& row : table) {
    d.text(HKLM, std::string(classes) + row.extension, "", row.name);
    std::string command = std::string(classes) + row.name + "\\shell\\open\\command";
    std::string data = row.command;
    // The older family gets a finished path instead of a variable: with "C:\WINDOWS" the command
    // is "C:\WINDOWS\NOTEPAD.EXE %1", stored below as plain text.
    if (profile.platformId != 2 && row.expand) data = windir + "\\NOTEPAD.EXE %1";
    if (row.expand && profile.platformId == 2) {
      d.expand(HKLM, command, "", data);
    } else {
      d.text(HKLM, command, "", data);
    }
  }
  d.text(HKLM, std::string(classes) + "CLSID\\{20D04FE0-3AEA-1069-A2D8-08002B30309D}", "", "My Computer");
  // The type is REG_EXPAND_SZ for both families, although the older family's path is already
  // complete.
  d.expand(HKLM, std::string(classes) + "CLSID\\{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\InprocServer32", "",
           profile.platformId == 2 ? "%SystemRoot%\\system32\\shell32.dll" : windir + "\\SYSTEM\\shell32.dll");
  d.key(HKCU, "Software\\Classes");

  // Browser pages that the browser settings reset rewrites.
  const char* ieMain = "Software\\Microsoft\\Internet Explorer\\Main";
  const char* startPage = "http://www.microsoft.com/isapi/redir.dll?prd=ie&pver=6&ar=msnhome";
  const char* searchPage = "http://www.microsoft.com/isapi/redir.dll?prd=ie&ar=iesearch";
  // Machine and user branches get the same pages, and each page is stored under both its current
  // and its default name. A reset can therefore compare or copy them within one key.
  for (Root root : {HKLM, HKCU}) {
    d.text(root, ieMain, "Start Page", startPage).text(root, ieMain, "Search Page", searchPage);
    d.text(root, ieMain, "Default_Page_URL", startPage).text(root, ieMain, "Default_Search_URL", searchPage);
    d.key(root, "Software\\Microsoft\\Internet Explorer\\Search");
  }
}

// Queues the folder locations of the user and the common Startup folder. The older family is
// finished in the first branch and gets no "User Shell Folders" values.
void ShellFolders(Defaults& d, const kv::image::Profile& profile) {
  const char* shell = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  const char* user = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  if (profile.platformId != 2) {
    // No per-user profiles: the folders live in the Windows directory.
    const std::string& windir = profile.windowsDirectory;
    d.text(HKCU, shell, "Startup", windir + "\\Start Menu\\Programs\\StartUp")
        .text(HKCU, shell, "Programs", windir + "\\Start Menu\\Programs")
        .text(HKCU, shell, "Start Menu", windir + "\\Start Menu")
        .text(HKCU, shell, "Desktop", windir + "\\Desktop")
        .text(HKCU, shell, "AppData", windir + "\\Application Data");
    d.text(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common Startup",
           windir + "\\Start Menu\\Programs\\StartUp");
    return;
  }
  std::string home = ProfileDirectory(profile);
  bool vista = profile.majorVersion >= 6;
  // These fragments begin with a backslash because they are appended both to the real home
  // directory and to %USERPROFILE%.
  std::string startMenu = vista ? "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu" : "\\Start Menu";
  std::string appData = vista ? "\\AppData\\Roaming" : "\\Application Data";
  d.text(HKCU, shell, "Startup", home + startMenu + "\\Programs\\Startup")
      .text(HKCU, shell, "Programs", home + startMenu + "\\Programs")
      .text(HKCU, shell, "Start Menu", home + startMenu)
      .text(HKCU, shell, "Desktop", home + "\\Desktop")
      .text(HKCU, shell, "AppData", home + appData);
  // The same five folders as above, but relative to %USERPROFILE% and expandable. "Shell Folders"
  // holds the finished paths, so a change to one list must be repeated in the other for both to
  // name the same place.
  d.expand(HKCU, user, "Startup", "%USERPROFILE%" + startMenu + "\\Programs\\Startup")
      .expand(HKCU, user, "Programs", "%USERPROFILE%" + startMenu + "\\Programs")
      .expand(HKCU, user, "Start Menu", "%USERPROFILE%" + startMenu)
      .expand(HKCU, user, "Desktop", "%USERPROFILE%\\Desktop")
      .expand(HKCU, user, "AppData", "%USERPROFILE%" + appData);
  // The common Start Menu lies on the Windows drive: from Vista on, "C:\WINDOWS" gives
  // "C:\ProgramData\Microsoft\Windows\Start Menu".
  std::string allUsers = vista ? profile.windowsDirectory.substr(0, 2) + "\\ProgramData\\Microsoft\\Windows\\Start Menu"
                               : profile.windowsDirectory.substr(0, 2) + "\\Documents and Settings\\All Users\\Start Menu";
  d.text(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common Startup",
         allUsers + "\\Programs\\Startup");
}

void NtKeys(Defaults& d, const kv::image::Profile& profile) {
  const std::string& windir = profile.windowsDirectory;
  const std::string& sysdir = profile.systemDirectory;
  char version[16];
  // The minor number is not padded, so Windows XP yields "5.1"; the older family uses a different
  // format.
  std::snprintf(version, sizeof version, "%u.%u", profile.majorVersion, profile.minorVersion);

  const char* nt = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  d.text(HKLM, nt, "ProductName", ProductName(profile))
      .text(HKLM, nt, "CurrentVersion", version)
      .text(HKLM, nt, "CurrentBuildNumber", std::to_string(profile.buildNumber))
      .text(HKLM, nt, "SystemRoot", windir)
      .text(HKLM, nt, "RegisteredOwner", profile.userName);
  // Without a service pack the value is left out altogether instead of being stored empty.
  if (!profile.csdVersion.empty()) d.text(HKLM, nt, "CSDVersion", profile.csdVersion);

  // Winlogon as setup leaves it; Taskman is absent on a clean system.
  std::string winlogon = std::string(nt) + "\\Winlogon";
  // Userinit is a comma-separated list, which is why its single entry ends in a comma. The System
  // value is written for every NT version, with empty data above major version 4.
  d.text(HKLM, winlogon, "Shell", "Explorer.exe")
      .text(HKLM, winlogon, "Userinit", sysdir + "\\userinit.exe,")
      .text(HKLM, winlogon, "System", profile.majorVersion <= 4 ? "lsass.exe" : "")
      .text(HKLM, winlogon, "DefaultUserName", profile.userName);
  if (profile.majorVersion == 5 || profile.majorVersion == 6) {
    d.text(HKLM, winlogon + "\\Notify\\crypt32chain", "DllName", "crypt32.dll");
  }
  // Present but empty, so a reader finds the value and no DLLs to load.
  d.text(HKLM, std::string(nt) + "\\Windows", "AppInit_DLLs", "");
  d.key(HKCU, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows");
  d.text(HKLM, std::string(nt) + "\\Image File Execution Options\\Your Image File Name Here without a path",
         "Debugger", "ntsd -d");

  // Control sets: the boot uses ControlSet001, ControlSet002 is last known good.
  d.dword(HKLM, "SYSTEM\\Select", "Current", 1)
      .dword(HKLM, "SYSTEM\\Select", "Default", 1)
      .dword(HKLM, "SYSTEM\\Select", "LastKnownGood", 2)
      .dword(HKLM, "SYSTEM\\Select", "Failed", 0);
  // Values other than 1 and 2 count as ServerNT, which agrees with ProductName treating everything
  // but 1 as a server.
  const char* productType = profile.productType == 1 ? "WinNT" : profile.productType == 2 ? "LanmanNT" : "ServerNT";
  // Both sets are filled identically, so the SafeBoot, session and service entries are found
  // whichever set is read.
  for (const char* set : {"SYSTEM\\ControlSet001", "SYSTEM\\ControlSet002"}) {
    std::string control = std::string(set) + "\\Control";
    d.text(HKLM, control + "\\SafeBoot", "AlternateShell", "cmd.exe");
    d.key(HKLM, control + "\\SafeBoot\\Minimal");
    d.key(HKLM, control + "\\SafeBoot\\Network");
    d.text(HKLM, control + "\\ProductOptions", "ProductType", productType);
    std::string session = control + "\\Session Manager";
    // A REG_MULTI_SZ list with one string; the command and its arguments belong together in that
    // string.
    d.multi(HKLM, session, "BootExecute", {"autocheck autochk *"});
    std::string environment = session + "\\Environment";
    d.expand(HKLM, environment, "ComSpec", "%SystemRoot%\\system32\\cmd.exe")
        .text(HKLM, environment, "OS", "Windows_NT")
        .text(HKLM, environment, "PROCESSOR_ARCHITECTURE", ArchitectureName(profile.processorArchitecture))
        .expand(HKLM, environment, "windir", "%SystemRoot%");
    std::string services = std::string(set) + "\\Services";
    struct Service {
      const char* name;
      const char* imagePath;
      uint32_t type;
      uint32_t start;
    };
    // The image paths use three spellings: with %SystemRoot%, relative to the Windows directory,
    // and with the \SystemRoot prefix. All are stored as REG_EXPAND_SZ, and the last two contain
    // no variable, so expansion leaves them unchanged.
    const Service table[] = {
        {"Eventlog", "%SystemRoot%\\system32\\services.exe", 0x20, 2},
        {"Schedule", "%SystemRoot%\\System32\\svchost.exe -k netsvcs", 0x20, 2},
        {"Tcpip", "system32\\DRIVERS\\tcpip.sys", 1, 1},
        {"Beep", "\\SystemRoot\\System32\\Drivers\\Beep.SYS", 1, 1},
    };
    for (const Service& service : table) {
      std::string key = services + "\\" + service.name;
      d.expand(HKLM, key, "ImagePath", service.imagePath)
          .dword(HKLM, key, "Type", service.type)
          .dword(HKLM, key, "Start", service.start)
          .dword(HKLM, key, "ErrorControl", 1);
    }
  }
}

// Counterpart of NtKeys for the older family: product data goes under "Windows\CurrentVersion"
// instead of "Windows NT\CurrentVersion".
void NineXKeys(Defaults& d, const kv::image::Profile& profile) {
  char version[16];
  // The minor number is padded to two digits, so version 4.0 build 950 becomes "4.00.950".
  std::snprintf(version, sizeof version, "%u.%02u.%u", profile.majorVersion, profile.minorVersion,
                profile.buildNumber);
  const char* cv = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  d.text(HKLM, cv, "ProductName", ProductName(profile))
      .text(HKLM, cv, "VersionNumber", version)
      .text(HKLM, cv, "SystemRoot", profile.windowsDirectory)
      .text(HKLM, cv, "RegisteredOwner", profile.userName);
  // No control sets: CurrentControlSet is a key of its own.
  std::string services = "SYSTEM\\CurrentControlSet\\Services";
  d.key(HKLM, services + "\\VxD");
  d.key(HKLM, services + "\\Class");
  d.text(HKLM, services + "\\VxD\\VNETSUP", "StaticVxD", "vnetsup.vxd");
  d.key(HKLM, "SYSTEM\\CurrentControlSet\\Control\\SessionManager");
}

}  // namespace

bool WriteDefaultRegistry(Store& store, const kv::image::Profile& profile, std::string& error) {
  // The sections cut the drive off with substr(0, 2), so at least "C:\" is required. A path that
  // fails this test is refused before anything is queued, and the store stays as it was.
  if (profile.windowsDirectory.size() < 3 || profile.windowsDirectory[1] != ':') {
    error = "the profile's Windows directory is not a full path: \"" + profile.windowsDirectory + "\"";
    return false;
  }
  Defaults d(store);
  CommonKeys(d, profile);
  ShellFolders(d, profile);
  if (profile.platformId == 2) {
    NtKeys(d, profile);
  } else {
    NineXKeys(d, profile);
  }
  return d.write(error);
}

}  // namespace kv::reg
