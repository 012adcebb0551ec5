// kelvorn: scan, clean and repair a Windows system image, and manage the
// signature database and the repair journal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "image/debug.h"
#include "version.h"

namespace kv::cli {

std::vector<std::pair<std::string, Registration>>& Groups() {
  static std::vector<std::pair<std::string, Registration>> groups;
  return groups;
}

CommandGroup::CommandGroup(const char* name, Registration registration) {
  Groups().emplace_back(name, std::move(registration));
}

}  // namespace kv::cli

namespace {

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// What is wrong with the verb path of the command line (kelvorn VERB
// [SUBVERB]): an option the command itself does not have, or a word that
// names no verb, with the nearest one; "" when nothing is. CLI11 would only
// say that a subcommand is required.
std::string VerbProblem(const CLI::App& app, int argc, char** argv, int at, const std::string& prefix) {
  if (at >= argc) return {};
  std::string word = argv[at];
  if (word.rfind('-', 0) == 0) {
    if (at == 1 && word == "--debug") return VerbProblem(app, argc, argv, at + 1, prefix);
    if (at > 1 || word == "-h" || word == "--help" || word == "-V" || word == "--version") return {};
    return "unknown option " + word + " (options belong after a command: 'kelvorn COMMAND --help' lists them)";
  }
  std::string nearest;
  size_t best = 3;  // further than two edits is no likely typing slip
  for (const CLI::App* verb : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (verb->check_name(word)) {
      if (verb->get_subcommands([](const CLI::App*) { return true; }).empty()) return {};
      return VerbProblem(*verb, argc, argv, at + 1, prefix + " " + verb->get_name());
    }
    size_t distance = EditDistance(word, verb->get_name());
    if (distance < best) {
      best = distance;
      nearest = verb->get_name();
    }
  }
  std::string text = "unknown command '" + (prefix + " " + word).substr(1) + "'";
  if (!nearest.empty()) text += " (did you mean '" + (prefix + " " + nearest).substr(1) + "'?)";
  return text + "; '" + (prefix.empty() ? std::string("kelvorn") : "kelvorn" + prefix) + " --help' lists the commands";
}

// The verb groups a command line needs built: the one its verb names
// exactly (after a leading --debug), none for the version alone, and every
// one otherwise (help lists them all; a misspelt verb is told the nearest).
std::vector<const kv::cli::Registration*> GroupsNeeded(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) return {};
  const int at = argc > 1 && std::strcmp(argv[1], "--debug") == 0 ? 2 : 1;
  std::vector<const kv::cli::Registration*> needed;
  for (const auto& [name, registration] : kv::cli::Groups()) {
    if (at < argc && name == argv[at]) return {&registration};
    needed.push_back(&registration);
  }
  return needed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kelvorn: worm detection and cleaning for Windows system images"};
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("kelvorn ") + kv::cli::kVersion);
  // Through the environment, so that the host kit in this process and in the
  // scan's workers sees it.
  app.add_flag_callback(
      "--debug", [] { setenv(kv::image::kDebugVariable, "1", 1); },
      "Print on standard error why the image refused a path or a change (as KELVORN_DEBUG=1 does)");
  app.fallthrough();
  int exitStatus = kv::cli::kExitOk;
  // Only the verbs the command line needs are built: the options of all of
  // them cost more than a scan of a small folder.
  for (const kv::cli::Registration* registration : GroupsNeeded(argc, argv)) (*registration)(app, exitStatus);
  {
    std::string problem = VerbProblem(app, argc, argv, 1, "");
    if (!problem.empty()) {
      std::fprintf(stderr, "kelvorn: %s\n", problem.c_str());
      return kv::cli::kExitError;
    }
  }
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
