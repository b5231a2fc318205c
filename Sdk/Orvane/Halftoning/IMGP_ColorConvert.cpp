// Colour conversion: RGB levels to cyan, magenta, yellow and black levels
// through a 17x17x17 table with tetrahedral interpolation.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "IMGP_Internal.h"
#include "IMGP_Tables.h"

namespace imgp {

namespace {

uint32_t Pack(int64_t c, int64_t m, int64_t y, int64_t k) {
  return (uint32_t(c & 0xFF) << 24) | (uint32_t(m & 0xFF) << 16) | (uint32_t(y & 0xFF) << 8) | uint32_t(k & 0xFF);
}

const int64_t (*BuiltInTable(uint32_t colorType))[4] {
  switch (colorType) {
    case 0: return lut_gloss;
    case 1: return lut_matt;
    case 200: return lut_matt_2400;
    case 900: return lut_calib;
    default: return nullptr;
  }
}

// Offsets of the corners (dr, dg, db) from the cell's base grid point.
constexpr int kR = 289, kG = 17, kB = 1;

// (delta * f) / d, truncated toward zero; f is a multiple of 32.
inline int Term(int delta, int f, int d) { return d == 16 ? delta * (f >> 4) : delta * f / 15; }

inline int Byte(uint32_t packed, int shift) { return int((packed >> shift) & 0xFF); }

}  // namespace

int32_t get_lut_binary(uint32_t colorType, uint32_t* packed) {
  const int64_t(*table)[4] = BuiltInTable(colorType);
  if (!table) return IMGP_ERR_NO_TABLE;
  for (size_t i = 0; i < IMGP_LUT_POINTS; ++i) packed[i] = Pack(table[i][0], table[i][1], table[i][2], table[i][3]);
  return IMGP_OK;
}

int32_t get_lut_binary_QV(const T_IMGP_CONTEXT* context, uint32_t* packed) {
  for (size_t i = 0; i < IMGP_LUT_POINTS; ++i)
    packed[i] = Pack(context->cmm[0][i], context->cmm[1][i], context->cmm[2][i], context->cmm[3][i]);
  return IMGP_OK;
}

void th_intp2_12bitTo12bit(uint32_t r, uint32_t g, uint32_t b, const uint32_t* lut, uint16_t ink[4]) {
  // Levels beyond the top are taken as the top, so the cell never leaves
  // the table.
  r = std::min(r, IMGP_LEVEL_MAX);
  g = std::min(g, IMGP_LEVEL_MAX);
  b = std::min(b, IMGP_LEVEL_MAX);
  if (r == IMGP_LEVEL_MAX && g == IMGP_LEVEL_MAX && b == IMGP_LEVEL_MAX) {
    ink[0] = ink[1] = ink[2] = ink[3] = 0;
    return;
  }
  const int base = int(r >> 8) * kR + int(g >> 8) * kG + int(b >> 8) * kB;
  // Fractions 0..480 in steps of 32 (bits 0..3 ignored); the last cell
  // spans 3840..4080 and so divides by 15.
  const int fR = int(r * 2) & 0x1E0, fG = int(g * 2) & 0x1E0, fB = int(b * 2) & 0x1E0;
  const int dR = r < 3840 ? 16 : 15, dG = g < 3840 ? 16 : 15, dB = b < 3840 ? 16 : 15;
  const int wR = fR / dR, wG = fG / dG, wB = fB / dB;

  // Path 000 -> A -> B -> 111, one axis per step.
  int offA, offB, f1, d1, f2, d2, f3, d3;
  if (wR >= wG && wG >= wB) {         // R, G, B
    offA = kR; offB = kR + kG; f1 = fR; d1 = dR; f2 = fG; d2 = dG; f3 = fB; d3 = dB;
  } else if (wR >= wB && wB > wG) {   // R, B, G
    offA = kR; offB = kR + kB; f1 = fR; d1 = dR; f2 = fB; d2 = dB; f3 = fG; d3 = dG;
  } else if (wB > wR && wR >= wG) {   // B, R, G
    offA = kB; offB = kR + kB; f1 = fB; d1 = dB; f2 = fR; d2 = dR; f3 = fG; d3 = dG;
  } else if (wB > wG && wG > wR) {    // B, G, R
    offA = kB; offB = kG + kB; f1 = fB; d1 = dB; f2 = fG; d2 = dG; f3 = fR; d3 = dR;
  } else if (wG > wR && wR >= wB) {   // G, R, B
    offA = kG; offB = kR + kG; f1 = fG; d1 = dG; f2 = fR; d2 = dR; f3 = fB; d3 = dB;
  } else {                            // G, B, R
    offA = kG; offB = kG + kB; f1 = fG; d1 = dG; f2 = fB; d2 = dB; f3 = fR; d3 = dR;
  }
  const uint32_t p0 = lut[base], pA = lut[base + offA], pB = lut[base + offB], p1 = lut[base + kR + kG + kB];
  for (int i = 0; i < 4; ++i) {
    const int shift = 24 - 8 * i;
    const int v0 = Byte(p0, shift), vA = Byte(pA, shift), vB = Byte(pB, shift), v1 = Byte(p1, shift);
    const int s = 32 * v0 + Term(vA - v0, f1, d1) + Term(vB - vA, f2, d2) + Term(v1 - vB, f3, d3);
    ink[i] = uint16_t(std::clamp(s >> 1, 0, int(IMGP_LEVEL_MAX)));
  }
}

int32_t ColorConverter::Prepare(const T_IMGP_CONTEXT* context) {
  int32_t rc = context->colorType == 100 ? get_lut_binary_QV(context, lut_) : get_lut_binary(context->colorType, lut_);
  if (rc != IMGP_OK) return rc;
  for (size_t i = 0; i < IMGP_LUT_POINTS; ++i) {
    const uint64_t v = lut_[i];
    spread_[i] = ((v & 0xFF000000u) << 24) | ((v & 0xFF0000u) << 16) | ((v & 0xFF00u) << 8) | (v & 0xFFu);
  }
  last_[0] = last_[1] = last_[2] = IMGP_LEVEL_MAX;
  ink_[0] = ink_[1] = ink_[2] = ink_[3] = 0;
  kernels_ = ActiveKernels();
  return IMGP_OK;
}

// Inside the first fifteen cells of every axis each quotient is exact
// (delta x f / 16 with f a multiple of 32), so the path's terms add up to
// non-negative corner weights; the four inks are then summed at once in
// 16-bit lanes (at most 255 x 32 each, no carries between lanes).
void ColorConverter::Interpolate(uint32_t r, uint32_t g, uint32_t b) {
  if (r >= 3840 || g >= 3840 || b >= 3840) {
    th_intp2_12bitTo12bit(r, g, b, lut_, ink_);
    return;
  }
  const int base = int(r >> 8) * kR + int(g >> 8) * kG + int(b >> 8) * kB;
  const uint32_t wR = (r >> 3) & 0x1E, wG = (g >> 3) & 0x1E, wB = (b >> 3) & 0x1E;  // ((v * 2) & 0x1E0) / 16
  int offA, offB;
  uint32_t w1, w2, w3;
  if (wR >= wG && wG >= wB) {
    offA = kR; offB = kR + kG; w1 = wR; w2 = wG; w3 = wB;
  } else if (wR >= wB && wB > wG) {
    offA = kR; offB = kR + kB; w1 = wR; w2 = wB; w3 = wG;
  } else if (wB > wR && wR >= wG) {
    offA = kB; offB = kR + kB; w1 = wB; w2 = wR; w3 = wG;
  } else if (wB > wG && wG > wR) {
    offA = kB; offB = kG + kB; w1 = wB; w2 = wG; w3 = wR;
  } else if (wG > wR && wR >= wB) {
    offA = kG; offB = kR + kG; w1 = wG; w2 = wR; w3 = wB;
  } else {
    offA = kG; offB = kG + kB; w1 = wG; w2 = wB; w3 = wR;
  }
  const uint64_t s = (32 - w1) * spread_[base] + (w1 - w2) * spread_[base + offA] + (w2 - w3) * spread_[base + offB] +
                     w3 * spread_[base + kR + kG + kB];
  const uint64_t levels = (s >> 1) & 0x7FFF7FFF7FFF7FFFull;
  ink_[0] = uint16_t(levels >> 48);
  ink_[1] = uint16_t(levels >> 32);
  ink_[2] = uint16_t(levels >> 16);
  ink_[3] = uint16_t(levels);
}

void ColorConverter::Convert(const T_IMAGE_PROCESSING_DATA* data, size_t first, size_t count, uint16_t* const work[4]) {
  const uint16_t* red = data->red + first;
  const uint16_t* green = data->green + first;
  const uint16_t* blue = data->blue + first;
  if (kernels_) {
    kernels_->convert(ConvertJob{red, green, blue, count, lut_, {work[0], work[1], work[2], work[3]}, last_, ink_});
    return;
  }
  uint16_t* c = work[0];
  uint16_t* m = work[1];
  uint16_t* y = work[2];
  uint16_t* k = work[3];
  // Runs of equal pixels reuse the last result.
  for (size_t i = 0; i < count; ++i) {
    const uint32_t r = red[i], g = green[i], b = blue[i];
    if (r != last_[0] || g != last_[1] || b != last_[2]) {
      Interpolate(std::min(r, IMGP_LEVEL_MAX), std::min(g, IMGP_LEVEL_MAX), std::min(b, IMGP_LEVEL_MAX));
      last_[0] = r;
      last_[1] = g;
      last_[2] = b;
    }
    c[i] = ink_[0];
    m[i] = ink_[1];
    y[i] = ink_[2];
    k[i] = ink_[3];
  }
}

int32_t ColorConvert(const T_IMGP_CONTEXT* context, const T_IMAGE_PROCESSING_DATA* data, uint16_t* const work[4]) {
  std::unique_ptr<ColorConverter> converter(new (std::nothrow) ColorConverter);
  if (!converter) return IMGP_ERR_MEMORY;
  int32_t rc = converter->Prepare(context);
  if (rc != IMGP_OK) return rc;
  converter->Convert(data, 0, size_t(data->width) * data->lines, work);
  return IMGP_OK;
}

}  // namespace imgp
