// Infected files that carry their host inside the worm's own file, laid out
// as the in-place repairs expect them: a host embedded at a fixed offset, a
// locator pair (stored offset, length) pointing at it, or a prepended worm
// body with the host's length stored 8 bytes before the body's end. Every
// byte is chosen (an inert layout): the worm body starts with "MZ" and is
// filled with a pattern of its own, the host is "MZ" and a seeded pattern,
// so a test can tell each byte's origin.
#pragma once
#include <cstdint>
#include <vector>

namespace kv::kvgen {

using Bytes = std::vector<uint8_t>;

// A host program of size bytes (at least 2): "MZ", then a pattern from seed.
Bytes HostBytes(uint32_t size, uint8_t seed);

// A worm body of size bytes: "MZ" (when it has room), then 'W' bytes.
Bytes WormBody(uint32_t size);

// body of hostOffset bytes, the host, then trailing worm bytes.
Bytes EmbeddedHostFile(uint32_t hostOffset, const Bytes& host, uint32_t trailing);

// A worm body of fileSize bytes whose locator at locatorPosition holds
// storedOffset and storedLength (little-endian 32-bit); host is written at
// hostAt when it fits.
Bytes LocatorFile(uint32_t fileSize, uint32_t locatorPosition, int32_t storedOffset, int32_t storedLength,
                  uint32_t hostAt, const Bytes& host);

// A body of bodySize bytes with storedHostLength at bodySize - 8, the host
// after it, then trailing worm bytes.
Bytes PrependedBodyFile(uint32_t bodySize, int32_t storedHostLength, const Bytes& host, uint32_t trailing);

}  // namespace kv::kvgen
