#pragma once
// The surface grid of a new case: the fewest nodes whose stretched cells grow by at most
// kMaxGrowth, checked with surfgen's own grid code, and the checks that refuse a grid whose
// cells are not sound (given nodes, blending layer, central cell).

#include <cstdint>
#include <string>

#include "config/run_parameters.h"
#include "support/status.h"

namespace surfgen::casegen {

// The growth the chosen nodes keep to, and the most a grid of given nodes may have: beyond it
// neighbouring cells differ too much for the flow solver's stencils.
inline constexpr float kMaxGrowth = 1.1f;
inline constexpr float kSoundGrowth = 1.2f;
// The most nodes along one direction (nig or njg): 10^8 surface nodes in all.
inline constexpr std::int32_t kMostNodes = 10001;
// The least central cell, in spacings of single precision at the case's coordinates: there a
// position rounds by half a spacing, so that a cell's width is true to 5 %.
inline constexpr float kLeastCellSpacings = 20.0f;

// The largest growth from one cell to the next outward along one direction of N = nodes - 1
// nodes with central width a and bounds lo < 0 < hi, in the coordinates surfgen builds (and
// *solved, when given, the largest solved ratio of its zones, *narrowest the narrowest cell
// against the central one: below 1 cells shrink outward); fails (with the reason) when surfgen
// would refuse that direction, warn about it, or give it a cell of no width.
Status direction_growth(std::int32_t N, float a, float lo, float hi, float& growth,
                        float* solved = nullptr, float* narrowest = nullptr);

// The smallest nodes + 1 (the nig or njg key) whose growth stays at or below limit. Fails with
// exit status 2 when the central cell reaches past a bound, or when no count up to kMostNodes
// does. Its time is bounded for any finite input.
Status choose_nodes(float a, float lo, float hi, std::int32_t& plus_one, float limit = kMaxGrowth);

// The nodes + 1 of one direction whose cells grow outward by at most kSoundGrowth and are
// nowhere narrower than the central cell / kSoundGrowth: from fewest to most; fails when there
// are none.
Status sound_nodes(float a, float lo, float hi, std::int32_t& fewest, std::int32_t& most);

// Whether plus_one nodes make a sound direction (what sound_nodes counts).
bool sound_direction(std::int32_t plus_one, float a, float lo, float hi);

// The least central cell single precision resolves where the case lies: kLeastCellSpacings
// spacings of floats at the largest coordinate the grid reaches, |centre| + reach * sqrt(2).
float least_cell(double xcentre, double ycentre, float reach);

// surfgen's parameter check of params (grid and terrain counts); a refusal fails with exit
// status 2 and surfgen's " Invalid " line as the reason.
Status check_as_surfgen(const RunParameters& params);

}  // namespace surfgen::casegen
