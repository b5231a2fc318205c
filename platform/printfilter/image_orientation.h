// How a picture is turned on its way to the page: the camera's orientation
// (EXIF's eight values), the queue's own turn of a picture onto the page, a
// mirror. Each is one of the eight ways a rectangle of pixels can be laid
// (turns of a quarter and flips), kept as the matrix that takes a pixel's
// place in the stored picture to its place in the shown one (x to the
// right, y down).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx770::printfilter::image {

struct Lay {
  // shown = m * stored, about the picture's middle
  int xx = 1, xy = 0, yx = 0, yy = 1;

  // Whether width and height change places.
  bool Swaps() const { return xx == 0; }
  // This lay after `first`.
  Lay After(const Lay& first) const;
  bool operator==(const Lay&) const = default;
};

inline constexpr Lay kUpright{};
// A quarter turn to the left (counter-clockwise) as shown, to the right, a
// half turn, and a mirror left to right.
inline constexpr Lay kTurnLeft{0, 1, -1, 0};
inline constexpr Lay kTurnRight{0, -1, 1, 0};
inline constexpr Lay kHalfTurn{-1, 0, 0, -1};
inline constexpr Lay kMirror{-1, 0, 0, 1};

// The lay that shows a picture stored with EXIF orientation `value` (1 to
// 8) upright; upright for any other value.
Lay FromExif(int value);

// Maps a pixel of the shown picture (shownWidth x shownHeight) to the
// stored one under `lay`.
struct PixelMap {
  PixelMap(const Lay& lay, std::uint32_t shownWidth, std::uint32_t shownHeight);
  // The stored pixel (column, row) of shown pixel (x, y).
  void Stored(std::uint32_t x, std::uint32_t y, std::uint32_t* sx, std::uint32_t* sy) const {
    const long long u = 2ll * x + 1 - w_, v = 2ll * y + 1 - h_;
    // The inverse of an orthogonal matrix is its transpose.
    const long long su = lay_.xx * u + lay_.yx * v, sv = lay_.xy * u + lay_.yy * v;
    *sx = static_cast<std::uint32_t>((su + sw_ - 1) / 2);
    *sy = static_cast<std::uint32_t>((sv + sh_ - 1) / 2);
  }
  std::uint32_t storedWidth() const { return static_cast<std::uint32_t>(sw_); }
  std::uint32_t storedHeight() const { return static_cast<std::uint32_t>(sh_); }

 private:
  Lay lay_;
  long long w_, h_, sw_, sh_;
};

// The EXIF orientation (1 to 8) of an EXIF block (the TIFF structure after
// "Exif\0\0" in a JPEG's APP1 segment, a PNG's eXIf chunk): 0 when the block
// names none or cannot be read. Reads nothing outside the block.
int ExifOrientation(const unsigned char* data, std::size_t size);

}  // namespace qx770::printfilter::image
