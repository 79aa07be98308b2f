// The keyword reader on arbitrary file bytes and keys.
// Input: one byte giving the key length (1..16), the key, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "config/keyword_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t key_len = 1 + data[0] % 16;
  if (size < 1 + key_len) return 0;
  std::string_view key(reinterpret_cast<const char*>(data + 1), key_len);
  std::string_view text(reinterpret_cast<const char*>(data + 1 + key_len), size - 1 - key_len);

  surfgen::LineBuffer buffer;
  surfgen::fill_line_buffer(text, buffer);
  std::ostringstream out;
  surfgen::Console console(out);
  int flag = -1;
  float value = 0.0f;
  surfgen::Status s = surfgen::stringparser(key, buffer, flag, "PREPROC.CFG", console, value);
  if (s.is_ok() && flag != 0 && flag != 1) __builtin_trap();
  return 0;
}
