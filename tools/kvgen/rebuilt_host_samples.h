// Samples of the worms whose victim comes back only by rebuilding it: the
// zero-run companion (the program moved beside the worm with its runs of
// zero bytes taken out, WormIds 108 and 2569) and the encrypted overlay (the
// program encoded behind a marker in the worm's overlay, its two keys inside
// the worm's decoding loop, WormIds 2584 and 2587). Each says what a correct
// repair leaves behind. The files are inert byte layouts: the worm's code is
// only the few instructions the repair recognises.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "hidden_host_samples.h"

namespace kv::kvgen {

// A host program of size bytes (at least 512): "MZ", the DOS stub's text at
// 0x4E, "PE\0\0" at 0x80, then seeded bytes broken by runs of zero bytes of
// several lengths, the last one reaching the end of the file.
HostFile ProgramWithZeroRuns(size_t size, std::string name, uint32_t seed = 1);

// ---- The zero-run companion ----

struct ZeroRun {
  uint32_t position;  // in the rebuilt file
  uint32_t length;
};

// A companion: the run count (countOverride when given, else runs.size()),
// the runs as listed, then data. Hostile tables are built with it too.
Bytes ZeroRunImage(const std::vector<ZeroRun>& runs, const Bytes& data, std::optional<uint32_t> countOverride = {});

// The worm's squeeze of a program: every run of at least minimumRun zero
// bytes taken out and listed in the table.
Bytes SqueezeZeroRuns(const Bytes& program, size_t minimumRun = 16);

// The name the samples give the companion of a program named name: its
// name with the extension ".dat".
std::string ZeroRunCompanionName(const std::string& name);

// ---- The encrypted overlay ----

struct OverlayKeys {
  uint8_t subtract;   // k1, 0 when the worm's loop carries none
  uint8_t exclusive;  // k2
};

// What a sample may get wrong on purpose, for the repair's refusals.
struct OverlayWormShape {
  uint16_t sectionCount = 6;
  uint32_t checksum = 0;
  bool entryMatches = true;   // the entry code as the worm's
  bool withMarker = true;
  uint32_t overlayOverride = 0;  // a shorter overlay: only this many bytes of it (0 = whole)
};

// The worm's program with host encoded in its overlay; nothing when the
// host is too short for the worm's first block to show its DOS stub.
std::optional<Bytes> EncryptedOverlayWorm(const Bytes& host, OverlayKeys keys, const OverlayWormShape& shape = {});

// The sample of a WormId of the two families (108, 2569, 2584, 2587) with
// its default host; nothing for another WormId.
std::optional<InfectedSample> InfectRebuiltHost(int32_t wormId);

// Writes the sample of a WormId into directory as WriteHiddenHostSample
// does. Throws std::runtime_error for a WormId it has no sample for.
void WriteRebuiltHostSample(const std::filesystem::path& directory, int32_t wormId);

}  // namespace kv::kvgen
