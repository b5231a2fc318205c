/*
 * Turns raw rasters by 90, 180 or 270 degrees and chooses the engine for a given image.
 * CIP_Rotate90::engine() picks a factory from the bit depth and encoding, and the factory connects
 * a new engine to the previous stage's source buffer and a fresh destination buffer. initiate()
 * must come first: it checks the format, swaps the output size for quarter turns and sets the
 * buffer units. execute() then does the whole image in one call, reading the source in bands or
 * lines and placing pixels in a single destination block that holds the complete output.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_rotate90.h"

namespace cip {

namespace {
const char* const kR = "src/core/rotate/source/cip_rotate90";
const char* const kR8 = "src/core/rotate/source/cip_rotate90_8xn";
const char* const kR1 = "src/core/rotate/source/cip_rotate90_1";
const char* const kR8E = "src/core/rotate/source/cip_rotate90_8xnengine_templ";
const char* const kR1E = "src/core/rotate/source/cip_rotate90_1engine";

// The % operator keeps the sign of the angle, so negative results are shifted up: -90 becomes 270,
// and 450 becomes 90.
long normalise(long angle) {
  long a = angle % 360;
  if (a < 0) a += 360;
  return a;
}

// Tests by division before multiplying, since an unsigned product would wrap silently. On
// overflow, out is left untouched.
bool safe_mul(unsigned long a, unsigned long b, unsigned long& out) {
  if (a != 0 && b > ~0ul / a) return false;
  out = a * b;
  return true;
}

// Copies one band of source lines into the turned output, tile by tile so that
// the strided source reads stay in cache.
template <class T, int C>
void rotate_band_impl(const T* band, unsigned long src_stride, unsigned long width, unsigned long lines,
                      unsigned long first_line, unsigned long height, long angle, unsigned long channels, T* out,
                      unsigned long out_stride) {
  // A positive C fixes the channel count at compile time so the inner copy loops can be unrolled,
  // while C = 0 falls back to the runtime value.
  const unsigned long ch = C > 0 ? static_cast<unsigned long>(C) : channels;
  constexpr unsigned long kTile = 64;
  for (unsigned long x0 = 0; x0 < width; x0 += kTile) {
    const unsigned long x1 = x0 + kTile < width ? x0 + kTile : width;
    for (unsigned long x = x0; x < x1; ++x) {
      if (angle == 90) {
        // source (x, y) -> output line x, column H-1-y
        T* row = out + x * out_stride + (height - first_line - lines) * ch;
        const T* s = band + (lines - 1) * src_stride + x * ch;
        for (unsigned long j = 0; j < lines; ++j, s -= src_stride, row += ch)
          for (unsigned long c = 0; c < ch; ++c) row[c] = s[c];
      } else {
        // source (x, y) -> output line W-1-x, column y
        T* row = out + (width - 1 - x) * out_stride + first_line * ch;
        const T* s = band + x * ch;
        for (unsigned long j = 0; j < lines; ++j, s += src_stride, row += ch)
          for (unsigned long c = 0; c < ch; ++c) row[c] = s[c];
      }
    }
  }
}
}  // namespace

template <class T>
bool CIP_Rotate90_8xNEngine<T>::check_src_condition(const CIP_Header* h) const {
  // The sample size must match T exactly, since execute() reinterprets the buffer bytes as T.
  return h != nullptr && h->is_raw() &&
         (h->data_type() == CIP_DataType::u_integer_id || h->data_type() == CIP_DataType::s_integer_id) &&
         h->bits == sizeof(T) * 8;
}

template <class T>
bool CIP_Rotate90_8xNEngine<T>::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                         long angle, unsigned long block_lines) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_Rotate90_8xNEngine::initiate()", kR8E, 324);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_8xNEngine::initiate()", kR8E, 333);
    return false;
  }
  const long a = normalise(angle);
  // Together the two line tests require a positive multiple of 8.
  if (block_lines < 2 || block_lines % 8 != 0 || a % 90 != 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90_8xNEngine::initiate()", kR8E, 346);
    return false;
  }
  // A zero turn needs no engine, and the factory returns the previous stage before getting this
  // far.
  if (a == 0) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_8xNEngine::initiate()", kR8E, 397);
    return false;
  }
  angle_ = a;
  width_ = header->width;
  height_ = header->height;
  channels_ = header->channels;
  block_lines_ = block_lines;
  // The swap has to precede the size calculation below, which takes the destination line length
  // and line count from out_header_.
  if (a != 180) {
    out_header_.width = height_;
    out_header_.height = width_;
  }
  const unsigned long line = header->line_bytes();
  unsigned long src_block = 0, dst_block = 0;
  // A half turn reads one line per unit, the quarter turns a band of block_lines. The destination
  // unit is the entire turned image, so an empty image, with a product of zero, is refused along
  // with sizes that overflow.
  if (line == 0 || !safe_mul(line, a == 180 ? 1 : block_lines, src_block) ||
      !safe_mul(out_header_.line_bytes(), out_header_.height, dst_block) || dst_block == 0) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_8xNEngine::initiate()", kR8E, 333);
    return false;
  }
  // Both sizes are requested before either answer is tested, so the destination is set even when
  // the source refuses.
  const bool a1 = src_->block_bytes(src_block);
  const bool a2 = dst_->block_bytes(dst_block);
  return a1 && a2;
}

// Reverses the order of the pixels but keeps the channels within a pixel in order, so RGB stays
// RGB. For three pixels of three channels, reading starts at sample 6.
template <class T>
void CIP_Rotate90_8xNEngine<T>::line_reverse(const T* src, T* dst) const {
  const unsigned long ch = channels_;
  const T* s = src + (width_ - 1) * ch;
  if (ch == 3) {
    for (unsigned long x = 0; x < width_; ++x, s -= 3, dst += 3) {
      dst[0] = s[0];
      dst[1] = s[1];
      dst[2] = s[2];
    }
    return;
  }
  for (unsigned long x = 0; x < width_; ++x, s -= ch, dst += ch)
    for (unsigned long c = 0; c < ch; ++c) dst[c] = s[c];
}

template <class T>
void CIP_Rotate90_8xNEngine<T>::rotate_band(const T* band, unsigned long first_line, unsigned long lines,
                                            T* out) const {
  // Strides count samples of T, not bytes, and assume tightly packed rows. An output row is as
  // long as the source is high.
  const unsigned long src_stride = width_ * channels_;
  const unsigned long out_stride = height_ * channels_;
  // The usual channel counts get a version with a fixed count, and others take the slower general
  // loop.
  switch (channels_) {
    case 1:
      rotate_band_impl<T, 1>(band, src_stride, width_, lines, first_line, height_, angle_, 1, out, out_stride);
      break;
    case 3:
      rotate_band_impl<T, 3>(band, src_stride, width_, lines, first_line, height_, angle_, 3, out, out_stride);
      break;
    case 4:
      rotate_band_impl<T, 4>(band, src_stride, width_, lines, first_line, height_, angle_, 4, out, out_stride);
      break;
    default:
      rotate_band_impl<T, 0>(band, src_stride, width_, lines, first_line, height_, angle_, channels_, out,
                             out_stride);
  }
}

// Call this just while the destination block is held: releasing it with zero bytes gives the block
// back without delivering a partly filled image. It returns false so that callers can return its
// result directly.
template <class T>
bool CIP_Rotate90_8xNEngine<T>::fail(const char* why) {
  manager_.status(CIP_ERROR_INVALID_DATA, why, kR8E, __LINE__);
  dst_->release(0);
  return false;
}

template <class T>
bool CIP_Rotate90_8xNEngine<T>::execute() {
  // One call yields the complete image, so a second returns false. The flag is set before any
  // work, which means a failed run is not retried either.
  if (executed_) return false;
  executed_ = true;
  unsigned char* block = dst_->get();
  if (block == nullptr) return false;
  T* out = reinterpret_cast<T*>(block);
  const unsigned long line_bytes = width_ * channels_ * sizeof(T);
  if (angle_ == 180) {
    const unsigned long out_stride = width_ * channels_;
    for (unsigned long y = 0; y < height_; ++y) {
      const unsigned char* s = src_->get();
      if (s == nullptr) return fail("CIP_Rotate90_8xNEngine::execute()");
      // Line y lands at height - 1 - y, and together with the reversal inside the line this makes
      // the half turn.
      line_reverse(reinterpret_cast<const T*>(s), out + (height_ - 1 - y) * out_stride);
      if (!src_->release()) return fail("CIP_Rotate90_8xNEngine::execute()");
    }
  } else {
    unsigned long y = 0;
    while (y < height_) {
      unsigned long n = 0;
      const unsigned char* s = src_->get(&n);
      if (s == nullptr) return fail("CIP_Rotate90_8xNEngine::execute()");
      // The last band may be short: 450 lines in bands of 200 arrive as 200, 200 and 50.
      const unsigned long expect = (height_ - y) < block_lines_ ? height_ - y : block_lines_;
      // The target columns are computed from the expected line count, so a band of another length
      // would be read out of bounds or put in the wrong place. The source unit is released before
      // failing.
      if (n != expect * line_bytes) {
        src_->release();
        return fail("CIP_Rotate90_8xNEngine::execute()");
      }
      rotate_band(reinterpret_cast<const T*>(s), y, expect, out);
      y += expect;
      if (!src_->release()) return fail("CIP_Rotate90_8xNEngine::execute()");
    }
  }
  return dst_->release(dst_->block_bytes());
}

// The member templates are defined in this source file, so these two instantiations are what other
// files can link against: 8-bit and 16-bit samples.
template class CIP_Rotate90_8xNEngine<unsigned char>;
template class CIP_Rotate90_8xNEngine<unsigned short>;

// ---- 1-bit rasters ----

bool CIP_Rotate90_1Engine::check_src_condition(const CIP_Header* h) const {
  return h != nullptr && h->is_raw() && h->data_type() == CIP_DataType::u_integer_id && h->bits == 1 &&
         h->channels == 1;
}

bool CIP_Rotate90_1Engine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, long angle,
                                    unsigned long block_lines) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_Rotate90_1Engine::initiate()", kR1E, 169);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_1Engine::initiate()", kR1E, 178);
    return false;
  }
  const long a = normalise(angle);
  // Bands are multiples of 8 lines, except that one band covering the exact image height is
  // accepted too.
  if (block_lines == 0 || (block_lines % 8 != 0 && block_lines != header->height) || a % 90 != 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90_1Engine::initiate()", kR1E, 192);
    return false;
  }
  if (a == 0) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_1Engine::initiate()", kR1E, 224);
    return false;
  }
  angle_ = a;
  width_ = header->width;
  height_ = header->height;
  block_lines_ = block_lines;
  if (a != 180) {
    out_header_.width = height_;
    out_header_.height = width_;
  }
  src_line_bytes_ = header->line_bytes();
  // Must follow the swap above, because execute() uses this value as the distance between output
  // lines.
  out_line_bytes_ = out_header_.line_bytes();
  unsigned long src_block = 0, dst_block = 0;
  // Unlike the 8-bit and 16-bit engine, this one reads bands of block_lines for a half turn as
  // well.
  if (src_line_bytes_ == 0 || !safe_mul(src_line_bytes_, block_lines, src_block) ||
      !safe_mul(out_line_bytes_, out_header_.height, dst_block) || dst_block == 0) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_1Engine::initiate()", kR1E, 178);
    return false;
  }
  const bool a1 = src_->block_bytes(src_block);
  const bool a2 = dst_->block_bytes(dst_block);
  return a1 && a2;
}

bool CIP_Rotate90_1Engine::execute() {
  if (executed_) return false;
  executed_ = true;
  unsigned char* out = dst_->get();
  if (out == nullptr) return false;
  // Every output byte starts clear, so the bits past the last pixel of a line,
  // and the bytes two bands share, never carry stale data.
  std::memset(out, 0, dst_->block_bytes());
  const unsigned long L = out_line_bytes_;
  unsigned long y = 0;
  while (y < height_) {
    unsigned long n = 0;
    const unsigned char* band = src_->get(&n);
    const unsigned long expect = (height_ - y) < block_lines_ ? height_ - y : block_lines_;
    // A missing band and one of unexpected length end the run alike, but a unit that was received
    // has to be released first.
    if (band == nullptr || n != expect * src_line_bytes_) {
      if (band != nullptr) src_->release();
      manager_.status(CIP_ERROR_INVALID_DATA, "CIP_Rotate90_1Engine::execute()", kR1E, __LINE__);
      dst_->release(0);
      return false;
    }
    for (unsigned long j = 0; j < expect; ++j) {
      const unsigned long sy = y + j;
      const unsigned char* s = band + j * src_line_bytes_;
      for (unsigned long bx = 0; bx < src_line_bytes_; ++bx) {
        unsigned char v = s[bx];
        // The output starts at zero and only set bits are transferred, so a blank byte needs no
        // work.
        if (v == 0) continue;
        // Shifting left brings the next pixel to the top bit and ends the loop once no set bits
        // remain. For 0x40, k = 0 is skipped, k = 1 is plotted, and v is then 0.
        for (unsigned k = 0; k < 8 && v != 0; ++k, v = static_cast<unsigned char>(v << 1)) {
          if ((v & 0x80) == 0) continue;
          const unsigned long x = bx * 8 + k;
          // Bits beyond the image width are padding, and plotting them would produce coordinates
          // outside the output.
          if (x >= width_) break;
          unsigned long oy, ox;
          if (angle_ == 90) {
            oy = x;
            ox = height_ - 1 - sy;
          } else if (angle_ == 270) {
            oy = width_ - 1 - x;
            ox = sy;
          } else {
            oy = height_ - 1 - sy;
            ox = width_ - 1 - x;
          }
          // The leftmost pixel is the highest bit: column 10 is byte 1 with mask 0x20. The OR
          // keeps neighbours already set by earlier source lines.
          out[oy * L + ox / 8] |= static_cast<unsigned char>(0x80u >> (ox % 8));
        }
      }
    }
    y += expect;
    if (!src_->release()) {
      dst_->release(0);
      return false;
    }
  }
  return dst_->release(dst_->block_bytes());
}

// ---- factories ----

CIP_Engine* CIP_Rotate90_8xN::engine(CIP_Engine* prev, long angle, unsigned long block_lines) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90_8xN::engine()", kR8, 52);
    return nullptr;
  }
  // A full turn adds no stage and hands back the caller's engine. This comes before the depth
  // test, so any depth passes at such an angle.
  if (angle % 360 == 0) return prev;
  if (h->bits != 8 && h->bits != 16) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90_8xN::engine()", kR8, 76);
    return nullptr;
  }
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  if (h->bits == 8) {
    auto* e = manager_.make<CIP_Rotate90_8xNEngine<unsigned char>>(manager_);
    return finish(e, src, dst, h, src, dst, angle, block_lines);
  }
  auto* e = manager_.make<CIP_Rotate90_8xNEngine<unsigned short>>(manager_);
  return finish(e, src, dst, h, src, dst, angle, block_lines);
}

// The pixel format is not tested here but in the engine's initiate(), which accepts 1-bit,
// single-channel raw data.
CIP_Engine* CIP_Rotate90_1::engine(CIP_Engine* prev, long angle, unsigned long block_lines) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90_1::engine()", kR1, 52);
    return nullptr;
  }
  if (angle % 360 == 0) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  auto* e = manager_.make<CIP_Rotate90_1Engine>(manager_);
  return finish(e, src, dst, h, src, dst, angle, block_lines);
}

// Dispatches on depth first and on encoding just for 1-bit images. The band heights of 200 and 64
// lines are both multiples of 8, as the engines demand. A 1-bit image that is neither raw nor NQ
// RLE is an error even at angle 0.
CIP_Engine* CIP_Rotate90::engine(CIP_Engine* prev, long angle) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90::engine()", kR, 64);
    return nullptr;
  }
  if (h->bits != 1) return CIP_Rotate90_8xN(manager_).engine(prev, angle, 200);
  if (h->is_raw()) return CIP_Rotate90_1(manager_).engine(prev, angle, 64);
  if (h->encode_type() == CIP_EncodeType::nq_rle()) return CIP_Rotate90NQRLE(manager_).engine(prev, angle);
  manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90::engine()", kR, 84);
  return nullptr;
}

}  // namespace cip
