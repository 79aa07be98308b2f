/*
 * Measures how long plain parsing and formatting take on one thread, as a yardstick for whole
 * runs. measure_floor parses the terrain files into one shared vector, then formats values from
 * that vector into two output files, so parsing must come first. Time is taken once between the
 * two halves, while the byte and number counts add up in the caller's FloorTimes.
 */
#include "floor.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace surfgen::bench {
namespace {

using Clock = std::chrono::steady_clock;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r'; }

// Parses every number of one file; keeps the values so that formatting has real ones.
bool parse_file(const std::string& path, std::vector<float>& values, FloorTimes& t) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  constexpr std::size_t kBlock = 1 << 20;
  // The 256 bytes beyond the block hold the tail carried over from the last read, so a number cut
  // by a block's end must be shorter than that.
  std::vector<char> buf(kBlock + 256);
  values.reserve(values.size() + std::filesystem::file_size(path) / 8);
  std::size_t carry = 0;
  for (;;) {
    std::size_t got = std::fread(buf.data() + carry, 1, kBlock, f);
    t.input_bytes += got;
    std::size_t len = carry + got;
    bool last = got == 0;
    const char* p = buf.data();
    const char* end = p + len;
    // Only numbers that end before the block does; the tail moves to the next block.
    const char* stop = end;
    // A block ending in "12.5 41" is parsed up to the blank, and "41" waits for its remaining
    // digits. The last pass reads nothing new and takes the whole tail.
    if (!last) {
      while (stop > p && !is_separator(stop[-1])) --stop;
    }
    while (p < stop) {
      while (p < stop && is_separator(*p)) ++p;
      if (p >= stop) break;
      float v = 0.0f;
      auto r = std::from_chars(p, stop, v);
      // from_chars stops at the D: 0.1234567D+03 first gives 0.1234567, then the copy
      // 0.1234567e+03 gives 123.4567. The pointer moves past the whole field, or the exponent
      // would be read as another number.
      if (r.ec == std::errc() && r.ptr < stop && (*r.ptr == 'd' || *r.ptr == 'D')) {
        // A Fortran D exponent: the field again from a copy with the letter as e.
        char copy[64];
        std::size_t len = 0;
        const char* q = p;
        for (; q < stop && !is_separator(*q) && len < sizeof copy; ++q) {
          copy[len++] = (*q == 'd' || *q == 'D') ? 'e' : *q;
        }
        auto rc = std::from_chars(copy, copy + len, v);
        r.ec = rc.ec;
        r.ptr = q;
      }
      if (r.ec != std::errc()) {
        std::fclose(f);
        return false;
      }
      values.push_back(v);
      ++t.numbers;
      p = r.ptr;
    }
    carry = static_cast<std::size_t>(end - stop);
    std::memmove(buf.data(), stop, carry);
    if (last) break;
  }
  std::fclose(f);
  return true;
}

// Right-aligns the number in 20 columns without a terminator: 1.5 becomes 1.500000e+00, 12
// characters after 8 blanks.
char* field(char* out, float v) {
  char tmp[32];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific, 6);
  std::size_t len = static_cast<std::size_t>(r.ptr - tmp);
  std::memset(out, ' ', 20 - len);
  std::memcpy(out + 20 - len, tmp, len);
  return out + 20;
}

bool write_file(const std::string& path, std::int64_t n, const std::vector<float>& v,
                FloorTimes& t) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> buf(1 << 20);
  std::size_t used = 0;
  auto flush = [&] {
    std::fwrite(buf.data(), 1, used, f);
    t.output_bytes += used;
    used = 0;
  };
  // Indexes wrap at m, so a short input still fills any number of lines; m must not be 0.
  const std::size_t m = v.size();
  for (std::int64_t k = 0; k < n; ++k) {  // point lines: X Y Z
    // A point line is 3 x 20 + 3 = 63 bytes, so 64 free bytes are enough.
    if (used + 64 > buf.size()) flush();
    char* p = buf.data() + used;
    p = field(p, v[(3 * k) % m]);
    *p++ = ' ';
    p = field(p, v[(3 * k + 1) % m]);
    *p++ = ' ';
    p = field(p, v[(3 * k + 2) % m]);
    *p++ = '\n';
    used = static_cast<std::size_t>(p - buf.data());
  }
  for (std::int64_t k = 0; k < n; ++k) {  // scalar lines
    if (used + 22 > buf.size()) flush();
    char* p = field(buf.data() + used, v[(3 * k + 2) % m]);
    *p++ = '\n';
    used = static_cast<std::size_t>(p - buf.data());
  }
  flush();
  return std::fclose(f) == 0;
}

}  // namespace

bool measure_floor(const std::string& case_dir, std::int64_t n_nodes, const std::string& out_dir,
                   FloorTimes& t) {
  std::vector<float> values;
  auto t0 = Clock::now();
  if (!parse_file(case_dir + "/topography/roug.dat", values, t)) return false;
  const std::string meso = case_dir + "/topography/topo.wrf";
  if (std::filesystem::exists(meso) && !parse_file(meso, values, t)) return false;
  auto t1 = Clock::now();
  // Keeps the modulus in write_file from being zero when the inputs hold no numbers.
  if (values.empty()) values.push_back(0.0f);
  std::filesystem::create_directories(out_dir);
  if (!write_file(out_dir + "/floor_rot.vtk", n_nodes, values, t)) return false;
  if (!write_file(out_dir + "/floor_nrot.vtk", n_nodes, values, t)) return false;
  auto t2 = Clock::now();
  t.parse_s = std::chrono::duration<double>(t1 - t0).count();
  t.format_s = std::chrono::duration<double>(t2 - t1).count();
  return true;
}

}  // namespace surfgen::bench
