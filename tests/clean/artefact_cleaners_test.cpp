// Worm artefact cleaners on an image: the registry, INI and file changes of
// each, the user's own entries kept beside the worm's, and every change put
// back by the journal's undo.
#include "clean/artefact_cleaners.h"

#include <gtest/gtest.h>

#include <string>

#include "clean_image.h"

namespace kv::clean {
namespace {

using kv::test::CleanImage;

constexpr const char* kRun = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kWinlogon = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kWinIni = "C:\\WINDOWS\\win.ini";

// Undoes the session and expects the registry as it was before.
void ExpectUndone(CleanImage& image, const std::string& before, bool force = false) {
  // undo() destroys the journal object and clears the context's pointer to it, so this can run
  // once for each beginJournal(). The text in before has to be exported after the registry is
  // filled and before the cleaner runs; the comparison then also catches a key or value that undo
  // left behind.
  const kv::journal::UndoReport report = image.undo(force);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(image.registry().exportText(), before);
}

// An entry matches when its last path part equals the given name in any case, with or without a
// folder in front. Part of a longer name is no match: xmsvxd.exe and msvxd.exe.bak both stay when
// MSVXD.EXE is asked for.
TEST(RemoveListEntries, TakesOnlyTheNamedEntries) {
  struct Case {
    const char* name;
    const char* text;
    const char* file;
    const char* after;
    int32_t removed;
  };
  // In the third case the text splits at commas and blanks into a.exe, c:\x\msvxd.exe, notepad.exe
  // and msvxd.exe. The second and fourth match, so 2 is returned, and the two that stay are joined
  // by one blank where a comma stood before.
  const Case cases[] = {
      {"after the shell", "Explorer.exe bglr32.exe", "BGLR32.EXE", "Explorer.exe", 1},
      {"before the shell, full path", "C:\\WINDOWS\\bglr32.exe Explorer.exe", "BGLR32.EXE", "Explorer.exe", 1},
      {"commas and several", "a.exe,c:\\x\\msvxd.exe, notepad.exe msvxd.exe", "MSVXD.EXE", "a.exe notepad.exe", 2},
      {"quoted with blanks", "\"C:\\Program Files\\msvxd.exe\" notepad.exe", "msvxd.exe", "notepad.exe", 1},
      {"only a longer name", "xmsvxd.exe msvxd.exe.bak", "MSVXD.EXE", "xmsvxd.exe msvxd.exe.bak", 0},
      {"the only entry", "explorer.exe", "Explorer.exe", "", 1},
      {"empty text", "", "MSVXD.EXE", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is edited in place, so the literal is first copied into a writable buffer. The size
    // handed over is the buffer's capacity, not the length of the text.
    char text[1024] = {};
    std::snprintf(text, sizeof text, "%s", c.text);
    EXPECT_EQ(RemoveListEntries(text, sizeof text, c.file), c.removed);
    EXPECT_STREQ(text, c.after);
  }
}

TEST(RemovePifRunValues, PifFilesNamedLikeTheirValue) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  image.registry()
      .sz(kRun, "Tool", "C:\\WIN\\Tool.pif")
      .sz(kRun, "Other", "C:\\WIN\\Tool.pif")
      .sz(kRun, "tool2", "C:\\WIN\\TOOL2.pif")  // case counts
      .sz(kRun, "Zack", "C:\\WIN\\ZaCker.pif")
      .sz(kRun, "Plain", "C:\\WIN\\Plain.exe")
      .sz(kRun, "NoFolder", "NoFolder.pif")
      .sz(kRun, "ab", "C:\\x.pif\\ab")  // a last part too short to hold ".pif"
      .sz("HKLM\\SOFTWARE", "Kept", "x");
  const std::string before = image.registry().exportText();
  image.beginJournal();
  RemovePifRunValues(image.context());
  // Tool matches its file Tool.pif. Zack goes although its file is ZaCker.pif and not Zack.pif,
  // and ab goes although its data ends in \ab and only the folder carries .pif.
  EXPECT_FALSE(image.registry().hasValue(kRun, "Tool"));
  EXPECT_FALSE(image.registry().hasValue(kRun, "Zack"));
  EXPECT_FALSE(image.registry().hasValue(kRun, "ab"));
  // Other points at a file named after a different value, tool2 differs from TOOL2.pif in case,
  // Plain is an .exe, and NoFolder has no backslash in its data.
  for (const char* kept : {"Other", "tool2", "Plain", "NoFolder"}) {
    EXPECT_TRUE(image.registry().hasValue(kRun, kept)) << kept;
  }
  ExpectUndone(image, before);
}

// Only the run key of the [windows] section is edited: a worm named on the load line alone leaves
// the file as it was.
TEST(ClearWinIniRunLine, TakesTheWormOffTheRunLine) {
  struct Case {
    const char* name;
    const char* winIni;
    const char* runAfter;  // null: the file is unchanged
  };
  const Case cases[] = {
      {"worm and another program", "[windows]\r\nrun=c:\\x\\msvxd.exe notepad.exe\r\nload=\r\n", "notepad.exe"},
      {"the worm alone", "[windows]\r\nrun=C:\\WINDOWS\\MSVXD.EXE\r\n", ""},
      {"no worm", "[windows]\r\nrun=notepad.exe\r\n", nullptr},
      {"no run key", "[windows]\r\nload=msvxd.exe\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    image.files().file(kWinIni, c.winIni);
    // No journal was begun here, so this also covers the cleaner running without one; the next
    // test covers the journalled run.
    ClearWinIniRunLine(image.context());
    if (c.runAfter == nullptr) {
      // The whole file is compared, so rewriting the same line with other spacing or line ends
      // would fail as well.
      EXPECT_EQ(image.files().read(kWinIni), c.winIni);
      continue;
    }
    // The default "missing" tells a deleted key from an empty one. With the worm alone on the line
    // the expected text is "", so the run key has to stay in the file with nothing after it.
    char run[1024] = {};
    GetProfileString("windows", "run", "missing", run, sizeof run);
    EXPECT_STREQ(run, c.runAfter);
  }
}

TEST(ClearWinIniRunLine, UndoPutsTheLineBack) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  const std::string winIni = "[windows]\r\nrun=c:\\x\\msvxd.exe notepad.exe\r\n";
  image.files().file(kWinIni, winIni);
  image.beginJournal();
  ClearWinIniRunLine(image.context());
  // Without this check a cleaner that did nothing would pass, since the last comparison would hold
  // anyway.
  EXPECT_NE(image.files().read(kWinIni), winIni);
  // The file changed after its record: undo puts the recorded bytes back when forced.
  const kv::journal::UndoReport report = image.undo(true);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(image.files().read(kWinIni), winIni);
}

TEST(DeleteScrsDropFiles, FiveFilesGoAndComeBackOnUndo) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  const char* dropped[] = {"C:\\TMP.INI", "C:\\SCRSOUT.DAT", "C:\\SCRSIN.DAT", "C:\\WINDOWS\\SCRSOUT.DAT",
                           "C:\\WINDOWS\\SCRSIN.DAT"};
  // The files are read-only, so the cleaner has to get past that attribute to delete them. Each
  // one holds its own path as content, which would show two files swapped by undo.
  for (const char* path : dropped) image.files().file(path, std::string("dropped ") + path, kAttrReadOnly);
  image.files().file("C:\\WINDOWS\\KEEP.DAT", "kept");
  image.beginJournal();
  DeleteScrsDropFiles(image.context());
  for (const char* path : dropped) EXPECT_FALSE(image.files().exists(path)) << path;
  // KEEP.DAT shares the folder and the extension with two of the dropped files, so a deletion by
  // pattern would be caught here.
  EXPECT_TRUE(image.files().exists("C:\\WINDOWS\\KEEP.DAT"));
  const kv::journal::UndoReport report = image.undo();
  EXPECT_TRUE(report.ok) << report.error;
  for (const char* path : dropped) EXPECT_EQ(image.files().read(path), std::string("dropped ") + path);
}

// The worm keeps the original command in a value named winampold beside the default value.
// Cleaning copies it back to the default value and removes winampold.
TEST(RestoreWinampoldCommands, SavedCommandsComeBack) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  constexpr const char* kExe = "HKLM\\Software\\CLASSES\\exefile\\shell\\open\\command";
  constexpr const char* kTxt = "HKLM\\Software\\CLASSES\\txtfile\\shell\\open\\command";
  constexpr const char* kOnce = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce";
  image.registry()
      .sz(kExe, "", "C:\\WINDOWS\\winamp.exe \"%1\" %*")
      .sz(kExe, "winampold", "\"%1\" %*")
      .sz(kTxt, "", "NOTEPAD.EXE %1")
      .sz(kOnce, "winloader", "C:\\WINDOWS\\unwise.exe /s");
  const std::string before = image.registry().exportText();
  image.beginJournal();
  RestoreWinampoldCommands(image.context());
  EXPECT_EQ(image.registry().text(kExe, ""), "\"%1\" %*");
  EXPECT_FALSE(image.registry().hasValue(kExe, "winampold"));
  // txtfile has no winampold value, so there is nothing to copy back and its command must not be
  // emptied.
  EXPECT_EQ(image.registry().text(kTxt, ""), "NOTEPAD.EXE %1");
  EXPECT_FALSE(image.registry().hasValue(kOnce, "winloader"));
  ExpectUndone(image, before);

  // Undo has brought winloader back with unwise.exe; now the same value names setup.exe. It has to
  // stay, which shows that the data decides and not the value's name alone. This second run has no
  // journal, as undo() released it.
  image.registry().sz(kOnce, "winloader", "C:\\WINDOWS\\setup.exe");
  RestoreWinampoldCommands(image.context());
  EXPECT_TRUE(image.registry().hasValue(kOnce, "winloader"));
}

// The marker counts only when it starts within the last 512 bytes. From there to the end of the
// file each byte becomes a blank, and the file keeps its length.
TEST(BlankAutoexecTail, BlanksFromTheMarker) {
  // The marker is 55 bytes long: 10 and 5 for the first two lines with their line ends, 5 for
  // "echo " and 35 for the # signs.
  const std::string marker = "echo off\r\ncls\r\necho " + std::string(35, '#');
  struct Case {
    const char* name;
    size_t markerFromEnd;  // where the marker starts, counted from the end
    bool blanked;
  };
  const Case cases[] = {
      {"100 bytes before the end", 100, true},
      {"512 bytes before the end", 512, true},
      {"513 bytes before the end", 513, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    std::string autoexec(2000, 'x');
    // With 100 the marker starts at byte 1900 of 2000 and ends at 1954; the 45 x bytes behind it
    // are blanked too. With 512 it starts at 1488 and is found, with 513 at 1487 and the file
    // stays as it is.
    autoexec.replace(autoexec.size() - c.markerFromEnd, marker.size(), marker);
    image.files().file("C:\\AUTOEXEC.BAT", autoexec);
    BlankAutoexecTail(image.context());
    std::string expected = autoexec;
    if (c.blanked) expected.replace(expected.size() - c.markerFromEnd, c.markerFromEnd, c.markerFromEnd, ' ');
    EXPECT_EQ(image.files().read("C:\\AUTOEXEC.BAT"), expected);
  }
  CleanImage image;
  ASSERT_TRUE(image.ok());
  BlankAutoexecTail(image.context());  // no AUTOEXEC.BAT: nothing happens
  // This file is only the 55 marker bytes, shorter than the 512-byte tail, so the search has to
  // cope with a file smaller than its window.
  image.files().file("C:\\AUTOEXEC.BAT", marker);
  BlankAutoexecTail(image.context());
  EXPECT_EQ(image.files().read("C:\\AUTOEXEC.BAT"), std::string(marker.size(), ' '));
}

TEST(CutWinlogonShellAt, TheWormsEntryGoesTheShellStays) {
  struct Case {
    const char* name;
    const char* shell;
    const char* worm;
    const char* after;
  };
  const Case cases[] = {
      {"worm after the shell", "Explorer.exe bglr32.exe", "BGLR32.EXE", "Explorer.exe"},
      {"programs after the worm stay", "Explorer.exe bglr32.exe user.exe", "BGLR32.EXE", "Explorer.exe user.exe"},
      {"worm named explorer.exe", "Explorer.exe", "explorer.exe", "Explorer.exe"},
      {"name not in the value", "Explorer.exe", "BGLR32.EXE", "Explorer.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image and journal for each case, so that records() holds only what this one call
    // wrote.
    CleanImage image;
    ASSERT_TRUE(image.ok());
    image.registry().sz(kWinlogon, "Shell", c.shell);
    image.beginJournal();
    CutWinlogonShellAt(image.context(), c.worm);
    EXPECT_EQ(image.registry().text(kWinlogon, "Shell"), c.after);
    // Comparing through std::string compares the characters, not the two pointers. It holds for
    // the last two cases, where writing the same text back would still leave a record and fail.
    // Cutting explorer.exe out of the third would leave no shell at all.
    if (std::string(c.shell) == c.after) {
      EXPECT_TRUE(image.records().empty()) << "nothing written";
    }
  }
}

TEST(CleanTrovilTraces, EveryTraceGoesAndUndoPutsItBack) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  constexpr const char* kAdvanced = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
  constexpr const char* kMail = "\\Software\\Microsoft\\Outlook Express\\5.0\\Mail";
  const std::string hklm = std::string("HKLM\\") + kAdvanced;
  const std::string hkcu = std::string("HKCU\\") + kAdvanced;
  image.registry()
      .sz(hklm + "\\OneLevelDeeper\\TorvilDB", "x", "1")
      .sz(hklm + "\\OneLevelDeeper", "y", "2")
      .sz(hkcu + "\\OneLevelDeeper\\TorvilDB", "x", "1")
      .sz("HKLM\\SYSTEM\\CurrentControlSet\\Services\\TROVIL", "ImagePath", "spoolnk.exe")
      .sz("HKLM\\SOFTWARE\\Microsoft\\WindowsNT\\Winlogon\\explorer\\Advanced", "TROVIL", "1")
      .sz(hklm, "TROVIL", "1")
      .sz(hklm, "Hidden", "1")
      .dword("HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "DisableRegistryTools", 1)
      .sz("HKLM\\SOFTWARE\\Classes\\exefile\\shell\\open\\command", "", "spoolnk.exe \"%1\" %*")
      .sz(kWinlogon, "Shell", "Explorer.exe spoolnk.exe")
      .sz(std::string("HKCU\\Identities\\{ID-1}") + kMail, "Stationery Name", "worm.htm")
      .sz(std::string("HKCU\\Identities\\{ID-1}") + kMail, "Wide Stationery Name", "worm.htm")
      .sz(std::string("HKCU\\Identities\\{ID-2}") + kMail, "Stationery Name", "worm.htm")
      .sz(std::string("HKCU\\Identities\\{ID-2}") + kMail, "Signature", "kept");
  // The classes' command keys exist on any Windows; the worm changed only
  // their values.
  for (const char* name : {"comfile", "batfile", "piffile", "regfile", "scrfile"}) {
    // These keys are made without a default value. The cleaner writes commands into them, and undo
    // then has to take the values away while the keys stay.
    image.registry().key(std::string("HKLM\\SOFTWARE\\Classes\\") + name + "\\shell\\open\\command");
  }
  const std::string before = image.registry().exportText();
  image.beginJournal();
  // The worm is given by its full path while the Shell value holds just spoolnk.exe, so the match
  // has to be on the file name.
  CleanTrovilTraces(image.context(), "C:\\WINDOWS\\spoolnk.exe");
  // Under HKLM the parent key goes together with its own value y. Under HKCU only the removal of
  // the TorvilDB subkey is required.
  EXPECT_FALSE(image.registry().hasKey(hklm + "\\OneLevelDeeper"));
  EXPECT_FALSE(image.registry().hasKey(hkcu + "\\OneLevelDeeper\\TorvilDB"));
  EXPECT_FALSE(image.registry().hasKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\TROVIL"));
  EXPECT_FALSE(image.registry().hasValue("HKLM\\SOFTWARE\\Microsoft\\WindowsNT\\Winlogon\\explorer\\Advanced", "TROVIL"));
  EXPECT_FALSE(image.registry().hasValue(hklm, "TROVIL"));
  EXPECT_TRUE(image.registry().hasValue(hklm, "Hidden"));
  EXPECT_FALSE(image.registry().hasValue("HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                         "DisableRegistryTools"));
  // The commands written back differ by class: exefile runs the file itself with its arguments,
  // regfile goes through regedit.exe, and scrfile gets /S.
  EXPECT_EQ(image.registry().text("HKLM\\SOFTWARE\\Classes\\exefile\\shell\\open\\command", ""), "\"%1\" %*");
  EXPECT_EQ(image.registry().text("HKLM\\SOFTWARE\\Classes\\regfile\\shell\\open\\command", ""),
            "regedit.exe \"%1\"");
  EXPECT_EQ(image.registry().text("HKLM\\SOFTWARE\\Classes\\scrfile\\shell\\open\\command", ""), "\"%1\" /S");
  EXPECT_EQ(image.registry().text(kWinlogon, "Shell"), "Explorer.exe");
  // Both identities must be visited. {ID-2} never had a Wide Stationery Name, so a value that does
  // not exist must not stop the work on the others.
  for (const char* identity : {"{ID-1}", "{ID-2}"}) {
    const std::string mail = std::string("HKCU\\Identities\\") + identity + kMail;
    EXPECT_FALSE(image.registry().hasValue(mail, "Stationery Name")) << identity;
    EXPECT_FALSE(image.registry().hasValue(mail, "Wide Stationery Name")) << identity;
  }
  EXPECT_TRUE(image.registry().hasValue(std::string("HKCU\\Identities\\{ID-2}") + kMail, "Signature"));
  ExpectUndone(image, before);
}

TEST(RestoreWebCheckServer, TheServerPointsAtWebCheckAgain) {
  constexpr const char* kServer =
      "HKLM\\SOFTWARE\\Classes\\CLSID\\{E6FB5E20-DE35-11CF-9C87-00AA005127ED}\\InProcServer32";
  struct Case {
    const char* name;
    const char* server;
    bool webCheckPresent;
    const char* after;
  };
  // The server value is rewritten only when it does not already name webcheck.dll there, in any
  // case, and the DLL exists. In the third case the hijacked value stays, since the new one would
  // point at nothing.
  const Case cases[] = {
      {"hijacked", "C:\\WINDOWS\\worm.dll", true, "C:\\WINDOWS\\system32\\WEBCHECK.DLL"},
      {"already webcheck in any case", "c:\\windows\\SYSTEM32\\WebCheck.dll", true,
       "c:\\windows\\SYSTEM32\\WebCheck.dll"},
      {"no WEBCHECK.DLL to point at", "C:\\WINDOWS\\worm.dll", false, "C:\\WINDOWS\\worm.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    image.registry().sz(kServer, "", c.server);
    // The file is created in lower case while the expected value ends in WEBCHECK.DLL, so the
    // lookup has to ignore case.
    if (c.webCheckPresent) image.files().file("C:\\WINDOWS\\system32\\webcheck.dll", "MZ");
    image.files().file("C:\\WINDOWS\\worm.dll", "MZ worm", kAttrReadOnly | kAttrHidden);
    const std::string before = image.registry().exportText();
    image.beginJournal();
    RestoreWebCheckServer(image.context(), "C:\\WINDOWS\\worm.dll");
    // The worm's file goes in all three cases, also where the server value is left alone, and its
    // read-only and hidden attributes must not prevent that.
    EXPECT_FALSE(image.files().exists("C:\\WINDOWS\\worm.dll"));
    EXPECT_EQ(image.registry().text(kServer, ""), c.after);
    const kv::journal::UndoReport report = image.undo();
    EXPECT_TRUE(report.ok) << report.error;
    EXPECT_EQ(image.registry().exportText(), before);
    EXPECT_EQ(image.files().read("C:\\WINDOWS\\worm.dll"), "MZ worm");
  }
}

}  // namespace
}  // namespace kv::clean
