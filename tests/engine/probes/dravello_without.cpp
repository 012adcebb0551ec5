// A registry access library that lacks one of the ten procedures: compiled
// once per procedure with KV_OMIT set to that procedure's index, each build
// exports the other nine, which forward to the real library named by the
// environment variable KV_REAL_DRAVELLO.
#include <dlfcn.h>
#include <cstdlib>

#include "kelvorn/export.h"
#include "kelvorn/companion/registry.h"

#ifndef KV_OMIT
#error "KV_OMIT must name the index (0-9) of the procedure to leave out"
#endif

namespace {

// Looks a procedure up in the real library on each call, but opens that library only once. The
// result of the first try is kept for the life of the process, even when it is null, so
// KV_REAL_DRAVELLO must be set before the first call.
void* RealProcedure(const char* name) {
  static void* real = [] {
    const char* path = std::getenv("KV_REAL_DRAVELLO");
    // RTLD_LOCAL keeps the real library's names out of the global scope, where they would meet the
    // identical names exported here.
    return path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  }();
  // The null test matters: on glibc a null handle means RTLD_DEFAULT, and the search could then
  // find this library's own export and call it without end.
  return real != nullptr ? dlsym(real, name) : nullptr;
}

// Proc is named by the caller and fixes the signature of the call; Args are deduced and passed by
// value, so pointers such as output buffers reach the real procedure unchanged. If the library or
// the procedure is not found, the result is 0.
template <typename Proc, typename... Args>
int32_t Forward(const char* name, Args... args) {
  auto proc = reinterpret_cast<Proc>(RealProcedure(name));
  return proc != nullptr ? proc(args...) : 0;
}

}  // namespace

extern "C" {
#if KV_OMIT != 0
// When KV_OMIT is 0 this definition vanishes and a dlsym for the name finds nothing. The indices
// below follow the same pattern, and the build must pair each with the procedure name used in the
// library's file name.
KV_EXPORT int32_t GetRegistryKey(RegRoot root, const char* keyPath, RegRoot* key) {
  return Forward<GetRegistryKeyProc>("GetRegistryKey", root, keyPath, key);
}
#endif
#if KV_OMIT != 1
KV_EXPORT int32_t IsRegistryValuePresent(RegRoot root, const char* keyPath, const char* valueName) {
  return Forward<IsRegistryValuePresentProc>("IsRegistryValuePresent", root, keyPath, valueName);
}
#endif
#if KV_OMIT != 2
KV_EXPORT int32_t GetRegValue(RegRoot root, const char* keyPath, const char* valueName, char* buffer,
                              uint16_t bufferSize) {
  return Forward<GetRegValueProc>("GetRegValue", root, keyPath, valueName, buffer, bufferSize);
}
#endif
#if KV_OMIT != 3
KV_EXPORT int32_t SetRegValue(RegRoot root, const char* keyPath, const char* valueName, const char* text,
                              uint16_t length) {
  return Forward<SetRegValueProc>("SetRegValue", root, keyPath, valueName, text, length);
}
#endif
#if KV_OMIT != 4
KV_EXPORT int32_t AddRegistryValue(RegRoot root, const char* keyPath, const char* valueName, uint32_t type,
                                   const void* data, uint32_t size) {
  return Forward<AddRegistryValueProc>("AddRegistryValue", root, keyPath, valueName, type, data, size);
}
#endif
#if KV_OMIT != 5
KV_EXPORT int32_t DeleteRegistryValue(RegRoot root, const char* keyPath, const char* valueName) {
  return Forward<DeleteRegistryValueProc>("DeleteRegistryValue", root, keyPath, valueName);
}
#endif
#if KV_OMIT != 6
KV_EXPORT int32_t IsRegistryKeyPresent(RegRoot root, const char* keyPath) {
  return Forward<IsRegistryKeyPresentProc>("IsRegistryKeyPresent", root, keyPath);
}
#endif
#if KV_OMIT != 7
KV_EXPORT int32_t AddRegistryKey(RegRoot root, const char* parentPath, const char* keyName) {
  return Forward<AddRegistryKeyProc>("AddRegistryKey", root, parentPath, keyName);
}
#endif
#if KV_OMIT != 8
KV_EXPORT int32_t AddRegistryKeyWithDefVal(RegRoot root, const char* parentPath, const char* keyName,
                                           const char* defaultValue) {
  return Forward<AddRegistryKeyWithDefValProc>("AddRegistryKeyWithDefVal", root, parentPath, keyName,
                                               defaultValue);
}
#endif
#if KV_OMIT != 9
// The string must be spelled exactly like the export, here and above: a typing error would compile
// and just make the call return 0.
KV_EXPORT int32_t DeleteRegistryKey(RegRoot root, const char* parentPath, const char* keyName) {
  return Forward<DeleteRegistryKeyProc>("DeleteRegistryKey", root, parentPath, keyName);
}
#endif
}  // extern "C"
