#pragma once
// surfgen-case from the command line to a case directory that runs.

#include <ostream>
#include <string_view>
#include <vector>

#include "case/case_options.h"
#include "support/status.h"

namespace surfgen::casegen {

// Makes the case of options: puts back what a run cut off left in DIR, checks the place against
// the raster before anything is created, imports the fine and (ibcs = 1) the mesoscale terrain
// with the importer's code and writes the keyword files, all into a hidden staging folder of its
// own beside (or, when DIR exists, inside) DIR, then commits them into DIR as one set
// (file_commit.h). Any failure, a summary that cannot reach out among them, leaves DIR as it
// was. What it chose and the next commands go to out, notes to err.
Status make_case(const CaseOptions& options, std::ostream& out, std::ostream& err);

// Runs surfgen-case on args (without the program name): --help, or make_case. Reports come
// back without the program's name; refused memory is exit status 1.
Status run_case(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err);

}  // namespace surfgen::casegen
