#pragma once
// One console line in the list-directed layout: a leading blank, then the items.

#include <cstdint>
#include <string>
#include <string_view>

namespace surfgen {

class FreeLine {
 public:
  // Text is written unchanged; two text items in a row touch.
  FreeLine& text(std::string_view t);
  // A 4-byte integer right-aligned in 11 columns, after a separating blank.
  FreeLine& integer(std::int32_t v);
  // A real in 16 columns (nine significant digits), after a separating blank.
  FreeLine& real(float v);

  const std::string& str() const { return line_; }

 private:
  void separate(bool is_text);
  std::string line_ = " ";
  bool any_ = false;
  bool last_text_ = false;
};

}  // namespace surfgen
