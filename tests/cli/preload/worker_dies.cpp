// Loaded into `kelvorn scan` by its tests (LD_PRELOAD): a process that opens
// a file whose name ends in "dies-here.exe" is killed there, as a worker
// that crashes on a file would be.
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <cstring>

namespace {

bool DiesHere(const char* path) {
  static const char kName[] = "dies-here.exe";
  size_t length = path != nullptr ? std::strlen(path) : 0;
  return length >= sizeof kName - 1 && std::strcmp(path + length - (sizeof kName - 1), kName) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) noexcept {
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  if (number == SYS_openat2 && DiesHere(reinterpret_cast<const char*>(arguments[1]))) raise(SIGKILL);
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
  if (DiesHere(path)) raise(SIGKILL);
  using Real = int (*)(int, const char*, int, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openat"));
  return real(folder, path, flags, mode);
}
