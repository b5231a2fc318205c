#include "image_orientation.h"

namespace qx770::printfilter::image {

Lay Lay::After(const Lay& first) const {
  return Lay{xx * first.xx + xy * first.yx, xx * first.xy + xy * first.yy, yx * first.xx + yy * first.yx,
             yx * first.xy + yy * first.yy};
}

Lay FromExif(int value) {
  switch (value) {
    case 2: return kMirror;                // mirrored left to right
    case 3: return kHalfTurn;              // upside down
    case 4: return Lay{1, 0, 0, -1};       // mirrored top to bottom
    case 5: return Lay{0, 1, 1, 0};        // mirrored along the diagonal
    case 6: return kTurnRight;             // stored turned left: shown turned right
    case 7: return Lay{0, -1, -1, 0};      // mirrored along the other diagonal
    case 8: return kTurnLeft;              // stored turned right: shown turned left
    default: return kUpright;
  }
}

PixelMap::PixelMap(const Lay& lay, std::uint32_t shownWidth, std::uint32_t shownHeight)
    : lay_(lay), w_(shownWidth), h_(shownHeight) {
  sw_ = lay.Swaps() ? h_ : w_;
  sh_ = lay.Swaps() ? w_ : h_;
}

namespace {

// A TIFF structure's numbers in its own byte order, read only inside it.
struct TiffBytes {
  const unsigned char* data;
  std::size_t size;
  bool big;

  bool U16(std::size_t at, unsigned* out) const {
    if (at > size || size - at < 2) return false;
    *out = big ? (data[at] << 8 | data[at + 1]) : (data[at + 1] << 8 | data[at]);
    return true;
  }
  bool U32(std::size_t at, std::uint32_t* out) const {
    if (at > size || size - at < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{data[at + (big ? i : 3 - i)]} << (8 * (3 - i));
    *out = v;
    return true;
  }
};

}  // namespace

int ExifOrientation(const unsigned char* data, std::size_t size) {
  if (!data || size < 8) return 0;
  TiffBytes tiff{data, size, false};
  if (data[0] == 'M' && data[1] == 'M') {
    tiff.big = true;
  } else if (!(data[0] == 'I' && data[1] == 'I')) {
    return 0;
  }
  unsigned magic = 0;
  std::uint32_t ifd = 0;
  if (!tiff.U16(2, &magic) || magic != 42 || !tiff.U32(4, &ifd)) return 0;
  unsigned count = 0;
  if (!tiff.U16(ifd, &count)) return 0;
  // The first directory's entries, 12 bytes each, sorted by tag as a rule;
  // each read only where the block has it.
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t at = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    unsigned tag = 0, type = 0, value = 0;
    std::uint32_t n = 0;
    if (!tiff.U16(at, &tag) || !tiff.U16(at + 2, &type) || !tiff.U32(at + 4, &n)) return 0;
    if (tag != 0x0112) continue;
    // A SHORT, one of it, held in the entry itself.
    if (type != 3 || n != 1 || !tiff.U16(at + 8, &value)) return 0;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

}  // namespace qx770::printfilter::image
