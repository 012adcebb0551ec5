// Disinfectors of worms that hide a victim file (a program, a document, a
// picture, a song) inside an executable carrying the victim's name with an
// executable extension. They strip the worm, cut any trailer and give the
// restored file its own name back: from the worm's data, from a fixed
// extension ("DOC") or from the first bytes of the restored contents.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

// A Word document behind a worm body whose size the WormId gives; renamed to
// the path with the extension "DOC".
int32_t DisinfectDocumentDropperById(const DisinfectContext& context);
// The same for the one WormId with a body of 43,008 bytes.
int32_t DisinfectDocumentDropper(const DisinfectContext& context);
// The former name is stored in the worm at 15,000.
int32_t DisinfectRestoreStoredName(const DisinfectContext& context);
// The former extension is stored in the last 3 bytes.
int32_t DisinfectRestoreStoredExtension(const DisinfectContext& context);
// A picture or a song, named after its first bytes.
int32_t DisinfectRestoreMediaExtension(const DisinfectContext& context);
// A document behind a marked 24-byte trailer, its first 1,024 bytes shifted.
int32_t DisinfectEncodedDocument(const DisinfectContext& context);
// A document or program of a stored length, named after its first bytes.
int32_t DisinfectRestoreDocumentType(const DisinfectContext& context);

// The document name of path: its extension (after the last '.' of the
// file-name part) replaced by "DOC", the dot kept; a file-name part without a
// dot leaves the path as it is. false when the name does not fit the
// 1,024-byte buffer out.
bool DocumentName(const char* path, char* out);

}  // namespace kv::disinfect
