// `kelvorn scan` as a user runs it: the built command on folders and images
// made here, with a signature database built here.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"
#include "fixtures/pe_builder.h"
#include "fixtures/sigdb_builder.h"
#include "scan_limits.h"

namespace fs = std::filesystem;

namespace {

using kv::test::PatchAt;
using kv::test::PeLayout;

using kv::test::CommandRun;

std::string ReadAll(const fs::path& path) { return kv::test::ReadWholeFile(path); }

CommandRun Program(const std::string& name, const std::vector<std::string>& arguments, const fs::path& scratch) {
  return kv::test::RunProgram(name, arguments, scratch);
}

CommandRun Kelvorn(const std::vector<std::string>& arguments, const fs::path& scratch) {
  return Program("kelvorn", arguments, scratch);
}

// A run's lines but those that tell when it ran: what two runs of the same
// scan must agree on.
std::vector<std::string> LinesWithoutTimes(const CommandRun& run) {
  std::vector<std::string> kept;
  for (const std::string& line : run.lines())
    if (line.rfind("Time:", 0) != 0 && line.rfind("Start Date:", 0) != 0 && line.rfind("End Date:", 0) != 0)
      kept.push_back(line);
  return kept;
}

const std::vector<uint8_t> kPatternA = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x54, 0x53, 0x54, 0x41};
const std::vector<uint8_t> kPatternB = {0x48, 0x83, 0xEC, 0x28, 0x54, 0x53, 0x54, 0x42};

// A 32-bit program whose entry point lies at file offset 0x400.
std::string PeFile(const std::vector<uint8_t>& atEntry, bool pe32Plus = false, bool library = false) {
  PeLayout layout;
  layout.pe32Plus = pe32Plus;
  layout.library = library;
  layout.entryPoint = 0x1000;
  layout.sections.push_back(kv::test::PeSection{".text", 0x1000, 0x400, 0x400, 0x400, kv::test::kSectionCode});
  if (!atEntry.empty()) layout.patches.push_back(PatchAt(0x400, atEntry));
  return kv::test::BuildPeString(layout);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// many/f0.exe to many/f39.exe: a third carry pattern A, a third are clean
// programs, a third plain data.
void WriteManyFiles(const fs::path& folder) {
  for (int i = 0; i < 40; ++i) {
    std::string name = "many/f" + std::to_string(i) + ".exe";
    WriteFile(folder / name, i % 3 == 0 ? PeFile(kPatternA) : i % 3 == 1 ? PeFile({}) : "data " + name);
  }
}

// The worker tests run twice: with every CPU (the command and its workers
// side by side) and with one (each waits for the others to give way).
struct CpuCase {
  const char* name;
  bool oneCpu;
};
constexpr CpuCase kCpuCases[] = {{"on every CPU", false}, {"on one CPU", true}};

// While it lives, this process (and the commands it starts) runs on the
// first of its CPUs when asked to; the CPUs it had come back at the end.
class OnOneCpu {
 public:
  explicit OnOneCpu(bool pin) {
    ok_ = sched_getaffinity(0, sizeof all_, &all_) == 0;
    if (!ok_ || !pin) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &first);
        break;
      }
    }
    ok_ = pinned_ = sched_setaffinity(0, sizeof first, &first) == 0;
  }
  ~OnOneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof all_, &all_);
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t all_;
  bool ok_ = false;
  bool pinned_ = false;
};

class ScanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::test::SigDbBuilder builder;
    builder.Add(kv::test::SigRecord::Simple("Test.EpA", 0x400, kPatternA));
    builder.Add(kv::test::SigRecord::Simple("Test.EpB", 0x400, kPatternB));
    database_ = (scratch_.path() / "test.dat").string();
    ASSERT_TRUE(kv::test::WriteBytes(database_, builder.Build()));
    folder_ = scratch_.path() / "files";
    WriteFile(folder_ / "clean.exe", PeFile({}));
    WriteFile(folder_ / "infected.exe", PeFile(kPatternA));
    WriteFile(folder_ / "lib64.dll", PeFile(kPatternB, true, true));
    WriteFile(folder_ / "notes.txt", "nothing to see here\n");
    WriteFile(folder_ / "sub" / "deep.exe", PeFile(kPatternA));
  }

  CommandRun Scan(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"scan", "-d", database_});
    return Kelvorn(arguments, scratch_.path());
  }
  std::string Shown(const std::string& relative) const { return (folder_ / relative).string(); }

  kv::test::TempDir scratch_;
  std::string database_;
  fs::path folder_;
};

TEST_F(ScanCommand, PrintsOneLinePerFileAndTheSummary) {
  CommandRun run = Scan({"-r", folder_.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> expected = {
      Shown("clean.exe") + ": OK",
      Shown("infected.exe") + ": Test.EpA (id 0) FOUND",
      Shown("lib64.dll") + ": Test.EpB (id 1) FOUND",
      Shown("notes.txt") + ": OK",
      Shown("sub/deep.exe") + ": Test.EpA (id 0) FOUND",
  };
  std::vector<std::string> lines = run.lines();
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  for (const char* line : {"----------- SCAN SUMMARY -----------", "Signatures loaded: 2", "Scanned directories: 2",
                           "Scanned files: 5", "Infected files: 3", "Errors: 0"})
    EXPECT_TRUE(run.hasLine(line)) << line << "\n" << run.out;
}

// The summary counts the records that can match a file, leaving out the
// inert filler of unlisted WormIds wherever it lies in the file, with one
// worker or eight.
TEST_F(ScanCommand, TheSummaryCountsTheRecordsThatCanMatch) {
  auto source = [](uint32_t records, const std::vector<uint32_t>& ids) {
    std::string text = "[database]\nkey = 0x5A\nrecords = " + std::to_string(records) + "\n";
    for (uint32_t id : ids) {
      text += "[[worm]]\nid = " + std::to_string(id) + "\nname = \"Test.Id" + std::to_string(id) +
              "\"\npatterns = [{ offset = 0x400, bytes = \"E8 00 00 00 00 5D\" }]\n";
    }
    return text;
  };
  auto firstIds = [](uint32_t count) {
    std::vector<uint32_t> ids(count);
    for (uint32_t id = 0; id < count; ++id) ids[id] = id;
    return ids;
  };
  const struct {
    const char* name;
    uint32_t records;
    std::vector<uint32_t> ids;
    std::string expected;
  } rows[] = {
      {"no filler", 2, {0, 1}, "Signatures loaded: 2"},
      {"filler in the first block of records", 20, {19}, "Signatures loaded: 1"},
      {"filler in every block of records", 300, {0, 128, 200, 299}, "Signatures loaded: 4"},
      {"only filler past the first block", 300, firstIds(128), "Signatures loaded: 128"},
  };
  for (const auto& row : rows) {
    const fs::path toml = scratch_.path() / "counted.toml";
    const fs::path database = scratch_.path() / "counted.dat";
    WriteFile(toml, source(row.records, row.ids));
    CommandRun compiled = Kelvorn({"sigdb", "compile", toml.string(), "-o", database.string()}, scratch_.path());
    ASSERT_EQ(compiled.status, 0) << row.name << ": " << compiled.err;
    for (const char* jobs : {"1", "8"}) {
      SCOPED_TRACE(std::string(row.name) + ", -j " + jobs);
      CommandRun run = Kelvorn({"scan", "-d", database.string(), "-j", jobs, "-r", folder_.string()}, scratch_.path());
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_TRUE(run.hasLine(row.expected)) << run.out;
    }
  }
}

TEST_F(ScanCommand, OptionsShapeTheReport) {
  // Without -r the subfolder is not entered; -i leaves out the OK lines.
  CommandRun run = Scan({"-i", "--no-summary", folder_.string()});
  EXPECT_EQ(run.lines(), (std::vector<std::string>{Shown("infected.exe") + ": Test.EpA (id 0) FOUND",
                                                   Shown("lib64.dll") + ": Test.EpB (id 1) FOUND"}));
  // --log gets the same lines as the terminal, after the run's header.
  fs::path log = scratch_.path() / "scan.log";
  run = Scan({"-r", "-l", log.string(), folder_.string()});
  std::string logged = ReadAll(log);
  ASSERT_GE(logged.size(), run.out.size());
  EXPECT_EQ(logged.substr(logged.size() - run.out.size()), run.out);
  std::vector<std::string> header;
  std::istringstream in(logged.substr(0, logged.size() - run.out.size()));
  for (std::string line; std::getline(in, line);) header.push_back(line);
  ASSERT_EQ(header.size(), 3u) << logged;
  EXPECT_EQ(header[1].rfind("kelvorn ", 0), 0u) << header[1];
  EXPECT_NE(header[1].find(": scan -d " + database_ + " -r -l " + log.string() + " " + folder_.string()),
            std::string::npos)
      << header[1];
  EXPECT_EQ(header[2].rfind("Start Date: ", 0), 0u) << header[2];
  // A second run appends its own header; with --json the log holds the records.
  run = Scan({"-r", "--json", "-l", log.string(), folder_.string()});
  logged = ReadAll(log);
  EXPECT_EQ(logged.substr(logged.size() - run.out.size()), run.out);
}

TEST_F(ScanCommand, WhatScannerUsersReachFor) {
  // -f lists paths, one a line, after those given; '-' reads standard input.
  WriteFile(scratch_.path() / "list.txt", Shown("infected.exe") + "\n\n" + Shown("clean.exe") + "\n");
  CommandRun run = Scan({"--no-summary", "-f", (scratch_.path() / "list.txt").string(), Shown("lib64.dll")});
  EXPECT_EQ(run.lines(), (std::vector<std::string>{Shown("lib64.dll") + ": Test.EpB (id 1) FOUND",
                                                   Shown("infected.exe") + ": Test.EpA (id 0) FOUND",
                                                   Shown("clean.exe") + ": OK"}));
  run = kv::test::RunProgram("kelvorn", {"scan", "-d", database_, "--no-summary", "--file-list", "-"},
                             scratch_.path(), "", scratch_.path() / "list.txt");
  EXPECT_EQ(run.lines().size(), 2u) << run.out << run.err;
  // -o leaves out the OK lines as -i does; --quiet prints nothing, errors on standard error.
  run = Scan({"-o", "--no-summary", Shown("clean.exe"), Shown("infected.exe")});
  EXPECT_EQ(run.lines(), (std::vector<std::string>{Shown("infected.exe") + ": Test.EpA (id 0) FOUND"}));
  run = Scan({"--quiet", Shown("infected.exe"), Shown("missing.exe")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find(Shown("missing.exe") + ": ERROR"), std::string::npos) << run.err;
  // The summary names the engine, the database and when the run began and ended.
  run = Scan({Shown("clean.exe")});
  EXPECT_TRUE(run.hasLine("Signature database: " + database_)) << run.out;
  for (const char* start : {"Engine version: ", "Start Date: ", "End Date: "}) {
    bool found = false;
    for (const std::string& line : run.lines()) found = found || line.rfind(start, 0) == 0;
    EXPECT_TRUE(found) << start << "\n" << run.out;
  }
  run = Scan({"-f", (scratch_.path() / "empty.txt").string()});
  EXPECT_EQ(run.status, 2);
}

TEST_F(ScanCommand, ADashScansStandardInput) {
  fs::path tmp = scratch_.path() / "tmp";
  fs::create_directories(tmp);
  struct Case {
    const char* name;
    std::string input;  // file holding standard input
    std::vector<std::string> options;
    int status;
    std::vector<std::string> lines;  // standard output; empty: see error
    const char* error;               // on standard error
  } cases[] = {
      {"an infected program", Shown("infected.exe"), {}, 1, {"stdin: Test.EpA (id 0) FOUND"}, ""},
      {"a clean program", Shown("clean.exe"), {}, 0, {"stdin: OK"}, ""},
      {"text", Shown("notes.txt"), {}, 0, {"stdin: OK"}, ""},
      {"as JSON", Shown("infected.exe"), {"--json"}, 1,
       {R"({"name":"Test.EpA","path":"stdin","result":"FOUND","size":2048,"type":"E","worm_id":0})"}, ""},
      {"with several workers", Shown("infected.exe"), {"-j", "3"}, 1, {"stdin: Test.EpA (id 0) FOUND"}, ""},
      {"longer than --max-filesize", Shown("infected.exe"), {"--max-filesize", "1K", "--json"}, 0,
       {R"({"path":"stdin","result":"SKIPPED","size":1025})"}, ""},
      {"with --clean", Shown("infected.exe"), {"--clean"}, 2, {}, "--clean cannot be used with '-'"},
      {"with another path", Shown("infected.exe"), {Shown("clean.exe")}, 2, {}, "'-' scans standard input alone"},
      {"with a file list", Shown("infected.exe"), {"-f", Shown("notes.txt")}, 2, {}, "'-' scans standard input alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"scan", "-d", database_, "--no-summary"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("-");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    CommandRun run = kv::test::RunProgram("kelvorn", arguments, scratch_.path(), "", c.input);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.lines(), c.lines) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the copy of standard input is left behind";
  }
}

TEST_F(ScanCommand, AFileNameCannotForgeALineOfTheReport) {
  fs::path sly = scratch_.path() / "sly";
  WriteFile(sly / "a.exe: OK\nb.exe: OK", PeFile(kPatternA));
  CommandRun run = Scan({"--no-summary", sly.string()});
  ASSERT_EQ(run.lines().size(), 1u) << run.out;
  // (The image refuses ':' in a name, so the file is reported, not scanned.)
  EXPECT_EQ(run.lines()[0].rfind((sly / "a.exe: OK\\x0Ab.exe: OK").string() + ": ", 0), 0u) << run.out;
}

TEST_F(ScanCommand, EscapeSequencesInAFileNameAreShownEscaped) {
  fs::path folder = scratch_.path() / "ansi";
  WriteFile(folder / "a\x1B]0;owned\x07" "b\x1B[2J.exe", PeFile(kPatternA));
  fs::path log = scratch_.path() / "ansi.log";
  CommandRun run = Scan({"--no-summary", "-l", log.string(), folder.string()});
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"standard output", run.out}, {"standard error", run.err}, {"log", ReadAll(log)}};
  for (const auto& [where, shown] : outputs) {
    EXPECT_EQ(shown.find('\x1B'), std::string::npos) << where << ": " << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << where << ": " << shown;
  }
  const std::string shown = (folder / "a\\x1B]0;owned\\x07b\\x1B[2J.exe").string();
  EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
  EXPECT_NE(ReadAll(log).find(shown), std::string::npos) << ReadAll(log);
}

TEST_F(ScanCommand, JsonRecordsCarryTheDetectionAndFileType) {
  CommandRun run = Scan({"-r", "--json", folder_.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<nlohmann::json> records;
  for (const std::string& line : run.lines()) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 6u) << run.out;
  EXPECT_EQ(records[0]["path"], Shown("clean.exe"));
  EXPECT_EQ(records[0]["result"], "OK");
  EXPECT_EQ(records[1]["result"], "FOUND");
  EXPECT_EQ(records[1]["name"], "Test.EpA");
  EXPECT_EQ(records[1]["worm_id"], 0);
  EXPECT_EQ(records[1]["type"], "E");
  EXPECT_EQ(records[2]["name"], "Test.EpB");
  EXPECT_EQ(records[2]["worm_id"], 1);
  EXPECT_EQ(records[2]["type"], "L");  // a 64-bit library
  const nlohmann::json& summary = records[5]["summary"];
  EXPECT_EQ(summary["signatures"], 2);
  EXPECT_EQ(summary["files"], 5);
  EXPECT_EQ(summary["infected"], 3);
  EXPECT_EQ(summary["errors"], 0);
}

TEST_F(ScanCommand, ExitStatusSaysWhatWasFound) {
  fs::path missing = folder_ / "missing.exe";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    int status;
  } cases[] = {
      {"nothing found", {Shown("clean.exe"), Shown("notes.txt")}, 0},
      {"a detection", {Shown("clean.exe"), Shown("infected.exe")}, 1},
      {"an error", {Shown("clean.exe"), missing.string()}, 2},
      {"a detection outranks an error", {missing.string(), Shown("infected.exe")}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--no-summary"};
    arguments.insert(arguments.end(), c.paths.begin(), c.paths.end());
    CommandRun run = Scan(arguments);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
  }
}

TEST_F(ScanCommand, AFileThatCannotBeScannedIsAnErrorAndTheScanGoesOn) {
  // A name the image's code page (1252) cannot show never reaches the engine.
  WriteFile(folder_ / "\xE6\x97\xA5\xE6\x9C\xAC.exe", PeFile(kPatternA));
  bool canRevoke = geteuid() != 0;  // root reads files whatever their mode
  if (canRevoke) {
    WriteFile(folder_ / "locked.exe", PeFile(kPatternA));
    fs::permissions(folder_ / "locked.exe", fs::perms::none);
  }
  CommandRun run = Scan({"-r", folder_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.hasLine(Shown("\xE6\x97\xA5\xE6\x9C\xAC.exe") +
                      ": ERROR the name has characters that code page 1252 cannot show"))
      << run.out;
  if (canRevoke) {
    EXPECT_TRUE(run.hasLine(Shown("locked.exe") + ": ERROR Permission denied")) << run.out;
  }
  EXPECT_TRUE(run.hasLine(Shown("sub/deep.exe") + ": Test.EpA (id 0) FOUND")) << run.out;
  EXPECT_TRUE(run.hasLine(std::string("Errors: ") + (canRevoke ? "2" : "1"))) << run.out;
}

TEST_F(ScanCommand, WorkersAgreeWithOneWorker) {
  WriteManyFiles(folder_);
  // A scan of host folders makes nothing on disk: it needs no TMPDIR to
  // make a scratch image in, and leaves nothing among the files.
  auto listing = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> files = listing(folder_);
  const fs::path tmp = scratch_.path() / "no-such-tmp";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  CommandRun one = Scan({"-r", folder_.string()});
  EXPECT_FALSE(fs::exists(tmp)) << "one worker";
  // With fewer CPUs than workers the workers inherit the engine the command
  // started before forking them; with more, each starts its own.
  for (const CpuCase& c : kCpuCases) {
    OnOneCpu cpus(c.oneCpu);
    ASSERT_TRUE(cpus.ok()) << c.name;
    CommandRun four = Scan({"-r", "-j", "4", folder_.string()});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(four.status, one.status) << c.name;
    EXPECT_EQ(LinesWithoutTimes(four), LinesWithoutTimes(one)) << c.name;
    EXPECT_TRUE(four.hasLine("Scanned files: 45")) << c.name << ": " << four.out;
    EXPECT_FALSE(fs::exists(tmp)) << c.name;
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(listing(folder_), files);
}

// The workers are told a folder's prefixes once and then only names: every
// path must come out whole where a folder's files are split between
// hand-overs and workers, or broken by a subfolder, a refused name or a file
// named on the command line.
TEST_F(ScanCommand, WorkersJoinEveryPathAsOneWorkerDoes) {
  const fs::path wide = folder_ / "wide";
  for (int i = 0; i < 150; ++i)
    WriteFile(wide / ("f" + std::to_string(1000 + i) + ".exe"), i % 7 == 0 ? PeFile(kPatternA) : "");
  WriteFile(wide / "f1050-sub" / "inner.exe", PeFile(kPatternA));
  WriteFile(wide / "f1070\\bad.exe", "");
  WriteFile(wide / "\xC3\xA9t\xC3\xA9.exe", PeFile(kPatternA));  // in the code page, not as on the host
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> lines;  // among those printed
  };
  const Row rows[] = {
      {"a folder",
       {"-r", wide.string()},
       {(wide / "f1048.exe").string() + ": OK", (wide / "f1050-sub" / "inner.exe").string() + ": Test.EpA (id 0) FOUND",
        (wide / "f1050.exe").string() + ": OK", (wide / "f1147.exe").string() + ": Test.EpA (id 0) FOUND",
        (wide / "f1070\\bad.exe").string() + ": ERROR the name holds a backslash, which a Windows path cannot",
        (wide / "f1071.exe").string() + ": OK", (wide / "\xC3\xA9t\xC3\xA9.exe").string() + ": Test.EpA (id 0) FOUND"}},
      {"files named between folders",
       {"-r", Shown("infected.exe"), wide.string(), Shown("clean.exe"), Shown("sub"), Shown("missing.exe")},
       {Shown("infected.exe") + ": Test.EpA (id 0) FOUND", Shown("clean.exe") + ": OK",
        Shown("sub/deep.exe") + ": Test.EpA (id 0) FOUND", (wide / "f1000.exe").string() + ": Test.EpA (id 0) FOUND"}},
      {"JSON", {"-r", "--json", wide.string()}, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.begin(), "--no-summary");
    CommandRun one = Scan(arguments);
    arguments.insert(arguments.begin(), {"-j", "3"});
    CommandRun three = Scan(arguments);
    EXPECT_EQ(three.out, one.out) << row.name;
    EXPECT_EQ(three.status, one.status) << row.name;
    for (const std::string& line : row.lines) EXPECT_TRUE(three.hasLine(line)) << row.name << ": " << line << "\n" << three.out;
  }
}

// A worker killed on a file is blamed for that file alone: the answers it
// had not sent yet are scanned again by the worker that replaces it, which
// inherits the engine as the first workers did.
TEST_F(ScanCommand, AWorkerThatDiesIsBlamedForItsFileAlone) {
  WriteManyFiles(folder_);
  WriteFile(folder_ / "many" / "f20-dies-here.exe", PeFile({}));
  CommandRun one = Scan({"-r", "--no-summary", "--exclude", "*dies-here.exe", folder_.string()});
  ASSERT_EQ(one.status, 1) << one.out << one.err;
  const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  for (const CpuCase& c : kCpuCases) {
    OnOneCpu cpus(c.oneCpu);
    ASSERT_TRUE(cpus.ok()) << c.name;
    // The sanitizers' runtime must come first among the preloaded libraries
    // unless told not to check.
    setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", KELVORN_WORKER_DIES_LIB, 1);
    CommandRun three = Scan({"-r", "--no-summary", "-j", "3", folder_.string()});
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    std::vector<std::string> others;
    size_t blamed = 0;
    for (const std::string& line : three.lines()) {
      if (line.find("dies-here.exe") == std::string::npos) {
        others.push_back(line);
      } else {
        ++blamed;
        EXPECT_EQ(line, Shown("many/f20-dies-here.exe") + ": ERROR the scanning process died on this file (signal 9)")
            << c.name;
      }
    }
    EXPECT_EQ(blamed, 1u) << c.name << ": " << three.out;
    EXPECT_EQ(others, one.lines()) << c.name;
    EXPECT_EQ(three.status, one.status) << c.name << ": " << three.err;
  }
}

// A tree of fewer files than a worker's share has one worker: when it dies
// on the first file, that file alone is blamed and the rest are scanned by
// the worker that replaces it. In a tree with work for every worker, the
// first one dies on its first file while the others are still being forked
// and the walk runs on; or one dies near the end, once the walk has ended,
// and the files it had been sent after its own are scanned by the others.
TEST_F(ScanCommand, AWorkerThatDiesOnTheFirstOrALateFileIsBlamedForItAlone) {
  const fs::path only = scratch_.path() / "only";
  WriteFile(only / "a-dies-here.exe", PeFile(kPatternA));
  const fs::path first = scratch_.path() / "first";
  WriteFile(first / "a-dies-here.exe", PeFile(kPatternA));
  WriteFile(first / "b.exe", PeFile(kPatternA));
  WriteFile(first / "c.exe", PeFile({}));
  const std::string died = ": ERROR the scanning process died on this file (signal 9)";
  const fs::path large = scratch_.path() / "large";
  std::vector<std::string> largeLines = {(large / "a-dies-here.exe").string() + died};
  WriteFile(large / "a-dies-here.exe", PeFile(kPatternA));
  for (size_t i = 0; i < 8 * kv::cli::kFilesPerWorker + 100; ++i) {
    const fs::path file = large / ("f" + std::to_string(1000 + i) + ".exe");
    WriteFile(file, i % 100 == 0 ? PeFile(kPatternA) : "");
    largeLines.push_back(file.string() + (i % 100 == 0 ? ": Test.EpA (id 0) FOUND" : ": OK"));
  }
  const fs::path late = scratch_.path() / "late";
  std::vector<std::string> lateLines;
  for (size_t i = 0; i < 8 * kv::cli::kFilesPerWorker + 100; ++i) {
    const std::string stem = "f" + std::to_string(1000 + i);
    if (i == 8 * kv::cli::kFilesPerWorker + 90) {
      WriteFile(late / (stem + "-dies-here.exe"), PeFile(kPatternA));
      lateLines.push_back((late / (stem + "-dies-here.exe")).string() + died);
    }
    const fs::path file = late / (stem + ".exe");
    WriteFile(file, i % 100 == 0 ? PeFile(kPatternA) : "");
    lateLines.push_back(file.string() + (i % 100 == 0 ? ": Test.EpA (id 0) FOUND" : ": OK"));
  }
  const struct {
    const char* name;
    fs::path folder;
    std::vector<std::string> lines;
    int status;
  } rows[] = {
      {"the only file", only, {(only / "a-dies-here.exe").string() + died}, 2},
      {"the first of three",
       first,
       {(first / "a-dies-here.exe").string() + died, (first / "b.exe").string() + ": Test.EpA (id 0) FOUND",
        (first / "c.exe").string() + ": OK"},
       1},
      {"the first of a tree with work for every worker", large, largeLines, 1},
      {"one of the last of a tree with work for every worker", late, lateLines, 1},
  };
  const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  for (const CpuCase& c : kCpuCases) {
    OnOneCpu cpus(c.oneCpu);
    ASSERT_TRUE(cpus.ok()) << c.name;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + c.name);
      setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
      setenv("LD_PRELOAD", KELVORN_WORKER_DIES_LIB, 1);
      CommandRun eight = Scan({"-r", "--no-summary", "-j", "8", row.folder.string()});
      unsetenv("LD_PRELOAD");
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      EXPECT_EQ(eight.lines(), row.lines) << eight.err;
      EXPECT_EQ(eight.status, row.status) << eight.err;
    }
  }
}

// A file the walk found may be a folder, or gone, by the time it is opened:
// that file is an error, never an OK, a detection or a crash, whatever the
// run prints and however many workers scan. The rest are scanned as ever.
TEST_F(ScanCommand, AFileThatTurnsIntoAFolderOrVanishesAfterTheWalkIsAnError) {
  const struct {
    const char* name;
    std::vector<std::string> options;
  } rows[] = {
      {"one worker", {"--no-summary"}},
      {"one worker with the summary", {}},
      {"one worker, --json", {"--json"}},
      {"one worker, --max-filesize", {"--no-summary", "--max-filesize", "1M"}},
      {"workers", {"--no-summary", "-j", "8"}},
      {"workers with the summary", {"-j", "8"}},
      {"workers, --json", {"--json", "--no-summary", "-j", "8"}},
  };
  const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // More files than one worker's share, so that -j 8 forks two.
    const fs::path folder = scratch_.path() / ("race" + std::to_string(n++));
    for (size_t i = 0; i < kv::cli::kFilesPerWorker + 16; ++i)
      WriteFile(folder / ("f" + std::to_string(100 + i) + ".exe"), i % 4 == 0 ? PeFile(kPatternA) : PeFile({}));
    const std::string turned = (folder / "f150-turns-into-a-folder.exe").string();
    const std::string vanished = (folder / "f151-vanishes.exe").string();
    WriteFile(turned, PeFile(kPatternA));
    WriteFile(vanished, PeFile(kPatternA));
    std::vector<std::string> arguments = row.options;
    arguments.push_back(folder.string());
    std::vector<std::string> excluding = arguments;
    excluding.insert(excluding.begin(), {"--exclude", "*-turns-into-a-folder.exe", "--exclude", "*-vanishes.exe"});
    CommandRun before = Scan(excluding);
    setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", KELVORN_WORKER_DIES_LIB, 1);
    CommandRun run = Scan(arguments);
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    EXPECT_TRUE(fs::is_directory(turned));
    EXPECT_FALSE(fs::exists(vanished));
    EXPECT_EQ(run.status, 1) << "a detection outranks the errors: " << run.err;
    std::vector<std::string> fileLines, beforeLines;
    std::map<std::string, std::string> errors;
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    for (const std::string& line : run.lines()) {
      if (json) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (!record.contains("path")) continue;
        const std::string path = record["path"];
        if (path == turned || path == vanished) {
          EXPECT_EQ(record["result"], "ERROR") << line;
          errors[path] = record.value("error", "");
          continue;
        }
      } else if (line.rfind(turned, 0) == 0 || line.rfind(vanished, 0) == 0) {
        const size_t colon = line.find(": ");
        errors[line.substr(0, colon)] = line.substr(colon + 2);
        continue;
      }
      if (line.rfind(json ? "{\"path\"" : folder.string(), 0) == 0) fileLines.push_back(line);
    }
    for (const std::string& line : before.lines())
      if (line.rfind(json ? "{\"path\"" : folder.string(), 0) == 0) beforeLines.push_back(line);
    const std::string prefix = json ? "" : "ERROR ";
    EXPECT_EQ(errors[turned], prefix + "not a regular file") << run.out;
    EXPECT_EQ(errors[vanished], prefix + "No such file or directory") << run.out;
    EXPECT_EQ(fileLines, beforeLines);
    const bool summary = std::find(arguments.begin(), arguments.end(), "--no-summary") == arguments.end();
    if (summary) {
      EXPECT_TRUE(json ? run.out.find("\"errors\":2") != std::string::npos : run.hasLine("Errors: 2")) << run.out;
    }
  }
}

// A tree with fewer files than it takes to keep the workers busy gets fewer
// workers, or none: what is printed is still what one worker prints.
TEST_F(ScanCommand, SmallTreesGiveWhatOneWorkerGives) {
  const fs::path empty = scratch_.path() / "empty";
  fs::create_directories(empty);
  const fs::path one = scratch_.path() / "one";
  WriteFile(one / "infected.exe", PeFile(kPatternA));
  const fs::path refused = scratch_.path() / "refused";
  WriteFile(refused / "a\\b.exe", "");
  const size_t justOverOneWorker = kv::cli::kFilesPerWorker + 1;
  const fs::path some = scratch_.path() / "some";
  for (size_t i = 0; i < justOverOneWorker; ++i)
    WriteFile(some / ("f" + std::to_string(100 + i) + ".exe"), i % 5 == 0 ? PeFile(kPatternA) : "");
  // More refused names than the walk hands over at a time, before the files:
  // what they say is delivered before any worker is forked.
  const fs::path refusedFirst = scratch_.path() / "refused-first";
  for (size_t i = 0; i < kv::cli::kWalkBatch + 16; ++i) {
    WriteFile(refusedFirst / ("a" + std::to_string(100 + i) + "\\x.exe"), "");
    WriteFile(refusedFirst / ("f" + std::to_string(100 + i) + ".exe"), i % 5 == 0 ? PeFile(kPatternA) : "");
  }
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Row rows[] = {
      {"an empty folder", {"-r", empty.string()}},
      {"one file", {"-r", one.string()}},
      {"fewer files than workers", {"-r", folder_.string()}},
      {"a file the walk refuses, and nothing to scan", {"-r", refused.string()}},
      {"a missing file named", {(folder_ / "missing.exe").string()}},
      {"just over one worker's share", {"-r", "--json", "--no-summary", some.string()}},
      {"a hand-over of refused names before the files", {"-r", refusedFirst.string()}},
  };
  for (const CpuCase& c : kCpuCases) {
    OnOneCpu cpus(c.oneCpu);
    ASSERT_TRUE(cpus.ok()) << c.name;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + c.name);
      CommandRun alone = Scan(row.arguments);
      std::vector<std::string> arguments = row.arguments;
      arguments.insert(arguments.begin(), {"-j", "8"});
      CommandRun eight = Scan(arguments);
      EXPECT_EQ(LinesWithoutTimes(eight), LinesWithoutTimes(alone));
      EXPECT_EQ(eight.status, alone.status);
      EXPECT_EQ(eight.err, alone.err);
    }
  }
}

// A refused database is all a scan says, whatever the walk found before the
// engine refused it.
TEST_F(ScanCommand, ARefusedDatabaseIsAllThatIsSaid) {
  kv::test::SigDbBuilder builder;
  builder.Add(kv::test::SigRecord::Simple("Test.EpA", 0x400, kPatternA)).ChecksumDelta(1);
  const fs::path damaged = scratch_.path() / "damaged.dat";
  ASSERT_TRUE(kv::test::WriteBytes(damaged.string(), builder.Build()));
  WriteFile(folder_ / "a\\b.exe", "");
  // More files than the walk hands over before the workers are forked: the
  // engine's refusal may come while the walk waits at its gate.
  const fs::path large = scratch_.path() / "large";
  for (size_t i = 0; i < 3 * kv::cli::kFilesPerWorker + 10; ++i) WriteFile(large / ("f" + std::to_string(i) + ".exe"), "");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } rows[] = {
      {"a file the walk refuses first", {"-r", folder_.string()}},
      {"a missing file named first", {(folder_ / "missing.exe").string(), folder_.string()}},
      {"a tree with work for every worker", {"-r", large.string()}},
  };
  for (const CpuCase& c : kCpuCases) {
    OnOneCpu cpus(c.oneCpu);
    ASSERT_TRUE(cpus.ok()) << c.name;
    for (const auto& row : rows) {
      for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string(row.name) + ", -j " + jobs + ", " + c.name);
        std::vector<std::string> arguments = {"scan", "-d", damaged.string(), "-j", jobs};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        CommandRun run = Kelvorn(arguments, scratch_.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("its checksum does not match its records"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
      }
    }
  }
}

// The command writes its results while its workers leave, and waits for
// every one of them before it ends: a worker left behind holds the image's
// folders open. Made a subreaper, this process would inherit any worker
// that outlived the command.
TEST_F(ScanCommand, NoWorkerOutlivesTheCommand) {
  const fs::path large = scratch_.path() / "large";
  WriteFile(large / "a-dies-here.exe", PeFile(kPatternA));
  for (size_t i = 0; i < 8 * kv::cli::kFilesPerWorker + 100; ++i)
    WriteFile(large / ("f" + std::to_string(1000 + i) + ".exe"), i % 100 == 0 ? PeFile(kPatternA) : "");
  kv::test::SigDbBuilder builder;
  builder.Add(kv::test::SigRecord::Simple("Test.EpA", 0x400, kPatternA)).ChecksumDelta(1);
  const fs::path damaged = scratch_.path() / "damaged.dat";
  ASSERT_TRUE(kv::test::WriteBytes(damaged.string(), builder.Build()));
  const fs::path input = scratch_.path() / "input.exe";
  WriteFile(input, PeFile(kPatternA));
  const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool workerDies;
    int status;
  } rows[] = {
      {"a tree with work for every worker", {"-d", database_, "-r", "-j", "8", large.string()}, false, 1},
      {"a worker that dies on a file", {"-d", database_, "-r", "-j", "8", large.string()}, true, 1},
      {"a refused database", {"-d", damaged.string(), "-r", "-j", "8", large.string()}, false, 2},
      {"standard input", {"-d", database_, "-j", "3", "-"}, false, 1},
  };
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& row : rows) {
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.begin(), "scan");
    if (row.workerDies) {
      setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
      setenv("LD_PRELOAD", KELVORN_WORKER_DIES_LIB, 1);
    }
    CommandRun run = kv::test::RunProgram("kelvorn", arguments, scratch_.path(), "", input);
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    EXPECT_EQ(run.status, row.status) << row.name << ": " << run.err;
    errno = 0;
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << row.name;
    EXPECT_EQ(errno, ECHILD) << row.name;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A tree larger than the walk may run ahead of the workers: the walk waits
// for their results and every file still comes out once, in order.
TEST_F(ScanCommand, WorkersKeepUpWithAWalkThatWaits) {
  const size_t files = kv::cli::kMaxWalkAhead + 500;
  for (size_t i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big/d%02zu/f%05zu.bin", i / 1000, i);
    WriteFile(folder_ / name, i % 997 == 0 ? PeFile(kPatternA) : "");
  }
  CommandRun one = Scan({"-r", "--no-summary", (folder_ / "big").string()});
  CommandRun three = Scan({"-r", "--no-summary", "-j", "3", (folder_ / "big").string()});
  EXPECT_EQ(one.lines().size(), files);
  EXPECT_EQ(three.lines(), one.lines());
  EXPECT_EQ(three.status, 1);
}

TEST_F(ScanCommand, FiltersAndSizeLimitLeaveFilesOut) {
  CommandRun run = Scan({"-r", "--exclude", "*.TXT", "--exclude-dir", "sub", "--no-summary", folder_.string()});
  EXPECT_EQ(run.lines(), (std::vector<std::string>{Shown("clean.exe") + ": OK", Shown("infected.exe") + ": Test.EpA (id 0) FOUND",
                                                   Shown("lib64.dll") + ": Test.EpB (id 1) FOUND"}));
  run = Scan({"-r", "--include", "*.dll", "--no-summary", folder_.string()});
  EXPECT_EQ(run.lines(), (std::vector<std::string>{Shown("lib64.dll") + ": Test.EpB (id 1) FOUND"}));
  // The programs are 2 KiB, the note is not: only the note is scanned.
  run = Scan({"-r", "--max-filesize", "1K", folder_.string()});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.hasLine(Shown("notes.txt") + ": OK"));
  EXPECT_TRUE(run.hasLine("Scanned files: 1"));
  EXPECT_TRUE(run.hasLine("Skipped files: 4"));
  run = Scan({"--json", "--no-summary", "--max-filesize", "1K", Shown("clean.exe")});
  ASSERT_EQ(run.lines().size(), 1u) << run.out;
  EXPECT_EQ(nlohmann::json::parse(run.lines()[0])["result"], "SKIPPED");
  run = Scan({"--max-filesize", "lots", folder_.string()});
  EXPECT_EQ(run.status, 2);
}

// A file longer than the engine's 32-bit offsets reach is scanned by its
// first 2 GiB, where every offset a signature names lies; its size is the
// file's own. Sparse, so nothing of it is written.
TEST_F(ScanCommand, AFileLargerThanTheEngineAddressesIsScannedByItsStart) {
  const uint64_t fourGiB = uint64_t{4} << 30;
  const struct {
    const char* name;
    std::string head;
    uint64_t length;
    std::string expected;
  } cases[] = {
      {"4 GiB with the worm at its entry point", PeFile(kPatternA), fourGiB, ": Test.EpA (id 0) FOUND"},
      {"4 GiB without it", PeFile({}), fourGiB, ": OK"},
      {"2 GiB exactly, one byte past what offsets reach", PeFile(kPatternB), uint64_t{2} << 30,
       ": Test.EpB (id 1) FOUND"},
  };
  fs::path large = scratch_.path() / "large";
  int n = 0;
  for (const auto& c : cases) {
    fs::path file = large / ("f" + std::to_string(n++) + ".exe");
    WriteFile(file, c.head);
    fs::resize_file(file, c.length);
  }
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    CommandRun run = Scan({"-j", jobs, "--json", "--no-summary", large.string()});
    CommandRun text = Scan({"-j", jobs, "--no-summary", large.string()});
    n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string shown = (large / ("f" + std::to_string(n++) + ".exe")).string();
      EXPECT_TRUE(text.hasLine(shown + c.expected)) << text.out << text.err;
      EXPECT_NE(run.out.find("\"size\":" + std::to_string(c.length)), std::string::npos) << run.out;
    }
    EXPECT_EQ(text.err, "");
  }
  // --max-filesize leaves them out as skipped, never as errors.
  CommandRun limited = Scan({"--max-filesize", "1G", large.string()});
  EXPECT_EQ(limited.status, 0) << limited.out << limited.err;
  EXPECT_TRUE(limited.hasLine("Skipped files: 3")) << limited.out;
  EXPECT_TRUE(limited.hasLine("Errors: 0")) << limited.out;
}

TEST_F(ScanCommand, PatternsNameFilesAndWhatTheyLeaveOutIsSkipped) {
  // The walk meets clean.exe, infected.exe, lib64.dll, notes.txt and sub/deep.exe.
  CommandRun run = Scan({"-r", "--include", "*.exe", folder_.string()});
  EXPECT_TRUE(run.hasLine("Scanned files: 3")) << run.out;
  EXPECT_TRUE(run.hasLine("Skipped files: 2")) << run.out;
  struct Case {
    const char* name;
    const char* option;
    const char* pattern;
  } cases[] = {
      {"include below a folder", "--include", "sub/*.exe"},
      {"exclude with a backslash", "--exclude", "sub\\deep.exe"},
      {"exclude-dir as a path", "--exclude-dir", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run = Scan({"-r", c.option, c.pattern, folder_.string()});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_TRUE(run.out.empty()) << "refused before the scan: " << run.out;
    EXPECT_NE(run.err.find(std::string("the pattern '") + c.pattern + "' holds a folder separator"), std::string::npos)
        << run.err;
  }
}

TEST_F(ScanCommand, AWindowsPathWithoutAnImageSaysItNeedsOne) {
  CommandRun run = Scan({"--no-summary", "C:\\WINDOWS"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.hasLine("C:\\WINDOWS: ERROR a Windows path names a file of a system image: give --image DIR or "
                          "set KELVORN_IMAGE"))
      << run.out;
}

TEST(CommandLine, UnknownOptionsAndCommandsAreNamed) {
  kv::test::TempDir scratch;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {"an unknown option", {"--bogus"}, "unknown option --bogus"},
      {"a slip of a command", {"scna"}, "unknown command 'scna' (did you mean 'scan'?)"},
      {"a slip of a nested command", {"journal", "lsit"}, "unknown command 'journal lsit' (did you mean 'journal list'?)"},
      {"a slip after --debug", {"--debug", "journal", "lsit"}, "unknown command 'journal lsit' (did you mean 'journal list'?)"},
      {"a word far from every command", {"frobnicate"}, "unknown command 'frobnicate'; 'kelvorn --help'"},
      {"an option a command lacks", {"scan", "--bogus", "x"}, "--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run = Kelvorn(c.arguments, scratch.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("A subcommand is required"), std::string::npos) << run.err;
  }
  for (const char* flag : {"-V", "--version"}) {
    CommandRun run = Kelvorn({flag}, scratch.path());
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.out.rfind("kelvorn ", 0), 0u) << flag << ": " << run.out;
  }
}

// Each verb the command's help lists answers its own help, named alone or
// after --debug, with its usage and the same subcommands either way.
TEST(CommandLine, EveryListedVerbAnswersItsHelp) {
  kv::test::TempDir scratch;
  CommandRun help = Kelvorn({"--help"}, scratch.path());
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<std::string> verbs;
  bool listing = false;
  for (const std::string& line : help.lines()) {
    if (line == "Subcommands:") listing = true;
    else if (listing && line.rfind("  ", 0) == 0) verbs.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  ASSERT_GE(verbs.size(), 7u) << help.out;
  for (const std::string& verb : verbs) {
    SCOPED_TRACE(verb);
    CommandRun alone = Kelvorn({verb, "--help"}, scratch.path());
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_NE(alone.out.find("kelvorn " + verb), std::string::npos) << alone.out;
    CommandRun debug = Kelvorn({"--debug", verb, "--help"}, scratch.path());
    EXPECT_EQ(debug.out, alone.out);
  }
}

TEST_F(ScanCommand, FilesInAnImageAreShownByTheirWindowsPaths) {
  kv::test::ImageBuilder image;
  image.file("C:\\WINDOWS\\system32\\evil.exe", PeFile(kPatternA));
  image.file("C:\\WINDOWS\\caf\xC3\xA9.exe", PeFile({}));
  CommandRun run = Scan({"--image", image.directory().string(), "-r", "--no-summary", "c:\\windows"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"C:\\WINDOWS\\caf\xC3\xA9.exe: OK",
                                                   "C:\\WINDOWS\\system32\\evil.exe: Test.EpA (id 0) FOUND"}));
  // A host path inside a drive folder names the same file; one outside is refused.
  run = Scan({"--image", image.directory().string(), "--no-summary",
              image.hostPath("C:\\WINDOWS\\system32\\evil.exe").string(), Shown("infected.exe")});
  ASSERT_EQ(run.lines().size(), 2u) << run.out;
  EXPECT_EQ(run.lines()[0], "C:\\WINDOWS\\system32\\evil.exe: Test.EpA (id 0) FOUND");
  EXPECT_EQ(run.lines()[1].rfind(Shown("infected.exe") + ": ERROR not inside a drive folder", 0), 0u) << run.out;
}

TEST_F(ScanCommand, TheDebugSwitchSaysWhyAPathWasRefused) {
  kv::test::ImageBuilder image;
  fs::path outside = scratch_.path() / "outside.exe";
  WriteFile(outside, PeFile(kPatternA));
  image.symlink("C:\\WINDOWS\\out.exe", outside);
  const std::vector<std::string> scan = {"--image", image.directory().string(), "--no-summary", "C:\\WINDOWS\\out.exe"};
  const std::string reason = "kelvorn: debug: C:\\WINDOWS\\out.exe: a symbolic link leads out of the image";
  struct Case {
    const char* name;
    bool variable;  // KELVORN_DEBUG=1
    bool option;    // kelvorn --debug
    bool told;
  };
  const Case cases[] = {
      {"neither", false, false, false},
      {"KELVORN_DEBUG=1", true, false, true},
      {"--debug", false, true, true},
  };
  for (const Case& c : cases) {
    if (c.variable) setenv("KELVORN_DEBUG", "1", 1);
    std::vector<std::string> arguments = {"scan", "-d", database_};
    if (c.option) arguments.insert(arguments.begin(), "--debug");
    arguments.insert(arguments.end(), scan.begin(), scan.end());
    CommandRun run = Kelvorn(arguments, scratch_.path());
    unsetenv("KELVORN_DEBUG");
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(run.err.find(reason) != std::string::npos, c.told) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.find("kelvorn: debug:") != std::string::npos, c.told) << c.name << ": " << run.err;
  }
}

TEST_F(ScanCommand, ABadDatabaseIsRefusedClearly) {
  fs::path shortFile = scratch_.path() / "short.dat";
  WriteFile(shortFile, "abc");
  kv::test::SigDbBuilder builder;
  builder.Add(kv::test::SigRecord::Simple("Test.EpA", 0x400, kPatternA)).ChecksumDelta(1);
  fs::path damaged = scratch_.path() / "damaged.dat";
  ASSERT_TRUE(kv::test::WriteBytes(damaged.string(), builder.Build()));
  kv::test::SigRecord unbounded = kv::test::SigRecord::Simple("Test.Bad", 0x400, kPatternA);
  unbounded.chainCount = 5;
  fs::path broken = scratch_.path() / "broken.dat";
  ASSERT_TRUE(kv::test::WriteBytes(broken.string(), kv::test::SigDbBuilder().Add(unbounded).Build()));
  // Larger than any database (sparse: nothing is written).
  fs::path huge = scratch_.path() / "huge.dat";
  WriteFile(huge, "");
  fs::resize_file(huge, 65ull << 20);
  const std::string refused = ": the engine would refuse this signature database: ";
  const std::string damagedReason = damaged.string() + refused + "its checksum does not match its records";
  struct Case {
    const char* name;
    fs::path database;
    std::vector<std::string> options;
    std::string expected;
  };
  const Case cases[] = {
      {"too short", shortFile, {}, "not a signature database"},
      {"too short, workers", shortFile, {"-j", "3"}, shortFile.string() + ": not a signature database: its header is shorter than 7 bytes"},
      // The command gives the database's own reason, and no folder the user never made.
      {"a damaged checksum", damaged, {}, damagedReason},
      {"a damaged checksum, workers", damaged, {"-j", "3"}, damagedReason},
      {"a record out of bounds", broken, {}, broken.string() + refused + "a record breaks the record layout"},
      {"missing", scratch_.path() / "missing.dat", {},
       (scratch_.path() / "missing.dat").string() + ": no such signature database (make one with 'kelvorn sigdb compile')"},
      {"a folder", scratch_.path(), {}, scratch_.path().string() + ": no such signature database"},
      {"larger than any database", huge, {}, huge.string() + ": no such signature database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"scan", "-d", c.database.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(folder_.string());
    CommandRun run = Kelvorn(arguments, scratch_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("kelvorn-engine-"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  // A clean is refused before it begins a journal session.
  kv::test::ImageBuilder image;
  image.file("C:\\WINDOWS\\evil.exe", PeFile(kPatternA));
  const std::vector<std::string> list = {"journal", "list", "--image", image.directory().string()};
  const CommandRun before = Kelvorn(list, scratch_.path());
  CommandRun clean = Kelvorn({"scan", "-d", damaged.string(), "--clean", "--image", image.directory().string(),
                              "C:\\WINDOWS"},
                             scratch_.path());
  EXPECT_EQ(clean.status, 2);
  EXPECT_NE(clean.err.find(damagedReason), std::string::npos) << clean.err;
  EXPECT_EQ(Kelvorn(list, scratch_.path()).out, before.out);
  EXPECT_TRUE(fs::exists(image.hostPath("C:\\WINDOWS\\evil.exe")));
}

// The sample worms kvgen writes are detected by the sample database, each
// with its name and the file type letter of its layout.
TEST(SampleWorms, EverySampleIsDetected) {
  kv::test::TempDir scratch;
  fs::path source = fs::path(KELVORN_SOURCE_DIR) / "data" / "sample-worms.toml";
  fs::path samples = scratch.path() / "samples";
  CommandRun written = Program("kvgen", {"sample", samples.string(), "--signatures", source.string()}, scratch.path());
  ASSERT_EQ(written.status, 0) << written.err;
  fs::path database = scratch.path() / "samples.dat";
  CommandRun compiled =
      Kelvorn({"sigdb", "compile", source.string(), "--key", "90", "-o", database.string()}, scratch.path());
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  CommandRun run = Kelvorn({"scan", "-d", database.string(), "--json", "--no-summary", samples.string()}, scratch.path());
  EXPECT_EQ(run.status, 1) << run.err;
  std::map<std::string, std::pair<std::string, std::string>> found;  // file -> name, letter
  for (const std::string& line : run.lines()) {
    nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["result"], "FOUND") << line;
    found[fs::path(record["path"].get<std::string>()).filename().string()] = {record.value("name", ""),
                                                                               record.value("type", "")};
  }
  EXPECT_EQ(found.size(), written.lines().size());
  struct Case {
    const char* file;
    const char* name;
    const char* letter;
  } cases[] = {
      {"KVSMP10.EXE", "Kelvorn.Sample.P32", "E"}, {"KVSMP11.EXE", "Kelvorn.Sample.P64", "X"},
      {"KVSMP12.DLL", "Kelvorn.Sample.L64", "L"}, {"KVSMP13.DLL", "Kelvorn.Sample.D32", "D"},
      {"KVSMP14.SYS", "Kelvorn.Sample.N32", "N"}, {"KVSMP15.EXE", "Kelvorn.Sample.Cut", "E"},
      {"KVSMP16.EXE", "Kelvorn.Sample.Two", "E"}, {"KVSMP17.EXE", "Kelvorn.Sample.Ch3", "E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found[c.file].first, c.name) << c.file;
    EXPECT_EQ(found[c.file].second, c.letter) << c.file;
  }
  // Workers print what one worker prints, line for line.
  const std::vector<std::string> formats[] = {{}, {"--json"}, {"-i"}};
  for (const std::vector<std::string>& format : formats) {
    std::vector<std::string> arguments = {"scan", "-d", database.string(), "--no-summary", samples.string()};
    arguments.insert(arguments.end(), format.begin(), format.end());
    CommandRun one = Kelvorn(arguments, scratch.path());
    arguments.insert(arguments.end(), {"-j", "8"});
    CommandRun eight = Kelvorn(arguments, scratch.path());
    EXPECT_EQ(eight.out, one.out) << (format.empty() ? "plain" : format.front());
    EXPECT_EQ(eight.status, one.status);
  }
  // The database has 18 records, the first ten inert filler that never matches.
  CommandRun summary = Kelvorn({"scan", "-d", database.string(), "-i", samples.string()}, scratch.path());
  EXPECT_TRUE(summary.hasLine("Signatures loaded: 8")) << summary.out;

  // The database installed beside the engine holds the sample records too.
  if (!fs::exists(fs::path(KELVORN_LIB_DIR) / "ferrunal.dat")) GTEST_SKIP() << "the sample database is not built";
  CommandRun installed = Kelvorn({"scan", "-i", "--no-summary", samples.string()}, scratch.path());
  EXPECT_EQ(installed.status, 1) << installed.err;
  EXPECT_EQ(installed.lines().size(), found.size()) << installed.out;
  // Named by -d, the installed file is the one read, summary and all.
  const std::string beside = (fs::path(KELVORN_LIB_DIR) / "ferrunal.dat").string();
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    CommandRun named = Kelvorn({"scan", "-d", beside, "-j", jobs, "-i", samples.string()}, scratch.path());
    CommandRun plain = Kelvorn({"scan", "-j", jobs, "-i", samples.string()}, scratch.path());
    EXPECT_EQ(named.status, 1) << named.err;
    EXPECT_EQ(LinesWithoutTimes(named), LinesWithoutTimes(plain));
  }
}

}  // namespace
