// Samples of the worms that hide their victim: encode it, rename it or
// append a text record behind it. Each infects a known host the way the
// WormId's worm does and says what a correct repair leaves behind, so the
// demo, users and the tests can check a clean byte for byte. The files are
// inert byte layouts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::kvgen {

using Bytes = std::vector<uint8_t>;

// What a victim looks like before the worm came.
enum class HostKind : uint8_t { kProgram, kWordDocument, kPdf, kZipDocument, kJpeg, kMp3, kOther };

struct HostFile {
  std::string name;  // its file name before the infection
  Bytes bytes;
};

// A deterministic host of that kind and size: the kind's first bytes, then
// pseudo-random ones. A program carries a "PE" header at offset 0x80.
HostFile KnownHost(HostKind kind, size_t size, std::string name, uint32_t seed = 1);

struct InfectedSample {
  std::string infectedName;                        // the infected file, beside the companions
  Bytes infected;
  std::vector<std::pair<std::string, Bytes>> companions;  // further files the worm left beside it
  std::string restoredName;                        // the name of the repaired file
  Bytes restored;                                  // its bytes after the repair
  std::vector<std::string> gone;                   // names that must be gone after the repair
};

// Every WormId whose worm these samples imitate.
std::vector<int32_t> HiddenHostWormIds();

// The victim the sample of a WormId hides by default.
HostFile DefaultHost(int32_t wormId);

// host infected the way the WormId's worm does; nothing for another WormId
// or a host the worm's layout cannot hold (too short, no "MZ" where the worm
// needs one).
std::optional<InfectedSample> InfectHiddenHost(int32_t wormId, const HostFile& host);

// A file of the WormId's worm that holds no host: its repair deletes it.
std::optional<InfectedSample> PureWorm(int32_t wormId);

// Writes the sample of a WormId (its pure worm when pure) into directory:
// the infected file and its companions, and the expected repair as
// NAME.expected; prints "infected NAME", "restored NAME" and "gone NAME"
// lines. Throws std::runtime_error for a WormId it has no sample for.
void WriteHiddenHostSample(const std::filesystem::path& directory, int32_t wormId, bool pure);

}  // namespace kv::kvgen
