/*
 * Resizes raster images with cubic B-spline interpolation, done as separate height and width
 * passes that are chained as engines. The factories near the end choose the order of the passes,
 * the sample type and the arithmetic, either double or fixed point with 24 fraction bits. Within
 * an engine, initiate() prepares the state, execute() delivers one output line per call, and
 * terminate() gives back what initiate() took. Both passes blend four neighbouring samples with
 * weights from the same two functions. The height pass takes its lines from a ring and computes
 * weights per line, while the width pass tabulates them once and can run 8-bit RGB through
 * AVX-512.
 */
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "framework/cip_managerimpl.h"
#include "framework/cip_scale.h"

namespace cip {

namespace {
const char* const kHB = "src/core/scale/source/cip_scaleheightbs";
const char* const kHBE = "src/core/scale/source/cip_scaleheightbsengine";
const char* const kWB = "src/core/scale/source/cip_scalewidthbs";
const char* const kWBE = "src/core/scale/source/cip_scalewidthbsengine";

// Accepts raw integer samples of exactly the engine's depth. A palette is refused because its
// samples are indices, and a weighted mean of indices is not a colour between them.
bool bs_condition(const CIP_Header* h, unsigned bits) {
  return h->is_raw() &&
         (h->data_type() == CIP_DataType::u_integer_id || h->data_type() == CIP_DataType::s_integer_id) &&
         h->bits == bits && h->palette().is_empty();
}

// The choice between the clones is made while the program is being loaded,
// before ThreadSanitizer is ready to watch it; that build has one version.
#if defined(__SANITIZE_THREAD__)
#define CIP_VECTOR_CLONES
#else
#define CIP_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

// Four 8-bit lines blended with fixed-point weights; the whole sum stays below
// 2^32. Built for wide vector units too, chosen when the processor has them.
CIP_VECTOR_CLONES void blend_lines_u8(
    const unsigned char* t0, const unsigned char* t1, const unsigned char* t2, const unsigned char* t3,
    unsigned char* o, unsigned long n, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // The 0x800000 is one half in 24-bit fixed point, so the shift rounds to nearest. With weights
  // that sum to 2^24, four samples of 100 give 100 x 2^24 + 2^23, which shifts down to 100 again:
  // flat areas keep their value.
  for (unsigned long i = 0; i < n; ++i)
    o[i] = static_cast<unsigned char>((a * t0[i] + b * t1[i] + c * t2[i] + d * t3[i] + 0x800000u) >> 24);
}

// The width pass's vector blocks, 8-bit RGB: 16 output pixels each, as 32-bit
// words. Words 0..15: per output pixel, the byte offsets of its four taps of
// the red sample in a 64-byte window of the line (one byte per tap; green
// and blue are one and two further); 16..79: the four weights of each pixel,
// tap by tap; 80: the window's start in the line; 81: 1 when the block's
// taps fit in its window (else the block is left to the plain code).
constexpr unsigned long kBlockPixels = 16;
// Words 82 to 95 are padding: 96 words make 384 bytes, or six whole 64-byte vectors per block.
constexpr unsigned long kBlockWords = 96;
constexpr unsigned long kWindowBytes = 64;

#if defined(__x86_64__)
// The three features match the target attribute of width_rgb8_vbmi(); running that function on a
// processor without them would end in an illegal instruction. The static caches the answer after
// the first call.
bool has_vbmi() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// GCC 12 takes the self-initialised placeholder inside its AVX-512 intrinsics
// for an uninitialised value.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Scales one 8-bit RGB line through the blocks that fit their window: the
// same sums as the plain code, 16 pixels at a time, each tap picked from the
// window by a byte permutation.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void width_rgb8_vbmi(const unsigned char* line,
                                                                             const std::uint32_t* blocks,
                                                                             unsigned long count, unsigned char* out) {
  // Byte order for the final store: result byte i is taken from position kInterleave[i] of the
  // packed colours. The closing zeros just fill the vector, as the store mask drops those 16
  // bytes.
  alignas(64) static constexpr unsigned char kInterleave[64] = {
      0,  16, 32, 1,  17, 33, 2,  18, 34, 3,  19, 35, 4,  20, 36, 5,  21, 37, 6,  22, 38, 7,
      23, 39, 8,  24, 40, 9,  25, 41, 10, 26, 42, 11, 27, 43, 12, 28, 44, 13, 29, 45, 14, 30,
      46, 15, 31, 47, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
  const __m512i interleave = _mm512_load_si512(kInterleave);
  const __m512i low = _mm512_set1_epi32(0xFF), half = _mm512_set1_epi32(0x800000);
  for (unsigned long b = 0; b < count; ++b) {
    const std::uint32_t* block = blocks + b * kBlockWords;
    // The output of a skipped block stays unwritten here; execute_unsigned() tests the same word
    // and fills the gap with the plain code.
    if (block[81] == 0) continue;
    // A full 64 bytes are read whatever the taps need, so near the right end the load runs past
    // the last padded pixel. The kWindowBytes added to the line buffer's size cover that.
    const __m512i window = _mm512_loadu_si512(line + block[80]);
    const __m512i taps = _mm512_loadu_si512(block);
    // The weights lie tap by tap, so w0 holds the first weight of all 16 pixels, w1 the second,
    // and so on; lane j belongs to output pixel j.
    const __m512i w0 = _mm512_loadu_si512(block + 16), w1 = _mm512_loadu_si512(block + 32),
                  w2 = _mm512_loadu_si512(block + 48), w3 = _mm512_loadu_si512(block + 64);
    __m128i bytes[3];
    for (int c = 0; c < 3; ++c) {
      // Adding c moves the red offsets on to green or blue. One permutation then gathers 64
      // samples, leaving the four taps of pixel j in the four bytes of lane j, first tap lowest.
      // The fit test in prepare_vector_blocks() keeps the offsets below 64, since the permutation
      // would wrap larger ones round.
      const __m512i t = _mm512_permutexvar_epi8(_mm512_add_epi8(taps, _mm512_set1_epi8(static_cast<char>(c))), window);
      // The rounding half enters with the first product, so it is added once per sample.
      __m512i sum = _mm512_add_epi32(_mm512_mullo_epi32(w0, _mm512_and_si512(t, low)), half);
      sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(w1, _mm512_and_si512(_mm512_srli_epi32(t, 8), low)));
      sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(w2, _mm512_and_si512(_mm512_srli_epi32(t, 16), low)));
      // The logical shift already clears the upper bits, so the fourth tap needs no mask.
      sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(w3, _mm512_srli_epi32(t, 24)));
      // The shift must be logical because sums can pass 2^31. What remains is at most 255, so
      // narrowing to a byte loses nothing.
      bytes[c] = _mm512_cvtepi32_epi8(_mm512_srli_epi32(sum, 24));
    }
    // Red goes to bytes 0..15, green to 16..31 and blue to 32..47, the layout the interleave table
    // indexes.
    __m512i packed = _mm512_castsi128_si512(bytes[0]);
    packed = _mm512_inserti32x4(packed, bytes[1], 1);
    packed = _mm512_inserti32x4(packed, bytes[2], 2);
    // The mask has 48 bits set, for 16 pixels of 3 bytes. An unmasked store would write 16 bytes
    // further, into the next block or past the end of the output line.
    _mm512_mask_storeu_epi8(out + b * kBlockPixels * 3, 0xFFFFFFFFFFFFull, _mm512_permutexvar_epi8(interleave, packed));
  }
}
#pragma GCC diagnostic pop
#else
bool has_vbmi() { return false; }
// Lets the call in execute_unsigned() compile on other processors. With has_vbmi() false,
// prepare_vector_blocks() allocates no blocks, and that call depends on them.
void width_rgb8_vbmi(const unsigned char*, const std::uint32_t*, unsigned long, unsigned char*) {}
#endif

template <class T>
T store_unsigned_fixed(std::int64_t sum) {
  return static_cast<T>(CIP_FixedReal::to_unsigned(sum));
}
template <class T>
T store_signed_fixed(std::int64_t sum) {
  return static_cast<T>(CIP_FixedReal::to_signed(sum));
}
// The cast truncates, so adding 0.5 rounds to nearest for non-negative sums. No clamp is needed:
// the weights are not negative and add up to one, so the blend stays within the range of its four
// samples.
template <class T>
T store_unsigned_double(double x) {
  return static_cast<T>(static_cast<long long>(x + 0.5));
}
// Rounds halves away from zero, as the cast truncates towards zero: 2.5 becomes 3 and -2.5 becomes
// -3. Adding 0.5 to negative sums as well would pull them upwards.
template <class T>
T store_signed_double(double x) {
  return static_cast<T>(static_cast<long long>(x >= 0 ? x + 0.5 : x - 0.5));
}
}  // namespace

// Weights of the four samples around a point that lies t past the second one, with t in [0, 1). At
// t = 0 they are 1/6, 4/6, 1/6 and 0, so even a point exactly on a sample is smoothed by its
// neighbours. At t = 0.5 they are about 0.0208, 0.4792, 0.4792 and 0.0208.
void bspline_weights(double t, double w[4]) {
  const double s = 1.0 - t;
  w[0] = s * s * s / 6.0;
  w[1] = (((1.0 - s) * s + 1.0) * 3.0 * s + 1.0) / 6.0;
  w[2] = ((s * t + 1.0) * 3.0 * t + 1.0) / 6.0;
  w[3] = t * t * t / 6.0;
  // Rounding can leave the sum slightly off one. The remainder goes to the larger middle weight,
  // where it changes the proportions least.
  const double diff = 1.0 - (w[0] + w[1] + w[2] + w[3]);
  if (diff != 0.0) {
    if (w[1] > w[2])
      w[1] += diff;
    else
      w[2] += diff;
  }
}

// Same curve as bspline_weights(), converted to raw fixed-point integers. The conversion can lose
// a little in each weight, so the sum is corrected as integers to exactly CIP_FixedReal::one. The
// 32-bit sums of the 8-bit paths rely on that total for their bound.
void bspline_weights_fixed(double t, std::int64_t w[4]) {
  const double s = 1.0 - t;
  const double d[4] = {s * s * s / 6.0, (((1.0 - s) * s + 1.0) * 3.0 * s + 1.0) / 6.0,
                       ((s * t + 1.0) * 3.0 * t + 1.0) / 6.0, t * t * t / 6.0};
  std::int64_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    w[i] = CIP_FixedReal::from_double(d[i]).raw();
    sum += w[i];
  }
  const std::int64_t diff = CIP_FixedReal::one - sum;
  if (diff != 0) {
    if (w[1] > w[2])
      w[1] += diff;
    else
      w[2] += diff;
  }
}

// ---- height pass ----

template <class T, bool Fixed>
bool CIP_ScaleHeightBSEngine<T, Fixed>::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                                 unsigned long height) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleHeightBSEngine::initiate()", kHBE, 246);
    return false;
  }
  if (!CIP_ScaleHeightEngine::initiate(header, src, dst, height)) return false;
  if (!bs_condition(header, sizeof(T) * 8)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightBSEngine::initiate()", kHBE, 256);
    return false;
  }
  elements_ = static_cast<unsigned long>(header->channels) * header->width;
  position_ = 1.5 + ratio_ / 2;
  ring_ = CIP_RingBufferOutlineCopy::create(manager_, src, header, CIP_KernelAttr(1, 5, 0, 2));
  if (ring_ == nullptr) return false;
  unsigned_data_ = header->data_type() == CIP_DataType::u_integer_id;
  return true;
}

template <class T, bool Fixed>
bool CIP_ScaleHeightBSEngine<T, Fixed>::terminate() {
  // The member is cleared before the ring is destroyed, so a repeated terminate() finds nothing
  // left to release.
  if (ring_ != nullptr) {
    CIP_RingBufferOutlineCopy* r = ring_;
    ring_ = nullptr;
    r->destroy();
  }
  return CIP_ProcessEngine::terminate();
}

// Produces one output line. position_ is the source coordinate plus 2 and moves on by ratio_ per
// line; c is that position rounded, the line the ring has to be centred on. When enlarging,
// several output lines share one c and the ring is reused without reading.
template <class T, bool Fixed>
bool CIP_ScaleHeightBSEngine<T, Fixed>::execute() {
  if (++produced_ > dst_height_) return false;
  const unsigned long c = static_cast<std::uint32_t>(static_cast<unsigned long>(position_ + 0.5));
  // Lines no output needs are passed over until one step is left, and the fill below takes that
  // step. Afterwards next_line_ + 1 equals c. If next_line_ is 2 and c becomes 5, one line is
  // skipped and one filled, leaving next_line_ at 4.
  while (next_line_ + 2 < c) {
    if (!ring_->skip()) return false;
    ++next_line_;
  }
  if (next_line_ + 1 < c) {
    ++next_line_;
    if (!ring_->fill()) return false;
  }
  unsigned char* out = dst_->get();
  if (out == nullptr) return false;
  const unsigned long f = static_cast<std::uint32_t>(static_cast<unsigned long>(position_));
  const unsigned long base = f < c ? 0 : 1;  // ring lines 0..3 or 1..4
  const T* tap[4];
  for (int k = 0; k < 4; ++k) tap[k] = reinterpret_cast<const T*>(ring_->line(base + k));
  const double t = position_ - static_cast<double>(f);
  T* o = reinterpret_cast<T*>(out);
  const unsigned long n = elements_;
  if constexpr (Fixed && std::is_same_v<T, unsigned char>) {
    if (unsigned_data_) {
      // 8-bit samples: the whole sum stays below 2^32 (255 x 2^24 + 2^23)
      std::int64_t w[4];
      bspline_weights_fixed(t, w);
      const std::uint32_t a = static_cast<std::uint32_t>(w[0]), b = static_cast<std::uint32_t>(w[1]),
                          cc = static_cast<std::uint32_t>(w[2]), d = static_cast<std::uint32_t>(w[3]);
      blend_lines_u8(tap[0], tap[1], tap[2], tap[3], o, n, a, b, cc, d);
      position_ += ratio_;
      return dst_->release(line_bytes_);
    }
  }
  // Remaining fixed-point types use 64-bit sums: a 16-bit sample times a 24-bit weight needs about
  // 40 bits.
  if constexpr (Fixed) {
    std::int64_t w[4];
    bspline_weights_fixed(t, w);
    for (unsigned long i = 0; i < n; ++i) {
      const std::int64_t sum = w[0] * tap[0][i] + w[1] * tap[1][i] + w[2] * tap[2][i] + w[3] * tap[3][i];
      o[i] = unsigned_data_ ? store_unsigned_fixed<T>(sum) : store_signed_fixed<T>(sum);
    }
  } else {
    double w[4];
    bspline_weights(t, w);
    for (unsigned long i = 0; i < n; ++i) {
      const double sum = ((tap[0][i] * w[0] + tap[1][i] * w[1]) + tap[2][i] * w[2]) + tap[3][i] * w[3];
      o[i] = unsigned_data_ ? store_unsigned_double<T>(sum) : store_signed_double<T>(sum);
    }
  }
  position_ += ratio_;
  return dst_->release(line_bytes_);
}

// Passes over one output line without computing it. It stops one step short of the centre line and
// leaves the fill to execute(), because the next output line may have the same centre and still
// need it.
template <class T, bool Fixed>
bool CIP_ScaleHeightBSEngine<T, Fixed>::skip() {
  if (++produced_ > dst_height_) return false;
  const unsigned long c = static_cast<std::uint32_t>(static_cast<unsigned long>(position_ + 0.5));
  while (next_line_ + 2 < c) {
    if (!ring_->skip()) return false;
    ++next_line_;
  }
  position_ += ratio_;
  return true;
}

// The member bodies are defined in this source file, so other sources can link only to the
// combinations instantiated here.
template class CIP_ScaleHeightBSEngine<unsigned char, true>;
template class CIP_ScaleHeightBSEngine<unsigned char, false>;
template class CIP_ScaleHeightBSEngine<signed char, true>;
template class CIP_ScaleHeightBSEngine<signed char, false>;
template class CIP_ScaleHeightBSEngine<unsigned short, true>;
template class CIP_ScaleHeightBSEngine<unsigned short, false>;
template class CIP_ScaleHeightBSEngine<short, true>;
template class CIP_ScaleHeightBSEngine<short, false>;

// Returns prev itself when the height already matches, so no engine is added. The run-time flag
// fixed and the header's type and depth select one of the eight instantiations above.
CIP_Engine* CIP_ScaleHeightBS::engine(CIP_Engine* prev, unsigned long height, bool fixed) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightBS::engine()", kHB, 71);
    return nullptr;
  }
  if (h->height == height) return prev;
  // A single line has no neighbours to blend with, so the work goes to CIP_ScaleHeightNN.
  if (h->height == 1) return CIP_ScaleHeightNN(manager_).engine(prev, height);
  // The buffers are taken after the early returns, which hand prev on unchanged.
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
#define CIP_HBS(T)                                                                                               \
  (fixed ? finish(manager_.make<CIP_ScaleHeightBSEngine<T, true>>(manager_), src, dst, h, src, dst, height)     \
         : finish(manager_.make<CIP_ScaleHeightBSEngine<T, false>>(manager_), src, dst, h, src, dst, height))
  if (h->data_type() == CIP_DataType::u_integer_id) {
    if (h->bits == 8) return CIP_HBS(unsigned char);
    if (h->bits == 16) return CIP_HBS(unsigned short);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightBS::engine()", kHB, 105);
  } else if (h->data_type() == CIP_DataType::s_integer_id) {
    if (h->bits == 8) return CIP_HBS(signed char);
    if (h->bits == 16) return CIP_HBS(short);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightBS::engine()", kHB, 123);
  } else {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightBS::engine()", kHB, 128);
  }
#undef CIP_HBS
  // Reached for unsupported types, after the error was reported. The two buffers are already taken
  // by then, so they are still handed to add_engine(), with a null engine.
  return add_engine(nullptr, src, dst);
}

// ---- width pass ----

template <class T, bool Fixed>
bool CIP_ScaleWidthBSEngine<T, Fixed>::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                                unsigned long width) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleWidthBSEngine::initiate()", kWBE, 369);
    return false;
  }
  if (!CIP_ScaleWidthEngine::initiate(header, src, dst, width)) return false;
  if (!bs_condition(header, sizeof(T) * 8)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthBSEngine::initiate()", kWBE, 379);
    return false;
  }
  const unsigned long W = src_width_, D = dst_width_, N = channels_;
  // Bounds both products well below the largest unsigned long, so neither the four extra pixels
  // nor the window bytes can make the allocation sizes wrap round.
  if (W > (~0ul >> 4) / N / sizeof(T) || D > (~0ul >> 4) / (5 * sizeof(Coef))) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthBSEngine::initiate()", kWBE, 379);
    return false;
  }
  // The vector path reads the line a 64-byte window at a time.
  line_buffer_ = static_cast<T*>(manager_.allocate((W + 4) * N * sizeof(T) + kWindowBytes));
  if (line_buffer_ == nullptr) return false;
  coefficients_ = static_cast<Coef*>(manager_.allocate(D * 5 * sizeof(Coef)));
  if (coefficients_ == nullptr) {
    manager_.deallocate(line_buffer_);
    line_buffer_ = nullptr;
    return false;
  }
  const double ratio = static_cast<double>(W) / static_cast<double>(D);
  // The centre of output pixel j lies at (j + 0.5) x ratio - 0.5 in the source; the two padding
  // pixels add 2. Scaling 4 pixels to 2 gives ratio 2 and a first p of 2.5, so f = 2, t = 0.5 and
  // the taps are buffer pixels 1..4, which are source pixels 0 (repeated), 0, 1 and 2.
  double p = 1.5 + ratio / 2;
  for (unsigned long j = 0; j < D; ++j, p += ratio) {
    unsigned long f = static_cast<std::uint32_t>(static_cast<unsigned long>(p));
    const double t = p - static_cast<double>(f);
    // p is built by repeated addition and may drift. The clamps keep the taps f - 1 to f + 2
    // within buffer pixels 0 to W + 3.
    if (f > W + 1) f = W + 1;
    if (f < 1) f = 1;
    const std::uint32_t first = static_cast<std::uint32_t>((f - 1) * N);
    Coef* e = coefficients_ + j * 5;
    if constexpr (Fixed) {
      // The offset is stored in the same 24-bit fixed-point form as the weights, which is why its
      // readers shift it down by 24.
      e[0] = static_cast<std::int64_t>(first) << 24;
      bspline_weights_fixed(t, e + 1);
    } else {
      e[0] = static_cast<double>(first);
      bspline_weights(t, e + 1);
    }
  }
  unsigned_data_ = header->data_type() == CIP_DataType::u_integer_id;
  // Comes last because it reads the finished coefficients and unsigned_data_.
  return prepare_vector_blocks();
}

// Rearranges the coefficient table into the block layout width_rgb8_vbmi() expects. Returning true
// without blocks is a normal outcome: vector_blocks_ is then not set here and the plain code does
// the line.
template <class T, bool Fixed>
bool CIP_ScaleWidthBSEngine<T, Fixed>::prepare_vector_blocks() {
  if constexpr (Fixed && std::is_same_v<T, unsigned char>) {
    const unsigned long D = dst_width_;
    if (!unsigned_data_ || channels_ != 3 || D < kBlockPixels || !has_vbmi()) return true;
    // Whole blocks only: 100 output pixels give 6 blocks, and the last 4 pixels go to the plain
    // code.
    vector_block_count_ = D / kBlockPixels;
    vector_blocks_ =
        static_cast<std::uint32_t*>(manager_.allocate(vector_block_count_ * kBlockWords * sizeof(std::uint32_t)));
    // Undoes the allocations made in initiate() before reporting failure.
    if (vector_blocks_ == nullptr) {
      manager_.deallocate(line_buffer_);
      manager_.deallocate(coefficients_);
      line_buffer_ = nullptr;
      coefficients_ = nullptr;
      vector_block_count_ = 0;
      return false;
    }
    for (unsigned long b = 0; b < vector_block_count_; ++b) {
      std::uint32_t* block = vector_blocks_ + b * kBlockWords;
      const Coef* e = coefficients_ + b * kBlockPixels * 5;
      const std::uint32_t start = static_cast<std::uint32_t>(e[0] >> 24);
      // Offsets grow with the pixel index, so the first and last pixel bound the block. The last
      // may start at most 52 bytes after the first. At ratio 1 the distance is 15 x 3 = 45 and the
      // block fits; at ratio 2 it is 90 and does not. The vector path thus serves enlarging and
      // slight shrinking.
      const std::uint32_t last = static_cast<std::uint32_t>(e[(kBlockPixels - 1) * 5] >> 24);
      // The blue sample of the last pixel's last tap must lie in the window.
      const bool fits = last >= start && last - start + 9 + 2 < kWindowBytes;
      // For a block that does not fit, the zeros are copied and the weights stay unset; word 81
      // keeps both from being used.
      unsigned char taps[kBlockPixels * 4] = {};
      for (unsigned long j = 0; j < kBlockPixels && fits; ++j) {
        const Coef* p = e + j * 5;
        for (int k = 0; k < 4; ++k) {
          taps[j * 4 + k] = static_cast<unsigned char>(static_cast<std::uint32_t>(p[0] >> 24) - start + 3 * k);
          block[16 * (k + 1) + j] = static_cast<std::uint32_t>(p[k + 1]);
        }
      }
      // On x86 the first byte in memory is the lowest of a word, so tap k ends up in bits 8k of
      // word j, where the vector code shifts it out.
      std::memcpy(block, taps, sizeof taps);
      block[80] = start;
      block[81] = fits ? 1 : 0;
    }
  }
  return true;
}

template <class T, bool Fixed>
bool CIP_ScaleWidthBSEngine<T, Fixed>::terminate() {
  // The null tests let this run after an initiate() that stopped half way, and clearing the
  // pointers lets it run twice.
  if (coefficients_ != nullptr) manager_.deallocate(coefficients_);
  if (line_buffer_ != nullptr) manager_.deallocate(line_buffer_);
  if (vector_blocks_ != nullptr) manager_.deallocate(vector_blocks_);
  coefficients_ = nullptr;
  line_buffer_ = nullptr;
  vector_blocks_ = nullptr;
  vector_block_count_ = 0;
  return CIP_ProcessEngine::terminate();
}

template <class T, bool Fixed>
void CIP_ScaleWidthBSEngine<T, Fixed>::execute_unsigned(T* out) {
  const unsigned long N = channels_, D = dst_width_;
  const T* lb = line_buffer_;
  if constexpr (Fixed && std::is_same_v<T, unsigned char>) {
    // 8-bit samples: 32-bit sums, unrolled for 3 and 1 channels
    if (N == 3 || N == 1) {
      // Handles any range of output pixels, so the same code serves both blocks that do not fit
      // and the tail after the last block.
      const auto plain = [&](unsigned long from, unsigned long to) {
        for (unsigned long j = from; j < to; ++j) {
          const Coef* e = coefficients_ + j * 5;
          const std::uint32_t w0 = static_cast<std::uint32_t>(e[1]), w1 = static_cast<std::uint32_t>(e[2]),
                              w2 = static_cast<std::uint32_t>(e[3]), w3 = static_cast<std::uint32_t>(e[4]);
          const T* s = lb + static_cast<std::uint32_t>(e[0] >> 24);
          if (N == 3) {
            T* o = out + j * 3;
            o[0] = static_cast<T>((w0 * s[0] + w1 * s[3] + w2 * s[6] + w3 * s[9] + 0x800000u) >> 24);
            o[1] = static_cast<T>((w0 * s[1] + w1 * s[4] + w2 * s[7] + w3 * s[10] + 0x800000u) >> 24);
            o[2] = static_cast<T>((w0 * s[2] + w1 * s[5] + w2 * s[8] + w3 * s[11] + 0x800000u) >> 24);
          } else {
            out[j] = static_cast<T>((w0 * s[0] + w1 * s[1] + w2 * s[2] + w3 * s[3] + 0x800000u) >> 24);
          }
        }
      };
      unsigned long done = 0;
      if (vector_blocks_ != nullptr) {
        // The vector path does the blocks that fit their window; the plain
        // code the others.
        width_rgb8_vbmi(lb, vector_blocks_, vector_block_count_, out);
        for (unsigned long b = 0; b < vector_block_count_; ++b)
          if (vector_blocks_[b * kBlockWords + 81] == 0) plain(b * kBlockPixels, (b + 1) * kBlockPixels);
        done = vector_block_count_ * kBlockPixels;
      }
      plain(done, D);
      return;
    }
  }
  execute_rule<true>(out);
}

template <class T, bool Fixed>
void CIP_ScaleWidthBSEngine<T, Fixed>::execute_signed(T* out) {
  execute_rule<false>(out);
}

// General form for any channel count. The same channel of the next source pixel lies N samples on,
// so the taps are at c, N + c, 2N + c and 3N + c. Unsigned selects just the rounding of the stored
// value.
template <class T, bool Fixed>
template <bool Unsigned>
void CIP_ScaleWidthBSEngine<T, Fixed>::execute_rule(T* out) {
  const unsigned long N = channels_, D = dst_width_;
  const T* lb = line_buffer_;
  for (unsigned long j = 0; j < D; ++j) {
    const Coef* e = coefficients_ + j * 5;
    unsigned long first;
    if constexpr (Fixed)
      first = static_cast<std::uint32_t>(e[0] >> 24);
    else
      first = static_cast<std::uint32_t>(e[0]);
    const T* s = lb + first;
    for (unsigned long c = 0; c < N; ++c) {
      if constexpr (Fixed) {
        const std::int64_t sum = e[1] * s[c] + e[2] * s[N + c] + e[3] * s[2 * N + c] + e[4] * s[3 * N + c];
        out[j * N + c] = Unsigned ? store_unsigned_fixed<T>(sum) : store_signed_fixed<T>(sum);
      } else {
        const double sum = ((s[c] * e[1] + s[N + c] * e[2]) + s[2 * N + c] * e[3]) + s[3 * N + c] * e[4];
        out[j * N + c] = Unsigned ? store_unsigned_double<T>(sum) : store_signed_double<T>(sum);
      }
    }
  }
}

// Reads one source line behind the left padding, repeats the edge pixels outwards and then scales
// the line.
template <class T, bool Fixed>
bool CIP_ScaleWidthBSEngine<T, Fixed>::execute() {
  const unsigned long N = channels_, W = src_width_;
  T* lb = line_buffer_;
  if (!src_->get(reinterpret_cast<unsigned char*>(lb + 2 * N), nullptr)) return false;
  // With N = 3 and W = 4 the line occupies samples 6..17. The first pixel is copied to 0..5 and
  // the last to 18..23, so taps beyond the edge see the edge colour.
  for (unsigned long c = 0; c < N; ++c) {
    lb[c] = lb[N + c] = lb[2 * N + c];
    lb[(W + 2) * N + c] = lb[(W + 3) * N + c] = lb[(W + 1) * N + c];
  }
  unsigned char* out = dst_->get();
  if (out == nullptr) return false;
  if (unsigned_data_)
    execute_unsigned(reinterpret_cast<T*>(out));
  else
    execute_signed(reinterpret_cast<T*>(out));
  // Both releases run before the results are combined; a && between the calls would skip the
  // second when the first fails.
  const bool a = src_->release();
  const bool b = dst_->release(dst_line_bytes_);
  return a && b;
}

template class CIP_ScaleWidthBSEngine<unsigned char, true>;
template class CIP_ScaleWidthBSEngine<unsigned char, false>;
template class CIP_ScaleWidthBSEngine<signed char, true>;
template class CIP_ScaleWidthBSEngine<signed char, false>;
template class CIP_ScaleWidthBSEngine<unsigned short, true>;
template class CIP_ScaleWidthBSEngine<unsigned short, false>;
template class CIP_ScaleWidthBSEngine<short, true>;
template class CIP_ScaleWidthBSEngine<short, false>;

// Width counterpart of CIP_ScaleHeightBS::engine(), with the same early returns: prev for an
// unchanged width, and CIP_ScaleWidthNN for a source one pixel wide.
CIP_Engine* CIP_ScaleWidthBS::engine(CIP_Engine* prev, unsigned long width, bool fixed) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthBS::engine()", kWB, 71);
    return nullptr;
  }
  if (h->width == width) return prev;
  if (h->width == 1) return CIP_ScaleWidthNN(manager_).engine(prev, width);
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
#define CIP_WBS(T)                                                                                              \
  (fixed ? finish(manager_.make<CIP_ScaleWidthBSEngine<T, true>>(manager_), src, dst, h, src, dst, width)      \
         : finish(manager_.make<CIP_ScaleWidthBSEngine<T, false>>(manager_), src, dst, h, src, dst, width))
  if (h->data_type() == CIP_DataType::u_integer_id) {
    if (h->bits == 8) return CIP_WBS(unsigned char);
    if (h->bits == 16) return CIP_WBS(unsigned short);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthBS::engine()", kWB, 105);
  } else if (h->data_type() == CIP_DataType::s_integer_id) {
    if (h->bits == 8) return CIP_WBS(signed char);
    if (h->bits == 16) return CIP_WBS(short);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthBS::engine()", kWB, 123);
  } else {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthBS::engine()", kWB, 128);
  }
#undef CIP_WBS
  return add_engine(nullptr, src, dst);
}

// ---- the B-spline factories ----

CIP_Engine* CIP_ScaleUsingFixedReal::engine(CIP_Engine* prev, unsigned long width, unsigned long height) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleUsingFixedReal::engine()",
                    "src/core/scale/source/cip_scaleusingfixedreal", 34);
    return nullptr;
  }
  // Depths up to 8 bits use fixed point; 16-bit samples use double.
  return engine(prev, width, height, h->bits < 9);
}

CIP_Engine* CIP_ScaleUsingFixedReal::engine(CIP_Engine* prev, double rx, double ry, bool fixed) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleUsingFixedReal::engine",
                    "src/core/scale/source/cip_scaleusingfixedreal", 57);
    return nullptr;
  }
  unsigned long w = 0, v = 0;
  // Turns the two ratios into a pixel size first; on failure no engine is built.
  if (!ratio_to_size(*h, rx, ry, w, v)) return nullptr;
  return engine(prev, w, v, fixed);
}

CIP_Engine* CIP_ScaleBS::engine(CIP_Engine* prev, unsigned long width, unsigned long height, bool fixed) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleBS::engine()", "src/core/scale/source/cip_scalebs", 46);
    return nullptr;
  }
  // The width pass should see the smaller number of lines. Going from 1000 lines to 500, height
  // goes first and width handles 500; going from 400 to 800, width goes first and handles 400. If
  // the first factory returns null, the second one's null check reports it and returns null too.
  if (h->height > height) {
    CIP_Engine* e = CIP_ScaleHeightBS(manager_).engine(prev, height, fixed);
    return CIP_ScaleWidthBS(manager_).engine(e, width, fixed);
  }
  CIP_Engine* e = CIP_ScaleWidthBS(manager_).engine(prev, width, fixed);
  return CIP_ScaleHeightBS(manager_).engine(e, height, fixed);
}

}  // namespace cip
