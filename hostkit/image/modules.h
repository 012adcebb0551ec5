// The host side of the image: which shared object stands for which Windows
// library, where the engine and the host executable live, and which host
// folders a path may name.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvorn/export.h"

namespace kv::image {

// This platform's file for a Windows library name ("osmerik.dll" ->
// "libosmerik.so", "kernel32.dll" -> "libwexlund.so"), compared without
// regard to case; other names come back unchanged.
KV_EXPORT std::string MapLibraryName(std::string_view windowsName);

// Path of an already loaded shared object, found by its file name (soname),
// as it was loaded: symbolic links are kept. Empty when it is not loaded.
KV_EXPORT std::filesystem::path LoadedModulePath(const std::string& fileName);

// The folder of libkelvorn.so when it is loaded, else the folder the
// platform library last answered for the engine; empty when neither.
KV_EXPORT std::filesystem::path EngineDirectory();
// Remembered by the platform library when it answers the engine's directory.
KV_EXPORT void RememberEngineDirectory(const std::filesystem::path& directory);

// This process's executable (/proc/self/exe).
KV_EXPORT std::filesystem::path HostExecutablePath();

// A further host folder whose files may be read through the image: one the
// host itself names (a scan target given on its command line), never one
// read from the image.
KV_EXPORT void AllowHostDirectory(const std::filesystem::path& directory);

// The host folders a host path may lie in: the engine's folder, the host
// executable's folder and those the host allowed.
KV_EXPORT std::vector<std::filesystem::path> AllowedHostDirectories();

// The signature database a host chose for this process and the processes it
// forks, read as ferrunal.dat in the engine's folder and beside the host
// executable. Replaces the choice made before; false with the reason in
// error when it cannot be made (the choice before then stays).
//
// From bytes: a copy in read-only memory, whatever happens to the bytes.
KV_EXPORT bool UseSignatureSnapshot(const void* bytes, size_t size, std::string& error);

// From the regular file open as descriptor: no copy, the file is read where
// it lies through a descriptor of this library's own (close-on-exec; the
// host may close its own), always by pread, so that no reader moves another's
// position and the host's stays as it was. What is read is what the file
// holds at the time; the engine's loader refuses a file that changed
// inconsistently while it was read.
KV_EXPORT bool UseSignatureDatabaseFile(int descriptor, std::string& error);

// The chosen database: bytes in read-only memory, or a file's descriptor.
// What it holds stays mapped or open while a holder of this record keeps it,
// even after the host chooses another.
struct ChosenSignatureDatabase {
  const unsigned char* data = nullptr;  // chosen from bytes
  size_t size = 0;
  int descriptor = -1;                  // chosen as a file: read by pread only
  ChosenSignatureDatabase() = default;
  ChosenSignatureDatabase(const ChosenSignatureDatabase&) = delete;
  ChosenSignatureDatabase& operator=(const ChosenSignatureDatabase&) = delete;
  ~ChosenSignatureDatabase();
};

// The database in use; null when none was chosen.
KV_EXPORT std::shared_ptr<const ChosenSignatureDatabase> ChosenDatabase();

// The chosen database when path (a host path, as the engine names files) is
// read as it; null for every other path and when none was chosen.
KV_EXPORT std::shared_ptr<const ChosenSignatureDatabase> ChosenDatabaseAt(std::string_view path);

// Whether path's last name is the database's, after a separator: the only
// paths ChosenDatabaseAt answers for, told apart before the call, as
// every open of a file to read asks.
inline bool EndsInDatabaseName(std::string_view path) {
  constexpr std::string_view name = "ferrunal.dat";
  if (path.size() <= name.size() || !path.ends_with(name)) return false;
  const char before = path[path.size() - name.size() - 1];
  return before == '/' || before == '\\';
}

// A path that reads the chosen database instead of name in folder (a sealed
// memory file holding its bytes, made on the first ask, from what a chosen
// file holds then), or empty when name is not the database, folder is
// neither of those two folders, or none was chosen.
KV_EXPORT std::filesystem::path SignatureSnapshotFor(const std::filesystem::path& folder, const std::string& name);

}  // namespace kv::image
