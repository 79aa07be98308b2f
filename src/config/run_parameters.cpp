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
  KeyReader(const LineBuffer& buffer, std::string_view label, Console& console)
      : buffer_(buffer), label_(label), console_(console) {}

  Status real(std::string_view key, float& field) {
    int error_flag = 0;
    float v = 0.0f;
    if (Status s = stringparser(key, buffer_, error_flag, label_, console_, v); !s.is_ok()) {
      return s;
    }
    if (error_flag != 0) {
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
    float t = std::trunc(v);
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

#define SURFGEN_TRY(expr)                \
  do {                                   \
    if (Status s_ = (expr); !s_.is_ok()) \
      return s_;                         \
  } while (false)

Status read_korvel(const LineBuffer& buffer, Console& console, RunParameters& p) {
  KeyReader r(buffer, "KORVEL.CFG", console);
  SURFGEN_TRY(r.integer("nig", p.nig));
  SURFGEN_TRY(r.integer("njg", p.njg));
  SURFGEN_TRY(r.integer("ibcs", p.ibcs));
  return Status::ok();
}

Status read_preproc(const LineBuffer& buffer, Console& console, RunParameters& p) {
  KeyReader r(buffer, "PREPROC.CFG", console);
  if (p.ibcs == 1) {
    SURFGEN_TRY(r.integer("nim", p.nim));
    SURFGEN_TRY(r.integer("njm", p.njm));
  }
  SURFGEN_TRY(r.integer("nir", p.nir));
  SURFGEN_TRY(r.integer("njr", p.njr));
  SURFGEN_TRY(r.real("cofx", p.cofx));
  SURFGEN_TRY(r.real("cofy", p.cofy));
  SURFGEN_TRY(r.real("xmin", p.xmin));
  SURFGEN_TRY(r.real("xmax", p.xmax));
  SURFGEN_TRY(r.real("ymin", p.ymin));
  SURFGEN_TRY(r.real("ymax", p.ymax));
  SURFGEN_TRY(r.real("alfalayer", p.alfalayer));
  if (p.ibcs == 0) {
    float unused = 0.0f;  // must be present and readable; its value is not used
    SURFGEN_TRY(r.real("npassfilter", unused));
  }
  SURFGEN_TRY(r.real("rot", p.rot));
  SURFGEN_TRY(r.real("xcentre", p.xcentre));
  SURFGEN_TRY(r.real("ycentre", p.ycentre));
  if (p.ibcs == 1) {
    SURFGEN_TRY(r.real("xcentrem", p.xcentrem));
    SURFGEN_TRY(r.real("ycentrem", p.ycentrem));
  }
  return Status::ok();
}

#undef SURFGEN_TRY

}  // namespace

Status read_run_parameters(const std::filesystem::path& case_dir, Console& console,
                           RunParameters& params) {
  LineBuffer buffer;
  bool korvel_created = false;
  if (Status s = load_keyword_file(case_dir / "korvel.cfg", false, buffer, &korvel_created);
      !s.is_ok()) {
    return s;
  }
  if (Status s = read_korvel(buffer, console, params); !s.is_ok()) {
    // The stop message is on the console already; say why the keys were missing.
    if (korvel_created && s.report().empty()) {
      return Status::fail(s.exit_status(),
                          (case_dir / "korvel.cfg").lexically_normal().string() + ": " + kCreatedNote);
    }
    return s;
  }
  if (Status s = load_keyword_file(case_dir / "preproc.cfg", true, buffer); !s.is_ok()) return s;
  if (Status s = read_preproc(buffer, console, params); !s.is_ok()) return s;
  write_echo(console, params);
  return Status::ok();
}

}  // namespace surfgen
