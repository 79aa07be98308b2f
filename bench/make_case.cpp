// Writes a valid case directory: both keyword files, a fine and a mesoscale terrain grid with
// smooth heights, and a rotated stretched surface grid whose zones are all solvable.
//
// Options: see kUsage (make_case --help). The reach factors scale the half-width of each terrain
// grid against the turned surface grid's radius: below 1, some nodes fall outside that grid.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string dir;
  int nir = 80, njr = 80;  // fine nodes
  int nim = 21, njm = 21;  // mesoscale keys (nodes + 1)
  int nig = 41, njg = 33;  // surface keys (nodes + 1)
  double rot = 30.0;
  int ibcs = 1;
  std::optional<double> alfalayer;  // default: a fifth of the shorter half-width
  double fine_reach = 1.05;
  double meso_reach = 1.5;
  bool dup_column = false;
  bool d_exponent = false;
};

// Each value is the whole argument, or the option is refused: atof and atoi read "abc" as 0.
// Sizes below least give a terrain grid of fewer than 2 x 2 nodes (its coordinates then NaN),
// or a surface grid of fewer than 3 x 3 nodes, too few for a central cell off its edges.
bool parse_pair(const char* s, int least, int& a, int& b) {
  int end = 0;
  return std::sscanf(s, "%dx%d%n", &a, &b, &end) == 2 && end > 0 && s[end] == '\0' && a >= least &&
         b >= least;
}

bool parse_real(const char* s, double& v) {
  char* end = nullptr;
  const double d = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(d)) return false;
  v = d;
  return true;
}

bool parse_int(const char* s, int& v) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || n < INT_MIN || n > INT_MAX) return false;
  v = static_cast<int>(n);
  return true;
}

// A value given on the command line as written: one decimal where that holds it exactly
// (rot = 30.0), else enough digits that --rot 22.75 does not become 22.8.
std::string key_number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

double height(double x, double y) {
  return 180.0 + 60.0 * std::sin(x / 650.0) * std::cos(y / 830.0) +
         25.0 * std::sin((x + 2.0 * y) / 310.0);
}

// Fixed-point text of v with digits decimals, or (d_form) Fortran's 0.ddddddd with a D exponent.
char* put_number(char* out, double v, int digits, bool d_form) {
  if (!d_form) return std::to_chars(out, out + 40, v, std::chars_format::fixed, digits).ptr;
  if (v < 0.0) *out++ = '-';
  double a = std::fabs(v);
  int e = a == 0.0 ? 0 : static_cast<int>(std::floor(std::log10(a))) + 1;
  char digits7[16];
  long m = std::lround(a / std::pow(10.0, e - 7));
  if (m >= 10000000) m /= 10, ++e;
  auto r = std::to_chars(digits7, digits7 + 16, m);
  *out++ = '0';
  *out++ = '.';
  for (char* q = digits7; q < r.ptr; ++q) *out++ = *q;
  *out++ = 'D';
  *out++ = e < 0 ? '-' : '+';
  int ae = e < 0 ? -e : e;
  *out++ = static_cast<char>('0' + ae / 10);
  *out++ = static_cast<char>('0' + ae % 10);
  return out;
}

// nodes of a regular grid of ni x nj spanning [-half, half] about (cx, cy), i fastest; with
// dup, column ni/2 + 1 repeats column ni/2.
bool write_grid(const std::filesystem::path& path, int ni, int nj, double halfx, double halfy,
                double cx, double cy, bool dup = false, bool d_form = false) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::vector<char> buf(1 << 22);
  std::size_t used = 0;
  const int dup_at = ni / 2;
  const int distinct = dup ? ni - 1 : ni;
  for (int j = 0; j < nj; ++j) {
    double y = -halfy + 2.0 * halfy * j / (nj - 1);
    for (int i = 0; i < ni; ++i) {
      int col = dup && i > dup_at ? i - 1 : i;
      double x = -halfx + 2.0 * halfx * col / (distinct - 1);
      char* p = buf.data() + used;
      p = put_number(p, cx + x, 2, d_form);
      *p++ = ' ';
      p = put_number(p, cy + y, 2, d_form);
      *p++ = ' ';
      p = put_number(p, height(x, y), 3, d_form);
      *p++ = '\n';
      used = static_cast<std::size_t>(p - buf.data());
      if (used + 256 > buf.size()) {
        if (std::fwrite(buf.data(), 1, used, f) != used) return std::fclose(f), false;
        used = 0;
      }
    }
  }
  if (std::fwrite(buf.data(), 1, used, f) != used) return std::fclose(f), false;
  return std::fclose(f) == 0;
}

// Central width: 0.4 of the mean cell, widened where a short zone could not reach its bound
// (a zone of n cells spans at most a * (2^n - 1) at ratio 2).
double central_width(int n_nodes, double lo, double hi) {
  double a = 0.4 * (hi - lo) / n_nodes;
  const int i0 = static_cast<int>(-lo * n_nodes / (hi - lo));
  const int cells[2] = {i0 - 1, n_nodes - i0 - 1};
  const double span[2] = {-lo, hi};
  for (int z = 0; z < 2; ++z) {
    if (cells[z] < 2) continue;
    a = std::max(a, 1.02 * span[z] / (std::pow(2.0, cells[z]) - 0.5));
  }
  return std::round(a * 100.0) / 100.0;
}

const char kUsage[] =
    "usage: make_case DIR [options]\n"
    "Writes a valid surfgen case into DIR (created if absent): korvel.cfg, preproc.cfg,\n"
    "topography/roug.dat, topography/topo.wrf (with --ibcs 1) and an empty tecplot/.\n"
    "The terrain is a smooth synthetic landscape around the centre (352000, 4125000).\n"
    "\n"
    "  --fine NIRxNJR     fine terrain grid nodes (default 80x80)\n"
    "  --meso NIMxNJM     mesoscale keys nim, njm: a grid of (NIM-1)x(NJM-1) nodes (default "
    "21x21)\n"
    "  --surface NIGxNJG  surface keys nig, njg: (NIG-1)x(NJG-1) nodes (default 41x33)\n"
    "  --rot DEG          grid direction rot (default 30)\n"
    "  --ibcs N           terrain mode: 1 blended, 0 fine only, other flat (default 1)\n"
    "  --alfalayer W      blending layer width, 0 or more (default a fifth of the shorter "
    "half-width)\n"
    "  --fine-reach F     fine grid half-width over the surface grid's radius (default 1.05)\n"
    "  --meso-reach F     the same for the mesoscale grid (default 1.5); below 1, nodes fall "
    "outside\n"
    "  --dup-column       give the fine grid's column nir/2 twice (as overlapping raster tiles "
    "do)\n"
    "  --d-exponent       write the fine grid's numbers with a Fortran D exponent (0.1234567D+03)\n"
    "  -h, --help         this text\n";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const int at = k;
    const char* a = argv[k];
    const char* v = k + 1 < argc ? argv[k + 1] : "";
    bool ok = true;
    if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(a, "--fine"))
      ok = parse_pair(v, 2, o.nir, o.njr), ++k;
    else if (!std::strcmp(a, "--meso"))
      ok = parse_pair(v, 3, o.nim, o.njm), ++k;
    else if (!std::strcmp(a, "--surface"))
      ok = parse_pair(v, 4, o.nig, o.njg), ++k;
    else if (!std::strcmp(a, "--rot"))
      ok = parse_real(v, o.rot), ++k;
    else if (!std::strcmp(a, "--ibcs"))
      ok = parse_int(v, o.ibcs), ++k;
    else if (!std::strcmp(a, "--alfalayer"))
      ok = parse_real(v, o.alfalayer.emplace()) && *o.alfalayer >= 0.0, ++k;
    else if (!std::strcmp(a, "--fine-reach"))
      ok = parse_real(v, o.fine_reach) && o.fine_reach > 0, ++k;
    else if (!std::strcmp(a, "--meso-reach"))
      ok = parse_real(v, o.meso_reach) && o.meso_reach > 0, ++k;
    else if (!std::strcmp(a, "--dup-column"))
      o.dup_column = true;
    else if (!std::strcmp(a, "--d-exponent"))
      o.d_exponent = true;
    else if (a[0] != '-' && o.dir.empty())
      o.dir = a;
    else
      ok = false;
    if (!ok) {
      if (k > at) {
        std::fprintf(stderr, "make_case: bad value '%s' for %s\n%s", v, a, kUsage);
      } else {
        std::fprintf(stderr, "make_case: bad argument '%s'\n%s", a, kUsage);
      }
      return 2;
    }
  }
  if (o.dir.empty()) {
    std::fprintf(stderr, "make_case: no case directory\n%s", kUsage);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir(o.dir);
  std::error_code ec;
  for (const char* sub : {"topography", "tecplot"}) {
    if (!fs::create_directories(dir / sub, ec) && ec) {
      std::fprintf(stderr, "make_case: %s: cannot create: %s\n", (dir / sub).c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  auto cannot_write = [](const fs::path& path) {
    std::fprintf(stderr, "make_case: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  };

  // The surface grid: NI cells along x; the central cell narrower than the mean cell, so every
  // zone stretches outward (ratio above 1) and stays bracketed.
  const int ni = o.nig - 1, nj = o.njg - 1;
  const double xmin = -60.0 * ni, xmax = 70.0 * ni, ymin = -50.0 * nj, ymax = 60.0 * nj;
  const double cofx = central_width(ni, xmin, xmax), cofy = central_width(nj, ymin, ymax);
  // Terrain grids cover the turned surface grid with room to spare.
  const double reach = std::sqrt(xmax * xmax + ymax * ymax);
  const double cx = 352000.0, cy = 4125000.0;
  const double alfalayer = o.alfalayer.value_or(0.2 * std::min(xmax, ymax));

  if (!write_grid(dir / "topography/roug.dat", o.nir, o.njr, o.fine_reach * reach,
                  o.fine_reach * reach, cx, cy, o.dup_column, o.d_exponent))
    return cannot_write(dir / "topography/roug.dat");
  if (o.ibcs == 1 && !write_grid(dir / "topography/topo.wrf", o.nim - 1, o.njm - 1,
                                 o.meso_reach * reach, o.meso_reach * reach, cx, cy))
    return cannot_write(dir / "topography/topo.wrf");

  std::FILE* k = std::fopen((dir / "korvel.cfg").c_str(), "w");
  if (!k) return cannot_write(dir / "korvel.cfg");
  std::fprintf(k,
               "! KORVEL solver configuration\nnig = %d\nnjg = %d\nnkg = 41\nibcs = %d\ndt = 0.5\n",
               o.nig, o.njg, o.ibcs);
  if (std::fclose(k) != 0) return cannot_write(dir / "korvel.cfg");
  std::FILE* p = std::fopen((dir / "preproc.cfg").c_str(), "w");
  if (!p) return cannot_write(dir / "preproc.cfg");
  std::fprintf(p, "! preprocessor: surface grid and terrain\n");
  if (o.ibcs == 1) std::fprintf(p, "nim = %d\nnjm = %d\n", o.nim, o.njm);
  std::fprintf(p,
               "nir = %d\nnjr = %d\ncofx = %.2f\ncofy = %.2f\nxmin = %.1f\nxmax = %.1f\nymin = "
               "%.1f\nymax = %.1f\n",
               o.nir, o.njr, cofx, cofy, xmin, xmax, ymin, ymax);
  std::fprintf(p, "alfalayer = %s\n", key_number(alfalayer).c_str());
  if (o.ibcs == 0) std::fprintf(p, "npassfilter = 2\n");
  std::fprintf(p, "rot = %s\nxcentre = %.1f\nycentre = %.1f\n", key_number(o.rot).c_str(), cx, cy);
  if (o.ibcs == 1) std::fprintf(p, "xcentrem = %.1f\nycentrem = %.1f\n", cx + 40.0, cy - 25.0);
  if (std::fclose(p) != 0) return cannot_write(dir / "preproc.cfg");
  return 0;
}
