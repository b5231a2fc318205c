// IMGP halftoning module: turns one band of 12-bit RGB levels into four
// planes of 2-bit dot codes (cyan, magenta, yellow, black).
//
// A band passes colour conversion (17x17x17 table, tetrahedral
// interpolation) and then per-ink gamma and halftoning, either by the
// module's own error diffusion (halftone types 0, 1, 100, 101) or by the
// outside halftoning library libMerrow (every other valid type).
//
// The module is a set of plain functions: it never logs and never throws;
// every function returns a signed result code (0 = success).
#pragma once

#include <cstddef>
#include <cstdint>

// Version that a parameter record must carry.
inline constexpr uint32_t IMGP_PARAM_VERSION = 100001;

// Result codes.
enum : int32_t {
  IMGP_OK = 0,
  IMGP_ERR_VERSION = -100,          // version is not IMGP_PARAM_VERSION
  IMGP_ERR_NULL = -101,             // context or record missing
  IMGP_ERR_INPUT_PLANE = -110,      // an input plane missing
  IMGP_ERR_INPUT_SIZE = -111,       // input size 0
  IMGP_ERR_GEOMETRY = -120,         // lines/width 0, or input size too small
  IMGP_ERR_COLOR_TYPE = -121,       // colour type unknown
  IMGP_ERR_TYPE_PAIR = -122,        // colour and halftone type do not go together
  IMGP_ERR_HT_TYPE = -123,          // halftone type 102..199
  IMGP_ERR_CONTINUATION = -130,     // continuation flag above 1
  IMGP_ERR_STATE = -131,            // state buffer missing
  IMGP_ERR_STATE_SIZE = -132,       // state buffer smaller than StateBytes(width)
  IMGP_ERR_CMM_BLOCK = -133,        // colour type 100 with a colour-table block missing
  IMGP_ERR_OUTPUT_PLANE = -140,     // an output plane missing
  IMGP_ERR_OUTPUT_SIZE = -141,      // output plane smaller than OutputBytes(width, lines)
  IMGP_ERR_MEMORY = -150,           // memory exhausted
  IMGP_ERR_NO_TABLE = -211,         // the context's colour type has no table
  IMGP_ERR_OUTSIDE_BASE = -300,     // -300 - r: the outside library returned r != 0
};

// Number of entries of a gamma table (index = 12-bit level 0..4080).
inline constexpr size_t IMGP_GAMMA_SIZE = 4081;
// Grid points of a colour table: entry (r, g, b) at r * 289 + g * 17 + b.
inline constexpr size_t IMGP_LUT_POINTS = 17 * 17 * 17;
// Highest 12-bit level.
inline constexpr uint32_t IMGP_LEVEL_MAX = 4080;

// Parameter record for IMGP_ImageProcessing_SetParam.
struct T_IMAGE_PROCESSING_INFO {
  uint32_t version;        // IMGP_PARAM_VERSION
  uint32_t colorType;      // 0 gloss, 1 matte, 100 caller's table, 200 matte 2400, 900 calibration
  const uint16_t* gammaC;  // four gamma tables of IMGP_GAMMA_SIZE values: all four or none
  const uint16_t* gammaM;
  const uint16_t* gammaY;
  const uint16_t* gammaK;
  uint32_t htType;         // 0..101 or 200 and up
  const int64_t* cmmC;     // colour type 100: IMGP_LUT_POINTS entries each, low byte = ink amount
  const int64_t* cmmM;
  const int64_t* cmmY;
  const int64_t* cmmK;
};

// Per-band job record for IMGP_ImageProcessing.
struct T_IMAGE_PROCESSING_DATA {
  const uint16_t* red;     // lines x width levels 0..4080, line after line
  const uint16_t* green;
  const uint16_t* blue;
  uint32_t inputSize;      // bytes of each input plane
  uint32_t lines;
  uint32_t width;
  uint32_t continuation;   // 0 = new error-diffusion state, 1 = continue the state buffer
  void* state;             // error-diffusion state, StateBytes(width) bytes
  uint32_t stateSize;
  uint8_t* outC;           // 2-bit dot codes, lines of OutputStride(width) bytes
  uint8_t* outM;
  uint8_t* outY;
  uint8_t* outK;
  uint32_t outputSize;     // bytes of each output plane
  uint32_t firstLine;      // first raster line of the band within the printer job
};

// Module context, owned by the caller from Initialize to Terminate.
struct T_IMGP_CONTEXT {
  uint32_t colorType;
  uint16_t gamma[4][IMGP_GAMMA_SIZE];   // cyan, magenta, yellow, black; values <= 4080
  uint32_t htType;
  int64_t cmm[4][IMGP_LUT_POINTS];      // copies of the caller's blocks (colour type 100)
  void* dllHandle;                      // libMerrow
  int32_t (*halftoneEntry)(void* request);
};

// Bytes of one output line: whole 32-bit groups of 16 pixels.
constexpr uint64_t IMGP_OutputStride(uint32_t width) { return (uint64_t{width} + 15) / 16 * 4; }
// Bytes an output plane needs for a band.
constexpr uint64_t IMGP_OutputBytes(uint32_t width, uint32_t lines) {
  return IMGP_OutputStride(width) * lines;
}
// Bytes of the error-diffusion state for a band width.
constexpr uint64_t IMGP_StateBytes(uint32_t width) { return (uint64_t{width} * 4 + 64) * 4; }

// Allocates a context and loads libMerrow from the installation tree; null
// when either fails (the module cannot start without the library).
T_IMGP_CONTEXT* IMGP_ImageProcessing_Initialize();
// Unloads the library and frees the context; a null context is accepted.
int32_t IMGP_ImageProcessing_Terminate(T_IMGP_CONTEXT* context);
// Checks and stores the parameters of the following bands.
int32_t IMGP_ImageProcessing_SetParam(T_IMGP_CONTEXT* context, const T_IMAGE_PROCESSING_INFO* info);
// Converts and halftones one band; writes the four output planes and the state.
int32_t IMGP_ImageProcessing(T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data);

// Loads "Libraries/libMerrow.dylib" of the installation folder and looks up
// its entry "Quorvex_Halftoning": 0, or -1.
int32_t qvht_dll_open(T_IMGP_CONTEXT* context);
// Forgets the entry and unloads the library: 0, or -1 when unloading fails.
int32_t qvht_dll_close(T_IMGP_CONTEXT* context);

// 0 when the colour type is known, else -1.
int32_t CMM_Check(uint32_t colorType);
// -1 for halftone types 102..199, else 0.
int32_t HTID_Check(uint32_t htType);
// 0 when colour type and halftone type go together, else -1.
int32_t CMM_HTID_Check(uint32_t colorType, uint32_t htType);

// The request handed to libMerrow's entry (88 bytes, little-endian).
struct T_HALFTONE_REQUEST {
  const uint16_t* plane[4];  // cyan, magenta, yellow, black levels after gamma
  uint32_t lines;
  uint32_t width;
  uint32_t reserved0;        // 0
  uint32_t firstLine;
  uint32_t htType;
  uint32_t reserved1;        // 0
  uint8_t* out[4];           // cyan, magenta, yellow, black output planes
};
static_assert(sizeof(T_HALFTONE_REQUEST) == 88, "request layout");
static_assert(offsetof(T_HALFTONE_REQUEST, lines) == 32, "request layout");
static_assert(offsetof(T_HALFTONE_REQUEST, firstLine) == 44, "request layout");
static_assert(offsetof(T_HALFTONE_REQUEST, out) == 56, "request layout");
