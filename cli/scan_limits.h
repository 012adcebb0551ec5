// Hard caps of `kelvorn scan`, in one place, each with its reason.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv::cli {

// Worker processes at most: more would only contend for the same disk.
inline constexpr unsigned kMaxWorkers = 64;
// Tasks handed to one worker before it answers: enough to keep it busy,
// few enough to share the work out evenly.
inline constexpr size_t kMaxTasksInFlight = 64;
// Files the walk must find for each worker forked: a worker's fork, start
// and end cost more than scanning fewer files itself would save, so a small
// tree gets fewer workers than asked for (an empty one none).
inline constexpr size_t kFilesPerWorker = 64;
// Answers a worker sends in one write (or fewer, when it has no task left to
// start): the parent wakes once per batch, and refills the worker while it
// still has the rest of its tasks to scan.
inline constexpr size_t kAnswerBatch = 16;
// Bytes of tasks waiting in one worker's pipe; below the pipe's capacity,
// so the parent never blocks writing while a worker blocks answering.
inline constexpr size_t kMaxBytesInFlight = 32u << 10;
// A message between the command and a worker longer than this is a broken
// pipe, not a task or an answer: paths and names are short.
inline constexpr uint32_t kMaxMessage = 1u << 20;
// Folders deeper than this below a PATH argument are reported, not entered:
// the engine's paths hold at most 128 components anyway.
inline constexpr size_t kMaxWalkDepth = 128;
// Folder entries handed from the walking thread to the workers at a time.
inline constexpr size_t kWalkBatch = 64;
// Files the walk may find ahead of the results delivered: the walk waits
// beyond this, so the command's memory does not grow with the tree.
inline constexpr size_t kMaxWalkAhead = 4096;
// Bytes of wininit.ini's [rename] section read when looking for a deletion
// at the next boot: the older family's boot loader reads a small file.
inline constexpr size_t kMaxRenameSection = 64u << 10;

}  // namespace kv::cli
