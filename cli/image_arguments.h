// Where the verbs get their system image and how a path the user types
// becomes a Windows path of it, so that every verb names things one way.
#pragma once
#include <CLI/CLI.hpp>
#include <filesystem>
#include <string>

#include "image/image.h"
#include "image/paths.h"

namespace kv::cli {

// True when path lies at or below root (both lexical, already canonical);
// relative is then the part below root (empty for root itself).
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& root, std::filesystem::path& relative);

// --image DIR on a verb, defaulting to the environment variable KELVORN_IMAGE.
CLI::Option* AddImageOption(CLI::App& verb, std::string& directory, const std::string& what = "System image");

// The image a verb was given (--image, a positional DIR or KELVORN_IMAGE);
// empty when none.
std::string ImageDirectoryOrEmpty(const std::string& given);
// As ImageDirectoryOrEmpty; throws CommandError when there is none.
std::string RequireImageDirectory(const std::string& given);

// Whether a state file of the image (journal.db, registry.db) is there, a
// link or odd file counting as there so that opening it reports it. A
// command that only looks makes none.
bool ImageHasStateFile(const std::filesystem::path& file);

// A C:\... path (as opposed to a host path).
bool LooksLikeWindowsPath(const std::string& text);

// A path argument as a location in the image: a Windows path (UTF-8, turned
// into the image's code page) or a host path inside one of its drive
// folders. With Resolve::kCreatable the final component may be missing.
// False with a message for the user when it names nothing in the image.
bool ResolveArgument(kv::image::Image& image, const std::string& argument, kv::image::Resolve mode,
                     kv::image::ResolvedPath& out, std::string& error);

}  // namespace kv::cli
