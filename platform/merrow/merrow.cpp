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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "merrow_standin.h"

namespace {

constexpr int kRequestBytes = 88;
constexpr uint32_t kTop = 4080;
constexpr uint32_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

std::atomic<int32_t> g_result{0};
// The levels of each request are copied for the controls only when a test
// asks for them: a printer's bands are not copied.
std::atomic<bool> g_keepLevels{false};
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
    if (planes[ink] && g_keepLevels.load())
      g_lastLevels[ink].assign(planes[ink], planes[ink] + pixels);
    else
      g_lastLevels[ink].clear();
  }
}

// The dot code of a level at a pattern threshold t. level * 48 / 4080 is
// level / 85; with t <= 15 the sum stays below 64, so the code is 0..3.
inline uint32_t Code(uint32_t level, uint32_t t) {
  if (level > kTop) level = kTop;
  return (level / 85 + t) / 16;
}

#if defined(__SSE2__)
// Codes of eight levels (one 16-bit lane each) at the thresholds `t`.
inline __m128i Codes(__m128i levels, __m128i t) {
  // min(level, 4080) without SSE4.1; level / 85 for 0..4080 is
  // (level * 6169) >> 19
  levels = _mm_sub_epi16(levels, _mm_subs_epu16(levels, _mm_set1_epi16(kTop)));
  const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(levels, _mm_set1_epi16(6169)), 3);
  return _mm_srli_epi16(_mm_add_epi16(q, t), 4);
}

// Eight codes (16-bit lanes) to two bytes, four codes a byte, first code in
// the top bits: the bytes end up in the low byte of 32-bit lanes 0 and 2.
inline __m128i Pack4(__m128i codes) {
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const __m128i pairs = _mm_add_epi32(_mm_and_si128(_mm_slli_epi32(codes, 2), low16), _mm_srli_epi32(codes, 16));
  const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
  return _mm_add_epi64(_mm_and_si128(_mm_slli_epi64(pairs, 4), low32), _mm_srli_epi64(pairs, 32));
}
#endif

#if defined(__x86_64__)
bool HasAvx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

// GCC 12 takes the self-initialised placeholder inside its AVX-512 intrinsics
// for an uninitialised value.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The line's first pixels, 64 at a time (16 bytes), with the same arithmetic
// as Codes: the pixels done.
__attribute__((target("avx512f,avx512bw"))) uint32_t Dither64(const uint16_t* level, uint8_t* line, uint32_t width,
                                                              const uint32_t row[4]) {
  const __m512i t = _mm512_set1_epi64(static_cast<long long>(uint64_t(row[0]) | uint64_t(row[1]) << 16 |
                                                             uint64_t(row[2]) << 32 | uint64_t(row[3]) << 48));
  const __m512i top = _mm512_set1_epi16(short(kTop)), by85 = _mm512_set1_epi16(6169);
  // four codes to a byte, the first in the top bits: 64 c0 + 16 c1 + 4 c2 + c3
  const __m512i weights = _mm512_set1_epi64(0x0001000400100040LL);
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m128i bytes[2];
    for (int h = 0; h < 2; ++h) {
      __m512i v = _mm512_min_epu16(_mm512_loadu_si512(level + x + 32 * h), top);
      v = _mm512_srli_epi16(_mm512_add_epi16(_mm512_srli_epi16(_mm512_mulhi_epu16(v, by85), 3), t), 4);
      const __m512i pairs = _mm512_madd_epi16(v, weights);
      bytes[h] = _mm512_cvtepi64_epi8(_mm512_add_epi32(pairs, _mm512_srli_epi64(pairs, 32)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(line + x / 4), _mm_unpacklo_epi64(bytes[0], bytes[1]));
  }
  return x;
}
#pragma GCC diagnostic pop
#else
bool HasAvx512() { return false; }
uint32_t Dither64(const uint16_t*, uint8_t*, uint32_t, const uint32_t*) { return 0; }
#endif

void Dither(const uint16_t* in, uint8_t* out, uint32_t width, uint32_t lines, uint32_t firstLine) {
  const size_t stride = (size_t(width) + 15) / 16 * 4;
  const bool wide = HasAvx512();
  for (uint32_t y = 0; y < lines; ++y) {
    const uint32_t* row = kBayer[(firstLine + y) & 3];
    const uint16_t* level = in + size_t(y) * width;
    uint8_t* line = out + y * stride;
    uint32_t x = wide ? Dither64(level, line, width, row) : 0;
    std::memset(line + x / 4, 0, stride - x / 4);
#if defined(__SSE2__)
    // 32 pixels to 8 bytes at a time.
    const __m128i t = _mm_set_epi16(short(row[3]), short(row[2]), short(row[1]), short(row[0]), short(row[3]),
                                    short(row[2]), short(row[1]), short(row[0]));
    for (; x + 32 <= width; x += 32) {
      __m128i b[4];
      for (int k = 0; k < 4; ++k)
        b[k] = Pack4(Codes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + x + 8 * k)), t));
      const __m128i words = _mm_packs_epi32(_mm_packs_epi32(b[0], b[1]), _mm_packs_epi32(b[2], b[3]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(line + x / 4), _mm_packus_epi16(words, words));
    }
#endif
    for (; x < width; ++x) line[x >> 2] |= uint8_t(Code(level[x], row[x & 3]) << (6 - 2 * (x & 3)));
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

__attribute__((visibility("default"))) void MerrowStandIn_KeepLevels(int32_t keep) { g_keepLevels.store(keep != 0); }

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
