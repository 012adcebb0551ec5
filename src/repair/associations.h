// File association repair: the extension values and open commands of the
// executable file classes, under HKEY_LOCAL_MACHINE\SOFTWARE\Classes and under
// HKEY_CLASSES_ROOT. The extension check resets a foreign class whatever the
// path; an open command is reset only when it starts the infected file.
#pragma once
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/registry.h"

namespace kv::repair {

// One row of the class table.
struct AssociationClass {
  const char* className;       // null for rows that have only an open command
  const char* extension;       // ".exe"...; null likewise
  const char* commandKey;      // journal form, '\' separators
  const char* libraryKey;      // the same with '|' for the registry library
  const char* defaultCommand;  // what a hijacked open command is reset to
  bool ntOnly;                 // looked at only on the NT family
};

// The eight rows, in the order they are processed.
constexpr int32_t kAssociationClassCount = 8;
extern const AssociationClass kAssociationClasses[kAssociationClassCount];

// For each class in order: under HKEY_LOCAL_MACHINE, then HKEY_CLASSES_ROOT.
// path is the uppercased full path, or the bare name when bareName is 1.
// Returns 1.
int32_t RepairAssociations(const kv::engine::EngineContext& context, const char* path, int32_t bareName);

// One class under one root (kHkeyLocalMachine or kHkeyClassesRoot). Returns 1.
int32_t RepairAssociation(const kv::engine::EngineContext& context, const char* path, RegRoot root, const AssociationClass& row,
                          int32_t bareName);

}  // namespace kv::repair
