// Hive files through hivex: the tree read out, differences written back
// staged, and the check for a hive Windows did not close cleanly.
#include "registry/hive.h"

#include <dirent.h>
#include <fcntl.h>
#include <hivex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include "image/fd.h"
#include "registry/limits.h"

namespace kv::reg {

namespace {

using kv::image::Fd;

// Hive base block fields.
constexpr size_t kBaseBlockSize = 512;
// Windows raises the primary number before it writes a hive and the secondary one after, so two
// different numbers mean a write that did not finish.
constexpr size_t kPrimarySequenceOffset = 4;
constexpr size_t kSecondarySequenceOffset = 8;
// A transaction log's first entry follows its own base block.
constexpr size_t kLogEntriesOffset = 512;
// Counted from the start of an entry, not of the log: the first entry's number lies at 512 + 12 =
// 524.
constexpr size_t kLogEntrySequenceOffset = 12;
// Log entries are whole 512-byte sectors; a log of more is damaged.
constexpr size_t kLogSector = 512;
constexpr size_t kMaxLogEntries = 1u << 20;

uint32_t Le32(const unsigned char* p) {
  // Copied out byte by byte because the offset in the buffer need not be aligned for a uint32_t;
  // the bytes 39 00 00 00 give 57.
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return le32toh(v);
}

bool ReadAtExact(int fd, void* buffer, size_t length, off_t offset) {
  // A short read fails like an error does, so callers never look at a half-filled buffer.
  return kv::image::ReadAt(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

// A regular file of the folder, opened without following a link; -1 otherwise.
int OpenRegularFile(int folder, const std::string& leaf, int flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO planted under the name; the check below then
  // turns it away.
  int fd = openat(folder, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself; OpenHive prints this value in its message.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The name works only while fd stays open, and it leads to the very file that was checked, even if
// the folder's entry has been replaced since.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Names of the folder's entries that equal `name` without regard to case.
std::vector<std::string> EntriesNamed(int folder, const std::string& name) {
  std::vector<std::string> found;
  // A descriptor of its own, so reading the listing does not move the position of the caller's
  // folder descriptor.
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return found;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    // fdopendir takes the descriptor over only when it succeeds; after that, closedir closes it as
    // well.
    close(listing);
    return found;
  }
  while (dirent* entry = readdir(dir))
    if (strcasecmp(entry->d_name, name.c_str()) == 0) found.emplace_back(entry->d_name);
  closedir(dir);
  return found;
}

// Why a transaction log holds changes the hive has not taken; "" when none.
std::string LogDirtyReason(int folder, const std::string& logName, uint32_t hiveSecondary) {
  Fd log(OpenRegularFile(folder, logName, O_RDONLY));
  struct stat st;
  if (log.get() < 0 || fstat(log.get(), &st) != 0) return "";
  unsigned char header[kBaseBlockSize];
  // The smallest log worth reading is 512 + 16 = 528 bytes: a base block and the head of one
  // entry.
  if (static_cast<size_t>(st.st_size) < kLogEntriesOffset + 16 || !ReadAtExact(log.get(), header, sizeof header, 0) ||
      std::memcmp(header, "regf", 4) != 0)
    return "";  // empty or never used
  unsigned char entry[16];
  if (!ReadAtExact(log.get(), entry, sizeof entry, kLogEntriesOffset)) return "";
  // The signature of the first entry tells the two log formats apart; without it the log is judged
  // by its base block alone.
  if (std::memcmp(entry, "HvLE", 4) == 0) {
    // Entries carry the sequence number they bring the hive to; one the
    // hive has not reached is still to be applied.
    size_t offset = kLogEntriesOffset;
    for (size_t count = 0; count < kMaxLogEntries; ++count) {
      // The first comparison keeps the subtraction from wrapping around when a size has carried
      // offset past the end of the log.
      if (offset > static_cast<size_t>(st.st_size) || static_cast<size_t>(st.st_size) - offset < sizeof entry) break;
      if (!ReadAtExact(log.get(), entry, sizeof entry, static_cast<off_t>(offset)) ||
          std::memcmp(entry, "HvLE", 4) != 0)
        break;
      uint32_t size = Le32(entry + 4);
      // Equality counts as not taken: for a hive at 57, an entry numbered 56 is passed over and
      // one numbered 57 makes the hive dirty.
      if (Le32(entry + kLogEntrySequenceOffset) >= hiveSecondary)
        return logName + " holds changes the hive has not taken";
      // A size of zero would read the same entry again until the count runs out, and an odd one
      // would land between sectors; either ends the search.
      if (size == 0 || size % kLogSector != 0) break;
      // The size includes the entry's own head: one of 1024 bytes at offset 512 puts the next at
      // 1536.
      offset += size;
    }
    return "";
  }
  // The older log: its base block is written, with the next sequence
  // number, before the hive itself.
  if (Le32(header + kPrimarySequenceOffset) > hiveSecondary) return logName + " holds changes the hive has not taken";
  return "";
}

// One open hive, closed on every path.
struct HiveHandle {
  hive_h* h = nullptr;
  ~HiveHandle() {
    if (h) hivex_close(h);
  }
};

// Value types are any 32-bit number in a hive, most of them outside hivex's
// enumeration: they cross into and out of it as plain numbers, never loaded
// as the enumeration.
static_assert(sizeof(hive_type) == sizeof(uint32_t));

hive_set_value SetValue(const Value& value) {
  hive_set_value set{};
  // Name and data are borrowed from value, not copied, so value must outlive the hivex call that
  // gets this struct. The casts are there because hivex's fields are not const.
  set.key = const_cast<char*>(value.name.c_str());
  std::memcpy(&set.t, &value.type, sizeof value.type);
  set.len = value.data.size();
  set.value = reinterpret_cast<char*>(const_cast<uint8_t*>(value.data.data()));
  return set;
}

struct Malloced {
  // Owns one block that hivex allocated with malloc. Copying the holder would free the block
  // twice; a null pointer is fine, since free ignores it.
  void* p;
  explicit Malloced(void* pointer) : p(pointer) {}
  ~Malloced() { std::free(p); }
};

std::string Folded(const std::vector<std::string>& path) {
  // Gives one text per path whatever its case, for use as a map key; the root's empty path gives
  // the empty text.
  std::string text;
  for (const auto& component : path) {
    if (!text.empty()) text += '\\';
    text += FoldName(component);
  }
  return text;
}

bool StartsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  // A path equal to the prefix counts as starting with it, and an empty prefix matches every path.
  // That is why callers test skip.empty() first.
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!SameName(path[i], prefix[i])) return false;
  return true;
}

bool SamePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && StartsWith(a, b);
}

bool NodeValues(hive_h* h, hive_node_h node, std::vector<Value>& out, std::string& why) {
  // Values are appended to out, which is not cleared here, so callers pass an empty vector. After
  // a failure it may hold the values read so far.
  hive_value_h* values = hivex_node_values(h, node);
  if (!values) {
    why = std::string("its values cannot be read: ") + std::strerror(errno);
    return false;
  }
  Malloced holdValues(values);
  for (size_t i = 0; values[i] != 0; ++i) {
    char* name = hivex_value_key(h, values[i]);
    if (!name) {
      why = std::string("a value name cannot be read: ") + std::strerror(errno);
      return false;
    }
    Malloced holdName(name);
    uint32_t type = 0;
    size_t length = 0;
    char* data = hivex_value_value(h, values[i], reinterpret_cast<hive_type*>(&type), &length);
    if (!data && length != 0) {
      why = std::string("the data of value '") + name + "' cannot be read: " + std::strerror(errno);
      return false;
    }
    Malloced holdData(data);
    Value value;
    value.name = name;
    value.type = type;
    if (data) value.data.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
    out.push_back(std::move(value));
  }
  return true;
}

// Walks the hive in pre-order; visit gets each key's node and its path
// below the root and answers false to leave the key's subtree out.
bool WalkHive(hive_h* h, const std::vector<std::string>& skip,
              const std::function<bool(hive_node_h, const std::vector<std::string>&)>& visit, std::string& why) {
  struct Pending {
    hive_node_h node;
    std::vector<std::string> path;
  };
  // An explicit stack instead of recursion, so a deeply nested hive cannot exhaust the call stack.
  std::vector<Pending> stack{{hivex_root(h), {}}};
  std::unordered_set<hive_node_h> seen;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    // A subkey list that leads back up would walk forever.
    if (!seen.insert(item.node).second) {
      why = "a key appears twice in the tree (the hive is damaged)";
      return false;
    }
    // Tested before the visit: a key 512 levels below the root is still handed out, one at 513
    // ends the walk with an error.
    if (item.path.size() > kMaxKeyDepth) {
      why = "keys are nested deeper than " + std::to_string(kMaxKeyDepth) + " levels";
      return false;
    }
    // A false answer prunes this subtree but does not end the walk. A visitor that failed reports
    // it through why, which callers must check even when the walk returns true.
    if (!visit(item.node, item.path)) continue;
    hive_node_h* children = hivex_node_children(h, item.node);
    if (!children) {
      why = std::string("a subkey list cannot be read: ") + std::strerror(errno);
      return false;
    }
    Malloced holdChildren(children);
    // hivex ends its list with a zero handle; the length is needed to go through it backwards.
    size_t count = 0;
    while (children[count] != 0) ++count;
    // Pushed last first, so the stack hands them out in the hive's order.
    for (size_t i = count; i-- > 0;) {
      char* name = hivex_node_name(h, children[i]);
      if (!name) {
        why = std::string("a key name cannot be read: ") + std::strerror(errno);
        return false;
      }
      Malloced holdName(name);
      Pending child{children[i], item.path};
      child.path.emplace_back(name);
      // Leaves out the skipped key itself along with everything below it, since what is not pushed
      // is never expanded.
      if (!skip.empty() && SamePath(child.path, skip)) continue;
      stack.push_back(std::move(child));
    }
  }
  return true;
}

bool OpenHive(int folder, const std::string& leaf, const std::string& shownPath, bool write, Fd& fd,
              HiveHandle& hive, std::string& error) {
  fd.reset(OpenRegularFile(folder, leaf, O_RDONLY));
  if (fd.get() < 0) {
    error = shownPath + ": cannot open the hive (" + std::strerror(errno) + "; it must be a regular file)";
    return false;
  }
  // With the write flag hivex keeps changes in memory until hivex_commit, so the old file stays as
  // it is while WriteHive edits.
  hive.h = hivex_open(ProcPath(fd.get()).c_str(), write ? HIVEX_OPEN_WRITE : 0);
  if (!hive.h) {
    error = shownPath + ": not a registry hive hivex can read (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

std::string HiveDirtyReason(int folder, const std::string& leaf) {
  Fd fd(OpenRegularFile(folder, leaf, O_RDONLY));
  unsigned char header[kBaseBlockSize];
  if (fd.get() < 0 || !ReadAtExact(fd.get(), header, sizeof header, 0) || std::memcmp(header, "regf", 4) != 0)
    return "";
  // Both are needed further on: the pair shows an unfinished write of the hive itself, the
  // secondary alone is what the logs are measured against.
  uint32_t primary = Le32(header + kPrimarySequenceOffset), secondary = Le32(header + kSecondarySequenceOffset);
  if (primary != secondary)
    return "its primary and secondary sequence numbers differ (" + std::to_string(primary) + " and " +
           std::to_string(secondary) + "): Windows did not close it cleanly";
  for (const char* suffix : {".LOG", ".LOG1", ".LOG2"}) {
    // Several entries may differ only in case on a volume that tells case apart, so all of them
    // are looked at, and the first dirty one gives the reason.
    for (const auto& logName : EntriesNamed(folder, leaf + suffix)) {
      std::string reason = LogDirtyReason(folder, logName, secondary);
      if (!reason.empty()) return reason + ": Windows did not close it cleanly";
    }
  }
  return "";
}

bool ReadHive(int folder, const std::string& leaf, const std::string& shownPath, const std::vector<std::string>& skip,
              std::vector<TreeEntry>& tree, std::string& error) {
  // Declared before the handle so that it is destroyed after it: hivex closes the hive while the
  // descriptor is still open.
  Fd fd;
  HiveHandle hive;
  if (!OpenHive(folder, leaf, shownPath, false, fd, hive, error)) return false;
  tree.clear();
  std::string why;
  bool walked = WalkHive(
      hive.h, skip,
      [&](hive_node_h node, const std::vector<std::string>& path) {
        TreeEntry entry;
        entry.relativePath = path;
        if (!NodeValues(hive.h, node, entry.values, why)) return false;
        tree.push_back(std::move(entry));
        return true;
      },
      why);
  // Unreadable values only prune the walk, which can then still end with true; the text left in
  // why is what reveals the failure.
  if (!walked || !why.empty()) {
    error = shownPath + ": " + why;
    return false;
  }
  return true;
}

bool WriteHive(int folder, const std::string& leaf, const std::string& shownPath, const std::vector<std::string>& skip,
               const std::vector<TreeEntry>& tree, const SaveOldHive& saveOld, bool& changed, std::string& error) {
  // Tracks edits made in hivex's memory, so it can be true when a later step fails; it speaks for
  // the file only when the function returns true.
  changed = false;
  Fd fd;
  HiveHandle hive;
  if (!OpenHive(folder, leaf, shownPath, true, fd, hive, error)) return false;
  std::map<std::string, size_t> wanted;  // folded path -> entry of tree
  for (size_t i = 0; i < tree.size(); ++i) wanted.emplace(Folded(tree[i].relativePath), i);
  // The hive's node for each entry of tree, 0 while the hive has no such key; the adding loop
  // looks up parents here.
  std::vector<hive_node_h> present(tree.size(), 0);
  std::vector<hive_node_h> doomed;
  std::string why;
  auto setValues = [&](hive_node_h node, const std::vector<Value>& values) {
    std::vector<hive_set_value> list;
    // The structs point into values, so the loop must bind references; pointers into a per-round
    // copy would dangle.
    for (const Value& value : values) list.push_back(SetValue(value));
    // Replaces the whole set of the key's values at once, so values missing from the list
    // disappear without a delete of their own.
    if (hivex_node_set_values(hive.h, node, list.size(), list.data(), 0) != 0) {
      why = std::string("cannot set the values of a key: ") + std::strerror(errno);
      return false;
    }
    changed = true;
    return true;
  };
  bool walked = WalkHive(
      hive.h, skip,
      [&](hive_node_h node, const std::vector<std::string>& path) {
        auto it = wanted.find(Folded(path));
        if (it == wanted.end()) {
          // Only the topmost unwanted key is noted, as its subtree is left out of the walk and
          // goes with it. Deleting waits until the walk has finished with the tree.
          doomed.push_back(node);
          return false;
        }
        present[it->second] = node;
        std::vector<Value> values;
        if (!NodeValues(hive.h, node, values, why)) return false;
        // Vectors compare position by position, so the same values in another order are written
        // again.
        if (values != tree[it->second].values && !setValues(node, tree[it->second].values)) return false;
        return true;
      },
      why);
  if (!walked || !why.empty()) {
    error = shownPath + ": " + why + " (the hive is unchanged)";
    return false;
  }
  if (!tree.empty() && present[0] == 0) {
    error = shownPath + ": the listing to write does not start at the hive's root (the hive is unchanged)";
    return false;
  }
  for (hive_node_h node : doomed) {
    if (hivex_node_delete_child(hive.h, node) != 0) {
      error = shownPath + ": cannot delete a key: " + std::strerror(errno) + " (the hive is unchanged)";
      return false;
    }
    changed = true;
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto& path = tree[i].relativePath;
    // Keys at or below skip were left out of the walk, so their zero here does not mean they are
    // missing from the hive.
    if (present[i] != 0 || (!skip.empty() && StartsWith(path, skip))) continue;
    // Pre-order: the parent came first and is in place by now.
    auto parent = wanted.find(Folded(std::vector<std::string>(path.begin(), path.end() - 1)));
    if (path.empty() || parent == wanted.end() || present[parent->second] == 0) {
      error = shownPath + ": the listing to write names a key before its parent (the hive is unchanged)";
      return false;
    }
    hive_node_h child = hivex_node_add_child(hive.h, present[parent->second], path.back().c_str());
    if (child == 0) {
      error = shownPath + ": cannot add key '" + path.back() + "': " + std::strerror(errno) + " (the hive is unchanged)";
      return false;
    }
    changed = true;
    // Recorded so that entries further down the list can find this key as their parent.
    present[i] = child;
    if (!tree[i].values.empty() && !setValues(child, tree[i].values)) {
      error = shownPath + ": " + why + " (the hive is unchanged)";
      return false;
    }
  }
  // Leaves before saveOld and the staged file, so a hive that already matches costs no backup and
  // keeps its file.
  if (!changed) return true;

  // Nothing has been written yet, so the descriptor still reads the complete old hive. An empty
  // saveOld means no backup is asked for.
  if (saveOld && !saveOld(fd.get(), error)) {
    error = shownPath + ": the old hive could not be saved first, so it is not replaced: " + error;
    return false;
  }
  std::string staged = leaf + kStagedHiveSuffix;
  // A staged file left by a killed session is ours and incomplete.
  unlinkat(folder, staged.c_str(), 0);
  struct stat old;
  // The new file takes over the old one's permission bits, as the rename would otherwise change
  // them; if they cannot be read, only the owner gets access.
  mode_t mode = fstat(fd.get(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  Fd out(openat(folder, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) {
    error = shownPath + ": cannot create the new hive beside it: " + std::strerror(errno) + " (the hive is unchanged)";
    return false;
  }
  auto discard = [&](const std::string& what) {
    // The message is built before unlinkat, which could overwrite the errno that explains the
    // failure.
    error = shownPath + ": " + what + ": " + std::strerror(errno) + " (the hive is unchanged)";
    unlinkat(folder, staged.c_str(), 0);
    return false;
  };
  if (hivex_commit(hive.h, ProcPath(out.get()).c_str(), 0) != 0) return discard("cannot write the new hive");
  // hivex wrote through a descriptor of its own, but fsync works on the file, so this flushes
  // those bytes too. It must precede the rename, or a crash could leave the hive's name on
  // incomplete data.
  if (fsync(out.get()) != 0) return discard("cannot flush the new hive");
  if (renameat(folder, staged.c_str(), folder, leaf.c_str()) != 0) return discard("cannot put the new hive in place");
  Fd listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. The result is ignored because the new hive is already in
  // place.
  if (listing.get() >= 0) fsync(listing.get());
  return true;
}

}  // namespace kv::reg
