/*
 * Connects the writing side of a buffer with its readers. A reader tracks its own stream position
 * and asks its destination for bytes, while the destination decides how they are stored. A proxy
 * can stand in for a destination before the real entity exists; it remembers the write unit, then
 * forwards calls once entity() has attached one. Creating a reader sets the read unit, which moves
 * the destination from open to ready and closes the write unit to further change. Released
 * positions travel back from reader to destination so that storage can be dropped.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"

namespace cip {

namespace {
const char* const kImpl = "src/framework/buffer/source/cip_dstbufferimpl";
const char* const kBase = "src/framework/buffer/source/cip_dstbufferbase";
const char* const kProxy = "src/framework/buffer/source/cip_dstbufferproxy";
const char* const kSrc = "src/framework/buffer/source/cip_srcbufferimpl";
}  // namespace

// ---- CIP_DstBufferImpl ----

bool CIP_DstBufferImpl::src_skip(CIP_SrcBuffer*, unsigned long position, unsigned long& size) {
  // The general way to skip is to fetch the data and ignore the pointer; size still reports how
  // far the reader may advance.
  return src_get(position, size) != nullptr;
}

CIP_SrcBuffer* CIP_DstBufferImpl::create_src_buffer(CIP_DstBuffer* destination) {
  // Readers can be created once per destination, either a single one or a group. The flag is set
  // after success, so a failed attempt here does not block another.
  if (readers_made_) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_DstBufferImpl::create_src_buffer()", kImpl, 48);
    return nullptr;
  }
  auto* reader = manager_.make<CIP_SrcBufferImpl>(manager_);
  if (reader == nullptr) return nullptr;
  // initiate() links the reader to its destination and may fail at the read unit or the
  // dependency; the reader is then destroyed rather than handed out half linked.
  if (!reader->initiate(destination)) {
    reader->destroy();
    return nullptr;
  }
  reader->initiated = true;
  readers_made_ = true;
  return reader;
}

CIP_Vector<CIP_SrcBuffer*> CIP_DstBufferImpl::create_src_buffer(CIP_DstBuffer* destination, unsigned long count) {
  CIP_Vector<CIP_SrcBuffer*> out(manager_);
  if (readers_made_) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_DstBufferImpl::create_src_buffer()", kImpl, 77);
    return out;
  }
  if (count == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_DstBufferImpl::create_src_buffer()", kImpl, 83);
    return out;
  }
  // Sizing the vector first means that storing a finished reader below needs no allocation that
  // could fail.
  if (!out.resize(count, nullptr)) return out;
  for (unsigned long i = 0; i < count; ++i) {
    auto* reader = manager_.make<CIP_SrcBufferImpl>(manager_);
    if (reader != nullptr && !reader->initiate(destination)) {
      reader->destroy();
      reader = nullptr;
    }
    if (reader == nullptr) {
      // The group is all or nothing: if reader 3 fails, readers 0 to 2 are destroyed and an empty
      // vector is returned. The failed one has already been destroyed above.
      for (unsigned long j = 0; j < i; ++j) out[j]->destroy();
      out.clear();
      return out;
    }
    reader->initiated = true;
    out[i] = reader;
  }
  readers_made_ = true;
  return out;
}

// ---- CIP_DstBufferBase ----

bool CIP_DstBufferBase::block_bytes(unsigned long n) {
  // The write unit is open to change until src_block_bytes() sets the state to ready, which
  // happens as soon as a reader is initiated.
  if (state_ != open) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_DstBufferBase::block_bytes()", kBase, 69);
    return false;
  }
  // A unit may equal the total but not exceed it, so initiate() has to supply the total
  // beforehand.
  if (n == 0 || n > total_) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_DstBufferBase::block_bytes()", kBase, 75);
    return false;
  }
  write_unit_ = n;
  return true;
}

bool CIP_DstBufferBase::src_block_bytes(unsigned long n) {
  if (n == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_DstBufferBase::src_block_bytes()", kBase, 107);
    return false;
  }
  read_unit_ = n;
  state_ = ready;
  return true;
}

bool CIP_DstBufferBase::initiate(unsigned long total) {
  if (total == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_DstBufferBase::initiate()", kBase, 201);
    return false;
  }
  total_ = total;
  return true;
}

bool CIP_DstBufferBase::fill(CIP_Manager& m, CIP_DstBuffer* d) { return m.fill(d); }
bool CIP_DstBufferBase::fill_skip(CIP_Manager& m, CIP_DstBuffer* d) { return m.fill_skip(d); }

CIP_DstBuffer* CIP_DstBufferBase::front() {
  // Fill requests name the proxy when there is one, so the manager is given the object that the
  // readers are attached to as well.
  return proxy_ != nullptr ? static_cast<CIP_DstBuffer*>(proxy_) : static_cast<CIP_DstBuffer*>(this);
}

// ---- CIP_DstBufferProxy ----

bool CIP_DstBufferProxy::need_entity(const char* what) const {
  if (entity_ != nullptr) return true;
  manager_.status(CIP_ERROR_INVALID_OPERATION, what, kProxy, __LINE__);
  return false;
}

bool CIP_DstBufferProxy::destroy() {
  if (entity_ != nullptr) entity_->end();
  return CIP_Object::destroy();
}

bool CIP_DstBufferProxy::terminate() {
  if (entity_ == nullptr) return true;
  CIP_DstBufferBase* e = entity_;
  // The pointer is cleared before the entity is destroyed, so a call that reaches the proxy
  // meanwhile finds no entity instead of one being torn down. A second terminate() simply returns
  // true.
  entity_ = nullptr;
  return e->destroy();
}

bool CIP_DstBufferProxy::block_bytes(unsigned long n) {
  if (entity_ != nullptr) return entity_->block_bytes(n);
  // Without an entity there is no total to check against, so the value is just stored; entity()
  // later passes it on, and the entity applies its own range check then.
  pending_ = n;
  if (n == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_DstBufferProxy::block_bytes()", kProxy, 80);
    return false;
  }
  return true;
}
unsigned long CIP_DstBufferProxy::block_bytes() const {
  return entity_ != nullptr ? entity_->block_bytes() : pending_;
}
unsigned char* CIP_DstBufferProxy::get() {
  return need_entity("CIP_DstBufferProxy::get()") ? entity_->get() : nullptr;
}
bool CIP_DstBufferProxy::release(unsigned long n) {
  return need_entity("CIP_DstBufferProxy::release()") && entity_->release(n);
}
bool CIP_DstBufferProxy::src_block_bytes(unsigned long n) {
  return need_entity("CIP_DstBufferProxy::src_block_bytes()") && entity_->src_block_bytes(n);
}
unsigned long CIP_DstBufferProxy::src_block_bytes() const {
  return entity_ != nullptr ? entity_->src_block_bytes() : 0;
}
unsigned char* CIP_DstBufferProxy::src_get(unsigned long position, unsigned long& size) {
  return need_entity("CIP_DstBufferProxy::src_get()") ? entity_->src_get(position, size) : nullptr;
}
bool CIP_DstBufferProxy::src_get(unsigned char* target, unsigned long position, unsigned long& size) {
  return need_entity("CIP_DstBufferProxy::src_get()") && entity_->src_get(target, position, size);
}
bool CIP_DstBufferProxy::src_skip(CIP_SrcBuffer* reader, unsigned long position, unsigned long& size) {
  return need_entity("CIP_DstBufferProxy::src_skip()") && entity_->src_skip(reader, position, size);
}
bool CIP_DstBufferProxy::src_release(CIP_SrcBuffer* reader, unsigned long position) {
  return need_entity("CIP_DstBufferProxy::src_release()") && entity_->src_release(reader, position);
}
bool CIP_DstBufferProxy::src_end(CIP_SrcBuffer* reader) {
  return need_entity("CIP_DstBufferProxy::src_end()") && entity_->src_end(reader);
}
void CIP_DstBufferProxy::notify() {
  if (entity_ != nullptr) entity_->notify();
}
CIP_SrcBuffer* CIP_DstBufferProxy::src_buffer() {
  // The proxy passes itself as destination, so the reader's calls and its dependency go through
  // the proxy rather than straight to the entity.
  return need_entity("CIP_DstBufferProxy::src_buffer()") ? entity_->create_src_buffer(this) : nullptr;
}
CIP_Vector<CIP_SrcBuffer*> CIP_DstBufferProxy::src_buffer(unsigned long count) {
  if (!need_entity("CIP_DstBufferProxy::src_buffer()")) return CIP_Vector<CIP_SrcBuffer*>(manager_);
  return entity_->create_src_buffer(this, count);
}
bool CIP_DstBufferProxy::entity(CIP_DstBufferBase* e) {
  if (e == nullptr) return false;
  // While no entity is attached, block_bytes() yields the pending unit, which the new entity has
  // to accept. entity_ is assigned last, so a refusal at either step leaves the proxy unattached.
  if (!e->block_bytes(block_bytes())) return false;
  if (!e->proxy(this)) return false;
  entity_ = e;
  return true;
}

// ---- CIP_SrcBufferImpl ----

bool CIP_SrcBufferImpl::initiate(CIP_DstBuffer* d) {
  if (d == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_SrcBufferImpl::initiate()", kSrc, 204);
    return false;
  }
  destination_ = d;
  // The read unit starts out equal to the write unit. destination_ has to be set first, as
  // block_bytes() forwards through it.
  if (!block_bytes(d->block_bytes())) return false;
  return depend_on(d);
}

bool CIP_SrcBufferImpl::terminate() { return destination_ == nullptr ? true : destination_->src_end(this); }

bool CIP_SrcBufferImpl::block_bytes(unsigned long n) {
  // The read unit is frozen after the first counted get, because release_position() multiplies it
  // by the number of releases; a later change would shift positions already released.
  if (gets_ != 0) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_SrcBufferImpl::block_bytes()", kSrc, 38);
    return false;
  }
  if (n == 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_SrcBufferImpl::block_bytes()", kSrc, 44);
    return false;
  }
  return destination_ != nullptr && destination_->src_block_bytes(n);
}

unsigned long CIP_SrcBufferImpl::block_bytes() const {
  return destination_ != nullptr ? destination_->src_block_bytes() : 0;
}

// Stream offset up to which this reader no longer needs data. Two releases with a unit of 100 plus
// 50 skipped bytes give 250.
unsigned long CIP_SrcBufferImpl::release_position() const { return block_bytes() * releases_ + skipped_; }

bool CIP_SrcBufferImpl::update(unsigned long* size, unsigned long n) {
  position_ += n;
  if (size != nullptr) {
    *size = n;
  } else if (n < block_bytes()) {
    // A caller that passed no size cannot be told about a short block, so the get fails. With a
    // unit of 100 and 40 bytes delivered, the position still moves by 40 and those bytes are
    // released at once, without counting as a get.
    destination_->src_release(this, position_);
    return false;
  }
  ++gets_;
  return true;
}

unsigned char* CIP_SrcBufferImpl::get(unsigned long* size) {
  if (size != nullptr) *size = 0;
  if (destination_ == nullptr) return nullptr;
  unsigned long n = 0;
  unsigned char* p = destination_->src_get(position_, n);
  if (p == nullptr) return nullptr;
  return update(size, n) ? p : nullptr;
}

bool CIP_SrcBufferImpl::get(unsigned char* target, unsigned long* size) {
  if (size != nullptr) *size = 0;
  if (target == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_SrcBufferImpl::get()", kSrc, 111);
    return false;
  }
  if (destination_ == nullptr) return false;
  unsigned long n = 0;
  if (!destination_->src_get(target, position_, n)) return false;
  return update(size, n);
}

bool CIP_SrcBufferImpl::release() {
  // Every release has to match an earlier successful get; after three gets and three releases, a
  // fourth release is refused.
  if (gets_ <= releases_) {
    manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_SrcBufferImpl::release()", kSrc, 137);
    return false;
  }
  ++releases_;
  return destination_->src_release(this, release_position());
}

bool CIP_SrcBufferImpl::skip() {
  if (destination_ == nullptr) return false;
  unsigned long n = 0;
  if (!destination_->src_skip(this, position_, n)) return false;
  position_ += n;
  // Zero means the destination skipped without giving the bytes a stream offset, so there is
  // nothing to release.
  if (n == 0) return true;
  skipped_ += n;
  return destination_->src_release(this, release_position());
}

bool CIP_SrcBufferImpl::skip_release(unsigned long& n) {
  if (n == 0) return true;
  // Adds bytes to the released offset without moving the read position, unlike skip(), which
  // advances both.
  skipped_ += n;
  return destination_ != nullptr && destination_->src_release(this, release_position());
}

}  // namespace cip
