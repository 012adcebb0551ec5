// The registry a freshly installed Windows system of a profile has where the
// engine and its repairs read it: Winlogon, the Run keys, services, the
// SafeBoot shell and control sets, file classes, shell folders, Internet
// Explorer pages, Session Manager, the Windows key with AppInit_DLLs.
#pragma once
#include <string>

#include "image/image.h"
#include "kelvorn/export.h"
#include "registry/store.h"

namespace kv::reg {

// Writes the default keys and values for the profile (NT family or the
// older family, by profile.platformId) in one transaction. Existing values
// of the same names are overwritten; nothing else is touched.
KV_EXPORT bool WriteDefaultRegistry(Store& store, const kv::image::Profile& profile, std::string& error);

}  // namespace kv::reg
