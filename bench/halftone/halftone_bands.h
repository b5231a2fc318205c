// Bands of 12-bit RGB levels that the halftoning bench runs on and the
// halftoning tests record their digests of: a photograph-like band (smooth
// gradients with fine grain, so that almost every pixel differs from the one
// before) and a flat band of one colour.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace qx770::bench
