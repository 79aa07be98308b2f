#pragma once
// The commands surfgen-case prints to run next, written so that they run as printed: a program
// by its name when the shell finds that very program on PATH, else by its path.

#include <string>

namespace surfgen::casegen {

// Where surfgen and surfgen-view are: beside surfgen-case once installed, or in the build
// tree it was built in. Empty where neither is.
struct Companions {
  std::string surfgen, view;
};

// The companions of the program at exe (surfgen-case's own path): beside it; or, when exe lies
// in build_dir, the paths given for the build tree.
Companions find_companions(const std::string& exe, const std::string& build_dir,
                           const std::string& build_surfgen, const std::string& build_view);

// How to call a program found at path: its name when searching path_env (PATH) for name finds
// that same file (or when path is empty, nothing better being known), else path itself.
std::string command_for(const std::string& name, const std::string& path,
                        const std::string& path_env);

// text quoted for a shell where it holds anything but letters, digits and "_./+,:@%=-": in
// single quotes, or, where it holds bytes that are not printable ASCII, in bash's $'...' with
// those bytes as \xNN (so that the word is printable and names the same bytes).
std::string shell_word(const std::string& text);

}  // namespace surfgen::casegen
