// NTFS's own file metadata on an ntfs-3g mount: the attributes and the 8.3
// name of a file, as ntfs-3g's extended attributes system.ntfs_attrib and
// system.ntfs_dos_name. Every call takes a descriptor (O_PATH will do) and
// reaches the file through /proc/self/fd, never by a path name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kv::image {

// Whether the open folder lies on an ntfs-3g mount that answers for NTFS
// attributes.
bool OnNtfs3g(int folder);

// The file's NTFS attributes (FILE_ATTRIBUTE_*); nullopt when the file
// system does not give them or the descriptor is no regular file or folder.
std::optional<uint32_t> NtfsAttributes(int fd);
bool SetNtfsAttributes(int fd, uint32_t attributes);

// The 8.3 name NTFS keeps for the entry `name` of the open folder (UTF-8);
// "" when it has none.
std::string NtfsShortName(int folder, const std::string& name);

}  // namespace kv::image
