// Loaded into `kelvorn scan` by its tests (LD_PRELOAD): what may happen to a
// file between the walk that found it and its open, done at the open.
//   ...dies-here.exe            the process is killed there, as a worker that
//                               crashes on a file would be
//   ...turns-into-a-folder.exe  the file is replaced by a folder first
//   ...vanishes.exe             the file is removed first
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

bool EndsWith(const char* path, const char* name) {
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  const size_t nameLength = std::strlen(name);
  return length >= nameLength && std::strcmp(path + length - nameLength, name) == 0;
}

// Before the open of path (relative to folder, as openat takes it).
void BeforeOpen(int folder, const char* path) {
  if (EndsWith(path, "dies-here.exe")) raise(SIGKILL);
  if (EndsWith(path, "turns-into-a-folder.exe") && unlinkat(folder, path, 0) == 0) mkdirat(folder, path, 0700);
  if (EndsWith(path, "vanishes.exe")) unlinkat(folder, path, 0);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) noexcept {
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  if (number == SYS_openat2) BeforeOpen(static_cast<int>(arguments[0]), reinterpret_cast<const char*>(arguments[1]));
  using Real = long (*)(long, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

// The open of a kernel without openat2, one name at a time.
extern "C" __attribute__((visibility("default"))) int openat(int folder, const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  unsigned mode = va_arg(list, unsigned);
  va_end(list);
  BeforeOpen(folder, path);
  using Real = int (*)(int, const char*, int, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openat"));
  return real(folder, path, flags, mode);
}
