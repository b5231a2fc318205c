/*
 * Decodes a 1-bit NQ RLE image into one vector of runs per line, serves iterators over those lines
 * and writes lines back in the same encoding. Decoding is lazy: initiate() keeps the source, and
 * the first begin() or end() has regist_runarray() read the image, after which lines come from
 * memory. An encoded line is a series of 8-byte records, first and last pixel of a run, closed by
 * two kEol words. A LineIterator views a buffer line or holds its own runs, where intersect() and
 * merge() leave their result. The edge list joins single positions into runs for the rotation
 * engine.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_nqrle.h"

namespace cip {

namespace {
const char* const kBase = "src/core/nqrle/source/cip_nqrlebufferbase";
const char* const kBuf = "src/core/nqrle/source/cip_nqrlebuffer";
constexpr std::uint32_t kEol = 0xFFFFFFFFu;
}  // namespace

CIP_NQRLEBufferBase::SrcBufHolder* CIP_NQRLEBufferBase::SrcBufHolder::create(CIP_Manager& m) {
  auto* h = m.make<SrcBufHolder>(m);
  if (h != nullptr) h->initiated = true;
  return h;
}

bool CIP_NQRLEBufferBase::initiate(CIP_SrcBuffer* src, const CIP_Header* header) {
  if (src == nullptr || header == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_NQRLEBufferBase::initiate()", kBase, 49);
    return false;
  }
  // Run ends and the stored width are 32-bit, so larger images are refused here and the later
  // narrowing cast cannot lose bits.
  if (header->encode_type() != CIP_EncodeType::nq_rle() || header->data_type() != CIP_DataType::u_integer_id ||
      header->bits != 1 || header->channels != 1 || header->width >= (1ul << 32) || header->height >= (1ul << 32)) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_NQRLEBufferBase::initiate()", kBase, 63);
    return false;
  }
  src_ = src;
  header_ = header;
  holder_ = SrcBufHolder::create(manager_);
  if (holder_ == nullptr) return false;
  return holder_->depend_on(src);
}

bool CIP_NQRLEBufferBase::terminate() {
  if (area_ != nullptr) manager_.deallocate(area_);
  area_ = nullptr;
  drop_holder();
  return true;
}

// The member is cleared before destroy() runs, so a second call, for instance from terminate()
// after a finished decode, finds null and returns.
void CIP_NQRLEBufferBase::drop_holder() {
  if (holder_ == nullptr) return;
  SrcBufHolder* h = holder_;
  holder_ = nullptr;
  h->destroy();
}

// ---- iterator ----

using LineIterator = CIP_NQRLEBufferBase::LineIterator;

// An iterator over a buffer line shares that line's vector, while one with its own runs gets a
// copy of them. The target must not point at the other iterator's own_, which would dangle once
// that iterator is gone.
LineIterator::LineIterator(const LineIterator& o) : own_(o.own_), target_(&own_), index_(o.index_), size_(o.size_) {
  if (own_.empty() && o.target_ != &o.own_) target_ = o.target_;
}

LineIterator& LineIterator::operator=(const LineIterator& o) {
  if (this != &o) {
    own_ = o.own_;
    index_ = o.index_;
    size_ = o.size_;
    target_ = (own_.empty() && o.target_ != &o.own_) ? o.target_ : &own_;
  }
  return *this;
}

LineIterator LineIterator::operator++(int) {
  LineIterator copy(*this);
  if (index_ < size_) ++index_;
  return copy;
}

LineIterator LineIterator::operator--(int) {
  LineIterator copy(*this);
  if (index_ > 0) --index_;
  return copy;
}

void LineIterator::reset() {
  own_.clear();
  target_ = &own_;
  index_ = size_ = 0;
}

// Appends a run without checking its order against the earlier ones. An iterator that still views
// a shared line first copies that line into own_, so the buffer's decoded data stays unchanged.
bool LineIterator::put_s_e(std::uint32_t start, std::uint32_t end) {
  if (own_.empty() && target_ != &own_) {
    if (!own_.assign(target_->begin(), target_->end())) return false;
    target_ = &own_;
  }
  if (!own_.push_back(CIP_Run(start, end))) return false;
  size_ = own_.size();
  return true;
}

namespace {
// Appends to a result line; false when the line has no memory.
bool append(CIP_RunVector& out, std::uint64_t start, std::uint64_t end) {
  return out.push_back(CIP_Run(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)));
}
}  // namespace

// Walks both sorted lists together and drops whichever run ends first, since nothing later in the
// other list can reach it. With a = 2-9 and b = 4-5, 8-12 the first step emits 4-5 and drops b's
// run, the second emits 8-9. The result is built in a separate vector, so either operand may be
// this iterator, and a failed append leaves the old runs in place.
bool LineIterator::intersect(const LineIterator& a, const LineIterator& b) {
  const CIP_RunVector& ra = a.runs();
  const CIP_RunVector& rb = b.runs();
  const unsigned long na = a.size(), nb = b.size();
  CIP_RunVector out(own_.manager());
  unsigned long i = 0, j = 0;
  while (i < na && j < nb) {
    const std::uint32_t lo = ra[i].first > rb[j].first ? ra[i].first : rb[j].first;
    std::uint32_t hi;
    if (ra[i].second == rb[j].second) {
      hi = ra[i].second;
      ++i;
      ++j;
    } else if (ra[i].second < rb[j].second) {
      hi = ra[i].second;
      ++i;
    } else {
      hi = rb[j].second;
      ++j;
    }
    if (lo <= hi && !append(out, lo, hi)) return false;
  }
  own_ = std::move(out);
  target_ = &own_;
  index_ = 0;
  size_ = own_.size();
  return true;
}

// Forms the union of two sorted lists. Ends are kept half-open in 64 bits, so adding one to the
// largest 32-bit value does not wrap, and the <= tests also join runs that merely touch: 0-3 and
// 4-6 give ge = 4, then 7, and come out as 0-6.
bool LineIterator::merge(const LineIterator& a, const LineIterator& b) {
  const CIP_RunVector& ra = a.runs();
  const CIP_RunVector& rb = b.runs();
  const unsigned long na = a.size(), nb = b.size();
  CIP_RunVector out(own_.manager());
  unsigned long i = 0, j = 0;
  while (i < na && j < nb) {
    // grow from the run with the smaller start (a's on a tie), half-open
    std::uint64_t gs, ge;
    if (ra[i].first <= rb[j].first) {
      gs = ra[i].first;
      ge = std::uint64_t(ra[i].second) + 1;
      ++i;
    } else {
      gs = rb[j].first;
      ge = std::uint64_t(rb[j].second) + 1;
      ++j;
    }
    for (;;) {
      if (i < na && ra[i].first <= ge) {
        if (std::uint64_t(ra[i].second) + 1 > ge) ge = std::uint64_t(ra[i].second) + 1;
        ++i;
      } else if (j < nb && rb[j].first <= ge) {
        if (std::uint64_t(rb[j].second) + 1 > ge) ge = std::uint64_t(rb[j].second) + 1;
        ++j;
      } else {
        break;
      }
    }
    if (!append(out, gs, ge - 1)) return false;
  }
  // One list is used up here, and what is left of the other starts beyond the last run emitted, so
  // it is copied unchanged.
  for (; i < na; ++i)
    if (!append(out, ra[i].first, ra[i].second)) return false;
  for (; j < nb; ++j)
    if (!append(out, rb[j].first, rb[j].second)) return false;
  own_ = std::move(out);
  target_ = &own_;
  index_ = 0;
  size_ = own_.size();
  return true;
}

// Takes the number of 32-bit values, two per run, not the number of runs. The block size is
// rounded down to a multiple of 8 so that no record is split between two blocks.
bool write_nqrle_line(CIP_DstBuffer* dst, const std::uint32_t* values, unsigned long count) {
  const unsigned long block = dst->block_bytes() & ~7ul;
  if (block < 8) return false;
  unsigned long remaining = count * 4 + 8;  // bytes including the end-of-line record
  unsigned long done = 0;                   // values written
  unsigned char* p = dst->get();
  if (p == nullptr) return false;
  // With an even count, a remainder above the block size exceeds it by at least 8 bytes, so a full
  // block holds run values alone and the end record is left for the tail. For 6 values and 16-byte
  // blocks, 4 values go out first, then 2 values plus the end record.
  while (remaining > block) {
    const unsigned long n = block / 4;
    std::memcpy(p, values + done, n * 4);
    done += n;
    remaining -= block;
    if (!dst->release(block)) return false;
    p = dst->get();
    if (p == nullptr) return false;
  }
  const unsigned long rest = count - done;
  if (rest != 0) std::memcpy(p, values + done, rest * 4);
  const std::uint32_t eol[2] = {kEol, kEol};
  std::memcpy(p + rest * 4, eol, 8);
  return dst->release(rest * 4 + 8);
}

// Writes the whole line wherever the cursor stands, because index_ plays no part.
bool LineIterator::write(CIP_DstBuffer* dst) const {
  const unsigned long n = size_;
  static_assert(sizeof(CIP_Run) == 8, "runs are two 32-bit words");
  return write_nqrle_line(dst, reinterpret_cast<const std::uint32_t*>(target_->data()), n * 2);
}

// ---- the buffer ----

CIP_NQRLEBuffer::~CIP_NQRLEBuffer() {
  for (auto* l : lines_) {
    if (l != nullptr) {
      l->~CIP_RunVector();
      manager_.deallocate(l);
    }
  }
}

CIP_NQRLEBuffer* CIP_NQRLEBuffer::create(CIP_Manager& m, CIP_SrcBuffer* src, const CIP_Header* header) {
  return CIP_ObjectCreator<CIP_NQRLEBuffer>::create(m, src, header);
}

bool CIP_NQRLEBuffer::initiate(CIP_SrcBuffer* src, const CIP_Header* header) {
  if (!CIP_NQRLEBufferBase::initiate(src, header)) return false;
  height_ = header->height;
  width_ = static_cast<std::uint32_t>(header->width);
  return true;
}

bool CIP_NQRLEBuffer::terminate() { return CIP_NQRLEBufferBase::terminate(); }

// The first call may read the entire image. A failed read and a line number past the end both give
// an iterator without runs, so a caller must check registered() to tell a failure from a blank
// line.
LineIterator CIP_NQRLEBuffer::begin(unsigned long line) {
  if (!registered_ && !regist_runarray(src_, header_)) return LineIterator(manager_);
  if (line >= lines_.size()) return LineIterator(manager_);
  return LineIterator(*lines_[line], 0);
}

LineIterator CIP_NQRLEBuffer::end(unsigned long line) {
  if (!registered_ && !regist_runarray(src_, header_)) return LineIterator(manager_);
  if (line >= lines_.size()) return LineIterator(manager_);
  return LineIterator(*lines_[line], lines_[line]->size());
}

bool CIP_NQRLEBuffer::regist_runarray(CIP_SrcBuffer* src, const CIP_Header*) {
  if (registered_) return true;
  if (src == nullptr || holder_ == nullptr) return false;
  // start over after an earlier failure
  for (auto* l : lines_) {
    l->~CIP_RunVector();
    manager_.deallocate(l);
  }
  lines_.clear();
  // Units are rounded up to whole 8-byte records, 20 bytes becoming 24 for example, so the parser
  // below never meets half a record.
  unsigned long block = (src->block_bytes() + 7) & ~7ul;
  if (block == 0) block = 8;
  if (!src->block_bytes(block)) {
    // a reader that has started keeps its unit
    block = src->block_bytes();
    if (block == 0 || block % 8 != 0) return false;
  }
  if (area_ == nullptr) {
    area_ = static_cast<unsigned char*>(manager_.allocate(block));
    if (area_ == nullptr) return false;
  }
  if (!lines_.reserve(height_)) return false;
  auto* current = manager_.make<CIP_RunVector>(manager_);
  if (current == nullptr) return false;
  // The vector being filled belongs to this function until it is pushed into lines_, so the error
  // exits before that point have to free it.
  auto drop_current = [&] {
    if (current != nullptr) {
      current->~CIP_RunVector();
      manager_.deallocate(current);
      current = nullptr;
    }
  };
  // Starting at -2 lets the first run of a line begin at pixel 0, which the gap test below would
  // reject with -1.
  long long prev_end = -2;
  while (lines_.size() < height_) {
    unsigned long n = 0;
    if (!src->get(area_, &n) || n % 8 != 0 || n == 0) {
      if (n != 0 && n % 8 == 0) src->release();
      manager_.status(CIP_ERROR_INVALID_DATA, "CIP_NQRLEBuffer::regist_runarray()", kBuf, 168);
      drop_current();
      return false;
    }
    if (!src->release()) {
      drop_current();
      return false;
    }
    for (unsigned long at = 0; at < n && lines_.size() < height_; at += 8) {
      std::uint32_t w[2];
      std::memcpy(w, area_ + at, 8);
      // The marker cannot collide with a pixel position: width is at most 0xFFFFFFFF, so the last
      // valid position is 0xFFFFFFFE.
      if (w[0] == kEol) {
        if (!lines_.push_back(current)) {
          drop_current();
          return false;
        }
        // The vector now belongs to lines_, and clearing the pointer keeps drop_current() from
        // freeing it a second time.
        current = nullptr;
        prev_end = -2;
        if (lines_.size() < height_) {
          current = manager_.make<CIP_RunVector>(manager_);
          if (current == nullptr) return false;
        }
        continue;
      }
      // Runs must lie inside the line, ascend and leave a gap of at least one pixel. After a run
      // ending at 5, a start of 6 is rejected and 7 is accepted.
      if (w[0] > w[1] || w[1] >= width_ || static_cast<long long>(w[0]) <= prev_end + 1) {
        manager_.status(CIP_ERROR_INVALID_DATA, "CIP_NQRLEBuffer::regist_runarray()", kBuf, 199);
        drop_current();
        return false;
      }
      if (!current->push_back(CIP_Run(w[0], w[1]))) {
        drop_current();
        return false;
      }
      prev_end = w[1];
    }
  }
  // Has an effect just for an image of height zero, where the first vector was made but no line
  // was ever closed.
  drop_current();
  registered_ = true;
  // The decoded lines no longer depend on the source, so the hold on it can go.
  drop_holder();
  return true;
}

// The storage behind values is not resized, so it must already have room for o.count values of 4
// bytes.
void NQRLELine::copy(const NQRLELine& o) {
  cursor = o.cursor;
  count = o.count;
  if (values != nullptr && o.values != nullptr && count != 0) std::memcpy(values, o.values, count * 4);
}

// ---- edge lists ----

void CIP_EdgeList::CIP_EdgeVector::finish() {
  if (!open) return;
  open = false;
  if (count + 2 > values.size() && !values.resize(values.size() + 128, 0)) {
    failed = true;
    return;
  }
  values[count++] = first;
  values[count++] = last;
}

// Positions must arrive in ascending order without repeats. The sequence 3, 4, 5, 9 extends one
// run to 3-5, stores it when 9 arrives and leaves 9-9 open until finish() is called.
void CIP_EdgeList::CIP_EdgeVector::grow(std::uint32_t p) {
  if (open && p == last + 1) {
    last = p;
    return;
  }
  finish();
  open = true;
  first = last = p;
}

CIP_EdgeList::~CIP_EdgeList() { terminate(); }

bool CIP_EdgeList::terminate() {
  for (auto* v : lines_) {
    if (v != nullptr) {
      v->~CIP_EdgeVector();
      manager_.deallocate(v);
    }
  }
  lines_.clear();
  return true;
}

bool CIP_EdgeList::initiate(unsigned long n) {
  // Slots start as null, so if an allocation fails midway, terminate() can skip the ones that were
  // not filled.
  if (!lines_.resize(n, nullptr)) return false;
  line_count_ = n;
  for (unsigned long i = 0; i < n; ++i) {
    void* p = manager_.allocate(sizeof(CIP_EdgeVector));
    if (p == nullptr) {
      manager_.status(CIP_ERROR_NOT_ENOUGH_MEMORY, "CIP_EdgeList::initiate()", "src/core/rotate/source/cip_edgelist",
                      263);
      return false;
    }
    lines_[i] = new (p) CIP_EdgeVector(manager_);
  }
  return true;
}

}  // namespace cip
