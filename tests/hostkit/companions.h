// The companion libraries as a host or the engine sees them: loaded from the
// build's library folder and called through their C exports.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kv::test {

inline std::string LibraryFolder() {
  const char* folder = std::getenv("KELVORN_LIB_DIR");
  return folder && *folder ? folder : KELVORN_LIB_DIR;
}

// A library of the build, loaded once and kept for the test program's life.
inline void* Companion(const char* fileName) {
  std::string path = LibraryFolder() + "/" + fileName;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

template <typename Proc>
Proc Export(const char* fileName, const char* name) {
  void* symbol = dlsym(Companion(fileName), name);
  EXPECT_NE(symbol, nullptr) << fileName << " does not export " << name;
  return reinterpret_cast<Proc>(symbol);
}

}  // namespace kv::test
