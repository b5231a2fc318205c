// libMerrow stand-in: halftones a band by an ordered dither with three
// thresholds per position (a 4 x 4 Bayer pattern), writing 2-bit dot codes
// 0..3 in lines of whole 32-bit groups of 16 pixels, first pixel in the top
// bits. The rows of the pattern follow the band's first line, so bands join
// without a seam.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "merrow_standin.h"

namespace {

constexpr int kRequestBytes = 88;
constexpr uint32_t kTop = 4080;
constexpr uint32_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

std::atomic<int32_t> g_result{0};
std::mutex g_mutex;
uint8_t g_lastRequest[kRequestBytes];
uint32_t g_calls = 0;
std::vector<uint16_t> g_lastLevels[4];

template <typename T>
T Field(const uint8_t* request, size_t offset) {
  T v;
  std::memcpy(&v, request + offset, sizeof v);
  return v;
}

void Record(const uint8_t* request, const uint16_t* const planes[4], size_t pixels) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::memcpy(g_lastRequest, request, kRequestBytes);
  ++g_calls;
  for (int ink = 0; ink < 4; ++ink) {
    if (planes[ink])
      g_lastLevels[ink].assign(planes[ink], planes[ink] + pixels);
    else
      g_lastLevels[ink].clear();
  }
}

void Dither(const uint16_t* in, uint8_t* out, uint32_t width, uint32_t lines, uint32_t firstLine) {
  const size_t stride = (size_t(width) + 15) / 16 * 4;
  for (uint32_t y = 0; y < lines; ++y) {
    const uint32_t* row = kBayer[(firstLine + y) & 3];
    uint8_t* line = out + y * stride;
    std::memset(line, 0, stride);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t level = in[size_t(y) * width + x];
      if (level > kTop) level = kTop;
      uint32_t code = (level * 48 / kTop + row[x & 3]) / 16;
      if (code > 3) code = 3;
      line[x >> 2] |= uint8_t(code << (6 - 2 * (x & 3)));
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Quorvex_Halftoning(void* requestPtr) {
  if (!requestPtr) return 1;
  const auto* request = static_cast<const uint8_t*>(requestPtr);
  const uint16_t* planes[4];
  uint8_t* outs[4];
  for (int ink = 0; ink < 4; ++ink) {
    planes[ink] = Field<const uint16_t*>(request, 8 * ink);
    outs[ink] = Field<uint8_t*>(request, 56 + 8 * ink);
  }
  const uint32_t lines = Field<uint32_t>(request, 32);
  const uint32_t width = Field<uint32_t>(request, 36);
  const uint32_t firstLine = Field<uint32_t>(request, 44);
  const size_t pixels = size_t(width) * lines;
  Record(request, planes, pixels);

  const int32_t result = g_result.load();
  if (result != 0) return result;
  for (int ink = 0; ink < 4; ++ink)
    if (!planes[ink] || !outs[ink]) return 2;
  for (int ink = 0; ink < 4; ++ink) Dither(planes[ink], outs[ink], width, lines, firstLine);
  return 0;
}

__attribute__((visibility("default"))) void MerrowStandIn_SetResult(int32_t result) { g_result.store(result); }

__attribute__((visibility("default"))) uint32_t MerrowStandIn_LastRequest(uint8_t out[88]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::memcpy(out, g_lastRequest, kRequestBytes);
  return g_calls;
}

__attribute__((visibility("default"))) size_t MerrowStandIn_LastLevels(int ink, uint16_t* out, size_t max) {
  if (ink < 0 || ink > 3 || !out) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = std::min(max, g_lastLevels[ink].size());
  std::memcpy(out, g_lastLevels[ink].data(), n * sizeof(uint16_t));
  return n;
}

}
