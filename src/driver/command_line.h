#pragma once
// The command line: what to do and on which case directory.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace surfgen {

inline constexpr int kExitUsage = 2;  // a command line that names no run

enum class CommandAction {
  run,      // run the case in case_dir
  help,     // usage on stdout, exit 0
  version,  // "surfgen X.Y.Z" on stdout, exit 0
  misuse,   // "surfgen: <problem>" and the usage on stderr, exit 2
};

struct CommandLine {
  CommandAction action = CommandAction::run;
  std::filesystem::path case_dir = ".";          // the first, as the user gave it
  std::vector<std::filesystem::path> case_dirs;  // all of them in order; none: "."
  std::string problem;                           // set for misuse
};

// argv[0] is skipped. No argument runs in "."; "--" ends the options.
CommandLine parse_command_line(int argc, const char* const* argv);

// The usage text, ending in a line feed.
std::string_view usage_text();

// The version line, ending in a line feed.
std::string version_line();

// A case directory named on the command line must be an existing directory (exit 2 otherwise).
Status check_case_dir(const std::filesystem::path& case_dir);

}  // namespace surfgen
