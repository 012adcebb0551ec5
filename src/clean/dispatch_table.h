// The action table of the clean dispatcher: which action, and which cleaner
// or disinfector, each WormId gets. Every WormId the rows do not list takes
// DefaultRemoval.
#pragma once
#include <cstdint>
#include <span>

namespace kv::clean {

enum class CleanAction : uint8_t {
  kDefaultRemoval,       // directives, then the file is deleted
  kStartupSweep,         // every startup reference goes; the file stays
  kZmxCompanionRestore,  // the file goes, the saved host comes back from .ZMX
  kNewdotLspRemoval,
  kLspDllRemoval,
  kBootTimeDelete,
  kWormSpecific,         // the cleaner of the row, with the registry and file steps it names
  kDisinfectorCall,      // the disinfector of the row, in its argument form
};

// The routine a row hands the file to. The worm-specific rows are named after
// what they do; the disinfectors keep their own names.
enum class Cleaner : uint16_t {
  kNone,
  // Worm-specific rows.
  kExtractHostByLocatorFirst,
  kRemovePifRunValues,
  kClearWinIniRunLineThenDelete,
  kDeleteScrsDropFilesThenDelete,
  kDeleteThenRestoreVxdCompanion,
  kDeleteByBareName,
  kRegfileCommandThenDeleteByBareName,
  kExtractEmbeddedHostAt24064,
  kDeleteWithTextFileCommandAndRunReset,
  kDeleteWithCompanionFilesAndClassKeys,
  kDeleteWithTextFileCommandAndIservc,
  kDeleteThenRestoreWinampoldCommands,
  kDeleteThenBlankAutoexecTail,
  kExtractEmbeddedHostAt47622,
  kDeleteWithScardsvr32AtBoot,
  kExtractEmbeddedHostAt27648,
  kDeleteWithYuetyutrAtBoot,
  kDeleteWithAssociationSetA,
  kDeleteWithScreenSaverValue,
  kDeleteNowAndAtBoot,
  kDeleteWithPolicyValues,
  kDeleteWithAssociationSetB,
  kResetBrowserSettings,
  kDeleteThenTextFileCommand,
  kDeleteWithTrovilValue,
  kDeleteWithTrovilTraces,
  kDeleteWithWinlogonShellCut,
  kRestoreWebCheckServer,
  kDeleteWithPolicyValuesAndSettingsKey,
  kCutPrependedBody49160,
  kExtractHostByLocatorSecond,
  kCutPrependedBodyAndLastByte,
  kCutPrependedBody73736,
  kCutPrependedBody57352,
  kRestoreFromMouseMxFolder,
  kRestoreFromHiddenBFolder,
  // Disinfectors.
  kRestoreZeroRunCompanion,
  kDisinfectTrailerOffsetById,
  kDisinfectEightByteTrailer,
  kDisinfectFourByteTrailer,
  kDisinfectTrailerOffsetBySize,
  kDisinfectMarkedEightByteTrailer,
  kDisinfectTextMarkedTrailer,
  kDisinfectOffsetSizeTrailer19,
  kDisinfectOffsetSizeTrailer12,
  kDisinfectHostLengthTrailer,
  kDisinfectHeaderOffset844,
  kDisinfectPackerTrailer,
  kDisinfectHeaderOffsetProbe,
  kDisinfectLocatorBlock,
  kDisinfectBackDistanceTrailer,
  kDisinfectPrependedBodyById,
  kDisinfectBodyAndTrailerById,
  kDisinfectPrependedBody,
  kDisinfectPrependedBodyTrailer17,
  kDisinfectBodyWithStoredSize,
  kDisinfectSecondBodyOffset,
  kDisinfectBodyTextLine,
  kDisinfectDocumentDropperById,
  kDisinfectDocumentDropper,
  kDisinfectRestoreStoredName,
  kDisinfectRestoreStoredExtension,
  kDisinfectRestoreMediaExtension,
  kDisinfectEncodedDocument,
  kDisinfectRestoreDocumentType,
  kDisinfectTailSizeText,
  kDisinfectShortTailSizeText,
  kDisinfectTailDigits,
  kDisinfectNameTagTail,
  kDisinfectByTagTail,
  kDisinfectFirstResource,
  kDisinfectNamedResourceHost,
  kDisinfectHeadResourceHost,
  kDisinfectOverlayHost,
  kDisinfectLayeredOverlay,
  kDisinfectEntryCodePointer,
  kDisinfectEntryKeyedOverlay,
  kDisinfectTenStepCipherHost,
  kDisinfectInvertedHost,
  kDisinfectInvertedDataSectionHost,
  kDisinfectShiftedHeaderHost,
  kDisinfectDecrementedHost,
  kDisinfectXorPairBlock,
  kDisinfectSingleByteXorHost,
  kDisinfectSavedHeadBlock,
  kDisinfectKeyedCompanion,
  kRestoreUserinitCompanion,
  kRestoreExplorerCompanion,
  kRestoreHelpUserinitCompanion,
  kRestoreRpcssCompanion,
  kRestoreFirefoxCompanion,
  kRestorePrefixedCompanion,
  kRestoreGPrefixedCompanion,
  kRestoreServicesCompanion,
  kRestoreSpacedName,
  kRestoreExtensionlessName,
  kDisinfectTaggedHeader,
  kDisinfectChainedMarkers,
  kDisinfectEncryptedOverlay,
};

// How a disinfector takes its arguments.
enum class ArgumentForm : uint8_t {
  kNone,        // not a disinfector
  kFull,        // path, WormId, mode flag, out-flag
  kShort,       // path, out-flag
  kWithWormId,  // path, WormId, out-flag
  kObject,      // file access object, path (no out-flag)
};

enum class ModeRule : uint8_t {
  kFullCleanOnly,  // nothing is done in file-only clean (1998)
  kBothModes,
};

struct ActionRow {
  int32_t first;  // first and last WormId of the row, both included
  int32_t last;
  CleanAction action;
  Cleaner cleaner;
  ArgumentForm form;
  ModeRule mode;
};

// The row of wormId; the DefaultRemoval row for every WormId no row lists.
// The returned row lives as long as the program.
const ActionRow& LookupAction(int32_t wormId);

// Every listed row, sorted by first WormId, none overlapping another.
std::span<const ActionRow> ActionRows();

// The row of the WormIds that no row lists.
const ActionRow& DefaultAction();

}  // namespace kv::clean
