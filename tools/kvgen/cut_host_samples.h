// Samples of the worms that put themselves in front of a host program and
// sometimes a trailer after it: the host-offset and prepended-body worms.
// Each infects a known host the way the WormId's worm lays its file out and
// says what a correct repair leaves behind, so the demo, users and the tests
// can check a clean byte for byte. The files are inert byte layouts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kv::kvgen {

struct CutSample {
  std::vector<uint8_t> infected;
  std::vector<uint8_t> restored;  // the bytes at the path after the repair; empty when the file must be gone
  bool removed = false;           // a pure worm: the repair deletes the file
};

// Every WormId whose worm these samples imitate.
std::vector<int32_t> CutHostWormIds();

// A deterministic host program of size bytes (at least 256): "MZ", its PE
// pointer at 60 and "PE\0\0" there, and no other "MZ" inside.
std::vector<uint8_t> KnownProgram(size_t size, uint32_t seed = 1);

// host infected the way the WormId's worm does; nothing for another WormId
// or a host without "MZ" at its start.
std::optional<CutSample> InfectCutHost(int32_t wormId, const std::vector<uint8_t>& host);

// A file of the WormId's worm that holds no host: its repair deletes it.
std::optional<CutSample> PureCutWorm(int32_t wormId);

// Writes the sample of a WormId (its pure worm when pure) into directory as
// NAME.EXE and, for a repair, NAME.EXE.expected; prints "infected NAME" and
// "restored NAME" or "gone NAME". Throws std::runtime_error for a WormId it
// has no sample for.
void WriteCutHostSample(const std::filesystem::path& directory, int32_t wormId, bool pure);

}  // namespace kv::kvgen
