// Which pages a loaded roll prints at their size, and how a rendered raster
// lies on its page.
#pragma once

#include <cstdint>
#include <string>

namespace qx770::printfilter {

// The widths of the printers' rolls, 0.1 mm.
inline constexpr std::uint32_t kRollWidths[] = {890, 1020, 1270, 1520, 2030, 2100};

// Points to 0.1 mm, truncated, as nvsd converts a page size.
std::int32_t PointsToTenthMm(double points);

// Whether a roll of this width (0.1 mm) prints a page of these sides (0.1 mm)
// at its size: the printer cuts prints across the whole roll, so one side of
// the page must lie across it, within a millimetre of its width.
bool RollPrints(std::uint32_t roll, std::int32_t sideA, std::int32_t sideB);

// The rolls that print such a page, "89 or 127 mm" ("" when none does).
std::string RollsFor(std::int32_t sideA, std::int32_t sideB);

// A width in 0.1 mm as millimetres ("152", "88.9").
std::string Millimetres(std::int32_t tenths);

// Where a rendered raster lies on a white page of the page's size at the
// raster's resolution.
struct Placement {
  unsigned pageWidth = 0, pageHeight = 0;  // pixels of the page
  bool turned = false;                     // the page lies turned (landscape raster)
  // The raster's part that is on the page (sourceX/Y: its first column and
  // row, width x height pixels), placed at column x, row y of the page.
  unsigned sourceX = 0, sourceY = 0, width = 0, height = 0;
  unsigned x = 0, y = 0;
};

// The raster (rasterWidth x rasterHeight pixels at dpi) of a page of
// pageWidth x pageHeight points whose imaging box (left, bottom, right, top;
// points from the page's lower left corner) says where the filters put it.
// A raster that is wider than tall on a page that is taller than wide (or the
// other way round) and fits only the page turned is placed on the turned
// page; a box that does not agree with the raster's size is ignored and the
// raster centred; a raster larger than the page keeps its middle.
Placement PlaceRaster(unsigned rasterWidth, unsigned rasterHeight, unsigned dpi, double pageWidth, double pageHeight,
                      const double box[4]);

}  // namespace qx770::printfilter
