#pragma once
// surfgen-case from the command line to a case directory that runs.

#include <ostream>
#include <string_view>
#include <vector>

#include "case/case_options.h"
#include "support/status.h"

namespace surfgen::casegen {

// Makes the case of options: checks the place against the raster before anything is created,
// builds the case in a folder of its own beside (or, when DIR exists, inside) DIR, imports the
// fine and (ibcs = 1) the mesoscale terrain with the importer's code, writes the keyword files
// and only then moves it all into DIR. A failure leaves DIR as it was. What it chose and the
// next commands go to out.
Status make_case(const CaseOptions& options, std::ostream& out);

// Runs surfgen-case on args (without the program name): --help, or make_case. Reports come
// back without the program's name; refused memory is exit status 1. The importer's signal
// clean-up is kept for the run.
Status run_case(const std::vector<std::string_view>& args, std::ostream& out);

}  // namespace surfgen::casegen
