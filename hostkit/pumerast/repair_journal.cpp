// The scan-support library: the repair journal object the engine records
// its changes on. CreateRMDInfoObject begins a journal session on the
// process's image (or joins the one the host already began), and
// DeleteRMDInfoObject ends it when it began it. Fields 1-3, 5 and 6 of the
// object are left null: the engine never calls them.
#include <new>
#include <string>
#include <vector>

#include "image/debug.h"
#include "journal/journal.h"
#include "registry/limits.h"
#include "image/guarded.h"
#include "kelvorn/export.h"
#include "kelvorn/companion/journal.h"
#include "registry/ansi.h"
#include "registry/store.h"

namespace {

constexpr int32_t kEngineId = 42;

struct JournalObject {
  RMDInfoObject procedures;  // first, so the engine's pointer is this object's
  int64_t session = 0;
  bool ownsSession = false;
};

// Reads a file through the engine's own file access object.
bool ReadThrough(FileWrapObject* files, const std::string& windowsPath, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (!files || !files->open || !files->read || !files->close) return false;
  int32_t handle = files->open(windowsPath.c_str(), kOpenReadOnly, 0);
  if (handle < 0) return false;
  bool ok = true;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    int32_t got = files->read(handle, chunk.data(), static_cast<int32_t>(chunk.size()));
    if (got < 0 || static_cast<size_t>(got) > chunk.size()) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<size_t>(got) > kv::journal::kMaxRecordedFileSize) {
      ok = false;  // too large to keep
      break;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  files->close(handle);
  if (!ok) bytes.clear();
  return ok;
}

// The object's session is the journal's open one; anything else (the host
// ended it, the image was closed) means nothing more is recorded.
kv::journal::Journal* JournalOf(RMDInfoObject* object) {
  if (!object) return nullptr;
  JournalObject* self = reinterpret_cast<JournalObject*>(object);
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  if (!journal || journal->openSession() != self->session || self->session == 0) return nullptr;
  return journal;
}

int32_t RecordFile(RMDInfoObject* object, FileWrapObject* files, const char* path, int32_t /*engineId*/,
                   int32_t attributes, int32_t* out) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (out) *out = 0;
    kv::journal::Journal* journal = JournalOf(object);
    if (!journal || !path) return 0;
    kv::journal::FileAccess access;
    access.read = [files](const std::string& windowsPath, std::vector<uint8_t>& bytes) {
      return ReadThrough(files, windowsPath, bytes);
    };
    std::string error;
    return kv::image::DebugOnFailure(journal->recordFile(path, attributes, access, error), error) ? 1 : 0;
  });
}

int32_t RecordValue(RMDInfoObject* object, FileWrapObject* /*files*/, const char* keyText, const char* valueName,
                    int32_t /*engineId*/, int32_t* out) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (out) *out = 0;
    kv::journal::Journal* journal = JournalOf(object);
    kv::reg::Store* store = kv::reg::CurrentStore();
    if (!journal || !store || !keyText) return 0;
    // The engine's text is in the image's code page; the journal keeps UTF-8.
    std::optional<std::string> key = kv::reg::FromAnsi(keyText);
    std::optional<std::string> name = kv::reg::FromAnsi(valueName);
    if (!key || !name) return 0;
    std::string error;
    return kv::image::DebugOnFailure(journal->recordValue(*store, *key, *name, error), error) ? 1 : 0;
  });
}

int32_t RecordKey(RMDInfoObject* object, FileWrapObject* /*files*/, const char* keyText, int32_t /*engineId*/,
                  int32_t /*one*/, int32_t /*alsoOne*/, int32_t* out) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (out) *out = 0;
    kv::journal::Journal* journal = JournalOf(object);
    kv::reg::Store* store = kv::reg::CurrentStore();
    if (!journal || !store || !keyText) return 0;
    std::optional<std::string> key = kv::reg::FromAnsi(keyText);
    if (!key) return 0;
    std::string error;
    return kv::image::DebugOnFailure(journal->recordKey(*store, *key, error), error) ? 1 : 0;
  });
}

}  // namespace

extern "C" {

KV_EXPORT int32_t CreateRMDInfoObject(RMDInfoObject** journal) {
  return kv::image::Guarded<int32_t>(0, [&]() -> int32_t {
    if (!journal) return 0;
    *journal = nullptr;
    kv::journal::Journal* store = kv::journal::CurrentJournal();
    if (!store) return 0;
    JournalObject* object = new (std::nothrow) JournalObject{};
    if (!object) return 0;
    object->procedures.recordFile = RecordFile;
    object->procedures.recordValue = RecordValue;
    object->procedures.recordKey = RecordKey;
    if (store->openSession() != 0) {
      object->session = store->openSession();  // the host's named session
    } else {
      std::string error;
      object->session = kv::journal::BeginCurrentSession("engine", kEngineId, error);
      object->ownsSession = object->session != 0;
      if (object->session == 0) {
        kv::image::DebugReason(error);
        delete object;
        return 0;
      }
    }
    *journal = &object->procedures;
    return 1;
  });
}

KV_EXPORT void DeleteRMDInfoObject(RMDInfoObject* journal) {
  if (!journal) return;
  JournalObject* object = reinterpret_cast<JournalObject*>(journal);
  try {
    if (object->ownsSession && JournalOf(journal)) {
      std::string error;
      kv::image::DebugOnFailure(kv::journal::EndCurrentSession(error), error);
    }
  } catch (...) {
  }
  delete object;
}

}  // extern "C"
