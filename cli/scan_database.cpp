// The signature database of `kelvorn scan`, and the record counts the
// command shows.
#include "scan_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "command.h"
#include "image/fd.h"
#include "image/modules.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/sigdb_format.h"
#include "sigdb_source.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

// Above the largest database the header's 16-bit count can describe.
constexpr uint64_t kMaxDatabaseBytes = 64ull << 20;

// The regular file of a database's size at path, open, and what fstat says
// of it; -1 otherwise.
int OpenDatabaseFile(const fs::path& path, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxDatabaseBytes) {
    close(fd);
    return -1;
  }
  return fd;
}
int OpenDatabaseFile(const fs::path& path) {
  struct stat st;
  return OpenDatabaseFile(path, st);
}

// The descriptor the engine reads inUse by, or the installed file opened
// (owned is then set); -1 when it cannot be opened.
int OpenInUse(const DatabaseInUse& inUse, kv::image::Fd& owned) {
  if (inUse.chosen && inUse.chosen->descriptor >= 0) return inUse.chosen->descriptor;
  owned.reset(OpenDatabaseFile(inUse.engineReads));
  return owned.get();
}

// The whole file open as fd, from its start; false when it cannot be read
// or has grown beyond a database's size.
bool ReadWhole(int fd, std::vector<uint8_t>& bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxDatabaseBytes) return false;
  bytes.resize(static_cast<size_t>(st.st_size));
  const ssize_t n = kv::image::ReadAt(fd, bytes.data(), bytes.size(), 0);
  if (n < 0) return false;
  bytes.resize(static_cast<size_t>(n));
  return true;
}

std::optional<kv::sigdb::SignatureDbHeader> HeaderOf(int fd) {
  uint8_t bytes[kv::sigdb::kHeaderSize];
  const ssize_t n = kv::image::ReadAt(fd, bytes, sizeof bytes, 0);
  kv::sigdb::SignatureDbHeader header;
  if (n < 0 || kv::sigdb::DecodeSigdbHeader(bytes, static_cast<size_t>(n), &header) != KV_SIGDB_OK) {
    return std::nullopt;
  }
  return header;
}

// The records of the database open as fd that can match a file: its count
// less the inert filler among the records present, read a block at a time
// rather than whole; nullopt when it cannot be read.
std::optional<uint32_t> MatchableIn(int fd) {
  const std::optional<kv::sigdb::SignatureDbHeader> header = HeaderOf(fd);
  if (!header) return std::nullopt;
  const kv::sigdb::Record filler = kv::sigdb::StoredInertRecord(header->keyByte);
  constexpr uint32_t kBlockRecords = 128;
  uint8_t block[kBlockRecords * kv::sigdb::kRecordSize];
  uint32_t inert = 0;
  for (uint32_t first = 0; first < header->recordCount; first += kBlockRecords) {
    const uint32_t wanted = std::min(header->recordCount - first, kBlockRecords);
    const ssize_t n = kv::image::ReadAt(fd, block, wanted * kv::sigdb::kRecordSize, kv::sigdb::RecordOffset(first));
    if (n < 0) return std::nullopt;
    const size_t whole = static_cast<size_t>(n) / kv::sigdb::kRecordSize;
    for (size_t i = 0; i < whole; ++i)
      if (std::memcmp(block + kv::sigdb::kRecordSize * i, filler.data(), kv::sigdb::kRecordSize) == 0) ++inert;
    if (whole < wanted) break;
  }
  return header->recordCount - inert;
}

}  // namespace

std::optional<uint16_t> SignatureCount(const fs::path& database) {
  kv::image::Fd fd(OpenDatabaseFile(database));
  if (fd.get() < 0) return std::nullopt;
  const std::optional<kv::sigdb::SignatureDbHeader> header = HeaderOf(fd.get());
  if (!header) return std::nullopt;
  return header->recordCount;
}

std::optional<uint32_t> MatchableSignatureCount(const fs::path& database) {
  kv::image::Fd fd(OpenDatabaseFile(database));
  return fd.get() < 0 ? std::nullopt : MatchableIn(fd.get());
}

DatabaseInUse UseDatabase(const std::optional<fs::path>& database) {
  fs::path engineDirectory = kv::image::EngineDirectory();
  if (engineDirectory.empty()) throw CommandError{"cannot find the folder the engine (libkelvorn.so) was loaded from"};
  fs::path installed = engineDirectory / kv::sigdb::kDatabaseFileName;
  if (!database) return DatabaseInUse{installed, installed, nullptr};

  const auto missing = [&] {
    return CommandError{database->string() + ": no such signature database (make one with 'kelvorn sigdb compile')"};
  };
  struct stat st;
  int fd = OpenDatabaseFile(*database, st);
  if (fd < 0) throw missing();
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
  kv::image::Fd owned;
  const int fd = OpenInUse(inUse, owned);
  std::vector<uint8_t> bytes;
  if (fd < 0 || !ReadWhole(fd, bytes)) return;
  const kv::sigdb::VerifyReport report = kv::sigdb::VerifyDatabase(bytes);
  if (report.usable()) return;
  const std::string named = inUse.path.string();
  bool header = report.integrity == KV_SIGDB_SHORT_HEADER;
  throw CommandError{named + (header ? ": not a signature database: " : ": the engine would refuse this signature database: ") +
                     kv::sigdb::RefusalReason(report) + " ('kelvorn sigdb verify " + named +
                     "' gives the details; rebuild it with 'kelvorn sigdb compile')"};
}

uint32_t MatchableRecords(const DatabaseInUse& inUse) {
  kv::image::Fd owned;
  const int fd = OpenInUse(inUse, owned);
  return fd < 0 ? 0 : MatchableIn(fd).value_or(0);
}

}  // namespace kv::cli
