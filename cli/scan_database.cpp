// The signature database of `kelvorn scan`, and the record counts the
// command shows.
#include "scan_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "command.h"
#include "image/modules.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/sigdb_format.h"
#include "sigdb_source.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

// Above the largest database the header's 16-bit count can describe.
constexpr uint64_t kMaxDatabaseBytes = 64ull << 20;

// A database's bytes, read into memory that the read fills (so it is not
// cleared first).
struct FileBytes {
  std::unique_ptr<uint8_t[]> owned;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The whole regular file open as fd, from its start, by pread (the engine
// may share the descriptor); false when it cannot be read or is no regular
// file of a database's size.
bool ReadDatabaseFrom(int fd, FileBytes& bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxDatabaseBytes) {
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  bytes.owned = std::make_unique_for_overwrite<uint8_t[]>(size);
  bytes.data = bytes.owned.get();
  bytes.size = 0;
  while (bytes.size < size) {
    ssize_t n = pread(fd, bytes.owned.get() + bytes.size, size - bytes.size, static_cast<off_t>(bytes.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes.size += static_cast<size_t>(n);
  }
  return true;
}

bool ReadDatabaseFile(const fs::path& path, FileBytes& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = ReadDatabaseFrom(fd, bytes);
  close(fd);
  return ok;
}

// The bytes the engine reads for inUse: the named file through the
// descriptor the engine reads it by, or the installed file; false when they
// cannot be read.
bool ReadInUse(const DatabaseInUse& inUse, FileBytes& bytes) {
  if (inUse.chosen && inUse.chosen->descriptor >= 0) return ReadDatabaseFrom(inUse.chosen->descriptor, bytes);
  return ReadDatabaseFile(inUse.engineReads, bytes);
}

uint32_t MatchableIn(const FileBytes& bytes) {
  kv::sigdb::SignatureDbHeader header;
  if (kv::sigdb::DecodeSigdbHeader(bytes.data, bytes.size, &header) != KV_SIGDB_OK) return 0;
  return header.recordCount - kv::sigdb::InertRecordCount(bytes.data, bytes.size);
}

}  // namespace

std::optional<uint16_t> SignatureCount(const fs::path& database) {
  FileBytes bytes;
  if (!ReadDatabaseFile(database, bytes)) return std::nullopt;
  kv::sigdb::SignatureDbHeader header;
  if (kv::sigdb::DecodeSigdbHeader(bytes.data, bytes.size, &header) != KV_SIGDB_OK) return std::nullopt;
  return header.recordCount;
}

std::optional<uint32_t> MatchableSignatureCount(const fs::path& database) {
  FileBytes bytes;
  if (!ReadDatabaseFile(database, bytes)) return std::nullopt;
  kv::sigdb::SignatureDbHeader header;
  if (kv::sigdb::DecodeSigdbHeader(bytes.data, bytes.size, &header) != KV_SIGDB_OK) return std::nullopt;
  return MatchableIn(bytes);
}

DatabaseInUse UseDatabase(const std::optional<fs::path>& database) {
  fs::path engineDirectory = kv::image::EngineDirectory();
  if (engineDirectory.empty()) throw CommandError{"cannot find the folder the engine (libkelvorn.so) was loaded from"};
  fs::path installed = engineDirectory / kv::sigdb::kDatabaseFileName;
  if (!database) return DatabaseInUse{installed, installed, nullptr};

  const auto missing = [&] {
    return CommandError{database->string() + ": no such signature database (make one with 'kelvorn sigdb compile')"};
  };
  int fd = open(database->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw missing();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxDatabaseBytes) {
    close(fd);
    throw missing();
  }
  struct stat installedStat;
  if (stat(installed.c_str(), &installedStat) == 0 && installedStat.st_dev == st.st_dev &&
      installedStat.st_ino == st.st_ino) {
    close(fd);
    return DatabaseInUse{*database, installed, nullptr};
  }
  // The engine reads the file where it lies and its own integrity test
  // decides; ExplainRefusedDatabase says why when it refuses.
  char error[512] = {};
  int32_t used = KvUseSignatureDatabaseFile(fd, error, sizeof error);
  close(fd);
  if (used != 1) throw CommandError{database->string() + ": " + error};
  return DatabaseInUse{*database, {}, kv::image::ChosenDatabase()};
}

void ExplainRefusedDatabase(const DatabaseInUse& inUse) {
  FileBytes bytes;
  if (!ReadInUse(inUse, bytes)) return;
  kv::sigdb::VerifyReport report = kv::sigdb::VerifyDatabase(std::vector<uint8_t>(bytes.data, bytes.data + bytes.size));
  if (report.usable()) return;
  const std::string named = inUse.path.string();
  bool header = report.integrity == KV_SIGDB_SHORT_HEADER;
  throw CommandError{named + (header ? ": not a signature database: " : ": the engine would refuse this signature database: ") +
                     kv::sigdb::RefusalReason(report) + " ('kelvorn sigdb verify " + named +
                     "' gives the details; rebuild it with 'kelvorn sigdb compile')"};
}

uint32_t MatchableRecords(const DatabaseInUse& inUse) {
  FileBytes bytes;
  return ReadInUse(inUse, bytes) ? MatchableIn(bytes) : 0;
}

}  // namespace kv::cli
