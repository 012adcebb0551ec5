// `kvgen carrier KIND FILE ...`: one infected file that carries its host, as
// the in-place repairs expect (carriers.h):
//   embedded   --offset O --host-size S [--trailing T]
//   locator    --file-size L --locator P --stored-offset A --stored-length N --host-at H --host-size S
//   prepended  --body B --stored-length N --host-size S [--trailing T]
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace kv::kvgen {

struct CarrierOptions {
  std::string kind;
  std::string file;
  uint32_t offset = 0;
  uint32_t hostSize = 1024;
  uint32_t trailing = 0;
  uint32_t fileSize = 0;
  uint32_t locator = 0;
  int32_t storedOffset = 0;
  int32_t storedLength = 0;
  uint32_t hostAt = 0;
  uint32_t body = 0;
  uint8_t seed = 1;
};

// Registers the subcommand on app; options receive its arguments.
CLI::App* AddCarrierCommand(CLI::App& app, CarrierOptions& options);

// Writes the file; throws std::runtime_error with what is wrong.
void WriteCarrier(const CarrierOptions& options);

}  // namespace kv::kvgen
