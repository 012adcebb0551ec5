// The three cuts every disinfector is built from: move the tail of an open
// file down to its start, set its length, and the two together to remove a
// prepended block. They work on a handle the caller opened and closes; every
// read, write, seek and length change goes through the file access object
// given. None of them opens, closes, renames or deletes a file.
#pragma once
#include <cstdint>

#include "kelvorn/companion/file_access.h"

namespace kv::disinfect {

// Bytes moved per read and write by ShiftContentsDown.
constexpr int32_t kShiftBlockSize = 1024;

// The length SetFileLength gives a file of `length` bytes: `count` when
// keepFirst, else length - count. false (nothing to do) when either number is
// negative or the file is shorter than count.
bool PlanNewLength(int64_t length, int64_t count, bool keepFirst, int64_t* newLength);

// Moves the bytes from offset to the end of the file down to position 0,
// front to back; the length stays (the caller cuts it). 1 when every byte
// read was written back whole; 0 for a negative offset, a failed allocation,
// a seek that lands elsewhere, a failed read, a read of nothing before the
// end of the file or a short write. A failure
// part way leaves the file partly moved.
int32_t ShiftContentsDown(FileWrapObject* files, int32_t handle, int32_t offset);

// Keeps the first count bytes (keepFirst non-zero) or drops the last count
// bytes. 1 when the length was set; 0 and nothing changed when the file is
// shorter than count, count is negative, its length cannot be had or the
// length change fails.
int32_t SetFileLength(FileWrapObject* files, int32_t handle, int32_t count, uint8_t keepFirst);

// Removes the first offset bytes: ShiftContentsDown, then SetFileLength
// dropping offset bytes from the end. 0 when either fails (the file may be
// moved already), else 1.
int32_t StripLeadingBytes(FileWrapObject* files, int32_t handle, int32_t offset);

}  // namespace kv::disinfect
