/*
 * Builds the carrier layouts in memory: each builder starts from a WormBody, adds or overlays the
 * host bytes and writes the stored numbers as little-endian 32-bit values. Nothing here touches
 * the disk, and equal arguments give equal bytes.
 */
#include "carriers.h"

#include <algorithm>
#include <cstring>

namespace kv::kvgen {
namespace {

void PutInt32(Bytes& bytes, uint32_t at, int32_t value) {
  if (bytes.size() < at + 4u) bytes.resize(at + 4u, 'W');
  const auto raw = static_cast<uint32_t>(value);
  // Low byte first: 0x1234 is stored as 34 12 00 00, and -1 as four FF bytes.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(raw >> (8 * i));
}

}  // namespace

Bytes HostBytes(uint32_t size, uint8_t seed) {
  Bytes host(std::max<uint32_t>(size, 2));
  uint32_t state = 0x9E3779B9u ^ seed;
  for (uint8_t& byte : host) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    byte = static_cast<uint8_t>(state >> 24);
  }
  host[0] = 'M';
  host[1] = 'Z';
  return host;
}

Bytes WormBody(uint32_t size) {
  Bytes body(size, 'W');
  if (size >= 2) {
    body[0] = 'M';
    body[1] = 'Z';
  }
  return body;
}

Bytes EmbeddedHostFile(uint32_t hostOffset, const Bytes& host, uint32_t trailing) {
  Bytes file = WormBody(hostOffset);
  file.insert(file.end(), host.begin(), host.end());
  file.insert(file.end(), trailing, 'T');
  return file;
}

Bytes LocatorFile(uint32_t fileSize, uint32_t locatorPosition, int32_t storedOffset, int32_t storedLength,
                  uint32_t hostAt, const Bytes& host) {
  Bytes file = WormBody(fileSize);
  if (hostAt < file.size()) {
    // A host that runs past the end is cut to what fits: at 90 in a 100-byte file, 10 bytes are
    // copied.
    const size_t fits = std::min(host.size(), file.size() - hostAt);
    std::copy_n(host.begin(), fits, file.begin() + hostAt);
  }
  // The pair takes 8 bytes, so a 100-byte file accepts position 92 but not 93.
  if (locatorPosition + 8u <= fileSize) {
    PutInt32(file, locatorPosition, storedOffset);
    PutInt32(file, locatorPosition + 4, storedLength);
  }
  return file;
}

Bytes PrependedBodyFile(uint32_t bodySize, int32_t storedHostLength, const Bytes& host, uint32_t trailing) {
  Bytes file = WormBody(bodySize);
  if (bodySize >= 8) PutInt32(file, bodySize - 8, storedHostLength);
  file.insert(file.end(), host.begin(), host.end());
  file.insert(file.end(), trailing, 'T');
  return file;
}

}  // namespace kv::kvgen
