#include "disinfect/disinfectors.h"

#include "disinfect/companions.h"
#include "disinfect/host_offset.h"
#include "disinfect/name_restoring.h"
#include "disinfect/prepended_body.h"
#include "disinfect/reconstructing.h"
#include "disinfect/tail_text.h"

namespace kv::disinfect {

using kv::clean::Cleaner;

Disinfector FindDisinfector(Cleaner cleaner) {
  switch (cleaner) {
    case Cleaner::kDisinfectTrailerOffsetById: return DisinfectTrailerOffsetById;
    case Cleaner::kDisinfectEightByteTrailer: return DisinfectEightByteTrailer;
    case Cleaner::kDisinfectFourByteTrailer: return DisinfectFourByteTrailer;
    case Cleaner::kDisinfectTrailerOffsetBySize: return DisinfectTrailerOffsetBySize;
    case Cleaner::kDisinfectMarkedEightByteTrailer: return DisinfectMarkedEightByteTrailer;
    case Cleaner::kDisinfectTextMarkedTrailer: return DisinfectTextMarkedTrailer;
    case Cleaner::kDisinfectOffsetSizeTrailer19: return DisinfectOffsetSizeTrailer19;
    case Cleaner::kDisinfectOffsetSizeTrailer12: return DisinfectOffsetSizeTrailer12;
    case Cleaner::kDisinfectHostLengthTrailer: return DisinfectHostLengthTrailer;
    case Cleaner::kDisinfectHeaderOffset844: return DisinfectHeaderOffset844;
    case Cleaner::kDisinfectPackerTrailer: return DisinfectPackerTrailer;
    case Cleaner::kDisinfectHeaderOffsetProbe: return DisinfectHeaderOffsetProbe;
    case Cleaner::kDisinfectLocatorBlock: return DisinfectLocatorBlock;
    case Cleaner::kDisinfectBackDistanceTrailer: return DisinfectBackDistanceTrailer;
    case Cleaner::kDisinfectPrependedBodyById: return DisinfectPrependedBodyById;
    case Cleaner::kDisinfectBodyAndTrailerById: return DisinfectBodyAndTrailerById;
    case Cleaner::kDisinfectPrependedBody: return DisinfectPrependedBody;
    case Cleaner::kDisinfectPrependedBodyTrailer17: return DisinfectPrependedBodyTrailer17;
    case Cleaner::kDisinfectBodyWithStoredSize: return DisinfectBodyWithStoredSize;
    case Cleaner::kDisinfectSecondBodyOffset: return DisinfectSecondBodyOffset;
    case Cleaner::kDisinfectBodyTextLine: return DisinfectBodyTextLine;
    case Cleaner::kDisinfectTailSizeText: return DisinfectTailSizeText;
    case Cleaner::kDisinfectShortTailSizeText: return DisinfectShortTailSizeText;
    case Cleaner::kDisinfectTailDigits: return DisinfectTailDigits;
    case Cleaner::kDisinfectNameTagTail: return DisinfectNameTagTail;
    case Cleaner::kDisinfectByTagTail: return DisinfectByTagTail;
    case Cleaner::kDisinfectDocumentDropperById: return DisinfectDocumentDropperById;
    case Cleaner::kDisinfectDocumentDropper: return DisinfectDocumentDropper;
    case Cleaner::kRestoreUserinitCompanion: return RestoreUserinitCompanion;
    case Cleaner::kRestoreExplorerCompanion: return RestoreExplorerCompanion;
    case Cleaner::kRestoreHelpUserinitCompanion: return RestoreHelpUserinitCompanion;
    case Cleaner::kRestoreRpcssCompanion: return RestoreRpcssCompanion;
    case Cleaner::kRestoreFirefoxCompanion: return RestoreFirefoxCompanion;
    case Cleaner::kRestorePrefixedCompanion: return RestorePrefixedCompanion;
    case Cleaner::kRestoreGPrefixedCompanion: return RestoreGPrefixedCompanion;
    case Cleaner::kRestoreServicesCompanion: return RestoreServicesCompanion;
    case Cleaner::kRestoreSpacedName: return RestoreSpacedName;
    case Cleaner::kRestoreExtensionlessName: return RestoreExtensionlessName;
    case Cleaner::kDisinfectTaggedHeader: return DisinfectTaggedHeader;
    case Cleaner::kDisinfectChainedMarkers: return DisinfectChainedMarkers;
    // The other families are served by the stand-in until they are built.
    default: return nullptr;
  }
}

}  // namespace kv::disinfect
