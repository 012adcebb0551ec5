// The action table against the WormId lists as they are written: every
// listed WormId finds its row, the lists add up, no WormId has two rows, and
// the neighbours of every row take another row or the default.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clean/dispatch_table.h"

namespace kv::clean {
namespace {

// One list of WormIds that share a row, in the words of its source: "463,
// 464, 1469 to 1471", "2025–2029, 2470" or "2579 and 2582".
struct ListedRow {
  // Used for printing only; a failed test shows it so that the list can be found.
  const char* name;
  // Kept as text and expanded by ParseList when a test runs. The order is free and a list may have
  // gaps, so one list can correspond to several ranges of the action table.
  const char* wormIds;
  CleanAction action;
  // kNone where the action alone says what to do, as for the startup sweep; worm-specific and
  // disinfector rows name the routine here.
  Cleaner cleaner;
  ArgumentForm form;
  // Whether the row also runs in file-only clean. A full-clean-only row leaves such a file to the
  // slot's own removal.
  ModeRule mode;
};

// gtest calls this to print a parameter; without it a failure would show the bytes of the struct.
void PrintTo(const ListedRow& row, std::ostream* out) { *out << row.name; }

// Works in two passes: the first turns en dashes into " to " and " and " into a comma, the second
// splits at commas and expands the ranges. "2025–2029, 2470" becomes "2025 to 2029, 2470" and
// gives six WormIds. The result is neither sorted nor freed of duplicates, so a WormId written
// twice is still visible to the counting test.
std::vector<int32_t> ParseList(const std::string& text) {
  std::vector<int32_t> ids;
  std::string normalized;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dash is matched by its three UTF-8 bytes, which keeps the comparison independent of the
    // compiler's source character set.
    if (text.compare(i, 3, "\xE2\x80\x93") == 0) {  // en dash
      normalized += " to ";
      // The dash takes three bytes: two are skipped here and the third by the loop's own step.
      i += 2;
    } else if (text.compare(i, 5, " and ") == 0) {
      normalized += ", ";
      // " and " takes five bytes, four skipped here and one by the loop. "2579 and 2582" turns
      // into "2579, 2582".
      i += 4;
    } else {
      normalized += text[i];
    }
  }
  size_t at = 0;
  while (at < normalized.size()) {
    size_t comma = normalized.find(',', at);
    // The last part has no comma after it and runs to the end of the text.
    std::string part = normalized.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Moves past the comma, or to the end of the text after the last part, which is what ends the
    // loop.
    at = comma == std::string::npos ? normalized.size() : comma + 1;
    size_t to = part.find(" to ");
    if (to == std::string::npos) {
      // stoi skips the blank left after a comma, so " 464" gives 464. A part without digits, such
      // as the one a doubled comma would leave, makes it throw and fails the test.
      ids.push_back(std::stoi(part));
    } else {
      // Both ends belong to the range: "1469 to 1471" gives 1469, 1470 and 1471. The + 4 steps
      // over the four characters of " to ".
      for (int32_t id = std::stoi(part.substr(0, to)); id <= std::stoi(part.substr(to + 4)); ++id) ids.push_back(id);
    }
  }
  return ids;
}

// The 299 WormIds whose rows are not in the disinfector list. They split into 201 for the five
// actions without a cleaner, 96 for worm-specific rows and 2 for the last row. That last row, 108
// and 2569, is a disinfector call as well, but it is full clean only and has its own argument
// form, so it is kept here. Among the worm-specific rows only those starting at 5, 1493, 1601,
// 1804, 1994 and 1999 run in both modes. A WormId added here also changes the totals checked
// below.
const ListedRow kDispatcherRows[] = {
    {"StartupSweep", "463, 464, 632, 645, 656, 657, 824, 899, 901, 937, 938, 957, 958, 980, 981, 996, 1006, 1011, 1017, 1018, 1020, 1022, 1056, 1064, 1077, 1172, 1219, 1221, 1229, 1266, 1274, 1315, 1383, 1385, 1387, 1392, 1403, 1422, 1424, 1425, 1432, 1447, 1448, 1451, 1469 to 1471, 1481, 1511, 1534, 1557, 1592, 1602, 1614, 1642, 1651, 1656, 1682 to 1686, 1688 to 1692, 1695, 1696, 1700, 1707, 1714 to 1736, 1738, 1743, 1744, 1746 to 1752, 1755 to 1764, 1766 to 1777, 1780 to 1794, 1796 to 1803, 1805, 1806, 1808 to 1811, 1813 to 1846", CleanAction::kStartupSweep, Cleaner::kNone, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"Zmx", "1250, 1531, 1703, 1711, 1778, 1990, 1991", CleanAction::kZmxCompanionRestore, Cleaner::kNone, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"Newdot", "1367, 1368, 1936", CleanAction::kNewdotLspRemoval, Cleaner::kNone, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"LspDll", "2010", CleanAction::kLspDllRemoval, Cleaner::kNone, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"Boot", "1151", CleanAction::kBootTimeDelete, Cleaner::kNone, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 5", "5", CleanAction::kWormSpecific, Cleaner::kExtractHostByLocatorFirst, ArgumentForm::kNone, ModeRule::kBothModes},
    {"worm-specific row from 65", "65", CleanAction::kWormSpecific, Cleaner::kRemovePifRunValues, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 149", "149, 150, 151", CleanAction::kWormSpecific, Cleaner::kClearWinIniRunLineThenDelete, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 179", "179", CleanAction::kWormSpecific, Cleaner::kDeleteScrsDropFilesThenDelete, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 183", "183, 184", CleanAction::kWormSpecific, Cleaner::kDeleteThenRestoreVxdCompanion, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 194", "194 to 200", CleanAction::kWormSpecific, Cleaner::kDeleteByBareName, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 201", "201", CleanAction::kWormSpecific, Cleaner::kRegfileCommandThenDeleteByBareName, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 266", "266", CleanAction::kWormSpecific, Cleaner::kExtractEmbeddedHostAt24064, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 273", "273 to 275, 280 to 283, 299, 311, 312, 315, 336, 366 to 373, 375, 524", CleanAction::kWormSpecific, Cleaner::kDeleteWithTextFileCommandAndRunReset, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 350", "350, 351", CleanAction::kWormSpecific, Cleaner::kDeleteWithCompanionFilesAndClassKeys, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 352", "352, 353, 354", CleanAction::kWormSpecific, Cleaner::kDeleteWithTextFileCommandAndIservc, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 364", "364", CleanAction::kWormSpecific, Cleaner::kDeleteThenRestoreWinampoldCommands, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 365", "365", CleanAction::kWormSpecific, Cleaner::kDeleteThenBlankAutoexecTail, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 405", "405", CleanAction::kWormSpecific, Cleaner::kExtractEmbeddedHostAt47622, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 419", "419 to 426", CleanAction::kWormSpecific, Cleaner::kDeleteWithScardsvr32AtBoot, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 436", "436", CleanAction::kWormSpecific, Cleaner::kExtractEmbeddedHostAt27648, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 455", "455, 456, 457", CleanAction::kWormSpecific, Cleaner::kDeleteWithYuetyutrAtBoot, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 468", "468 to 473", CleanAction::kWormSpecific, Cleaner::kDeleteWithAssociationSetA, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 487", "487, 488", CleanAction::kWormSpecific, Cleaner::kDeleteWithScreenSaverValue, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 495", "495, 496", CleanAction::kWormSpecific, Cleaner::kDeleteNowAndAtBoot, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 505", "505, 506", CleanAction::kWormSpecific, Cleaner::kDeleteWithPolicyValues, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 511", "511, 589, 721, 769, 770", CleanAction::kWormSpecific, Cleaner::kDeleteWithAssociationSetB, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 571", "571", CleanAction::kWormSpecific, Cleaner::kResetBrowserSettings, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 574", "574, 575", CleanAction::kWormSpecific, Cleaner::kDeleteThenTextFileCommand, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 576", "576", CleanAction::kWormSpecific, Cleaner::kDeleteWithTrovilValue, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 640", "640", CleanAction::kWormSpecific, Cleaner::kDeleteWithTrovilTraces, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 672", "672", CleanAction::kWormSpecific, Cleaner::kDeleteWithWinlogonShellCut, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 778", "778, 789", CleanAction::kWormSpecific, Cleaner::kRestoreWebCheckServer, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 1443", "1443", CleanAction::kWormSpecific, Cleaner::kDeleteWithPolicyValuesAndSettingsKey, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 1493", "1493", CleanAction::kWormSpecific, Cleaner::kCutPrependedBody49160, ArgumentForm::kNone, ModeRule::kBothModes},
    {"worm-specific row from 1601", "1601", CleanAction::kWormSpecific, Cleaner::kExtractHostByLocatorSecond, ArgumentForm::kNone, ModeRule::kBothModes},
    {"worm-specific row from 1804", "1804, 2118", CleanAction::kWormSpecific, Cleaner::kCutPrependedBodyAndLastByte, ArgumentForm::kNone, ModeRule::kBothModes},
    {"worm-specific row from 1994", "1994, 1995", CleanAction::kWormSpecific, Cleaner::kCutPrependedBody73736, ArgumentForm::kNone, ModeRule::kBothModes},
    {"worm-specific row from 1999", "1999, 2000", CleanAction::kWormSpecific, Cleaner::kCutPrependedBody57352, ArgumentForm::kNone, ModeRule::kBothModes},
    {"worm-specific row from 2018", "2018", CleanAction::kWormSpecific, Cleaner::kRestoreFromMouseMxFolder, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 2019", "2019, 2020", CleanAction::kWormSpecific, Cleaner::kRestoreFromHiddenBFolder, ArgumentForm::kNone, ModeRule::kFullCleanOnly},
    {"worm-specific row from 108", "108, 2569", CleanAction::kDisinfectorCall, Cleaner::kRestoreZeroRunCompanion, ArgumentForm::kObject, ModeRule::kFullCleanOnly},
};

// The 485 WormIds that go to a disinfector in both modes. The argument form has to agree with the
// table row: kFull for the larger part, kShort for the packer trailer and several companion
// restorers, and kWithWormId for the prefixed companion. The lists are not in numeric order and
// interleave freely: 2030 belongs to the first list although 2025–2029 and 2031–2047 belong to the
// header-offset probe, so the action table needs separate ranges on both sides of it.
const ListedRow kDisinfectorRows[] = {
    {"DisinfectTrailerOffsetById", "2030, 2482, 2583, 2337, 2338, 2404, 2371, 2481", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTrailerOffsetById, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectEightByteTrailer", "2158, 2456, 2457, 2458, 2483, 2523", CleanAction::kDisinfectorCall, Cleaner::kDisinfectEightByteTrailer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectFourByteTrailer", "2317", CleanAction::kDisinfectorCall, Cleaner::kDisinfectFourByteTrailer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectTrailerOffsetBySize", "2503, 2516, 2570, 2581", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTrailerOffsetBySize, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectMarkedEightByteTrailer", "2281", CleanAction::kDisinfectorCall, Cleaner::kDisinfectMarkedEightByteTrailer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectTextMarkedTrailer", "2305, 2385, 2563", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTextMarkedTrailer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectOffsetSizeTrailer19", "2166", CleanAction::kDisinfectorCall, Cleaner::kDisinfectOffsetSizeTrailer19, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectOffsetSizeTrailer12", "2214", CleanAction::kDisinfectorCall, Cleaner::kDisinfectOffsetSizeTrailer12, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectHostLengthTrailer", "2473, 2475, 2477, 2558, 2542", CleanAction::kDisinfectorCall, Cleaner::kDisinfectHostLengthTrailer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectHeaderOffset844", "2139, 2140, 2141", CleanAction::kDisinfectorCall, Cleaner::kDisinfectHeaderOffset844, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectPackerTrailer", "2048, 2311, 2491, 2492, 2493", CleanAction::kDisinfectorCall, Cleaner::kDisinfectPackerTrailer, ArgumentForm::kShort, ModeRule::kBothModes},
    {"DisinfectHeaderOffsetProbe", "2025–2029, 2031–2047, 2049–2053, 2055–2082, 2086–2096, 2098–2114, 2116, 2117, 2119–2136, 2138, 2146–2154, 2156, 2157, 2159, 2161–2165, 2167, 2170–2177, 2179–2184, 2194, 2199, 2200, 2234, 2246, 2248, 2249, 2255–2259, 2270, 2274, 2275, 2282, 2285, 2286, 2288, 2310, 2318, 2323, 2324, 2369, 2377, 2378, 2390, 2405–2407, 2439–2447, 2460–2465 and 2470", CleanAction::kDisinfectorCall, Cleaner::kDisinfectHeaderOffsetProbe, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectLocatorBlock", "2487", CleanAction::kDisinfectorCall, Cleaner::kDisinfectLocatorBlock, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectBackDistanceTrailer", "2566, 2567", CleanAction::kDisinfectorCall, Cleaner::kDisinfectBackDistanceTrailer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectPrependedBodyById", "2226, 2240, 2241, 2260, 2273, 2279, 2291, 2295, 2312, 2313, 2314, 2320, 2325, 2327, 2330, 2335, 2336, 2339, 2348, 2349, 2361, 2448, 2449, 2471, 2478, 2479, 2485, 2480, 2499, 2484, 2486, 2489, 2494, 2495, 2505, 2507, 2513, 2515, 2517, 2521, 2522, 2539, 2540, 2543", CleanAction::kDisinfectorCall, Cleaner::kDisinfectPrependedBodyById, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectBodyAndTrailerById", "2243, 2244, 2245, 2299, 2331, 2340, 2343, 2344, 2352, 2408, 2502, 2504, 2506, 2514, 2518, 2526, 2529, 2532", CleanAction::kDisinfectorCall, Cleaner::kDisinfectBodyAndTrailerById, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectPrependedBody", "2169", CleanAction::kDisinfectorCall, Cleaner::kDisinfectPrependedBody, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectPrependedBodyTrailer17", "2227", CleanAction::kDisinfectorCall, Cleaner::kDisinfectPrependedBodyTrailer17, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectBodyWithStoredSize", "2298", CleanAction::kDisinfectorCall, Cleaner::kDisinfectBodyWithStoredSize, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectSecondBodyOffset", "2501", CleanAction::kDisinfectorCall, Cleaner::kDisinfectSecondBodyOffset, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectBodyTextLine", "2185", CleanAction::kDisinfectorCall, Cleaner::kDisinfectBodyTextLine, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectDocumentDropperById", "2225, 2229, 2254, 2527, 2528, 2573", CleanAction::kDisinfectorCall, Cleaner::kDisinfectDocumentDropperById, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectDocumentDropper", "2137", CleanAction::kDisinfectorCall, Cleaner::kDisinfectDocumentDropper, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectRestoreStoredName", "2097", CleanAction::kDisinfectorCall, Cleaner::kDisinfectRestoreStoredName, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectRestoreStoredExtension", "2160", CleanAction::kDisinfectorCall, Cleaner::kDisinfectRestoreStoredExtension, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectRestoreMediaExtension", "2451 to 2454", CleanAction::kDisinfectorCall, Cleaner::kDisinfectRestoreMediaExtension, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectEncodedDocument", "2389", CleanAction::kDisinfectorCall, Cleaner::kDisinfectEncodedDocument, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectRestoreDocumentType", "2579 and 2582", CleanAction::kDisinfectorCall, Cleaner::kDisinfectRestoreDocumentType, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectTailSizeText", "2115, 2145, 2155, 2168, 2178, 2196, 2235, 2250, 2253, 2289, 2290, 2292, 2302, 2303, 2304, 2306, 2333, 2334, 2391, 2393, 2399, 2400, 2401, 2402, 2403, 2436, 2450, 2455, 2459, 2466, 2467, 2468, 2469, 2488, 2496, 2497, 2498 and 2552", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTailSizeText, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectShortTailSizeText", "2297, 2379, 2564", CleanAction::kDisinfectorCall, Cleaner::kDisinfectShortTailSizeText, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectTailDigits", "2409", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTailDigits, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectNameTagTail", "2524, 2525", CleanAction::kDisinfectorCall, Cleaner::kDisinfectNameTagTail, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectByTagTail", "2571", CleanAction::kDisinfectorCall, Cleaner::kDisinfectByTagTail, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectFirstResource", "2083, 2084, 2085, 2271, 2392", CleanAction::kDisinfectorCall, Cleaner::kDisinfectFirstResource, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectNamedResourceHost", "2472", CleanAction::kDisinfectorCall, Cleaner::kDisinfectNamedResourceHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectHeadResourceHost", "2541", CleanAction::kDisinfectorCall, Cleaner::kDisinfectHeadResourceHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectOverlayHost", "2395, 2520", CleanAction::kDisinfectorCall, Cleaner::kDisinfectOverlayHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectLayeredOverlay", "2580", CleanAction::kDisinfectorCall, Cleaner::kDisinfectLayeredOverlay, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectEntryCodePointer", "2387", CleanAction::kDisinfectorCall, Cleaner::kDisinfectEntryCodePointer, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectEntryKeyedOverlay", "2315", CleanAction::kDisinfectorCall, Cleaner::kDisinfectEntryKeyedOverlay, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectTenStepCipherHost", "2561", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTenStepCipherHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectInvertedHost", "2204, 2211, 2262, 2202, 2238, 2201, 2268, 2272, 2203, 2267, 2383, 2293, 2237, 2284, 2568, 2208, 2261, 2269, 2205, 2370, 2307, 2308, 2283, 2222, 2263, 2223, 2221, 2207, 2228, 2213, 2218, 2220, 2224, 2265, 2210, 2219, 2277, 2319, 2490, 2206, 2209, 2550, 2551, 2242, 2294, 2251, 2239, 2381, 2252, 2236, 2388, 2276, 2301, 2278, 2266", CleanAction::kDisinfectorCall, Cleaner::kDisinfectInvertedHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectInvertedDataSectionHost", "2186–2193, 2195, 2197, 2198, 2212, 2215–2217, 2287", CleanAction::kDisinfectorCall, Cleaner::kDisinfectInvertedDataSectionHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectShiftedHeaderHost", "2280", CleanAction::kDisinfectorCall, Cleaner::kDisinfectShiftedHeaderHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectDecrementedHost", "2300", CleanAction::kDisinfectorCall, Cleaner::kDisinfectDecrementedHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectXorPairBlock", "2386", CleanAction::kDisinfectorCall, Cleaner::kDisinfectXorPairBlock, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectSingleByteXorHost", "2500, 2508, 2509, 2512", CleanAction::kDisinfectorCall, Cleaner::kDisinfectSingleByteXorHost, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectSavedHeadBlock", "2296, 2309, 2322, 2363, 2368, 2372, 2373, 2374", CleanAction::kDisinfectorCall, Cleaner::kDisinfectSavedHeadBlock, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectKeyedCompanion", "2384", CleanAction::kDisinfectorCall, Cleaner::kDisinfectKeyedCompanion, ArgumentForm::kFull, ModeRule::kBothModes},
    {"RestoreUserinitCompanion", "2247, 2264, 2316, 2321, 2326, 2382, 2397, 2398, 2438, 2588", CleanAction::kDisinfectorCall, Cleaner::kRestoreUserinitCompanion, ArgumentForm::kShort, ModeRule::kBothModes},
    {"RestoreExplorerCompanion", "2375, 2410, 2411, 2435, 2437, 2474, 2476", CleanAction::kDisinfectorCall, Cleaner::kRestoreExplorerCompanion, ArgumentForm::kShort, ModeRule::kBothModes},
    {"RestoreHelpUserinitCompanion", "2380", CleanAction::kDisinfectorCall, Cleaner::kRestoreHelpUserinitCompanion, ArgumentForm::kShort, ModeRule::kBothModes},
    {"RestoreRpcssCompanion", "2519", CleanAction::kDisinfectorCall, Cleaner::kRestoreRpcssCompanion, ArgumentForm::kShort, ModeRule::kBothModes},
    {"RestoreFirefoxCompanion", "2585", CleanAction::kDisinfectorCall, Cleaner::kRestoreFirefoxCompanion, ArgumentForm::kFull, ModeRule::kBothModes},
    {"RestorePrefixedCompanion", "2586, 2589, 2591, 2592", CleanAction::kDisinfectorCall, Cleaner::kRestorePrefixedCompanion, ArgumentForm::kWithWormId, ModeRule::kBothModes},
    {"RestoreGPrefixedCompanion", "2577", CleanAction::kDisinfectorCall, Cleaner::kRestoreGPrefixedCompanion, ArgumentForm::kShort, ModeRule::kBothModes},
    {"RestoreServicesCompanion", "2590", CleanAction::kDisinfectorCall, Cleaner::kRestoreServicesCompanion, ArgumentForm::kShort, ModeRule::kBothModes},
    {"RestoreSpacedName", "2565", CleanAction::kDisinfectorCall, Cleaner::kRestoreSpacedName, ArgumentForm::kFull, ModeRule::kBothModes},
    {"RestoreExtensionlessName", "2572, 2578", CleanAction::kDisinfectorCall, Cleaner::kRestoreExtensionlessName, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectTaggedHeader", "2576", CleanAction::kDisinfectorCall, Cleaner::kDisinfectTaggedHeader, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectChainedMarkers", "2574, 2575", CleanAction::kDisinfectorCall, Cleaner::kDisinfectChainedMarkers, ArgumentForm::kFull, ModeRule::kBothModes},
    {"DisinfectEncryptedOverlay", "2584, 2587", CleanAction::kDisinfectorCall, Cleaner::kDisinfectEncryptedOverlay, ArgumentForm::kFull, ModeRule::kBothModes},
};

// Joins the lists of all rows without removing duplicates. The counting test depends on that: it
// compares the plain sizes with the size of a set.
std::vector<int32_t> AllIds(const ListedRow* rows, size_t count) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < count; ++i) {
    for (int32_t id : ParseList(rows[i].wormIds)) ids.push_back(id);
  }
  return ids;
}

// One test per listed row, so a wrong row is reported by itself and does not hide the others.
class ListedRows : public ::testing::TestWithParam<ListedRow> {};

TEST_P(ListedRows, EveryWormIdOfTheListFindsItsRow) {
  const ListedRow& listed = GetParam();
  for (int32_t id : ParseList(listed.wormIds)) {
    // The lookup is made for every single WormId, not just for the ends of a range, so a hole
    // inside a range is found too.
    const ActionRow& row = LookupAction(id);
    EXPECT_EQ(row.action, listed.action) << id;
    EXPECT_EQ(row.cleaner, listed.cleaner) << id;
    // The form tells which arguments the routine is called with, so the right cleaner with the
    // wrong form is still an error.
    EXPECT_EQ(row.form, listed.form) << id;
    EXPECT_EQ(row.mode, listed.mode) << id;
    // The four checks above cannot tell two ranges of the same cleaner apart. For 2031, the range
    // 2025 to 2029 would pass them all; only this one requires the returned range to hold the
    // WormId.
    EXPECT_TRUE(row.first <= id && id <= row.last) << id;
  }
}

// No name generator is given, so gtest numbers these tests, and the row's name shows up only
// through PrintTo.
INSTANTIATE_TEST_SUITE_P(Dispatcher, ListedRows, ::testing::ValuesIn(kDispatcherRows));
INSTANTIATE_TEST_SUITE_P(Disinfectors, ListedRows, ::testing::ValuesIn(kDisinfectorRows));

// Ties the lists and the table together in both directions. The sizes guard against a WormId lost
// or added in a list, the set against one listed twice, and the final comparison against a table
// that covers more or fewer WormIds than the lists. A new WormId therefore needs its list, its
// table row and these totals changed together.
TEST(ActionTable, TheListsAddUpTo784WormIds) {
  const auto dispatcher = AllIds(kDispatcherRows, std::size(kDispatcherRows));
  const auto disinfectors = AllIds(kDisinfectorRows, std::size(kDisinfectorRows));
  // Made up of 189 + 7 + 3 + 1 + 1 for the actions without a cleaner, 96 worm-specific and the
  // zero-run pair.
  EXPECT_EQ(dispatcher.size(), 299u);
  EXPECT_EQ(disinfectors.size(), 485u);
  std::set<int32_t> distinct(dispatcher.begin(), dispatcher.end());
  // 299 + 485 = 784, so the set reaches that size only if no WormId is repeated within a list,
  // between two lists of one array or between the two arrays.
  distinct.insert(disinfectors.begin(), disinfectors.end());
  EXPECT_EQ(distinct.size(), 784u) << "a WormId is listed twice";
  for (int32_t id : disinfectors) {
    // The reverse does not hold: 2118 and 2569 lie in this span but belong to the dispatcher's
    // lists, and others, such as 2054, have no row at all.
    EXPECT_TRUE(2025 <= id && id <= 2592) << id;
  }

  // The table itself covers exactly these WormIds.
  std::set<int32_t> covered;
  for (const ActionRow& row : ActionRows()) {
    // insert reports false for a WormId that is already in the set, so two overlapping ranges fail
    // here with the WormId they share.
    for (int32_t id = row.first; id <= row.last; ++id) EXPECT_TRUE(covered.insert(id).second) << id;
  }
  // Equality works both ways: a table range without a list fails just as a list without a range
  // does.
  EXPECT_EQ(covered, distinct);
}

// Counts WormIds, not rows, so splitting or merging ranges leaves the numbers alone, while moving
// a WormId to another action changes two of them. The expected numbers add up to 784.
TEST(ActionTable, CountsPerAction) {
  std::map<CleanAction, int> counts;
  // Both ends count, hence the + 1: the range 194 to 200 adds 7. A missing map entry starts at 0.
  for (const ActionRow& row : ActionRows()) counts[row.action] += row.last - row.first + 1;
  EXPECT_EQ(counts[CleanAction::kStartupSweep], 189);
  EXPECT_EQ(counts[CleanAction::kZmxCompanionRestore], 7);
  EXPECT_EQ(counts[CleanAction::kNewdotLspRemoval], 3);
  EXPECT_EQ(counts[CleanAction::kLspDllRemoval], 1);
  EXPECT_EQ(counts[CleanAction::kBootTimeDelete], 1);
  EXPECT_EQ(counts[CleanAction::kWormSpecific], 96);
  // The 485 of the disinfector lists plus 108 and 2569, which the dispatcher's list holds under
  // the same action.
  EXPECT_EQ(counts[CleanAction::kDisinfectorCall], 485 + 2);
  // Default removal is the answer for a WormId without a row, so a row that carries it would be a
  // mistake. Reading a missing key from the map gives 0.
  EXPECT_EQ(counts[CleanAction::kDefaultRemoval], 0) << "the default has no listed WormIds";
}

TEST(ActionTable, RowsAreSortedAndApart) {
  const auto rows = ActionRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    // A row may hold a single WormId, so first and last may be equal, as for 1151.
    EXPECT_LE(rows[i].first, rows[i].last);
    if (i > 0) {
      // Strictly less: neighbouring rows may touch, as 2029 and 2030 do, but may not share a
      // WormId.
      EXPECT_LT(rows[i - 1].last, rows[i].first);
    }
  }
}

// first - 1 and last + 1 of every row belong to another row or the default.
TEST(ActionTable, NeighboursOfEveryRowLieOutsideIt) {
  for (const ActionRow& row : ActionRows()) {
    // For the range 2025 to 2029 these are 2024, which takes the default, and 2030, which belongs
    // to the trailer disinfector. The subtraction and addition cannot overflow, since the WormIds
    // in the table lie between 5 and 2592.
    for (int32_t neighbour : {row.first - 1, row.last + 1}) {
      const ActionRow& other = LookupAction(neighbour);
      // Compares addresses, not contents: the lookup must not return this same row for a WormId
      // just outside it.
      EXPECT_NE(&other, &row) << neighbour;
      // Two touching ranges with the same action and cleaner should be one. If 194 to 200 were
      // stored as 194 to 197 and 198 to 200, the neighbour 198 would fail here. Mode and form are
      // not compared, so ranges that differ only in those fail as well. The default is exempt
      // because any number of gaps may lead to it.
      EXPECT_FALSE(other.first <= neighbour && neighbour <= other.last && other.cleaner == row.cleaner &&
                   other.action == row.action && other.action != CleanAction::kDefaultRemoval)
          << neighbour << ": a row split in two";
    }
  }
}

// A single WormId with the row it must get. The argument form is left out here; ListedRows checks
// it.
struct SpotCheck {
  const char* name;
  int32_t wormId;
  CleanAction action;
  Cleaner cleaner;
  ModeRule mode;
};

void PrintTo(const SpotCheck& c, std::ostream* out) { *out << c.name; }

class SpotChecks : public ::testing::TestWithParam<SpotCheck> {};

// Complements the list tests, which look up listed WormIds only: most cases here are numbers
// without a row, where the lookup must fall back to the default and not to the nearest range.
TEST_P(SpotChecks, LookupGivesTheRow) {
  const SpotCheck& c = GetParam();
  const ActionRow& row = LookupAction(c.wormId);
  EXPECT_EQ(row.action, c.action);
  EXPECT_EQ(row.cleaner, c.cleaner);
  EXPECT_EQ(row.mode, c.mode);
}

constexpr auto kDefault = CleanAction::kDefaultRemoval;
// The default counts as full clean only. That is why an unlisted WormId achieves nothing in
// file-only clean and the slot has to remove the file itself.
constexpr auto kFull = ModeRule::kFullCleanOnly;
constexpr auto kBoth = ModeRule::kBothModes;

// Chosen at the edges: both ends of int32_t, the numbers just outside a range and the single gaps
// within one. 2054 lies between 2049–2053 and 2055–2082, and 1812 between 1808–1811 and 1813–1846.
// 1804 and 2118 share a worm-specific row but sit among sweeps and probe disinfectors. The lookup
// has to accept negative numbers as well, even though the clean slot refuses them.
INSTANTIATE_TEST_SUITE_P(
    Table, SpotChecks,
    ::testing::Values(
        SpotCheck{"zero", 0, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"negative", -1, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"most negative", INT32_MIN, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"largest", INT32_MAX, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"unlisted 2600", 2600, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"below the disinfectors", 2024, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"the gap in the probe run", 2054, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"after the last disinfector", 2593, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"worm-specific 5 in both modes", 5, CleanAction::kWormSpecific, Cleaner::kExtractHostByLocatorFirst, kBoth},
        SpotCheck{"4 is unlisted", 4, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"sweep end 1846", 1846, CleanAction::kStartupSweep, Cleaner::kNone, kFull},
        SpotCheck{"1847 is unlisted", 1847, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"1804 among the sweeps", 1804, CleanAction::kWormSpecific, Cleaner::kCutPrependedBodyAndLastByte, kBoth},
        SpotCheck{"1812 between sweep runs", 1812, kDefault, Cleaner::kNone, kFull},
        SpotCheck{"zero-run companion 2569 among the disinfectors", 2569, CleanAction::kDisinfectorCall,
                  Cleaner::kRestoreZeroRunCompanion, kFull},
        SpotCheck{"2018 full clean only", 2018, CleanAction::kWormSpecific, Cleaner::kRestoreFromMouseMxFolder, kFull},
        SpotCheck{"2118 beside the probe run", 2118, CleanAction::kWormSpecific, Cleaner::kCutPrependedBodyAndLastByte, kBoth},
        SpotCheck{"2592 last disinfector", 2592, CleanAction::kDisinfectorCall, Cleaner::kRestorePrefixedCompanion, kBoth},
        SpotCheck{"BootTimeDelete 1151", 1151, CleanAction::kBootTimeDelete, Cleaner::kNone, kFull}),
    [](const ::testing::TestParamInfo<SpotCheck>& info) {
      std::string name;
      // Characters that gtest does not accept in a test name become underscores: "4 is unlisted"
      // turns into "4_is_unlisted". Names must still differ after this, because gtest requires
      // them to be unique.
      for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

}  // namespace
}  // namespace kv::clean
