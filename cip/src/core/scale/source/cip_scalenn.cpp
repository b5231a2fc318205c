/*
 * Scales uncompressed images to a new size by nearest neighbour: pixels and lines are picked from
 * the source, not blended. CIP_ScaleNN::engine compares old and new sizes and builds either one
 * engine that shrinks both ways or a width pass and a height pass chained through src and dst
 * buffers; run-length coded input goes to its own factory. After initiate, an execute call yields
 * one output line. Columns come from a table computed once in initiate, while lines come from a
 * running position that execute and skip both advance, so the two may be mixed.
 */
#include <cfloat>
#include <cmath>
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_scale.h"

namespace cip {

namespace {
const char* const kScale = "src/core/scale/source/cip_scale";

// A null header counts as unsupported, so callers need no check of their own. One-bit data must
// have a single channel because pick_bits treats one bit as one pixel; 8- and 16-bit data has no
// channel limit here.
bool nn_condition(const CIP_Header* h) {
  if (h == nullptr || !h->is_raw()) return false;
  if (h->data_type() != CIP_DataType::u_integer_id && h->data_type() != CIP_DataType::s_integer_id) return false;
  return (h->bits == 1 && h->channels == 1) || h->bits == 8 || h->bits == 16;
}

// Source index table by the nearest-neighbour rule: position r/2, then + r each step.
bool fill_table(CIP_Manager& m, unsigned long*& table, unsigned long src, unsigned long dst, unsigned long scale) {
  // Keeps the byte count in the allocation below from wrapping round.
  if (dst > ~0ul / sizeof(unsigned long)) return false;
  table = static_cast<unsigned long*>(m.allocate(dst * sizeof(unsigned long)));
  if (table == nullptr) return false;
  const double r = static_cast<double>(src) / static_cast<double>(dst);
  // Starting at r/2 samples near the middle of the source span that an output pixel covers. With
  // src 5 and dst 3, r is 1.667 and p runs 0.833, 2.5, 4.167, giving indexes 0, 2 and 4.
  double p = r / 2;
  for (unsigned long i = 0; i < dst; ++i, p += r) {
    unsigned long idx = static_cast<std::uint32_t>(static_cast<unsigned long>(p));
    // p grows by repeated addition, so rounding errors can add up; the clamp keeps late entries
    // inside the source line.
    if (idx >= src) idx = src - 1;
    // The scale converts a pixel index to the unit the caller steps in: bytes for the width
    // engine, samples of T for the shrink engine, and bit numbers when it is 1 for one-bit data.
    table[i] = idx * scale;
  }
  return true;
}

// n is the pixel size in bytes. Sizes up to 4 are copied directly; a 16-bit pixel with three
// channels has 6 bytes and takes the default case.
inline void copy_pixel(unsigned char* d, const unsigned char* s, unsigned long n) {
  switch (n) {
    case 1: d[0] = s[0]; break;
    case 2: d[0] = s[0]; d[1] = s[1]; break;
    case 3: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; break;
    case 4: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3]; break;
    default: std::memcpy(d, s, n);
  }
}

void pick_bits(unsigned char* d, const unsigned char* s, const unsigned long* table, unsigned long width) {
  // Clearing first means the loop only has to set ones, and it leaves the padding at zero: with
  // width 10, the low six bits of the second byte.
  std::memset(d, 0, (width + 7) / 8);
  for (unsigned long i = 0; i < width; ++i) {
    const unsigned long t = table[i];
    // Pixels are packed from the high bit down, so t = 10 reads byte 1 with mask 0x80 >> 2 = 0x20.
    if (s[t / 8] & (0x80u >> (t % 8))) d[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
  }
}
}  // namespace

// ---- CIP_Scale ----

bool CIP_Scale::ratio_to_size(const CIP_Header& h, double rx, double ry, unsigned long& width, unsigned long& height) {
  // The negated comparison also refuses NaN, which would slip through a test for rx <= 0.
  if (!(rx > 0) || !(ry > 0)) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Scale::ratio_to_size()", kScale, 64);
    return false;
  }
  // Rounds to nearest, with a little extra for products that fall just short of a half. 50 * 0.29
  // comes out as 14.499999999999998, and the surplus still lifts it to 15 where a plain 0.5 would
  // give 14.
  const double w = static_cast<double>(h.width) * rx + 0.5000000000001;
  const double v = static_cast<double>(h.height) * ry + 0.5000000000001;
  if (!(w < 18446744073709551615.0) || !(v < 18446744073709551615.0)) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Scale::ratio_to_size()", kScale, 64);
    return false;
  }
  width = static_cast<unsigned long>(w);
  height = static_cast<unsigned long>(v);
  // A strong reduction may round to nothing, for example 100 * 0.001 + 0.5 = 0.6, so at least one
  // pixel is kept.
  if (width == 0) width = 1;
  if (height == 0) height = 1;
  return true;
}

CIP_Engine* CIP_Scale::engine(CIP_Engine* prev, double rx, double ry) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Scale::engine", kScale, 37);
    return nullptr;
  }
  unsigned long w = 0, v = 0;
  if (!ratio_to_size(*h, rx, ry, w, v)) return nullptr;
  // From here on only whole sizes count; the ratios are not passed on, and later stages work out
  // their own from the rounded sizes.
  return engine(prev, w, v);
}

bool CIP_ScaleWidthEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                    unsigned long width) {
  // Has to come first: the code below uses src_, dst_ and out_header_, which this method does not
  // set up itself.
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (width == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthEngine::initiate()",
                    "src/core/scale/source/cip_scalewidthengine", 56);
    return false;
  }
  out_header_.width = width;
  src_width_ = header->width;
  dst_width_ = width;
  channels_ = header->channels;
  src_line_bytes_ = header->line_bytes();
  // Taken after the new width is stored in out_header_, otherwise it would still be the old line
  // length.
  dst_line_bytes_ = out_header_.line_bytes();
  if (src_line_bytes_ == 0 || dst_line_bytes_ == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthEngine::initiate()",
                    "src/core/scale/source/cip_scalewidthengine", 56);
    return false;
  }
  // Both sides are told their block size even if the first call fails; the results are combined
  // afterwards.
  const bool a = src_->block_bytes(src_line_bytes_);
  const bool b = dst_->block_bytes(dst_line_bytes_);
  return a && b;
}

bool CIP_ScaleHeightEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                     unsigned long height) {
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (height == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightEngine::initiate()",
                    "src/core/scale/source/cip_scaleheightengine", 58);
    return false;
  }
  out_header_.height = height;
  src_height_ = header->height;
  dst_height_ = height;
  line_bytes_ = header->line_bytes();
  // Source lines per output line: above 1 when shrinking, below 1 when enlarging.
  ratio_ = static_cast<double>(src_height_) / static_cast<double>(height);
  // The height pass leaves the line layout alone, so one length serves both buffers.
  if (line_bytes_ == 0 || !src_->block_bytes(line_bytes_)) return false;
  return dst_->block_bytes(line_bytes_);
}

// ---- width pass ----

bool CIP_ScaleWidthNNEngine::check_src_condition(const CIP_Header* h) const { return nn_condition(h); }

bool CIP_ScaleWidthNNEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                      unsigned long width) {
  const char* f = "src/core/scale/source/cip_scalewidthnnengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleWidthNNEngine::initiate()", f, 138);
    return false;
  }
  // The base call fills in channels_, src_width_ and dst_width_, which the table setup below
  // depends on.
  if (!CIP_ScaleWidthEngine::initiate(header, src, dst, width)) return false;
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthNNEngine::initiate()", f, 147);
    return false;
  }
  bits_ = header->bits;
  // Rounded up to whole bytes: three 16-bit channels give (48 + 7) / 8 = 6. For one-bit data the
  // value is not used, as execute goes through pick_bits.
  bytes_per_pixel_ = (static_cast<unsigned long>(bits_) * channels_ + 7) / 8;
  return fill_table(manager_, table_, src_width_, dst_width_, bits_ == 1 ? 1 : bytes_per_pixel_);
}

bool CIP_ScaleWidthNNEngine::execute() {
  const unsigned char* s = src_->get();
  if (s == nullptr) return false;
  unsigned char* d = dst_->get();
  if (d == nullptr) {
    // The source line is already held at this point and must be given back before leaving.
    src_->release();
    return false;
  }
  if (bits_ == 1) {
    pick_bits(d, s, table_, dst_width_);
  } else {
    const unsigned long n = bytes_per_pixel_;
    for (unsigned long i = 0; i < dst_width_; ++i) copy_pixel(d + i * n, s + table_[i], n);
  }
  // Both buffers are released whatever the first call returns, so neither line stays held.
  const bool a = src_->release();
  const bool b = dst_->release(dst_line_bytes_);
  return a && b;
}

// Clearing table_ after freeing it makes a repeated call harmless, and the null test covers an
// initiate that failed before the table existed.
bool CIP_ScaleWidthNNEngine::terminate() {
  if (table_ != nullptr) manager_.deallocate(table_);
  table_ = nullptr;
  return CIP_ProcessEngine::terminate();
}

// ---- height pass ----

bool CIP_ScaleHeightNNEngine::check_src_condition(const CIP_Header* h) const { return nn_condition(h); }

bool CIP_ScaleHeightNNEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                       unsigned long height) {
  const char* f = "src/core/scale/source/cip_scaleheightnnengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleHeightNNEngine::initiate()", f, 156);
    return false;
  }
  if (!CIP_ScaleHeightEngine::initiate(header, src, dst, height)) return false;
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightNNEngine::initiate()", f, 165);
    return false;
  }
  // Same half-step start as the column table, so lines and columns follow one rule.
  position_ = ratio_ * 0.5;
  return true;
}

bool CIP_ScaleHeightNNEngine::execute() {
  // Ends the image: calls beyond dst_height_ fail before a buffer is touched. skip counts against
  // the same limit.
  if (++produced_ > dst_height_) return false;
  unsigned char* d = dst_->get();
  if (d == nullptr) return false;
  const unsigned long i = static_cast<unsigned long>(position_);
  bool ok;
  if (src_height_ > dst_height_) {
    while (next_line_ < i) {
      if (!src_->skip()) {
        // On failure the output block is handed back with zero bytes.
        dst_->release(0);
        return false;
      }
      ++next_line_;
    }
    const bool a = src_->get(d, nullptr);
    const bool b = a && src_->release();
    ok = a && b;
    ++next_line_;
  } else {
    // The source line the next output line will need; comparing it with i shows whether the
    // current line is still wanted.
    const unsigned long i2 = static_cast<unsigned long>(position_ + ratio_);
    // Line i was fetched by an earlier call, so the copy comes from held_ with no new read.
    if (next_line_ > i) {
      if (held_ != nullptr) std::memcpy(d, held_, line_bytes_);
      // The next output line moves on, so the held line is released now. In the 3 to 8 case this
      // happens at position 0.9375, since 0.9375 + 0.375 passes 1.
      if (next_line_ <= i2) {
        ok = src_->release();
        held_ = nullptr;
      } else {
        ok = held_ != nullptr;
      }
    } else if (next_line_ + 1 > i2) {
      // The next output line needs this one again, so it stays held and is not released here.
      held_ = src_->get();
      if (held_ == nullptr) {
        dst_->release(0);
        return false;
      }
      std::memcpy(d, held_, line_bytes_);
      ++next_line_;
      ok = true;
    } else {
      if (!src_->get(d, nullptr)) {
        dst_->release(0);
        return false;
      }
      ok = src_->release();
      ++next_line_;
    }
  }
  const bool r = dst_->release(line_bytes_);
  position_ += ratio_;
  return ok && r;
}

// Must move produced_, next_line_, held_ and position_ exactly as execute does, or a later execute
// would pick the wrong line.
bool CIP_ScaleHeightNNEngine::skip() {
  if (++produced_ > dst_height_) return false;
  const unsigned long i = static_cast<unsigned long>(position_);
  bool ok = true;
  if (src_height_ > dst_height_) {
    // Runs up to and including line i, unlike the loop in execute, because the chosen line is
    // passed over as well.
    while (next_line_ <= i) {
      if (!src_->skip()) return false;
      ++next_line_;
    }
  } else {
    const unsigned long i2 = static_cast<unsigned long>(position_ + ratio_);
    if (next_line_ > i) {
      if (next_line_ <= i2) {
        ok = src_->release();
        held_ = nullptr;
      }
    } else if (next_line_ + 1 > i2) {
      // Fetched although nothing is written now, because a following execute may have to copy from
      // it.
      held_ = src_->get();
      if (held_ == nullptr) return false;
      ++next_line_;
    } else {
      if (!src_->skip()) return false;
      ++next_line_;
    }
  }
  position_ += ratio_;
  return ok;
}

// ---- shrinking in both directions ----

template <class T>
bool CIP_ScaleShrinkNNEngine<T>::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                          unsigned long width, unsigned long height) {
  const char* f = "src/core/scale/source/cip_scaleshrinknnengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleShrinkNNEngine::initiate()", f, 307);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (!nn_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleShrinkNNEngine::initiate()", f, 317);
    return false;
  }
  if (width == 0 || height == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleShrinkNNEngine::initiate()", f, 324);
    return false;
  }
  out_header_.width = width;
  out_header_.height = height;
  dst_height_ = height;
  dst_width_ = width;
  channels_ = header->channels;
  ratio_ = static_cast<double>(header->height) / static_cast<double>(height);
  position_ = ratio_ * 0.5;
  bits_ = header->bits;
  // Offsets are in samples, not bytes, because execute indexes a T pointer. Pixel 4 of a
  // three-channel line becomes offset 12 whether T has one byte or two.
  if (!fill_table(manager_, table_, header->width, width, bits_ == 1 ? 1 : channels_)) return false;
  dst_line_bytes_ = out_header_.line_bytes();
  const bool a = src_->block_bytes(header->line_bytes());
  const bool b = dst_->block_bytes(dst_line_bytes_);
  return a && b;
}

template <class T>
bool CIP_ScaleShrinkNNEngine<T>::execute() {
  if (++produced_ > dst_height_) return false;
  unsigned char* d = dst_->get();
  if (d == nullptr) return false;
  const unsigned long i = static_cast<unsigned long>(position_);
  while (next_line_ < i) {
    if (!src_->skip()) {
      dst_->release(0);
      return false;
    }
    ++next_line_;
  }
  const unsigned char* s = src_->get();
  if (s == nullptr) {
    dst_->release(0);
    return false;
  }
  if (bits_ == 1) {
    pick_bits(d, s, table_, dst_width_);
  } else {
    // T has to match the sample size in bits_; CIP_ScaleShrinkNN::engine picks the instantiation
    // accordingly.
    const T* st = reinterpret_cast<const T*>(s);
    T* dt = reinterpret_cast<T*>(d);
    const unsigned long ch = channels_;
    if (ch == 3) {
      for (unsigned long j = 0; j < dst_width_; ++j, dt += 3) {
        const T* p = st + table_[j];
        dt[0] = p[0];
        dt[1] = p[1];
        dt[2] = p[2];
      }
    } else if (ch == 1) {
      for (unsigned long j = 0; j < dst_width_; ++j) dt[j] = st[table_[j]];
    } else {
      for (unsigned long j = 0; j < dst_width_; ++j, dt += ch)
        for (unsigned long c = 0; c < ch; ++c) dt[c] = st[table_[j] + c];
    }
  }
  bool ok = src_->release();
  ++next_line_;
  // The release stands before && so that it runs even when releasing the source failed.
  ok = dst_->release(dst_line_bytes_) && ok;
  position_ += ratio_;
  return ok;
}

template <class T>
bool CIP_ScaleShrinkNNEngine<T>::skip() {
  if (++produced_ > dst_height_) return false;
  const unsigned long i = static_cast<unsigned long>(position_);
  // Also consumes line i, leaving next_line_ where an execute call would have left it.
  while (next_line_ <= i) {
    if (!src_->skip()) return false;
    ++next_line_;
  }
  position_ += ratio_;
  return true;
}

template <class T>
bool CIP_ScaleShrinkNNEngine<T>::terminate() {
  if (table_ != nullptr) manager_.deallocate(table_);
  table_ = nullptr;
  return CIP_ProcessEngine::terminate();
}

// The template bodies are in a source file, so these instantiations let other source files link
// against them.
template class CIP_ScaleShrinkNNEngine<unsigned char>;
template class CIP_ScaleShrinkNNEngine<signed char>;
template class CIP_ScaleShrinkNNEngine<unsigned short>;
template class CIP_ScaleShrinkNNEngine<short>;

CIP_Engine* CIP_ScaleShrinkNN::engine(CIP_Engine* prev, unsigned long width, unsigned long height) {
  const char* f = "src/core/scale/source/cip_scaleshrinknn";
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleShrinkNN::engine()", f, 61);
    return nullptr;
  }
  // Nothing to scale, so the chain is returned without an extra engine.
  if (h->width == width && h->height == height) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  if (h->data_type() == CIP_DataType::u_integer_id) {
    // One-bit data shares the unsigned char engine, which handles it through pick_bits. It is
    // accepted as unsigned only; the signed branch below has no one-bit case.
    if (h->bits == 8 || h->bits == 1)
      return finish(manager_.make<CIP_ScaleShrinkNNEngine<unsigned char>>(manager_), src, dst, h, src, dst, width,
                    height);
    if (h->bits == 16)
      return finish(manager_.make<CIP_ScaleShrinkNNEngine<unsigned short>>(manager_), src, dst, h, src, dst, width,
                    height);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleShrinkNN::engine()", f, 86);
  } else if (h->data_type() == CIP_DataType::s_integer_id) {
    if (h->bits == 8)
      return finish(manager_.make<CIP_ScaleShrinkNNEngine<signed char>>(manager_), src, dst, h, src, dst, width,
                    height);
    if (h->bits == 16)
      return finish(manager_.make<CIP_ScaleShrinkNNEngine<short>>(manager_), src, dst, h, src, dst, width, height);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleShrinkNN::engine()", f, 98);
  } else {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleShrinkNN::engine()", f, 103);
  }
  // Reached after an unsupported type was reported. Both buffers have been obtained by then, so
  // they are passed on with a null engine instead of being dropped.
  return add_engine(nullptr, src, dst);
}

// ---- pass factories and the dispatcher ----

CIP_Engine* CIP_ScaleWidthNN::engine(CIP_Engine* prev, unsigned long width) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthNN::engine()", "src/core/scale/source/cip_scalewidthnn",
                    53);
    return nullptr;
  }
  if (width == h->width) return prev;
  // Whole-number enlargement, such as 300 to 900 with factor 3, goes to a separate engine that is
  // given the factor and needs no index table from here.
  if (width % h->width == 0) return CIP_ScaleWidthIRE(manager_).engine(prev, width / h->width);
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  // The arguments after the first three are the ones initiate takes, which is why src and dst
  // appear twice.
  return finish(manager_.make<CIP_ScaleWidthNNEngine>(manager_), src, dst, h, src, dst, width);
}

CIP_Engine* CIP_ScaleHeightNN::engine(CIP_Engine* prev, unsigned long height) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightNN::engine()",
                    "src/core/scale/source/cip_scaleheightnn", 53);
    return nullptr;
  }
  if (height == h->height) return prev;
  if (height % h->height == 0) return CIP_ScaleHeightIRE(manager_).engine(prev, height / h->height);
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  return finish(manager_.make<CIP_ScaleHeightNNEngine>(manager_), src, dst, h, src, dst, height);
}

CIP_Engine* CIP_ScaleNN::engine(CIP_Engine* prev, unsigned long width, unsigned long height) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleNN::engine()", "src/core/scale/source/cip_scalenn", 48);
    return nullptr;
  }
  if (h->encode_type() == CIP_EncodeType::nq_rle()) return CIP_ScaleNNNQRLE(manager_).engine(prev, width, height);
  if (h->height > height && h->width > width) {
    // Avoids dividing by zero below; the initiate of the shrink engine refuses a zero size.
    if (width == 0 || height == 0) return CIP_ScaleShrinkNN(manager_).engine(prev, width, height);
    const double rx = static_cast<double>(h->width) / static_cast<double>(width);
    const double ry = static_cast<double>(h->height) / static_cast<double>(height);
    const unsigned long ix = static_cast<std::uint32_t>(static_cast<unsigned long>(rx + 0.5));
    const unsigned long iy = static_cast<std::uint32_t>(static_cast<unsigned long>(ry + 0.5));
    // Both ratios must be whole numbers to within DBL_EPSILON. Going from 600x400 to 200x100 gives
    // 3 and 4 with halves 1 and 2, the same first column and line that r/2 yields. One-bit images
    // stay with the shrink engine.
    if (std::fabs(rx - static_cast<double>(ix)) <= DBL_EPSILON &&
        std::fabs(ry - static_cast<double>(iy)) <= DBL_EPSILON && (h->bits == 8 || h->bits == 16))
      return CIP_ScaleSS(manager_).engine(prev, ix, iy, ix / 2, iy / 2);
    return CIP_ScaleShrinkNN(manager_).engine(prev, width, height);
  }
  if (h->height > height) {
    // Dropping lines first leaves fewer of them for the width pass.
    CIP_Engine* e = CIP_ScaleHeightNN(manager_).engine(prev, height);
    return CIP_ScaleWidthNN(manager_).engine(e, width);
  }
  // The height is kept or grows here, so the width pass runs before lines are repeated. If the
  // first pass returns null, the second factory reports it and returns null too.
  CIP_Engine* e = CIP_ScaleWidthNN(manager_).engine(prev, width);
  return CIP_ScaleHeightNN(manager_).engine(e, height);
}

}  // namespace cip
