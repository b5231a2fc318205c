// Colour conversion: RGB levels to cyan, magenta, yellow and black levels
// through a 17x17x17 table with tetrahedral interpolation.
#include <algorithm>
#include <cstring>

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

int32_t ColorConvert(const T_IMGP_CONTEXT* context, const T_IMAGE_PROCESSING_DATA* data, uint16_t* const work[4]) {
  uint32_t lut[IMGP_LUT_POINTS];
  int32_t rc = context->colorType == 100 ? get_lut_binary_QV(context, lut) : get_lut_binary(context->colorType, lut);
  if (rc != IMGP_OK) return rc;

  const size_t pixels = size_t(data->width) * data->lines;
  const uint16_t *red = data->red, *green = data->green, *blue = data->blue;
  uint16_t* c = work[0];
  uint16_t* m = work[1];
  uint16_t* y = work[2];
  uint16_t* k = work[3];
  // Runs of equal pixels reuse the last result.
  uint32_t lastR = IMGP_LEVEL_MAX, lastG = IMGP_LEVEL_MAX, lastB = IMGP_LEVEL_MAX;
  uint16_t ink[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t r = red[i], g = green[i], b = blue[i];
    if (r != lastR || g != lastG || b != lastB) {
      th_intp2_12bitTo12bit(r, g, b, lut, ink);
      lastR = r;
      lastG = g;
      lastB = b;
    }
    c[i] = ink[0];
    m[i] = ink[1];
    y[i] = ink[2];
    k[i] = ink[3];
  }
  return IMGP_OK;
}

}  // namespace imgp
