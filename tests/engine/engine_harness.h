// Helpers for the lifecycle tests: a private copy of the engine and its
// companions in a temporary folder, and a forked child per case, because the
// engine's state is process-wide and a library, once loaded, is only really
// gone when the process that loaded it forgets it.
#pragma once
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/image_builder.h"
#include "fixtures/sigdb_builder.h"

namespace kv::test {

inline std::filesystem::path BuildLibDir() {
  if (const char* dir = std::getenv("KELVORN_LIB_DIR"); dir != nullptr && *dir != '\0') return dir;
  return KELVORN_LIB_DIR;
}

inline std::filesystem::path ProbeDir() { return KV_PROBE_DIR; }

// True when the shared object at path is loaded in this process.
inline bool IsLoaded(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A folder holding libkelvorn.so, the companions it loads from its own folder
// and ferrunal.dat. The file access library is the counting probe, which
// forwards to the real one.
class EngineFolder {
 public:
  EngineFolder() {
    Install("libkelvorn.so", BuildLibDir() / "libkelvorn.so");
    Install("libosmerik.so", ProbeDir() / "libosmerik_probe.so");
    Install("libdravello.so", BuildLibDir() / "libdravello.so");
    Install("libpumerast.so", BuildLibDir() / "libpumerast.so");
    // The LSP removal library is loaded by cleaning only; copied when built.
    if (std::filesystem::exists(BuildLibDir() / "libmoltrave2.so"))
      Install("libmoltrave2.so", BuildLibDir() / "libmoltrave2.so");
    SigDbBuilder builder;
    builder.Add(SigRecord::Simple("Kelvorn.Test.A", 0x400, {0xE8, 0, 0, 0, 0, 0x5D}))
        .Add(SigRecord::Simple("Kelvorn.Test.B", 0x600, {0x60, 0xE8}))
        .Add(SigRecord::Simple("Kelvorn.Test.C", 0x1000, {0x55, 0x8B, 0xEC}));
    WriteDatabase(builder.Build());
  }

  std::filesystem::path Path(const std::string& name) const { return temp_.path() / name; }
  const std::filesystem::path& Dir() const { return temp_.path(); }
  std::filesystem::path Log() const { return temp_.path() / "probe.log"; }
  // While this file exists the probe's CreateFileWrapObject returns 0.
  std::filesystem::path RefuseCreateFlag() const { return temp_.path() / "refuse-create"; }

  // Copies a library in (a copy, not a link, so it has its own identity).
  void Install(const std::string& name, const std::filesystem::path& source) {
    std::filesystem::copy_file(source, Path(name), std::filesystem::copy_options::overwrite_existing);
  }
  void Remove(const std::string& name) { std::filesystem::remove(Path(name)); }
  void WriteDatabase(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(WriteBytes(Path("ferrunal.dat"), bytes)); }

  // The probe's record of file access objects, as "created N, deleted M".
  std::string ObjectCounts() const {
    std::ifstream in(Log());
    std::string event, pointer;
    int created = 0, deleted = 0;
    while (in >> event >> pointer) (event == "create" ? created : deleted)++;
    return "created " + std::to_string(created) + ", deleted " + std::to_string(deleted);
  }

  // Points the probes at the real libraries; call in the child.
  void SetProbeEnvironment() const {
    setenv("KV_REAL_OSMERIK", (BuildLibDir() / "libosmerik.so").c_str(), 1);
    setenv("KV_REAL_DRAVELLO", (BuildLibDir() / "libdravello.so").c_str(), 1);
    setenv("KV_PROBE_LOG", Log().c_str(), 1);
    setenv("KV_PROBE_REFUSE_CREATE", RefuseCreateFlag().c_str(), 1);
  }

 private:
  TempDir temp_;
};

// Expectations checked in a child process and reported to the parent.
class ChildChecks {
 public:
  explicit ChildChecks(int fd) : fd_(fd) {}
  void Fail(const std::string& message) {
    std::string line = message;
    for (char& c : line)
      if (c == '\n') c = ' ';
    line += '\n';
    Write(line);
  }
  void Expect(bool ok, const char* text, const char* file, int line) {
    if (!ok) Fail(Where(file, line) + "expected " + text);
  }
  template <typename A, typename B>
  void ExpectEq(const A& a, const B& b, const char* ta, const char* tb, const char* file, int line) {
    if (!(a == b)) {
      std::ostringstream out;
      out << Where(file, line) << ta << " is " << a << ", expected " << tb << " (" << b << ")";
      Fail(out.str());
    }
  }
  void Done() { Write("\x01 done\n"); }

 private:
  static std::string Where(const char* file, int line) {
    return std::filesystem::path(file).filename().string() + ":" + std::to_string(line) + " (in the child): ";
  }
  void Write(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = write(fd_, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  int fd_;
};

#define CHILD_EXPECT(checks, cond) (checks).Expect((cond), #cond, __FILE__, __LINE__)
#define CHILD_EXPECT_EQ(checks, a, b) (checks).ExpectEq((a), (b), #a, #b, __FILE__, __LINE__)

// Runs body in a forked child and turns its failed checks, or its death,
// into failures of the current test.
inline void RunInChild(const std::function<void(ChildChecks&)>& body) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    ChildChecks checks(fds[1]);
    body(checks);
    checks.Done();
    close(fds[1]);
    _exit(0);  // no destructors: the parent owns the folders and the image
  }
  close(fds[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  bool done = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == "\x01 done") {
      done = true;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_TRUE(done && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child did not finish (status " << status << ")";
}

// The exports of a loaded copy of the engine.
struct EngineExports {
  void* handle = nullptr;
  int32_t (*libInit)() = nullptr;
  int32_t (*libDeinit)() = nullptr;
  int32_t (*reloadSignatures)(uint16_t, void*) = nullptr;

  bool Open(const std::filesystem::path& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    libInit = reinterpret_cast<int32_t (*)()>(dlsym(handle, "LibInit"));
    libDeinit = reinterpret_cast<int32_t (*)()>(dlsym(handle, "LibDeinit"));
    reloadSignatures = reinterpret_cast<int32_t (*)(uint16_t, void*)>(dlsym(handle, "ReloadSignatures"));
    return libInit != nullptr && libDeinit != nullptr && reloadSignatures != nullptr;
  }
};

}  // namespace kv::test
