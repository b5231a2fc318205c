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

// Dot amounts of the standard diffusion, by dot code.
constexpr int32_t kAmount[4] = {0, 1840, 3456, 4080};

// Dot code for the diffused value u and a threshold row (lower bounds of the
// small, medium and large dot): u < T1 none, T1 <= u < T2 small, T2 <= u < T3
// medium, else large. Without branches: the decisions are close to random.
inline uint32_t DotCode(int32_t u, const int32_t* th) {
  const uint32_t small = u >= th[0];
  const uint32_t medium = small & (u >= th[1]);
  const uint32_t large = medium & (u >= th[2]);
  return small + medium + large;
}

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

// The filter's view of one error row while a line is walked left to right:
// this line's errors of columns x - 3..x - 1 (words x + 1..x + 3) and the
// previous line's of x..x + 3 (words x + 4..x + 7), kept in registers.
class ErrorWindow {
 public:
  explicit ErrorWindow(const int32_t* e) : c1_(e[1]), c2_(e[2]), c3_(e[3]), p0_(e[4]), p1_(e[5]), p2_(e[6]), p3_(e[7]) {}
  // Weighted sum plus the rounding half; the caller divides by 16.
  int32_t Input() const { return c1_ + p3_ + 8 + 2 * (c2_ + p1_ + p2_) + 4 * (c3_ + p0_); }
  // Column x got error v; `next` is the previous line's error of x + 4.
  void Advance(int32_t v, int32_t next) {
    c1_ = c2_;
    c2_ = c3_;
    c3_ = v;
    p0_ = p1_;
    p1_ = p2_;
    p2_ = p3_;
    p3_ = next;
  }

 private:
  int32_t c1_, c2_, c3_, p0_, p1_, p2_, p3_;
};

// Packs 2-bit codes, first pixel of a byte in the top bits; the line is
// written in whole 32-bit groups, pixels beyond the width 0.
class CodeWriter {
 public:
  explicit CodeWriter(uint8_t* out) : out_(out) {}
  void Put(uint32_t x, uint32_t code) {
    acc_ = (acc_ << 2) | code;
    if ((x & 3) == 3) {
      out_[x >> 2] = uint8_t(acc_);
      acc_ = 0;
    }
  }
  void Finish(uint32_t width) {
    uint64_t next = width >> 2;
    if (width & 3) out_[next++] = uint8_t(acc_ << (2 * (4 - (width & 3))));
    const uint64_t stride = IMGP_OutputStride(width);
    if (next < stride) std::memset(out_ + next, 0, stride - next);
  }

 private:
  uint8_t* out_;
  uint32_t acc_ = 0;
};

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
  // The mask is [column][line]: gather this line's signs once, by x mod 256.
  int32_t sign[256];
  for (uint32_t c = 0; c < 256; ++c) sign[c] = bnmask[(c + kColumnOffset[ink]) & 255][maskLine];
  ErrorWindow window(e);
  CodeWriter writer(out);
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t level = Level(in, x);
    int32_t err = 0;
    uint32_t code = 0;
    if (level != 0) {
      const int32_t t = levels[level][ink];
      const int32_t m = sign[x & 255];
      const int32_t noise = t < 16 ? m * 32 : t < 2400 ? m * 256 : m * 192;
      const int32_t u = t + (window.Input() >> 4) + noise;  // shift = floor division
      const int32_t* th = thrdata_12bit[std::min(t >> 4, 255)];
      code = DotCode(u, th);
      err = u - kAmount[code];
    }
    // a white pixel prints nothing and clears its error
    writer.Put(x, code);
    e[x + 4] = err;
    window.Advance(err, e[x + 8]);
  }
  writer.Finish(width);
}

void EDmodule_2400(int32_t* e, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink,
                   uint32_t htType) {
  const Variant2400& v = htType == 100 ? kGloss2400 : kMatt2400;
  const uint32_t maskLine = (line + kLineOffset[ink]) & 255;
  const uint32_t column0 = kColumnOffset[ink];
  const int32_t* signs = bnmask_2400[maskLine];
  const uint32_t* add1 = v.add1[maskLine];
  const uint32_t* add2 = v.add2[maskLine];
  ErrorWindow window(e);
  CodeWriter writer(out);
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t level = Level(in, x);
    int32_t err = 0;
    uint32_t code = 0;
    if (level != 0) {
      const int32_t t = v.levels[level][ink];
      const uint32_t column = (x + column0) & 255;
      const int32_t m = signs[column];
      const int32_t noise = t < v.limitLow ? m * v.noiseLow : t < v.limitMid ? m * v.noiseMid : m * v.noiseHigh;
      const int32_t u = t + (window.Input() >> 4) + noise;
      const int32_t* th = v.thresholds[std::clamp(u >> 4, 0, 255)];
      code = DotCode(u, th);
      if (code == 1) {
        // Small-dot zone: at the substitution levels a mask may put a medium
        // dot or no dot in place of the small one; the error is that of a
        // small dot in every case.
        const int32_t L = std::min(t >> 4, 255);
        if (L == v.add1Level) code = add1[column];
        else if (L == v.add2Level) code = add2[column];
        err = u - v.small;
      } else {
        err = u - (code == 0 ? 0 : code == 2 ? v.medium : v.large);
      }
    }
    writer.Put(x, code);
    e[x + 4] = err;
    window.Advance(err, e[x + 8]);
  }
  writer.Finish(width);
}

int32_t HalftoneProcess(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter) {
  const uint32_t width = data->width, lines = data->lines;
  const size_t rowWords = size_t(width) + 8;
  const size_t stateWords = size_t(width) * 4 + 64;

  // Per ink an input row and an error row with four margin words on each
  // side, the working copy of the state, and one converted line.
  Buffer<int32_t> in[4], err[4];
  for (int ink = 0; ink < 4; ++ink) {
    in[ink] = Zeroed<int32_t>(rowWords);
    err[ink] = Zeroed<int32_t>(rowWords);
    if (!in[ink] || !err[ink]) return IMGP_ERR_MEMORY;
  }
  Buffer<int32_t> state = Zeroed<int32_t>(stateWords);
  Buffer<uint16_t> converted = Zeroed<uint16_t>(size_t(width) * 4);
  if (!state || !converted) return IMGP_ERR_MEMORY;
  uint16_t* work[4];
  for (int ink = 0; ink < 4; ++ink) work[ink] = converted.get() + size_t(ink) * width;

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
    converter.Convert(data, size_t(y) * width, width, work);
    for (int ink = 0; ink < 4; ++ink) {
      const uint16_t* gamma = context->gamma[ink];
      const uint16_t* src = work[ink];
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

int32_t HalftoneProcessQV(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter) {
  if (!context->halftoneEntry) return IMGP_ERR_NULL;
  const size_t pixels = size_t(data->width) * data->lines;
  Buffer<uint16_t> planes[4];
  uint16_t* work[4];
  for (int ink = 0; ink < 4; ++ink) {
    planes[ink] = Buffer<uint16_t>(static_cast<uint16_t*>(std::malloc(pixels * sizeof(uint16_t))));
    if (!planes[ink]) return IMGP_ERR_MEMORY;
    work[ink] = planes[ink].get();
  }
  converter.Convert(data, 0, pixels, work);
  for (int ink = 0; ink < 4; ++ink) {
    const uint16_t* gamma = context->gamma[ink];
    for (size_t i = 0; i < pixels; ++i) work[ink][i] = gamma[work[ink][i] & 0xFFF];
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
