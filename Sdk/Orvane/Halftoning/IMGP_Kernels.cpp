// Vector kernels of the halftoning module, compiled once per instruction set
// by Highway (plain C++ "portable" code included) and chosen at run time.
//
// Colour conversion: one pixel per lane. The tetrahedron of each pixel is
// chosen without branches; the corners come cell by cell for the lanes
// that lie in each (smooth images put a vector in one, two or three cells),
// and are gathered for the rest beyond a few cells. Pixels inside the first
// fifteen cells of every axis (the quotients exact) are summed for all four
// inks at once in two 16-bit fields per lane, the others term by term with
// the quotients by 15 truncated toward zero exactly as the line-by-line
// code does.
//
// Error diffusion: the four inks are independent, so they run side by side
// in the four lanes of a 128-bit block, pixel after pixel (the plain scalar
// target takes them one after the other). Everything that does not depend
// on the error just diffused (levels, noise, bounds) is looked up beside the
// chain of dependent operations, which is kept short: filter sum, shift,
// three comparisons, the dot's amount. Several lines run at once, each a
// few columns behind the line before, so that their chains overlap; wider
// vectors hold several lines in their blocks.

// Build every instruction set the compiler can target, the plain C++ one
// included, so that the portable path exists on every machine.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
// The kernels keep vectors in structures, which the sizeless vector types of
// SVE and RVV do not allow; such processors take their NEON or plain path.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "IMGP_Kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "IMGP_CodePath.h"
#include "IMGP_Kernels.h"

HWY_BEFORE_NAMESPACE();
namespace imgp {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ---------------------------------------------------------------------------
// Colour conversion

// a >= b (integer vectors offer < and >).
template <class V>
HWY_INLINE auto AtLeast(V a, V b) {
  return hn::Not(hn::Lt(a, b));
}

// Quotient k / 15 truncated toward zero, exact for |k| <= 10082.
template <class D, class V>
HWY_INLINE V Div15(D d, V k) {
  const V q = hn::ShiftRight<17>(hn::Abs(k) * hn::Set(d, 8739));
  return hn::IfThenElse(hn::Lt(k, hn::Zero(d)), hn::Neg(q), q);
}

// One term of the interpolation: delta x f / d with f = 32 j, d = 16 (2 n,
// n = delta x j) or d = 15 (32 n / 15 = 2 n + 2 n / 15, truncated toward
// zero). by15 is all ones where d is 15.
template <class D, class V>
HWY_INLINE V Term(D d, V n, V by15) {
  const V twice = hn::Add(n, n);
  return hn::Add(twice, hn::And(by15, Div15(d, twice)));
}

template <int kShift, class D, class V>
HWY_INLINE V InkByte(D d, V packed) {
  return hn::And(hn::ShiftRight<kShift>(packed), hn::Set(d, 255));
}

// One ink of the general interpolation: S = 32 P000 + the three terms of
// the path, level = S / 2 limited to 0..4080.
template <int kShift, class D, class V>
HWY_INLINE V InkLevel(D d, V p0, V pA, V pB, V p1, V j1, V j2, V j3, V e1, V e2, V e3) {
  const V v0 = InkByte<kShift>(d, p0), vA = InkByte<kShift>(d, pA), vB = InkByte<kShift>(d, pB),
          v1 = InkByte<kShift>(d, p1);
  V s = hn::ShiftLeft<5>(v0);
  s = hn::Add(s, Term(d, hn::Mul(hn::Sub(vA, v0), j1), e1));
  s = hn::Add(s, Term(d, hn::Mul(hn::Sub(vB, vA), j2), e2));
  s = hn::Add(s, Term(d, hn::Mul(hn::Sub(v1, vB), j3), e3));
  return hn::Min(hn::Max(hn::ShiftRight<1>(s), hn::Zero(d)), hn::Set(d, 4080));
}

// The path of a tetrahedron from the weights wR, wG, wB (first row that
// holds): R,G,B if wR >= wG >= wB; R,B,G if wR >= wB > wG; B,R,G if
// wB > wR >= wG; B,G,R if wB > wG > wR; G,R,B if wG > wR >= wB; else G,B,R.
// Gives, per lane, which axis is walked first and which last.
template <class V, class M>
HWY_INLINE void PathAxes(V wR, V wG, V wB, M& firstR, M& firstB, M& lastB, M& lastG) {
  const M geRG = AtLeast(wR, wG), geGB = AtLeast(wG, wB), geRB = AtLeast(wR, wB);
  const M rgb = hn::And(geRG, geGB);         // R, G, B
  const M rbg = hn::AndNot(geGB, geRB);      // R, B, G: wR >= wB > wG
  const M brg = hn::AndNot(geRB, geRG);      // B, R, G: wB > wR >= wG
  const M bgr = hn::Not(hn::Or(geGB, geRG));  // B, G, R: wB > wG > wR
  const M grb = hn::AndNot(geRG, geRB);      // G, R, B: wG > wR >= wB
  firstR = hn::Or(rgb, rbg);
  firstB = hn::Or(brg, bgr);
  lastB = hn::Or(rgb, grb);
  lastG = hn::Or(rbg, brg);
}

template <class V, class M>
HWY_INLINE V ByAxis(M isR, M isB, V r, V g, V b) {
  return hn::IfThenElse(isR, r, hn::IfThenElse(isB, b, g));
}

// The corners of one cell that each lane's path passes: 000, A (after the
// first axis), B (111 less the last axis), 111.
template <class D, class V = hn::Vec<D>, class M = hn::Mask<D>>
HWY_INLINE void CellCorners(D d, const int32_t* corner, M firstR, M firstB, M lastR, M lastB, V& p0, V& pA, V& pB,
                            V& p1) {
  p0 = hn::Set(d, corner[0]);
  p1 = hn::Set(d, corner[289 + 17 + 1]);
  pA = ByAxis(firstR, firstB, hn::Set(d, corner[289]), hn::Set(d, corner[17]), hn::Set(d, corner[1]));
  pB = ByAxis(lastR, lastB, hn::Set(d, corner[17 + 1]), hn::Set(d, corner[289 + 1]), hn::Set(d, corner[289 + 17]));
}

// Cells whose corners are taken whole before the rest of a vector's pixels
// are gathered.
constexpr int kCellsTaken = 4;

// Converts N = Lanes(d) pixels.
template <class D>
HWY_INLINE void ConvertBlock(D d, const uint16_t* red, const uint16_t* green, const uint16_t* blue,
                             const uint32_t* lut, uint16_t* c, uint16_t* m, uint16_t* y, uint16_t* k) {
  using V = hn::Vec<D>;
  using M = hn::Mask<D>;
  const hn::Rebind<uint16_t, D> d16;
  const V top = hn::Set(d, 4080), belowLastCell = hn::Set(d, 3839), fifteen = hn::Set(d, 15);
  const V r = hn::Min(hn::BitCast(d, hn::PromoteTo(hn::RebindToUnsigned<D>(), hn::LoadU(d16, red))), top);
  const V g = hn::Min(hn::BitCast(d, hn::PromoteTo(hn::RebindToUnsigned<D>(), hn::LoadU(d16, green))), top);
  const V b = hn::Min(hn::BitCast(d, hn::PromoteTo(hn::RebindToUnsigned<D>(), hn::LoadU(d16, blue))), top);

  const V base = hn::Add(hn::Add(hn::Mul(hn::ShiftRight<8>(r), hn::Set(d, 289)), hn::Mul(hn::ShiftRight<8>(g), hn::Set(d, 17))),
                         hn::ShiftRight<8>(b));
  // fractions f = 32 j, j = bits 4..7
  const V jR = hn::And(hn::ShiftRight<4>(r), fifteen), jG = hn::And(hn::ShiftRight<4>(g), fifteen),
          jB = hn::And(hn::ShiftRight<4>(b), fifteen);
  const M lastR = hn::Gt(r, belowLastCell), lastGc = hn::Gt(g, belowLastCell), lastBc = hn::Gt(b, belowLastCell);
  const bool exact = hn::AllFalse(d, hn::Or(hn::Or(lastR, lastGc), lastBc));

  // Weights of the path choice: 2 j inside the first fifteen cells, 32 j / 15
  // in the last.
  const V wR = exact ? jR : hn::IfThenElse(lastR, Div15(d, hn::ShiftLeft<5>(jR)), hn::ShiftLeft<1>(jR));
  const V wG = exact ? jG : hn::IfThenElse(lastGc, Div15(d, hn::ShiftLeft<5>(jG)), hn::ShiftLeft<1>(jG));
  const V wB = exact ? jB : hn::IfThenElse(lastBc, Div15(d, hn::ShiftLeft<5>(jB)), hn::ShiftLeft<1>(jB));
  M firstR, firstB, lastBx, lastGx;
  PathAxes(wR, wG, wB, firstR, firstB, lastBx, lastGx);
  const M lastRx = hn::Not(hn::Or(lastBx, lastGx));
  const V j1 = ByAxis(firstR, firstB, jR, jG, jB);
  const V j3 = ByAxis(lastRx, lastBx, jR, jG, jB);
  const V j2 = hn::Sub(hn::Sub(hn::Add(hn::Add(jR, jG), jB), j1), j3);
  const int32_t* table = reinterpret_cast<const int32_t*>(lut);
  V p0, pA, pB, p1;
  // The lanes' cells one after the other, each cell's corners taken once
  // for all the lanes in it: smooth images put a vector's pixels in one,
  // two or three cells. Beyond a few cells the rest is gathered.
  HWY_ALIGN int32_t cells[hn::MaxLanes(d)];
  hn::Store(base, d, cells);
  CellCorners(d, table + cells[0], firstR, firstB, lastRx, lastBx, p0, pA, pB, p1);
  auto rest = hn::Ne(base, hn::Set(d, cells[0]));
  for (int taken = 1; !hn::AllFalse(d, rest); ++taken) {
    if (taken == kCellsTaken) {
      // corner offsets: R 289, G 17, B 1
      const V offA = ByAxis(firstR, firstB, hn::Set(d, 289), hn::Set(d, 17), hn::Set(d, 1));
      const V offB = hn::Sub(hn::Set(d, 307), ByAxis(lastRx, lastBx, hn::Set(d, 289), hn::Set(d, 17), hn::Set(d, 1)));
      p0 = hn::IfThenElse(rest, hn::GatherIndex(d, table, base), p0);
      pA = hn::IfThenElse(rest, hn::GatherIndex(d, table, hn::Add(base, offA)), pA);
      pB = hn::IfThenElse(rest, hn::GatherIndex(d, table, hn::Add(base, offB)), pB);
      p1 = hn::IfThenElse(rest, hn::GatherIndex(d, table, hn::Add(base, hn::Set(d, 307))), p1);
      break;
    }
    const int32_t cell = cells[hn::FindKnownFirstTrue(d, rest)];
    V q0, qA, qB, q1;
    CellCorners(d, table + cell, firstR, firstB, lastRx, lastBx, q0, qA, qB, q1);
    const auto in = hn::Eq(base, hn::Set(d, cell));
    p0 = hn::IfThenElse(in, q0, p0);
    pA = hn::IfThenElse(in, qA, pA);
    pB = hn::IfThenElse(in, qB, pB);
    p1 = hn::IfThenElse(in, q1, p1);
    rest = hn::AndNot(in, rest);
  }
  V cl, ml, yl, kl;
  if (exact) {
    // Non-negative corner weights; two inks per lane in 16-bit fields (at
    // most 255 x 32 each, so no carries between them).
    const V w0 = hn::Sub(hn::Set(d, 32), hn::ShiftLeft<1>(j1));
    const V wA = hn::ShiftLeft<1>(hn::Sub(j1, j2));
    const V wB2 = hn::ShiftLeft<1>(hn::Sub(j2, j3));
    const V w1 = hn::ShiftLeft<1>(j3);
    const V fields = hn::Set(d, 0x00FF00FF);
    const V lo = hn::Add(hn::Add(hn::Mul(w0, hn::And(p0, fields)), hn::Mul(wA, hn::And(pA, fields))),
                         hn::Add(hn::Mul(wB2, hn::And(pB, fields)), hn::Mul(w1, hn::And(p1, fields))));
    const V hi = hn::Add(hn::Add(hn::Mul(w0, hn::And(hn::ShiftRight<8>(p0), fields)),
                                 hn::Mul(wA, hn::And(hn::ShiftRight<8>(pA), fields))),
                         hn::Add(hn::Mul(wB2, hn::And(hn::ShiftRight<8>(pB), fields)),
                                 hn::Mul(w1, hn::And(hn::ShiftRight<8>(p1), fields))));
    const V low16 = hn::Set(d, 0xFFFF);
    // bytes 3 and 1 (cyan, yellow) in hi, 2 and 0 (magenta, black) in lo
    cl = hn::ShiftRight<17>(hi);
    yl = hn::ShiftRight<1>(hn::And(hi, low16));
    ml = hn::ShiftRight<17>(lo);
    kl = hn::ShiftRight<1>(hn::And(lo, low16));
  } else {
    const V byR = hn::VecFromMask(d, lastR), byG = hn::VecFromMask(d, lastGc), byB = hn::VecFromMask(d, lastBc);
    const V e1 = ByAxis(firstR, firstB, byR, byG, byB);
    const V e3 = ByAxis(lastRx, lastBx, byR, byG, byB);
    const V e2 = hn::Sub(hn::Sub(hn::Add(hn::Add(byR, byG), byB), e1), e3);
    const M white = hn::And(hn::And(hn::Eq(r, top), hn::Eq(g, top)), hn::Eq(b, top));
    cl = hn::IfThenZeroElse(white, InkLevel<24>(d, p0, pA, pB, p1, j1, j2, j3, e1, e2, e3));
    ml = hn::IfThenZeroElse(white, InkLevel<16>(d, p0, pA, pB, p1, j1, j2, j3, e1, e2, e3));
    yl = hn::IfThenZeroElse(white, InkLevel<8>(d, p0, pA, pB, p1, j1, j2, j3, e1, e2, e3));
    kl = hn::IfThenZeroElse(white, InkLevel<0>(d, p0, pA, pB, p1, j1, j2, j3, e1, e2, e3));
  }
  hn::StoreU(hn::DemoteTo(d16, cl), d16, c);
  hn::StoreU(hn::DemoteTo(d16, ml), d16, m);
  hn::StoreU(hn::DemoteTo(d16, yl), d16, y);
  hn::StoreU(hn::DemoteTo(d16, kl), d16, k);
}

void Convert(const ConvertJob& job) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const size_t lanes = hn::Lanes(d);
  uint16_t* const c = job.ink[0];
  uint16_t* const m = job.ink[1];
  uint16_t* const y = job.ink[2];
  uint16_t* const k = job.ink[3];
  size_t i = 0;
  for (; i + lanes <= job.count; i += lanes) {
    // A run of the colour of the pixel before takes its result over.
    const uint16_t r0 = i ? job.red[i - 1] : uint16_t(job.last[0]);
    const uint16_t g0 = i ? job.green[i - 1] : uint16_t(job.last[1]);
    const uint16_t b0 = i ? job.blue[i - 1] : uint16_t(job.last[2]);
    const auto same = hn::And(hn::And(hn::Eq(hn::LoadU(d16, job.red + i), hn::Set(d16, r0)),
                                      hn::Eq(hn::LoadU(d16, job.green + i), hn::Set(d16, g0))),
                              hn::Eq(hn::LoadU(d16, job.blue + i), hn::Set(d16, b0)));
    if (hn::AllTrue(d16, same)) {
      for (int ink = 0; ink < 4; ++ink)
        hn::StoreU(hn::Set(d16, i ? job.ink[ink][i - 1] : job.lastInk[ink]), d16, job.ink[ink] + i);
      continue;
    }
    ConvertBlock(d, job.red + i, job.green + i, job.blue + i, job.lut, c + i, m + i, y + i, k + i);
  }
  if (i < job.count) {
    // The rest through one padded block.
    const size_t rest = job.count - i;
    HWY_ALIGN uint16_t in[3][hn::MaxLanes(d)];
    HWY_ALIGN uint16_t out[4][hn::MaxLanes(d)];
    for (size_t n = 0; n < lanes; ++n) {
      const size_t from = i + std::min(n, rest - 1);
      in[0][n] = job.red[from];
      in[1][n] = job.green[from];
      in[2][n] = job.blue[from];
    }
    ConvertBlock(d, in[0], in[1], in[2], job.lut, out[0], out[1], out[2], out[3]);
    for (int ink = 0; ink < 4; ++ink) std::memcpy(job.ink[ink] + i, out[ink], rest * sizeof(uint16_t));
  }
  if (job.count > 0) {
    const size_t last = job.count - 1;
    job.last[0] = job.red[last];
    job.last[1] = job.green[last];
    job.last[2] = job.blue[last];
    for (int ink = 0; ink < 4; ++ink) job.lastInk[ink] = job.ink[ink][last];
  }
}

// ---------------------------------------------------------------------------
// Error diffusion

// Four inks per vector where the target has 128-bit vectors; the plain
// scalar target runs them one at a time.
using DI = hn::CappedTag<int32_t, 4>;
using VI = hn::Vec<DI>;
constexpr size_t kInkLanes = hn::MaxLanes(DI());
static_assert(kInkLanes == 4 || kInkLanes == 1, "inks per vector");

// Rows a, b, c, d (four fields of one ink each) to four vectors of one field
// of the four inks.
#if HWY_TARGET != HWY_SCALAR
template <class D, class V>
HWY_INLINE void Transpose(D d4, V a, V b, V c, V d, V& f0, V& f1, V& f2, V& f3) {
  const hn::Repartition<int64_t, D> d64;
  const auto ab0 = hn::BitCast(d64, hn::InterleaveLower(d4, a, b));  // a0 b0 a1 b1
  const auto ab1 = hn::BitCast(d64, hn::InterleaveUpper(d4, a, b));  // a2 b2 a3 b3
  const auto cd0 = hn::BitCast(d64, hn::InterleaveLower(d4, c, d));
  const auto cd1 = hn::BitCast(d64, hn::InterleaveUpper(d4, c, d));
  f0 = hn::BitCast(d4, hn::InterleaveLower(d64, ab0, cd0));
  f1 = hn::BitCast(d4, hn::InterleaveUpper(d64, ab0, cd0));
  f2 = hn::BitCast(d4, hn::InterleaveLower(d64, ab1, cd1));
  f3 = hn::BitCast(d4, hn::InterleaveUpper(d64, ab1, cd1));
}
#endif

// Writes one 32-bit group of 16 pixels of each ink of the vector, first
// pixel in the top bits of the first byte.
HWY_INLINE void Flush(const hn::Vec<hn::RebindToUnsigned<DI>> acc, uint8_t* const out[4], size_t ink0, size_t group) {
  HWY_ALIGN uint32_t words[kInkLanes];
  hn::Store(acc, hn::RebindToUnsigned<DI>(), words);
  for (size_t lane = 0; lane < kInkLanes; ++lane) {
    uint8_t* p = out[ink0 + lane] + group * 4;
    p[0] = uint8_t(words[lane] >> 24);
    p[1] = uint8_t(words[lane] >> 16);
    p[2] = uint8_t(words[lane] >> 8);
    p[3] = uint8_t(words[lane]);
  }
}

// Per pixel, what does not depend on the chain: the half of each ink's
// record for its mask sign, as one vector per field.
// (Structures of vectors declare their constructor, so that it is compiled
// for the target like the kernels.)
struct PixelInputs {
  PixelInputs() {}
  VI base, f1, f2, f3;
};

template <class D>
HWY_INLINE PixelInputs LoadPixel(D d, const int32_t* const records[4], const uint16_t* const offsets[4], size_t ink0,
                                 uint32_t x) {
  PixelInputs in;
#if HWY_TARGET != HWY_SCALAR
  if constexpr (hn::MaxLanes(D()) == 4) {
    Transpose(d, hn::Load(d, records[0] + offsets[0][x]), hn::Load(d, records[1] + offsets[1][x]),
              hn::Load(d, records[2] + offsets[2][x]), hn::Load(d, records[3] + offsets[3][x]), in.base, in.f1, in.f2,
              in.f3);
  } else
#endif
  {
    const int32_t* r = records[ink0] + offsets[ink0][x];
    in.base = hn::Set(d, r[0]);
    in.f1 = hn::Set(d, r[1]);
    in.f2 = hn::Set(d, r[2]);
    in.f3 = hn::Set(d, r[3]);
  }
  return in;
}

// Turns a line's converted levels of one ink into offsets of the record
// halves: level x 8 (words per record) + 4 where the mask sign is -1.
void ToOffsets(uint16_t* work, const uint16_t* half, uint32_t width) {
  const hn::ScalableTag<uint16_t> d;
  const size_t lanes = hn::Lanes(d);
  uint32_t x = 0;
  // blocks of lanes never straddle a multiple of 256
  if (256 % lanes == 0)
    for (; x + lanes <= width; x += lanes)
      hn::StoreU(hn::Add(hn::ShiftLeft<3>(hn::LoadU(d, work + x)), hn::LoadU(d, half + (x & 255))), d, work + x);
  for (; x < width; ++x) work[x] = uint16_t(work[x] * 8 + half[x & 255]);
}

// 2400 dpi: the table entries at the lanes' diffused values.
template <class D>
HWY_INLINE VI TableEntries(D d, const int32_t* table, VI index) {
  if constexpr (hn::MaxLanes(D()) == 4) {
    VI entry = hn::Set(d, table[hn::GetLane(index)]);
    entry = hn::InsertLane(entry, 1, table[hn::ExtractLane(index, 1)]);
    entry = hn::InsertLane(entry, 2, table[hn::ExtractLane(index, 2)]);
    return hn::InsertLane(entry, 3, table[hn::ExtractLane(index, 3)]);
  } else {
    return hn::Set(d, table[hn::GetLane(index)]);
  }
}

// One line's part of a pass.
struct LineRun {
  LineRun() {}
  const uint16_t* offsets[4];
  const int32_t* subst1;
  const int32_t* subst2;
  uint8_t* out[4];
  VI c1, c2, c3;  // this line's errors of x - 3..x - 1
  hn::Vec<hn::RebindToUnsigned<DI>> acc;
};

// Shared by the lines of a pass.
struct PassConstants {
  PassConstants() {}
  const int32_t* records[4];
  int32_t* err;  // the error row at the first ink of the vector
  const int32_t* byDiffused;
  size_t ink0;
  VI one, two, step1, step2, step3, never, zero, highest, mask24;
  VI below1, below2, below3, beyond1, beyond2, beyond3;
};

// Diffuses column x of one line. The filter: the errors of the line before
// at x..x + 3 (still in the row: weights 4, 2, 2, 1), this line's at
// x - 3..x - 1 (weights 1, 2, 4) and the rounding half 8, divided by 16
// rounding toward minus infinity; added to t + noise. The error goes to
// the row at x.
template <bool kStandard>
HWY_INLINE void Step(const PassConstants& k, LineRun& run, uint32_t x) {
  const DI d;
  const hn::RebindToUnsigned<DI> du;
  const PixelInputs in = LoadPixel(d, k.records, run.offsets, k.ink0, x);
  int32_t* const e = k.err + (size_t(x) + 4) * 4;
  const VI above = hn::Add(hn::ShiftLeft<2>(hn::LoadU(d, e)),
                           hn::Add(hn::ShiftLeft<1>(hn::Add(hn::LoadU(d, e + 4), hn::LoadU(d, e + 8))), hn::LoadU(d, e + 12)));
  // the base carries 16 t and the rounding half
  const VI rest = hn::Add(hn::Add(above, in.base), hn::Add(run.c1, hn::ShiftLeft<1>(run.c2)));
  const VI u = hn::ShiftRight<4>(hn::Add(rest, hn::ShiftLeft<2>(run.c3)));
  VI err, dots;  // dots: minus the dot code
  if (kStandard) {
    // f1..f3: the bounds; a white pixel has only INT32_MAX, no dot, and
    // leaves no error
    const auto m1 = hn::Gt(u, in.f1), m2 = hn::Gt(u, in.f2), m3 = hn::Gt(u, in.f3);
    const auto white = hn::Eq(in.f1, k.never);
    const VI amount = hn::Add(hn::IfThenElseZero(m1, k.step1),
                              hn::Add(hn::IfThenElseZero(m2, k.step2), hn::IfThenElseZero(m3, k.step3)));
    err = hn::Sub(hn::IfThenZeroElse(white, u), amount);
    dots = hn::Add(hn::VecFromMask(d, m1), hn::Add(hn::VecFromMask(d, m2), hn::VecFromMask(d, m3)));
  } else {
    // f1: keep, f2: substitution class. u within 0..4095: the table;
    // below or beyond: the rows 0 and 255.
    const VI index = hn::Min(hn::Max(u, k.zero), k.highest);
    const VI entry = TableEntries(d, k.byDiffused, index);
    const auto low = hn::Lt(u, k.zero);
    const auto m1 = hn::Gt(u, hn::IfThenElse(low, k.below1, k.beyond1));
    const auto m2 = hn::Gt(u, hn::IfThenElse(low, k.below2, k.beyond2));
    const auto m3 = hn::Gt(u, hn::IfThenElse(low, k.below3, k.beyond3));
    const VI amountOut = hn::Add(hn::IfThenElseZero(m1, k.step1),
                                 hn::Add(hn::IfThenElseZero(m2, k.step2), hn::IfThenElseZero(m3, k.step3)));
    const VI codeOut =
        hn::Add(hn::IfThenElseZero(m1, k.one), hn::Add(hn::IfThenElseZero(m2, k.one), hn::IfThenElseZero(m3, k.one)));
    const auto inside = hn::Eq(u, index);
    err = hn::And(hn::Sub(u, hn::IfThenElse(inside, hn::And(entry, k.mask24), amountOut)), in.f1);
    VI code = hn::And(hn::IfThenElse(inside, hn::ShiftRight<24>(entry), codeOut), in.f1);
    // a small dot at a substitution level becomes what the mask says
    const size_t at = (x & 255) * 4 + k.ink0;
    const VI replacement = hn::IfThenElse(hn::Eq(in.f2, k.one), hn::LoadU(d, run.subst1 + at),
                                          hn::IfThenElse(hn::Eq(in.f2, k.two), hn::LoadU(d, run.subst2 + at), k.one));
    dots = hn::Neg(hn::IfThenElse(hn::Eq(code, k.one), replacement, code));
  }
  hn::StoreU(err, d, e);
  run.c1 = run.c2;
  run.c2 = run.c3;
  run.c3 = err;
  run.acc = hn::Sub(hn::ShiftLeft<2>(run.acc), hn::BitCast(du, dots));
  if ((x & 15) == 15) {
    Flush(run.acc, run.out, k.ink0, x >> 4);
    run.acc = hn::Zero(du);
  }
}

// count lines (1..kLinesPerPass), each four columns behind the one before,
// for the inks ink0 .. ink0 + lanes - 1.
template <bool kStandard, uint32_t kCount>
void DiffuseInks(const DiffusionLine* lines, size_t ink0) {
  const DI d;
  const DiffusionLine& first = lines[0];
  PassConstants k;
  for (int ink = 0; ink < 4; ++ink) k.records[ink] = first.records[ink]->half[0];
  k.err = first.err + ink0;
  k.byDiffused = first.byDiffused;
  k.ink0 = ink0;
  k.one = hn::Set(d, 1);
  k.two = hn::Set(d, 2);
  k.step1 = hn::Set(d, first.step[0]);
  k.step2 = hn::Set(d, first.step[1]);
  k.step3 = hn::Set(d, first.step[2]);
  k.never = hn::Set(d, INT32_MAX);
  k.zero = hn::Zero(d);
  k.highest = hn::Set(d, 4095);
  k.mask24 = hn::Set(d, 0xFFFFFF);
  k.below1 = hn::Set(d, first.below[0]);
  k.below2 = hn::Set(d, first.below[1]);
  k.below3 = hn::Set(d, first.below[2]);
  k.beyond1 = hn::Set(d, first.beyond[0]);
  k.beyond2 = hn::Set(d, first.beyond[1]);
  k.beyond3 = hn::Set(d, first.beyond[2]);
  LineRun run[kCount];
  for (uint32_t n = 0; n < kCount; ++n) {
    for (int ink = 0; ink < 4; ++ink) {
      run[n].offsets[ink] = lines[n].work[ink];
      run[n].out[ink] = lines[n].out[ink];
    }
    run[n].subst1 = lines[n].subst1;
    run[n].subst2 = lines[n].subst2;
    run[n].c1 = run[n].c2 = run[n].c3 = k.zero;  // the margin columns -3..-1
    run[n].acc = hn::Zero(hn::RebindToUnsigned<DI>());
  }
  const uint32_t width = first.width;
  const uint32_t lag = 4 * (kCount - 1);
  // line n runs at column i - 4 n
  uint32_t i = 0;
  for (; i < std::min(lag, width); ++i)
    for (uint32_t n = 0; n < kCount; ++n)
      if (i >= 4 * n) Step<kStandard>(k, run[n], i - 4 * n);
  for (; i < width; ++i)
    for (uint32_t n = 0; n < kCount; ++n) Step<kStandard>(k, run[n], i - 4 * n);
  for (; i < width + lag; ++i)
    for (uint32_t n = 0; n < kCount; ++n)
      if (i >= 4 * n && i - 4 * n < width) Step<kStandard>(k, run[n], i - 4 * n);
  if (width & 15)
    for (uint32_t n = 0; n < kCount; ++n)
      Flush(hn::ShiftLeftSame(run[n].acc, int(2 * (16 - (width & 15)))), run[n].out, ink0, width >> 4);
}

// ---------------------------------------------------------------------------
// Several lines per vector (vectors of 256 bits and more, standard types):
// block j of the vector (four lanes: cyan, magenta, yellow, black) holds
// line j of the group, which runs five columns behind line j - 1. Line j
// reads line j - 1's errors from the vector's history two to five steps
// back, moved up by one block; line 0 reads the line before the group from
// the error row, and the group's last line writes the row.

#undef IMGP_WIDE
#if HWY_TARGET != HWY_SCALAR && !HWY_HAVE_SCALABLE && HWY_MAX_BYTES >= 32
#define IMGP_WIDE 1
using DW = hn::ScalableTag<int32_t>;
using VW = hn::Vec<DW>;
constexpr uint32_t kWideLines = uint32_t(hn::MaxLanes(DW()) / 4);
constexpr uint32_t kWideLag = 5;
static_assert(kWideLines == 2 || kWideLines == 4, "two or four lines per vector");
// One ink's record halves of the group's lines, line j in block j.
HWY_INLINE VW RecordBlocks(const int32_t* records, const uint16_t* const* offsets, const uint32_t* xs) {
  const hn::Full128<int32_t> d128;
#if HWY_MAX_BYTES == 32
  return hn::Combine(DW(), hn::Load(d128, records + offsets[1][xs[1]]), hn::Load(d128, records + offsets[0][xs[0]]));
#else
  const hn::Full256<int32_t> d256;
  return hn::Combine(DW(),
                     hn::Combine(d256, hn::Load(d128, records + offsets[3][xs[3]]),
                                 hn::Load(d128, records + offsets[2][xs[2]])),
                     hn::Combine(d256, hn::Load(d128, records + offsets[1][xs[1]]),
                                 hn::Load(d128, records + offsets[0][xs[0]])));
#endif
}

HWY_INLINE void StoreLastBlock(VW v, int32_t* p) {
  const hn::Full128<int32_t> d128;
#if HWY_MAX_BYTES == 32
  hn::StoreU(hn::UpperHalf(d128, v), d128, p);
#else
  hn::StoreU(hn::UpperHalf(d128, hn::UpperHalf(hn::Full256<int32_t>(), v)), d128, p);
#endif
}

HWY_INLINE VW FirstBlock(const int32_t* p) {
  const hn::Full128<int32_t> d128;
#if HWY_MAX_BYTES == 32
  return hn::ZeroExtendVector(DW(), hn::LoadU(d128, p));
#else
  return hn::ZeroExtendVector(DW(), hn::ZeroExtendVector(hn::Full256<int32_t>(), hn::LoadU(d128, p)));
#endif
}

struct WideGroup {
  WideGroup() {}
  const int32_t* records[4];
  const uint16_t* offsets[4][kWideLines];  // [ink][line]
  uint8_t* out[kWideLines][4];
  const int32_t* above;  // the line before the group's share, 4 per column
  int32_t* err;          // the error row
  uint32_t width;
  VW step1, step2, step3, never, notFirst, blockOf;
  VW clear[kWideLines];
  decltype(hn::SetTableIndices(DW(), static_cast<const int32_t*>(nullptr))) up;
};

struct WideState {
  WideState() {}
  VW h1, h2, h3, h4, h5;  // each line's errors one to five columns back
  hn::Vec<hn::RebindToUnsigned<DW>> acc;
};

// Writes the finished (or last, partial) group of 16 pixels of line j.
HWY_INLINE void FlushLine(const WideGroup& g, WideState& st, uint32_t j, uint32_t x) {
  const hn::RebindToUnsigned<DW> du;
  HWY_ALIGN uint32_t words[hn::MaxLanes(du)];
  hn::Store(st.acc, du, words);
  const int shift = int(2 * (15 - (x & 15)));
  for (int ink = 0; ink < 4; ++ink) {
    const uint32_t w = words[j * 4 + ink] << shift;
    uint8_t* p = g.out[j][ink] + (x >> 4) * 4;
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
  }
  st.acc = hn::And(st.acc, hn::BitCast(du, g.clear[j]));
}

// Step i: line j at column i - 5 j. At the edges (kEdge) lines outside the
// band's columns take part without effect: no error, no dot.
template <bool kEdge>
HWY_INLINE void WideStep(const WideGroup& g, WideState& st, uint32_t i) {
  const DW d;
  const hn::RebindToUnsigned<DW> du;
  const uint32_t width = g.width;
  uint32_t xs[kWideLines];
#pragma GCC unroll 4
  for (uint32_t j = 0; j < kWideLines; ++j) {
    const int64_t x = int64_t(i) - int64_t(kWideLag * j);
    xs[j] = kEdge ? uint32_t(std::clamp<int64_t>(x, 0, width - 1)) : uint32_t(x);
  }
  VW base, f1, f2, f3;
  Transpose(d, RecordBlocks(g.records[0], g.offsets[0], xs), RecordBlocks(g.records[1], g.offsets[1], xs),
            RecordBlocks(g.records[2], g.offsets[2], xs), RecordBlocks(g.records[3], g.offsets[3], xs), base, f1, f2,
            f3);
  // the line before: from the row for line 0, from the history for the others
  const VW back = hn::Add(hn::Add(hn::ShiftLeft<2>(st.h5), hn::ShiftLeft<1>(hn::Add(st.h4, st.h3))), st.h2);
  const VW above =
      hn::Or(hn::And(hn::TableLookupLanes(back, g.up), g.notFirst), FirstBlock(g.above + size_t(xs[0]) * 4));
  const VW rest = hn::Add(hn::Add(above, base), hn::Add(st.h3, hn::ShiftLeft<1>(st.h2)));
  const VW u = hn::ShiftRight<4>(hn::Add(rest, hn::ShiftLeft<2>(st.h1)));
  const auto m1 = hn::Gt(u, f1), m2 = hn::Gt(u, f2), m3 = hn::Gt(u, f3);
  const auto white = hn::Eq(f1, g.never);
  const VW amount = hn::Add(hn::IfThenElseZero(m1, g.step1),
                            hn::Add(hn::IfThenElseZero(m2, g.step2), hn::IfThenElseZero(m3, g.step3)));
  VW err = hn::Sub(hn::IfThenZeroElse(white, u), amount);
  VW dots = hn::Add(hn::VecFromMask(d, m1), hn::Add(hn::VecFromMask(d, m2), hn::VecFromMask(d, m3)));
  bool active[kWideLines];
  if (kEdge) {
    const VW x = hn::Sub(hn::Set(d, int32_t(i)), hn::Mul(g.blockOf, hn::Set(d, int32_t(kWideLag))));
    const auto inside = hn::And(hn::Gt(x, hn::Set(d, -1)), hn::Lt(x, hn::Set(d, int32_t(width))));
    err = hn::IfThenElseZero(inside, err);
    dots = hn::IfThenElseZero(inside, dots);
#pragma GCC unroll 4
    for (uint32_t j = 0; j < kWideLines; ++j) {
      const int64_t xj = int64_t(i) - int64_t(kWideLag * j);
      active[j] = xj >= 0 && xj < int64_t(width);
    }
  }
  // the group's last line leaves its errors in the row
  if (!kEdge || active[kWideLines - 1]) StoreLastBlock(err, g.err + (size_t(xs[kWideLines - 1]) + 4) * 4);
  st.h5 = st.h4;
  st.h4 = st.h3;
  st.h3 = st.h2;
  st.h2 = st.h1;
  st.h1 = err;
  st.acc = hn::Sub(hn::ShiftLeft<2>(st.acc), hn::BitCast(du, dots));
#pragma GCC unroll 4
  for (uint32_t j = 0; j < kWideLines; ++j)
    if ((!kEdge || active[j]) && ((xs[j] & 15) == 15 || xs[j] == width - 1)) FlushLine(g, st, j, xs[j]);
}

// The share of the line before (in the row) for every column:
// 4 e(x) + 2 e(x + 1) + 2 e(x + 2) + e(x + 3).
void AboveShare(const int32_t* HWY_RESTRICT e, int32_t* HWY_RESTRICT above, uint32_t width) {
  const hn::ScalableTag<int32_t> d;
  const size_t lanes = hn::Lanes(d);
  const size_t count = size_t(width) * 4;
  size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto sum = hn::Add(hn::ShiftLeft<2>(hn::LoadU(d, e + i + 16)),
                             hn::Add(hn::ShiftLeft<1>(hn::Add(hn::LoadU(d, e + i + 20), hn::LoadU(d, e + i + 24))),
                                     hn::LoadU(d, e + i + 28)));
    hn::StoreU(sum, d, above + i);
  }
  for (; i < count; ++i) above[i] = 4 * e[i + 16] + 2 * (e[i + 20] + e[i + 24]) + e[i + 28];
}

// kWideLines lines of a standard type.
void DiffuseWide(const DiffusionLine* lines) {
  const DW d;
  const DiffusionLine& first = lines[0];
  WideGroup g;
  for (int ink = 0; ink < 4; ++ink) g.records[ink] = first.records[ink]->half[0];
  for (uint32_t j = 0; j < kWideLines; ++j)
    for (int ink = 0; ink < 4; ++ink) {
      g.offsets[ink][j] = lines[j].work[ink];
      g.out[j][ink] = lines[j].out[ink];
    }
  g.above = first.above;
  g.err = first.err;
  g.width = first.width;
  g.step1 = hn::Set(d, first.step[0]);
  g.step2 = hn::Set(d, first.step[1]);
  g.step3 = hn::Set(d, first.step[2]);
  g.never = hn::Set(d, INT32_MAX);
  g.blockOf = hn::ShiftRight<2>(hn::Iota(d, 0));
  g.notFirst = hn::VecFromMask(d, hn::Gt(g.blockOf, hn::Zero(d)));
  for (uint32_t j = 0; j < kWideLines; ++j) g.clear[j] = hn::VecFromMask(d, hn::Ne(g.blockOf, hn::Set(d, int32_t(j))));
  HWY_ALIGN int32_t up[hn::MaxLanes(d)];
  for (size_t l = 0; l < hn::Lanes(d); ++l) up[l] = int32_t(l < 4 ? l : l - 4);
  g.up = hn::SetTableIndices(d, up);
  AboveShare(first.err, first.above, first.width);

  WideState st;
  st.h1 = st.h2 = st.h3 = st.h4 = st.h5 = hn::Zero(d);
  st.acc = hn::Zero(hn::RebindToUnsigned<DW>());
  const uint32_t width = first.width, lag = kWideLag * (kWideLines - 1);
  uint32_t i = 0;
  for (; i < std::min(lag, width); ++i) WideStep<true>(g, st, i);
  for (; i < width; ++i) WideStep<false>(g, st, i);
  for (; i < width + lag; ++i) WideStep<true>(g, st, i);
}
#endif

template <bool kStandard>
void Diffuse(const DiffusionLine* lines, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n)
    for (int ink = 0; ink < 4; ++ink) ToOffsets(lines[n].work[ink], lines[n].half + ink * 256, lines[n].width);
  uint32_t done = 0;
#if IMGP_WIDE
  if constexpr (kStandard)
    for (; done + kWideLines <= count; done += kWideLines) DiffuseWide(lines + done);
#endif
  // the rest two lines at a time, one vector per line
  for (; done < count; done += 2) {
    for (size_t ink0 = 0; ink0 < 4; ink0 += kInkLanes) {
      if (count - done >= 2)
        DiffuseInks<kStandard, 2>(lines + done, ink0);
      else
        DiffuseInks<kStandard, 1>(lines + done, ink0);
    }
  }
}

void DiffuseStandard(const DiffusionLine* lines, uint32_t count) { Diffuse<true>(lines, count); }
void Diffuse2400(const DiffusionLine* lines, uint32_t count) { Diffuse<false>(lines, count); }

extern const Kernels kKernels;
const Kernels kKernels = {&Convert, &DiffuseStandard, &Diffuse2400};

}  // namespace HWY_NAMESPACE
}  // namespace imgp
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace imgp {

// Every instruction set compiled above, best first.
const std::vector<VectorPath>& CompiledVectorPaths() {
  static const std::vector<VectorPath> paths = [] {
    std::vector<VectorPath> list;
#define IMGP_ADD_PATH(TARGET, NS) list.push_back({TARGET, &NS::kKernels})
#if HWY_TARGETS & HWY_AVX3_DL
    IMGP_ADD_PATH(HWY_AVX3_DL, N_AVX3_DL);
#endif
#if HWY_TARGETS & HWY_AVX3
    IMGP_ADD_PATH(HWY_AVX3, N_AVX3);
#endif
#if HWY_TARGETS & HWY_AVX2
    IMGP_ADD_PATH(HWY_AVX2, N_AVX2);
#endif
#if HWY_TARGETS & HWY_SSE4
    IMGP_ADD_PATH(HWY_SSE4, N_SSE4);
#endif
#if HWY_TARGETS & HWY_SSSE3
    IMGP_ADD_PATH(HWY_SSSE3, N_SSSE3);
#endif
#if HWY_TARGETS & HWY_SVE2_128
    IMGP_ADD_PATH(HWY_SVE2_128, N_SVE2_128);
#endif
#if HWY_TARGETS & HWY_SVE_256
    IMGP_ADD_PATH(HWY_SVE_256, N_SVE_256);
#endif
#if HWY_TARGETS & HWY_SVE2
    IMGP_ADD_PATH(HWY_SVE2, N_SVE2);
#endif
#if HWY_TARGETS & HWY_SVE
    IMGP_ADD_PATH(HWY_SVE, N_SVE);
#endif
#if HWY_TARGETS & HWY_NEON
    IMGP_ADD_PATH(HWY_NEON, N_NEON);
#endif
#if HWY_TARGETS & HWY_PPC8
    IMGP_ADD_PATH(HWY_PPC8, N_PPC8);
#endif
#if HWY_TARGETS & HWY_WASM_EMU256
    IMGP_ADD_PATH(HWY_WASM_EMU256, N_WASM_EMU256);
#endif
#if HWY_TARGETS & HWY_WASM
    IMGP_ADD_PATH(HWY_WASM, N_WASM);
#endif
#if HWY_TARGETS & HWY_RVV
    IMGP_ADD_PATH(HWY_RVV, N_RVV);
#endif
#if HWY_TARGETS & HWY_EMU128
    IMGP_ADD_PATH(HWY_EMU128, N_EMU128);
#endif
#if HWY_TARGETS & HWY_SCALAR
    IMGP_ADD_PATH(HWY_SCALAR, N_SCALAR);
#endif
#undef IMGP_ADD_PATH
    return list;
  }();
  return paths;
}

int64_t SupportedVectorTargets() { return hwy::SupportedTargets(); }

const char* VectorTargetName(int64_t target) { return hwy::TargetName(target); }

bool IsPortableTarget(int64_t target) { return target == HWY_EMU128 || target == HWY_SCALAR; }

}  // namespace imgp

#endif  // HWY_ONCE
