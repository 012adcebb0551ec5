// kelvorn: scan, clean and repair a Windows system image, and manage the
// signature database and the repair journal.
#include <cstdio>
#include <exception>

#include "command.h"

namespace kv::cli {

std::vector<std::pair<std::string, Registration>>& Groups() {
  static std::vector<std::pair<std::string, Registration>> groups;
  return groups;
}

CommandGroup::CommandGroup(const char* name, Registration registration) {
  Groups().emplace_back(name, std::move(registration));
}

}  // namespace kv::cli

int main(int argc, char** argv) {
  CLI::App app{"kelvorn: worm detection and cleaning for Windows system images"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "kelvorn 0.1.0");
  int exitStatus = kv::cli::kExitOk;
  for (auto& [name, registration] : kv::cli::Groups()) registration(app, exitStatus);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kv::cli::kExitError;
  } catch (const kv::cli::CommandError& error) {
    std::fprintf(stderr, "kelvorn: %s\n", error.message.c_str());
    return kv::cli::kExitError;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelvorn: %s\n", error.what());
    return kv::cli::kExitError;
  }
  return exitStatus;
}
