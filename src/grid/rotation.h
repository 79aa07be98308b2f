#pragma once
// The turn of the grid to the direction rot about the centre.

namespace surfgen {

// rot in degrees clockwise from +y -> grid angle in radians counter-clockwise from +x.
float grid_angle(float rot);

// Sine and cosine of the grid angle, the same for every node.
struct Rotation {
  float s = 0.0f;
  float c = 1.0f;
};
Rotation make_rotation(float angle);

// Counter-clockwise turn about the origin: xr = x*c - y*s, yr = x*s + y*c, each product rounded.
inline void rotate_node(const Rotation& r, float x, float y, float& xr, float& yr) {
  float xc = x * r.c;
  float ys = y * r.s;
  float xs = x * r.s;
  float yc = y * r.c;
  xr = xc - ys;
  yr = xs + yc;
}

}  // namespace surfgen
