// Environment expansion from the image's profile: %SystemRoot%, %windir%,
// %ProgramFiles%, %USERPROFILE%... as the image's Windows would answer them.
// Unknown variables stay as they are, as on Windows.
#include <cstring>
#include <map>
#include <string>

#include "image/guarded.h"
#include "image/codepage.h"
#include "image/image.h"
#include "image/limits.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/runtime.h"

namespace {

std::string Upper(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

std::map<std::string, std::string> Variables(const kv::image::Profile& profile) {
  std::string drive = profile.windowsDirectory.substr(0, 2);
  std::string userProfile = profile.userProfile();
  bool vista = profile.ntFamily() && profile.majorVersion >= 6;
  std::map<std::string, std::string> vars;
  auto set = [&](const std::string& name, const std::string& value) { vars[Upper(name)] = value; };
  set("windir", profile.windowsDirectory);
  set("SystemDrive", drive);
  set("ProgramFiles", profile.programFiles());
  set("CommonProgramFiles", profile.programFiles() + "\\Common Files");
  set("TEMP", profile.tempDirectory());
  set("TMP", profile.tempDirectory());
  set("USERNAME", profile.userName);
  if (profile.ntFamily()) {
    set("SystemRoot", profile.windowsDirectory);
    set("OS", "Windows_NT");
    set("ComSpec", profile.systemDirectory + "\\cmd.exe");
    set("USERPROFILE", userProfile);
    set("APPDATA", profile.appData());
    set("HOMEDRIVE", drive);
    set("HOMEPATH", userProfile.size() > 2 ? userProfile.substr(2) : "\\");
    if (vista) {
      set("ALLUSERSPROFILE", drive + "\\ProgramData");
      set("ProgramData", drive + "\\ProgramData");
      set("PUBLIC", drive + "\\Users\\Public");
      set("LOCALAPPDATA", userProfile + "\\AppData\\Local");
    } else {
      set("ALLUSERSPROFILE", drive + "\\Documents and Settings\\All Users");
    }
  } else {
    set("ComSpec", profile.windowsDirectory + "\\COMMAND.COM");
  }
  for (const auto& [name, value] : profile.environment) set(name, value);
  return vars;
}

}  // namespace

extern "C" KV_EXPORT uint32_t wxExpandEnvironmentStrings(const char* text, char* buffer, uint32_t bufferSize) {
  if (!text) return 0;
  return kv::image::Guarded<uint32_t>(0, [&]() -> uint32_t {
    kv::image::Image* image = kv::image::Current();
    kv::image::Profile fallback;
    const auto vars = Variables(image ? image->profile() : fallback);
    size_t length = strnlen(text, kv::image::kMaxIniFileSize);
    std::string_view in(text, length);
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
      size_t open = in.find('%', i);
      if (open == std::string_view::npos) {
        out.append(in.substr(i));
        break;
      }
      out.append(in.substr(i, open - i));
      size_t close = in.find('%', open + 1);
      if (close == std::string_view::npos) {
        out.append(in.substr(open));
        break;
      }
      std::string name(in.substr(open + 1, close - open - 1));
      auto it = name.empty() ? vars.end() : vars.find(Upper(name));
      if (it == vars.end()) {
        // Not a variable: the first '%' stays, and the second may open one.
        out.push_back('%');
        i = open + 1;
        out.append(in.substr(i, close - i));
        i = close;
        continue;
      }
      out.append(it->second);
      i = close + 1;
    }
    // The length with the zero when it all fits. A result that does not fit
    // is a failure (0, empty buffer), not a size to retry with: the engine
    // tests only for non-zero and would go on with a cut path.
    uint32_t needed = static_cast<uint32_t>(out.size() + 1);
    if (buffer && bufferSize >= needed) {
      std::memcpy(buffer, out.c_str(), needed);
      return needed;
    }
    if (buffer && bufferSize > 0) buffer[0] = '\0';
    return 0;
  });
}
