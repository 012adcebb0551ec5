// The matching rules every system repair uses to decide whether a command line
// or path read from the registry or an INI file starts the infected file, and
// the depth-limited deletion of a registry key with its subkeys.
//
// Every buffer handed in or out holds at most kTextBufferSize bytes
// (1,023 characters and the terminator). Inputs longer than that are read only
// up to that bound; outputs are always terminated within it. Nothing here
// allocates.
#pragma once
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/registry.h"

namespace kv::repair {

// Size of every text buffer these rules read or write.
constexpr uint32_t kTextBufferSize = 1024;

// Deletions one search of a key may make before it stops. A registry library
// that reports success without removing the value would otherwise restart the
// search of that key for ever.
constexpr uint32_t kMaxDeletionsPerKey = 100000;

// Depth every caller of DeleteKeyTree passes: the key and five levels below.
constexpr int32_t kDeleteKeyTreeDepth = 5;

// Writes into out (kTextBufferSize bytes) the text of in without leading and
// trailing blanks (space, tab), each run of blanks reduced to its first
// character. in and out may be the same buffer. Does nothing for null pointers.
void NormalizeBlanks(const char* in, char* out);

// In place on a kTextBufferSize buffer: double quotes become spaces, one
// trailing '\' is dropped, then NormalizeBlanks.
void CleanValueText(char* value);

// The full-path rule (value and path uppercased): a value longer than the path
// matches when the path's first occurrence (in the value's short form when
// that can be computed, else in the value) is followed by a space or the end,
// or a comma when commaEnds; otherwise the value must equal the path.
bool MatchFullPath(const char* value, const char* path, bool commaEnds);

// The bare-name rule (uppercased): equal to the name, or a RUNDLL command
// whose DLL argument is the name.
bool MatchBareName(const char* value, const char* name);

// True when value is a RUNDLL32.EXE / RUNDLL32 / RUNDLL.EXE / RUNDLL command
// whose first argument, up to its first ',', is exactly name.
bool MatchRundllTarget(const char* value, const char* name);

// Writes into out (kTextBufferSize bytes) the existing file the command line
// value runs: environment expanded, \??\ dropped, \SystemRoot and relative
// forms placed under the Windows directory, arguments cut from the end with
// ".exe" tried at each cut. A value without '\' resolves to itself. 1 on
// success, 0 on failure (out is then an empty string when out is not null).
int32_t ResolveCommandFile(const char* value, char* out);

// 1 when candidate names path: equal, or equal in its short or long form
// (case-blind). 0 otherwise or for null arguments.
int32_t SamePath(const char* path, const char* candidate);

// Deletes parentPath\keyName under root with its subkeys, visiting at most
// maxDepth levels below the key (callers pass kDeleteKeyTreeDepth). 1 when the
// key itself was deleted. Records nothing in the journal: callers record the
// top key first. An empty keyName, or one holding '|' or '\' (which the
// registry library would read as separators), deletes nothing and gives 0.
int32_t DeleteKeyTree(const kv::engine::EngineContext& context, RegRoot root, const char* parentPath, const char* keyName, int32_t maxDepth);

// Case-blind helpers on bounded text (at most kTextBufferSize bytes read).
bool EqualNoCase(const char* a, const char* b);
// First occurrence of needle in text (exact bytes), or null.
const char* FindText(const char* text, const char* needle);
// Bounded copy: at most size-1 bytes and a terminator; size must be > 0.
void CopyText(char* out, uint32_t size, const char* in);
// Appends in to out within size; truncates, always terminated.
void AppendText(char* out, uint32_t size, const char* in);
// Length of text, at most kTextBufferSize - 1 (an unterminated buffer ends there).
uint32_t BoundedLength(const char* text);

}  // namespace kv::repair
