// Buffers between engines: a producer writes into a destination buffer, each
// reader fetches through a source buffer of its own.
#pragma once

#include <cstdint>

#include "cip_container.h"

namespace cip {

// Carries data from one producer to its readers through a common destination interface. The
// producer uses get() and release(n) on a CIP_DstBuffer, while each CIP_SrcBufferImpl holds its
// own position over a destination that is reached through the src_ calls. CIP_DstBufferProxy
// offers the same interface as the buffer that holds the data and keeps a pointer to it, so either
// can stand as a destination. CIP_STBlockDstBuffer is the storing end, with a row of blocks and
// one list entry per reader. A source buffer needs its destination from initiate() before it has
// anything to read from.
class CIP_SrcBuffer;
class CIP_DstBufferProxy;

class CIP_DstBuffer : public CIP_Object {
 public:
  using CIP_Object::CIP_Object;
  // Write units and read units are set through separate calls, so a producer and its readers need
  // not work in pieces of the same size.
  virtual bool block_bytes(unsigned long n) = 0;
  virtual unsigned long block_bytes() const = 0;
  virtual unsigned char* get() = 0;
  virtual bool release(unsigned long n) = 0;
  virtual bool src_block_bytes(unsigned long n) = 0;
  virtual unsigned long src_block_bytes() const = 0;
  // The size is passed by reference, so the caller must hand in a variable and look at it again
  // afterwards. No reader is named here, unlike in src_skip(), src_release() and src_end(), where
  // the destination has to know whose progress changes.
  virtual unsigned char* src_get(unsigned long position, unsigned long& size) = 0;
  virtual bool src_get(unsigned char* target, unsigned long position, unsigned long& size) = 0;
  virtual bool src_skip(CIP_SrcBuffer* reader, unsigned long position, unsigned long& size) = 0;
  virtual bool src_release(CIP_SrcBuffer* reader, unsigned long position) = 0;
  virtual bool src_end(CIP_SrcBuffer* reader) = 0;
  virtual CIP_SrcBuffer* create_src_buffer(CIP_DstBuffer* destination) = 0;
  virtual CIP_Vector<CIP_SrcBuffer*> create_src_buffer(CIP_DstBuffer* destination, unsigned long count) = 0;
  virtual void notify() = 0;
  virtual CIP_SrcBuffer* src_buffer() = 0;
  virtual CIP_Vector<CIP_SrcBuffer*> src_buffer(unsigned long count) = 0;
};

class CIP_DstBufferImpl : public CIP_DstBuffer {
 public:
  using CIP_DstBuffer::CIP_DstBuffer;
  bool src_skip(CIP_SrcBuffer* reader, unsigned long position, unsigned long& size) override;
  CIP_SrcBuffer* create_src_buffer(CIP_DstBuffer* destination) override;
  CIP_Vector<CIP_SrcBuffer*> create_src_buffer(CIP_DstBuffer* destination, unsigned long count) override;
  void notify() override {}

 protected:
  // Lives in the common base, so a proxy and its entity each have a flag of their own; setting one
  // does not set the other.
  bool readers_made_ = false;
};

class CIP_DstBufferBase : public CIP_DstBufferImpl {
 public:
  // The underlying type is fixed to match state_, which is a plain 32-bit integer, so enumerators
  // convert to it without a cast.
  enum State : std::uint32_t { open = 0, ended = 1, ready = 2, writing = 3, writing_spare = 4 };
  using CIP_DstBufferImpl::CIP_DstBufferImpl;
  bool terminate() override { return true; }
  bool block_bytes(unsigned long n) override;
  // Gives 0 as long as no unit has been stored, so do not divide by it before then;
  // src_block_bytes() behaves alike.
  unsigned long block_bytes() const override { return write_unit_; }
  bool src_block_bytes(unsigned long n) override;
  unsigned long src_block_bytes() const override { return read_unit_; }
  CIP_SrcBuffer* src_buffer() override { return nullptr; }
  // The count is ignored and the vector comes back empty, just as the single form gives null.
  // Check the size before indexing; the proxy overrides both forms.
  CIP_Vector<CIP_SrcBuffer*> src_buffer(unsigned long) override { return CIP_Vector<CIP_SrcBuffer*>(manager_); }
  // Overwrites whatever state was there, including one of the writing states, and leaves the
  // counters alone.
  virtual void end() { state_ = ended; }
  virtual bool initiate(unsigned long total);

  static bool fill(CIP_Manager& manager, CIP_DstBuffer* destination);
  static bool fill_skip(CIP_Manager& manager, CIP_DstBuffer* destination);
  // Only records the pointer, so neither the proxy nor existing readers are told about the change.
  // Passing null removes the link.
  bool proxy(CIP_DstBufferProxy* p) {
    proxy_ = p;
    return true;
  }
  CIP_DstBufferProxy* proxy() const { return proxy_; }
  std::uint32_t state() const { return state_; }
  unsigned long written() const { return written_; }
  unsigned long dropped() const { return dropped_; }
  unsigned long total() const { return total_; }

 protected:
  // the destination readers are served through (the proxy when there is one)
  CIP_DstBuffer* front();
  std::uint32_t state_ = open;
  unsigned long written_ = 0;
  unsigned long dropped_ = 0;
  CIP_DstBufferProxy* proxy_ = nullptr;
  unsigned long total_ = 0;
  unsigned long write_unit_ = 0;
  unsigned long read_unit_ = 0;
};

// Derives from CIP_DstBufferImpl while its entity must be a CIP_DstBufferBase, so one proxy cannot
// serve as the entity of another. Creating source buffers is not overridden here and comes from
// CIP_DstBufferImpl.
class CIP_DstBufferProxy : public CIP_DstBufferImpl {
 public:
  using CIP_DstBufferImpl::CIP_DstBufferImpl;
  bool destroy() override;
  bool terminate() override;
  bool block_bytes(unsigned long n) override;
  unsigned long block_bytes() const override;
  unsigned char* get() override;
  bool release(unsigned long n) override;
  bool src_block_bytes(unsigned long n) override;
  unsigned long src_block_bytes() const override;
  unsigned char* src_get(unsigned long position, unsigned long& size) override;
  bool src_get(unsigned char* target, unsigned long position, unsigned long& size) override;
  bool src_skip(CIP_SrcBuffer* reader, unsigned long position, unsigned long& size) override;
  bool src_release(CIP_SrcBuffer* reader, unsigned long position) override;
  bool src_end(CIP_SrcBuffer* reader) override;
  void notify() override;
  CIP_SrcBuffer* src_buffer() override;
  CIP_Vector<CIP_SrcBuffer*> src_buffer(unsigned long count) override;
  // Succeeds without an entity, because that is attached separately through entity(e).
  virtual bool initiate() { return true; }
  bool entity(CIP_DstBufferBase* e);
  CIP_DstBufferBase* entity() const { return entity_; }

 private:
  bool need_entity(const char* what) const;
  // Null until an entity is attached, so a call that forwards to it has to check first.
  CIP_DstBufferBase* entity_ = nullptr;
  unsigned long pending_ = 0;
};

class CIP_SrcBuffer : public CIP_Object {
 public:
  using CIP_Object::CIP_Object;
  virtual bool block_bytes(unsigned long n) = 0;
  virtual unsigned long block_bytes() const = 0;
  // size may be null: then only a whole read unit is accepted
  virtual unsigned char* get(unsigned long* size = nullptr) = 0;
  // The size has no default here, so a call with one argument can only mean the form that returns
  // a pointer.
  virtual bool get(unsigned char* target, unsigned long* size) = 0;
  virtual bool skip() = 0;
  virtual bool release() = 0;
};

class CIP_SrcBufferImpl : public CIP_SrcBuffer {
 public:
  using CIP_SrcBuffer::CIP_SrcBuffer;
  bool terminate() override;
  bool block_bytes(unsigned long n) override;
  unsigned long block_bytes() const override;
  unsigned char* get(unsigned long* size = nullptr) override;
  bool get(unsigned char* target, unsigned long* size) override;
  bool skip() override;
  bool release() override;
  virtual bool initiate(CIP_DstBuffer* destination);

  bool update(unsigned long* size, unsigned long count);
  bool skip_release(unsigned long& count);
  CIP_DstBuffer* destination() const { return destination_; }
  unsigned long position() const { return position_; }
  unsigned long release_position() const;

 private:
  // This pointer and the counters below belong to one reader, so several readers of the same
  // destination advance independently.
  CIP_DstBuffer* destination_ = nullptr;
  unsigned long position_ = 0;
  unsigned long gets_ = 0;
  unsigned long releases_ = 0;
  unsigned long skipped_ = 0;
};

// The destination buffer that really holds data: a row of memory blocks.
class CIP_STBlockDstBuffer : public CIP_DstBufferBase {
 public:
  // The destructor does not free data, and a copy duplicates both the pointer and the owned flag.
  // Whoever frees a block must therefore make sure that only one of its copies is acted on. The
  // virtual destructor also rules out aggregate initialisation, so set the fields one by one.
  struct Block {
    virtual ~Block() = default;
    unsigned char* data = nullptr;
    bool owned = false;
  };
  // Has room for a single block, with a null data pointer marking it empty.
  struct BlockCache : public CIP_Utility {
    explicit BlockCache(CIP_Manager& m) : CIP_Utility(m) {}
    ~BlockCache() override;
    void put(const Block& b);
    Block block;
  };
  struct ReaderEntry {
    CIP_SrcBuffer* reader;
    unsigned long position;
  };

  // The cache is declared before the blocks and the readers, so it is destroyed after them, once
  // the destructor body has run.
  explicit CIP_STBlockDstBuffer(CIP_Manager& m) : CIP_DstBufferBase(m), cache_(m), blocks_(m), readers_(m) {}
  ~CIP_STBlockDstBuffer() override;

  static CIP_STBlockDstBuffer* create(CIP_Manager& manager, unsigned long total);
  // Uses 0x40000000 as the total, which is 1024 x 1024 x 1024 = 1073741824.
  static CIP_STBlockDstBuffer* create(CIP_Manager& manager) { return create(manager, 0x40000000ul); }

  bool terminate() override;
  unsigned char* get() override;
  bool release(unsigned long n) override;
  unsigned char* src_get(unsigned long position, unsigned long& size) override;
  bool src_get(unsigned char* target, unsigned long position, unsigned long& size) override;
  bool src_skip(CIP_SrcBuffer* reader, unsigned long position, unsigned long& size) override;
  bool src_release(CIP_SrcBuffer* reader, unsigned long position) override;
  bool src_end(CIP_SrcBuffer* reader) override;
  CIP_SrcBuffer* create_src_buffer(CIP_DstBuffer* destination) override;
  CIP_Vector<CIP_SrcBuffer*> create_src_buffer(CIP_DstBuffer* destination, unsigned long count) override;
  virtual bool new_block();
  virtual bool del_block();

  unsigned long mem_block_bytes();
  bool put_block(unsigned long index, const Block& block);
  std::size_t reader_count() const { return readers_.size(); }
  std::size_t block_count() const { return blocks_.size(); }
  unsigned long base() const { return base_; }
  // Judges by the pointer alone, so a cached block without data counts as no block.
  bool cache_holds_block() const { return cache_.block.data != nullptr; }

 private:
  unsigned long mem_block_ = 0;
  unsigned long base_ = 0;
  unsigned char* spare_ = nullptr;
  BlockCache cache_;
  CIP_Vector<Block> blocks_;
  // In a list, erasing one reader leaves iterators to the other entries valid.
  CIP_List<ReaderEntry> readers_;
};

}  // namespace cip
