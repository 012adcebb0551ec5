// The zero-run companion: the worm moved the program it replaces into a
// companion file of the same name with another extension and took the runs
// of zero bytes out of it. The companion starts with its run table:
//
//   0        N, the number of runs (32 bits)
//   4 + 8i   position of run i in the rebuilt file (32 bits)
//   8 + 8i   length of run i (32 bits)
//   4 + 8N   the bytes outside the runs, in order, to the end of the file
//
// The infected file is pure worm. The companion is expanded into a new file
// beside it, which takes the infected file's name; the companion, which
// holds the only copy of the program, goes only once that file is in place.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"
#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// Largest program a run table may rebuild. The table is eight bytes a run,
// so without a cap a few bytes could ask for gigabytes of zeros.
constexpr int64_t kMaxZeroRunOutput = 256 << 20;

// What a run table rebuilds, checked before the first byte is written.
struct ZeroRunPlan {
  uint32_t runCount = 0;
  int64_t dataStart = 0;     // 8N + 4: where the bytes outside the runs begin
  int64_t outputLength = 0;  // the rebuilt file's length
};

// Reads the run table of the open companion of `length` bytes and checks it:
// the table lies inside the file (N <= (length - 4) / 8), the runs ascend
// without overlapping, each starts no further than the bytes left to copy
// allow, and the rebuilt file stays within kMaxZeroRunOutput. false on a
// read that fails or comes short, and on any table that breaks a rule.
bool PlanZeroRuns(FileWrapObject* files, int32_t handle, int64_t length, ZeroRunPlan* plan);

// Object form: the file access object and the path come from the context;
// there is no out-flag. 1 when the program was rebuilt and took the infected
// file's name, 0 otherwise. The infected file is removed first, whatever
// follows; the companion is removed only after the rebuilt file is in place.
int32_t RestoreZeroRunCompanion(const DisinfectContext& context);

// 1 with the companion's file name (no folder, at most 1,023 characters) in
// name (1,024 bytes): the first file beside path with path's name and any
// extension that IsZeroRunImage accepts, folders skipped, and neither the
// infected file itself nor the temporary file of its rebuild; 0 when none.
int32_t FindZeroRunCompanion(FileWrapObject* files, const char* path, char* name);

// 1 when the file at path has the zero-run form: its table (8N + 4, counted
// in 64 bits) ends before the end of the file and "MZ" follows it.
int32_t IsZeroRunImage(FileWrapObject* files, const char* path);

// Rebuilds the companion into output (created empty, written whole, flushed).
// 1 when output is complete. 0 when output names the companion or a file
// cannot be opened or the table breaks a rule of PlanZeroRuns (output is not
// touched), or when a read or write fails (output is removed again). The
// companion is only read.
int32_t ExpandZeroRuns(FileWrapObject* files, const char* companion, const char* output);

}  // namespace kv::disinfect
