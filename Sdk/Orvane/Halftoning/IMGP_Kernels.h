// Vector kernels of the halftoning module: colour conversion of a run of
// pixels (several pixels per vector) and error diffusion of one line (the
// four inks side by side in the lanes of one vector). They are compiled
// once per instruction set and chosen at run time; every one of them gives
// the same bits as the straightforward line-by-line code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgp {

// Colour conversion of count pixels into four rows of ink levels.
struct ConvertJob {
  const uint16_t* red;
  const uint16_t* green;
  const uint16_t* blue;
  size_t count;
  const uint32_t* lut;  // packed colour table: cyan in bits 24..31 ... black in 0..7
  uint16_t* ink[4];     // cyan, magenta, yellow, black levels 0..4080
  // The pixel converted last and its result, carried from call to call:
  // a run of equal pixels takes that result over.
  uint32_t* last;       // red, green, blue as read
  uint16_t* lastInk;    // four levels
};

// What the diffusion needs of one ink at one converted level, in two halves
// for the two signs of the blue-noise mask (+1 first):
//   both: 16 (t + noise) + 8 (16 (t - noise) + 8), where the filter sum
//     without its rounding half is added before the division by 16;
//   standard: then the lower bounds of the small,
//     medium and large dot, each raised to at least the one before and less
//     one, so that the dot is the number of them that u exceeds; a white
//     pixel (the gamma gives 0) has the bounds INT32_MAX and clears its error;
//   2400 dpi: then keep (-1, or 0 for a white pixel), the substitution
//     class (1 or 2 where the add1 or add2 mask may replace a small dot,
//     else 0), 0.
struct alignas(32) LevelRecord {
  int32_t half[2][4];
};

// Error diffusion of one line of the four inks.
struct DiffusionLine {
  uint16_t* work[4];              // converted levels of the line; the kernel turns
                                  // them into offsets of the records' halves
  const LevelRecord* records[4];  // per ink, indexed by level
  const uint16_t* half;           // 4 inks x 256 columns: 4 where the mask sign is -1, else 0
  const int32_t* subst1;          // 2400 dpi: 256 x 4 dots of the add1 mask at the inks' positions
  const int32_t* subst2;          // the same of the add2 mask
  int32_t* err;                   // (width + 8) x 4 errors, column x at (x + 4) * 4 + ink
  int32_t* above;                 // width x 4: room for the share of the line before
  uint8_t* out[4];                // the four output lines
  uint32_t width;
  int32_t step[3];                // dot amounts: small, medium - small, large - medium
  // 2400 dpi: the thresholds follow the diffused value u. For u in
  // 0..4095, byDiffused[u] holds the dot's amount in bits 0..23 and the dot
  // in bits 24..31; below and above, the rows 0 and 255 decide (bounds
  // raised and less one as in LevelRecord).
  const int32_t* byDiffused;
  int32_t below[3], beyond[3];
};

// Lines diffused in one pass. Each line runs a few columns behind the one
// before, which has by then left it the errors the filter reads, so the
// lines' chains of dependent operations overlap (and wide vectors hold
// several lines).
inline constexpr uint32_t kLinesPerPass = 4;

struct Kernels {
  void (*convert)(const ConvertJob& job);
  // count (1..kLinesPerPass) consecutive lines sharing one error row; the
  // rest of their records are those of lines[0]. The work rows are turned
  // into record offsets.
  void (*diffuseStandard)(const DiffusionLine* lines, uint32_t count);
  void (*diffuse2400)(const DiffusionLine* lines, uint32_t count);
};

// The kernels of the selected code path; null for the line-by-line code.
const Kernels* ActiveKernels();

}  // namespace imgp
