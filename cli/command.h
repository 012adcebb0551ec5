// The command's verb groups register themselves here, so each group lives in
// its own source file.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace kv::cli {

// Exit statuses shared by every verb: 0 nothing found, 1 something found,
// 2 an error (a detection outranks an error).
enum ExitStatus : int { kExitOk = 0, kExitFound = 1, kExitError = 2 };

// A failure a verb reports to the user: which file, what failed, what to do.
struct CommandError {
  std::string message;
};

using Registration = std::function<void(CLI::App& app, int& exitStatus)>;

// Adds a verb group; called from a static object in the group's source file.
struct CommandGroup {
  CommandGroup(const char* name, Registration registration);
};

std::vector<std::pair<std::string, Registration>>& Groups();

}  // namespace kv::cli
