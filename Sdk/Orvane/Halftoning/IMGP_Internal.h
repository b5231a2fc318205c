// Stages of the halftoning module, shared by its sources and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IMGP_ImageProcessing.h"
#include "IMGP_Kernels.h"

namespace imgp {

// Packs a colour table into one 32-bit value per grid point: cyan in bits
// 24..31, magenta 16..23, yellow 8..15, black 0..7. IMGP_ERR_NO_TABLE when
// the colour type has no table.
int32_t get_lut_binary(uint32_t colorType, uint32_t* packed);
int32_t get_lut_binary_QV(const T_IMGP_CONTEXT* context, uint32_t* packed);

// One RGB triple (levels 0..4080; larger levels count as 4080) to four ink
// levels 0..4080 through a packed table.
void th_intp2_12bitTo12bit(uint32_t r, uint32_t g, uint32_t b, const uint32_t* lut, uint16_t ink[4]);

// Colour conversion of a band, run by run of equal pixels.
class ColorConverter {
 public:
  // Packs the context's colour table and takes the code path that runs now
  // for the whole band; IMGP_ERR_NO_TABLE when the colour type has no table.
  int32_t Prepare(const T_IMGP_CONTEXT* context);
  // Converts count pixels from index first of the band's planes into the
  // four work rows (cyan, magenta, yellow, black).
  void Convert(const T_IMAGE_PROCESSING_DATA* data, size_t first, size_t count, uint16_t* const work[4]);
  // The band's vector kernels; null on the line-by-line path.
  const Kernels* kernels() const { return kernels_; }

 private:
  void Interpolate(uint32_t r, uint32_t g, uint32_t b);

  uint32_t lut_[IMGP_LUT_POINTS];
  uint64_t spread_[IMGP_LUT_POINTS];  // the same, one ink per 16-bit lane
  const Kernels* kernels_ = nullptr;
  uint32_t last_[3] = {IMGP_LEVEL_MAX, IMGP_LEVEL_MAX, IMGP_LEVEL_MAX};  // red, green, blue as read
  uint16_t ink_[4] = {0, 0, 0, 0};
};

// Converts every pixel of the band into the four work planes.
int32_t ColorConvert(const T_IMGP_CONTEXT* context, const T_IMAGE_PROCESSING_DATA* data, uint16_t* const work[4]);

// Error diffusion of the band (types 0, 1, 100, 101), converting it line by
// line: 0 or IMGP_ERR_MEMORY.
int32_t HalftoneProcess(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter);
// The outside library's halftoning: 0, IMGP_ERR_MEMORY or -300 - r.
int32_t HalftoneProcessQV(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter);

// One line of one ink (0..3 = cyan, magenta, yellow, black). err and in hold
// width + 8 values, column x at index x + 4.
void EDmodule(int32_t* err, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink, uint32_t htType);
void EDmodule_2400(int32_t* err, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink,
                   uint32_t htType);

// Bounds for error words taken over from a caller's state buffer: far beyond
// what the diffusion itself produces, small enough that the filter sum can
// never overflow.
inline constexpr int32_t kStateErrorLimit = 1 << 20;

}  // namespace imgp
