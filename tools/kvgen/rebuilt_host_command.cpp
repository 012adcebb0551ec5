// kvgen rebuilt-host: one zero-run or encrypted-overlay sample on disk.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "generator.h"
#include "rebuilt_host_samples.h"

namespace kv::kvgen {

// The repaired bytes get the suffix .expected because these samples restore the infected file
// under its own name: prog.exe and prog.exe.expected lie side by side.
void WriteRebuiltHostSample(const std::filesystem::path& directory, int32_t wormId) {
  const std::optional<InfectedSample> sample = InfectRebuiltHost(wormId);
  // Thrown before the folder is created, so an unknown WormId leaves nothing on disk.
  if (!sample) throw std::runtime_error("no zero-run or encrypted-overlay sample for WormId " + std::to_string(wormId));
  std::filesystem::create_directories(directory);
  WriteFileBytes(directory / sample->infectedName, sample->infected);
  for (const auto& [name, bytes] : sample->companions) WriteFileBytes(directory / name, bytes);
  std::printf("infected %s\n", sample->infectedName.c_str());
  WriteFileBytes(directory / (sample->restoredName + ".expected"), sample->restored);
  std::printf("restored %s\n", sample->restoredName.c_str());
  // These names are printed, not created; prog.$#$ is listed without being written.
  for (const std::string& name : sample->gone) std::printf("gone %s\n", name.c_str());
}

}  // namespace kv::kvgen
