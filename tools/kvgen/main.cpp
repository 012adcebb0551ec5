// kvgen: writes synthetic PE files for Kelvorn's demo, tests and benchmark.
//
//   kvgen pe FILE [--64] [--dll] [--subsystem N] [--entry RVA]
//                 [--section NAME:VA:RAWOFFSET:RAWSIZE]... [--patch OFFSET:HEX]...
//   kvgen sample DIR [--signatures SOURCE]      the sample worm set
//   kvgen signatures FILE --records N [--seed S]  a benchmark signature source
//   kvgen corpus DIR --files N [--seed S] --signatures SOURCE [--list FILE] [--deep]
//   kvgen translate SOURCE [--ndb FILE] [--yara FILE]
//   kvgen cut-host DIR --worm-id ID [--pure]       a host-offset or prepended-body infection
//   kvgen hidden-host DIR --worm-id ID [--pure]    an encoded, renamed or tail-text infection
//   kvgen structure-host DIR --worm-id ID [--pure] a host inside the worm's resources, overlay or code
//   kvgen rebuilt-host DIR --worm-id ID            a zero-run companion or an encrypted overlay
//   kvgen carrier KIND FILE ...                    an infected file carrying its host
//   kvgen windows-tree DIR                         a small Windows XP tree with its registry hives
//
// The files are byte layouts with the headers of the PE format and chosen
// bytes at chosen offsets: no code runs from them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cut_host_samples.h"
#include "fixtures/hive_builder.h"
#include "carrier_command.h"
#include "generator.h"
#include "hidden_host_samples.h"
#include "structure_host_samples.h"
#include "rebuilt_host_samples.h"

namespace {

// Parses a complete argument as a 32-bit number; the pe command's addresses, sizes and offsets and
// the hex bytes all come through here. Base 0 lets the prefix choose the base: "0x200" and "512"
// both give 512, while "010" is octal and gives 8. The second parameter names the argument in the
// error text.
uint32_t Number(const std::string& text, const std::string& what) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    // stoull throws both for text without a number and for a value past 64 bits. Either way used
    // ends as 0, so the test below reports it in the same wording as other bad input.
    used = 0;
  }
  // used counts the characters read, so "12kb" (2 of 4) is refused. Empty text has used equal to
  // its size, both 0, and needs the second test. The range is tested on the 64-bit value, before
  // the cast could drop its upper half.
  if (used != text.size() || used == 0 || value > 0xFFFFFFFFull)
    throw std::runtime_error(what + ": '" + text + "' is not a 32-bit number");
  return static_cast<uint32_t>(value);
}

// Empty pieces are kept: "a::b" gives three pieces and an empty text gives one. The --section
// check relies on this to count fields.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    size_t next = text.find(separator, at);
    // For the last piece next is npos and the count becomes huge, which substr cuts at the end of
    // the text. After a trailing separator at equals the size, which substr still accepts and
    // turns into an empty piece.
    parts.push_back(text.substr(at, next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

// Spaces and colons may stand anywhere between the digits: "4D 5A", "4D:5A" and "4D5A" all give
// the bytes 0x4D, 0x5A. An empty text gives no bytes and no error.
std::vector<uint8_t> HexBytes(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits += c;
  }
  // Tested after the separators are dropped, so "4D 5A" counts four digits. Without the test "4D5"
  // would pass as 0x4D, 0x05.
  if (digits.size() % 2 != 0) throw std::runtime_error("'" + text + "': odd number of hex digits");
  std::vector<uint8_t> bytes;
  // Number sees each pair with "0x" in front, so a character that is no hex digit throws there: in
  // "0x4G" it reads three of four characters. Two digits reach at most 0xFF, so the cast loses
  // nothing.
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(Number("0x" + digits.substr(i, 2), "hex byte")));
  return bytes;
}

// Copies the text into bytes so that text output goes through the same writer as the binary files.
void WriteText(const std::string& path, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  kv::kvgen::WriteFileBytes(path, bytes);
}

// The folder is a macro fixed when the tool is built. Where that folder does not exist, the sample
// command needs an explicit --signatures.
std::string DefaultSampleSource() { return std::string(KELVORN_SOURCE_DIR) + "/data/sample-worms.toml"; }

}  // namespace

// Registers the subcommands first, each bound to local variables, then parses, then runs the one
// that was named. The parse writes into those variables, so they must stay in scope until the
// dispatch below has read them. A new subcommand needs both its registration and its branch in the
// chain.
int main(int argc, char** argv) {
  CLI::App app{"kvgen: synthetic PE files (inert byte layouts) for Kelvorn's demo, tests and benchmark"};
  // Exactly one subcommand must be given. Without this a bare kvgen would match no branch of the
  // chain below and return 0 as if it had done something.
  app.require_subcommand(1);

  std::string peFile;
  bool pe64 = false;
  bool dll = false;
  uint16_t subsystem = kv::test::kSubsystemWindowsGui;
  // Held as text and converted by Number after the parse, so it takes the same hex, octal and
  // decimal forms as the fields of --section.
  std::string entry = "0x1000";
  std::vector<std::string> sections;
  std::vector<std::string> patches;
  CLI::App* pe = app.add_subcommand("pe", "Write one PE file");
  pe->add_option("FILE", peFile, "File to write")->required();
  pe->add_flag("--64", pe64, "64-bit image (PE32+)");
  pe->add_flag("--dll", dll, "Library (characteristics bit 0x2000)");
  pe->add_option("--subsystem", subsystem, "Subsystem (1 native, 2 GUI, 3 console)");
  pe->add_option("--entry", entry, "Entry point RVA");
  // An option bound to a vector otherwise takes all the words that follow it. One value per
  // --section keeps a FILE written after it from being read as another section; --patch needs the
  // same.
  pe->add_option("--section", sections, "NAME:VA:RAWOFFSET:RAWSIZE (repeatable; default .text:0x1000:0x400:0x200)")
      ->allow_extra_args(false);
  pe->add_option("--patch", patches, "OFFSET:HEX bytes at a file offset (repeatable)")->allow_extra_args(false);

  std::string sampleDir;
  std::string sampleSource = DefaultSampleSource();
  CLI::App* sample = app.add_subcommand("sample", "Write the sample worm set of a signature source");
  sample->add_option("DIR", sampleDir, "Folder to write into")->required();
  sample->add_option("--signatures", sampleSource, "Signature source (default: data/sample-worms.toml)");

  std::string signaturesFile;
  uint32_t recordCount = 2600;
  // Shared by signatures and corpus. One subcommand runs per call, so the two options cannot
  // overwrite each other.
  uint64_t seed = 1;
  CLI::App* signatures = app.add_subcommand("signatures", "Write a benchmark signature source");
  signatures->add_option("FILE", signaturesFile, "Source to write")->required();
  signatures->add_option("--records", recordCount, "Number of records")->check(CLI::Range(1u, 65535u));
  signatures->add_option("--seed", seed, "Seed of the pseudo-random bytes");

  std::string corpusDir;
  uint64_t files = 20000;
  std::string corpusSource;
  CLI::App* corpus = app.add_subcommand("corpus", "Write a benchmark corpus");
  corpus->add_option("DIR", corpusDir, "Folder to write into")->required();
  corpus->add_option("--files", files, "Number of files");
  corpus->add_option("--seed", seed, "Seed of the pseudo-random bytes");
  // Required here, whereas sample falls back to the source in the Kelvorn folder.
  corpus->add_option("--signatures", corpusSource, "Signature source whose records some files carry")->required();
  std::string matchingList;
  corpus->add_option("--list", matchingList, "Write the matching files (path and WormId) to this file");
  bool deepCorpus = false;
  corpus->add_flag("--deep", deepCorpus, "Files of 256 KiB to 1 MiB with entry points deep in their code");

  std::string translateSource;
  std::string ndbFile;
  std::string yaraFile;
  CLI::App* translate = app.add_subcommand("translate", "Translate a signature source to .ndb and YARA");
  translate->add_option("SOURCE", translateSource, "Signature source")->required();
  // Both outputs are optional and independent. With neither given the command reads the source and
  // writes nothing.
  translate->add_option("--ndb", ndbFile, "ClamAV .ndb file to write");
  translate->add_option("--yara", yaraFile, "YARA rules file to write");

  std::string cutHostDir;
  int32_t cutHostWormId = 0;
  bool cutHostPure = false;
  CLI::App* cutHost = app.add_subcommand("cut-host", "Write a host-offset or prepended-body sample and its expected repair");
  cutHost->add_option("DIR", cutHostDir, "Folder to write into")->required();
  cutHost->add_option("--worm-id", cutHostWormId, "WormId whose worm infects the host")->required();
  cutHost->add_flag("--pure", cutHostPure, "The worm alone, which the repair deletes");

  std::string hiddenDir;
  int32_t hiddenWorm = 0;
  bool hiddenPure = false;
  CLI::App* hidden = app.add_subcommand("hidden-host", "Infect a known host the way an encoding, renaming or tail-text worm does");
  hidden->add_option("DIR", hiddenDir, "Folder to write into")->required();
  // The sample commands name the WormId --worm-id; --worm, their first
  // spelling, is kept for scripts that use it.
  hidden->add_option("--worm-id,--worm", hiddenWorm, "WormId whose worm infects the host")->required();
  hidden->add_flag("--pure", hiddenPure, "The worm alone, without a host");

  std::string structureDir;
  int32_t structureWorm = 0;
  bool structurePure = false;
  CLI::App* structure =
      app.add_subcommand("structure-host", "Infect a PE host the way a resource, overlay or entry-code worm does");
  structure->add_option("DIR", structureDir, "Folder to write into")->required();
  structure->add_option("--worm-id,--worm", structureWorm, "WormId whose worm infects the host")->required();
  structure->add_flag("--pure", structurePure, "The worm alone, without a host");

  // This command has no --pure flag: its writer takes a folder and a WormId, and its samples all
  // have a host to restore.
  std::string rebuiltDir;
  int32_t rebuiltWorm = 0;
  CLI::App* rebuilt = app.add_subcommand("rebuilt-host", "Infect a known host the way a zero-run or encrypted-overlay worm does");
  rebuilt->add_option("DIR", rebuiltDir, "Folder to write into")->required();
  rebuilt->add_option("--worm-id,--worm", rebuiltWorm, "WormId whose worm infects the host")->required();

  // Handed over before the parse and read by WriteCarrier after it, so it has to live as long as
  // main's other option variables.
  kv::kvgen::CarrierOptions carrierOptions;
  CLI::App* carrier = kv::kvgen::AddCarrierCommand(app, carrierOptions);

  std::string treeDir;
  CLI::App* tree = app.add_subcommand("windows-tree", "Write a small Windows XP tree with its registry hives");
  tree->add_option("DIR", treeDir, "Folder to write into (a mounted volume, say)")->required();

  // On --help or a bad command line this macro prints the message and returns from main with
  // CLI11's own exit code, so the try block below sees parsed options only.
  CLI11_PARSE(app, argc, argv);
  try {
    if (pe->parsed()) {
      kv::test::PeLayout layout;
      layout.pe32Plus = pe64;
      layout.library = dll;
      layout.subsystem = subsystem;
      layout.entryPoint = Number(entry, "--entry");
      // This base does not fit in 32 bits, so it is set for PE32+ images alone; a 32-bit image
      // keeps the default of PeLayout.
      if (pe64) layout.imageBase = 0x140000000ull;
      // The default section starts at 0x1000, where the default entry point lies. It is added only
      // when no --section was given, so a caller who lists sections has to choose an --entry that
      // suits them.
      if (sections.empty()) sections.push_back(".text:0x1000:0x400:0x200");
      for (const std::string& text : sections) {
        std::vector<std::string> parts = Split(text, ':');
        // Exactly four fields, so a section name cannot contain a colon: "a:b:0x1000:0x400:0x200"
        // splits into five and is refused.
        if (parts.size() != 4) throw std::runtime_error("--section " + text + ": give NAME:VA:RAWOFFSET:RAWSIZE");
        kv::test::PeSection section;
        section.name = parts[0];
        section.virtualAddress = Number(parts[1], "section VA");
        section.rawOffset = Number(parts[2], "section raw offset");
        // One number serves as both sizes, so this command cannot describe a section that is
        // larger in memory than in the file.
        section.rawSize = section.virtualSize = Number(parts[3], "section raw size");
        layout.sections.push_back(section);
      }
      for (const std::string& text : patches) {
        // Splits at the first colon alone, which leaves HexBytes free to accept colons:
        // "0x400:4D:5A" puts 0x4D, 0x5A at offset 0x400.
        size_t colon = text.find(':');
        if (colon == std::string::npos) throw std::runtime_error("--patch " + text + ": give OFFSET:HEX");
        layout.patches.push_back(kv::test::PatchAt(Number(text.substr(0, colon), "patch offset"), HexBytes(text.substr(colon + 1))));
      }
      // Reached after the sections and patches have been parsed, so a malformed argument throws
      // before the output file is touched.
      kv::kvgen::WriteFileBytes(peFile, kv::test::BuildPe(layout));
    } else if (sample->parsed()) {
      auto records = kv::kvgen::ReadRecords(sampleSource);
      for (const std::string& name : kv::kvgen::WriteSamples(records, sampleDir)) std::printf("%s\n", name.c_str());
    } else if (signatures->parsed()) {
      WriteText(signaturesFile, kv::kvgen::SignatureSource(recordCount, seed));
    } else if (corpus->parsed()) {
      auto records = kv::kvgen::ReadRecords(corpusSource);
      auto stats = kv::kvgen::WriteCorpus(corpusDir, files, seed, records, matchingList, deepCorpus);
      // The casts make the arguments match %llu whatever integer types the statistics use.
      std::printf("files %llu pe %llu matching %llu bytes %llu\n", static_cast<unsigned long long>(stats.files),
                  static_cast<unsigned long long>(stats.peFiles), static_cast<unsigned long long>(stats.matching),
                  static_cast<unsigned long long>(stats.bytes));
    } else if (cutHost->parsed()) {
      kv::kvgen::WriteCutHostSample(cutHostDir, cutHostWormId, cutHostPure);
    } else if (hidden->parsed()) {
      kv::kvgen::WriteHiddenHostSample(hiddenDir, hiddenWorm, hiddenPure);
    } else if (structure->parsed()) {
      kv::kvgen::WriteStructureHostSample(structureDir, structureWorm, structurePure);
    } else if (rebuilt->parsed()) {
      kv::kvgen::WriteRebuiltHostSample(rebuiltDir, rebuiltWorm);
    } else if (carrier->parsed()) {
      kv::kvgen::WriteCarrier(carrierOptions);
    } else if (tree->parsed()) {
      kv::test::LayWindowsTree(treeDir);
    } else if (translate->parsed()) {
      auto records = kv::kvgen::ReadRecords(translateSource);
      // Filled in by NdbSignatures through the pointer. With --yara alone it stays 0 and the note
      // below is not printed.
      uint64_t partial = 0;
      if (!ndbFile.empty()) WriteText(ndbFile, kv::kvgen::NdbSignatures(records, &partial));
      if (!yaraFile.empty()) WriteText(yaraFile, kv::kvgen::YaraRules(records));
      // A note and not an error: the .ndb file has been written and the exit code stays 0. It goes
      // to stderr, apart from the regular output.
      if (partial != 0 && !ndbFile.empty())
        std::fprintf(stderr, "kvgen: %llu records have chained or fallback elements; the .ndb form checks element 0 only\n",
                     static_cast<unsigned long long>(partial));
    }
  } catch (const std::exception& error) {
    // Errors thrown by a command end here with exit code 2. Files written before the throw are
    // left in place.
    std::fprintf(stderr, "kvgen: %s\n", error.what());
    return 2;
  }
  return 0;
}
