/*
 * Feeds an image from storage into a processing chain, one block per execute call. Initiate moves
 * to the start offset and fixes the block size; execute then steps over the gap, reads and, for
 * raw samples, converts the byte order in place.
 */
#include "framework/cip_managerimpl.h"
#include "framework/cip_readwrite.h"

namespace cip {

namespace {
const char* const kFile = "src/core/storage/source/cip_readstorageengine";
}

bool CIP_ReadStorageEngine::initiate(CIP_InputStorage* storage, const CIP_Header* header, CIP_DstBuffer* dst,
                                     long offset, long long gap, CIP_Endian::EndianType byte_order) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_ReadStorageEngine::initiate()", kFile, __LINE__);
    return false;
  }
  if (!CIP_ReadEngine::initiate(storage, header, dst)) return false;
  if (offset < 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ReadStorageEngine::initiate()", kFile, __LINE__);
    return false;
  }
  gap_ = gap;
  // Rounded up to whole bytes, so 12-bit samples count as 2.
  bytes_per_sample_ = (static_cast<std::uint32_t>(header->bits) + 7) / 8;
  byte_order_ = byte_order;
  if (!storage->move_from_begin(offset)) {
    manager_.status(CIP_ERROR_INVALID_DATA, "CIP_ReadStorageEngine::initiate()", kFile, __LINE__);
    return false;
  }
  // Raw data is read exactly one line at a time; encoded data has no fixed line length and uses
  // the default block size.
  const unsigned long block = header->is_raw() ? header->line_bytes() : manager_.default_block_bytes();
  return dst_->block_bytes(block);
}

bool CIP_ReadStorageEngine::execute() {
  const bool raw = out_header_.is_raw();
  if (raw && lines_ >= out_header_.height) return false;
  const unsigned long n = dst_->block_bytes();
  unsigned char* p = dst_->get();
  if (p == nullptr) return false;
  // The gap lies between blocks, so it is skipped before the first one, and no padding is needed
  // after the last line.
  if (lines_ > 0 && gap_ != 0) {
    if (storage_->move(gap_) != gap_) {
      dst_->release(0);
      manager_.status(CIP_ERROR_INVALID_DATA, "CIP_ReadStorageEngine::execute()", kFile, __LINE__);
      return false;
    }
  }
  const long got = storage_->read(p, static_cast<long>(n));
  if (!raw) {
    // Running out of encoded data is the normal end, so no error is reported; a short block is
    // passed on with its real length.
    if (got <= 0) {
      dst_->release(0);
      return false;
    }
  } else {
    // A raw line must arrive whole, so a short read is an error.
    if (got < 0 || static_cast<unsigned long>(got) != n) {
      dst_->release(0);
      manager_.status(CIP_ERROR_INVALID_DATA, "CIP_ReadStorageEngine::execute()", kFile, __LINE__);
      return false;
    }
    // Encoded bytes are not samples and never get here; single-byte samples have no order to
    // change.
    if (bytes_per_sample_ >= 2 && byte_order_ != 1) {
      for (unsigned long at = 0; at + bytes_per_sample_ <= static_cast<unsigned long>(got); at += bytes_per_sample_)
        conversion_(p + at, bytes_per_sample_);
    }
  }
  ++lines_;
  return dst_->release(static_cast<unsigned long>(got));
}

CIP_Engine* CIP_ReadStorage::engine(CIP_InputStorage* storage, const CIP_Header& header, long offset, long long gap,
                                    CIP_Endian::EndianType byte_order) {
  CIP_DstBuffer* dst = manager_.dst_buffer();
  auto* e = manager_.make<CIP_ReadStorageEngine>(manager_);
  // Reading starts the chain, so there is no source buffer to pass.
  return finish(e, nullptr, dst, storage, &header, dst, offset, gap, byte_order);
}

}  // namespace cip
