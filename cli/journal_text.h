// How the journal commands and `kelvorn repair` describe journal records: one
// line per record, saying what the item was before the clean and what it was
// when the clean ended.
#pragma once
#include <string>
#include <vector>

#include "journal/journal.h"

namespace kv::cli {

// "REG_SZ \"text\"", "REG_DWORD 0x00000001", "REG_BINARY (12 bytes)".
std::string DescribeValue(const kv::reg::Value& value);

// The item a record names: key text and quoted value name, the key, or the
// file path.
std::string RecordItem(const kv::journal::Record& record);

// What happened to it: "deleted (was ...)", "set to ... (was ...)", "created
// ...", "unchanged", "key deleted (N keys, M values)", "file deleted (N
// bytes)"; "recorded (session not ended)" when the after state is unknown.
std::string RecordChange(const kv::journal::Record& record);

// The records as lines "  #N  ITEM: CHANGE".
std::vector<std::string> RecordLines(const std::vector<kv::journal::Record>& records);

}  // namespace kv::cli
