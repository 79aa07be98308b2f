#pragma once
// Number formats of the console and of the output files, as the Fortran runtime writes them.

#include <cstdint>
#include <string>

namespace surfgen {

// List-directed 4-byte integer: right-aligned in 11 columns.
void append_free_integer(std::string& out, std::int32_t v);

// List-directed real: 16 columns, nine significant digits. 0.1 <= |x| < 1e9 (and zero) in
// fixed form right-aligned in 12 plus four blanks; otherwise d.ddddddddE+xx right-aligned in 16.
void append_free_real(std::string& out, float v);

// Iw edit descriptor: right-aligned in width, width asterisks when it does not fit.
std::string integer_field(std::int64_t v, int width);

// Fw.d edit descriptor: fixed form rounded half to even on the exact value, leading zero,
// width asterisks when it does not fit; NaN and infinities right-aligned.
std::string fixed_field(float v, int width, int decimals);

// Output-file real field, the reference definition (std::to_chars): d.ddddddE+xx right-aligned
// in exactly 20 columns, "NaN", "Infinity" and "-Infinity" likewise. Writes 20 bytes at out and
// returns out + 20. The writer uses vtk_real_field_fast (output/vtk_field.h), proven equal.
char* vtk_real_field_reference(char* out, float v);
inline constexpr int kVtkRealWidth = 20;

// Output-file count field: at least width digits, zero-padded; a longer count is written in
// full; a negative one as width asterisks.
std::string count_field(std::int64_t n, int width);

// Numbers in messages, in plain decimal form (never an exponent): the shortest digits that
// read back as v in its own precision.
std::string plain_decimal(float v);
std::string plain_decimal(double v);

// v in fixed form with exactly decimals digits after the point, rounded to the nearest on the
// exact value (as printf's %.Nf).
std::string fixed_decimals(double v, int decimals);

// v in base 2..36, zero-padded to at least width digits (a file mode in octal: 0644).
std::string padded_digits(std::uint64_t v, int width, int base);

}  // namespace surfgen
