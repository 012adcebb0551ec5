// The version of the command and of the engine built with it (the build
// defines KELVORN_VERSION for the command's sources).
#pragma once

namespace kv::cli {

inline constexpr const char* kVersion = KELVORN_VERSION;

}  // namespace kv::cli
