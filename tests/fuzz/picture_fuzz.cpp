// A picture as the queue's image filter reads it, from any bytes: the
// format's library (libjpeg-turbo, libpng, libtiff, giflib) or the PNM
// reader opens it, and every row it gives is read at a small scale; a file
// it cannot read is refused in words, never read past its end. The EXIF
// reader takes the same bytes as a block; the picture's colour profile,
// if any, is opened and its rows converted.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_colour.h"
#include "image_decode.h"
#include "image_orientation.h"

using qx770::fuzz::Check;
namespace image = qx770::printfilter::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int orientation = image::ExifOrientation(data, size);
  Check(orientation >= 0 && orientation <= 8);
  const int fd = ::memfd_create("picture", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string why;
  std::unique_ptr<image::Decoder> decoder = image::OpenPicture(fd, &why);
  if (!decoder) {
    Check(!why.empty());
    return 0;
  }
  const image::PictureInfo& info = decoder->info();
  Check(info.width > 0 && info.height > 0 && info.orientation >= 1 && info.orientation <= 8);
  Check(info.colours == 1 || info.colours == 3 || info.colours == 4);
  // Pictures the filter takes but that would take long to read in full.
  if (std::uint64_t{info.width} * info.height > 4'000'000) return 0;
  decoder->Reduce(32, 32);
  if (!decoder->Start(&why)) {
    Check(!why.empty());
    return 0;
  }
  Check(decoder->width() >= 1 && decoder->width() <= info.width && decoder->height() <= info.height);
  // The embedded profile, whatever it holds, through lcms2 (no file for
  // CMYK without one).
  const image::ColourToSrgb colour(info.colours, info.bits, info.icc, "/nonexistent");
  std::vector<std::uint16_t> row(std::size_t{decoder->width()} * info.colours);
  std::vector<unsigned char> rgb(std::size_t{decoder->width()} * 3);
  for (std::uint32_t y = 0; y < decoder->height(); ++y) {
    if (!decoder->Row(row.data(), &why)) {
      Check(!why.empty());
      break;
    }
    colour.Convert(row.data(), decoder->width(), rgb.data());
  }
  return 0;
}
