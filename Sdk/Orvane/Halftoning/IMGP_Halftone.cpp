// Halftoning of the four ink planes: the module's own error diffusion with
// three dot sizes, or the outside library libMerrow.
//
// Error diffusion: a seven-neighbour filter (weights 4, 2, 1 for the three
// pixels to the left, 4, 2, 2, 1 for the pixel above and the three above to
// the right, 16 in all) whose result is modulated by a 256 x 256 blue-noise
// sign pattern. The error rows and the line counter run on from band to band
// through the caller's state buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "IMGP_Internal.h"
#include "IMGP_Tables.h"

namespace imgp {

namespace {

// Mask position offsets (column, line) per ink: cyan (0, 0), magenta (5, 0),
// yellow (0, 5), black (5, 5).
constexpr uint32_t kColumnOffset[4] = {0, 5, 0, 5};
constexpr uint32_t kLineOffset[4] = {0, 0, 5, 5};

// Dot amounts of the standard diffusion.
constexpr int32_t kSmall = 1840, kMedium = 3456, kLarge = 4080;

struct Variant2400 {
  const uint16_t (*levels)[4];
  const int32_t (*thresholds)[3];
  const uint32_t (*add1)[256];
  const uint32_t (*add2)[256];
  int32_t noiseLow, limitLow, noiseMid, limitMid, noiseHigh;
  int32_t small, medium, large;
  int32_t add1Level, add2Level;
};

const Variant2400 kGloss2400{EDxBitTblGloss_2400, gloss_thrdata_12bit_2400, add1_mask_gloss, add2_mask_gloss,
                             300, 1280, 550, 2560, 750, 2720, 4300, 5000, 169, 170};
const Variant2400 kMatt2400{EDxBitTblMatt_2400, matt_thrdata_12bit_2400, add1_mask_matt, add2_mask_matt,
                            64, 2000, 32, 2800, 110, 2736, 3840, 4080, 170, 171};

// Error input of column x: e[x + 1..x + 3] hold this line's errors of
// columns x - 3..x - 1, e[x + 4..x + 7] the previous line's of x..x + 3.
inline int32_t ErrorInput(const int32_t* e, uint32_t x) {
  return e[x + 1] + e[x + 7] + 8 + 2 * (e[x + 2] + e[x + 5] + e[x + 6]) + 4 * (e[x + 3] + e[x + 4]);
}

// Clears each 32-bit group before its first pixel, then ors the code in
// (first pixel of a byte in the top bits).
inline void PutCode(uint8_t* out, uint32_t x, uint32_t code) {
  if ((x & 15) == 0) std::memset(out + (x >> 2), 0, 4);
  out[x >> 2] |= uint8_t(code << (6 - 2 * (x & 3)));
}

inline int32_t Level(const int32_t* in, uint32_t x) { return std::clamp(in[x + 4], 0, int32_t(IMGP_LEVEL_MAX)); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
Buffer<T> Zeroed(size_t count) {
  return Buffer<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

}  // namespace

void EDmodule(int32_t* e, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink, uint32_t htType) {
  const uint16_t(*levels)[4] = htType == 1 ? EDxBitTblMatt : EDxBitTblGloss;
  const uint32_t maskLine = (line + kLineOffset[ink]) & 255;
  const uint32_t column0 = kColumnOffset[ink];
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t level = Level(in, x);
    if (level == 0) {
      PutCode(out, x, 0);
      e[x + 4] = 0;
      continue;
    }
    const int32_t t = levels[level][ink];
    const int32_t m = bnmask[(x + column0) & 255][maskLine];
    const int32_t noise = t < 16 ? m * 32 : t < 2400 ? m * 256 : m * 192;
    const int32_t u = t + (ErrorInput(e, x) >> 4) + noise;  // shift = floor division
    const int32_t* th = thrdata_12bit[std::min(t >> 4, 255)];
    uint32_t code;
    int32_t amount;
    if (u < th[0]) { code = 0; amount = 0; }
    else if (u < th[1]) { code = 1; amount = kSmall; }
    else if (u < th[2]) { code = 2; amount = kMedium; }
    else { code = 3; amount = kLarge; }
    PutCode(out, x, code);
    e[x + 4] = u - amount;
  }
}

void EDmodule_2400(int32_t* e, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink,
                   uint32_t htType) {
  const Variant2400& v = htType == 100 ? kGloss2400 : kMatt2400;
  const uint32_t maskLine = (line + kLineOffset[ink]) & 255;
  const uint32_t column0 = kColumnOffset[ink];
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t level = Level(in, x);
    if (level == 0) {
      PutCode(out, x, 0);
      e[x + 4] = 0;
      continue;
    }
    const int32_t t = v.levels[level][ink];
    const uint32_t column = (x + column0) & 255;
    const int32_t m = bnmask_2400[maskLine][column];
    const int32_t noise = t < v.limitLow ? m * v.noiseLow : t < v.limitMid ? m * v.noiseMid : m * v.noiseHigh;
    const int32_t u = t + (ErrorInput(e, x) >> 4) + noise;
    const int32_t* th = v.thresholds[std::clamp(u >> 4, 0, 255)];
    uint32_t code;
    int32_t amount;
    if (u < th[0]) {
      code = 0;
      amount = 0;
    } else if (u < th[1]) {
      // Small-dot zone: at the substitution levels a mask may put a medium
      // dot or no dot in place of the small one; the error is that of a
      // small dot in every case.
      const int32_t L = std::min(t >> 4, 255);
      code = L == v.add1Level ? v.add1[maskLine][column] : L == v.add2Level ? v.add2[maskLine][column] : 1;
      amount = v.small;
    } else if (u < th[2]) {
      code = 2;
      amount = v.medium;
    } else {
      code = 3;
      amount = v.large;
    }
    PutCode(out, x, code);
    e[x + 4] = u - amount;
  }
}

int32_t HalftoneProcess(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, uint16_t* const work[4]) {
  const uint32_t width = data->width, lines = data->lines;
  const size_t rowWords = size_t(width) + 8;
  const size_t stateWords = size_t(width) * 4 + 64;

  Buffer<int32_t> in[4], err[4];
  for (int ink = 0; ink < 4; ++ink) {
    in[ink] = Zeroed<int32_t>(rowWords);
    err[ink] = Zeroed<int32_t>(rowWords);
    if (!in[ink] || !err[ink]) return IMGP_ERR_MEMORY;
  }
  Buffer<int32_t> state = Zeroed<int32_t>(stateWords);
  if (!state) return IMGP_ERR_MEMORY;

  uint32_t lineBase = 0;
  if (data->continuation == 1) {
    std::memcpy(state.get(), data->state, stateWords * sizeof(int32_t));
    lineBase = uint32_t(state[0]) & 255;
    for (int ink = 0; ink < 4; ++ink) {
      const int32_t* saved = state.get() + 1 + ink * rowWords;
      // The margins stay 0 whatever the buffer holds, and the error words
      // are kept within bounds the filter sum cannot overflow.
      for (size_t k = 4; k < width + 4; ++k)
        err[ink][k] = std::clamp(saved[k], -kStateErrorLimit, kStateErrorLimit);
    }
  }

  const bool is2400 = context->htType == 100 || context->htType == 101;
  const uint64_t stride = IMGP_OutputStride(width);
  uint8_t* out[4] = {data->outC, data->outM, data->outY, data->outK};
  for (uint32_t y = 0; y < lines; ++y) {
    const size_t row = size_t(y) * width;
    for (int ink = 0; ink < 4; ++ink) {
      const uint16_t* gamma = context->gamma[ink];
      const uint16_t* src = work[ink] + row;
      int32_t* dst = in[ink].get() + 4;
      for (uint32_t x = 0; x < width; ++x) dst[x] = gamma[src[x] & 0xFFF];
    }
    for (int ink = 0; ink < 4; ++ink) {
      uint8_t* line = out[ink] + y * stride;
      if (is2400)
        EDmodule_2400(err[ink].get(), in[ink].get(), line, width, lineBase + y, ink, context->htType);
      else
        EDmodule(err[ink].get(), in[ink].get(), line, width, lineBase + y, ink, context->htType);
    }
  }

  state[0] = int32_t((uint64_t{lineBase} + lines) % 256);
  for (int ink = 0; ink < 4; ++ink)
    std::memcpy(state.get() + 1 + ink * rowWords, err[ink].get(), rowWords * sizeof(int32_t));
  std::memcpy(data->state, state.get(), stateWords * sizeof(int32_t));
  return IMGP_OK;
}

int32_t HalftoneProcessQV(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, uint16_t* const work[4]) {
  if (!context->halftoneEntry) return IMGP_ERR_NULL;
  const size_t pixels = size_t(data->width) * data->lines;
  Buffer<uint16_t> planes[4];
  for (int ink = 0; ink < 4; ++ink) {
    planes[ink] = Buffer<uint16_t>(static_cast<uint16_t*>(std::malloc(pixels * sizeof(uint16_t))));
    if (!planes[ink]) return IMGP_ERR_MEMORY;
    const uint16_t* gamma = context->gamma[ink];
    for (size_t i = 0; i < pixels; ++i) planes[ink][i] = gamma[work[ink][i] & 0xFFF];
  }
  T_HALFTONE_REQUEST request{};
  for (int ink = 0; ink < 4; ++ink) request.plane[ink] = planes[ink].get();
  request.lines = data->lines;
  request.width = data->width;
  request.firstLine = data->firstLine;
  request.htType = context->htType;
  request.out[0] = data->outC;
  request.out[1] = data->outM;
  request.out[2] = data->outY;
  request.out[3] = data->outK;
  const int32_t r = context->halftoneEntry(&request);
  if (r == 0) return IMGP_OK;
  // -300 - r; a result at or below -300 would make that 0 (success) or
  // positive, so the code is kept negative.
  const int64_t code = int64_t{IMGP_ERR_OUTSIDE_BASE} - r;
  return int32_t(std::clamp<int64_t>(code, INT32_MIN, -1));
}

}  // namespace imgp
