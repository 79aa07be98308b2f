#pragma once
// The missing height: the value a terrain node without data holds, and a surface node that no
// terrain grid covers gets.

#include <string_view>

namespace surfgen {

inline constexpr float kMissingHeight = -999.0f;

// A terrain height below this is taken as missing: interpolating -999.0 with real heights
// gives values well below any terrain, yet not exactly -999.0.
inline constexpr float kMissingHeightBelow = -998.0f;

// How terrain files write it (the shortest form of -999.0f would be "-999").
inline constexpr std::string_view kMissingHeightText = "-999.0";

}  // namespace surfgen
