// Pictures made in a test and stored as a camera, a phone or a web tool
// stores them: JPEG (with or without its JFIF or EXIF segments,
// progressive, gray, Adobe's inverted CMYK), PNG and TIFF of 8 or 16 bits
// with or without alpha, GIF, PNM; with an EXIF orientation and an
// embedded colour profile (profiles built here with lcms2: Adobe RGB, ROMM
// RGB, Display P3). Written through the formats' own libraries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx770::test::pictures {

// A picture: width x height pixels of `colours` samples (1 gray, 3 RGB, 4
// CMYK ink amounts) and an alpha sample when `alpha`, each 0 to 65535.
struct Picture {
  std::uint32_t width = 0, height = 0;
  unsigned colours = 3;
  bool alpha = false;
  std::vector<std::uint16_t> samples;

  unsigned Channels() const { return colours + (alpha ? 1 : 0); }
  const std::uint16_t* At(std::uint32_t x, std::uint32_t y) const {
    return samples.data() + (std::size_t{y} * width + x) * Channels();
  }
};

using Sample = std::array<std::uint16_t, 5>;
// A picture whose pixel (x, y) is `pixel(x, y)` (its first Channels()
// samples).
Picture Make(std::uint32_t width, std::uint32_t height, unsigned colours, bool alpha,
             const std::function<Sample(std::uint32_t, std::uint32_t)>& pixel);
// 8-bit numbers as 16-bit samples.
inline std::uint16_t Wide(unsigned v) { return static_cast<std::uint16_t>(v * 257); }

// The picture to store with EXIF orientation `value` (1 to 8) so that it
// shows as `upright`: where the stored first row and column lie on the
// shown picture, as EXIF defines each value.
Picture StoredFor(const Picture& upright, int value);

// How a picture is stored.
struct Storage {
  int exif = 0;                     // the EXIF orientation written (0: no EXIF)
  bool exifBigEndian = false;       // EXIF's TIFF structure in Motorola order
  std::vector<unsigned char> icc;   // the colour profile embedded (empty: none)
  bool sixteen = false;             // 16-bit samples (PNG, TIFF, PNM)
  bool interlaced = false;          // progressive JPEG, interlaced PNG or GIF
  bool jfif = true;                 // JPEG: a JFIF segment (APP0) after its start
  bool invertedCmyk = true;         // JPEG CMYK stored inverted, as Adobe's programs do
  bool tiled = false;               // TIFF: tiles instead of strips
  bool lzw = false;                 // TIFF: LZW compressed
  bool minIsWhite = false;          // TIFF: gray stored with 0 as white
  bool palette = false;             // PNG, TIFF: colours by a palette
  int transparentIndex = -1;        // GIF: the colour of this index is transparent
  bool ascii = false;               // PNM: samples as numbers
  bool bitmap = false;              // PNM: one bit a pixel (P4, or P1 as numbers), gray below half black
  double ppi = 0;                   // the resolution written (0: none)
};

bool WriteJpeg(const std::string& path, const Picture& picture, const Storage& storage = {});
bool WritePng(const std::string& path, const Picture& picture, const Storage& storage = {});
bool WriteTiff(const std::string& path, const Picture& picture, const Storage& storage = {});
bool WriteGif(const std::string& path, const Picture& picture, const Storage& storage = {});
bool WritePnm(const std::string& path, const Picture& picture, const Storage& storage = {});

// An EXIF block (a TIFF structure, as a PNG's eXIf chunk holds it and a
// JPEG's APP1 after "Exif\0\0") naming orientation `value`.
std::vector<unsigned char> ExifBlock(int value, bool bigEndian);

// Colour profiles built with lcms2, named as their makers name them.
std::vector<unsigned char> AdobeRgbProfile();
std::vector<unsigned char> RommRgbProfile();
std::vector<unsigned char> DisplayP3Profile();
// The numbers (16-bit) of the sRGB colour (8-bit) in the RGB profile
// `icc` (relative colorimetric).
std::array<std::uint16_t, 3> FromSrgb(const std::vector<unsigned char>& icc, std::array<unsigned char, 3> srgb);

}  // namespace qx770::test::pictures
