// kelvorn sigdb compile|dump|verify: the signature database from its readable
// source and back, with the checksum and the scrambling done here.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "sigdb_source.h"

namespace kv::cli {
namespace {

// Registers the sigdb subcommands with the command-line parser and carries them out on files held
// wholly in memory. The callbacks read their input here, hand the bytes to the kv::sigdb
// functions, and then write the result or print a report. Compile and Dump turn a SigdbError into
// a CommandError with the same text. Verify describes damage on standard output and returns an
// exit status, but throws when the header is too short to read.
std::vector<uint8_t> ReadWholeFile(const std::string& path, const char* what) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    throw CommandError{"cannot read " + std::string(what) + " " + path +
                       ": no such file (check the path, or build the database with 'kelvorn sigdb compile')"};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError{"cannot open " + std::string(what) + " " + path + ": " + std::strerror(errno)};
  // The extra parentheses around the first iterator make this a variable definition; without them
  // the line would declare a function. An empty file gives an empty vector.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw CommandError{"cannot read " + std::string(what) + " " + path + ": read error"};
  return bytes;
}

// Writes a new file beside the target, flushes it and renames it over the
// target, so a failure never leaves a half-written database behind.
void WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  // Staying in the target's directory keeps both names on one file system, which rename needs. The
  // process id keeps two runs at the same time from sharing a temporary file.
  std::string temporary = path + ".tmp." + std::to_string(getpid());
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) throw CommandError{"cannot create " + temporary + ": " + std::strerror(errno)};
  // The order matters: fflush hands the buffered bytes to the kernel and fsync then forces them to
  // disk, all before the rename makes them visible under the target name.
  bool ok = std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  // fclose stands on the left so that it runs even when a write has already failed; swapped, the
  // file would stay open.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first because remove may overwrite errno.
    int saved = errno;
    std::remove(temporary.c_str());
    throw CommandError{"cannot write " + path + ": " + std::strerror(saved)};
  }
}

void Compile(const std::string& source, const std::string& output, int key) {
  std::vector<uint8_t> text = ReadWholeFile(source, "signature source");
  std::optional<uint8_t> keyOverride;
  // A negative key means that --key was not given. The option's range check limits other values to
  // 0 to 255, so the cast loses nothing and key 0 still counts as an override.
  if (key >= 0) keyOverride = static_cast<uint8_t>(key);
  std::vector<uint8_t> database;
  try {
    database = kv::sigdb::CompileSource(std::string(text.begin(), text.end()), source, keyOverride);
  } catch (const kv::sigdb::SigdbError& error) {
    throw CommandError{std::string(error.what())};
  }
  // Reached only after the whole source has compiled, so a faulty source leaves an existing
  // database as it was.
  WriteFileAtomically(output, database.data(), database.size());
}

void Dump(const std::string& databasePath, const std::string& output) {
  std::vector<uint8_t> database = ReadWholeFile(databasePath, "signature database");
  std::string text;
  try {
    text = kv::sigdb::DumpDatabase(database, databasePath);
  } catch (const kv::sigdb::SigdbError& error) {
    throw CommandError{std::string(error.what())};
  }
  // No -o and "-" both mean standard output; a file really named "-" has to be given as "./-".
  if (output.empty() || output == "-") {
    std::cout << text;
  } else {
    WriteFileAtomically(output, text.data(), text.size());
  }
}

int Verify(const std::string& databasePath) {
  std::vector<uint8_t> database = ReadWholeFile(databasePath, "signature database");
  kv::sigdb::VerifyReport report = kv::sigdb::VerifyDatabase(database);
  if (report.integrity == KV_SIGDB_SHORT_HEADER) {
    throw CommandError{databasePath + ": the header is shorter than 7 bytes (" + std::to_string(database.size()) +
                       " bytes in the file); the file is not a signature database or is truncated"};
  }
  char checksums[96];
  std::snprintf(checksums, sizeof checksums, "checksum 0x%08X stored, 0x%08X computed", report.storedChecksum,
                report.computedChecksum);
  std::printf("%s: %u records, key byte 0x%02X, %s\n", databasePath.c_str(), report.recordCount, report.keyByte,
              checksums);
  for (const auto& problem : report.problems)
    std::printf("%s: record %u: %s\n", databasePath.c_str(), problem.wormId, problem.problem.c_str());
  if (report.trailingBytes != 0)
    std::printf("%s: %llu bytes after the last record (ignored by the engine)\n", databasePath.c_str(),
                static_cast<unsigned long long>(report.trailingBytes));
  std::string verdict = report.usable() ? "OK" : "DAMAGED: " + kv::sigdb::RefusalReason(report);
  std::printf("%s: %s\n", databasePath.c_str(), verdict.c_str());
  if (!report.usable()) {
    std::fprintf(stderr, "kelvorn: %s: the engine would refuse this database; rebuild it with 'kelvorn sigdb compile'\n",
                 databasePath.c_str());
    return kExitError;
  }
  return kExitOk;
}

CommandGroup group("sigdb", [](CLI::App& app, int& exitStatus) {
  CLI::App* sigdb = app.add_subcommand("sigdb", "Compile, dump and verify the signature database");
  // Exactly one subcommand has to be given, so a single callback uses the shared options in a run.
  sigdb->require_subcommand(1);

  struct Options {
    std::string source, output, database;
    int key = -1;
  };
  // The callbacks run after this function has returned, and the parser keeps references to these
  // fields. Shared ownership, copied into each callback, keeps the options alive until then.
  auto options = std::make_shared<Options>();

  CLI::App* compile = sigdb->add_subcommand("compile", "Compile a signature source (TOML) into ferrunal.dat");
  compile->add_option("SOURCE", options->source, "signature source file")->required();
  compile->add_option("-o,--output", options->output, "database file to write")->required();
  compile->add_option("--key", options->key, "key byte of the scrambling (0-255); overrides the source")
      ->check(CLI::Range(0, 255));
  compile->callback([options]() { Compile(options->source, options->output, options->key); });

  CLI::App* dump = sigdb->add_subcommand("dump", "Write the source of a database (it compiles to the same file)");
  dump->add_option("DATABASE", options->database, "database file")->required();
  dump->add_option("-o,--output", options->output, "source file to write (default: standard output)");
  dump->callback([options]() { Dump(options->database, options->output); });

  CLI::App* verify = sigdb->add_subcommand("verify", "Check a database: integrity, checksum, record layout");
  verify->add_option("DATABASE", options->database, "database file")->required();
  // Held by reference because Verify runs later, so the caller's variable must still exist when
  // the arguments are parsed. The other two callbacks leave it alone.
  verify->callback([options, &exitStatus]() { exitStatus = Verify(options->database); });
});

}  // namespace
}  // namespace kv::cli
