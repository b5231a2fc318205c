// Halftoning of the four ink planes: the module's own error diffusion with
// three dot sizes, or the outside library libMerrow.
//
// Error diffusion: a seven-neighbour filter (weights 4, 2, 1 for the three
// pixels to the left, 4, 2, 2, 1 for the pixel above and the three above to
// the right, 16 in all) whose result is modulated by a 256 x 256 blue-noise
// sign pattern. The error rows and the line counter run on from band to band
// through the caller's state buffer.
//
// Two codings of the same diffusion give the same bits: the line-by-line
// reference below (one ink after the other) and the vector kernels
// (IMGP_Kernels.cpp), which the band takes unless the reference path is
// selected (IMGP_CodePath.h).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "IMGP_Internal.h"
#include "IMGP_Tables.h"
#include "nsdk_memory.h"

namespace imgp {

namespace {

// Mask position offsets (column, line) per ink: cyan (0, 0), magenta (5, 0),
// yellow (0, 5), black (5, 5).
constexpr uint32_t kColumnOffset[4] = {0, 5, 0, 5};
constexpr uint32_t kLineOffset[4] = {0, 0, 5, 5};

// Dot code for the diffused value u and a threshold row (lower bounds of the
// small, medium and large dot): u < T1 none, T1 <= u < T2 small, T2 <= u < T3
// medium, else large. Without branches: the decisions are close to random.
inline uint32_t DotCode(int32_t u, const int32_t* th) {
  const uint32_t small = u >= th[0];
  const uint32_t medium = small & (u >= th[1]);
  const uint32_t large = medium & (u >= th[2]);
  return small + medium + large;
}

// One ink's line as the diffusion walks it.
struct Lane {
  int32_t* e;         // error row: column x at word x + 4
  const int32_t* in;  // input row: column x at word x + 4
  uint8_t* out;       // output line
  int ink;
  uint32_t column0;       // mask column of x = 0
  const uint32_t* add1;   // this line's substitution rows (2400 dpi only)
  const uint32_t* add2;
  int32_t sign[256];      // this line's mask signs by x mod 256
};

// Standard diffusion (types 0 gloss, 1 matte): thresholds follow t.
struct Standard {
  const uint16_t (*levels)[4];
  static constexpr int32_t amount[4] = {0, 1840, 3456, 4080};

  explicit Standard(uint32_t htType) : levels(htType == 1 ? EDxBitTblMatt : EDxBitTblGloss) {}
  void Prepare(Lane& lane, uint32_t maskLine) const {
    // bnmask is [column][line]
    for (uint32_t c = 0; c < 256; ++c) lane.sign[c] = bnmask[(c + lane.column0) & 255][maskLine];
  }
  static int32_t Noise(int32_t t) { return t < 16 ? 32 : t < 2400 ? 256 : 192; }
  static const int32_t* Row(int32_t t, int32_t) { return thrdata_12bit[std::min(t >> 4, 255)]; }
  static uint32_t Substitute(uint32_t code, int32_t, const Lane&, uint32_t) { return code; }
};

// 2400 dpi diffusion (types 100 gloss, 101 matte): thresholds follow the
// diffused value; small dots may be substituted at two levels.
struct Fine {
  const uint16_t (*levels)[4];
  const int32_t (*thresholds)[3];
  const uint32_t (*add1)[256];
  const uint32_t (*add2)[256];
  int32_t noiseLow, limitLow, noiseMid, limitMid, noiseHigh;
  int32_t amount[4];  // none, small, medium, large
  int32_t add1Level, add2Level;

  void Prepare(Lane& lane, uint32_t maskLine) const {
    // bnmask_2400 is [line][column]
    for (uint32_t c = 0; c < 256; ++c) lane.sign[c] = bnmask_2400[maskLine][(c + lane.column0) & 255];
    lane.add1 = add1[maskLine];
    lane.add2 = add2[maskLine];
  }
  int32_t Noise(int32_t t) const { return t < limitLow ? noiseLow : t < limitMid ? noiseMid : noiseHigh; }
  const int32_t* Row(int32_t, int32_t u) const { return thresholds[std::clamp(u >> 4, 0, 255)]; }
  // In the small-dot zone the mask may put a medium dot (2) or none (0) in
  // place of the small one; the error stays that of a small dot.
  uint32_t Substitute(uint32_t code, int32_t t, const Lane& lane, uint32_t column) const {
    if (code != 1) return code;
    const int32_t L = std::min(t >> 4, 255);
    return L == add1Level ? lane.add1[column] : L == add2Level ? lane.add2[column] : 1;
  }
  // 1 where the add1 mask decides a small dot's fate, 2 where add2 does, else 0.
  int32_t SubstitutionClass(int32_t t) const {
    const int32_t L = std::min(t >> 4, 255);
    return L == add1Level ? 1 : L == add2Level ? 2 : 0;
  }
};

const Fine kGloss2400{EDxBitTblGloss_2400, gloss_thrdata_12bit_2400, add1_mask_gloss, add2_mask_gloss,
                      300, 1280, 550, 2560, 750, {0, 2720, 4300, 5000}, 169, 170};
const Fine kMatt2400{EDxBitTblMatt_2400, matt_thrdata_12bit_2400, add1_mask_matt, add2_mask_matt,
                     64, 2000, 32, 2800, 110, {0, 2736, 3840, 4080}, 170, 171};

// Diffuses one line of one ink, walking x left to right.
template <typename Policy>
void DiffuseLine(const Policy& policy, Lane& lane, uint32_t width, uint32_t line) {
  lane.column0 = kColumnOffset[lane.ink];
  policy.Prepare(lane, (line + kLineOffset[lane.ink]) & 255);
  int32_t* const e = lane.e;
  const int32_t* const in = lane.in;
  uint8_t* const out = lane.out;
  const int ink = lane.ink;
  // The filter's window in registers: this line's errors of x - 3..x - 1
  // (words x + 1..x + 3) and the previous line's of x..x + 3 (x + 4..x + 7).
  int32_t c1 = e[1], c2 = e[2], c3 = e[3], p0 = e[4], p1 = e[5], p2 = e[6], p3 = e[7];
  uint32_t acc = 0;
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t level = std::clamp(in[x + 4], 0, int32_t(IMGP_LEVEL_MAX));
    int32_t err = 0;
    uint32_t code = 0;
    // a white pixel prints nothing and clears its error
    if (level != 0) {
      const int32_t t = policy.levels[level][ink];
      const int32_t noise = lane.sign[x & 255] * policy.Noise(t);
      const int32_t sum = c1 + p3 + 8 + 2 * (c2 + p1 + p2) + 4 * (c3 + p0);
      const int32_t u = t + (sum >> 4) + noise;  // shift = floor division
      code = DotCode(u, policy.Row(t, u));
      err = u - policy.amount[code];
      code = policy.Substitute(code, t, lane, (x + lane.column0) & 255);
    }
    e[x + 4] = err;
    c1 = c2;
    c2 = c3;
    c3 = err;
    p0 = p1;
    p1 = p2;
    p2 = p3;
    p3 = e[x + 8];
    acc = (acc << 2) | code;
    if ((x & 3) == 3) {
      out[x >> 2] = uint8_t(acc);
      acc = 0;
    }
  }
  // the rest of the last 32-bit group stays 0
  uint64_t next = width >> 2;
  if (width & 3) out[next++] = uint8_t(acc << (2 * (4 - (width & 3))));
  const uint64_t stride = IMGP_OutputStride(width);
  if (next < stride) std::memset(out + next, 0, stride - next);
}

void Diffuse(uint32_t htType, Lane& lane, uint32_t width, uint32_t line) {
  if (htType == 100)
    DiffuseLine(kGloss2400, lane, width, line);
  else if (htType == 101)
    DiffuseLine(kMatt2400, lane, width, line);
  else
    DiffuseLine(Standard(htType), lane, width, line);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
Buffer<T> Zeroed(size_t count) {
  return Buffer<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

// ---------------------------------------------------------------------------
// The vector path: the band's per-level lookups are prepared once, then each
// line is converted and diffused by the kernels of the selected instruction
// set (IMGP_Kernels.cpp).

constexpr size_t kLevels = 4096;  // converted levels are 0..4080; the rest pads the table

// The blue-noise signs as -1 / 0 bytes, [line][column] for both masks.
struct SignTables {
  int8_t standard[256][256];
  int8_t fine[256][256];
  SignTables() {
    for (int line = 0; line < 256; ++line)
      for (int column = 0; column < 256; ++column) {
        standard[line][column] = bnmask[column][line] < 0 ? -1 : 0;  // bnmask is [column][line]
        fine[line][column] = bnmask_2400[line][column] < 0 ? -1 : 0;
      }
  }
};

// A threshold row as the kernels compare with it: each bound raised to at
// least the one before (a medium dot needs the small bound too), less one
// (u >= T is u > T - 1). The bounds are table values far from INT32_MIN.
void ExceededBounds(const int32_t* row, int32_t out[3]) {
  out[0] = row[0] - 1;
  out[1] = std::max(row[0], row[1]) - 1;
  out[2] = std::max({row[0], row[1], row[2]}) - 1;
}

const SignTables& Signs() {
  static const SignTables tables;
  return tables;
}

// Buffers of the vector path, kept by each thread from band to band: the
// level records depend only on the gamma and the halftone type, the rest on
// the width.
class Workspace {
 public:
  ~Workspace() {
    std::free(records_);
    std::free(err_);
    std::free(above_);
    std::free(work_);
  }

  // False when memory is exhausted.
  bool Reserve(uint32_t width) {
    if (!records_) {
      records_ = static_cast<LevelRecord*>(std::aligned_alloc(64, 4 * kLevels * sizeof(LevelRecord)));
      if (!records_) return false;
    }
    if (width > width_) {
      std::free(err_);
      std::free(above_);
      std::free(work_);
      width_ = 0;
      err_ = static_cast<int32_t*>(std::aligned_alloc(64, RoundUp((size_t(width) + 8) * 4 * sizeof(int32_t))));
      above_ = static_cast<int32_t*>(std::aligned_alloc(64, RoundUp(size_t(width) * 4 * sizeof(int32_t))));
      work_ = static_cast<uint16_t*>(
          std::aligned_alloc(64, RoundUp(size_t(width) * 4 * kLinesPerPass * sizeof(uint16_t))));
      if (!err_ || !above_ || !work_) return false;
      width_ = width;
    }
    return true;
  }

  // Fills the level records for the context's gamma and halftone type,
  // unless they already hold them.
  template <typename Policy>
  void PrepareRecords(const T_IMGP_CONTEXT* context, const Policy& policy) {
    if (recordsValid_ && recordsType_ == context->htType &&
        std::memcmp(recordsGamma_, context->gamma, sizeof recordsGamma_) == 0)
      return;
    constexpr bool standard = std::is_same_v<Policy, Standard>;
    for (int ink = 0; ink < 4; ++ink) {
      LevelRecord* out = records_ + ink * kLevels;
      for (size_t w = 0; w < kLevels; ++w) {
        const int32_t level = context->gamma[ink][std::min<size_t>(w, IMGP_LEVEL_MAX)];
        int32_t fields[4] = {0, INT32_MAX, INT32_MAX, INT32_MAX};  // white: no dot, error cleared
        int32_t noise = 0;
        if (level != 0) {
          const int32_t t = policy.levels[level][ink];
          noise = policy.Noise(t);
          fields[0] = t;
          if constexpr (standard) {
            ExceededBounds(policy.Row(t, 0), fields + 1);
          } else {
            fields[1] = -1;  // keep
            fields[2] = policy.SubstitutionClass(t);
            fields[3] = 0;
          }
        } else if constexpr (!standard) {
          fields[1] = fields[2] = fields[3] = 0;
        }
        for (int sign = 0; sign < 2; ++sign) {
          std::copy(fields, fields + 4, out[w].half[sign]);
          out[w].half[sign][0] = 16 * (fields[0] + (sign == 0 ? noise : -noise)) + 8;
        }
      }
    }
    std::memcpy(recordsGamma_, context->gamma, sizeof recordsGamma_);
    recordsType_ = context->htType;
    recordsValid_ = true;
  }

  const LevelRecord* records(int ink) const { return records_ + ink * kLevels; }
  int32_t* err() { return err_; }
  int32_t* above() { return above_; }
  // The converted levels, mask halves and substitution masks of the pass's
  // line n.
  uint16_t* work(uint32_t n, int ink) { return work_ + (size_t(n) * 4 + ink) * width_; }
  uint16_t* half(uint32_t n) { return half_[n]; }
  int32_t* subst1(uint32_t n) { return subst1_[n]; }
  int32_t* subst2(uint32_t n) { return subst2_[n]; }
  int32_t* byDiffused() { return byDiffused_; }

 private:
  static size_t RoundUp(size_t bytes) { return (bytes + 63) / 64 * 64; }

  LevelRecord* records_ = nullptr;
  bool recordsValid_ = false;
  uint32_t recordsType_ = 0;
  uint16_t recordsGamma_[4][IMGP_GAMMA_SIZE];
  uint32_t width_ = 0;
  int32_t* err_ = nullptr;
  int32_t* above_ = nullptr;
  uint16_t* work_ = nullptr;
  alignas(64) uint16_t half_[kLinesPerPass][4 * 256];
  alignas(64) int32_t subst1_[kLinesPerPass][256 * 4];
  alignas(64) int32_t subst2_[kLinesPerPass][256 * 4];
  alignas(64) int32_t byDiffused_[4096];
};

Workspace* ThreadWorkspace() {
  thread_local std::unique_ptr<Workspace> workspace;
  if (!workspace) workspace.reset(new (std::nothrow) Workspace);
  return workspace.get();
}

// Dot amounts as steps: small, medium - small, large - medium.
template <typename Policy>
void SetSteps(const Policy& policy, DiffusionLine& line) {
  for (int k = 0; k < 3; ++k) line.step[k] = policy.amount[k + 1] - policy.amount[k];
}


// 2400 dpi: dot and amount for every diffused value 0..4095.
void PrepareByDiffused(const Fine& policy, Workspace& ws, DiffusionLine& line) {
  int32_t* table = ws.byDiffused();
  for (int32_t u = 0; u < 4096; ++u) {
    const uint32_t code = DotCode(u, policy.Row(0, u));
    table[u] = policy.amount[code] | int32_t(code << 24);
  }
  line.byDiffused = table;
  ExceededBounds(policy.thresholds[0], line.below);
  ExceededBounds(policy.thresholds[255], line.beyond);
}

// Which half of the level records the inks take in line n (by the sign of
// the mask at their positions), and at 2400 dpi the substitution masks
// there, for the pass's line slot.
void PrepareLine(uint32_t n, bool standard, const Fine* fine, Workspace& ws, uint32_t slot) {
  const SignTables& signs = Signs();
  uint16_t* half = ws.half(slot);
  for (int ink = 0; ink < 4; ++ink) {
    const uint32_t maskLine = (n + kLineOffset[ink]) & 255;
    const int8_t* row = standard ? signs.standard[maskLine] : signs.fine[maskLine];
    for (uint32_t c = 0; c < 256; ++c) half[ink * 256 + c] = row[(c + kColumnOffset[ink]) & 255] ? 4 : 0;
    if (fine) {
      const uint32_t* add1 = fine->add1[maskLine];
      const uint32_t* add2 = fine->add2[maskLine];
      for (uint32_t c = 0; c < 256; ++c) {
        ws.subst1(slot)[c * 4 + ink] = int32_t(add1[(c + kColumnOffset[ink]) & 255]);
        ws.subst2(slot)[c * 4 + ink] = int32_t(add2[(c + kColumnOffset[ink]) & 255]);
      }
    }
  }
}

int32_t HalftoneVector(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter) {
  const Kernels* kernels = converter.kernels();
  const uint32_t width = data->width, lines = data->lines;
  const size_t rowWords = size_t(width) + 8;
  const size_t stateWords = size_t(width) * 4 + 64;
  Workspace* ws = ThreadWorkspace();
  if (!ws || !ws->Reserve(width)) return IMGP_ERR_MEMORY;

  const uint32_t htType = context->htType;
  const bool standard = htType != 100 && htType != 101;
  const Fine* fine = htType == 100 ? &kGloss2400 : htType == 101 ? &kMatt2400 : nullptr;
  DiffusionLine line{};
  if (standard) {
    const Standard policy(htType);
    ws->PrepareRecords(context, policy);
    SetSteps(policy, line);
  } else {
    ws->PrepareRecords(context, *fine);
    SetSteps(*fine, line);
    PrepareByDiffused(*fine, *ws, line);
  }

  // The error rows, the four inks side by side; margins 0.
  int32_t* err = ws->err();
  std::memset(err, 0, rowWords * 4 * sizeof(int32_t));
  int32_t* state = static_cast<int32_t*>(data->state);
  uint32_t lineBase = 0;
  if (data->continuation == 1) {
    lineBase = uint32_t(state[0]) & 255;
    for (int ink = 0; ink < 4; ++ink) {
      const int32_t* saved = state + 1 + ink * rowWords;
      for (size_t k = 4; k < width + 4; ++k) err[k * 4 + ink] = std::clamp(saved[k], -kStateErrorLimit, kStateErrorLimit);
    }
  }

  line.err = err;
  line.above = ws->above();
  line.width = width;
  for (int ink = 0; ink < 4; ++ink) line.records[ink] = ws->records(ink);
  const uint64_t stride = IMGP_OutputStride(width);
  uint8_t* out[4] = {data->outC, data->outM, data->outY, data->outK};
  DiffusionLine pass[kLinesPerPass];
  for (uint32_t y = 0; y < lines; y += kLinesPerPass) {
    const uint32_t count = std::min(kLinesPerPass, lines - y);
    for (uint32_t n = 0; n < count; ++n) {
      DiffusionLine& l = pass[n];
      l = line;
      uint16_t* work[4];
      for (int ink = 0; ink < 4; ++ink) {
        work[ink] = ws->work(n, ink);
        l.work[ink] = work[ink];
        l.out[ink] = out[ink] + (y + n) * stride;
      }
      converter.Convert(data, size_t(y + n) * width, width, work);
      PrepareLine(lineBase + y + n, standard, fine, *ws, n);
      l.half = ws->half(n);
      l.subst1 = ws->subst1(n);
      l.subst2 = ws->subst2(n);
    }
    (standard ? kernels->diffuseStandard : kernels->diffuse2400)(pass, count);
  }

  // Line counter, the four error rows (margins 0) and, after a fresh start,
  // zeros in the words that follow; a continued band keeps the caller's.
  state[0] = int32_t((uint64_t{lineBase} + lines) % 256);
  for (int ink = 0; ink < 4; ++ink) {
    int32_t* row = state + 1 + ink * rowWords;
    for (size_t k = 0; k < rowWords; ++k) row[k] = err[k * 4 + ink];
  }
  if (data->continuation != 1)
    std::memset(state + 1 + 4 * rowWords, 0, (stateWords - 1 - 4 * rowWords) * sizeof(int32_t));
  return IMGP_OK;
}

}  // namespace

void EDmodule(int32_t* e, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink, uint32_t htType) {
  Lane lane{e, in, out, ink, 0, nullptr, nullptr, {}};
  Diffuse(htType == 1 ? 1 : 0, lane, width, line);
}

void EDmodule_2400(int32_t* e, const int32_t* in, uint8_t* out, uint32_t width, uint32_t line, int ink,
                   uint32_t htType) {
  Lane lane{e, in, out, ink, 0, nullptr, nullptr, {}};
  Diffuse(htType == 100 ? 100 : 101, lane, width, line);
}

int32_t HalftoneProcess(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter) {
  if (converter.kernels()) return HalftoneVector(context, data, converter);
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
    // cyan, magenta, yellow, black
    for (int ink = 0; ink < 4; ++ink) {
      Lane lane{err[ink].get(), in[ink].get(), out[ink] + y * stride, ink, 0, nullptr, nullptr, {}};
      Diffuse(context->htType, lane, width, lineBase + y);
    }
  }

  state[0] = int32_t((uint64_t{lineBase} + lines) % 256);
  for (int ink = 0; ink < 4; ++ink)
    std::memcpy(state.get() + 1 + ink * rowWords, err[ink].get(), rowWords * sizeof(int32_t));
  std::memcpy(data->state, state.get(), stateWords * sizeof(int32_t));
  return IMGP_OK;
}

namespace {

// True when the table maps every level to itself (the built-in gamma).
bool IsIdentity(const uint16_t* gamma) {
  for (size_t level = 0; level < IMGP_GAMMA_SIZE; ++level)
    if (gamma[level] != level) return false;
  return true;
}

// The gamma of one ink over a plane of converted levels. Converted levels
// are 0..4080, so the built-in identity leaves them as they are and is not
// applied; a level beyond the table's top would take the top's value.
void ApplyGamma(const uint16_t* gamma, uint16_t* levels, size_t count) {
  for (size_t i = 0; i < count; ++i) levels[i] = gamma[std::min<uint32_t>(levels[i] & 0xFFF, IMGP_LEVEL_MAX)];
}

}  // namespace

int32_t HalftoneProcessQV(const T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data, ColorConverter& converter) {
  if (!context->halftoneEntry) return IMGP_ERR_NULL;
  const size_t pixels = size_t(data->width) * data->lines;
  // Band-sized planes, kept for the next band when freed.
  struct KeepDeleter {
    void operator()(void* p) const { nsdk::memory::KeepBlock(p); }
  };
  std::unique_ptr<uint16_t[], KeepDeleter> planes[4];
  uint16_t* work[4];
  for (int ink = 0; ink < 4; ++ink) {
    planes[ink].reset(static_cast<uint16_t*>(nsdk::memory::TakeBlock(pixels * sizeof(uint16_t))));
    if (!planes[ink]) return IMGP_ERR_MEMORY;
    work[ink] = planes[ink].get();
  }
  // Converted and gamma-corrected a piece at a time, while the piece is
  // still in the cache.
  const bool identity[4] = {IsIdentity(context->gamma[0]), IsIdentity(context->gamma[1]),
                            IsIdentity(context->gamma[2]), IsIdentity(context->gamma[3])};
  constexpr size_t kPiece = 8192;
  for (size_t first = 0; first < pixels; first += kPiece) {
    const size_t count = std::min(kPiece, pixels - first);
    uint16_t* piece[4] = {work[0] + first, work[1] + first, work[2] + first, work[3] + first};
    converter.Convert(data, first, count, piece);
    for (int ink = 0; ink < 4; ++ink)
      if (!identity[ink]) ApplyGamma(context->gamma[ink], piece[ink], count);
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
