#include "page_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace qx770::printfilter {

std::int32_t PointsToTenthMm(double points) {
  float tenths = static_cast<float>(points) * 254.0f / 72.0f;
  if (!std::isfinite(tenths) || tenths < 0 || tenths > 1e9f) return 0;
  return static_cast<std::int32_t>(tenths);
}

bool RollPrints(std::uint32_t roll, std::int32_t sideA, std::int32_t sideB) {
  auto across = [roll](std::int32_t side) { return std::abs(static_cast<std::int64_t>(side) - roll) <= 10; };
  return roll != 0 && (across(sideA) || across(sideB));
}

std::string Millimetres(std::int32_t tenths) {
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

std::string RollsFor(std::int32_t sideA, std::int32_t sideB) {
  std::string rolls;
  for (std::uint32_t roll : kRollWidths)
    if (RollPrints(roll, sideA, sideB))
      rolls += (rolls.empty() ? "" : " or ") + Millimetres(static_cast<std::int32_t>(roll));
  return rolls.empty() ? rolls : rolls + " mm";
}

namespace {

unsigned Pixels(double points, unsigned dpi) {
  double px = std::round(points * dpi / 72.0);
  return px > 0 && px < 1e6 ? static_cast<unsigned>(px) : 0;
}

// One axis: the raster's part on the page and where it goes. `start` is
// where the filters put the raster (pixels from the page's first row or
// column), or -1 to centre it.
void Axis(unsigned raster, unsigned page, long start, unsigned* source, unsigned* length, unsigned* at) {
  if (raster >= page) {
    *source = (raster - page) / 2;
    *length = page;
    *at = 0;
    return;
  }
  *source = 0;
  *length = raster;
  long room = static_cast<long>(page - raster);
  *at = static_cast<unsigned>(start < 0 ? room / 2 : std::min(start, room));
}

}  // namespace

Placement PlaceRaster(unsigned rasterWidth, unsigned rasterHeight, unsigned dpi, double pageWidth, double pageHeight,
                      const double box[4]) {
  Placement p;
  p.pageWidth = Pixels(pageWidth, dpi);
  p.pageHeight = Pixels(pageHeight, dpi);
  // One pixel of rounding either way.
  const bool fits = rasterWidth <= p.pageWidth + 1 && rasterHeight <= p.pageHeight + 1;
  const bool fitsTurned = rasterWidth <= p.pageHeight + 1 && rasterHeight <= p.pageWidth + 1;
  if (!fits && fitsTurned && (rasterWidth > rasterHeight) != (p.pageWidth > p.pageHeight)) {
    p.turned = true;
    std::swap(p.pageWidth, p.pageHeight);
  }
  long left = -1, top = -1;
  if (!p.turned && box) {
    const long boxWidth = static_cast<long>(Pixels(box[2], dpi)) - static_cast<long>(Pixels(box[0], dpi));
    const long boxHeight = static_cast<long>(Pixels(box[3], dpi)) - static_cast<long>(Pixels(box[1], dpi));
    if (std::labs(boxWidth - static_cast<long>(rasterWidth)) <= 2 &&
        std::labs(boxHeight - static_cast<long>(rasterHeight)) <= 2 && box[0] >= 0 && box[3] <= pageHeight + 1) {
      left = static_cast<long>(Pixels(box[0], dpi));
      top = static_cast<long>(Pixels(pageHeight - box[3], dpi));
    }
  }
  Axis(rasterWidth, p.pageWidth, left, &p.sourceX, &p.width, &p.x);
  Axis(rasterHeight, p.pageHeight, top, &p.sourceY, &p.height, &p.y);
  return p;
}

}  // namespace qx770::printfilter
