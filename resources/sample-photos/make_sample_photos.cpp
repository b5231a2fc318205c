// Makes the sample photographs of the demo and the benchmarks: raw 8-bit RGB
// pixels, lines packed, no header (the format the image pipeline reads), of
// a 4R print (102 x 152 mm) at several resolutions, landscape and portrait.
// The pictures are synthetic (sky, hills, sun, grain) and the same on every
// machine: the grain comes from fixed seeds.
//
//   make-sample-photos DIR
// writes DIR/<name>.rgb and DIR/photos.txt (one line a photograph: name,
// width, height, dpi).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Photo {
  const char* name;
  std::uint32_t width, height, dpi;
  std::uint32_t seed;
};

constexpr Photo kPhotos[] = {
    {"4R_1800x1200_300dpi", 1800, 1200, 300, 11},  // across the 152 mm roll as it is
    {"4R_1200x1800_300dpi", 1200, 1800, 300, 12},  // needs a quarter turn
    {"4R_2400x1600_400dpi", 2400, 1600, 400, 13},
    {"4R_900x600_150dpi", 900, 600, 150, 14},
};

std::vector<unsigned char> Render(const Photo& p) {
  std::vector<unsigned char> rgb(std::size_t(p.width) * p.height * 3);
  std::mt19937 rng(p.seed);
  std::uniform_int_distribution<int> grain(-6, 6);
  const bool portrait = p.height > p.width;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      // Coordinates of the scene, 0..1 along its long and short side.
      const double u = portrait ? double(y) / p.height : double(x) / p.width;
      const double v = portrait ? 1.0 - double(x) / p.width : double(y) / p.height;
      const double hill = 0.62 + 0.08 * std::sin(u * 9.0) + 0.04 * std::sin(u * 23.0 + 1.3);
      double r, g, b;
      if (v < hill) {
        r = 110 + 90 * v;
        g = 150 + 60 * v;
        b = 240 - 40 * v;
      } else {
        const double d = (v - hill) / (1.0 - hill + 1e-9);
        r = 60 + 50 * std::sin(u * 31.0 + d * 7.0) * (1 - d) + 30 * d;
        g = 120 + 60 * std::cos(u * 17.0 - d * 5.0) - 40 * d;
        b = 40 + 25 * std::sin(d * 11.0);
      }
      const double su = u - 0.78, sv = v - 0.22;
      const double sun = su * su + sv * sv;
      if (sun < 0.004) r = g = b = 252;
      else if (sun < 0.012) { r += 60; g += 45; b += 10; }
      const int n = grain(rng);
      unsigned char* px = &rgb[(std::size_t(y) * p.width + x) * 3];
      px[0] = static_cast<unsigned char>(std::clamp(int(r) + n, 0, 255));
      px[1] = static_cast<unsigned char>(std::clamp(int(g) + n, 0, 255));
      px[2] = static_cast<unsigned char>(std::clamp(int(b) + n, 0, 255));
    }
  }
  return rgb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-sample-photos DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream index(dir + "/photos.txt");
  for (const Photo& p : kPhotos) {
    const std::vector<unsigned char> rgb = Render(p);
    std::ofstream out(dir + "/" + p.name + ".rgb", std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    if (!out) {
      std::fprintf(stderr, "make-sample-photos: cannot write %s/%s.rgb\n", dir.c_str(), p.name);
      return 1;
    }
    index << p.name << ' ' << p.width << ' ' << p.height << ' ' << p.dpi << '\n';
  }
  return index ? 0 : 1;
}
