/*
 * Fills RunParameters from the two configuration files of a case and echoes the result on the
 * console. Each file is loaded into the same line buffer and its keys are looked up one by one,
 * stopping at the first that fails. korvel.cfg has to come first, because the ibcs it sets decides
 * which keys preproc.cfg must hold and which values are echoed.
 */
#include "config/run_parameters.h"

#include <cmath>
#include <string>
#include <string_view>

#include "config/keyword_file.h"
#include "support/free_line.h"
#include "support/input_file.h"
#include "support/number_format.h"

namespace surfgen {
namespace {

// Lookups in one loaded file, each ending the run at the first key that fails.
class KeyReader {
 public:
  // Keeps references and a view, not copies, so the buffer, the label's characters and the console
  // must outlive the reader.
  KeyReader(const LineBuffer& buffer, std::string_view label, Console& console)
      : buffer_(buffer), label_(label), console_(console) {}

  // The field is assigned only on success, so a failed key leaves the value it had.
  Status real(std::string_view key, float& field) {
    int error_flag = 0;
    float v = 0.0f;
    // The status has to be tested before the flag: an unreadable number leaves the flag at 0 and
    // would otherwise pass as found.
    if (Status s = stringparser(key, buffer_, error_flag, label_, console_, v); !s.is_ok()) {
      return s;
    }
    if (error_flag != 0) {
      // Follows the not-found line that stringparser has already written, which is why the status
      // carries no report.
      console_.line(FreeLine().text("Error parsing '").text(key).text("'! Aborting").str());
      return Status::fail(kExitStopped);
    }
    field = v;
    return Status::ok();
  }

  // Integer keys take the value truncated toward zero; it must fit a 4-byte signed integer.
  Status integer(std::string_view key, std::int32_t& field) {
    float v = 0.0f;
    if (Status s = real(key, v); !s.is_ok()) return s;
    // 9.7 gives 9 and -0.5 gives 0. The value has passed through a float, so whole numbers above
    // 16777216 may already be rounded: 16777217 arrives as 16777216.
    float t = std::trunc(v);
    // Both bounds are powers of two and so exact as floats, while 2147483647 is not, hence the
    // strict upper comparison. The check must precede the cast, which is undefined for values out
    // of range; the negated form refuses NaN as well.
    if (!(t >= -2147483648.0f && t < 2147483648.0f)) {
      console_.line(FreeLine()
                        .text("Invalid integer value for '")
                        .text(key)
                        .text("' (must fit a 4-byte signed integer):")
                        .real(v)
                        .str());
      return Status::fail(kExitStopped);
    }
    field = static_cast<std::int32_t>(t);
    return Status::ok();
  }

 private:
  const LineBuffer& buffer_;
  std::string_view label_;
  Console& console_;
};

// Pads to 14 characters so that the '=' signs line up: "nir" becomes a blank, the key and ten
// blanks. A key longer than 13 characters would be cut.
std::string echo_label(std::string_view key) {
  std::string s = " ";
  s.append(key);
  s.resize(14, ' ');
  return s + "= ";
}

void echo_integer(Console& console, std::string_view key, std::int32_t v) {
  console.line(echo_label(key) + integer_field(v, 10));
}

void echo_real(Console& console, std::string_view key, float v, int decimals) {
  console.line(echo_label(key) + fixed_field(v, 10, decimals));
}

// The keys of korvel.cfg are not echoed.
void write_echo(Console& console, const RunParameters& p) {
  echo_integer(console, "nir", p.nir);
  echo_integer(console, "njr", p.njr);
  echo_real(console, "cofx", p.cofx, 2);
  echo_real(console, "cofy", p.cofy, 2);
  echo_real(console, "xmin", p.xmin, 2);
  echo_real(console, "xmax", p.xmax, 2);
  echo_real(console, "ymin", p.ymin, 2);
  echo_real(console, "ymax", p.ymax, 2);
  echo_real(console, "rot", p.rot, 1);
  echo_real(console, "xcentre", p.xcentre, 1);
  echo_real(console, "ycentre", p.ycentre, 1);
  // alfalayer is read whatever ibcs is, but shown only in this block.
  if (p.ibcs == 1) {
    const std::string rule = FreeLine().text("--------------------------").str();
    console.line(rule);
    console.line(FreeLine().text("MESOSCALE").str());
    console.line(rule);
    echo_integer(console, "nim", p.nim);
    echo_integer(console, "njm", p.njm);
    echo_real(console, "alfalayer", p.alfalayer, 1);
    echo_real(console, "xcentrem", p.xcentrem, 1);
    echo_real(console, "ycentrem", p.ycentrem, 1);
  }
  console.line("");
}

// ibcs must be set here before read_preproc runs.
Status read_korvel(const LineBuffer& buffer, Console& console, RunParameters& p) {
  KeyReader r(buffer, "KORVEL.CFG", console);
  if (Status s = r.integer("nig", p.nig); !s.is_ok()) return s;
  if (Status s = r.integer("njg", p.njg); !s.is_ok()) return s;
  if (Status s = r.integer("ibcs", p.ibcs); !s.is_ok()) return s;
  return Status::ok();
}

// The order of lookups decides which missing key is reported first and in what order warnings
// appear. An ibcs other than 0 or 1 is accepted and asks for neither group of conditional keys.
Status read_preproc(const LineBuffer& buffer, Console& console, RunParameters& p) {
  KeyReader r(buffer, "PREPROC.CFG", console);
  if (p.ibcs == 1) {
    if (Status s = r.integer("nim", p.nim); !s.is_ok()) return s;
    if (Status s = r.integer("njm", p.njm); !s.is_ok()) return s;
  }
  if (Status s = r.integer("nir", p.nir); !s.is_ok()) return s;
  if (Status s = r.integer("njr", p.njr); !s.is_ok()) return s;
  if (Status s = r.real("cofx", p.cofx); !s.is_ok()) return s;
  if (Status s = r.real("cofy", p.cofy); !s.is_ok()) return s;
  if (Status s = r.real("xmin", p.xmin); !s.is_ok()) return s;
  if (Status s = r.real("xmax", p.xmax); !s.is_ok()) return s;
  if (Status s = r.real("ymin", p.ymin); !s.is_ok()) return s;
  if (Status s = r.real("ymax", p.ymax); !s.is_ok()) return s;
  if (Status s = r.real("alfalayer", p.alfalayer); !s.is_ok()) return s;
  if (p.ibcs == 0) {
    float unused = 0.0f;  // must be present and readable; its value is not used
    if (Status s = r.real("npassfilter", unused); !s.is_ok()) return s;
  }
  if (Status s = r.real("rot", p.rot); !s.is_ok()) return s;
  if (Status s = r.real("xcentre", p.xcentre); !s.is_ok()) return s;
  if (Status s = r.real("ycentre", p.ycentre); !s.is_ok()) return s;
  if (p.ibcs == 1) {
    if (Status s = r.real("xcentrem", p.xcentrem); !s.is_ok()) return s;
    if (Status s = r.real("ycentrem", p.ycentrem); !s.is_ok()) return s;
  }
  return Status::ok();
}

}  // namespace

// On failure params may be partly filled, with the keys read before the one that failed.
Status read_run_parameters(const std::filesystem::path& case_dir, Console& console,
                           RunParameters& params) {
  // Can be reused for the second file because loading replaces its whole content and nothing read
  // from the first file points into it.
  LineBuffer buffer;
  bool korvel_created = false;
  if (Status s = load_keyword_file(case_dir / "korvel.cfg", false, buffer, &korvel_created);
      !s.is_ok()) {
    return s;
  }
  if (Status s = read_korvel(buffer, console, params); !s.is_ok()) {
    // The stop message is on the console already; say why the keys were missing.
    if (korvel_created && s.report().empty()) {
      return Status::fail(s.exit_status(), (case_dir / "korvel.cfg").lexically_normal().string() +
                                               ": " + kCreatedNote);
    }
    return s;
  }
  if (Status s = load_keyword_file(case_dir / "preproc.cfg", true, buffer); !s.is_ok()) return s;
  if (Status s = read_preproc(buffer, console, params); !s.is_ok()) return s;
  // Reached only once both files are read in full, so a failed run shows no partial echo.
  write_echo(console, params);
  return Status::ok();
}

}  // namespace surfgen
