#pragma once
// What every use of GDAL here needs around its C interface: its messages collected rather
// than printed, datasets closed on every path, a frame's WKT as an owned string, and the grid
// its warp would choose.

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_spatialref.h>

#include <memory>
#include <string>

namespace surfgen::import {

// While one lives, GDAL's messages are collected instead of going to stderr on their own;
// last() is the latest, for a report.
class QuietErrors {
 public:
  QuietErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  static std::string last() {
    const char* m = CPLGetLastErrorMsg();
    return m != nullptr && *m != '\0' ? std::string(m) : std::string("no reason given");
  }
};

struct DatasetCloser {
  void operator()(GDALDatasetH ds) const {
    if (ds != nullptr) GDALClose(ds);
  }
};

// An open dataset, closed when it goes.
using Dataset = std::unique_ptr<void, DatasetCloser>;

inline std::string wkt_of(const OGRSpatialReference& srs) {
  char* text = nullptr;
  srs.exportToWkt(&text);
  std::string wkt = text != nullptr ? text : "";
  CPLFree(text);
  return wkt;
}

// The grid GDAL's warp chooses for ds in the frame dst_wkt (empty: the raster's own): its
// geotransform and its extent (xmin, ymin, xmax, ymax). False when GDAL cannot say; the
// reason is then QuietErrors::last().
inline bool suggested_warp_grid(GDALDatasetH ds, const std::string& dst_wkt, double gt[6],
                                double extent[4]) {
  CPLStringList options;
  if (!dst_wkt.empty()) options.SetNameValue("DST_SRS", dst_wkt.c_str());
  void* transform = GDALCreateGenImgProjTransformer2(ds, nullptr, options.List());
  if (transform == nullptr) return false;
  int px = 0, py = 0;
  const CPLErr e =
      GDALSuggestedWarpOutput2(ds, GDALGenImgProjTransform, transform, gt, &px, &py, extent, 0);
  GDALDestroyGenImgProjTransformer(transform);
  return e == CE_None;
}

}  // namespace surfgen::import
