/*
 * Maps a Cleaner value from the action table to the routine that carries it out. Nothing is run
 * here: the caller gets a function pointer, tests it for null and calls it with a filled
 * DisinfectContext. The lookup keeps no state, so it may be repeated or its result stored. All
 * routines share one signature, which lets a single pointer type stand for trailer readers,
 * decoders and companion restorers alike.
 */
#include "disinfect/disinfectors.h"

#include "disinfect/companions.h"
#include "disinfect/encoded_host.h"
#include "disinfect/encrypted_overlay.h"
#include "disinfect/host_offset.h"
#include "disinfect/name_restoring.h"
#include "disinfect/prepended_body.h"
#include "disinfect/reconstructing.h"
#include "disinfect/structure_located.h"
#include "disinfect/tail_text.h"
#include "disinfect/zero_run.h"

namespace kv::disinfect {

using kv::clean::Cleaner;

// Each enumerator is named after its routine with a leading k, so a crossed pair shows at a
// glance; the compiler would not catch one, since the signatures are equal. A new disinfector
// needs a case here, or its cleaner falls to the default and looks like one that is no
// disinfector. A second case for the same enumerator does not compile.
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
    case Cleaner::kDisinfectDocumentDropperById: return DisinfectDocumentDropperById;
    case Cleaner::kDisinfectDocumentDropper: return DisinfectDocumentDropper;
    case Cleaner::kDisinfectRestoreStoredName: return DisinfectRestoreStoredName;
    case Cleaner::kDisinfectRestoreStoredExtension: return DisinfectRestoreStoredExtension;
    case Cleaner::kDisinfectRestoreMediaExtension: return DisinfectRestoreMediaExtension;
    case Cleaner::kDisinfectEncodedDocument: return DisinfectEncodedDocument;
    case Cleaner::kDisinfectRestoreDocumentType: return DisinfectRestoreDocumentType;
    case Cleaner::kDisinfectTailSizeText: return DisinfectTailSizeText;
    case Cleaner::kDisinfectShortTailSizeText: return DisinfectShortTailSizeText;
    case Cleaner::kDisinfectTailDigits: return DisinfectTailDigits;
    case Cleaner::kDisinfectNameTagTail: return DisinfectNameTagTail;
    case Cleaner::kDisinfectByTagTail: return DisinfectByTagTail;
    case Cleaner::kDisinfectFirstResource: return DisinfectFirstResource;
    case Cleaner::kDisinfectNamedResourceHost: return DisinfectNamedResourceHost;
    case Cleaner::kDisinfectHeadResourceHost: return DisinfectHeadResourceHost;
    case Cleaner::kDisinfectOverlayHost: return DisinfectOverlayHost;
    case Cleaner::kDisinfectLayeredOverlay: return DisinfectLayeredOverlay;
    case Cleaner::kDisinfectEntryCodePointer: return DisinfectEntryCodePointer;
    case Cleaner::kDisinfectEntryKeyedOverlay: return DisinfectEntryKeyedOverlay;
    // The ten companion restorers start here. They rename a file that lies beside or near the
    // infected one instead of rebuilding the host from the infected file's bytes, so context.path
    // and context.files must be set.
    case Cleaner::kRestoreUserinitCompanion: return RestoreUserinitCompanion;
    case Cleaner::kRestoreExplorerCompanion: return RestoreExplorerCompanion;
    case Cleaner::kRestoreHelpUserinitCompanion: return RestoreHelpUserinitCompanion;
    case Cleaner::kRestoreRpcssCompanion: return RestoreRpcssCompanion;
    // Together with kRestoreSpacedName, this restorer may call context.directives, so its context
    // should carry the engine, the WormId and the mode flag when directives are wanted.
    case Cleaner::kRestoreFirefoxCompanion: return RestoreFirefoxCompanion;
    // Reads context.wormId to choose the prefix of the companion's name.
    case Cleaner::kRestorePrefixedCompanion: return RestorePrefixedCompanion;
    case Cleaner::kRestoreGPrefixedCompanion: return RestoreGPrefixedCompanion;
    case Cleaner::kRestoreServicesCompanion: return RestoreServicesCompanion;
    case Cleaner::kRestoreSpacedName: return RestoreSpacedName;
    case Cleaner::kRestoreExtensionlessName: return RestoreExtensionlessName;
    // From here to kDisinfectKeyedCompanion come the decoders for hosts stored in altered form.
    case Cleaner::kDisinfectTenStepCipherHost: return DisinfectTenStepCipherHost;
    // Needs context.wormId: the inversion's start and strides come from a table, and an id without
    // a row gives 0 before the file is opened.
    case Cleaner::kDisinfectInvertedHost: return DisinfectInvertedHost;
    case Cleaner::kDisinfectInvertedDataSectionHost: return DisinfectInvertedDataSectionHost;
    case Cleaner::kDisinfectShiftedHeaderHost: return DisinfectShiftedHeaderHost;
    case Cleaner::kDisinfectDecrementedHost: return DisinfectDecrementedHost;
    case Cleaner::kDisinfectXorPairBlock: return DisinfectXorPairBlock;
    // Also depends on context.wormId, which selects the body and trailer sizes; an unlisted id
    // gives 0 with the file untouched.
    case Cleaner::kDisinfectSingleByteXorHost: return DisinfectSingleByteXorHost;
    case Cleaner::kDisinfectSavedHeadBlock: return DisinfectSavedHeadBlock;
    case Cleaner::kDisinfectKeyedCompanion: return DisinfectKeyedCompanion;
    case Cleaner::kDisinfectTaggedHeader: return DisinfectTaggedHeader;
    case Cleaner::kDisinfectChainedMarkers: return DisinfectChainedMarkers;
    case Cleaner::kRestoreZeroRunCompanion: return RestoreZeroRunCompanion;
    case Cleaner::kDisinfectEncryptedOverlay: return DisinfectEncryptedOverlay;
    // Null is an ordinary answer and means that this cleaner is served elsewhere.
    default: return nullptr;
  }
}

}  // namespace kv::disinfect
