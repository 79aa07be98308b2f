#pragma once
// surfgen-import from the command line to the exit status.

#include <ostream>
#include <string_view>
#include <vector>

namespace surfgen::import {

// Runs the importer on args (without the program name): the preproc.cfg lines on out, the
// progress, summary and any failure report on err. Returns the exit status: 0, or 2 on any
// failure.
int run_import(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err);

}  // namespace surfgen::import
