// A real Windows installation (a mounted partition, or any folder holding a
// Windows tree) worked on through a state folder outside it.
//
// The state folder is an ordinary system image: image.toml (the profile, read
// from the hives, with the tree as its system drive), registry.db (a working
// copy of the hives), journal.db, metadata.db and quarantine/. windows.toml
// beside them names the tree and its hives. The hives stay the registry's
// truth: the working copy is taken from them again whenever a hive changed
// since, or a changing session did not end by writing its changes back; at
// the end of a changing session the differences go back into the hives,
// each hive committed staged (the old one saved in the quarantine first).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvorn/export.h"

namespace kv::image {

// One hive and where it stands in the registry.
struct KV_EXPORT HiveMount {
  std::string folder;    // the hive's folder, relative to the tree ("Windows/System32/config")
  std::string file;      // its name in that folder ("SOFTWARE")
  std::string key;       // "HKEY_LOCAL_MACHINE\SOFTWARE"
  std::string skip;      // a subtree below key served by another hive ("Software\Classes"), or ""
  std::string dirty;     // why the hive was not closed cleanly, or ""
  int64_t size = -1;     // the hive file when the working copy was taken
  int64_t modified = -1; // (nanoseconds since the epoch)

  std::string shownPath(const std::filesystem::path& tree) const;
};

struct KV_EXPORT WindowsDisk {
  std::filesystem::path tree;   // the folder holding Windows\System32\config
  std::filesystem::path state;  // the state folder (an image directory)
  std::string user;             // the profile user asked for ("" = the most recently used)
  std::string volume;           // the NTFS volume ("ntfs-" and its serial number), or ""
  // The Windows installation the hives describe (install date and product
  // id), or "" when they name neither: a state folder serves only that one.
  std::string installation;
  std::vector<HiveMount> hives;
  // Why no change may be made ("" = changes may be made): a read-only mount,
  // a hive not closed cleanly, or --read-only.
  std::string readOnly;
  bool synced = false;          // the hives hold every change of the working copy
  // Why the working copy holds changes the hives lack, when its last change
  // failed to write them; "" otherwise.
  std::string unwritten;
  // Said when the state was opened: changes of an earlier session that the
  // hives lack, kept for the next change to write; "" when there are none.
  std::string notice;
};

// The state file of an attached state folder.
inline constexpr const char* kWindowsStateFile = "windows.toml";

// Whether the folder holds a Windows tree (Windows\System32\config in any
// case); false with a message saying what is missing.
KV_EXPORT bool IsWindowsTree(const std::filesystem::path& tree, std::string& error);

// The default state folder of a tree: under $XDG_STATE_HOME (or
// ~/.local/state)/kelvorn/disks, one folder per volume: named after the NTFS
// volume serial number when the tree is the root of an ntfs-3g mount (so the
// disk keeps its state wherever it is mounted), else PathKeyedStateFolder.
// A path-keyed folder already made for the tree is kept in use.
KV_EXPORT std::filesystem::path DefaultStateFolder(const std::filesystem::path& tree);
// The state folder named after where the tree is mounted.
KV_EXPORT std::filesystem::path PathKeyedStateFolder(const std::filesystem::path& tree);

// Makes the state folder for the tree when it has none, or brings it up to
// date: the hives found again, the working registry taken from them when
// they changed, image.toml written from them. user names the profile user
// (a profile folder name or a SID; "" keeps the one of an earlier attach,
// else the most recently used). Null with a message naming the file when the
// tree is no Windows tree, a hive cannot be read, or the state folder belongs
// to another tree.
KV_EXPORT std::optional<WindowsDisk> AttachWindowsDisk(const std::filesystem::path& tree,
                                                        const std::filesystem::path& state,
                                                        const std::string& user, std::string& error);

// The disk of an attached state folder (made by AttachWindowsDisk), brought up
// to date the same way; nullopt with error "" when the folder is no attached
// state, with a message when it is but cannot be brought up to date.
KV_EXPORT std::optional<WindowsDisk> OpenAttachedState(const std::filesystem::path& state, std::string& error);

// Begins a change of the tree of the state folder; the caller holds its
// change lock (ChangeLock does this). The working registry is brought up to
// date: changes an earlier session left unwritten are kept while every hive
// is as that session knew it (or already holds them), else the hives are
// taken again. Refused (the reason in error) when the tree may not be
// changed. Then records that the working registry may hold changes the
// hives lack, so that a session killed before WriteBackHives is known.
KV_EXPORT bool BeginDiskChange(const std::filesystem::path& state, std::string& error);

// Ends it, the lock still held: the working registry's differences written
// into the hives (each changed hive saved in the quarantine, committed
// staged). written gets the shown path of each hive written. False with a
// message naming the hive; hives written before the failure stay written,
// the failing one as it was, and the state keeps the changes as unwritten.
KV_EXPORT bool WriteBackHives(const std::filesystem::path& state, std::vector<std::string>& written,
                              std::string& error);

// Whether the physical key (as "HKEY_LOCAL_MACHINE\SOFTWARE\x") lies in
// one of the hive keys; false with a message saying so when it does not.
KV_EXPORT bool HiveHoldsKey(const std::vector<std::string>& hiveKeys, const std::string& keyText,
                            std::string& error);

// The tree an attached state folder's drive may be (read from its state
// file through the open state folder); empty when it has none.
KV_EXPORT std::filesystem::path AttachedTree(int stateFolder);

}  // namespace kv::image
