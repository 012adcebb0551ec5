// The engine as `kelvorn scan` drives it: through its C ABI only, as any
// host would.
#include "scan_engine.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "host_copy.h"
#include "image/codepage.h"
#include "image/modules.h"
#include "image/files.h"
#include "image/paths.h"
#include "journal/journal.h"
#include "kelvorn/clean.h"
#include "kelvorn/hostkit.h"
#include "kelvorn/kelvorn.h"
#include "registry/limits.h"

namespace fs = std::filesystem;

namespace kv::cli {

namespace {

int32_t AddReport(HostReporter* reporter, const DetectionReport* report) {
  auto* self = reinterpret_cast<ScanReporter*>(reporter);
  if (report == nullptr) return 0;
  std::memcpy(&self->report, report, sizeof self->report);
  self->hasReport = true;
  return 1;
}

int32_t CurrentReport(HostReporter* reporter, DetectionReport** report) {
  auto* self = reinterpret_cast<ScanReporter*>(reporter);
  if (report == nullptr || !self->hasReport) return 0;
  *report = &self->report;
  return 1;
}

// A zero-padded field that may fill its width without a terminator.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string HostOpenProblem(const std::string& hostPath) {
  if (hostPath.empty()) return "cannot be opened";
  std::error_code ec;
  fs::file_status status = fs::status(hostPath, ec);
  if (ec) return ec.message();
  if (!fs::is_regular_file(status)) return "not a regular file";
  if (access(hostPath.c_str(), R_OK) != 0) return std::strerror(errno);
  return "cannot be opened through the image (the path is refused)";
}

// A file opened but not read whole, or no file at all by the time it was
// read: a folder in its place, as far as the name tells.
std::string UnreadProblem(const std::string& hostPath) {
  struct stat st;
  if (!hostPath.empty() && stat(hostPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "not a regular file";
  return "cannot be read";
}

// Whether the file at the path is still the one the scan found (not gone,
// refused, or a folder now); false with the reason otherwise.
bool StillTheScannedFile(kv::image::Image* image, const std::string& enginePath, std::string& reason) {
  if (image == nullptr) {
    reason = "the system image is not open";
    return false;
  }
  kv::image::ResolvedPath resolved;
  std::string why;
  kv::image::PathStatus status =
      kv::image::ResolvePath(*image, enginePath, kv::image::Resolve::kExisting, resolved, &why);
  if (status == kv::image::PathStatus::kNotFound || status == kv::image::PathStatus::kPathNotFound) {
    reason = "the file vanished before it could be cleaned";
    return false;
  }
  if (status != kv::image::PathStatus::kOk) {
    reason = "the path is refused: " + (why.empty() ? std::string("it cannot be resolved") : why);
    return false;
  }
  if (resolved.directory) {
    reason = "a folder stands at the path now, not the file that was scanned";
    return false;
  }
  return true;
}

// Records the file, with its bytes, in the open journal session.
bool SaveBeforeClean(kv::image::Image& image, const std::string& enginePath, std::string& error) {
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  if (journal == nullptr || journal->openSession() == 0) {
    error = "no journal session is open";
    return false;
  }
  kv::journal::ImageFileAccess files(image);
  // The journal records a file it cannot read, or one too large to keep,
  // without its bytes; such a record could not give the file back.
  std::vector<uint8_t> bytes;
  if (!files.read(enginePath, bytes)) {
    error = "it cannot be read whole (at most " + std::to_string(kv::journal::kMaxRecordedFileSize >> 20) +
            " MiB are kept)";
    return false;
  }
  uint32_t attributes = kv::image::FileAttributes(image, enginePath);
  return journal->recordFile(enginePath, static_cast<int32_t>(attributes), files, error);
}

}  // namespace

ScanReporter::ScanReporter() : procedures{}, report{}, hasReport(false) {
  procedures.addReport = AddReport;
  procedures.currentReport = CurrentReport;
}

fs::path LoadedEngineDirectory() { return kv::image::EngineDirectory(); }

EngineSession::~EngineSession() { Stop(); }

bool EngineSession::Start(const ScanImage& image, std::string& error, const CleanRequest* clean) {
  char text[1024] = {};
  const int32_t opened = image.kind == ScanImage::Kind::kHostFolder
                             ? KvOpenHostFolder(image.path.c_str(), nullptr, text, sizeof text)
                             : KvOpenImage(image.path.c_str(), text, sizeof text);
  if (opened != 1) {
    error = std::string("cannot open the system image: ") + text;
    return false;
  }
  imageOpen_ = true;
  if (clean != nullptr) {
    // The engine binds the journal only when the host has loaded its
    // library first.
    fs::path library = LoadedEngineDirectory() / kv::image::MapLibraryName("pumerast.dll");
    journalLibrary_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (journalLibrary_ == nullptr) {
      error = "cannot load the journal library " + library.string() + ": " + dlerror() +
              " (without it no change could be recorded or undone, so nothing was cleaned)";
      Stop();
      return false;
    }
    std::string why;
    session_ = kv::journal::BeginCurrentSession(clean->label, 42, why);
    if (session_ == 0) {
      error = "cannot begin a journal session in " + image.path.string() + ": " + why +
              " (without the journal no change could be undone, so nothing was cleaned)";
      Stop();
      return false;
    }
    cleaning_ = true;
    request_ = *clean;
  }
  if (LibInit() == 0) {
    fs::path directory = LoadedEngineDirectory();
    error = "the engine did not start (LibInit failed): check that its companion libraries and a valid "
            "ferrunal.dat lie in " + (directory.empty() ? std::string("the engine's folder") : directory.string()) +
            " ('kelvorn sigdb verify' checks the database)";
    Stop();
    return false;
  }
  engineStarted_ = true;
  if (CreateWormScanObject(&object_, 0) != 1 || object_ == nullptr) {
    error = "the engine could not create a scan object (out of memory)";
    Stop();
    return false;
  }
  // The engine has loaded the file access library; handles are that
  // library's own, so the command's object and the engine's share them.
  fileLibrary_ = dlopen(kv::image::MapLibraryName("osmerik.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (fileLibrary_ != nullptr) {
    auto create = reinterpret_cast<CreateFileWrapObjectProc>(dlsym(fileLibrary_, "CreateFileWrapObject"));
    deleteFiles_ = reinterpret_cast<DeleteFileWrapObjectProc>(dlsym(fileLibrary_, "DeleteFileWrapObject"));
    if (create == nullptr || deleteFiles_ == nullptr || create(&files_) == 0) files_ = nullptr;
  }
  if (files_ == nullptr) {
    error = "the file access library is not loaded beside the engine";
    Stop();
    return false;
  }
  return true;
}

bool EngineSession::Finish(std::string& error) {
  if (files_ != nullptr && deleteFiles_ != nullptr) deleteFiles_(files_);
  files_ = nullptr;
  if (fileLibrary_ != nullptr) dlclose(fileLibrary_);
  fileLibrary_ = nullptr;
  if (object_ != nullptr) DeleteWormScanObject(object_);
  object_ = nullptr;
  if (engineStarted_) LibDeinit();
  engineStarted_ = false;
  // Ended after the engine let go of the journal, so "after" holds every
  // change it made.
  bool ended = true;
  if (session_ != 0 && cleaning_) {
    std::string why;
    if (!kv::journal::EndCurrentSession(why)) {
      error = "cannot end journal session " + std::to_string(session_) + ": " + why +
              " (its undo will need --force)";
      ended = false;
    }
  }
  cleaning_ = false;
  if (journalLibrary_ != nullptr) dlclose(journalLibrary_);
  journalLibrary_ = nullptr;
  if (imageOpen_) KvCloseImage();
  imageOpen_ = false;
  return ended;
}

void EngineSession::Stop() {
  std::string ignored;
  Finish(ignored);
}

ScanOutcome EngineSession::Scan(const std::string& enginePath, const std::string& displayName,
                                const std::string& hostPath, const ScanWants& wants) {
  ScanOutcome outcome;
  if (enginePath.size() >= KV_PATH_SIZE) {
    outcome.kind = ScanOutcome::kError;
    outcome.error = "the path is longer than the engine's 1,023 characters";
    return outcome;
  }
  // A file longer than the engine's 32-bit offsets reach is scanned by its
  // first 2 GiB: every offset a signature can name lies there.
  int32_t handle =
      files_->open(enginePath.c_str(), kOpenReadOnly | kOpenFlagAddressableStart | kOpenFlagSeenRegular, 0);
  if (handle < 0) {
    outcome.kind = ScanOutcome::kError;
    outcome.error = HostOpenProblem(hostPath);
    return outcome;
  }
  // The size comes from the open file, so the walk needs no stat of its own,
  // and a run that shows no size asks none.
  if (wants.size || wants.maxFileSize != 0) {
    int32_t length = files_->length(handle);
    if (length < 0) {
      files_->close(handle);
      outcome.kind = ScanOutcome::kError;
      outcome.error = UnreadProblem(hostPath);
      return outcome;
    }
    outcome.size = static_cast<uint64_t>(length);
    struct stat st;
    if (length == kMaxAddressableLength && !hostPath.empty() && stat(hostPath.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > outcome.size)
      outcome.size = static_cast<uint64_t>(st.st_size);
    if (wants.maxFileSize != 0 && outcome.size > wants.maxFileSize) {
      files_->close(handle);
      outcome.kind = ScanOutcome::kSkipped;
      return outcome;
    }
  }
  reporter_.Reset();
  // The host context is all zero here: the engine only reads it, and the
  // clean sets it afresh for itself. The fifth argument must not be null;
  // the engine does not use it.
  int32_t status = object_->setFile(object_, handle, enginePath.c_str(), &context_, &context_, 0, nullptr);
  if (status == KV_STATUS_DONE) status = object_->scan(object_, displayName.c_str(), &reporter_.procedures, 0);

  if (status == KV_STATUS_DETECTED && reporter_.hasReport) {
    outcome.kind = ScanOutcome::kFound;
    outcome.wormId = reporter_.report.wormId;
    outcome.wormName = FieldText(reporter_.report.wormName, sizeof reporter_.report.wormName);
    if (outcome.wormName.empty()) outcome.wormName = "WormId." + std::to_string(outcome.wormId);
  } else if (status == KV_STATUS_CLEAN_FILE) {
    outcome.kind = ScanOutcome::kOk;
  } else {
    outcome.kind = ScanOutcome::kError;
    outcome.error = status == KV_STATUS_OPEN_FAILED ? HostOpenProblem(hostPath)
                                                    : std::string("the engine answered ") + std::to_string(status) +
                                                          " (" + KvStatusText(status) + ")";
  }
  if (outcome.kind == ScanOutcome::kFound || (wants.typeLetter && outcome.kind == ScanOutcome::kOk)) {
    DetectionInfo info{};
    object_->info(object_, &reporter_.procedures, &info);
    outcome.typeLetter = info.fileTypeLetter;
  }
  // The close fails when a read found no file under the name (a folder put
  // there since the walk): whatever the engine answered, it saw no file.
  if (files_->close(handle) != 0 && outcome.kind != ScanOutcome::kError) {
    outcome = ScanOutcome{};
    outcome.kind = ScanOutcome::kError;
    outcome.error = UnreadProblem(hostPath);
    return outcome;
  }
  if (cleaning_ && outcome.kind == ScanOutcome::kFound) {
    outcome.clean = request_.action == DetectionAction::kClean
                        ? Clean(enginePath, displayName, hostPath, outcome.typeLetter)
                                                               : SetAside(enginePath);
  }
  return outcome;
}

CleanOutcome EngineSession::Clean(const std::string& enginePath, const std::string& displayName,
                                  const std::string& hostPath, char typeLetter) {
  CleanOutcome outcome;
  outcome.word = CleanOutcome::kNotCleaned;
  kv::image::Image* image = kv::image::Current();
  if (!StillTheScannedFile(image, enginePath, outcome.reason)) return outcome;
  // Quarantine first: the file's bytes go into the run's journal session
  // before the engine may change or remove it, so undo can give it back.
  std::string saveError;
  if (!SaveBeforeClean(*image, enginePath, saveError)) {
    outcome.reason = "it could not be saved in the quarantine first, so it was left alone: " + saveError;
    return outcome;
  }
  // The scan's handle is closed: the clean works on the path alone. The
  // reporter still holds the scan's report, which the clean slot checks.
  context_ = HostContextRecord{};
  int32_t set = object_->setFile(object_, -1, enginePath.c_str(), &context_, &context_, 0, nullptr);
  if (set != KV_STATUS_DONE) {
    outcome.reason = "the engine refused the file (" + std::to_string(set) + ")";
    return outcome;
  }
  int32_t code = object_->clean(object_, &reporter_.procedures, request_.fileOnly ? KV_CLEAN_MODE_FILE_ONLY : 0);
  CleanOutcome decided = DecideCleanOutcome(code, LookAgain(enginePath, displayName, hostPath));
  // A journal that stops recording refuses every later change, so the
  // engine's answer alone would hide why nothing happened.
  if (kv::journal::Journal* journal = kv::journal::CurrentJournal();
      journal != nullptr && decided.word == CleanOutcome::kNotCleaned) {
    if (std::string refused = journal->refusal(); !refused.empty()) {
      decided.reason += "; the journal could not record a change (" + refused + "), so the changes were refused";
    }
  }
  // A worm's own record repairs only what it names; the autostart entries
  // that still start the removed file go with the sweep of its kind, as
  // `kelvorn repair --from-scan` does. A disinfected file is a program the
  // user keeps, so its startup references stay.
  if (request_.sweep &&
      (decided.word == CleanOutcome::kRemoved || decided.word == CleanOutcome::kPendingAtBoot)) {
    decided.sweepCode = WORM_CleanUserMode(enginePath.c_str(), SweepWormIdFor(typeLetter), KV_DETECTION_TYPE_WORM);
  }
  return decided;
}

CleanOutcome EngineSession::SetAside(const std::string& enginePath) {
  const bool move = request_.action == DetectionAction::kMove;
  CleanOutcome outcome;
  outcome.word = move ? CleanOutcome::kNotMoved : CleanOutcome::kNotCopied;
  kv::image::Image* image = kv::image::Current();
  if (!StillTheScannedFile(image, enginePath, outcome.reason)) return outcome;
  // Into the image's quarantine first, as a clean saves a file, so that
  // `kelvorn quarantine restore` and `journal undo` can give it back.
  std::string error;
  if (!SaveBeforeClean(*image, enginePath, error)) {
    outcome.reason = "it could not be saved in the quarantine first, so it was left in place: " + error;
    return outcome;
  }
  kv::journal::Journal* journal = kv::journal::CurrentJournal();
  if (auto copy = journal->savedCopyOf(session_, enginePath)) outcome.quarantineId = copy->id;
  const std::string kept = outcome.quarantineId != 0
                               ? " (quarantine copy " + std::to_string(outcome.quarantineId) + " keeps it too)"
                               : std::string();
  kv::journal::ImageFileAccess files(*image);
  std::vector<uint8_t> bytes;
  if (!files.read(enginePath, bytes)) {
    outcome.reason = "it cannot be read again; the file is left in place" + kept;
    return outcome;
  }
  std::string leaf = enginePath.substr(enginePath.find_last_of('\\') + 1);
  std::string name;
  if (!kv::image::CodePage::For(image->profile().ansiCodePage).toUtf8(leaf, name)) name = leaf;
  std::filesystem::path written;
  if (!WriteNewHostFile(request_.folder, name, bytes, true, written, error)) {
    outcome.reason = error + "; the file is left in place" + kept;
    return outcome;
  }
  outcome.savedTo = written.string();
  if (!move) {
    outcome.word = CleanOutcome::kCopied;
    return outcome;
  }
  if (!files.remove(enginePath, error)) {
    outcome.reason = "copied to " + outcome.savedTo + ", but it cannot be removed: " + error +
                     "; the file is left in place";
    return outcome;
  }
  kv::image::ResolvedPath resolved;
  if (kv::image::ResolvePath(*image, enginePath, kv::image::Resolve::kExisting, resolved) == kv::image::PathStatus::kOk) {
    outcome.reason = "copied to " + outcome.savedTo + ", but the file is still there after its removal";
    return outcome;
  }
  outcome.word = CleanOutcome::kMoved;
  return outcome;
}

FileAfterClean EngineSession::LookAgain(const std::string& enginePath, const std::string& displayName,
                                        const std::string& hostPath) {
  FileAfterClean after;
  kv::image::Image* image = kv::image::Current();
  kv::image::ResolvedPath resolved;
  if (image == nullptr ||
      kv::image::ResolvePath(*image, enginePath, kv::image::Resolve::kExisting, resolved) != kv::image::PathStatus::kOk ||
      resolved.directory) {
    after.state = FileAfterClean::kGone;
    return after;
  }
  after.pendingAtBoot = DeletionPendingAtBoot(*image, enginePath);
  int32_t handle = files_->open(enginePath.c_str(), kOpenReadOnly, 0);
  if (handle < 0) {
    after.state = FileAfterClean::kUnreadable;
    after.why = HostOpenProblem(hostPath);
    return after;
  }
  reporter_.Reset();
  context_ = HostContextRecord{};
  int32_t status = object_->setFile(object_, handle, enginePath.c_str(), &context_, &context_, 0, nullptr);
  if (status == KV_STATUS_DONE) status = object_->scan(object_, displayName.c_str(), &reporter_.procedures, 0);
  files_->close(handle);
  if (status == KV_STATUS_DETECTED && reporter_.hasReport) {
    after.state = FileAfterClean::kDetected;
    after.detectedName = FieldText(reporter_.report.wormName, sizeof reporter_.report.wormName);
    if (after.detectedName.empty()) after.detectedName = "WormId." + std::to_string(reporter_.report.wormId);
  } else if (status == KV_STATUS_CLEAN_FILE) {
    after.state = FileAfterClean::kClean;
  } else {
    after.state = FileAfterClean::kUnreadable;
    after.why = "the engine answered " + std::to_string(status) + " (" + KvStatusText(status) + ")";
  }
  return after;
}

}  // namespace kv::cli
