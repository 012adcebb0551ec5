// File association repair: extension values pointing at a foreign class, and
// open commands that start the infected file, for the executable file classes.
#include "repair/associations.h"

#include <cstdio>
#include <cstring>

#include "engine/context.h"
#include "kelvorn/companion/runtime.h"
#include "repair/journal_calls.h"
#include "repair/matching.h"
#include "repair/registry_text.h"

namespace kv::repair {

const AssociationClass kAssociationClasses[kAssociationClassCount] = {
    {"exefile", ".exe", "exefile\\shell\\Open\\Command", "exefile|shell|Open|Command", "\"%1\" %*", false},
    {"comfile", ".com", "comfile\\shell\\Open\\Command", "comfile|shell|Open|Command", "\"%1\" %*", false},
    {"regfile", ".reg", "regfile\\shell\\Open\\Command", "regfile|shell|Open|Command", "regedit.exe \"%1\"",
     false},
    {"scrfile", ".scr", "scrfile\\shell\\Open\\Command", "scrfile|shell|Open|Command", "\"%1\" /S", false},
    {"batfile", ".bat", "batfile\\shell\\Open\\Command", "batfile|shell|Open|Command", "\"%1\" %*", false},
    {"piffile", ".pif", "piffile\\shell\\Open\\Command", "piffile|shell|Open|Command", "\"%1\" %*", false},
    {nullptr, nullptr, "cmdfile\\shell\\Open\\Command", "cmdfile|shell|Open|Command", "\"%1\" %*", true},
    {nullptr, nullptr, "regedit\\shell\\Open\\Command", "regedit|shell|Open|Command", "regedit.exe \"%1\"",
     true},
};

namespace {

using kv::engine::kPathSize;

// Library key paths and journal key texts of the two roots.
struct ClassesRoot {
  const char* libraryPrefix;
  const char* journalPrefix;
};

ClassesRoot PrefixesFor(RegRoot root) {
  if (root == kHkeyLocalMachine) return {"SOFTWARE|Classes|", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\"};
  return {"", "HKEY_CLASSES_ROOT\\"};
}

}  // namespace

int32_t RepairAssociation(const kv::engine::EngineContext& context, const char* path, RegRoot root, const AssociationClass& row, int32_t bareName) {
  WxOsVersionInfo version{};
  version.size = sizeof version;
  wxGetVersionEx(&version);
  if (version.platformId != 2 && row.ntOnly) return 1;

  const ClassesRoot prefixes = PrefixesFor(root);
  char libraryKey[kPathSize];
  char journalKey[kPathSize];
  char value[kPathSize];

  if (row.className != nullptr && row.extension != nullptr &&
      JoinText(libraryKey, sizeof libraryKey, prefixes.libraryPrefix, row.extension) &&
      JoinText(journalKey, sizeof journalKey, prefixes.journalPrefix, row.extension)) {
    ReadValueText(context, root, libraryKey, "", value);
    mystrupr(value);
    if (!EqualNoCase(value, row.className)) {
      JournalValue(context, journalKey, "");
      WriteValueText(context, root, libraryKey, "", row.className);
    }
  }

  // An empty path names no file: it would equal every command whose program
  // part cuts down to nothing, as the default "%1" %* does.
  if (path == nullptr || path[0] == '\0') return 1;
  if (!JoinText(libraryKey, sizeof libraryKey, prefixes.libraryPrefix, row.libraryKey) ||
      !JoinText(journalKey, sizeof journalKey, prefixes.journalPrefix, row.commandKey)) {
    return 1;
  }
  if (!ReadValueText(context, root, libraryKey, "", value)) return 1;
  mystrupr(value);
  // The arguments ("%1" %*) are not part of the program that runs.
  if (char* percent = std::strchr(value, '%')) *percent = '\0';
  CleanValueText(value);

  bool matches = bareName != 0 ? MatchBareName(value, path) : MatchFullPath(value, path, false);
  if (!matches) return 1;
  JournalValue(context, journalKey, "");
  WriteValueText(context, root, libraryKey, "", row.defaultCommand);
  return 1;
}

int32_t RepairAssociations(const kv::engine::EngineContext& context, const char* path, int32_t bareName) {
  for (const AssociationClass& row : kAssociationClasses) {
    RepairAssociation(context, path, kHkeyLocalMachine, row, bareName);
    RepairAssociation(context, path, kHkeyClassesRoot, row, bareName);
  }
  return 1;
}

}  // namespace kv::repair
