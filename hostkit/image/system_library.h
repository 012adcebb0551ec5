// System libraries the host kit loads on first use instead of at start-up
// (SQLite, hivex): most runs of the command never open an image's database
// or a hive, and a library linked in is mapped and bound by every run.
//
// Each such library has one source file that defines, for this library only
// (hidden), the few functions of its header that the host kit calls; each
// calls the library's own through the address looked up when it was loaded.
#pragma once
#include <dlfcn.h>

#include <string>

namespace kv::image {

// The library by its soname, loaded for the rest of the process; null with
// the loader's reason in reason when it cannot be.
inline void* OpenSystemLibrary(const char* soname, std::string& reason) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    reason = std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown reason");
  }
  return handle;
}

// The procedure name of the loaded library, as Procedure; null, with the
// reason added to reason, when the library lacks it.
template <typename Procedure>
Procedure LookUp(void* handle, const char* soname, const char* name, std::string& reason) {
  void* found = dlsym(handle, name);
  if (found == nullptr && reason.empty()) reason = std::string(soname) + " lacks " + name;
  return reinterpret_cast<Procedure>(found);
}

}  // namespace kv::image
