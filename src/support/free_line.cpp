/*
 * Builds one line item by item: each call lets separate decide on a blank from the previous item's
 * kind, then appends and returns the object for chaining.
 */
#include "support/free_line.h"

#include "support/number_format.h"

namespace surfgen {

void FreeLine::separate(bool is_text) {
  if (any_ && !(is_text && last_text_)) line_.push_back(' ');
  any_ = true;
  last_text_ = is_text;
}

FreeLine& FreeLine::text(std::string_view t) {
  separate(true);
  line_.append(t);
  return *this;
}

FreeLine& FreeLine::integer(std::int32_t v) {
  separate(false);
  append_free_integer(line_, v);
  return *this;
}

FreeLine& FreeLine::real(float v) {
  separate(false);
  append_free_real(line_, v);
  return *this;
}

}  // namespace surfgen
