#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_scale.h"

namespace cip {

namespace {
const char* const kFile = "src/framework/utility/source/cip_ringbuffer";
}

bool CIP_RingBuffer::initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel) {
  if (src == nullptr || header == nullptr || kernel.width == 0 || kernel.height == 0 ||
      kernel.origin_x >= kernel.width || kernel.origin_y >= kernel.height || !header->is_valid()) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBuffer::initiate()", kFile, 93);
    return false;
  }
  const auto* dt = header->data_type();
  const std::uint16_t b = header->bits;
  const bool ok_type = ((dt == CIP_DataType::u_integer_id || dt == CIP_DataType::s_integer_id) &&
                        (b == 8 || b == 16 || b == 32)) ||
                       (dt == CIP_DataType::floating_id && (b == 32 || b == 64));
  if (!header->is_raw() || !ok_type) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_RingBuffer::initiate()", kFile, 113);
    return false;
  }
  source_ = src;
  image_width_ = header->width;
  image_height_ = header->height;
  pixel_bytes_ = static_cast<std::uint16_t>(header->bits * header->channels / 8);
  kernel_ = kernel;
  kernel_lines_ = kernel.height;
  origin_line_ = kernel.origin_y;
  const unsigned long pb = pixel_bytes_;
  const unsigned long span = kernel.width + image_width_ - 1;
  if (pb == 0 || image_width_ > (~0ul >> 8) / pb || span > (~0ul >> 8) / pb ||
      span * pb > (~0ul >> 8) / kernel_lines_) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBuffer::initiate()", kFile, 93);
    return false;
  }
  left_bytes_ = static_cast<long long>(kernel.origin_x * pb);
  last_pixel_ = static_cast<long long>((kernel.origin_x + image_width_ - 1) * pb);
  line_bytes_ = static_cast<long long>(span * pb);
  storage_ = static_cast<unsigned char*>(manager_.allocate(static_cast<unsigned long>(line_bytes_) * kernel_lines_));
  if (storage_ == nullptr) return false;
  lines_ = static_cast<unsigned char**>(manager_.allocate(sizeof(unsigned char*) * kernel_lines_));
  if (lines_ == nullptr) return false;
  for (unsigned long k = 0; k < kernel_lines_; ++k) lines_[k] = storage_ + k * static_cast<unsigned long>(line_bytes_);
  return source_->block_bytes(pb * image_width_);
}

bool CIP_RingBuffer::terminate() {
  if (lines_ != nullptr) manager_.deallocate(lines_);
  if (storage_ != nullptr) manager_.deallocate(storage_);
  lines_ = nullptr;
  storage_ = nullptr;
  return true;
}

bool CIP_RingBuffer::skip_source() {
  ++consumed_;
  return source_->skip();
}

bool CIP_RingBuffer::read_line(unsigned long k) {
  if (!source_->get(lines_[k] + left_bytes_, nullptr)) return false;
  ++consumed_;
  return source_->release();
}

bool CIP_RingBuffer::skip() {
  if (position_ >= image_height_) return true;
  ++pending_;
  ++position_;
  if (pending_ <= kernel_lines_ && (primed_ || pending_ <= origin_line_ + 1)) return true;
  --pending_;
  return skip_source();
}

bool CIP_RingBuffer::synchronize() {
  if (pending_ == 0) return true;
  --pending_;
  --position_;
  return fill();
}

// ---- edge copy ----

CIP_RingBufferOutlineCopy* CIP_RingBufferOutlineCopy::create(CIP_Manager& m, CIP_SrcBuffer* src,
                                                             const CIP_Header* header, const CIP_KernelAttr& kernel) {
  return CIP_ObjectCreator<CIP_RingBufferOutlineCopy>::create(m, src, header, kernel);
}

void CIP_RingBufferOutlineCopy::extend(unsigned long k) {
  unsigned char* line = lines_[k];
  const unsigned long pb = pixel_bytes_;
  const unsigned char* first = line + left_bytes_;
  for (long long at = 0; at < left_bytes_; at += pb) std::memcpy(line + at, first, pb);
  const unsigned char* last = line + last_pixel_;
  for (long long at = last_pixel_ + pb; at < line_bytes_; at += pb) std::memcpy(line + at, last, pb);
}


bool CIP_RingBufferOutlineCopy::fill() {
  const unsigned long K = kernel_lines_;
  const std::size_t lb = static_cast<std::size_t>(line_bytes_);
  unsigned long first;
  if (!primed_) {
    if (pending_ > origin_line_ && position_ < image_height_ && !skip_source()) return false;
    if (consumed_ < image_height_) {
      if (!read_line(0)) return false;
      extend(0);
    }
    unsigned long copies = origin_line_ > pending_ ? origin_line_ - pending_ : 0;
    for (unsigned long k = 1; k <= copies && k < K; ++k) std::memcpy(lines_[k], lines_[0], lb);
    first = copies + 1;
    primed_ = true;
  } else {
    const unsigned long p = pending_;
    if (p < K) {
      for (unsigned long i = 0; i + 1 + p < K; ++i) {
        unsigned char* t = lines_[i];
        lines_[i] = lines_[i + p + 1];
        lines_[i + p + 1] = t;
      }
      first = K - 1 - p;
    } else {
      first = 0;
      if (position_ < image_height_ && !skip_source()) return false;
    }
  }
  unsigned char* last_read = nullptr;
  for (unsigned long k = first; k < K; ++k) {
    if (consumed_ < image_height_) {
      if (!read_line(k)) return false;
      extend(k);
      last_read = lines_[k];
    } else if (k > 0) {
      std::memcpy(lines_[k], lines_[k - 1], lb);
    } else if (K > 1) {
      std::memcpy(lines_[0], last_read != nullptr ? last_read : lines_[K - 1], lb);
    }
  }
  pending_ = 0;
  ++position_;
  return true;
}

// ---- constant fill ----

void CIP_RingBufferConstantFill::paint(unsigned long k) {
  unsigned char* line = lines_[k];
  const unsigned long pb = pixel_bytes_;
  if (fill_pixel_.size() < pb) return;
  for (long long at = 0; at + static_cast<long long>(pb) <= line_bytes_; at += pb)
    std::memcpy(line + at, fill_pixel_.data(), pb);
}

bool CIP_RingBufferConstantFill::fill() {
  const unsigned long K = kernel_lines_;
  unsigned long first;
  if (primed_) {
    if (pending_ >= K && position_ < image_height_ && !skip_source()) return false;
    if (pending_ < K - 1) {
      for (unsigned long i = 0; i + pending_ + 1 < K; ++i)
        std::memcpy(lines_[i], lines_[i + pending_ + 1], static_cast<std::size_t>(line_bytes_));
      first = K - 1 - pending_;
    } else {
      first = 0;
    }
    for (unsigned long k = first; k < K; ++k) paint(k);
  } else {
    if (pending_ > origin_line_ && position_ < image_height_ && !skip_source()) return false;
    for (unsigned long k = 0; k < K; ++k) paint(k);
    first = origin_line_ > pending_ ? origin_line_ - pending_ : 0;
    primed_ = true;
  }
  for (unsigned long k = first; k < K && consumed_ < image_height_; ++k)
    if (!read_line(k)) return false;
  pending_ = 0;
  ++position_;
  return true;
}

bool CIP_RingBufferConstantFill::push_sample(const void* p, unsigned n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (unsigned i = 0; i < n; ++i)
    if (!fill_pixel_.push_back(b[i])) return false;
  return true;
}

bool CIP_RingBufferConstantFill::initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                                          const CIP_Vector<unsigned int>& values) {
  if (!CIP_RingBuffer::initiate(src, header, kernel)) return false;
  if (header->data_type() != CIP_DataType::u_integer_id || values.size() < header->channels) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 664);
    return false;
  }
  for (std::uint16_t c = 0; c < header->channels; ++c) {
    const unsigned v = values[c];
    if (header->bits == 8) {
      if (v > 255) {
        manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 675);
        return false;
      }
      const std::uint8_t s = static_cast<std::uint8_t>(v);
      if (!push_sample(&s, 1)) return false;
    } else if (header->bits == 16) {
      if (v > 65535) {
        manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 685);
        return false;
      }
      const std::uint16_t s = static_cast<std::uint16_t>(v);
      if (!push_sample(&s, 2)) return false;
    } else {
      const std::uint32_t s = v;
      if (!push_sample(&s, 4)) return false;
    }
  }
  return true;
}

bool CIP_RingBufferConstantFill::initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                                          const CIP_Vector<int>& values) {
  if (!CIP_RingBuffer::initiate(src, header, kernel)) return false;
  if (header->data_type() != CIP_DataType::s_integer_id || values.size() < header->channels) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 726);
    return false;
  }
  for (std::uint16_t c = 0; c < header->channels; ++c) {
    const int v = values[c];
    if (header->bits == 8) {
      if (v < -128 || v > 127) {
        manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 737);
        return false;
      }
      const std::int8_t s = static_cast<std::int8_t>(v);
      if (!push_sample(&s, 1)) return false;
    } else if (header->bits == 16) {
      if (v < -32768 || v > 32767) {
        manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 747);
        return false;
      }
      const std::int16_t s = static_cast<std::int16_t>(v);
      if (!push_sample(&s, 2)) return false;
    } else {
      const std::int32_t s = v;
      if (!push_sample(&s, 4)) return false;
    }
  }
  return true;
}

bool CIP_RingBufferConstantFill::initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                                          const CIP_Vector<float>& values) {
  if (!CIP_RingBuffer::initiate(src, header, kernel)) return false;
  if (header->data_type() != CIP_DataType::floating_id || header->bits != 32 || values.size() < header->channels) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 788);
    return false;
  }
  for (std::uint16_t c = 0; c < header->channels; ++c)
    if (!push_sample(&values[c], 4)) return false;
  return true;
}

bool CIP_RingBufferConstantFill::initiate(CIP_SrcBuffer* src, const CIP_Header* header, const CIP_KernelAttr& kernel,
                                          const CIP_Vector<double>& values) {
  if (!CIP_RingBuffer::initiate(src, header, kernel)) return false;
  if (header->data_type() != CIP_DataType::floating_id || header->bits != 64 || values.size() < header->channels) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_RingBufferConstantFill::initiate()", kFile, 826);
    return false;
  }
  for (std::uint16_t c = 0; c < header->channels; ++c)
    if (!push_sample(&values[c], 8)) return false;
  return true;
}

}  // namespace cip
