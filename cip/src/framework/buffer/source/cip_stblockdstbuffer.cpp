/*
 * Stores a byte stream in a list of equal memory blocks, so that a producer and its readers can
 * use different unit sizes. Readers pull: src_get() asks the manager to fill until enough bytes
 * are there, and the producer answers through get() and release(), which advance written_. Offsets
 * count from the start of the stream, and base_ is the offset of the first block still held. When
 * all readers have released a block it leaves the list, and its memory is cached for the next one.
 * The block size is settled on first use from both units and then stays fixed.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"

namespace cip {

namespace {
const char* const kFile = "src/framework/buffer/source/cip_stblockdstbuffer";
}

CIP_STBlockDstBuffer::BlockCache::~BlockCache() {
  if (block.data != nullptr && block.owned) manager_.deallocate(block.data);
}

// Holds one spare block at a time: memory already cached is freed before the new block takes its
// place.
void CIP_STBlockDstBuffer::BlockCache::put(const Block& b) {
  if (block.data != nullptr && block.owned) manager_.deallocate(block.data);
  block = b;
}

CIP_STBlockDstBuffer::~CIP_STBlockDstBuffer() {
  for (auto& b : blocks_)
    if (b.owned && b.data != nullptr) manager_.deallocate(b.data);
  if (spare_ != nullptr) manager_.deallocate(spare_);
}

CIP_STBlockDstBuffer* CIP_STBlockDstBuffer::create(CIP_Manager& m, unsigned long total) {
  return CIP_ObjectCreator<CIP_STBlockDstBuffer>::create(m, total);
}

bool CIP_STBlockDstBuffer::terminate() {
  if (spare_ != nullptr) {
    manager_.deallocate(spare_);
    spare_ = nullptr;
  }
  for (auto& b : blocks_) {
    if (b.owned && b.data != nullptr) manager_.deallocate(b.data);
    // Clearing the pointers and the list lets the destructor run later without freeing the same
    // memory twice.
    b.data = nullptr;
  }
  blocks_.clear();
  return true;
}

unsigned long CIP_STBlockDstBuffer::mem_block_bytes() {
  if (mem_block_ != 0) return mem_block_;
  const unsigned long b = write_unit_, s = read_unit_;
  unsigned long m = 0;
  if (b != 0 && s != 0) {
    if (b > s) {
      // Rounds the write unit up past a multiple of the read unit: write 100 and read 30 give 100
      // + 30 - 10 = 120. An exact multiple gains one more read unit, so 90 and 30 also give 120.
      // If the sum would overflow, m stays 0 and is refused below.
      if (b <= ~0ul - s) m = b + s - (b % s);
    } else {
      m = s;
    }
  }
  // A block has to hold a whole write unit and a whole number of read units, so that reads
  // starting at multiples of the read unit never straddle two blocks. Testing m for 0 first also
  // keeps a read unit of 0 away from the modulo.
  if (m == 0 || b > m || s > m || m % s != 0) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_STBlockDstBuffer::mem_block_bytes()", kFile, 614);
    return 0;
  }
  mem_block_ = m;
  return m;
}

bool CIP_STBlockDstBuffer::new_block() {
  Block b;
  if (cache_.block.data != nullptr && cache_.block.owned) {
    b = cache_.block;
    // Emptying the cache passes ownership to the list, so the memory has one owner.
    cache_.block = Block();
  } else {
    b.data = static_cast<unsigned char*>(manager_.allocate(mem_block_));
    if (b.data == nullptr) return false;
    b.owned = true;
  }
  if (!blocks_.push_back(b)) {
    if (b.owned) manager_.deallocate(b.data);
    return false;
  }
  return true;
}

bool CIP_STBlockDstBuffer::del_block() {
  if (blocks_.empty()) return false;
  Block first = blocks_[0];
  // Memory supplied by a caller is not owned and must not enter the cache; its entry is merely
  // removed from the list.
  if (first.owned && first.data != nullptr) cache_.put(first);
  blocks_.erase(blocks_.begin());
  // base_ moves by a full block, so it stays a multiple of the block size and written_ % m remains
  // the offset inside a block.
  base_ += mem_block_;
  return true;
}

bool CIP_STBlockDstBuffer::put_block(unsigned long index, const Block& block) {
  // An index past the end would leave a gap in the stream; one equal to the size appends.
  if (index > blocks_.size()) return false;
  if (index == blocks_.size()) return blocks_.push_back(block);
  if (blocks_[index].owned && blocks_[index].data != nullptr) cache_.put(blocks_[index]);
  blocks_[index] = block;
  return true;
}

unsigned char* CIP_STBlockDstBuffer::get() {
  if (state_ != ready) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_STBlockDstBuffer::get()", kFile, 59);
    return nullptr;
  }
  // Equality passes, so a write can still begin when written_ + dropped_ has just reached the
  // total, the point at which src_get() asks for one more fill.
  if (total_ < written_ + dropped_) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_STBlockDstBuffer::get()", kFile, 65);
    return nullptr;
  }
  const unsigned long m = mem_block_bytes();
  if (m == 0) return nullptr;
  if (written_ < base_) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_STBlockDstBuffer::get()", kFile, __LINE__);
    return nullptr;
  }
  const unsigned long i = (written_ - base_) / m, o = written_ % m;
  // The producer needs one contiguous unit, so when the block's remainder is too short it writes
  // to the spare and release() splits the data. With blocks of 120 and a unit of 100, the second
  // write starts at 100 and finds just 20 bytes left.
  if (o != 0 && m - o < write_unit_) {
    if (i >= blocks_.size()) return nullptr;
    if (spare_ == nullptr) {
      spare_ = static_cast<unsigned char*>(manager_.allocate(write_unit_));
      if (spare_ == nullptr) return nullptr;
    }
    state_ = writing_spare;
    return spare_;
  }
  if (o != 0) {
    if (i >= blocks_.size()) return nullptr;
    state_ = writing;
    return blocks_[i].data + o;
  }
  if (i > blocks_.size()) return nullptr;
  // A block may already be in place at this index, put there by src_get() with a target; the
  // producer then writes straight into the reader's memory.
  if (i == blocks_.size() && !new_block()) return nullptr;
  state_ = writing;
  return blocks_[i].data;
}

bool CIP_STBlockDstBuffer::release(unsigned long n) {
  if (state_ != writing && state_ != writing_spare) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_STBlockDstBuffer::release()", kFile, 143);
    return false;
  }
  if (n > write_unit_) n = write_unit_;
  if (state_ == writing_spare) {
    const unsigned long m = mem_block_;
    const unsigned long i = (written_ - base_) / m, o = written_ % m, room = m - o;
    if (n > room) {
      // Continuing the 120 and 100 example, 20 bytes complete this block and 80 open the next.
      // written_ advances after the copies, so a failed allocation does not publish partial data.
      std::memcpy(blocks_[i].data + o, spare_, room);
      if (i + 1 == blocks_.size() && !new_block()) return false;
      std::memcpy(blocks_[i + 1].data, spare_ + room, n - room);
    } else {
      std::memcpy(blocks_[i].data + o, spare_, n);
    }
  }
  written_ += n;
  state_ = ready;
  return true;
}

unsigned char* CIP_STBlockDstBuffer::src_get(unsigned long p, unsigned long& size) {
  const unsigned long m = mem_block_bytes();
  if (m == 0) return nullptr;
  // A producer that reports success without writing cannot keep a reader waiting.
  for (unsigned stalls = 0; written_ < p + read_unit_ && stalls < 16;) {
    const unsigned long before = written_;
    if (!fill(manager_, front())) break;
    stalls = written_ == before ? stalls + 1 : 0;
  }
  if (total_ <= written_ + dropped_) fill(manager_, front());
  if (written_ <= p) {
    size = 0;
    return nullptr;
  }
  // Data before base_ has already been released and its block dropped, so it cannot be read again.
  if (p < base_) return nullptr;
  const unsigned long i = (p - base_) / m;
  if (i >= blocks_.size() || blocks_[i].data == nullptr) return nullptr;
  const unsigned long avail = written_ - p;
  // The result is cut by what is written, by the read unit and by the end of the block. With 250
  // bytes written, a unit of 30 and p at 240, 10 bytes are returned.
  size = avail < read_unit_ ? avail : read_unit_;
  const unsigned long within = m - p % m;
  if (size > within) size = within;
  return blocks_[i].data + p % m;
}

bool CIP_STBlockDstBuffer::src_get(unsigned char* target, unsigned long p, unsigned long& size) {
  const unsigned long m = mem_block_bytes();
  if (m == 0) return false;
  // Avoids a copy by installing the caller's buffer as the block itself. This needs a block of
  // exactly one read unit, an aligned position, data still to come and no write in progress. With
  // a second reader it is not done, since that reader would then depend on this caller's memory.
  if (readers_.size() <= 1 && m == read_unit_ && p + read_unit_ > written_ && state_ == ready && p >= base_ &&
      p % m == 0) {
    const unsigned long i = (p - base_) / m;
    if (i <= blocks_.size()) {
      if (written_ > p) {
        if (i >= blocks_.size() || blocks_[i].data == nullptr) return false;
        // Bytes the producer has already written for this block must move over before the target
        // replaces it.
        std::memcpy(target, blocks_[i].data, written_ - p);
      }
      Block b;
      b.data = target;
      // Marked as not owned so that the buffer is never freed or cached here. The target has to
      // stay valid while its entry remains in the list.
      b.owned = false;
      if (!put_block(i, b)) return false;
      return src_get(p, size) == target;
    }
  }
  unsigned char* q = src_get(p, size);
  if (q == nullptr) return false;
  if (q != target) std::memmove(target, q, size);
  return true;
}

bool CIP_STBlockDstBuffer::src_skip(CIP_SrcBuffer*, unsigned long p, unsigned long& size) {
  const unsigned long m = mem_block_bytes();
  if (m == 0) return false;
  size = 0;
  if (written_ >= p + read_unit_) {
    size = read_unit_;
    return true;
  }
  const unsigned long missing = p + read_unit_ - written_;
  const unsigned long k = missing / write_unit_, r = missing % write_unit_;
  bool wrote = false;
  if (k > 0) {
    const unsigned long w0 = written_;
    for (unsigned long j = 0; j < k; ++j)
      if (!fill_skip(manager_, front())) return false;
    if (written_ > w0) {
      wrote = true;
      size = written_ - w0;
    } else {
      // Units skipped without being written get no stream offset and count towards the total
      // alone. With both units at 100 and nothing written, a skip adds 100 to dropped_ and leaves
      // size 0, so the reader's position stays at 0.
      dropped_ += k * write_unit_;
    }
  }
  if (r > 0) {
    fill(manager_, front());
    size += missing;
  }
  if (total_ <= written_ + dropped_) fill(manager_, front());
  if (wrote) return written_ >= p + read_unit_;
  return true;
}

bool CIP_STBlockDstBuffer::src_release(CIP_SrcBuffer* reader, unsigned long p) {
  unsigned long m = p;
  // A single reader's position decides directly. With several, the smallest does, because the
  // slowest still needs everything after it.
  if (readers_.size() != 1) {
    if (readers_.empty()) return false;
    bool found = false;
    unsigned long smallest = ~0ul;
    for (auto& e : readers_) {
      if (e.reader == reader) {
        e.position = p;
        found = true;
      }
      if (e.position < smallest) smallest = e.position;
    }
    if (!found) return false;
    m = smallest;
  }
  const unsigned long mb = mem_block_;
  // This test also keeps m - mb below from wrapping. With blocks of 120 and readers at 240 and
  // 130, the smallest is 130: the block at 0 goes, and the one at 120 stays.
  if (mb == 0 || mb > m) return true;
  while (base_ <= m - mb && !blocks_.empty()) {
    if (!del_block()) return false;
  }
  return true;
}

bool CIP_STBlockDstBuffer::src_end(CIP_SrcBuffer* reader) {
  for (auto it = readers_.begin(); it != readers_.end(); ++it) {
    if (it->reader == reader) {
      // Removing the entry frees no blocks by itself; those held back for this reader can go at
      // the next src_release().
      readers_.erase(it);
      return true;
    }
  }
  manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_STBlockDstBuffer::src_end()", kFile, 440);
  return false;
}

CIP_SrcBuffer* CIP_STBlockDstBuffer::create_src_buffer(CIP_DstBuffer* destination) {
  CIP_SrcBuffer* r = CIP_DstBufferImpl::create_src_buffer(destination);
  if (r == nullptr) return nullptr;
  // Each reader is registered at position 0, so it holds back all blocks until its first release
  // is reported.
  if (!readers_.push_back({r, 0})) {
    r->destroy();
    return nullptr;
  }
  return r;
}

CIP_Vector<CIP_SrcBuffer*> CIP_STBlockDstBuffer::create_src_buffer(CIP_DstBuffer* destination, unsigned long n) {
  CIP_Vector<CIP_SrcBuffer*> v = CIP_DstBufferImpl::create_src_buffer(destination, n);
  // A short vector means the base call failed and has already destroyed any readers it made, so
  // there is nothing to undo here.
  if (v.size() != n) {
    v.clear();
    return v;
  }
  for (unsigned long i = 0; i < n; ++i) {
    if (!readers_.push_back({v[i], 0})) {
      // Takes back the i entries already registered, then destroys the whole group, so that
      // readers_ keeps no pointer to a destroyed reader.
      for (unsigned long j = 0; j < i; ++j) readers_.pop_back();
      for (auto* r : v) r->destroy();
      v.clear();
      return v;
    }
  }
  return v;
}

}  // namespace cip
