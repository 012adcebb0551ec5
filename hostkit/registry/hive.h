// Registry hive files of a Windows installation, read and written with hivex.
//
// A hive is opened from its folder's descriptor without following links and
// handed to hivex as /proc/self/fd/N, so no path of the volume is opened by
// name. Writing never touches the hive in place: the changed hive is
// committed to a new file beside it, flushed, and renamed over the old one,
// so a crash leaves the old hive or the new one.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelvorn/export.h"
#include "registry/store.h"

namespace kv::reg {

// Why a hive was not closed cleanly: its base block's primary and secondary
// sequence numbers differ, or a transaction log beside it (leaf.LOG,
// leaf.LOG1, leaf.LOG2) holds changes the hive has not taken. "" when it is
// clean. A hive that cannot be read at all is reported by ReadHive.
KV_EXPORT std::string HiveDirtyReason(int folder, const std::string& leaf);

// The whole tree of a hive in pre-order, relative to its root key (the root
// itself first, with an empty path), values in the hive's order. Keys below
// `skip` (a path relative to the root, compared without regard to case;
// empty = none) are left out. False with a message naming `shownPath` when
// hivex refuses the file or the tree is deeper than Windows allows.
KV_EXPORT bool ReadHive(int folder, const std::string& leaf, const std::string& shownPath,
                        const std::vector<std::string>& skip, std::vector<TreeEntry>& tree, std::string& error);

// Makes the hive hold `tree` (the same form ReadHive gives; keys below
// `skip` stay as the hive has them). Keys and values that already match are
// left as they are. Nothing is written when nothing differs (changed =
// false). Otherwise saveOld is called with the open old hive (a descriptor
// to copy from) before anything replaces it; when it answers false nothing is
// replaced. Then the hive is committed to leaf + kStagedHiveSuffix, flushed and
// renamed over leaf. False with a message on any failure, the hive as before.
inline constexpr const char* kStagedHiveSuffix = ".kelvorn-new";
using SaveOldHive = std::function<bool(int oldHive, std::string& error)>;
KV_EXPORT bool WriteHive(int folder, const std::string& leaf, const std::string& shownPath,
                         const std::vector<std::string>& skip, const std::vector<TreeEntry>& tree,
                         const SaveOldHive& saveOld, bool& changed, std::string& error);

}  // namespace kv::reg
