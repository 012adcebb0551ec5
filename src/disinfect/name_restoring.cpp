/*
 * Takes the worm off the front of an infected file, decodes the victim where it was encoded, and
 * moves the file to the victim's name. The disinfectors hand RunOnKnownLength a lambda that checks
 * the layout, changes the file and returns an Outcome. Whatever the new name depends on is
 * gathered before the cut, into locals outside the lambda. The lambda also sets a local repaired
 * flag, and the rename follows only after the run has returned with that flag set. A file whose
 * contents were not restored therefore keeps its name.
 */
#include "disinfect/name_restoring.h"

#include <cstring>
#include <string_view>

#include "disinfect/helpers.h"
#include "disinfect/host_outcomes.h"
#include "disinfect/primitives.h"
#include "kelvorn/companion/runtime.h"

namespace kv::disinfect {
namespace {

using Name = char[kPathLimit + 1];

constexpr int32_t kRunningKeyBlock = 1024;

// The path with its extension (the dot included) replaced by `extension`;
// appended when the file name has none.
bool ReplaceExtension(std::string_view path, std::string_view extension, Name renamed) {
  // With ".pdf", "a.b\report.exe" becomes "a.b\report.pdf": only a dot in the file-name part
  // counts, so the one in the directory is left alone.
  const std::optional<size_t> dot = LastDotInFileName(path);
  return JoinPath(renamed, {dot ? path.substr(0, *dot) : path, extension});
}

bool Exists(FileWrapObject* files, const char* path) { return files->exists(path, 0) != -1; }

// Renames unless the new name is the file's own; 0 on success, as the file
// access object answers.
int32_t RenameTo(FileWrapObject* files, const char* path, const char* renamed) {
  // Answering 0 here lets callers that test for 0 treat an already correct name as a successful
  // rename.
  if (SamePathCaseBlind(path, renamed)) return 0;
  return files->rename(path, renamed);
}

// body serves twice: it is the number of leading bytes stripped, and a file no longer than it
// holds no document.
struct DropperRow {
  int32_t wormId;
  int32_t body;
  bool runningKey;  // the document behind the body is XORed with a running key
};

constexpr DropperRow kDropperRows[] = {
    {2225, 45568, false},  {2229, 54272, false},  {2254, 43008, false},
    {2527, 128512, false}, {2528, 396288, true},  {2573, 88064, false},
};
// Passed straight to DisinfectDropper, so its wormId is not compared with the context's.
constexpr DropperRow kSingleDropper = {2137, 43008, false};

// Handles two layouts. If the document lies beside the infected file, the infected file is simply
// removed; otherwise the document is behind the worm body and is recovered in place, then renamed.
int32_t DisinfectDropper(const DisinfectContext& context, const DropperRow& row, bool documentAttributes) {
  // Cleared before the first early return, so a call that gives up below leaves 0 in it.
  if (context.outFlag != nullptr) *context.outFlag = 0;
  if (context.files == nullptr || context.path == nullptr) return 0;
  Name document;
  if (!DocumentName(context.path, document)) return 0;
  // A document of another name beside the infected file is the victim
  // itself: the infected file is only a copy of it.
  if (!SamePathCaseBlind(document, context.path) && Exists(context.files, document)) {
    // The surviving document gets normal attributes before the infected copy goes. The return
    // value is 1 only if remove answers 1.
    wxSetFileAttributes(document, kAttrNormal);
    context.files->setPermission(context.path, kPermissionReadWrite);
    return context.files->remove(context.path) == 1 ? 1 : 0;
  }
  // Past the branch above, document either does not exist or is context.path itself, as when the
  // path already ends in ".doc". The call thus matters only in the second case, where it resets
  // the infected file before it is processed.
  if (documentAttributes) wxSetFileAttributes(document, kAttrNormal);
  bool repaired = false;
  const int32_t result =
      RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
        // Equality counts as no document: for WormId 2225 a file of 45,568 bytes is all worm,
        // while 45,569 bytes leave one byte to keep.
        if (length <= row.body) return Outcome::kDelete;
        if (StripLeadingBytes(context.files, handle, row.body) == 0) return Outcome::kDeclined;
        if (row.runningKey) {
          // Stripping has moved the document to offset 0, so the range to decode is what remains:
          // a 400,000-byte file of WormId 2528 leaves 3,712 bytes.
          RangeJob job;
          job.length = int64_t{length} - row.body;
          job.blockSize = kRunningKeyBlock;
          job.transform.kind = ByteTransform::Kind::kRunningXor;
          if (!TransformRange(context.files, handle, job.length, job)) return Outcome::kDeclined;
        }
        repaired = true;
        return Outcome::kRepaired;
      });
  // The result of the rename is ignored; the return value reports the disinfection alone.
  if (repaired) RenameTo(context.files, context.path, document);
  return result;
}

enum class DocumentType : uint8_t { kPdf, kDoc, kDocx, kProgram, kUnknown };

// head must hold at least 4 bytes. Contents that match no signature are kUnknown, which the caller
// treats differently before and after the cut.
DocumentType ClassifyDocument(const uint8_t* head) {
  if (std::memcmp(head, "%PDF", 4) == 0) return DocumentType::kPdf;
  if (std::memcmp(head, "\xD0\xCF\x11\xE0", 4) == 0) return DocumentType::kDoc;
  if (std::memcmp(head, "PK\x03\x04", 4) == 0) return DocumentType::kDocx;
  if (head[0] == 'M' && head[1] == 'Z') return DocumentType::kProgram;
  return DocumentType::kUnknown;
}

// The media extension the first bytes show, or null.
const char* MediaExtension(const uint8_t* head) {
  // Compares up to 9 bytes, so head must be at least that long; kMediaHeadRead supplies 10.
  if (std::memcmp(head, "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49", 9) == 0) return "jpg";
  if (std::memcmp(head, "\x52\x49\x46\x46\x04\x80\x3B\x00\x57", 9) == 0 || std::memcmp(head, "\xFF\xFB", 2) == 0 ||
      std::memcmp(head, "\x49\x44\x33\x03", 4) == 0)
    return "mp3";
  return nullptr;
}

constexpr int32_t kStoredNameBody = 15260;
// The 256 bytes read from here end at 15,256, inside the 15,260-byte body, so no host byte can be
// taken for part of the name.
constexpr int32_t kStoredNameAt = 15000;
constexpr int32_t kStoredNameRead = 256;
constexpr int32_t kStoredExtensionBody = 172032;
constexpr int32_t kStoredExtensionTrailer = 35;
constexpr int32_t kStoredExtensionFromEnd = 3;
constexpr int32_t kStoredExtensionRead = 4;  // from 3 bytes before the end: at most 3 arrive
constexpr int32_t kMediaHeadRead = 10;
// Layout: 16 marker bytes, then the host offset at 16 and the host size at 20, 4 bytes each.
constexpr int32_t kEncodedDocumentTrailer = 24;
constexpr uint8_t kEncodedDocumentMarker[16] = {0x05, 0xA1, 0xAB, 0x9F, 0xA8, 0xED, 0xC3, 0x45,
                                                0x89, 0xF4, 0x36, 0x93, 0x15, 0xA9, 0x47, 0xEB};
constexpr int32_t kEncodedDocumentHead = 1024;
constexpr uint8_t kEncodedDocumentShift = 100;
constexpr int32_t kDocumentTypeTrailer = 8;
constexpr int32_t kDocumentTypeHeadRead = 10;

}  // namespace

bool DocumentName(const char* path, char* out) {
  const std::string_view text = path;
  const std::optional<size_t> dot = LastDotInFileName(text);
  // Without a dot the result equals path, which callers recognise with SamePathCaseBlind and so
  // neither delete nor rename the file on account of it.
  if (!dot) return JoinPath(out, {text});
  return JoinPath(out, {text.substr(0, *dot + 1), "DOC"});
}

int32_t DisinfectDocumentDropperById(const DisinfectContext& context) {
  for (const DropperRow& row : kDropperRows) {
    if (row.wormId == context.wormId) return DisinfectDropper(context, row, true);
  }
  return 0;
}

int32_t DisinfectDocumentDropper(const DisinfectContext& context) {
  return DisinfectDropper(context, kSingleDropper, false);
}

int32_t DisinfectRestoreStoredName(const DisinfectContext& context) {
  Name renamed;
  bool repaired = false;
  const int32_t result =
      RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
        if (length <= kStoredNameBody) return Outcome::kDelete;
        char name[kStoredNameRead + 1] = {};
        // The name lies within the bytes that StripLeadingBytes removes, so it has to be read
        // first.
        const int32_t got = ReadUpToAt(context.files, handle, kStoredNameAt, name, kStoredNameRead);
        if (got <= 0) return Outcome::kDeclined;
        // Overwrites the last byte read, so the text is terminated even if the worm stored no
        // zero; at most 255 characters survive.
        name[got - 1] = 0;
        const std::string_view path = context.path;
        // The name comes from the infected file, so it is checked before use and joined to the
        // file's present directory. Refusing it here leaves the file unchanged.
        if (!IsPlainName(name) || !JoinPath(renamed, {path.substr(0, FileNameStart(path)), name}))
          return Outcome::kDeclined;
        if (StripLeadingBytes(context.files, handle, kStoredNameBody) == 0) return Outcome::kDeclined;
        repaired = true;
        return Outcome::kRepaired;
      });
  if (!repaired) return result;
  wxSetFileAttributes(context.path, kAttrNormal);
  // Unlike the disinfectors that ignore the rename, this one returns 0 when it fails, even though
  // the contents are already restored.
  return RenameTo(context.files, context.path, renamed) == 0 ? 1 : 0;
}

int32_t DisinfectRestoreStoredExtension(const DisinfectContext& context) {
  Name renamed;
  bool repaired = false;
  const int32_t result =
      RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
        if (length <= kStoredExtensionBody) return Outcome::kDelete;
        char extension[kStoredExtensionRead] = {};
        // These 3 bytes belong to the 35-byte trailer that the cut below discards, so they are
        // saved first.
        const int32_t got = ReadUpToAt(context.files, handle, int64_t{length} - kStoredExtensionFromEnd, extension,
                                       kStoredExtensionRead);
        if (got <= 0) return Outcome::kDeclined;
        extension[kStoredExtensionRead - 1] = 0;
        const std::string_view path = context.path;
        const std::optional<size_t> dot = LastDotInFileName(path);
        if (!IsPlainName(extension) || !JoinPath(renamed, {dot ? path.substr(0, *dot + 1) : path, extension}))
          return Outcome::kDeclined;
        // A file of 172,067 bytes passes the length test above but has its host end at 172,032,
        // where it starts; CutWormFromFront refuses that empty host.
        const Outcome cut = CutWormFromFront(context.files, handle, length, kStoredExtensionBody,
                                      int64_t{length} - kStoredExtensionTrailer);
        repaired = cut == Outcome::kRepaired;
        return cut;
      });
  if (!repaired) return result;
  wxSetFileAttributes(context.path, kAttrNormal);
  return RenameTo(context.files, context.path, renamed) == 0 ? 1 : 0;
}

int32_t DisinfectRestoreMediaExtension(const DisinfectContext& context) {
  int32_t body = 0;
  switch (context.wormId) {
    case 2451:
    case 2453: body = 47104; break;
    case 2452: body = 68096; break;
    case 2454: body = 46592; break;
    // An unlisted WormId has no known body size, so nothing is opened or cut.
    default: return 0;
  }
  uint8_t head[kMediaHeadRead] = {};
  bool repaired = false;
  const int32_t result =
      RunOnKnownLength(context, {true, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
        if (length <= body) return Outcome::kDelete;
        // The host's first bytes are read before the cut, so a host too
        // short to be named leaves the file as it was.
        if (!ReadExactAt(context.files, handle, body, head, kMediaHeadRead)) return Outcome::kDeclined;
        // There is no trailer here: the host runs to the end of the file. With a body of 47,104, a
        // 50,000-byte file keeps 2,896 bytes.
        const Outcome cut = CutWormFromFront(context.files, handle, length, body, length);
        repaired = cut == Outcome::kRepaired;
        return cut;
      });
  if (!repaired) return result;
  const std::string_view path = context.path;
  const std::optional<size_t> dot = LastDotInFileName(path);
  // Unrecognised first bytes, or a path without a dot, leave the old name in place, and the
  // function still returns 1.
  const char* extension = MediaExtension(head);
  Name renamed;
  if (dot && extension != nullptr && JoinPath(renamed, {path.substr(0, *dot + 1), extension}))
    RenameTo(context.files, context.path, renamed);
  return 1;
}

int32_t DisinfectEncodedDocument(const DisinfectContext& context) {
  bool repaired = false;
  const int32_t result =
      RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
        uint8_t trailer[kEncodedDocumentTrailer];
        if (!ReadExactAt(context.files, handle, int64_t{length} - kEncodedDocumentTrailer, trailer,
                         kEncodedDocumentTrailer))
          return Outcome::kDeclined;
        if (std::memcmp(trailer, kEncodedDocumentMarker, sizeof kEncodedDocumentMarker) != 0) return Outcome::kDelete;
        // In a 100,000-byte file, host 60,000 and size 39,976 keep the bytes up to 99,976, exactly
        // where the trailer begins.
        const int64_t host = Int32At(trailer, 16);
        const int64_t size = Int32At(trailer, 20);
        if (host <= 0 || host >= length) return Outcome::kDelete;
        // A stored size beyond what follows the host would grow the file.
        if (size <= 0 || size > length - host) return Outcome::kDeclined;
        uint8_t head[kEncodedDocumentHead];
        if (!ReadExactAt(context.files, handle, host, head, kEncodedDocumentHead)) return Outcome::kDeclined;
        // The subtraction wraps modulo 256: 0x34 (52) minus 100 gives 0xD0 (208).
        for (uint8_t& b : head) b = static_cast<uint8_t>(b - kEncodedDocumentShift);
        // Written back at the old offset, because the cut that follows moves the host to the
        // front.
        if (!WriteExactAt(context.files, handle, host, head, kEncodedDocumentHead)) return Outcome::kDeclined;
        const Outcome cut = CutWormFromFront(context.files, handle, length, host, host + size);
        repaired = cut == Outcome::kRepaired;
        return cut;
      });
  if (!repaired) return result;
  Name document;
  // The rename is skipped if another file already has the document name, so that file is not
  // disturbed; the repair still counts.
  if (DocumentName(context.path, document) && !SamePathCaseBlind(document, context.path) &&
      !Exists(context.files, document)) {
    wxSetFileAttributes(context.path, kAttrNormal);
    RenameTo(context.files, context.path, document);
  }
  return 1;
}

int32_t DisinfectRestoreDocumentType(const DisinfectContext& context) {
  uint8_t head[kDocumentTypeHeadRead] = {};
  bool repaired = false;
  const int32_t result =
      RunOnKnownLength(context, {false, FailedRemoval::kOutFlag}, [&](int32_t handle, int32_t length) {
        int32_t stored = 0;
        if (!ReadInt32At(context.files, handle, int64_t{length} - kDocumentTypeTrailer, &stored))
          return Outcome::kDeclined;
        // The host sits directly before the trailer: length 50,000 and stored 30,000 give host
        // 19,992 and end 49,992. The subtraction is done in 64 bits, so an extreme stored value
        // cannot overflow it.
        const int64_t host = int64_t{length} - stored - kDocumentTypeTrailer;
        if (host <= 0 || host >= length) return Outcome::kDelete;
        // A stored length of 0 or 1 passes the range test but leaves fewer than 10 bytes to read,
        // so the file is declined.
        if (!ReadExactAt(context.files, handle, host, head, kDocumentTypeHeadRead)) return Outcome::kDeclined;
        // Unknown contents that begin with their own offset are the worm's
        // filler; that is known before anything is cut.
        if (ClassifyDocument(head) == DocumentType::kUnknown && Int32At(head, 0) == host)
          return Outcome::kDelete;
        const Outcome cut = CutWormFromFront(context.files, handle, length, host, int64_t{length} - kDocumentTypeTrailer);
        repaired = cut == Outcome::kRepaired;
        return cut;
      });
  if (!repaired) return result;
  const std::string_view path = context.path;
  Name renamed;
  bool named = false;
  // The same head bytes, read before the cut, now choose the name. Programs and unknown contents
  // just lose the last extension, so "report.pdf.exe" becomes "report.pdf"; a path without a dot
  // stays as it is.
  switch (ClassifyDocument(head)) {
    case DocumentType::kPdf: named = ReplaceExtension(path, ".pdf", renamed); break;
    case DocumentType::kDoc: named = ReplaceExtension(path, ".doc", renamed); break;
    case DocumentType::kDocx: named = ReplaceExtension(path, ".docx", renamed); break;
    case DocumentType::kProgram:
    case DocumentType::kUnknown: {
      const std::optional<size_t> dot = LastDotInFileName(path);
      named = JoinPath(renamed, {dot ? path.substr(0, *dot) : path});
      break;
    }
  }
  if (named) RenameTo(context.files, context.path, renamed);
  return 1;
}

}  // namespace kv::disinfect
