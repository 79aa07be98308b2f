/*
 * Turns the arguments into a CommandLine, supplies the help and version texts, and tests whether a
 * path can serve as a case directory. Parsing prints nothing and does not touch the disk: a bad
 * argument comes back as the misuse action with its problem text, so a caller has to look at
 * action before using the directories. The directory test is a separate step that reports through
 * Status.
 */
#include "driver/command_line.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace surfgen {

// Arguments are taken left to right and the first help, version or misuse ends the parse, so
// "--help --bad" is help and "--bad --help" is misuse. Directories seen before that stay in
// case_dirs, but case_dir is not set from them.
CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine cl;
  bool options_done = false;
  auto misuse = [&cl](std::string problem) {
    cl.action = CommandAction::misuse;
    cl.problem = std::move(problem);
    return cl;
  };
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    // Only the first "--" is a separator; after it even "-h" or another "--" is a directory name.
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "-h" || arg == "--help")) {
      cl.action = CommandAction::help;
      return cl;
    } else if (!options_done && arg == "--version") {
      cl.action = CommandAction::version;
      // Known options have to be matched before the next branch, which rejects whatever else
      // starts with a dash. A lone "-" is too short for it and counts as a directory.
      return cl;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return misuse("unknown option '" + std::string(arg) + "'");
    } else if (arg.empty()) {
      return misuse("empty case directory name");
    } else {
      cl.case_dirs.emplace_back(std::string(arg));
    }
  }
  // With no directory given, case_dirs stays empty and case_dir keeps the default of CommandLine.
  if (!cl.case_dirs.empty()) cl.case_dir = cl.case_dirs.front();
  return cl;
}

// The view is of a string literal, so it stays valid for the whole run. The text states file names
// and exit statuses that are decided elsewhere and has to change with them.
std::string_view usage_text() {
  return "usage: surfgen [DIR...]\n"
         "       surfgen -h | --help | --version\n"
         "\n"
         "Builds the terrain-following ground surface of the KORVEL case in DIR (default: the\n"
         "current directory). Reads korvel.cfg, preproc.cfg, topography/roug.dat and, with\n"
         "ibcs = 1, topography/topo.wrf; writes tecplot/rough_rot.vtk and tecplot/rough_nrot.vtk\n"
         "(tecplot/ must exist). The run's transcript goes to standard output, failure reports to\n"
         "standard error.\n"
         "\n"
         "Several DIRs are run one after another in one process, each as if alone (terrain files\n"
         "shared by the next case are read once); a failing case does not stop the others, the\n"
         "exit status is the first failing one's and a last line on standard error names them.\n"
         "\n"
         "Exit status:\n"
         "  0  the run finished and wrote both files\n"
         "  1  the run stopped: a key not found, a parameter rejected, no terrain node found by\n"
         "     the cell search (reason on standard output), or memory refused (on standard error)\n"
         "  2  a file or a number could not be read or written, a terrain grid whose records are\n"
         "     not in order (south to north, west to east) or whose cell gives no finite height,\n"
         "     or a bad command line\n"
         "\n"
         "Documentation: README.md (installed in share/doc/surfgen).\n";
}

std::string version_line() { return std::string("surfgen ") + SURFGEN_VERSION + "\n"; }

Status check_case_dir(const std::filesystem::path& case_dir) {
  // The error_code overload reports a failed lookup here instead of throwing. Symbolic links are
  // followed, so a link to a directory passes.
  std::error_code ec;
  const auto st = std::filesystem::status(case_dir, ec);
  if (ec) {
    return Status::fail(kExitIo,
                        case_dir.string() + ": cannot use as case directory: " + ec.message());
  }
  // The lookup succeeded here, so there is no system error to quote; the ENOTDIR text gives this
  // report the same form as the one above.
  if (!std::filesystem::is_directory(st)) {
    return Status::fail(
        kExitIo, case_dir.string() + ": cannot use as case directory: " + std::strerror(ENOTDIR));
  }
  return Status::ok();
}

}  // namespace surfgen
