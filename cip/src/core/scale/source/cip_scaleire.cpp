/*
 * Resizes by whole steps without blending: one engine picks every sx-th pixel of every sy-th line,
 * the others repeat lines or pixels a whole number of times. The factories return the previous
 * engine when nothing would change, and otherwise choose an engine by sample type and depth. In
 * initiate() the engines check the header, set the output size and announce block sizes to both
 * neighbouring buffers or just the destination. Height repetition writes all copies of a line as
 * one block. The 1-bit width engine expands packed bytes through a table, while the wider depths
 * copy sample by sample.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_scale.h"

namespace cip {

namespace {
bool int_type(const CIP_Header* h) {
  return h->data_type() == CIP_DataType::u_integer_id || h->data_type() == CIP_DataType::s_integer_id;
}
}  // namespace

// ---- sub-sampling ----

template <class T>
bool CIP_ScaleSSEngine<T>::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                    unsigned long sx, unsigned long sy, unsigned long x0, unsigned long y0) {
  const char* f = "src/core/scale/source/cip_scalessengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleSSEngine::initiate()", f, __LINE__);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (!header->is_raw() || header->bits != sizeof(T) * 8) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleSSEngine::initiate()", f, __LINE__);
    return false;
  }
  // The start must lie inside the image: the sizes below subtract it from unsigned values, which
  // would wrap round, and a zero step would divide by zero.
  if (sx == 0 || sy == 0 || x0 >= header->width || y0 >= header->height) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleSSEngine::initiate()", f, __LINE__);
    return false;
  }
  // Counts the start column plus the whole steps that still fit. Width 10 with x0 = 1 and sx = 4
  // gives (10 - 1 - 1) / 4 + 1 = 3, for columns 1, 5 and 9.
  out_width_ = (header->width - x0 - 1) / sx + 1;
  out_height_ = (header->height - y0 - 1) / sy + 1;
  sx_ = sx;
  sy_ = sy;
  x0_ = x0;
  y0_ = y0;
  src_height_ = header->height;
  channels_ = header->channels;
  out_header_.width = out_width_;
  out_header_.height = out_height_;
  const bool a = src_->block_bytes(header->line_bytes());
  const bool b = dst_->block_bytes(out_header_.line_bytes());
  return a && b;
}

template <class T>
bool CIP_ScaleSSEngine<T>::execute() {
  if (produced_ >= out_height_) return false;
  const unsigned long target = produced_ * sy_ + y0_;
  while (consumed_ < target) {
    if (consumed_ >= src_height_ - 1) break;
    if (!src_->skip()) return false;
    ++consumed_;
  }
  const unsigned char* s = src_->get();
  if (s == nullptr) return false;
  ++consumed_;
  unsigned char* d = dst_->get();
  // The source line is still held at this point and has to be given back before leaving.
  if (d == nullptr) {
    src_->release();
    return false;
  }
  ++produced_;
  const T* st = reinterpret_cast<const T*>(s) + x0_ * channels_;
  T* dt = reinterpret_cast<T*>(d);
  // Steps are counted in samples, not pixels. The one- and three-channel loops below are unrolled
  // forms of the general one.
  const unsigned long ch = channels_, step = sx_ * ch;
  if (ch == 1) {
    for (unsigned long i = 0; i < out_width_; ++i, st += step) dt[i] = *st;
  } else if (ch == 3) {
    for (unsigned long i = 0; i < out_width_; ++i, st += step, dt += 3) {
      dt[0] = st[0];
      dt[1] = st[1];
      dt[2] = st[2];
    }
  } else {
    for (unsigned long i = 0; i < out_width_; ++i, st += step, dt += ch)
      for (unsigned long c = 0; c < ch; ++c) dt[c] = st[c];
  }
  const bool a = src_->release();
  const bool b = dst_->release(dst_->block_bytes());
  return a && b;
}

// Moves past the wanted source line as well, so consumed_ ends where execute() would have left it
// and the two can be mixed freely.
template <class T>
bool CIP_ScaleSSEngine<T>::skip() {
  if (produced_ >= out_height_) return false;
  while (consumed_ <= produced_ * sy_ + y0_ && consumed_ < src_height_) {
    if (!src_->skip()) return false;
    ++consumed_;
  }
  ++produced_;
  return true;
}

template class CIP_ScaleSSEngine<unsigned char>;
template class CIP_ScaleSSEngine<unsigned short>;
template class CIP_ScaleSSEngine<unsigned int>;
template class CIP_ScaleSSEngine<signed char>;
template class CIP_ScaleSSEngine<short>;
template class CIP_ScaleSSEngine<int>;
template class CIP_ScaleSSEngine<float>;
template class CIP_ScaleSSEngine<double>;

CIP_Engine* CIP_ScaleSS::engine(CIP_Engine* prev, unsigned long sx, unsigned long sy, unsigned long x0,
                                unsigned long y0) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleSS::engine()", "src/core/scale/source/cip_scaless", __LINE__);
    return nullptr;
  }
  // Taking each pixel from the origin on is the identity, so no engine is added.
  if (sx == 1 && sy == 1 && x0 == 0 && y0 == 0) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
#define CIP_SS(T) finish(manager_.make<CIP_ScaleSSEngine<T>>(manager_), src, dst, h, src, dst, sx, sy, x0, y0)
  if (h->data_type() == CIP_DataType::u_integer_id) {
    if (h->bits == 8) return CIP_SS(unsigned char);
    if (h->bits == 16) return CIP_SS(unsigned short);
    // Other depths also arrive here; initiate() then refuses those that are not the size of T,
    // such as 1 bit. The same holds for the signed and floating-point fallbacks below.
    return CIP_SS(unsigned int);
  }
  if (h->data_type() == CIP_DataType::s_integer_id) {
    if (h->bits == 8) return CIP_SS(signed char);
    if (h->bits == 16) return CIP_SS(short);
    return CIP_SS(int);
  }
  if (h->bits == 32) return CIP_SS(float);
  return CIP_SS(double);
#undef CIP_SS
}

// ---- whole-factor height replication ----

bool CIP_ScaleHeightIREEngine::check_src_condition(const CIP_Header* h) const {
  return h != nullptr && h->is_raw() && int_type(h) &&
         ((h->bits == 1 && h->channels == 1) || h->bits == 8 || h->bits == 16);
}

bool CIP_ScaleHeightIREEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                        unsigned long factor) {
  const char* f = "src/core/scale/source/cip_scaleheightireengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleHeightIREEngine::initiate()", f, 91);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  // The division tests whether factor x height would overflow without computing the product; the
  // line size gets the same test further down.
  if (factor == 0 || header->height > ~0ul / factor) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightIREEngine::initiate()", f, 100);
    return false;
  }
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightIREEngine::initiate()", f, 106);
    return false;
  }
  factor_ = factor;
  target_height_ = factor * header->height;
  out_header_.height = target_height_;
  line_bytes_ = header->line_bytes();
  if (line_bytes_ == 0 || line_bytes_ > ~0ul / factor) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightIREEngine::initiate()", f, 100);
    return false;
  }
  if (!src_->block_bytes(line_bytes_)) return false;
  // One destination block holds all the copies of a source line, so a single execute() delivers
  // factor lines.
  return dst_->block_bytes(factor * line_bytes_);
}

// Reads the source line straight into the first line of the destination block and copies it to the
// other factor - 1 places, so no line buffer is needed.
bool CIP_ScaleHeightIREEngine::execute() {
  if (produced_ >= target_height_) return false;
  unsigned char* d = dst_->get();
  if (d == nullptr) return false;
  if (!src_->get(d, nullptr)) {
    // The block was taken but holds no valid line, so it is released with zero bytes.
    dst_->release(0);
    return false;
  }
  bool ok = src_->release();
  for (unsigned long k = 1; k < factor_; ++k) std::memcpy(d + k * line_bytes_, d, line_bytes_);
  // The release stands before the && so that it runs even when the source release failed.
  ok = dst_->release(factor_ * line_bytes_) && ok;
  // Counts output lines, which is why it moves on by the whole factor.
  produced_ += factor_;
  return ok;
}

CIP_Engine* CIP_ScaleHeightIRE::engine(CIP_Engine* prev, unsigned long factor) {
  if (prev == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightIRE::engine()",
                    "src/core/scale/source/cip_scaleheightire", 66);
    return nullptr;
  }
  if (factor == 1) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  return finish(manager_.make<CIP_ScaleHeightIREEngine>(manager_), src, dst, prev->header(), src, dst, factor);
}

// ---- whole-factor width replication, 1 bit ----

bool CIP_ScaleWidthIRE1BitEngine::check_src_condition(const CIP_Header* h) const {
  return h != nullptr && h->is_raw() && h->bits == 1 && h->channels == 1;
}

// Builds a table with factor bytes for each of the 256 byte values, holding its 8 bits with each
// one repeated factor times.
bool CIP_ScaleWidthIRE1BitEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                           unsigned long factor) {
  const char* f = "src/core/scale/source/cip_scalewidthire1bitengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleWidthIRE1BitEngine::initiate()", f, 106);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  // The width limit leaves room for the + 7 used when bits are rounded up to bytes. The factor
  // limit keeps the table size, 256 x factor, at 2^32 bytes or less.
  if (factor == 0 || header->width > (~0ul - 7) / factor || factor > (1ul << 24)) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthIRE1BitEngine::initiate()", f, 115);
    return false;
  }
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthIRE1BitEngine::initiate()", f, 121);
    return false;
  }
  out_header_.width = header->width * factor;
  factor_ = factor;
  src_width_ = header->width;
  src_line_bytes_ = (src_width_ + 7) / 8;
  // The loop below only sets bits, so it depends on the table starting out as zeros.
  table_ = static_cast<unsigned char*>(manager_.callocate(256 * factor));
  if (table_ == nullptr) return false;
  // bit runs on across entries without a reset: an entry has 8 x factor bits, so entry v starts
  // exactly at byte v x factor. With factor 3, the value 0xA0 (bits 101 and zeros) becomes
  // 111000111 and zeros, stored as 0xE3, 0x80, 0x00.
  unsigned long bit = 0;
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned b = 0; b < 8; ++b)
      for (unsigned long k = 0; k < factor; ++k, ++bit)
        if (v & (0x80u >> b)) table_[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
  if (!src_->block_bytes(src_line_bytes_)) return false;
  return dst_->block_bytes((src_width_ * factor + 7) / 8);
}

// Expands the line in place. The packed source is read to the start of the destination block and
// worked through from its last byte to its first. Byte i lands at i x factor, never below i, so
// bytes still to be read stay intact; going forwards would overwrite them.
bool CIP_ScaleWidthIRE1BitEngine::execute() {
  unsigned char* d = dst_->get();
  if (d == nullptr) return false;
  if (!src_->get(d, nullptr)) {
    dst_->release(0);
    return false;
  }
  const bool ok = src_->release();
  const unsigned long m = src_width_ % 8, sb = src_line_bytes_, fct = factor_;
  // Signed, because the loop ends by counting down past zero.
  long i = static_cast<long>(sb) - 1;
  if (m != 0) {
    // Keeps the m valid leading bits and clears the padding, which would otherwise show up as
    // pixels. At width 10, m is 2 and the mask is 0xC0.
    const unsigned v = d[i] & (0xFF00u >> m) & 0xFFu;
    // Copies just the bytes the partial group needs, as a full entry could run past the line.
    // Width 10 and factor 3 give 30 bits in 4 bytes: 3 from the full source byte and (2 x 3 + 7) /
    // 8 = 1 from this one.
    std::memmove(d + i * fct, table_ + v * fct, (m * fct + 7) / 8);
    --i;
  }
  for (; i >= 0; --i) {
    const unsigned v = d[i];
    std::memmove(d + i * fct, table_ + v * fct, fct);
  }
  return dst_->release(dst_->block_bytes()) && ok;
}

// The table may be missing if initiate() failed early, and clearing the pointer lets this be
// called again.
bool CIP_ScaleWidthIRE1BitEngine::terminate() {
  if (table_ != nullptr) manager_.deallocate(table_);
  table_ = nullptr;
  return CIP_ProcessEngine::terminate();
}

CIP_Engine* CIP_ScaleWidthIRE1Bit::engine(CIP_Engine* prev, unsigned long factor) {
  if (prev == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthIRE1Bit::engine()",
                    "src/core/scale/source/cip_scalewidthire1bit", 66);
    return nullptr;
  }
  if (factor == 1) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  return finish(manager_.make<CIP_ScaleWidthIRE1BitEngine>(manager_), src, dst, prev->header(), src, dst, factor);
}

// ---- whole-factor width replication, 8 and 16 bits ----

template <class T>
bool CIP_ScaleWidthIRE8xNBitsEngine<T>::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                                 unsigned long factor) {
  const char* f = "src/core/scale/source/cip_scalewidthire8xnbitsengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleWidthIRE8xNBitsEngine::initiate()", f, 196);
    return false;
  }
  if (!CIP_ProcessLineToLineEngine::initiate(header, src, dst)) return false;
  if (factor == 0 || header->width > ~0ul / factor) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthIRE8xNBitsEngine::initiate()", f, 206);
    return false;
  }
  if (!int_type(header) || header->bits != sizeof(T) * 8) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthIRE8xNBitsEngine::initiate()", f, 213);
    return false;
  }
  out_header_.width = header->width * factor;
  factor_ = factor;
  src_width_ = header->width;
  channels_ = header->channels;
  const unsigned long lb = out_header_.line_bytes();
  // A line size of zero is treated as an invalid size, and no block is requested for it.
  if (lb == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthIRE8xNBitsEngine::initiate()", f, 206);
    return false;
  }
  return dst_->block_bytes(lb);
}

// Writes each source pixel factor times in a row: with factor 2, pixels A B become A A B B. Whole
// pixels are repeated, so the channels stay together. Signed and unsigned types give the same
// result, since samples are just copied.
template <class T>
bool CIP_ScaleWidthIRE8xNBitsEngine<T>::process(const unsigned char* s, unsigned char* d) {
  const T* st = reinterpret_cast<const T*>(s);
  T* dt = reinterpret_cast<T*>(d);
  const unsigned long ch = channels_, f = factor_;
  if (ch == 3) {
    for (unsigned long i = 0; i < src_width_; ++i, st += 3)
      for (unsigned long j = 0; j < f; ++j, dt += 3) {
        dt[0] = st[0];
        dt[1] = st[1];
        dt[2] = st[2];
      }
  } else if (ch == 1) {
    for (unsigned long i = 0; i < src_width_; ++i)
      for (unsigned long j = 0; j < f; ++j) *dt++ = st[i];
  } else {
    for (unsigned long i = 0; i < src_width_; ++i, st += ch)
      for (unsigned long j = 0; j < f; ++j, dt += ch)
        for (unsigned long c = 0; c < ch; ++c) dt[c] = st[c];
  }
  return true;
}

template class CIP_ScaleWidthIRE8xNBitsEngine<unsigned char>;
template class CIP_ScaleWidthIRE8xNBitsEngine<signed char>;
template class CIP_ScaleWidthIRE8xNBitsEngine<unsigned short>;
template class CIP_ScaleWidthIRE8xNBitsEngine<short>;

// Chooses the engine by type and depth. An unsupported format is reported, and the buffers already
// taken go to add_engine() with a null engine.
CIP_Engine* CIP_ScaleWidthIRE8xNBits::engine(CIP_Engine* prev, unsigned long factor) {
  const char* f = "src/core/scale/source/cip_scalewidthire8xnbits";
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthIRE8xNBits::engine()", f, 80);
    return nullptr;
  }
  if (factor == 1) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
#define CIP_IRE(T) finish(manager_.make<CIP_ScaleWidthIRE8xNBitsEngine<T>>(manager_), src, dst, h, src, dst, factor)
  if (h->data_type() == CIP_DataType::u_integer_id) {
    if (h->bits == 8) return CIP_IRE(unsigned char);
    if (h->bits == 16) return CIP_IRE(unsigned short);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthIRE8xNBits::engine()", f, 103);
  } else if (h->data_type() == CIP_DataType::s_integer_id) {
    if (h->bits == 8) return CIP_IRE(signed char);
    if (h->bits == 16) return CIP_IRE(short);
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthIRE8xNBits::engine()", f, 115);
  } else {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthIRE8xNBits::engine()", f, 120);
  }
#undef CIP_IRE
  return add_engine(nullptr, src, dst);
}

// Packed 1-bit samples cannot be copied one by one, so they go to the table engine, which in turn
// refuses more than one channel. Other depths go to the sample copier, whose factory rejects those
// that are not 8 or 16 bits.
CIP_Engine* CIP_ScaleWidthIRE::engine(CIP_Engine* prev, unsigned long factor) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthIRE::engine()", "src/core/scale/source/cip_scalewidthire",
                    67);
    return nullptr;
  }
  if (h->bits == 1) return CIP_ScaleWidthIRE1Bit(manager_).engine(prev, factor);
  return CIP_ScaleWidthIRE8xNBits(manager_).engine(prev, factor);
}

}  // namespace cip
