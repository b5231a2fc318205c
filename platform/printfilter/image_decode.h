// Pictures read by the queue's image filter, each format through the
// library that Debian keeps for it: JPEG (libjpeg-turbo, its DCT scaling
// reading a large photograph at the reduced size the page needs), PNG
// (libpng), TIFF (libtiff), GIF (giflib) and PNM (read here: a header of
// numbers and the samples). A decoder gives the stored picture's rows, top
// to bottom, as 16-bit samples of its colours (gray, RGB or CMYK, as
// stored; any alpha already laid over white), with what the file says of
// it: its size, the camera's orientation, its colour profile, its
// resolution.
//
// Every decoder keeps to a bound of memory: a picture is refused at once
// when it claims more pixels than kMaxPixels or a side longer than
// kMaxSide, and while it is read when the library would need more than
// kMaxDecodeBytes at a time (a progressive JPEG's coefficients, an
// interlaced PNG, a TIFF strip). A file that is cut short or corrupt is
// refused with the library's words; nothing of it is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx770::printfilter::image {

enum class Format { jpeg, png, tiff, gif, pnm, unknown };

// The format the file's first bytes show.
Format Sniff(const unsigned char* head, std::size_t size);
const char* FormatName(Format format);

inline constexpr std::uint64_t kMaxPixels = 250'000'000;        // 250 megapixels
inline constexpr std::uint32_t kMaxSide = 65535;
inline constexpr std::uint64_t kMaxDecodeBytes = 256ull << 20;  // 256 MiB

struct PictureInfo {
  Format format = Format::unknown;
  std::uint32_t width = 0, height = 0;  // as stored, at full size
  unsigned colours = 3;                 // 1 gray, 3 RGB, 4 CMYK
  unsigned bits = 8;                    // per sample as stored (8 or 16; 1 to 16 for PNM, GIF 8)
  bool alpha = false;
  int orientation = 1;                  // EXIF 1 to 8
  std::vector<unsigned char> icc;       // the embedded colour profile, if any
  double ppi = 0;                       // pixels an inch, 0 when the file names none
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  const PictureInfo& info() const { return info_; }
  // Asks for rows of at least minWidth x minHeight pixels (at most the full
  // size): a decoder that can read the picture smaller does so. Before
  // Start.
  virtual void Reduce(std::uint32_t minWidth, std::uint32_t minHeight) {
    (void)minWidth;
    (void)minHeight;
  }
  // The size of the rows Row gives.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Begins reading the pixels; false with why not.
  virtual bool Start(std::string* why) = 0;
  // The next row: width() * info().colours samples of 0 to 65535. False
  // with why when the file fails.
  virtual bool Row(std::uint16_t* out, std::string* why) = 0;

 protected:
  PictureInfo info_;
  std::uint32_t width_ = 0, height_ = 0;
};

// Opens the picture of file descriptor `fd` (a regular file, read from its
// start; the decoder owns it from here). Null with why when it is not a
// picture of these formats, claims too many pixels or cannot be read.
std::unique_ptr<Decoder> OpenPicture(int fd, std::string* why);

}  // namespace qx770::printfilter::image
