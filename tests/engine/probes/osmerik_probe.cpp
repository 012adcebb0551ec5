// A file access library that forwards to the real one (environment variable
// KV_REAL_OSMERIK) and appends one line per object created or deleted to the
// file named by KV_PROBE_LOG, so a test can see that every file access object
// the engine created was deleted again.
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>

#include "kelvorn/export.h"
#include "platform/file_access.h"

namespace {

void* RealProcedure(const char* name) {
  static void* real = [] {
    const char* path = std::getenv("KV_REAL_OSMERIK");
    return path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  }();
  return real != nullptr ? dlsym(real, name) : nullptr;
}

void Log(const char* event, const void* object) {
  const char* path = std::getenv("KV_PROBE_LOG");
  if (path == nullptr) return;
  if (FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s %p\n", event, object);
    std::fclose(log);
  }
}

}  // namespace

extern "C" KV_EXPORT int32_t CreateFileWrapObject(FileWrapObject** object) {
  auto create = reinterpret_cast<CreateFileWrapObjectProc>(RealProcedure("CreateFileWrapObject"));
  if (create == nullptr) return 0;
  int32_t created = create(object);
  if (created != 0) Log("create", *object);
  return created;
}

extern "C" KV_EXPORT void DeleteFileWrapObject(FileWrapObject* object) {
  auto destroy = reinterpret_cast<DeleteFileWrapObjectProc>(RealProcedure("DeleteFileWrapObject"));
  Log("delete", object);
  if (destroy != nullptr) destroy(object);
}
