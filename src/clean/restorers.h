// Companion restorers: the worm hid the real program or moved it aside and
// sits in its place; once the worm's file is gone, the real file takes its
// name again.
#pragma once
#include <cstdint>

#include "engine/context.h"

namespace kv::clean {

// NAME.EXE was the worm; a NAME.VXD beside it holding a linear-executable
// ("LE") image is the real program and is renamed back to NAME.EXE (the
// worm's file is removed first when it is still there). Anything else is
// left alone. Only the exact upper-case ".EXE" counts.
void RestoreVxdCompanion(const kv::engine::EngineContext& context, const char* path);

// Where a worm keeps the files it replaced, and which part of the infected
// file's path names the saved copy.
struct HiddenFolderMember {
  const char* folder;         // the hiding folder on drive C:, ending in '\'
  bool wholePathBelowRoot;    // the path after its first '\' (else its last component)
};

inline constexpr HiddenFolderMember kMouseMxFolder{"C:\\MOUSE_MX\\", false};  // WormId 2018
inline constexpr HiddenFolderMember kHiddenBFolder{"C:\\___b\\", true};       // WormIds 2019, 2020

// Moves the saved file back over the worm: the saved name is the member's
// folder, on the infected file's own drive, followed by the member's part
// of the path. Nothing is deleted unless that saved file exists; 1 only
// when the worm is gone and the saved file renamed to path, else 0.
int32_t RestoreFromHiddenFolder(const kv::engine::EngineContext& context, const char* path,
                                const HiddenFolderMember& member);

}  // namespace kv::clean
