/*
 * Works out a scan's length from its header and splits a buffer of exactly that length into its
 * four planes.
 */
#include "print_scan.h"

#include <cstring>
#include <utility>

namespace qx770::test {

std::size_t ScanLength(const unsigned char* data, std::size_t size) {
  if (size < 16 || std::memcmp(data, "TQSC", 4) != 0) return 0;
  std::uint16_t head[4];
  std::memcpy(head, data + 4, sizeof head);
  std::uint32_t width = 0;
  std::memcpy(&width, data + 12, 4);
  // A width of 17 gives a stride of 8 bytes, so 2 lines take 16 + 2 * 8 * 4 = 80 bytes.
  return 16 + std::size_t(head[1]) * ScanStride(width) * 4;
}

bool ParseScan(const std::vector<unsigned char>& bytes, Scan* out) {
  if (bytes.size() < 16 || std::memcmp(bytes.data(), "TQSC", 4) != 0) return false;
  std::uint16_t head[4];
  std::memcpy(head, bytes.data() + 4, sizeof head);
  Scan s;
  s.band = head[0];
  s.lines = head[1];
  s.feedDpi = head[2];
  std::memcpy(&s.width, bytes.data() + 12, 4);
  const std::size_t stride = ScanStride(s.width);
  // Must come before the resize and the loop, which reads stride * lines * 4 bytes unchecked.
  if (head[3] != 0 || bytes.size() != ScanLength(bytes.data(), bytes.size())) return false;
  for (auto& p : s.planes) p.resize(stride * s.lines);
  const unsigned char* in = bytes.data() + 16;
  for (std::size_t i = 0; i < stride * s.lines; ++i)
    for (int plane = 0; plane < 4; ++plane) s.planes[plane][i] = *in++;
  *out = std::move(s);
  return true;
}

}  // namespace qx770::test
