// What every disinfector shares: its arguments as one context, the handle of
// the infected file closed on every way out, and one outcome of the technique
// (repaired, declined, delete) turned into the result and the out-flag here
// and nowhere else.
#pragma once
#include <cstdint>

#include "engine/context.h"
#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// The cleaning directives as the disinfectors call them (the engine context,
// path, WormId); 1 when the record was read.
using DirectivesProc = int32_t (*)(const kv::engine::EngineContext& engine, const char* path, int32_t wormId);

struct DisinfectContext {
  const kv::engine::EngineContext* engine;  // the engine context the clean was called with
  FileWrapObject* files;      // the engine's file access object (engine->files)
  const char* path;           // the infected file, at most 1,023 characters
  int32_t wormId;
  int32_t modeFlag;           // 0 full clean, 1 file-only clean
  int32_t* outFlag;           // set to 1 only when a decided deletion failed
  bool carriesWormId;         // false for the short form: it never calls the directives
  DirectivesProc directives;  // ApplyCleaningDirectives unless a test gives another
};

// The context of a full-form or WormId-form call.
DisinfectContext FullContext(const kv::engine::EngineContext& engine, const char* path, int32_t wormId,
                             int32_t modeFlag, int32_t* outFlag);
// The context of a short-form call: no WormId, no mode flag, no directives.
DisinfectContext ShortContext(const kv::engine::EngineContext& engine, const char* path, int32_t* outFlag);

// How a member reports a deletion whose removal failed.
enum class FailedRemoval : uint8_t {
  kOutFlag,  // out-flag 1, result 1 either way
  kResult,   // result 0 (1 when removed); the out-flag is left alone
};

enum class Outcome : uint8_t {
  kRepaired,  // the host is back: result 1
  kDeclined,  // a read, seek or primitive failed, or the proof is missing: result 0, no deletion
  kDelete,    // the file holds no host: DeleteInfectedFile
};

// The infected file's handle; closed when the guard goes, or earlier by
// Close. -1 means none.
class FileHandle {
 public:
  FileHandle(FileWrapObject* files, int32_t handle) : files_(files), handle_(handle) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int32_t get() const { return handle_; }
  bool valid() const { return handle_ != -1; }
  // The close's result (0 when closed, and when nothing was open); a file
  // written through the handle is flushed before the close returns.
  int32_t Close();

 private:
  FileWrapObject* files_;
  int32_t handle_;
};

// The one way disinfectors delete: the handle closed (when one is given and
// open), the directives when the call carries a WormId and the mode flag is
// 0, permission 0600 and normal attributes, then the removal, reported as
// `report` says.
int32_t DeleteInfectedFile(const DisinfectContext& context, FileHandle* handle, FailedRemoval report);

struct FrameRules {
  bool normalAttributesFirst;  // so that a read-only or hidden file can be opened
  FailedRemoval removal;
};

// The frame: clears the out-flag, opens the path for binary read and write
// (an open failure gives 0 and touches nothing), takes the length and runs
// technique(handle, length), which answers an Outcome. The handle is closed on
// every way out.
template <typename Technique>
int32_t RunDisinfector(const DisinfectContext& context, FrameRules rules, Technique&& technique);

// Turns the technique's outcome into the result (and, for a failed removal,
// the out-flag); the handle is closed on every path.
int32_t Conclude(const DisinfectContext& context, FileHandle* handle, FrameRules rules, Outcome outcome);
// Steps 1 to 4 of the frame; -1 when the file cannot be opened.
int32_t OpenInfectedFile(const DisinfectContext& context, FrameRules rules, int32_t* length);

template <typename Technique>
int32_t RunDisinfector(const DisinfectContext& context, FrameRules rules, Technique&& technique) {
  int32_t length = 0;
  FileHandle handle(context.files, OpenInfectedFile(context, rules, &length));
  if (!handle.valid()) return 0;
  const Outcome outcome = technique(handle.get(), length);
  return Conclude(context, &handle, rules, outcome);
}

}  // namespace kv::disinfect
