/*
 * Turns the arguments of the `carrier` subcommand into one file on disk. AddCarrierCommand binds
 * each option to a field of the caller's CarrierOptions, so that object must outlive parsing, and
 * WriteCarrier must run after it. WriteCarrier builds the host bytes, passes them to the layout
 * builder that fits the kind and writes the result through WriteFileBytes.
 */
#include "carrier_command.h"

#include <stdexcept>

#include "carriers.h"
#include "generator.h"

namespace kv::kvgen {

CLI::App* AddCarrierCommand(CLI::App& app, CarrierOptions& options) {
  CLI::App* carrier = app.add_subcommand("carrier", "Write an infected file that carries its host");
  carrier->add_option("KIND", options.kind, "embedded, locator or prepended")
      ->required()
      ->check(CLI::IsMember({"embedded", "locator", "prepended"}));
  carrier->add_option("FILE", options.file, "File to write")->required();
  carrier->add_option("--offset", options.offset, "embedded: where the host starts");
  carrier->add_option("--host-size", options.hostSize, "Bytes of the host (\"MZ\" and a pattern)");
  carrier->add_option("--trailing", options.trailing, "Worm bytes after the host");
  carrier->add_option("--file-size", options.fileSize, "locator: length of the file");
  carrier->add_option("--locator", options.locator, "locator: where the stored offset and length sit");
  carrier->add_option("--stored-offset", options.storedOffset, "locator: the stored host offset (bias included)");
  carrier->add_option("--stored-length", options.storedLength, "locator, prepended: the stored host length");
  carrier->add_option("--host-at", options.hostAt, "locator: where the host's bytes are laid");
  carrier->add_option("--body", options.body, "prepended: size of the worm body");
  carrier->add_option("--seed", options.seed, "Seed of the host's pattern");
  return carrier;
}

void WriteCarrier(const CarrierOptions& options) {
  // HostBytes returns at least two bytes, so --host-size 0 still yields a host of "MZ".
  const Bytes host = HostBytes(options.hostSize, options.seed);
  Bytes file;
  if (options.kind == "embedded") {
    file = EmbeddedHostFile(options.offset, host, options.trailing);
  } else if (options.kind == "locator") {
    // Zero is the field's default, so it means the option was left out.
    if (options.fileSize == 0) throw std::runtime_error("carrier locator: give --file-size");
    file = LocatorFile(options.fileSize, options.locator, options.storedOffset, options.storedLength,
                       options.hostAt, host);
  } else {
    // PrependedBodyFile leaves out the stored length when the body is under 8 bytes; this check
    // turns that case, and a missing --body, into an error.
    if (options.body < 8) throw std::runtime_error("carrier prepended: --body must hold the stored length (8 bytes or more)");
    file = PrependedBodyFile(options.body, options.storedLength, host, options.trailing);
  }
  WriteFileBytes(options.file, file);
}

}  // namespace kv::kvgen
