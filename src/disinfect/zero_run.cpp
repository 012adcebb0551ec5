#include "disinfect/zero_run.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "disinfect/helpers.h"
#include "disinfect/staged_output.h"
#include "kelvorn/companion/runtime.h"

namespace kv::disinfect {
namespace {

constexpr int32_t kRunEntrySize = 8;
constexpr int32_t kRunsPerRead = 256;
constexpr int32_t kCopyBlock = 2048;
constexpr int32_t kNameBufferSize = 1024;

struct Run {
  int64_t position = 0;
  int64_t length = 0;
};

// The rules every run must pass, applied in table order: it starts at or
// after the end of the one before (ascending, no overlap), the gap before it
// is still there to copy, and the rebuilt file stays within the cap.
class RunChecker {
 public:
  explicit RunChecker(int64_t dataLength) : dataLength_(dataLength) {}

  // The bytes to copy before the run, or -1 when the run breaks a rule.
  int64_t Take(const Run& run) {
    if (run.position < previousEnd_) return -1;
    const int64_t gap = run.position - previousEnd_;
    if (gap > dataLength_ - copied_) return -1;
    if (run.length > kMaxZeroRunOutput - dataLength_ - zeros_) return -1;
    copied_ += gap;
    zeros_ += run.length;
    previousEnd_ = run.position + run.length;
    return gap;
  }

  int64_t outputLength() const { return dataLength_ + zeros_; }

 private:
  int64_t dataLength_;
  int64_t previousEnd_ = 0;
  int64_t copied_ = 0;
  int64_t zeros_ = 0;
};

// Calls visit for each run of the table, a block of entries per read; false
// when a read fails or comes short, or visit answers false.
template <typename Visit>
bool ForEachRun(FileWrapObject* files, int32_t handle, uint32_t count, Visit&& visit) {
  uint8_t entries[kRunsPerRead * kRunEntrySize];
  for (uint32_t done = 0; done < count;) {
    const uint32_t runs = std::min<uint32_t>(count - done, kRunsPerRead);
    const int64_t at = 4 + int64_t{done} * kRunEntrySize;
    if (!ReadExactAt(files, handle, at, entries, static_cast<int32_t>(runs * kRunEntrySize))) return false;
    for (uint32_t i = 0; i < runs; ++i) {
      uint32_t position = 0;
      uint32_t length = 0;
      std::memcpy(&position, entries + i * kRunEntrySize, 4);
      std::memcpy(&length, entries + i * kRunEntrySize + 4, 4);
      if (!visit(Run{position, length})) return false;
    }
    done += runs;
  }
  return true;
}

bool ReadRunCount(FileWrapObject* files, int32_t handle, uint32_t* count) {
  uint8_t bytes[4];
  if (!ReadExactAt(files, handle, 0, bytes, sizeof bytes)) return false;
  std::memcpy(count, bytes, sizeof bytes);
  return true;
}

bool CopyRange(FileWrapObject* files, int32_t source, int64_t from, int64_t count, StagedOutput& output) {
  uint8_t block[kCopyBlock];
  for (int64_t done = 0; done < count;) {
    const auto size = static_cast<int32_t>(std::min<int64_t>(kCopyBlock, count - done));
    if (!ReadExactAt(files, source, from + done, block, size) || !output.Write(block, size)) return false;
    done += size;
  }
  return true;
}

// The rebuild's temporary name: the path with everything after the last "."
// of its file name replaced by "$#$"; empty when the name has no dot.
std::string TempPathFor(std::string_view path) {
  const std::optional<size_t> dot = LastDotInFileName(path);
  if (!dot || *dot + 4 > kPathLimit) return {};
  return std::string(path.substr(0, *dot + 1)) + "$#$";
}

void RemoveFile(FileWrapObject* files, const char* path) {
  files->setPermission(path, kPermissionReadWrite);
  files->remove(path);
}

}  // namespace

bool PlanZeroRuns(FileWrapObject* files, int32_t handle, int64_t length, ZeroRunPlan* plan) {
  if (files == nullptr || plan == nullptr || length < 4 || length > kLargestFilePosition) return false;
  uint32_t count = 0;
  if (!ReadRunCount(files, handle, &count)) return false;
  // Counted in 64 bits: in 32, 8N + 4 wraps and a huge count passes for a
  // small table.
  if (count > (length - 4) / kRunEntrySize) return false;
  const int64_t dataStart = 4 + int64_t{count} * kRunEntrySize;
  RunChecker checker(length - dataStart);
  if (!ForEachRun(files, handle, count, [&](const Run& run) { return checker.Take(run) >= 0; })) return false;
  if (checker.outputLength() > kMaxZeroRunOutput) return false;
  plan->runCount = count;
  plan->dataStart = dataStart;
  plan->outputLength = checker.outputLength();
  return true;
}

int32_t IsZeroRunImage(FileWrapObject* files, const char* path) {
  if (files == nullptr || path == nullptr) return 0;
  FileHandle file(files, files->open(path, kOpenReadOnly, 0));
  if (!file.valid()) return 0;
  const int64_t length = files->length(file.get());
  uint32_t count = 0;
  if (length < 0 || !ReadRunCount(files, file.get(), &count)) return 0;
  const int64_t dataStart = 4 + int64_t{count} * kRunEntrySize;
  if (dataStart >= length) return 0;
  uint8_t mz[2] = {};
  if (!ReadExactAt(files, file.get(), dataStart, mz, sizeof mz)) return 0;
  return StartsWithMz(mz) ? 1 : 0;
}

int32_t ExpandZeroRuns(FileWrapObject* files, const char* companion, const char* output) {
  if (files == nullptr || companion == nullptr || output == nullptr) return 0;
  // The output is emptied first: written over the companion, it would
  // destroy the only copy of the program.
  if (SamePathCaseBlind(companion, output)) return 0;
  FileHandle source(files, files->open(companion, kOpenReadOnly, 0));
  if (!source.valid()) return 0;
  const int64_t length = files->length(source.get());
  ZeroRunPlan plan;
  if (!PlanZeroRuns(files, source.get(), length, &plan)) return 0;

  StagedOutput rebuilt(files, output);
  if (!rebuilt.Open()) {
    rebuilt.Discard();
    return 0;
  }
  // The table is checked again as it is read: what is written follows the
  // same rules as the plan.
  RunChecker checker(length - plan.dataStart);
  int64_t from = plan.dataStart;
  bool complete = ForEachRun(files, source.get(), plan.runCount, [&](const Run& run) {
    const int64_t gap = checker.Take(run);
    if (gap < 0 || !CopyRange(files, source.get(), from, gap, rebuilt)) return false;
    from += gap;
    return rebuilt.WriteZeros(run.length);
  });
  complete = complete && CopyRange(files, source.get(), from, length - from, rebuilt);
  complete = complete && rebuilt.written() == plan.outputLength;
  if (!rebuilt.Finish() || !complete) {
    rebuilt.Discard();
    return 0;
  }
  return 1;
}

int32_t FindZeroRunCompanion(FileWrapObject* files, const char* path, char* name) {
  if (files == nullptr || path == nullptr || name == nullptr) return 0;
  name[0] = '\0';
  const std::string_view infected(path);
  const std::optional<size_t> dot = LastDotInFileName(infected);
  const size_t nameStart = FileNameStart(infected);
  if (!dot || nameStart == 0) return 0;
  char pattern[kPathLimit + 1];
  if (!JoinPath(pattern, {infected.substr(0, *dot + 1), "*"})) return 0;
  const std::string_view folder = infected.substr(0, nameStart);
  const std::string temp = TempPathFor(infected);

  char16_t widePattern[kNameBufferSize];
  if (MultiByteToWideChar(0, 0, pattern, -1, widePattern, kNameBufferSize) <= 0) return 0;
  WxFindData found{};
  const SearchHandle search = wxFindFirstFile(widePattern, &found);
  if (search == -1) return 0;
  int32_t result = 0;
  do {
    if ((found.attributes & kAttrDirectory) != 0) continue;
    found.fileName[std::size(found.fileName) - 1] = 0;
    char entry[kNameBufferSize];
    if (wxWideCharToMultiByte(0, 0, found.fileName, -1, entry, kNameBufferSize, nullptr, nullptr) <= 0) continue;
    char candidate[kPathLimit + 1];
    if (!IsPlainName(entry) || !JoinPath(candidate, {folder, entry})) continue;
    // The pattern matches the infected file's own name, and a rebuild left
    // half done under the temporary name: neither holds the program.
    if (SamePathCaseBlind(candidate, infected) || SamePathCaseBlind(candidate, temp)) continue;
    if (IsZeroRunImage(files, candidate) == 1) {
      std::memcpy(name, entry, std::strlen(entry) + 1);
      result = 1;
      break;
    }
  } while (wxFindNextFile(search, &found) != 0);
  wxFindClose(search);
  return result;
}

int32_t RestoreZeroRunCompanion(const DisinfectContext& context) {
  FileWrapObject* files = context.files;
  if (files == nullptr || context.path == nullptr) return 0;
  const std::string_view infected(context.path);
  // The infected file is pure worm: it goes first, whatever follows.
  RemoveFile(files, context.path);
  const size_t nameStart = FileNameStart(infected);
  if (nameStart == 0) return 0;
  char name[kNameBufferSize];
  if (FindZeroRunCompanion(files, context.path, name) == 0) return 0;
  char companion[kPathLimit + 1];
  if (!JoinPath(companion, {infected.substr(0, nameStart), name})) return 0;
  const std::string temp = TempPathFor(infected);
  if (temp.empty() || ExpandZeroRuns(files, companion, temp.c_str()) != 1) return 0;
  // The companion stays until the rebuilt program holds the name: a rename
  // that fails (the infected file could not be removed) keeps it.
  if (files->rename(temp.c_str(), context.path) != 0) {
    RemoveFile(files, temp.c_str());
    return 0;
  }
  RemoveFile(files, companion);
  return 1;
}

}  // namespace kv::disinfect
