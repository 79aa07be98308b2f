#pragma once
// The floor a whole run is measured against: parsing every number of the terrain files with
// std::from_chars from large buffered reads, and formatting every field of both output files
// with std::to_chars and writing them. No search, no rotation, no reuse of formatted text.

#include <cstdint>
#include <string>

namespace surfgen::bench {

struct FloorTimes {
  double parse_s = 0.0;   // both terrain files
  double format_s = 0.0;  // 8 N fields, lines built and written to two files
  std::uint64_t numbers = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
};

// Parses the terrain files of case_dir and writes two files of n_nodes point and scalar lines
// into out_dir. Returns false when a file cannot be read or written.
bool measure_floor(const std::string& case_dir, std::int64_t n_nodes, const std::string& out_dir,
                   FloorTimes& times);

}  // namespace surfgen::bench
