// One table of the host-offset, prepended-body, encoded-host,
// name-restoring and tail-text disinfectors, one row per member with a
// WormId it serves, and kvgen's samples of any WormId of theirs in one
// shape: the files the worm leaves, and what a correct repair leaves behind.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clean/dispatch_table.h"
#include "cut_host_samples.h"
#include "hidden_host_samples.h"

namespace kv::disinfect::test {

using kv::clean::Cleaner;
using Bytes = std::vector<uint8_t>;

// How a member reports that the removal of a pure worm failed.
enum class Channel : uint8_t { kOutFlag, kResult };

struct MemberRow {
  const char* name;
  Cleaner cleaner;
  int32_t wormId;                 // one WormId the member serves
  Channel pureWormRemoval;        // the channel of its pure worm's deletion
  bool pureWormDirectives;        // a full clean of the pure worm calls the directives
  bool clearsReadOnly;            // normal attributes first: a read-only file is repaired
};

// clang-format off
inline const MemberRow kMemberRows[] = {
  {"TrailerOffsetById", Cleaner::kDisinfectTrailerOffsetById, 2030, Channel::kOutFlag, true, false},
  {"EightByteTrailer", Cleaner::kDisinfectEightByteTrailer, 2158, Channel::kOutFlag, true, false},
  {"FourByteTrailer", Cleaner::kDisinfectFourByteTrailer, 2317, Channel::kOutFlag, true, false},
  {"TrailerOffsetBySize", Cleaner::kDisinfectTrailerOffsetBySize, 2516, Channel::kOutFlag, true, true},
  {"MarkedEightByteTrailer", Cleaner::kDisinfectMarkedEightByteTrailer, 2281, Channel::kOutFlag, true, true},
  {"TextMarkedTrailer", Cleaner::kDisinfectTextMarkedTrailer, 2305, Channel::kOutFlag, true, false},
  {"OffsetSizeTrailer19", Cleaner::kDisinfectOffsetSizeTrailer19, 2166, Channel::kOutFlag, true, false},
  {"OffsetSizeTrailer12", Cleaner::kDisinfectOffsetSizeTrailer12, 2214, Channel::kOutFlag, true, false},
  {"HostLengthTrailer", Cleaner::kDisinfectHostLengthTrailer, 2542, Channel::kOutFlag, true, true},
  {"HeaderOffset844", Cleaner::kDisinfectHeaderOffset844, 2139, Channel::kOutFlag, true, false},
  // Short form: no directives; its pure worm lacks the packer tag, whose deletion reports by the result.
  {"PackerTrailer", Cleaner::kDisinfectPackerTrailer, 2048, Channel::kResult, false, false},
  {"HeaderOffsetProbe", Cleaner::kDisinfectHeaderOffsetProbe, 2025, Channel::kOutFlag, true, false},
  {"LocatorBlock", Cleaner::kDisinfectLocatorBlock, 2487, Channel::kOutFlag, true, false},
  {"BackDistanceTrailer", Cleaner::kDisinfectBackDistanceTrailer, 2566, Channel::kOutFlag, true, false},
  {"PrependedBodyById", Cleaner::kDisinfectPrependedBodyById, 2449, Channel::kOutFlag, true, true},
  {"BodyAndTrailerById", Cleaner::kDisinfectBodyAndTrailerById, 2504, Channel::kOutFlag, true, true},
  {"PrependedBody", Cleaner::kDisinfectPrependedBody, 2169, Channel::kOutFlag, true, false},
  {"PrependedBodyTrailer17", Cleaner::kDisinfectPrependedBodyTrailer17, 2227, Channel::kOutFlag, true, true},
  {"BodyWithStoredSize", Cleaner::kDisinfectBodyWithStoredSize, 2298, Channel::kOutFlag, true, false},
  {"SecondBodyOffset", Cleaner::kDisinfectSecondBodyOffset, 2501, Channel::kOutFlag, true, false},
  {"BodyTextLine", Cleaner::kDisinfectBodyTextLine, 2185, Channel::kOutFlag, true, true},
  {"TenStepCipherHost", Cleaner::kDisinfectTenStepCipherHost, 2561, Channel::kOutFlag, true, false},
  {"InvertedHost", Cleaner::kDisinfectInvertedHost, 2204, Channel::kOutFlag, true, false},
  {"InvertedDataSectionHost", Cleaner::kDisinfectInvertedDataSectionHost, 2187, Channel::kOutFlag, true, false},
  {"ShiftedHeaderHost", Cleaner::kDisinfectShiftedHeaderHost, 2280, Channel::kOutFlag, true, true},
  {"DecrementedHost", Cleaner::kDisinfectDecrementedHost, 2300, Channel::kOutFlag, true, false},
  {"XorPairBlock", Cleaner::kDisinfectXorPairBlock, 2386, Channel::kOutFlag, true, true},
  {"SingleByteXorHost", Cleaner::kDisinfectSingleByteXorHost, 2512, Channel::kOutFlag, true, false},
  {"SavedHeadBlock", Cleaner::kDisinfectSavedHeadBlock, 2296, Channel::kResult, true, false},
  {"KeyedCompanion", Cleaner::kDisinfectKeyedCompanion, 2384, Channel::kOutFlag, true, true},
  {"DocumentDropperById", Cleaner::kDisinfectDocumentDropperById, 2528, Channel::kOutFlag, true, false},
  {"DocumentDropper", Cleaner::kDisinfectDocumentDropper, 2137, Channel::kOutFlag, true, false},
  {"RestoreStoredName", Cleaner::kDisinfectRestoreStoredName, 2097, Channel::kOutFlag, true, false},
  {"RestoreStoredExtension", Cleaner::kDisinfectRestoreStoredExtension, 2160, Channel::kOutFlag, true, false},
  {"RestoreMediaExtension", Cleaner::kDisinfectRestoreMediaExtension, 2452, Channel::kOutFlag, true, true},
  {"EncodedDocument", Cleaner::kDisinfectEncodedDocument, 2389, Channel::kOutFlag, true, false},
  {"RestoreDocumentType", Cleaner::kDisinfectRestoreDocumentType, 2582, Channel::kOutFlag, true, false},
  // Its worm gives the deletion no directives at all.
  {"TailSizeText", Cleaner::kDisinfectTailSizeText, 2115, Channel::kResult, false, false},
  {"ShortTailSizeText", Cleaner::kDisinfectShortTailSizeText, 2297, Channel::kResult, true, false},
  {"TailDigits", Cleaner::kDisinfectTailDigits, 2409, Channel::kResult, true, false},
  {"NameTagTail", Cleaner::kDisinfectNameTagTail, 2524, Channel::kOutFlag, true, true},
  {"ByTagTail", Cleaner::kDisinfectByTagTail, 2571, Channel::kResult, true, false},
};
// clang-format on

inline void PrintTo(const MemberRow& row, std::ostream* out) { *out << row.name; }

// Every WormId the action table hands to cleaner.
inline std::vector<int32_t> WormIdsOf(Cleaner cleaner) {
  std::vector<int32_t> ids;
  for (const kv::clean::ActionRow& row : kv::clean::ActionRows()) {
    if (row.action != kv::clean::CleanAction::kDisinfectorCall || row.cleaner != cleaner) continue;
    for (int32_t id = row.first; id <= row.last; ++id) ids.push_back(id);
  }
  return ids;
}

// The files of an infection, by name in one folder, and the repair's result.
struct MemberSample {
  std::string infectedName;
  Bytes infected;
  std::vector<std::pair<std::string, Bytes>> companions;
  std::string restoredName;          // empty for a pure worm
  Bytes restored;
  std::vector<std::string> gone;     // names the repair leaves absent
};

inline constexpr const char* kCutHostName = "PROG.EXE";

inline bool IsCutHostWormId(int32_t wormId) {
  for (const int32_t id : kv::kvgen::CutHostWormIds()) {
    if (id == wormId) return true;
  }
  return false;
}

inline MemberSample FromHidden(const kv::kvgen::InfectedSample& sample) {
  return {sample.infectedName, sample.infected, sample.companions, sample.restoredName, sample.restored, sample.gone};
}

// kvgen's infected sample of the WormId (a host of hostSize bytes for the
// host-offset and prepended-body worms); nothing when kvgen has none.
inline std::optional<MemberSample> InfectedSampleOf(int32_t wormId, size_t hostSize = 3000) {
  if (IsCutHostWormId(wormId)) {
    const auto cut = kv::kvgen::InfectCutHost(wormId, kv::kvgen::KnownProgram(hostSize));
    if (!cut) return std::nullopt;
    return MemberSample{kCutHostName, cut->infected, {}, kCutHostName, cut->restored, {}};
  }
  const auto hidden = kv::kvgen::InfectHiddenHost(wormId, kv::kvgen::DefaultHost(wormId));
  if (!hidden) return std::nullopt;
  return FromHidden(*hidden);
}

// kvgen's pure worm of the WormId: its repair deletes it.
inline std::optional<MemberSample> PureWormOf(int32_t wormId) {
  if (IsCutHostWormId(wormId)) {
    const auto cut = kv::kvgen::PureCutWorm(wormId);
    if (!cut) return std::nullopt;
    return MemberSample{kCutHostName, cut->infected, {}, "", {}, {kCutHostName}};
  }
  const auto hidden = kv::kvgen::PureWorm(wormId);
  if (!hidden) return std::nullopt;
  return FromHidden(*hidden);
}

}  // namespace kv::disinfect::test
