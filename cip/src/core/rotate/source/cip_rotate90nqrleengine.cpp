/*
 * Rotates a 1-bit NQ RLE image by working on runs, without expanding it to a bitmap. The first
 * execute() reads the input through CIP_NQRLEBuffer and builds the complete output in an edge list
 * with one entry per output line. That call and the following ones each write a single line, and
 * execute() returns false once the lines are used up. initiate() must have created the input
 * buffer and the edge list before that.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_nqrle.h"
#include "framework/cip_rotate90.h"

namespace cip {

namespace {
const char* const kF = "src/core/rotate/source/cip_rotate90nqrle";
const char* const kE = "src/core/rotate/source/cip_rotate90nqrleengine";
}  // namespace

bool CIP_Rotate90NQRLEEngine::check_src_condition(const CIP_Header* h) const {
  return h != nullptr && h->bits == 1 && h->channels == 1 && h->encode_type() == CIP_EncodeType::nq_rle() &&
         h->width < (1ul << 32) && h->height < (1ul << 32);
}

bool CIP_Rotate90NQRLEEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, long angle) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_Rotate90NQRLEEngine::initiate()", kE, 94);
    return false;
  }
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  if (!check_src_condition(header)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_Rotate90NQRLEEngine::initiate()", kE, 103);
    return false;
  }
  // A zero turn reaches the error branch below, since the factory returns the previous stage for
  // it.
  long a = angle % 360;
  if (a < 0) a += 360;
  if (a == 180) {
    out_width_ = static_cast<std::uint32_t>(header->width);
    out_height_ = static_cast<std::uint32_t>(header->height);
  } else if (a == 90 || a == 270) {
    out_width_ = static_cast<std::uint32_t>(header->height);
    out_height_ = static_cast<std::uint32_t>(header->width);
  } else {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90NQRLEEngine::initiate()", kE, 120);
    return false;
  }
  angle_ = a;
  // On a failure from here on, the objects already built stay in the members, where terminate()
  // releases them.
  input_ = CIP_NQRLEBuffer::create(manager_, src, header);
  if (input_ == nullptr) return false;
  edges_ = manager_.make<CIP_EdgeList>(manager_);
  if (edges_ == nullptr) return false;
  if (!edges_->initiate(out_height_)) return false;
  edges_->initiated = true;
  out_header_.width = out_width_;
  out_header_.height = out_height_;
  return dst_->block_bytes(CIP_NQRLEBufferBase::need_bytes(out_width_));
}

bool CIP_Rotate90NQRLEEngine::terminate() {
  if (input_ != nullptr) {
    CIP_NQRLEBuffer* b = input_;
    input_ = nullptr;
    b->destroy();
  }
  if (edges_ != nullptr) {
    CIP_EdgeList* e = edges_;
    edges_ = nullptr;
    e->destroy();
  }
  return CIP_ProcessEngine::terminate();
}

namespace {
// Reflects runs so that position p becomes m - p, where m is the last column. Pairs are first put
// in reverse order, then the ends of each are exchanged, which keeps the list ascending. With m =
// 9, the runs 1-2 and 5-7 become 2-4 and 7-8. For an empty list n - 2 wraps, but the n >= 2 test
// stops the loop.
void mirror(CIP_EdgeList::CIP_EdgeVector& v, std::uint32_t m) {
  const std::uint32_t n = v.count;
  for (std::uint32_t i = 0, j = n - 2; n >= 2 && i < j; i += 2, j -= 2) {
    std::swap(v.values[i], v.values[j]);
    std::swap(v.values[i + 1], v.values[j + 1]);
  }
  for (std::uint32_t i = 0; i + 1 < n; i += 2) {
    const std::uint32_t s = v.values[i], e = v.values[i + 1];
    v.values[i] = m - e;
    v.values[i + 1] = m - s;
  }
}
}  // namespace

// Source column x becomes output line x. Rows are visited in ascending order, so grow() joins
// vertically adjacent pixels into runs of y values.
bool CIP_Rotate90NQRLEEngine::rotate90() {
  const unsigned long H = input_->height();
  for (unsigned long y = 0; y < H; ++y) {
    auto it = input_->begin(y);
    // begin() triggers the decode and returns an empty iterator on failure, which would otherwise
    // pass for a blank line.
    if (!input_->registered()) return false;
    for (; !it.is_end(); it++) {
      const CIP_Run r = *it;
      for (std::uint64_t x = r.first; x <= r.second; ++x) edges_->line(x).grow(static_cast<std::uint32_t>(y));
    }
  }
  for (unsigned long i = 0; i < edges_->line_count(); ++i) {
    // The last run of a line is still open and must be stored before mirroring. The mirror then
    // turns y into column H - 1 - y.
    edges_->line(i).finish();
    if (edges_->line(i).failed) return false;
    mirror(edges_->line(i), out_width_ - 1);
  }
  return true;
}

// Source column x becomes output line W - 1 - x, with W the source width. The output column is y
// itself, so the runs are already ascending and need no mirroring.
bool CIP_Rotate90NQRLEEngine::rotate270() {
  const unsigned long H = input_->height();
  const std::uint32_t W = out_height_;
  for (unsigned long y = 0; y < H; ++y) {
    auto it = input_->begin(y);
    if (!input_->registered()) return false;
    for (; !it.is_end(); it++) {
      const CIP_Run r = *it;
      for (std::uint64_t x = W - 1 - r.second; x <= W - 1ul - r.first; ++x)
        edges_->line(x).grow(static_cast<std::uint32_t>(y));
    }
  }
  for (unsigned long i = 0; i < edges_->line_count(); ++i) {
    edges_->line(i).finish();
    if (edges_->line(i).failed) return false;
  }
  return true;
}

// Rows keep their runs, so these are copied whole into line H - 1 - y instead of going through
// grow(), and then mirrored left to right.
bool CIP_Rotate90NQRLEEngine::rotate180() {
  const unsigned long H = input_->height();
  for (unsigned long y = 0; y < H; ++y) {
    auto it = input_->begin(y);
    if (!input_->registered()) return false;
    auto& line = edges_->line(H - 1 - y);
    for (; !it.is_end(); it++) {
      const CIP_Run r = *it;
      if (line.count + 2 > line.values.size() && !line.values.resize(line.values.size() + 128, 0)) return false;
      line.values[line.count++] = r.first;
      line.values[line.count++] = r.second;
    }
  }
  for (unsigned long i = 0; i < edges_->line_count(); ++i) mirror(edges_->line(i), out_width_ - 1);
  return true;
}

bool CIP_Rotate90NQRLEEngine::execute() {
  if (next_line_ >= out_height_) return false;
  if (!rotated_) {
    rotated_ = true;
    const bool ok = angle_ == 90 ? rotate90() : angle_ == 180 ? rotate180() : angle_ == 270 ? rotate270() : false;
    if (!ok) {
      // Moving to the end makes later calls return false instead of writing lines from an
      // incomplete rotation.
      next_line_ = out_height_;
      return false;
    }
  }
  auto& line = edges_->line(next_line_);
  ++next_line_;
  // count is the number of stored values, two per run, which is the unit write_nqrle_line()
  // expects.
  return write_nqrle_line(dst_, line.values.data(), line.count);
}

CIP_Engine* CIP_Rotate90NQRLE::engine(CIP_Engine* prev, long angle) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90NQRLE::engine()", kF, 61);
    return nullptr;
  }
  // Angles off the 90-degree grid are refused before an engine is built, and full turns return the
  // previous stage unchanged.
  if (angle % 90 != 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Rotate90NQRLE::engine()", kF, 67);
    return nullptr;
  }
  if (angle % 360 == 0) return prev;
  CIP_SrcBuffer* src = prev->src_buffer();
  CIP_DstBuffer* dst = manager_.dst_buffer();
  return finish(manager_.make<CIP_Rotate90NQRLEEngine>(manager_), src, dst, h, src, dst, angle);
}

}  // namespace cip
