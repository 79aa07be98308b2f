#pragma once
// The 20-column real field of the output files, formatted quickly.

namespace surfgen {

// Writes the same 20 bytes as vtk_real_field (d.ddddddE+xx, seven significant digits rounded
// to nearest on the exact value, right-aligned) at out and returns out + 20.
char* format_real_field(char* out, float v);

}  // namespace surfgen
