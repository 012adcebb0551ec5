// WIN.INI, SYSTEM.INI and AUTOEXEC.BAT references to the infected file.
#include "repair/ini_refs.h"

#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"
#include "repair/matching.h"

namespace kv::repair {


namespace {

constexpr const char* kAutoexecPath = "C:\\AUTOEXEC.BAT";
constexpr const char* kAutoexecWorkCopy = "C:\\AUTOEXEC.KV";

constexpr const char* kWinlogonPath = "SOFTWARE|Microsoft|Windows NT|CurrentVersion|Winlogon";
constexpr const char* kWinlogonText =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kWindowsPath = "SOFTWARE|Microsoft|Windows NT|CurrentVersion|Windows";
constexpr const char* kWindowsText =
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

bool IsBoundaryBefore(char c) { return c == ' ' || c == '\t' || c == ';' || c == '"'; }

bool IsBoundaryAfter(char c, bool forAutoexec) {
  if (c == 0 || c == ' ' || c == '\t' || c == ';' || c == '"') return true;
  return forAutoexec && (c == '\r' || c == '\n');
}

bool OnNtFamily() {
  WxOsVersionInfo info;
  std::memset(&info, 0, sizeof info);
  info.size = sizeof info;
  if (wxGetVersionEx(&info) != 1) return false;
  return info.platformId == 2;
}

// Reads up to count bytes, going on after short reads; the bytes read.
int32_t ReadBlock(FileWrapObject* files, int32_t handle, char* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    int32_t got = files->read(handle, buffer + done, count - done);
    if (got <= 0 || got > count - done) break;
    done += got;
  }
  return done;
}

bool WriteAll(FileWrapObject* files, int32_t handle, const char* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    int32_t put = files->write(handle, buffer + done, count - done);
    if (put <= 0 || put > count - done) return false;
    done += put;
  }
  return true;
}

}  // namespace

int32_t RemoveTokenOccurrences(char* text, uint32_t size, const char* path, int32_t bareName,
                               bool forAutoexec) {
  if (text == nullptr || size == 0 || path == nullptr || path[0] == 0) return 0;
  text[size - 1] = 0;
  size_t pathLength = std::strlen(path);
  int32_t removed = 0;
  char* from = text;
  // Each removal shortens the text by the path's length and each miss moves
  // the search on, so the loop ends.
  while (char* at = const_cast<char*>(FindText(from, path))) {
    char* after = at + pathLength;
    if ((bareName != 0 && at != text && !IsBoundaryBefore(at[-1])) ||
        !IsBoundaryAfter(*after, forAutoexec)) {
      from = after;
      continue;
    }
    if (!forAutoexec) {
      while (*after == ' ') ++after;
    }
    std::memmove(at, after, std::strlen(after) + 1);
    if (!forAutoexec) NormalizeBlanks(text, text);
    ++removed;
    from = text;
  }
  return removed;
}

int32_t RemoveIniReferences(const kv::engine::EngineContext& context, const char* path, const char* iniFile, const char* section,
                            const char* key, int32_t bareName) {
  if (iniFile == nullptr || section == nullptr || key == nullptr) return 1;
  if (OnNtFamily()) {
    // These INI entries live in the registry here: reset them outright.
    SetRegValueProc setValue = context.registry.setRegValue;
    if (EqualNoCase(iniFile, "SYSTEM.INI")) {
      JournalValue(context, kWinlogonText, "Shell");
      if (setValue != nullptr) setValue(kHkeyLocalMachine, kWinlogonPath, "Shell", "EXPLORER.EXE", 12);
    } else if (EqualNoCase(iniFile, "WIN.INI")) {
      JournalValue(context, kWindowsText, key);
      if (setValue != nullptr) setValue(kHkeyCurrentUser, kWindowsPath, key, "", 0);
    }
    return 1;
  }
  if (path == nullptr) return 1;

  char text[kTextBufferSize];
  std::memset(text, 0, sizeof text);
  uint32_t read = GetPrivateProfileString(section, key, "", text, kTextBufferSize, iniFile);
  text[kTextBufferSize - 1] = 0;
  if (read == 0 || text[0] == 0) return 1;
  // A full buffer means the entry was cut: writing the cut text back would
  // lose the rest of the line, so such an entry is left as it is.
  if (read >= kTextBufferSize - 1) return 1;
  mystrupr(text);
  NormalizeBlanks(text, text);
  if (RemoveTokenOccurrences(text, sizeof text, path, bareName, false) > 0) {
    WritePrivateProfileString(section, key, text, iniFile);
  }
  return 1;
}

int32_t RemoveAutoexecReferences(const kv::engine::EngineContext& context, FileWrapObject* fileAccess, const char* path, int32_t bareName) {
  char target[kTextBufferSize];
  CopyText(target, sizeof target, path);
  mystrupr(target);
  if (target[0] == 0) return 1;
  FileWrapObject* files = fileAccess != nullptr ? fileAccess : JournalFiles(context);

  _chmod(kAutoexecPath, kPermissionReadWrite);
  if (files == nullptr) return 0;
  int32_t reader = files->open(kAutoexecWorkCopy, kOpenReadOnly, kPermissionReadWrite);
  if (reader == -1) return 0;
  files->setPermission(kAutoexecWorkCopy, kPermissionReadWrite);
  int32_t writer = files->open(kAutoexecWorkCopy, kOpenReadWrite, kPermissionReadWrite);
  if (writer == -1) {
    files->close(reader);
    return 0;
  }

  // The processed text is never longer than what was read, so writing back
  // into the same file never overtakes the reading.
  int32_t written = 0;
  bool complete = true;
  for (;;) {
    char block[kAutoexecBlockSize + 1];
    int32_t got = ReadBlock(files, reader, block, kAutoexecBlockSize);
    if (got <= 0) break;
    block[got] = 0;
    // Bytes from a zero byte on are not text; they go back unchanged.
    int32_t textLength = static_cast<int32_t>(strnlen(block, static_cast<size_t>(got)));
    char tail[kAutoexecBlockSize];
    int32_t tailLength = got - textLength;
    std::memcpy(tail, block + textLength, static_cast<size_t>(tailLength));

    char processed[kTextBufferSize];
    CopyText(processed, sizeof processed, block);
    mystrupr(processed);
    NormalizeBlanks(processed, processed);
    RemoveTokenOccurrences(processed, sizeof processed, target, bareName, true);
    int32_t processedLength = static_cast<int32_t>(std::strlen(processed));
    if (!WriteAll(files, writer, processed, processedLength) ||
        !WriteAll(files, writer, tail, tailLength)) {
      complete = false;
      break;
    }
    written += processedLength + tailLength;
    if (got < kAutoexecBlockSize) break;
  }
  // Cut what is left of the old text after the processed text; a copy that
  // cannot be cut would carry stale bytes, so it does not replace the batch file.
  if (complete && (files->setLength == nullptr || files->setLength(writer, written) != 0)) complete = false;
  files->close(reader);
  files->close(writer);
  if (!complete) return 0;

  files->setPermission(kAutoexecPath, kPermissionReadWrite);
  files->remove(kAutoexecPath);
  files->rename(kAutoexecWorkCopy, kAutoexecPath);
  return 1;
}

}  // namespace kv::repair
