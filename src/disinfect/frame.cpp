/*
 * Takes an infected file from opening to a final 0 or 1. OpenInfectedFile clears the out-flag and
 * supplies the handle, a technique works on it and names an Outcome, and Conclude closes the
 * handle and turns that outcome into the result, passing deletions to DeleteInfectedFile. The
 * context built at the start settles whether a deletion may run the directives.
 */
#include "disinfect/frame.h"

#include "kelvorn/companion/runtime.h"
#include "clean/clean_directives.h"

namespace kv::disinfect {

DisinfectContext FullContext(const kv::engine::EngineContext& engine, const char* path, int32_t wormId,
                             int32_t modeFlag, int32_t* outFlag) {
  return {&engine, engine.files, path, wormId, modeFlag, outFlag, true, kv::clean::ApplyCleaningDirectives};
}

DisinfectContext ShortContext(const kv::engine::EngineContext& engine, const char* path, int32_t* outFlag) {
  // Mode flag 1, carriesWormId false and the null directives each rule out a directives call.
  return {&engine, engine.files, path, 0, 1, outFlag, false, nullptr};
}

int32_t FileHandle::Close() {
  if (handle_ == -1) return 0;
  const int32_t result = files_->close(handle_);
  // Forgetting the handle lets the destructor follow an explicit Close without closing it twice.
  handle_ = -1;
  return result;
}

int32_t DeleteInfectedFile(const DisinfectContext& context, FileHandle* handle, FailedRemoval report) {
  // Closed first, so that the file is not still held open by this handle when the removal runs.
  if (handle != nullptr) handle->Close();
  if (context.carriesWormId && context.modeFlag == 0 && context.directives != nullptr &&
      context.engine != nullptr) {
    context.directives(*context.engine, context.path, context.wormId);
  }
  context.files->setPermission(context.path, kPermissionReadWrite);
  wxSetFileAttributes(context.path, kAttrNormal);
  const bool removed = context.files->remove(context.path) == 1;
  if (report == FailedRemoval::kResult) return removed ? 1 : 0;
  if (!removed && context.outFlag != nullptr) *context.outFlag = 1;
  return 1;
}

int32_t OpenInfectedFile(const DisinfectContext& context, FrameRules rules, int32_t* length) {
  if (context.outFlag != nullptr) *context.outFlag = 0;
  if (context.files == nullptr || context.path == nullptr) return -1;
  if (rules.normalAttributesFirst) wxSetFileAttributes(context.path, kAttrNormal);
  const int32_t handle = context.files->open(context.path, kOpenReadWrite, 0);
  if (handle == -1) return -1;
  *length = context.files->length(handle);
  return handle;
}

int32_t Conclude(const DisinfectContext& context, FileHandle* handle, FrameRules rules, Outcome outcome) {
  switch (outcome) {
    case Outcome::kRepaired:
      handle->Close();
      return 1;
    case Outcome::kDelete:
      return DeleteInfectedFile(context, handle, rules.removal);
    case Outcome::kDeclined:
      break;
  }
  handle->Close();
  return 0;
}

}  // namespace kv::disinfect
