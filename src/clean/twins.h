// Twin restorers: a worm named like Docs.exe imitates a folder Docs, or a
// document Docs.doc, that it made hidden. These give the user the real item
// back by clearing the hiding attributes.
#pragma once
#include <cstdint>

namespace kv::clean {

// Makes the folder the worm imitates visible again (hidden and system bits
// cleared, others kept). 1 when a folder's attributes were changed, else 0.
int32_t UnhideFolderTwin(const char* path);

// Sets the document "<name without extension>.doc" to normal attributes; its
// existence is not tested first. 1 when the set operation succeeded, else 0.
int32_t UnhideDocumentTwin(const char* path);

}  // namespace kv::clean
