/*
 * Scales one-bit run-length coded images by nearest neighbour without unpacking them to pixels.
 * The height engine chooses whole coded lines by a running position, and the width engine
 * multiplies the ends of the runs by the ratio and writes new runs. Both read through a
 * CIP_NQRLEBuffer that initiate creates over src and terminate destroys. CIP_ScaleNNNQRLE chains
 * the two passes in the order that handles fewer lines.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_nqrle.h"
#include "framework/cip_scale.h"

namespace cip {

namespace {
// Sizes must stay below 2^32 because widths and run positions are cast to 32 bits further on.
bool nqrle_condition(const CIP_Header* h) {
  return h != nullptr && h->bits == 1 && h->channels == 1 && h->encode_type() == CIP_EncodeType::nq_rle() &&
         h->data_type() == CIP_DataType::u_integer_id && h->width < (1ul << 32) && h->height < (1ul << 32);
}
}  // namespace

bool CIP_ScaleHeightNQRLEEngine::check_src_condition(const CIP_Header* h) const { return nqrle_condition(h); }

bool CIP_ScaleHeightNQRLEEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                          unsigned long height) {
  const char* f = "src/core/scale/source/cip_scaleheightnqrleengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleHeightNQRLEEngine::initiate()", f, 50);
    return false;
  }
  // Sets up the shared state first; out_header_ then has just its height replaced below.
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (height == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightNQRLEEngine::initiate()", f, 59);
    return false;
  }
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleHeightNQRLEEngine::initiate()", f, 65);
    return false;
  }
  ratio_ = static_cast<double>(header->height) / static_cast<double>(height);
  out_height_ = height;
  out_header_.height = height;
  // Lines keep their width in this pass, so the block is sized from the source width.
  const bool a = dst_->block_bytes(CIP_NQRLEBufferBase::need_bytes(static_cast<std::uint32_t>(header->width)));
  input_ = CIP_NQRLEBuffer::create(manager_, src, header);
  // input_ may exist even when a is false; terminate destroys it in that case.
  return a && input_ != nullptr;
}

bool CIP_ScaleHeightNQRLEEngine::terminate() {
  // The member is cleared before destroy, so a repeated call finds null. The reader was created
  // over src and therefore goes before the base class shuts down.
  if (input_ != nullptr) {
    CIP_NQRLEBuffer* b = input_;
    input_ = nullptr;
    b->destroy();
  }
  return CIP_ProcessEngine::terminate();
}

bool CIP_ScaleHeightNNNQRLEEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                            unsigned long height) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleHeightNNNQRLEEngine::initiate()",
                    "src/core/scale/source/cip_scaleheightnnnqrleengine", 89);
    return false;
  }
  if (!CIP_ScaleHeightNQRLEEngine::initiate(header, src, dst, height)) return false;
  position_ = ratio_ / 2;
  return true;
}

bool CIP_ScaleHeightNNNQRLEEngine::execute() {
  if (out_line_ >= out_height_) return false;
  unsigned long y = static_cast<std::uint32_t>(static_cast<unsigned long>(position_));
  // Guards against rounding in the summed position pushing the last lines past the end.
  if (y >= input_->height()) y = input_->height() - 1;
  auto line = input_->begin(y);
  // Checked before any counter moves, so a failed fetch leaves the position unchanged.
  if (!input_->registered()) return false;
  next_line_ = y + 1;
  ++out_line_;
  position_ += ratio_;
  return line.write(dst_);
}

bool CIP_ScaleWidthNQRLEEngine::check_src_condition(const CIP_Header* h) const { return nqrle_condition(h); }

bool CIP_ScaleWidthNQRLEEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst,
                                         unsigned long width) {
  const char* f = "src/core/scale/source/cip_scalewidthnqrleengine";
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ScaleWidthNQRLEEngine::initiate()", f, 49);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (width == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthNQRLEEngine::initiate()", f, 58);
    return false;
  }
  // The target width has the same 32-bit limit as the source, since the new run ends are stored in
  // 32 bits.
  if (!check_src_condition(header) || width >= (1ul << 32)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ScaleWidthNQRLEEngine::initiate()", f, 64);
    return false;
  }
  // Output pixels per source pixel, the inverse of the ratio in the height engine, because run
  // ends are multiplied by it.
  ratio_ = static_cast<double>(width) / static_cast<double>(header->width);
  out_header_.width = width;
  line_count_ = header->height;
  // an output line never holds more runs than its source line, nor more than
  // half its own width
  const std::uint32_t bound = static_cast<std::uint32_t>(header->width < width ? header->width : width);
  // The smaller of the two widths is enough for the block in either direction.
  const bool a = dst_->block_bytes(CIP_NQRLEBufferBase::need_bytes(bound));
  input_ = CIP_NQRLEBuffer::create(manager_, src, header);
  return a && input_ != nullptr;
}

bool CIP_ScaleWidthNQRLEEngine::terminate() {
  if (input_ != nullptr) {
    CIP_NQRLEBuffer* b = input_;
    input_ = nullptr;
    b->destroy();
  }
  return CIP_ProcessEngine::terminate();
}

// Source runs have inclusive ends, so the end is scaled as second + 1 and turned back with n - 1.
// At ratio 0.5 the run 2 to 5 becomes s = 1 and n = 3, written as 1 to 2. The runs of one line are
// gathered in out and sent to dst_ at the end; merging expects them in ascending order.
bool CIP_ScaleWidthNNNQRLEEngine::execute() {
  if (line_ >= line_count_) return false;
  CIP_NQRLEBufferBase::LineIterator out(manager_);
  auto it = input_->begin(line_);
  if (!input_->registered()) return false;
  const std::uint32_t out_width = static_cast<std::uint32_t>(out_header_.width);
  bool growing = false;
  std::uint64_t g = 0, m = 0;
  for (; !it.is_end(); it++) {
    const CIP_Run r = *it;
    std::uint64_t s = static_cast<std::uint64_t>(static_cast<double>(r.first) * ratio_ + 0.5);
    std::uint64_t n = static_cast<std::uint64_t>(static_cast<double>(static_cast<std::uint32_t>(r.second + 1)) * ratio_ + 0.5);
    // Rounding must not carry a run beyond the output line.
    if (n > out_width) n = out_width;
    // When enlarging, a gap of one source pixel grows to more than one output pixel and cannot
    // close, so runs are written at once without merging.
    if (ratio_ > 1.0) {
      if (s < n && !out.put_s_e(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(n - 1))) return false;
      continue;
    }
    // A run can shrink to nothing: at ratio 0.5 the single pixel 1 gives s = 1 and n = 1 and
    // disappears.
    if (s >= n) continue;
    if (!growing) {
      growing = true;
      g = s;
      m = n;
    } else if (s <= m) {
      if (n > m) m = n;
    } else {
      if (!out.put_s_e(static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(m - 1))) return false;
      g = s;
      m = n;
    }
  }
  // The loop writes a run only when a later, separate one appears, so the last is still pending. A
  // blank line has none and is written without runs.
  if (growing && !out.put_s_e(static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(m - 1))) return false;
  ++line_;
  return out.write(dst_);
}

CIP_Engine* CIP_ScaleHeightNNNQRLE::engine(CIP_Engine* prev, unsigned long height) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleHeightNNNQRLE::engine()",
                    "src/core/scale/source/cip_scaleheightnnnqrle", 60);
    return nullptr;
  }
  // An unchanged height needs no engine. Whole-number factors get no special route here, unlike in
  // the uncompressed version.
  if (h->height == height) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  return finish(manager_.make<CIP_ScaleHeightNNNQRLEEngine>(manager_), src, dst, h, src, dst, height);
}

CIP_Engine* CIP_ScaleWidthNNNQRLE::engine(CIP_Engine* prev, unsigned long width) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleWidthNNNQRLE::engine()",
                    "src/core/scale/source/cip_scalewidthnnnqrle", 60);
    return nullptr;
  }
  if (h->width == width) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  return finish(manager_.make<CIP_ScaleWidthNNNQRLEEngine>(manager_), src, dst, h, src, dst, width);
}

CIP_Engine* CIP_ScaleNNNQRLE::engine(CIP_Engine* prev, unsigned long width, unsigned long height) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ScaleNNNQRLE::engine()", "src/core/scale/source/cip_scalennnqrle",
                    62);
    return nullptr;
  }
  // Lines are dropped before their runs are rescaled; otherwise the width pass goes first, so that
  // repeated lines are not rescaled again. A null from the first pass makes the second factory
  // report an error and return null.
  if (height < h->height) {
    CIP_Engine* e = CIP_ScaleHeightNNNQRLE(manager_).engine(prev, height);
    return CIP_ScaleWidthNNNQRLE(manager_).engine(e, width);
  }
  CIP_Engine* e = CIP_ScaleWidthNNNQRLE(manager_).engine(prev, width);
  return CIP_ScaleHeightNNNQRLE(manager_).engine(e, height);
}

}  // namespace cip
