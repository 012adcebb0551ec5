// .reg files: the text form in which registry data moves in and out of an
// image. Reads both headers ("REGEDIT4" and "Windows Registry Editor Version
// 5.00"), UTF-16LE text with a byte-order mark and 8-bit text in the image's
// ANSI code page (UTF-8 is accepted when it carries its byte-order mark).
// Writes version 5.00 as UTF-16LE with a byte-order mark, or REGEDIT4 in the
// code page on request.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvorn/export.h"
#include "registry/store.h"

namespace kv::reg {

// One change a .reg file asks for, in file order.
struct KV_EXPORT RegChange {
  enum class Kind : uint8_t { CreateKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::CreateKey;
  KeyPath key;
  Value value;     // SetValue: name, type, data; DeleteValue: name only
  uint32_t line = 0;  // 1-based line of the file where the item starts
};

struct KV_EXPORT RegParseError {
  uint32_t line = 0;  // 1-based; 0 for a problem with the whole file
  std::string message;
};

// Parses a whole file's bytes. On failure returns false with the first
// error; changes is then incomplete and must not be applied. ansiCodePage
// decodes 8-bit text (REGEDIT4 files and 5.00 files saved as ANSI).
KV_EXPORT bool ParseRegFile(const std::vector<uint8_t>& bytes, uint32_t ansiCodePage,
                            std::vector<RegChange>& changes, RegParseError& error);

// Applies parsed changes in one transaction: all or nothing.
KV_EXPORT bool ApplyRegChanges(Store& store, const std::vector<RegChange>& changes, std::string& error);

// Reads, parses and applies a file; nothing changes when any line is wrong.
// The message names the file and the line ("x.reg:12: ...").
KV_EXPORT bool ImportRegFile(Store& store, const std::filesystem::path& file, uint32_t ansiCodePage,
                             std::string& error);

enum class RegFormat : uint8_t {
  Version5,  // "Windows Registry Editor Version 5.00", UTF-16LE with BOM
  Regedit4,  // "REGEDIT4", 8-bit in the code page; hex(2)/hex(7) data in the code page
};

// The bytes of an export of the key and its subtree, or of the whole
// registry (HKEY_LOCAL_MACHINE then HKEY_USERS) when `whole` is true.
// Keys that hold nothing are written too, so a round trip keeps them.
KV_EXPORT std::vector<uint8_t> ExportRegistry(Store& store, RegFormat format, uint32_t ansiCodePage);
KV_EXPORT std::vector<uint8_t> ExportKey(Store& store, const KeyPath& key, RegFormat format,
                                         uint32_t ansiCodePage);

// Writes an export to a file (a new file flushed and renamed over the old).
// key null = the whole registry.
KV_EXPORT bool ExportRegFile(Store& store, const KeyPath* key, const std::filesystem::path& file,
                             RegFormat format, uint32_t ansiCodePage, std::string& error);

}  // namespace kv::reg
