// Bands of 12-bit RGB levels that the halftoning bench runs on and the
// halftoning tests record their digests of: a photograph-like band (smooth
// gradients with fine grain, so that almost every pixel differs from the one
// before) and a flat band of one colour; and the module's job record over a
// band's buffers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "IMGP_ImageProcessing.h"

namespace qx770::bench {

struct BandImage {
  std::string what;
  uint32_t width = 0, lines = 0;
  std::vector<uint16_t> r, g, b;  // levels 0..4080, width x lines, line after line
};

// Smooth gradients with fine texture.
inline BandImage PhotoLikeBand(uint32_t width, uint32_t lines) {
  BandImage image{"synthetic", width, lines, {}, {}, {}};
  for (auto* p : {&image.r, &image.g, &image.b}) p->resize(size_t(width) * lines);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < lines; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int grain = int(seed >> 28) - 8;
      size_t i = size_t(y) * width + x;
      image.r[i] = uint16_t(std::clamp(int(uint64_t(x) * 4080 / width) + grain, 0, 4080));
      image.g[i] = uint16_t(std::clamp(int(uint64_t(y) * 4080 / lines) + grain, 0, 4080));
      image.b[i] = uint16_t(std::clamp(int((x + y) % 4081) + grain, 0, 4080));
    }
  return image;
}

// One colour everywhere.
inline BandImage FlatBand(uint32_t width, uint32_t lines) {
  BandImage image{"flat", width, lines, {}, {}, {}};
  image.r.assign(size_t(width) * lines, 2600);
  image.g.assign(size_t(width) * lines, 1900);
  image.b.assign(size_t(width) * lines, 1200);
  return image;
}

// The module's job record over a band's planes: input size width x lines x
// 2, the whole state buffer and output planes (all four of the first one's
// size), continuation 0.
inline T_IMAGE_PROCESSING_DATA BandRecord(const uint16_t* r, const uint16_t* g, const uint16_t* b, uint32_t width,
                                          uint32_t lines, std::vector<int32_t>& state,
                                          std::array<std::vector<uint8_t>, 4>& out) {
  T_IMAGE_PROCESSING_DATA d{};
  d.red = r;
  d.green = g;
  d.blue = b;
  d.inputSize = uint32_t(size_t(width) * lines * 2);
  d.lines = lines;
  d.width = width;
  d.state = state.data();
  d.stateSize = uint32_t(state.size() * 4);
  d.outC = out[0].data();
  d.outM = out[1].data();
  d.outY = out[2].data();
  d.outK = out[3].data();
  d.outputSize = uint32_t(out[0].size());
  return d;
}

}  // namespace qx770::bench
