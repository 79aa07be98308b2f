#pragma once
// The 20-column real field of the output files, formatted quickly: the writer's formatter.
// vtk_real_field_reference (support/number_format.h) is the definition it is checked against.

namespace surfgen {

// Writes the same 20 bytes as vtk_real_field_reference (d.ddddddE+xx, seven significant digits
// rounded to nearest on the exact value, right-aligned) at out and returns out + 20; hands the
// rare values it cannot decide exactly to the reference.
char* vtk_real_field_fast(char* out, float v);

}  // namespace surfgen
