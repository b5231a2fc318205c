/*
 * Pulls a photograph through the image converter row by row and hands the middle kWidth pixels of
 * each row to a callback, which can store them as gray samples with PutGrayLine.
 */
#include "sample_photo.h"

#include "SdkImageCIPIf.h"

namespace qx770::bench {

namespace {
constexpr std::uint32_t kScaledLong = 7470, kScaledShort = 4980;
}  // namespace

std::uint32_t ScaledLines(const std::string& path, std::uint32_t w, std::uint32_t h,
                          const std::function<void(std::uint32_t, const unsigned char*)>& line) {
  SdkImageCIPIf cip;
  const bool portrait = h > w;
  // Landscape as it is; portrait turned a quarter, sizes given before the turn.
  if (cip.ImageConvertReady(path.c_str(), kScaledLong * 3, w, h, portrait ? kScaledShort : kScaledLong,
                            portrait ? kScaledLong : kScaledShort, portrait ? 90 : 0, 1, w * h * 3, false) != 0)
    return 0;
  // Centres the cut across: (7470 - 7344) / 2 = 63 pixels dropped on each side.
  const std::uint32_t skip = (kScaledLong - kWidth) / 2;
  std::uint32_t n = 0;
  // Stops at 4899 of the 4980 scaled rows, so the surplus is cut at the end only.
  for (; n < kLines && cip.ImageConvertExecute(); ++n) line(n, cip.m_WriteArea + 3 * skip);
  cip.CancelExecute();
  return n;
}

// The planes must already be sized to hold line inBand; byte 255 becomes 4080.
void PutGrayLine(const unsigned char* rgb, std::uint32_t inBand, GrayBand& band) {
  for (std::uint32_t x = 0; x < kWidth; ++x)
    for (int c = 0; c < 3; ++c)
      band[c][std::size_t(inBand) * kWidth + x] = static_cast<std::uint16_t>(16 * rgb[3 * x + c]);
}

}  // namespace qx770::bench
