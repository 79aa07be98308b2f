/*
 * Turns the parameters of a case into keyword-file text in two steps: the key functions pair each
 * value, already formatted, with its key and a comment, and keyword_text joins those lines without
 * looking at the values. ibcs decides the set of lines: 1 adds the mesoscale node counts and
 * centre, any other value adds npassfilter instead. The order in which lines are added is their
 * order in the file.
 */
#include "case/case_keys.h"

#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

KeyLine integer(std::string comment, std::string key, int v) {
  return KeyLine{std::move(comment), std::move(key), std::to_string(v)};
}

// std::to_string would widen the float to a double and print six decimals: 400.05f would come out
// as 400.049988 instead of 400.05.
KeyLine real(std::string comment, std::string key, float v) {
  return KeyLine{std::move(comment), std::move(key), plain_decimal(v)};
}

}  // namespace

std::vector<KeyLine> korvel_keys(const RunParameters& p) {
  return {integer("surface grid: nodes in i, plus one", "nig", p.nig),
          integer("surface grid: nodes in j, plus one", "njg", p.njg),
          integer("terrain: 1 blends fine and mesoscale, 0 fine only", "ibcs", p.ibcs)};
}

std::vector<KeyLine> preproc_keys(const RunParameters& p) {
  std::vector<KeyLine> k;
  if (p.ibcs == 1) {
    k.push_back(integer("mesoscale terrain (topography/topo.wrf): i nodes plus one", "nim", p.nim));
    k.push_back(integer("mesoscale terrain: j nodes plus one", "njm", p.njm));
  }
  k.push_back(integer("fine terrain (topography/roug.dat): nodes in i", "nir", p.nir));
  k.push_back(integer("fine terrain: nodes in j", "njr", p.njr));
  k.push_back(real("central cell width along i, metres", "cofx", p.cofx));
  k.push_back(real("central cell width along j, metres", "cofy", p.cofy));
  k.push_back(real("grid bound along i, below the centre, metres", "xmin", p.xmin));
  k.push_back(real("grid bound along i, above the centre", "xmax", p.xmax));
  k.push_back(real("grid bound along j, below the centre", "ymin", p.ymin));
  k.push_back(real("grid bound along j, above the centre", "ymax", p.ymax));
  k.push_back(real("width of the layer where fine terrain fades out", "alfalayer", p.alfalayer));
  // A constant 0, with no field of p behind it.
  if (p.ibcs != 1) k.push_back(real("filter passes (read, not used)", "npassfilter", 0.0f));
  k.push_back(real("direction the i axis comes from, degrees from north", "rot", p.rot));
  k.push_back(real("case centre, east coordinate in the terrain's frame", "xcentre", p.xcentre));
  k.push_back(real("case centre, north coordinate", "ycentre", p.ycentre));
  if (p.ibcs == 1) {
    k.push_back(real("the same centre, for the mesoscale terrain", "xcentrem", p.xcentrem));
    k.push_back(real("and its north coordinate", "ycentrem", p.ycentrem));
  }
  return k;
}

std::string keyword_text(const std::string& heading, const std::vector<KeyLine>& keys) {
  std::string t = "! " + heading + "\n";
  // An nir of 109 gives "nir = 109" under its comment. Comments must stay on one line, since only
  // their start gets the "! ".
  for (const KeyLine& k : keys) t += "! " + k.comment + "\n" + k.key + " = " + k.value + "\n";
  return t;
}

}  // namespace surfgen::casegen
