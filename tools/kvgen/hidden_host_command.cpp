// kvgen hidden-host: one encoded, renamed or tail-text sample on disk.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "generator.h"
#include "hidden_host_samples.h"

namespace kv::kvgen {

// Picks the pure or the infected builder and throws before the directory is created, so an
// unsupported id leaves nothing on disk. The infected file, its companions and the expected result
// then go out in that order.
void WriteHiddenHostSample(const std::filesystem::path& directory, int32_t wormId, bool pure) {
  const std::optional<InfectedSample> sample = pure ? PureWorm(wormId) : InfectHiddenHost(wormId, DefaultHost(wormId));
  if (!sample) throw std::runtime_error("no encoded, renamed or tail-text sample for WormId " + std::to_string(wormId));
  std::filesystem::create_directories(directory);
  WriteFileBytes(directory / sample->infectedName, sample->infected);
  for (const auto& [name, bytes] : sample->companions) WriteFileBytes(directory / name, bytes);
  std::printf("infected %s\n", sample->infectedName.c_str());
  if (!sample->restoredName.empty()) {
    // The expected host gets the suffix .expected, so it cannot overwrite the infected file when
    // both share one name.
    WriteFileBytes(directory / (sample->restoredName + ".expected"), sample->restored);
    std::printf("restored %s\n", sample->restoredName.c_str());
  }
  for (const std::string& name : sample->gone) std::printf("gone %s\n", name.c_str());
}

}  // namespace kv::kvgen
