// Scaling: nearest neighbour, sub-sampling, whole-factor replication and the
// cubic B-spline kernel.
#pragma once

#include <cstdint>
#include <type_traits>

#include "cip_engine.h"

namespace cip {

// ---- factory base and pass engines ----

class CIP_Scale : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  // The size form is the one a concrete scaler must supply; the integer template below ends in it
  // too.
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height) = 0;
  CIP_Engine* engine(CIP_Engine* prev, double ratio_x, double ratio_y);
  // sizes given as other integer types go to the size form
  template <class W, class H>
    requires std::is_integral_v<W> && std::is_integral_v<H>
  CIP_Engine* engine(CIP_Engine* prev, W width, H height) {
    // Plain int sizes would otherwise be ambiguous, as int converts equally well to unsigned long
    // and to double. After the casts the non-template size form is an exact match and is
    // preferred, so this does not call itself. Sizes must not be negative: the cast would turn -1
    // into the largest unsigned long.
    return engine(prev, static_cast<unsigned long>(width), static_cast<unsigned long>(height));
  }
  // The two sizes come back through the reference parameters, and the result tells whether they
  // may be used.
  bool ratio_to_size(const CIP_Header& header, double ratio_x, double ratio_y, unsigned long& width,
                     unsigned long& height);
};

class CIP_ScaleWidthEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  // Changing the width leaves the number of lines alone, so skipping one output line means
  // skipping exactly one source line.
  bool skip() override { return src_->skip(); }
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long width);

 protected:
  unsigned long src_width_ = 0, dst_width_ = 0, channels_ = 0, src_line_bytes_ = 0, dst_line_bytes_ = 0;
};

class CIP_ScaleHeightEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long height);

 protected:
  unsigned long src_height_ = 0, dst_height_ = 0, line_bytes_ = 0;
  // Position and step are fractional because output lines seldom fall on whole source lines. They
  // are members, as are the counters below, so the place in the image survives from one execute()
  // to the next.
  double position_ = 0, ratio_ = 0;
  unsigned long next_line_ = 0, produced_ = 0;
};

class CIP_ScaleWidthNNEngine : public CIP_ScaleWidthEngine {
 public:
  using CIP_ScaleWidthEngine::CIP_ScaleWidthEngine;
  bool terminate() override;
  bool execute() override;
  using CIP_ScaleWidthEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long width) override;
  bool check_src_condition(const CIP_Header* h) const;

 private:
  std::uint16_t bits_ = 0;
  unsigned long bytes_per_pixel_ = 0;
  // A raw pointer, so the table needs an explicit release.
  unsigned long* table_ = nullptr;
};

class CIP_ScaleHeightNNEngine : public CIP_ScaleHeightEngine {
 public:
  using CIP_ScaleHeightEngine::CIP_ScaleHeightEngine;
  bool execute() override;
  // Output and source lines do not match one to one here, so a skip cannot simply be passed on to
  // the source. Going from 100 lines to 50, one output line covers two source lines; going from
  // 100 to 200, two output lines share one.
  bool skip() override;
  using CIP_ScaleHeightEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long height) override;
  bool check_src_condition(const CIP_Header* h) const;

 private:
  const unsigned char* held_ = nullptr;
};

template <class T>
class CIP_ScaleShrinkNNEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool terminate() override;
  bool execute() override;
  bool skip() override;
  using CIP_ProcessEngine::initiate;
  // Takes both target sizes, so one engine shrinks in both directions and no separate width and
  // height pass is needed.
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long width,
                        unsigned long height);

 private:
  unsigned long* table_ = nullptr;
  std::uint16_t bits_ = 0;
  unsigned long dst_height_ = 0, dst_width_ = 0, channels_ = 0, dst_line_bytes_ = 0;
  double position_ = 0, ratio_ = 0;
  unsigned long next_line_ = 0, produced_ = 0;
};

template <class T>
class CIP_ScaleSSEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool execute() override;
  bool skip() override;
  using CIP_ProcessEngine::initiate;
  // Steps and starting points are given per axis, so columns and lines can be thinned differently.
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long x_step,
                        unsigned long y_step, unsigned long x_start, unsigned long y_start);

 private:
  unsigned long out_height_ = 0, out_width_ = 0, sx_ = 0, sy_ = 0, x0_ = 0, y0_ = 0;
  // Lines read and lines delivered are counted separately because sub-sampling passes over source
  // lines that yield no output.
  unsigned long consumed_ = 0, produced_ = 0, src_height_ = 0;
  std::uint16_t channels_ = 0;
};

class CIP_ScaleHeightIREEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool execute() override;
  using CIP_ProcessEngine::initiate;
  // The factor is a whole number, so no fractional position is kept: with a factor of 3, 100
  // source lines become 300.
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long factor);
  bool check_src_condition(const CIP_Header* h) const;

 private:
  unsigned long factor_ = 0, target_height_ = 0, produced_ = 0, line_bytes_ = 0;
};

class CIP_ScaleWidthIRE1BitEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool terminate() override;
  bool execute() override;
  // Lines are widened one for one, so a skipped output line is one skipped source line.
  bool skip() override { return src_->skip(); }
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long factor);
  bool check_src_condition(const CIP_Header* h) const;

 private:
  unsigned long factor_ = 0, src_width_ = 0, src_line_bytes_ = 0;
  unsigned char* table_ = nullptr;
};

template <class T>
class CIP_ScaleWidthIRE8xNBitsEngine : public CIP_ProcessLineToLineWSEngine {
 public:
  using CIP_ProcessLineToLineWSEngine::CIP_ProcessLineToLineWSEngine;
  // Handles a single line and leaves the loop over lines to the base class, which is why this
  // engine has no execute() of its own. Lines arrive as bytes although the samples are of type T.
  bool process(const unsigned char* src_line, unsigned char* dst_line) override;
  using CIP_ProcessLineToLineWSEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long factor);

 private:
  unsigned long factor_ = 0, src_width_ = 0, channels_ = 0;
};

class CIP_ScaleHeightIRE : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long factor);
};
class CIP_ScaleWidthIRE : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  // Has the same signature as the 1Bit and 8xNBits creators below, so a call looks the same for
  // all three.
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long factor);
};
class CIP_ScaleWidthIRE1Bit : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long factor);
};
class CIP_ScaleWidthIRE8xNBits : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long factor);
};
class CIP_ScaleSS : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  // Makes the creator itself, not an engine; engine() has to be called on the result, which is
  // null when memory is refused.
  static CIP_ScaleSS* create(CIP_Manager& m) { return m.make<CIP_ScaleSS>(m); }
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long x_step, unsigned long y_step, unsigned long x_start,
                             unsigned long y_start);
};
class CIP_ScaleShrinkNN : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height);
};
class CIP_ScaleWidthNN : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long width);
};
class CIP_ScaleHeightNN : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long height);
};
class CIP_ScaleNN : public CIP_Scale {
 public:
  using CIP_Scale::CIP_Scale;
  static CIP_ScaleNN* create(CIP_Manager& m) { return m.make<CIP_ScaleNN>(m); }
  using CIP_Scale::engine;
  // Without the using-declaration above, this override would hide the ratio form and the integer
  // template of CIP_Scale.
  CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height) override;
};

// ---- run-length scaling ----

class CIP_NQRLEBuffer;

// Holds what height scaling of run lists needs whatever the method: the input, the step and the
// line counters. It declares no execute(), which is left to the class that picks the method.
class CIP_ScaleHeightNQRLEEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool terminate() override;
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long height);
  bool check_src_condition(const CIP_Header* h) const;

 protected:
  unsigned long next_line_ = 0, out_line_ = 0;
  double ratio_ = 0, position_ = 0;
  unsigned long out_height_ = 0;
  // The buffer reads the whole image and gives access by line number, so a line can be repeated or
  // passed over without going back to the source.
  CIP_NQRLEBuffer* input_ = nullptr;
};

class CIP_ScaleHeightNNNQRLEEngine : public CIP_ScaleHeightNQRLEEngine {
 public:
  using CIP_ScaleHeightNQRLEEngine::CIP_ScaleHeightNQRLEEngine;
  bool execute() override;
  using CIP_ScaleHeightNQRLEEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long height) override;
};

class CIP_ScaleWidthNQRLEEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool terminate() override;
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long width);
  bool check_src_condition(const CIP_Header* h) const;

 protected:
  double ratio_ = 0;
  // The number of lines stays the same when the width changes, so one counter serves both input
  // and output.
  unsigned long line_ = 0, line_count_ = 0;
  CIP_NQRLEBuffer* input_ = nullptr;
};

class CIP_ScaleWidthNNNQRLEEngine : public CIP_ScaleWidthNQRLEEngine {
 public:
  using CIP_ScaleWidthNQRLEEngine::CIP_ScaleWidthNQRLEEngine;
  // The sole addition to the base class, whose initiate() and terminate() are used unchanged.
  bool execute() override;
};

class CIP_ScaleHeightNNNQRLE : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long height);
};
class CIP_ScaleWidthNNNQRLE : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long width);
};
class CIP_ScaleNNNQRLE : public CIP_Scale {
 public:
  using CIP_Scale::CIP_Scale;
  using CIP_Scale::engine;
  // Both sizes are given at once, while the two run-length creators above handle one direction
  // each.
  CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height) override;
};

// ---- B-spline kernel ----

class CIP_KernelAttr {
 public:
  // The defaults describe a kernel of a single pixel with its origin on that pixel, which needs no
  // neighbours.
  CIP_KernelAttr(unsigned long w = 1, unsigned long h = 1, unsigned long ox = 0, unsigned long oy = 0)
      : width(w), height(h), origin_x(ox), origin_y(oy) {}
  virtual ~CIP_KernelAttr() = default;
  unsigned long width, height, origin_x, origin_y;
};

template <class I, int Frac>
class CIP_FixedRealImpl {
 public:
  static constexpr I one = I(1) << Frac;
  static constexpr I half = I(1) << (Frac - 1);
  constexpr CIP_FixedRealImpl() = default;
  // Takes n as it is, without scaling; a plain 1 passed here means the smallest fraction, not one.
  static CIP_FixedRealImpl from_raw(I n) {
    CIP_FixedRealImpl r;
    r.n_ = n;
    return r;
  }
  static CIP_FixedRealImpl from_double(double d) {
    const double unit = static_cast<double>(one);
    // Half of the smallest step. Moving d away from zero by this much before the truncating cast
    // rounds to the nearest step, and halves go away from zero. With Frac = 2 the unit is 4 and e
    // is 0.125, so 0.7 becomes 0.825 * 4 = 3.3, stored as 3, which is 0.75. Zero takes the second
    // branch and gives -0.5, which truncates to 0.
    const double e = 1.0 / (2.0 * unit);
    return from_raw(static_cast<I>(d > 0 ? (d + e) * unit : (d - e) * unit));
  }
  I raw() const { return n_; }
  CIP_FixedRealImpl operator+(CIP_FixedRealImpl o) const { return from_raw(n_ + o.n_); }
  // Multiplying by a plain integer sample keeps the same number of fraction bits, so products can
  // be added up as they are and rounded once at the end with to_unsigned() or to_signed().
  // Rounding each product instead would add up the errors.
  I times(I sample) const { return n_ * sample; }
  // Adding half before the shift rounds to nearest: 2.5 is 41943040 with 24 fraction bits, plus
  // 8388608 makes 50331648, which shifts down to 3. The sum must not be negative, because it is
  // made unsigned before the shift and would become a huge value.
  static std::uint64_t to_unsigned(I n) { return static_cast<std::uint64_t>(n + half) >> Frac; }
  // Rounds positive and negative values alike, with halves going away from zero. A right shift of
  // a negative number rounds downwards, so the negative case shifts the magnitude and restores the
  // sign: -2.5 gives 50331648 >> 24 = 3 and so -3, where n + half shifted directly would give -2.
  static std::int64_t to_signed(I n) {
    if (n == 0) return 0;
    if (n > 0) return static_cast<std::int64_t>((n + half) >> Frac);
    return -static_cast<std::int64_t>((half - n) >> Frac);
  }

 private:
  I n_ = 0;
};
using CIP_FixedReal = CIP_FixedRealImpl<std::int64_t, 24>;

// The four cubic B-spline weights for fraction t, normalised to sum to one.
void bspline_weights(double t, double w[4]);
// The sum of the weights matters because it scales flat areas. At t = 0 the cubic B-spline weights
// are 1/6, 4/6, 1/6 and 0; rounded one by one to 24 fraction bits they are 2796203, 11184811,
// 2796203 and 0, together 16777217, one step more than 1.0. Rounding alone therefore does not
// guarantee an exact sum.
void bspline_weights_fixed(double t, std::int64_t w[4]);

// ---- line ring buffers ----

class CIP_RingBuffer : public CIP_Object {
 public:
  explicit CIP_RingBuffer(CIP_Manager& m) : CIP_Object(m) {}
  bool terminate() override;
  // Left to the derived classes, which differ in how they supply pixels beyond the image border;
  // reading and storing lines is shared here.
  virtual bool fill() = 0;
  virtual bool skip();
  virtual bool synchronize();
  virtual bool initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel);
  // Goes through an array of row pointers, so rows can change places without moving pixels. k is
  // not checked and must be below the number of kernel lines.
  unsigned char* line(unsigned long k) const { return lines_[k]; }
  long long left_bytes() const { return left_bytes_; }
  unsigned long position() const { return position_; }

 protected:
  bool read_line(unsigned long k);
  bool skip_source();
  unsigned char** lines_ = nullptr;
  unsigned long consumed_ = 0;
  bool primed_ = false;
  unsigned long pending_ = 0, position_ = 0;
  // Signed, unlike the line counters, so a difference of byte offsets can go below zero without
  // wrapping.
  long long left_bytes_ = 0, last_pixel_ = 0, line_bytes_ = 0;
  unsigned long kernel_lines_ = 0, origin_line_ = 0;
  CIP_SrcBuffer* source_ = nullptr;
  unsigned char* storage_ = nullptr;
  unsigned long image_width_ = 0, image_height_ = 0;
  std::uint16_t pixel_bytes_ = 0;
  // Held by value, so the kernel passed to initiate() need not outlive that call.
  CIP_KernelAttr kernel_;
};

class CIP_RingBufferOutlineCopy : public CIP_RingBuffer {
 public:
  using CIP_RingBuffer::CIP_RingBuffer;
  static CIP_RingBufferOutlineCopy* create(CIP_Manager& m, CIP_SrcBuffer* src, const CIP_Header* header,
                                           const CIP_KernelAttr& kernel);
  // This class has no initiate() of its own and relies on the one in CIP_RingBuffer.
  bool fill() override;

 private:
  void extend(unsigned long k);
};

class CIP_RingBufferConstantFill : public CIP_RingBuffer {
 public:
  explicit CIP_RingBufferConstantFill(CIP_Manager& m) : CIP_RingBuffer(m), fill_pixel_(m) {}
  template <class V>
  static CIP_RingBufferConstantFill* create(CIP_Manager& m, CIP_SrcBuffer* src, const CIP_Header* header,
                                            const CIP_KernelAttr& kernel, const CIP_Vector<V>& values) {
    // The element type V picks the matching initiate() overload, so values has to hold unsigned
    // int, int, float or double. Null comes back when initiate() refuses, and the half-made buffer
    // is already destroyed by then.
    return CIP_ObjectCreator<CIP_RingBufferConstantFill>::create(m, src, header, kernel, values);
  }
  bool fill() override;
  using CIP_RingBuffer::initiate;
  virtual bool initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                        const CIP_Vector<unsigned int>& values);
  virtual bool initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                        const CIP_Vector<int>& values);
  virtual bool initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                        const CIP_Vector<float>& values);
  virtual bool initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                        const CIP_Vector<double>& values);

 private:
  void paint(unsigned long k);
  // Takes a sample as an address and a byte count, so values of different types can go into the
  // same byte vector.
  bool push_sample(const void* p, unsigned n);
  CIP_Vector<unsigned char> fill_pixel_;
  std::uint16_t channels_ = 0;
};

// ---- B-spline engines ----

template <class T, bool Fixed>
class CIP_ScaleHeightBSEngine : public CIP_ScaleHeightEngine {
 public:
  using CIP_ScaleHeightEngine::CIP_ScaleHeightEngine;
  bool terminate() override;
  bool execute() override;
  // Needed for the same reason as in the nearest-neighbour height engine: one output line does not
  // stand for one source line.
  bool skip() override;
  using CIP_ScaleHeightEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long height) override;

 private:
  CIP_RingBufferOutlineCopy* ring_ = nullptr;
  unsigned long elements_ = 0;
  // Signedness is known at run time, whereas the sample type T and the kind of arithmetic are
  // fixed by the template.
  bool unsigned_data_ = false;
};

// Has no skip() of its own: the inherited one, which passes the call to the source, still holds
// because lines map one to one.
template <class T, bool Fixed>
class CIP_ScaleWidthBSEngine : public CIP_ScaleWidthEngine {
 public:
  using CIP_ScaleWidthEngine::CIP_ScaleWidthEngine;
  bool terminate() override;
  bool execute() override;
  using CIP_ScaleWidthEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, unsigned long width) override;

 private:
  using Coef = std::conditional_t<Fixed, std::int64_t, double>;
  // The unsigned and signed variants exist because a negative sum must be rounded differently from
  // a positive one.
  void execute_unsigned(T* out);
  void execute_signed(T* out);
  // Signedness is a template parameter here, so it need not be tested for every sample.
  template <bool Unsigned>
  void execute_rule(T* out);
  // Makes the vector form of the coefficients for 8-bit RGB lines, blocks of
  // 16 output pixels (left null when the processor or the format has no
  // vector path): false when its memory cannot be had.
  bool prepare_vector_blocks();
  T* line_buffer_ = nullptr;
  Coef* coefficients_ = nullptr;
  // Null selects the ordinary path, so a null pointer here is not by itself a failure; the result
  // of prepare_vector_blocks() tells the two apart.
  std::uint32_t* vector_blocks_ = nullptr;
  // Counted in blocks of 16 output pixels, not in pixels: 100 pixels hold 6 whole blocks, with 4
  // pixels left over.
  unsigned long vector_block_count_ = 0;
  bool unsigned_data_ = false;
};

class CIP_ScaleHeightBS : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  // The flag is the run-time counterpart of the engines' Fixed parameter: true for integer
  // weights, false for double.
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long height, bool fixed);
};
class CIP_ScaleWidthBS : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long width, bool fixed);
};
class CIP_ScaleUsingFixedReal : public CIP_Scale {
 public:
  using CIP_Scale::CIP_Scale;
  // Implements the form without a flag, so concrete classes have just the four-argument form to
  // supply. Declaring engine() here hides the other CIP_Scale forms, so ratios are passed together
  // with the flag or through a CIP_Scale reference.
  CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height) override;
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height, bool fixed) = 0;
  // Differs from the size form by argument type alone. Sizes must be passed as unsigned long when
  // the flag is given, since plain int would fit both forms equally well and not compile.
  CIP_Engine* engine(CIP_Engine* prev, double ratio_x, double ratio_y, bool fixed);
};
class CIP_ScaleBS : public CIP_ScaleUsingFixedReal {
 public:
  using CIP_ScaleUsingFixedReal::CIP_ScaleUsingFixedReal;
  static CIP_ScaleBS* create(CIP_Manager& m) { return m.make<CIP_ScaleBS>(m); }
  using CIP_ScaleUsingFixedReal::engine;
  // The inherited three-argument size form stays visible through the using-declaration above.
  CIP_Engine* engine(CIP_Engine* prev, unsigned long width, unsigned long height, bool fixed) override;
};

}  // namespace cip
