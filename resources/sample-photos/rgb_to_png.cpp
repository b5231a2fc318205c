// Turns a raw 8-bit RGB picture (a sample photograph) into a PNG file.
//
//   rgb-to-png WIDTH HEIGHT IN.rgb OUT.png
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "png_file.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: rgb-to-png WIDTH HEIGHT IN.rgb OUT.png\n");
    return 2;
  }
  const unsigned long width = std::strtoul(argv[1], nullptr, 10), height = std::strtoul(argv[2], nullptr, 10);
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || rgb.size() != width * height * 3) {
    std::fprintf(stderr, "rgb-to-png: %s is not %lux%lu pixels of 8-bit RGB\n", argv[3], width, height);
    return 1;
  }
  if (!qx770::sample::WritePng(argv[4], static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                               rgb.data())) {
    std::fprintf(stderr, "rgb-to-png: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
