#include "grid/rotation.h"

#include <cmath>

namespace surfgen {

float grid_angle(float rot) {
  const float pi = 3.14159274f;
  float d = 450.0f - rot;
  // Truncated remainder: keeps the sign of d, so rot > 450 is not folded back into range.
  float r = std::fmod(d, 360.0f);
  float t = 180.0f - r;
  return ((-t) * pi) / 180.0f;
}

Rotation make_rotation(float angle) {
  Rotation rot;
  rot.s = std::sin(angle);
  rot.c = std::cos(angle);
  return rot;
}

}  // namespace surfgen
