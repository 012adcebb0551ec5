#include "image/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/terminal_text.h"

namespace kv::image {

bool DebugEnabled() {
  const char* value = std::getenv(kDebugVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void DebugReason(std::string_view reason) {
  if (reason.empty() || !DebugEnabled()) return;
  try {
    std::string line = "kelvorn: debug: " + EscapedForTerminal(reason) + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    // Out of memory: the reason is lost, the call it explains goes on.
  }
}

}  // namespace kv::image
