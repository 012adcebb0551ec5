// kvgen structure-host: one structure-located sample on disk.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "generator.h"
#include "structure_host_samples.h"

namespace kv::kvgen {

// The sample is built in full before the disk is touched, so a WormId without one throws and
// leaves no folder or file behind.
void WriteStructureHostSample(const std::filesystem::path& directory, int32_t wormId, bool pure) {
  const std::optional<InfectedSample> sample =
      pure ? PureStructureWorm(wormId) : InfectStructureHost(wormId, DefaultStructureHost(wormId));
  if (!sample) throw std::runtime_error("no structure-located sample for WormId " + std::to_string(wormId));
  std::filesystem::create_directories(directory);
  WriteFileBytes(directory / sample->infectedName, sample->infected);
  std::printf("infected %s\n", sample->infectedName.c_str());
  // A pure worm has an empty restoredName and gets no expected file. The ".expected" suffix
  // matters because the restored name equals the infected one, which would otherwise be
  // overwritten.
  if (!sample->restoredName.empty()) {
    WriteFileBytes(directory / (sample->restoredName + ".expected"), sample->restored);
    std::printf("restored %s\n", sample->restoredName.c_str());
  }
  for (const std::string& name : sample->gone) std::printf("gone %s\n", name.c_str());
}

}  // namespace kv::kvgen
