// The scans of the print-resource stand-in as the printer receives them: a
// 16-byte "TQSC" header (band, lines, feed resolution, 0, width) and the
// lines with the K, C, M and Y bytes of each 2-bit group interleaved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx770::test {

// Planes of one band: K, C, M, Y.
using InkPlanes = std::array<std::vector<std::uint8_t>, 4>;

// A scan taken apart.
struct Scan {
  std::uint16_t band = 0, lines = 0, feedDpi = 0;
  std::uint32_t width = 0;
  InkPlanes planes;  // K, C, M, Y
};

// The bytes a plane's line takes (2 bits a pixel, in groups of 16 pixels).
inline std::size_t ScanStride(std::uint32_t width) { return (std::size_t(width) + 15) / 16 * 4; }

// The whole length of the scan whose header starts at `data` (`size` bytes
// available), or 0 when no scan header starts there.
std::size_t ScanLength(const unsigned char* data, std::size_t size);

// `bytes` must be exactly one scan.
bool ParseScan(const std::vector<unsigned char>& bytes, Scan* out);

}  // namespace qx770::test
