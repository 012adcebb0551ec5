// A file rebuilt to replace another: written under a temporary name in the
// same folder, created empty (a file left under that name keeps no tail),
// written whole, flushed by its close, and put in place by a rename only
// then. The file it replaces is never touched here: the caller removes or
// keeps it once Finish has said the new file is complete.
#pragma once
#include <cstdint>
#include <string>

#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

class StagedOutput {
 public:
  // Nothing is opened yet; tempPath is where the new file is written.
  StagedOutput(FileWrapObject* files, std::string tempPath);
  // Closes the file when still open; an unfinished file stays on the disk
  // unless Discard was called.
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Creates the file (binary, read and write, permission 0600) and empties
  // it. false when it cannot be opened or emptied.
  bool Open();
  // Appends count bytes; false (and every later call false) unless all were
  // written.
  bool Write(const void* bytes, int32_t count);
  // Appends count zero bytes the same way.
  bool WriteZeros(int64_t count);
  int64_t written() const { return written_; }

  // Closes the file; true when every write was whole and the close (which
  // flushes) succeeded. Only then is the new file complete.
  bool Finish();
  // Renames the finished file to target; true when the rename succeeded.
  // The file access object never replaces an existing target, so the file
  // at target must be gone first.
  bool PutInPlace(const char* target);
  // Closes and removes the temporary file.
  void Discard();

  const std::string& path() const { return path_; }

 private:
  FileWrapObject* files_;
  std::string path_;
  int32_t handle_ = -1;
  int64_t written_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace kv::disinfect
