#pragma once
// A raster's name checked before GDAL opens it: GDAL's open waits for a writer on a FIFO and
// for input on a terminal, so those are refused at once.

#include <string>

#include "support/status.h"

namespace surfgen::import {

// Fails with exit status 2 ("NAME: cannot open as a raster: a FIFO", a socket, a terminal)
// when name, or the file a subdataset name such as NETCDF:"wrfout.nc":HGT quotes, is a file
// that GDAL could only wait on. Regular files, folders and other devices pass, and so do names
// that are no file at all (GDAL's own syntax), for GDAL to judge.
Status check_raster_name(const std::string& name);

}  // namespace surfgen::import
