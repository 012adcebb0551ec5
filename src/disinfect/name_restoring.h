// Name-restoring disinfectors: the worm hid a victim file inside an
// executable that carries the victim's name with an executable extension.
// The worm body goes and the victim gets its own name back. Built so far:
// the document droppers, whose victim is a Word document.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

int32_t DisinfectDocumentDropperById(const DisinfectContext& context);
int32_t DisinfectDocumentDropper(const DisinfectContext& context);

// The document name of path: its extension (after the last '.' of the
// file-name part) replaced by "DOC", the dot kept; a file-name part without a
// dot leaves the path as it is. false when the name does not fit 1,024 bytes.
bool DocumentName(const char* path, char* out);

// Decodes length bytes from source to destination in 1,024-byte blocks, each
// byte XORed with a running key that starts at 0 (byte i with i mod 256).
// 0 on a failed seek, a short read or a short write.
int32_t XorWithRunningKey(FileWrapObject* files, int32_t handle, int32_t source, int32_t destination,
                          int32_t length);

}  // namespace kv::disinfect
