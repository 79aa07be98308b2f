#pragma once
// The keyword files of a new case: every key surfgen reads for the terrain mode, each under a
// comment line that names no key (a comment naming one would count as that key).

#include <string>
#include <vector>

#include "config/run_parameters.h"

namespace surfgen::casegen {

struct KeyLine {
  std::string comment;  // without the leading "! "
  std::string key;
  std::string value;  // as written: integers, or the float as plain_decimal prints it
};

// The lines of korvel.cfg (nig, njg, ibcs) and of preproc.cfg, in surfgen's lookup order.
std::vector<KeyLine> korvel_keys(const RunParameters& params);
std::vector<KeyLine> preproc_keys(const RunParameters& params);

// The file's text: a heading comment, then each comment and "key = value".
std::string keyword_text(const std::string& heading, const std::vector<KeyLine>& keys);

}  // namespace surfgen::casegen
