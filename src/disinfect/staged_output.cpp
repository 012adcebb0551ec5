/*
 * Streams a new file to disk through one handle and carries its success as state. A failed
 * emptying or a short write sets failed_, and from then on writes are refused. Finish turns that
 * into finished_, without which PutInPlace does no rename. The order is therefore Open, the
 * writes, Finish, PutInPlace, with Discard as the way out.
 */
#include "disinfect/staged_output.h"

#include <algorithm>
#include <utility>

namespace kv::disinfect {
namespace {

constexpr int32_t kZeroBlock = 2048;

}  // namespace

StagedOutput::StagedOutput(FileWrapObject* files, std::string tempPath) : files_(files), path_(std::move(tempPath)) {}

StagedOutput::~StagedOutput() {
  if (handle_ != -1) files_->close(handle_);
}

bool StagedOutput::Open() {
  if (files_ == nullptr || handle_ != -1 || path_.empty()) return false;
  handle_ = files_->open(path_.c_str(), kOpenCreateBinary, kPermissionReadWrite);
  if (handle_ == -1) return false;
  // The create flags keep what a file of that name held: empty it, or a
  // shorter host would end in the old file's tail.
  if (files_->setLength(handle_, 0) != 0 || files_->seek(handle_, 0, kSeekSet) != 0) failed_ = true;
  return !failed_;
}

bool StagedOutput::Write(const void* bytes, int32_t count) {
  if (handle_ == -1 || failed_ || count < 0 || (count > 0 && bytes == nullptr)) return false;
  if (count == 0) return true;
  if (files_->write(handle_, bytes, count) != count) {
    failed_ = true;
    return false;
  }
  written_ += count;
  return true;
}

// Sends the zeros in blocks of at most 2048 bytes: 5000 go out as 2048, 2048 and 904.
bool StagedOutput::WriteZeros(int64_t count) {
  static const uint8_t kZeros[kZeroBlock] = {};
  if (count < 0) return false;
  while (count > 0) {
    const auto block = static_cast<int32_t>(std::min<int64_t>(count, kZeroBlock));
    if (!Write(kZeros, block)) return false;
    count -= block;
  }
  return !failed_;
}

bool StagedOutput::Finish() {
  // A repeated call gives the first answer again, as the handle is already gone.
  if (handle_ == -1) return finished_;
  const bool closed = files_->close(handle_) == 0;
  // Cleared even when the close failed, so the destructor does not close it again.
  handle_ = -1;
  finished_ = closed && !failed_;
  return finished_;
}

bool StagedOutput::PutInPlace(const char* target) {
  if (!finished_ || target == nullptr) return false;
  return files_->rename(path_.c_str(), target) == 0;
}

void StagedOutput::Discard() {
  if (handle_ != -1) files_->close(handle_);
  handle_ = -1;
  finished_ = false;
  if (files_ == nullptr) return;
  files_->setPermission(path_.c_str(), kPermissionReadWrite);
  files_->remove(path_.c_str());
}

}  // namespace kv::disinfect
