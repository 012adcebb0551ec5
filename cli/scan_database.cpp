// A private engine folder for `kelvorn scan -d FILE`.
#include "scan_database.h"

#include "sigdb_source.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "command.h"
#include "image/modules.h"
#include "kelvorn/sigdb_format.h"
#include "sigdb_source.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

// A hard link where the file system allows it, else a copy.
void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, ec);
  if (ec) throw CommandError{to.string() + ": cannot copy " + from.string() + ": " + ec.message()};
}

fs::path MakePrivateFolder(const fs::path& engineDirectory, const fs::path& database) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvorn-engine-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw CommandError{pattern + ": cannot make a private engine folder: " + std::strerror(errno) +
                       " (set TMPDIR to a writable folder)"};
  }
  fs::path folder = buffer.data();
  std::error_code ec;
  fs::create_directory(folder / "lib", ec);
  fs::create_directory(folder / "bin", ec);
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(engineDirectory, ec)) {
      std::string name = entry.path().filename().string();
      if (name == kv::sigdb::kDatabaseFileName) continue;
      fs::create_symlink(fs::absolute(entry.path()), folder / "lib" / name, ec);
      if (ec) throw CommandError{(folder / "lib" / name).string() + ": cannot link: " + ec.message()};
    }
    if (ec) throw CommandError{engineDirectory.string() + ": cannot list the engine's folder: " + ec.message()};
    // A copy, not a link: the file access library does not follow links out
    // of the engine's folder.
    fs::copy_file(database, folder / "lib" / kv::sigdb::kDatabaseFileName, ec);
    if (ec) throw CommandError{database.string() + ": cannot copy the database: " + ec.message()};
    LinkOrCopy(folder / "lib" / kv::sigdb::kDatabaseFileName, folder / "bin" / kv::sigdb::kDatabaseFileName);
    fs::path executable = kv::image::HostExecutablePath();
    LinkOrCopy(executable, folder / "bin" / "kelvorn");
  } catch (...) {
    fs::remove_all(folder, ec);
    throw;
  }
  return folder;
}

pid_t privateRun = -1;

// A termination asked of this process is passed on to the scan it waits for.
void PassOn(int signalNumber) {
  if (privateRun > 0) kill(privateRun, signalNumber);
}

[[noreturn]] void RunFromPrivateFolder(const fs::path& folder) {
  std::vector<std::string> arguments = OwnArguments();
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string program = (folder / "bin" / "kelvorn").string();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    throw CommandError{std::string("cannot start the scan: ") + std::strerror(errno)};
  }
  if (child == 0) {
    setenv(kPrivateEngineVariable, folder.c_str(), 1);
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "kelvorn: %s: cannot run: %s\n", program.c_str(), std::strerror(errno));
    _exit(kExitError);
  }
  // The terminal's interrupt reaches the child too; this process waits for
  // it so that the private folder is always removed.
  privateRun = child;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGQUIT, &ignore, nullptr);
  struct sigaction passOn {};
  passOn.sa_handler = PassOn;
  sigaction(SIGTERM, &passOn, nullptr);
  sigaction(SIGHUP, &passOn, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : kExitError);
}

}  // namespace

std::optional<uint16_t> SignatureCount(const fs::path& database) {
  std::ifstream in(database, std::ios::binary);
  uint8_t bytes[kv::sigdb::kHeaderSize] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  kv::sigdb::SignatureDbHeader header;
  if (kv::sigdb::DecodeSigdbHeader(bytes, static_cast<size_t>(in.gcount()), &header) != KV_SIGDB_OK) {
    return std::nullopt;
  }
  return header.recordCount;
}

std::optional<uint32_t> MatchableSignatureCount(const fs::path& database) {
  std::ifstream in(database, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::nullopt;
  kv::sigdb::VerifyReport report = kv::sigdb::VerifyDatabase(bytes);
  if (report.integrity == KV_SIGDB_SHORT_HEADER) return std::nullopt;
  return report.matchableRecords();
}

fs::path UseDatabase(const std::optional<fs::path>& database) {
  fs::path engineDirectory = kv::image::EngineDirectory();
  if (engineDirectory.empty()) throw CommandError{"cannot find the folder the engine (libkelvorn.so) was loaded from"};
  fs::path installed = engineDirectory / kv::sigdb::kDatabaseFileName;
  if (!database) return installed;

  std::error_code ec;
  if (!fs::is_regular_file(*database, ec)) {
    throw CommandError{database->string() + ": no such signature database (make one with 'kelvorn sigdb compile')"};
  }
  {
    // The database's own reason, before a private engine folder is made
    // whose engine would only say that it did not start.
    std::ifstream in(*database, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kv::sigdb::VerifyReport report = kv::sigdb::VerifyDatabase(bytes);
    if (!report.usable()) {
      bool header = report.integrity == KV_SIGDB_SHORT_HEADER;
      throw CommandError{database->string() +
                         (header ? ": not a signature database: " : ": the engine would refuse this signature database: ") +
                         kv::sigdb::RefusalReason(report) + " ('kelvorn sigdb verify " + database->string() +
                         "' gives the details; rebuild it with 'kelvorn sigdb compile')"};
    }
  }
  if (fs::exists(installed, ec) && fs::equivalent(installed, *database, ec)) return installed;

  if (const char* folder = std::getenv(kPrivateEngineVariable); folder && *folder) {
    // Run again from the private folder: its engine reads the copy there.
    if (fs::equivalent(engineDirectory, fs::path(folder) / "lib", ec)) return installed;
    throw CommandError{std::string("the private engine folder ") + folder + " was not used by the engine (" +
                       engineDirectory.string() + "); is LD_LIBRARY_PATH set?"};
  }
  RunFromPrivateFolder(MakePrivateFolder(engineDirectory, *database));
}

}  // namespace kv::cli
