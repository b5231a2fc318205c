/*
 * Copies the output of an engine into memory supplied by the caller. CIP_WriteMemory::engine()
 * sends raw data with the default function to an engine that fills one area, and everything else
 * to an engine that calls a function for more room whenever its area is full. In both, initiate()
 * sets the cursor, the room left and the block size asked of the source, and must succeed before
 * execute() is called. Each execute() then takes one block, and false means either the end or a
 * failure. The running byte count goes through written_.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_readwrite.h"

namespace cip {

namespace {
const char* const kWM = "src/core/memory/source/cip_writememory";
const char* const kWME = "src/core/memory/source/cip_writememoryengine";
const char* const kRB = "src/core/memory/source/cip_writerawbytearray";
const char* const kRBE = "src/core/memory/source/cip_writerawbytearrayengine";

// Gives the mask that clears the unused low bits in the last byte of a line. Ten 1-bit pixels in
// one channel leave 10 % 8 = 2 bits, so the mask is 0xC0. 0xFF means nothing to clear, as for data
// that is not raw or has 8 bits or more.
unsigned char last_byte_mask(const CIP_Header& h) {
  if (!h.is_raw() || h.bits > 7) return 0xFF;
  const unsigned r = static_cast<unsigned>((h.width * h.bits * h.channels) % 8);
  return r == 0 ? 0xFF : static_cast<unsigned char>(0xFFu << (8 - r));
}
}  // namespace

bool CIP_WriteMemoryEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, unsigned char* area,
                                     unsigned long area_bytes, unsigned long* written, CIP_CallbackFunction function,
                                     void* argument) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_WriteMemoryEngine::initiate()", kWME, __LINE__);
    return false;
  }
  if (!CIP_AnalyzeEngine::initiate(header, src)) return false;
  // A null area is allowed when its size is 0: the first bytes to arrive then make execute() ask
  // the function for an area.
  if ((area == nullptr && area_bytes != 0) || function.is_null()) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_WriteMemoryEngine::initiate()", kWME, __LINE__);
    return false;
  }
  // Falling back to an own counter lets execute() add without a null test. A caller's counter must
  // live as long as the engine runs.
  written_ = written != nullptr ? written : &own_written_;
  *written_ = 0;
  function_ = function;
  info_.call_number = 1;
  info_.area = area;
  info_.area_bytes = area_bytes;
  info_.user_arg = argument;
  go_on_ = true;
  lines_ = 0;
  cursor_ = area;
  room_ = area_bytes;
  line_limit_ = header->height;
  raw_ = header->is_raw();
  mask_ = last_byte_mask(*header);
  // Raw data comes one line per block, so that the mask in execute() lands on the end of a line.
  // Other data has no lines to respect and uses the manager's default size.
  const unsigned long block = raw_ ? header->line_bytes() : manager_.default_block_bytes();
  return src_->block_bytes(block);
}

bool CIP_WriteMemoryEngine::execute() {
  if (!go_on_) return false;
  // The line limit holds for raw data alone; other data ends when the source returns null.
  if (raw_ && lines_ >= line_limit_) return false;
  unsigned long n = 0;
  const unsigned char* p = src_->get(&n);
  if (p == nullptr) return false;
  if (n <= room_) {
    // The test keeps a null cursor_ out of memmove(), which may not be given one even for 0 bytes.
    if (n != 0) std::memmove(cursor_, p, n);
    cursor_ += n;
    room_ -= n;
    *written_ += n;
  } else {
    // Splits a block over several areas. With 10 bytes of room, a block of 25 and new areas of 10,
    // it copies 10, asks, copies 10, asks, then copies 5. The function is called when bytes are
    // still waiting, so an area filled exactly by the end of a block is not handed over until more
    // data comes.
    while (n > 0) {
      if (room_ > 0) {
        const unsigned long k = n < room_ ? n : room_;
        std::memmove(cursor_, p, k);
        p += k;
        cursor_ += k;
        *written_ += k;
        n -= k;
        room_ -= k;
        continue;
      }
      bool answer = false;
      try {
        answer = function_(&info_);
      } catch (...) {
        answer = false;  // a caller's function that throws counts as a refusal
      }
      go_on_ = answer;
      ++info_.call_number;
      if (!answer) {
        manager_.status(CIP_ERROR_IO_ERROR, "CIP_WriteMemoryEngine::execute()", kWME, __LINE__);
        // The block taken by get() is given back on failure too. Bytes already copied stay in the
        // count.
        src_->release();
        return false;
      }
      // An answer of true without room is refused; with a size of 0 the loop would keep calling
      // the function.
      if (info_.area == nullptr || info_.area_bytes == 0) {
        go_on_ = false;
        manager_.status(CIP_ERROR_IO_ERROR, "CIP_WriteMemoryEngine::execute()", kWME, __LINE__);
        src_->release();
        return false;
      }
      // Read again after each call, so the function may supply a new area or empty the old one and
      // leave info_ unchanged to have it reused.
      cursor_ = info_.area;
      room_ = info_.area_bytes;
    }
  }
  // The count test keeps cursor_[-1] from pointing before the area when nothing has been written.
  if (mask_ != 0xFF && cursor_ != nullptr && *written_ > 0) cursor_[-1] &= mask_;
  ++lines_;
  return src_->release();
}

bool CIP_WriteRawByteArrayEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, unsigned char* area,
                                           unsigned long area_bytes, unsigned long* written) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_WriteRawByteArrayEngine::initiate()", kRBE, __LINE__);
    return false;
  }
  if (!CIP_AnalyzeEngine::initiate(header, src)) return false;
  if (!header->is_raw()) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_WriteRawByteArrayEngine::initiate()", kRBE, __LINE__);
    return false;
  }
  if (area == nullptr || area_bytes == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_WriteRawByteArrayEngine::initiate()", kRBE, __LINE__);
    return false;
  }
  cursor_ = area;
  room_ = area_bytes;
  line_limit_ = header->height;
  mask_ = last_byte_mask(*header);
  written_ = written != nullptr ? written : &own_written_;
  *written_ = 0;
  const unsigned long line = header->line_bytes();
  // The division catches overflow before multiplying, and an overflow gives 0, which is refused
  // below. With a 32-bit long, a line of 65536 bytes and a height of 65536 exceed the limit of
  // 65535 lines.
  const unsigned long total = (line != 0 && header->height > ~0ul / line) ? 0 : line * header->height;
  if (line == 0 || total == 0) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_WriteRawByteArrayEngine::initiate()", kRBE, __LINE__);
    return false;
  }
  // Only noted here; execute() reports it when the image is taken as one block. Line by line, the
  // room is checked for each line instead.
  too_small_ = area_bytes < total;
  // With nothing to mask, the whole image is one block. Otherwise each line must come alone so
  // that its last byte can be masked.
  return src_->block_bytes(mask_ == 0xFF ? total : line);
}

bool CIP_WriteRawByteArrayEngine::execute() {
  if (mask_ == 0xFF) {
    // The single block is done in the first call, so later calls return false, also after a
    // failure.
    if (executions_++ > 0) return false;
    if (too_small_) {
      manager_.status(CIP_ERROR_IO_ERROR, "CIP_WriteRawByteArrayEngine::execute()", kRBE, __LINE__);
      return false;
    }
    unsigned long n = 0;
    if (!src_->get(cursor_, &n)) return false;
    *written_ = n;
    return src_->release();
  }
  // With a height of 3, calls 1 to 3 write a line and call 4 returns false.
  if (++executions_ > line_limit_) return false;
  const unsigned long line = src_->block_bytes();
  // Checked before get() writes into the area, so just whole lines are stored: lines of 2 bytes in
  // an area of 5 give two lines, then the error.
  if (line > room_) {
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_WriteRawByteArrayEngine::execute()", kRBE, __LINE__);
    return false;
  }
  unsigned long n = 0;
  if (!src_->get(cursor_, &n)) return false;
  cursor_ += n;
  room_ -= n;
  *written_ += n;
  if (n > 0) cursor_[-1] &= mask_;
  return src_->release();
}

CIP_Engine* CIP_WriteMemory::engine(CIP_Engine* prev, unsigned char* area, unsigned long area_bytes,
                                    unsigned long* written, CIP_CallbackFunction function, void* argument) {
  const CIP_Header* h = prev != nullptr ? prev->header() : nullptr;
  if (h == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_WriteMemory::engine()", kWM, __LINE__);
    return nullptr;
  }
  // The local factory may go out of scope, because the engine itself is made through the manager.
  if (function.is_default() && h->is_raw()) {
    CIP_WriteRawByteArray raw(manager_);
    return raw.engine(prev, area, area_bytes, written);
  }
  CIP_SrcBuffer* src = prev->src_buffer();
  auto* e = manager_.make<CIP_WriteMemoryEngine>(manager_);
  // The arguments from h onward match the parameters of the engine's initiate(), in order, which
  // is why src appears twice.
  return finish(e, src, nullptr, h, src, area, area_bytes, written, function, argument);
}

CIP_Engine* CIP_WriteRawByteArray::engine(CIP_Engine* prev, unsigned char* area, unsigned long area_bytes,
                                          unsigned long* written) {
  if (prev == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_WriteRawByteArray::engine()", kRB, __LINE__);
    return nullptr;
  }
  CIP_SrcBuffer* src = prev->src_buffer();
  auto* e = manager_.make<CIP_WriteRawByteArrayEngine>(manager_);
  return finish(e, src, nullptr, prev->header(), src, area, area_bytes, written);
}

}  // namespace cip
