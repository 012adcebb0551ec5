// Where a verb works: a system image directory (--image, KELVORN_IMAGE), or a
// Windows tree (--windows DIR) through its state folder (--state, or the
// default one), or an attached state folder given as --image.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace kv::cli {

struct DiskOptions {
  std::string windows;
  std::string state;
  std::string user;
  bool readOnly = false;
};

// Adds --windows, --state, --user and --read-only to a verb.
void AddDiskOptions(CLI::App* command, DiskOptions& options);

// Runs the verb on the chosen image. image is the verb's --image text; for a
// Windows tree it is set to the state folder before the verb runs. A verb
// that may change the image (changing) is refused on a read-only disk or
// with --read-only; on a Windows tree the host kit writes its registry
// changes into the hives when the verb lets the change lock go (also when it
// fails half-way), and hives that could not be written make it an error.
void RunOnImage(std::string& image, const DiskOptions& options, bool changing, const std::function<void()>& verb);

}  // namespace kv::cli
