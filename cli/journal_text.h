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
// bytes)"; "saved before the change (...)" for a file of an ended session;
// "recorded (...; the session did not end)" when the session never ended.
// Text from the record is escaped for the terminal.
std::string RecordChange(const kv::journal::Record& record, bool sessionEnded);

// The records of one session as lines "  #N  ITEM: CHANGE".
std::vector<std::string> RecordLines(const std::vector<kv::journal::Record>& records, bool sessionEnded);

}  // namespace kv::cli
