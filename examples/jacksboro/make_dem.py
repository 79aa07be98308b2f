#!/usr/bin/python3
"""Writes jacksboro_dem.tif from Matplotlib's sample data (run once; the result is committed).

The source, jacksboro_fault_dem.npz, is a 403 x 344 cell part of a USGS 3 arc-second
elevation model around the Jacksboro fault, Tennessee (public domain), shipped in Debian's
python-matplotlib-data. Its cells are 3 arc-seconds, about 74.5 m east-west and 92.5 m
north-south at this latitude; they are placed as such in UTM zone 16N (EPSG:32616) with the
north-west corner at the projected position of the model's own corner, rounded to 10 m.
"""
import sys

import numpy as np
from osgeo import gdal, osr

src = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"
dem = np.load(src)
z = dem["elevation"].astype(np.int16)       # row 0 is the northern row
west, north = float(dem["xmin"]), float(dem["ymin"])  # the file names its north edge ymin

utm = osr.SpatialReference()
utm.ImportFromEPSG(32616)
geo = osr.SpatialReference()
geo.ImportFromEPSG(4326)
geo.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
x0, y0, _ = osr.CoordinateTransformation(geo, utm).TransformPoint(west, north)
x0, y0 = round(x0, -1), round(y0, -1)

out = gdal.GetDriverByName("GTiff").Create("jacksboro_dem.tif", z.shape[1], z.shape[0], 1,
                                           gdal.GDT_Int16, ["COMPRESS=DEFLATE", "PREDICTOR=2"])
out.SetGeoTransform((x0, 74.5, 0.0, y0, 0.0, -92.5))
out.SetProjection(utm.ExportToWkt())
out.GetRasterBand(1).WriteArray(z)
out.GetRasterBand(1).SetNoDataValue(-9999)
out.FlushCache()
print("jacksboro_dem.tif: %d x %d cells, north-west corner %.0f %.0f" % (z.shape[1], z.shape[0], x0, y0))
