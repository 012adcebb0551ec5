// A file access library that forwards to the real one (environment variable
// KV_REAL_OSMERIK) and appends one line per object created or deleted to the
// file named by KV_PROBE_LOG, so a test can see that every file access object
// the engine created was deleted again. When the file named by
// KV_PROBE_REFUSE_CREATE exists, it refuses to create an object (result 0),
// as a file access library that cannot reach its image does.
#include <dlfcn.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>

#include "kelvorn/export.h"
#include "kelvorn/companion/file_access.h"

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

bool RefusesToCreate() {
  const char* flag = std::getenv("KV_PROBE_REFUSE_CREATE");
  struct stat info;
  return flag != nullptr && stat(flag, &info) == 0;
}

}  // namespace

extern "C" KV_EXPORT int32_t CreateFileWrapObject(FileWrapObject** object) {
  if (RefusesToCreate()) return 0;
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
