// Built-in tables of the halftoning module. Their values are produced at
// build time by tablegen/imgp_make_tables.cpp; everything here is read-only.
#pragma once

#include <cstdint>

namespace imgp {

// Colour tables: 4913 grid points (r * 289 + g * 17 + b) of cyan, magenta,
// yellow, black; the low byte of each value is the ink amount 0..255.
extern const int64_t lut_gloss[4913][4];
extern const int64_t lut_matt[4913][4];
extern const int64_t lut_matt_2400[4913][4];
extern const int64_t lut_calib[4913][4];

// Gamma-corrected level (row 0..4080; row 4081 is never read) to the level
// t the error diffusion works with, per ink.
extern const uint16_t EDxBitTblGloss[4082][4];
extern const uint16_t EDxBitTblMatt[4082][4];
extern const uint16_t EDxBitTblGloss_2400[4082][4];
extern const uint16_t EDxBitTblMatt_2400[4082][4];

// Lower bounds of the small, medium and large dot; 32767 means never.
extern const int32_t thrdata_12bit[256][3];
extern const int32_t gloss_thrdata_12bit_2400[256][3];
extern const int32_t matt_thrdata_12bit_2400[256][3];

// Blue-noise sign patterns (+1 / -1): bnmask[column][line],
// bnmask_2400[line][column].
extern const int32_t bnmask[256][256];
extern const int32_t bnmask_2400[256][256];

// Dot that replaces a small dot at the substitution levels: [line][column],
// 0, 1 or 2.
extern const uint32_t add1_mask_gloss[256][256];
extern const uint32_t add1_mask_matt[256][256];
extern const uint32_t add2_mask_gloss[256][256];
extern const uint32_t add2_mask_matt[256][256];

}  // namespace imgp
