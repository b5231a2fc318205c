// NQRLE: 1-bit images as lists of runs of set pixels, one list per line.
// A line is zero or more (start, end) records of two 32-bit words followed by
// the end-of-line record (0xFFFFFFFF, 0xFFFFFFFF).
#pragma once

#include <cstdint>
#include <utility>

#include "cip_engine.h"

namespace cip {

using CIP_Run = std::pair<std::uint32_t, std::uint32_t>;
using CIP_RunVector = CIP_Vector<CIP_Run>;

class CIP_NQRLEBufferBase : public CIP_Object {
 public:
  class SrcBufHolder : public CIP_Object {
   public:
    using CIP_Object::CIP_Object;
    bool terminate() override { return true; }
    virtual bool initiate() { return true; }
    static SrcBufHolder* create(CIP_Manager& m);
  };

  class LineIterator {
   public:
    explicit LineIterator(CIP_Manager& m) : own_(m), target_(&own_) {}
    LineIterator(CIP_RunVector& runs, unsigned long index)
        : own_(runs.manager()), target_(&runs), index_(index), size_(runs.size()) {}
    LineIterator(const LineIterator& o);
    LineIterator& operator=(const LineIterator& o);

    LineIterator operator++(int);
    LineIterator operator--(int);
    bool is_begin() const { return index_ == 0; }
    bool is_end() const { return index_ == size_; }
    void to_begin() { index_ = 0; }
    void to_end() { index_ = target_->size(); }
    void reset();
    bool put_s_e(std::uint32_t start, std::uint32_t end);
    bool put_s_n(std::uint32_t start, std::uint32_t next) { return put_s_e(start, next - 1); }
    bool intersect(const LineIterator& a, const LineIterator& b);
    bool merge(const LineIterator& a, const LineIterator& b);
    bool write(CIP_DstBuffer* dst) const;
    bool same_place(const LineIterator& o) const { return target_ == o.target_ && index_ == o.index_; }
    const CIP_Run& operator*() const { return (*target_)[index_]; }
    unsigned long index() const { return index_; }
    unsigned long size() const { return size_; }
    const CIP_RunVector& runs() const { return *target_; }

   private:
    CIP_RunVector own_;
    CIP_RunVector* target_;
    unsigned long index_ = 0;
    unsigned long size_ = 0;
  };

  using CIP_Object::CIP_Object;
  bool terminate() override;
  virtual bool initiate(CIP_SrcBuffer* src, const CIP_Header* header);
  static std::uint32_t need_bytes(std::uint32_t width) { return (4u * width + 12u) & ~7u; }

 protected:
  // lets the source buffer, and the engines that feed it, go
  void drop_holder();
  unsigned char* area_ = nullptr;
  CIP_SrcBuffer* src_ = nullptr;
  const CIP_Header* header_ = nullptr;
  SrcBufHolder* holder_ = nullptr;
};

// Reads a whole NQRLE image and checks it: runs inside the width, in
// increasing order and with at least one clear pixel between them.
class CIP_NQRLEBuffer : public CIP_NQRLEBufferBase {
 public:
  explicit CIP_NQRLEBuffer(CIP_Manager& m) : CIP_NQRLEBufferBase(m), lines_(m) {}
  ~CIP_NQRLEBuffer() override;
  static CIP_NQRLEBuffer* create(CIP_Manager& m, CIP_SrcBuffer* src, const CIP_Header* header);
  bool terminate() override;
  bool initiate(CIP_SrcBuffer* src, const CIP_Header* header) override;
  LineIterator begin(unsigned long line);
  LineIterator end(unsigned long line);
  unsigned long height() const { return height_; }
  bool regist_runarray(CIP_SrcBuffer* src, const CIP_Header* header);
  bool registered() const { return registered_; }

 private:
  CIP_Vector<CIP_RunVector*> lines_;
  unsigned long height_ = 0;
  bool registered_ = false;
  std::uint32_t width_ = 0;
};

// Writes runs given as start, end values, followed by the end-of-line record,
// across as many destination blocks as needed.
bool write_nqrle_line(CIP_DstBuffer* dst, const std::uint32_t* values, unsigned long count);

class NQRLE {
 public:
  NQRLE() = default;
  virtual void reset() { state = 1; }
  virtual ~NQRLE() = default;
  std::uint32_t state = 1;
};

class NQRLELine : public NQRLE {
 public:
  explicit NQRLELine(std::uint32_t* v = nullptr) : values(v) {}
  void reset() override {
    cursor = 0;
    count = 0;
    NQRLE::reset();
  }
  virtual void copy(const NQRLELine& o);
  std::uint32_t* values;
  std::uint32_t cursor = 0;
  std::uint32_t count = 0;
};

class CIP_EdgeList : public CIP_Object {
 public:
  struct CIP_EdgeVector {
    explicit CIP_EdgeVector(CIP_Manager& m) : values(m) {}
    virtual ~CIP_EdgeVector() = default;
    void grow(std::uint32_t p);
    void finish();
    std::uint32_t count = 0;
    bool open = false;
    bool failed = false;
    std::uint32_t first = 0, last = 0;
    CIP_Vector<std::uint32_t> values;
  };
  explicit CIP_EdgeList(CIP_Manager& m) : CIP_Object(m), lines_(m) {}
  ~CIP_EdgeList() override;
  bool terminate() override;
  bool initiate(unsigned long line_count);
  CIP_EdgeVector& line(unsigned long i) { return *lines_[i]; }
  unsigned long line_count() const { return line_count_; }

 private:
  unsigned long line_count_ = 0;
  CIP_Vector<CIP_EdgeVector*> lines_;
};

}  // namespace cip
