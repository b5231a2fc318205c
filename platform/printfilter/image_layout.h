// Where a picture lies on its page, as the queue's image filter lays it:
// the camera's orientation first, then the queue's turn of a landscape
// picture onto a portrait page (or the turn the job asks for), then the
// scaling the job asks for (fitted to the page unless it says otherwise),
// and the part of the stored picture that shows.
#pragma once

#include <cstdint>
#include <string>

#include "image_orientation.h"

namespace qx770::printfilter::image {

enum class Scaling {
  fit,      // the whole picture as large as the page holds it (the default)
  fill,     // the page covered, the picture's overflow cut off about its middle
  natural,  // the picture at its own resolution
  autoFit,  // at its own resolution when the page holds it so, else fitted
};

// What a job asks of its picture, read from its options ("print-scaling",
// "fill", "fit-to-page", "scaling", "natural-scaling", "ppi",
// "orientation-requested", "landscape", "mirror", "position").
struct PictureOptions {
  Scaling scaling = Scaling::fit;
  double percent = 100;  // "scaling" (fit, fill) or "natural-scaling" (natural)
  double ppi = 0;        // "ppi": the picture's resolution for natural (0: its own)
  int orientation = 0;   // "orientation-requested" 3 to 6; 0 when not asked
  bool mirror = false;
  int across = 0, along = 0;  // "position": -1 left/top, 0 the middle, 1 right/bottom
};

// The options of an option string ("name=value name2 ...").
PictureOptions ReadPictureOptions(const char* text);

// The resolution a picture that names none is taken to have.
inline constexpr double kDefaultPpi = 200;

struct PageLayout {
  Lay lay;              // the stored picture as it lies on the page
  bool turned = false;  // the queue turned it (no orientation was asked)
  // The picture's pixels on the page: columns x .. x+width, rows y .. y+height.
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  // The part of the stored picture they show, in its pixels.
  double left = 0, top = 0, right = 0, bottom = 0;
};

// Lays a stored picture (storedWidth x storedHeight pixels, shown upright
// by `camera`, of `ppi` pixels an inch, 0 when it names none) on a page of
// pageWidth x pageHeight pixels at `dpi`.
PageLayout LayOut(std::uint32_t pageWidth, std::uint32_t pageHeight, unsigned dpi, std::uint32_t storedWidth,
                  std::uint32_t storedHeight, const Lay& camera, double ppi, const PictureOptions& options);

}  // namespace qx770::printfilter::image
