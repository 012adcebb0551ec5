// Fuzz target for the cut planners and the decoders: the input chooses a
// host-offset or prepended-body disinfector, a fault of the file access
// object and the infected file's bytes, or a decoding job over them, or a
// member of any family with kvgen's sample of its worm and edits to it. A
// disinfector that reports a repair must leave one contiguous part of the
// original (a sample's repair: no empty and no grown file, and the host
// byte for byte when nothing was edited); one that declines without a fault
// must leave every file as it was; a decoder never changes the length and,
// without a fault, leaves exactly the decoded bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disinfect/disinfectors.h"
#include "disinfect/helpers.h"
#include "disinfect/infected_files.h"
#include "disinfect/member_samples.h"
#include "disinfect/host_offset.h"
#include "disinfect/prepended_body.h"
#include "fixtures/memory_files.h"

namespace {

using kv::disinfect::test::EngineOver;

constexpr const char* kPath = "C:\\fuzz.exe";
constexpr size_t kHeader = 8;

struct Member {
  int32_t (*disinfector)(const kv::disinfect::DisinfectContext&);
  int32_t wormId;
  bool shortForm;
};

// Small bodies and trailers, so that short inputs reach the cuts.
constexpr Member kMembers[] = {
    {kv::disinfect::DisinfectTrailerOffsetById, 2481, false},
    {kv::disinfect::DisinfectEightByteTrailer, 2158, false},
    {kv::disinfect::DisinfectFourByteTrailer, 2317, false},
    {kv::disinfect::DisinfectTrailerOffsetBySize, 2516, false},
    {kv::disinfect::DisinfectMarkedEightByteTrailer, 2281, false},
    {kv::disinfect::DisinfectTextMarkedTrailer, 2305, false},
    {kv::disinfect::DisinfectOffsetSizeTrailer19, 2166, false},
    {kv::disinfect::DisinfectOffsetSizeTrailer12, 2214, false},
    {kv::disinfect::DisinfectHostLengthTrailer, 2542, false},
    {kv::disinfect::DisinfectHeaderOffset844, 2139, false},
    {kv::disinfect::DisinfectPackerTrailer, 2048, true},
    {kv::disinfect::DisinfectHeaderOffsetProbe, 2025, false},
    {kv::disinfect::DisinfectBackDistanceTrailer, 2566, false},
    {kv::disinfect::DisinfectPrependedBodyById, 2449, false},
    {kv::disinfect::DisinfectBodyAndTrailerById, 2504, false},
};

int32_t NoDirectives(const kv::engine::EngineContext&, const char*, int32_t) { return 1; }

bool IsPartOf(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  if (part.empty() || part.size() > whole.size()) return false;
  for (size_t start = 0; start + part.size() <= whole.size(); ++start) {
    if (std::memcmp(whole.data() + start, part.data(), part.size()) == 0) return true;
  }
  return false;
}

void ArmFault(kv::test::FileFaults& faults, int kind, int call, uint8_t extra) {
  switch (kind) {
    case 1: faults.failReadAt = call; break;
    case 2: faults.shortReadAt = call; faults.shortReadCount = extra; break;
    case 3: faults.failWriteAt = call; break;
    case 4: faults.shortWriteAt = call; break;
    case 5: faults.failSeekAt = call; break;
    case 6: faults.failSetLength = true; break;
    default: break;
  }
}

void FuzzDisinfector(const uint8_t* data, const std::vector<uint8_t>& bytes) {
  const Member& member = kMembers[data[1] % (sizeof kMembers / sizeof kMembers[0])];
  const int faultKind = data[2] % 8;
  kv::test::MemoryFiles files;
  files.put(kPath, bytes);
  ArmFault(files.faults(), faultKind, 1 + data[3] % 16, data[4]);
  files.faults().failRemove = (data[5] & 1) != 0;
  int32_t outFlag = 0;
  kv::disinfect::DisinfectContext context =
      member.shortForm ? kv::disinfect::ShortContext(EngineOver(files), kPath, &outFlag)
                       : kv::disinfect::FullContext(EngineOver(files), kPath, member.wormId, 1, &outFlag);
  context.directives = NoDirectives;
  const int32_t result = member.disinfector(context);
  if (result != 0 && result != 1) std::abort();
  if (outFlag != 0 && outFlag != 1) std::abort();
  if (files.openHandles() != 0) std::abort();
  if (!files.exists(kPath)) return;  // deleted: the safety net holds the original
  const std::vector<uint8_t> after = files.content(kPath);
  // A short read only delays a read; nothing else may change a declined file.
  const bool harmless = faultKind == 0 || faultKind == 2 || faultKind == 7;
  if (result == 0 && harmless && after != bytes) std::abort();
  if (result == 1 && outFlag == 0 && after != bytes && !IsPartOf(after, bytes)) std::abort();
}

void FuzzDecoder(const uint8_t* data, const std::vector<uint8_t>& bytes) {
  using Kind = kv::disinfect::ByteTransform::Kind;
  kv::disinfect::RangeJob job;
  const auto size = static_cast<int64_t>(bytes.size());
  job.source = static_cast<int8_t>(data[1]) + size / 3;
  job.destination = static_cast<int8_t>(data[2]) + size / 4;
  job.length = data[3] * 4 + data[4] % 4;
  job.blockSize = 1 + data[5] * 4;
  job.transform.kind = static_cast<Kind>(data[6] % 6);
  job.transform.key = data[7];
  job.transform.amount = static_cast<int8_t>(data[7]);
  for (size_t i = 0; i < kv::disinfect::kTenStepKeySize; ++i) job.transform.tenStepKey[i] = data[7] ^ static_cast<uint8_t>(i);

  kv::test::MemoryFiles files;
  files.put(kPath, bytes);
  FileWrapObject* object = files.object();
  const int32_t handle = object->open(kPath, kOpenReadWrite, 0);
  const bool done = kv::disinfect::TransformRange(object, handle, size, job);
  object->close(handle);
  const std::vector<uint8_t> after = files.content(kPath);
  if (after.size() != bytes.size()) std::abort();
  if (!done) return;
  std::vector<uint8_t> expected = bytes;
  std::vector<uint8_t> range(bytes.begin() + job.source, bytes.begin() + job.source + job.length);
  for (int64_t at = 0; at < job.length; at += job.blockSize) {
    const int64_t count = std::min<int64_t>(job.blockSize, job.length - at);
    kv::disinfect::ApplyTransform(job.transform, std::span<uint8_t>(range.data() + at, static_cast<size_t>(count)), at);
  }
  std::copy(range.begin(), range.end(), expected.begin() + job.destination);
  if (after != expected) std::abort();
}

// ---- A member on its worm's sample, edited ----

constexpr const char* kFolder = "C:\\F\\";
constexpr size_t kEditSize = 4;  // a 24-bit file position and a byte to XOR there

using kv::disinfect::test::Bytes;
using kv::disinfect::test::MemberSample;

std::vector<std::string> NamesOf(const MemberSample& sample) {
  std::vector<std::string> names = {sample.infectedName, sample.restoredName};
  for (const auto& [name, bytes] : sample.companions) names.push_back(name);
  return names;
}

void FuzzSample(const uint8_t* data, const uint8_t* edits, size_t editBytes) {
  const auto& rows = kv::disinfect::test::kMemberRows;
  const auto& row = rows[data[1] % (sizeof rows / sizeof rows[0])];
  std::optional<MemberSample> sample = kv::disinfect::test::InfectedSampleOf(row.wormId);
  if (!sample) std::abort();
  Bytes& infected = sample->infected;
  const size_t cut = (data[5] & 2) != 0 ? std::min<size_t>(infected.size(), data[6] | (data[7] << 8)) : 0;
  infected.resize(infected.size() - cut);
  bool edited = cut != 0;
  for (size_t at = 0; at + kEditSize <= editBytes && !infected.empty(); at += kEditSize) {
    const size_t position = (edits[at] | (edits[at + 1] << 8) | (edits[at + 2] << 16)) % infected.size();
    infected[position] ^= edits[at + 3];
    edited = edited || edits[at + 3] != 0;
  }

  kv::test::MemoryFiles files;
  const std::string path = kFolder + sample->infectedName;
  files.put(path, infected);
  for (const auto& [name, bytes] : sample->companions) files.put(kFolder + name, bytes);
  std::vector<std::pair<std::string, Bytes>> before;
  for (const std::string& name : NamesOf(*sample)) {
    if (files.exists(kFolder + name)) before.emplace_back(name, files.content(kFolder + name));
  }
  const int faultKind = data[2] % 8;
  ArmFault(files.faults(), faultKind, 1 + data[3] % 16, data[4]);
  files.faults().failRemove = (data[5] & 1) != 0;

  int32_t outFlag = 0;
  const bool shortForm = kv::clean::LookupAction(row.wormId).form == kv::clean::ArgumentForm::kShort;
  kv::disinfect::DisinfectContext context =
      shortForm ? kv::disinfect::ShortContext(EngineOver(files), path.c_str(), &outFlag)
                : kv::disinfect::FullContext(EngineOver(files), path.c_str(), row.wormId, 1, &outFlag);
  context.directives = NoDirectives;
  const int32_t result = kv::disinfect::FindDisinfector(row.cleaner)(context);
  if (result != 0 && result != 1) std::abort();
  if (outFlag != 0 && outFlag != 1) std::abort();
  if (files.openHandles() != 0) std::abort();

  // A short read that delivers something is read on; one that delivers
  // nothing fails like any read, and a member whose decoding runs block by
  // block may have written some blocks by then.
  const bool noFault = faultKind == 0 || faultKind == 7;
  const bool harmless = noFault || (faultKind == 2 && data[4] > 0);
  if (!edited && noFault && !files.faults().failRemove) {
    // The sample as kvgen made it: the host back, byte for byte.
    if (result != 1 || outFlag != 0) std::abort();
    if (files.content(kFolder + sample->restoredName) != sample->restored) std::abort();
    for (const std::string& name : sample->gone) {
      if (files.exists(kFolder + name)) std::abort();
    }
    return;
  }
  for (const auto& [name, bytes] : before) {
    const std::string at = kFolder + name;
    if (result == 0 && harmless && (!files.exists(at) || files.content(at) != bytes)) std::abort();
  }
  if (result != 1 || outFlag != 0) return;
  for (const std::string& name : NamesOf(*sample)) {
    const std::string at = kFolder + name;
    if (!files.exists(at)) continue;
    const Bytes after = files.content(at);
    const auto old = std::find_if(before.begin(), before.end(), [&](const auto& entry) { return entry.first == name; });
    if (old != before.end() && old->second == after) continue;
    // Repaired: never an empty file, never one larger than the infected file
    // it came from.
    if (after.empty() || after.size() > infected.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const std::vector<uint8_t> bytes(data + kHeader, data + size);
  if ((data[0] & 1) != 0) {
    FuzzDecoder(data, bytes);
  } else if ((data[0] & 2) != 0) {
    FuzzSample(data, data + kHeader, size - kHeader);
  } else {
    FuzzDisinfector(data, bytes);
  }
  return 0;
}
