// In-place file repairs for worms that carry their host inside their own
// file: either the worm records where the host lies and the host is copied
// out and put in the infected file's place, or the worm body is a block of
// known size in front of the host and is cut away. When what they read
// proves that no host is there, they delete the file.
//
// Every routine answers 1 when it finished with the file (the host is in
// place, or the file is gone) and 0 when it stopped without a decision or
// its removal failed; it closes every handle it opened on every path.
#pragma once
#include <cstdint>

#include "clean/dispatch_table.h"
#include "engine/context.h"

namespace kv::clean {

// Where a locator pair (host offset, host length) sits in the worm body.
struct LocatorMember {
  bool permissionFirst;      // chmod 0600 before opening
  int32_t locatorPosition;   // the stored offset; the length follows it
  int32_t bias;              // subtracted from the stored offset
  int32_t smallestFile;      // shorter files hold no host
};

inline constexpr LocatorMember kLocatorFirst{false, 45448, 12288, 48000};   // WormId 5
inline constexpr LocatorMember kLocatorSecond{true, 45480, 8192, 48000};    // WormId 1601

// Prepended worm bodies whose host length is stored 8 bytes before the body's
// end.
inline constexpr int32_t kBody49160 = 49160;  // WormId 1493
inline constexpr int32_t kBody73736 = 73736;  // WormIds 1994, 1995
inline constexpr int32_t kBody57352 = 57352;  // WormIds 1999, 2000
// The prepended body that also appended one byte (WormIds 1804, 2118).
inline constexpr int32_t kBodyWithLastByte = 77823;

// Temporary copies and set-aside files are named with this prefix in the
// infected file's folder.
inline constexpr const char* kTemporaryPrefix = "001";

// Copies hostLength bytes from hostOffset (0: up to the end of the file) to a
// new file in the same folder, flushed, and puts it in the infected file's
// place: the infected file is renamed aside, the copy renamed in, the aside
// file removed; a failure of any of these puts the infected file back. A
// host offset at or beyond the end (hostLength 0) means no host: the file is
// removed with normal attributes, and 1 only when it is gone. 0 leaves the
// infected file as it was and no temporary file behind. files is the object
// the copy goes through (the engine's own unless a caller gives another).
int32_t ExtractEmbeddedHost(const kv::engine::EngineContext& context, FileWrapObject* files, int32_t hostOffset,
                            const char* path, int32_t hostLength);

// Reads the host's offset A (less the member's bias) and length N from the
// locator and extracts the host when 0 < A, 0 < N <= length - A and "MZ"
// stands at A; a file too short, or a locator or host that fails these, is
// removed (1 when removed). A file that cannot be opened or read is left.
int32_t ExtractHostByLocator(const kv::engine::EngineContext& context, const char* path,
                             const LocatorMember& member);

// Cuts a prepended body of bodySize bytes: the host starts with "MZ" at the
// body's end and its length H, stored at bodySize - 8, must satisfy
// 0 < H <= length - bodySize; anything after the host goes too. A file no
// longer than the body, without "MZ" there or with another H is deleted
// (1 when removed). Open and read failures leave the file (0).
int32_t CutPrependedBody(const kv::engine::EngineContext& context, const char* path, int32_t bodySize);

// Cuts the prepended body of kBodyWithLastByte bytes and the file's last
// byte; a file shorter than the body and 10 bytes, or without "MZ" after the
// body, is deleted (1 when removed).
int32_t CutPrependedBodyAndLastByte(const kv::engine::EngineContext& context, const char* path);

// A repair of the action table whose result is the cleaned value: the
// in-place repairs and the hidden-folder restorers, with their members'
// constants bound.
using FileRepair = int32_t (*)(const kv::engine::EngineContext& context, const char* path);

// The repair serving cleaner, or null when the row's cleaner is no file
// repair.
FileRepair FindFileRepair(Cleaner cleaner);

}  // namespace kv::clean
