// A picture rendered onto its page: the part of the stored picture that
// shows (image_layout.h) read at the smallest size the page needs, resized
// to its pixels on the page (averaging the pixels each covers when it
// shrinks, between neighbours when it grows), its colours made sRGB, and
// laid as the layout says on a white page. Memory: the picture's pixels on
// the page and a few of the picture's rows, whatever the picture's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image_colour.h"
#include "image_decode.h"
#include "image_layout.h"

namespace qx770::printfilter::image {

// Weights of the source pixels that make each of `out` pixels from the
// source's span [from, to) of its `source` pixels.
struct Taps {
  std::vector<std::uint32_t> first;  // each output pixel's first source pixel
  std::vector<std::uint32_t> count;  // and how many it takes
  std::vector<std::size_t> at;       // where its weights begin in `weights`
  std::vector<float> weights;
  std::uint32_t widest = 0;
};
Taps MakeTaps(std::uint32_t source, double from, double to, std::uint32_t out);

// Renders the picture of `decoder` (not started) on a page of pageWidth x
// pageHeight pixels as `layout` lays it: `putRow` is given each of the
// page's rows, top to bottom, pageWidth 8-bit RGB pixels. False with why
// when the picture fails to read or a row cannot be put (why then empty).
bool RenderPage(Decoder& decoder, const PageLayout& layout, std::uint32_t pageWidth, std::uint32_t pageHeight,
                const ColourToSrgb& colour, const std::function<bool(const unsigned char* row)>& putRow,
                std::string* why);

}  // namespace qx770::printfilter::image
