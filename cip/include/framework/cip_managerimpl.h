// The manager implementation over a memory part, an error part and a workflow.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "cip_workflow.h"

namespace cip {

// Memory from the C heap. Large blocks (whole images, bands) are asked for
// huge pages, and the last two given back are kept for the next image of the
// same manager: a fresh image then costs no page faults.
class CIP_MallocMemoryManager : public CIP_MemoryManager {
 public:
  CIP_MallocMemoryManager() = default;
  CIP_MallocMemoryManager(const CIP_MallocMemoryManager&) = delete;
  CIP_MallocMemoryManager& operator=(const CIP_MallocMemoryManager&) = delete;
  ~CIP_MallocMemoryManager() override;
  void* allocate(unsigned long bytes) override;
  // Goes straight to calloc whatever the size, without looking at the kept blocks. deallocate()
  // therefore has to accept blocks from here as well as from allocate().
  void* callocate(unsigned long bytes) override { return std::calloc(1, bytes); }
  void deallocate(void* p) override;
  // gives the kept blocks back to the system
  void trim();
  // bytes of the blocks kept for the next image
  unsigned long kept_bytes() const { return kept_[0].bytes + kept_[1].bytes; }

  // 2 MiB, or 2097152 bytes.
  static constexpr unsigned long kLargeBlock = 2ul << 20;
  // 256 MiB, or 268435456 bytes.
  static constexpr unsigned long kKeptBytes = 256ul << 20;

 private:
  // A null block with zero bytes is an empty slot. The size is stored because the pointer does not
  // carry it, and kept_bytes() adds both sizes without testing the pointers, so an emptied slot
  // needs its size zeroed too.
  struct Kept {
    void* block = nullptr;
    unsigned long bytes = 0;
  };
  Kept kept_[2];
};

class CIP_FirstErrorHandler : public CIP_ErrorHandler {
 public:
  // Called while CIP_ManagerImpl is still being constructed, so the manager behind m is not
  // complete yet.
  explicit CIP_FirstErrorHandler(CIP_Manager* m) : manager_(m), record_(*m) {}
  using CIP_ErrorHandler::status;
  void status(std::uint32_t code, const char* message, const char* file, std::uint32_t line) override;
  // Hands out a reference to the live record, so later changes to the record show through it.
  const CIP_Status& status() const override { return record_; }
  bool clear_status() override;

 private:
  CIP_Manager* manager_;
  CIP_Status record_;
  CIP_Mutex mutex_;
};

template <class Memory, class Errors, class Flow>
class CIP_ManagerImpl : public CIP_Manager {
 public:
  // The members, memory_ among them, are ready before this body runs. The error part is made first
  // so that a shortage while making the workflow can be recorded. A part that cannot be had stays
  // null, and the methods below test for that.
  CIP_ManagerImpl() : fallback_(*this) {
    errors_ = make_part<Errors>();
    workflow_ = make_part<Flow>();
    // The workflow supplies the relation object, but the manager destroys it and frees its memory.
    if (workflow_ != nullptr) relation_ = workflow_->relation();
  }
  ~CIP_ManagerImpl() override {
    // Relations go first, then the workflow, then the error part, so reports made during the
    // earlier steps still have a receiver. The parts were built by placement new, hence the
    // explicit destructor calls followed by deallocate(). Each pointer is cleared so that later
    // calls take the null branch.
    if (relation_ != nullptr) {
      relation_->~CIP_RelationForST();
      deallocate(relation_);
      relation_ = nullptr;
    }
    if (workflow_ != nullptr) {
      workflow_->~Flow();
      deallocate(workflow_);
      workflow_ = nullptr;
    }
    if (errors_ != nullptr) {
      errors_->~Errors();
      deallocate(errors_);
      errors_ = nullptr;
    }
  }
  CIP_ManagerImpl(const CIP_ManagerImpl&) = delete;
  CIP_ManagerImpl& operator=(const CIP_ManagerImpl&) = delete;

  void* allocate(unsigned long bytes) override {
    void* p = memory_.allocate(bytes);
    // The shortage is recorded here, yet the caller still gets null and must test for it.
    if (p == nullptr) report_shortage("CIP_ManagerImpl::allocate()", bytes);
    return p;
  }
  void* callocate(unsigned long bytes) override {
    void* p = memory_.callocate(bytes);
    if (p == nullptr) report_shortage("CIP_ManagerImpl::callocate()", bytes);
    return p;
  }
  void deallocate(void* p) override { memory_.deallocate(p); }

  bool clear() override {
    CIP_Status scratch(*this);
    return clear(scratch);
  }
  bool clear(CIP_Status& out) override {
    // Taken before the relations are cleared, because that step can change the record.
    out = status();
    if (relation_ != nullptr) relation_->clear();
    const std::uint32_t now = status().ext_code();
    // The earlier status wins unless the clearing step brought something more serious: it is
    // replaced if it was success, or if it held a warning without an error and the record now
    // holds an error. An earlier error is kept, so the first cause is not hidden by its
    // consequences.
    if (out.ext_code() == CIP_SUCCESS ||
        ((out.ext_code() & CIP_WARNING) != 0 && (out.ext_code() & CIP_ERROR) == 0 && (now & CIP_ERROR) != 0)) {
      out = status();
    }
    // Comes after the last reading of the record, which would otherwise be lost to the caller.
    clear_status();
    // Warnings still count as success; the error bit alone makes the result false.
    return (out.ext_code() & CIP_ERROR) == 0;
  }
  bool fill(CIP_DstBuffer* dst) override {
    if (workflow_ == nullptr || relation_ == nullptr) return false;
    // The destination leads to the engine that fills it. A buffer with no registered engine gives
    // false without running anything.
    CIP_Engine* e = relation_->find(dst);
    return e != nullptr && workflow_->execute(e);
  }
  bool fill_skip(CIP_DstBuffer* dst) override {
    if (workflow_ == nullptr || relation_ == nullptr) return false;
    CIP_Engine* e = relation_->find(dst);
    return e != nullptr && workflow_->skip(e);
  }

  using CIP_Manager::status;
  void status(std::uint32_t code, const char* message, const char* file, std::uint32_t line) override {
    if (errors_ != nullptr) errors_->status(code, message, file, line);
  }
  // A reference has to refer to something, so fallback_ serves when there is no error part.
  const CIP_Status& status() const override { return errors_ != nullptr ? errors_->status() : fallback_; }
  bool clear_status() override { return errors_ != nullptr && errors_->clear_status(); }

  unsigned long default_block_bytes() const override {
    return workflow_ != nullptr ? workflow_->default_block_bytes() : 0;
  }
  CIP_DstBuffer* dst_buffer() override { return workflow_ != nullptr ? workflow_->dst_buffer() : nullptr; }

  bool thread(CIP_ThreadFunction f, void* a) override { return relation_ != nullptr && relation_->thread(f, a); }
  CIP_Engine* add(CIP_Engine* engine, CIP_DstBuffer* dst) override;
  bool erase(CIP_Engine* engine) override { return relation_ != nullptr && relation_->erase(engine); }
  CIP_Engine* find(CIP_DstBuffer* dst) const override { return relation_ != nullptr ? relation_->find(dst) : nullptr; }
  bool depend(CIP_Object* a, CIP_Object* b) override { return relation_ != nullptr && relation_->depend(a, b); }
  bool end(CIP_Object* x) override { return relation_ != nullptr && relation_->end(x); }

  // For inspection by tests and tools.
  std::size_t engine_count() const { return relation_ != nullptr ? relation_->engine_count() : 0; }
  std::uint32_t dependents_of(CIP_Object* x) const { return relation_ != nullptr ? relation_->count_of(x) : 0; }
  Memory& memory() { return memory_; }

 private:
  template <class T>
  T* make_part() {
    // Even the manager's own parts are taken through allocate(), so they must go back through
    // deallocate() before memory_ is destroyed.
    void* p = allocate(sizeof(T));
    return p == nullptr ? nullptr : new (p) T(this);
  }
  void report_shortage(const char* what, unsigned long bytes) {
    // A stack buffer is used because memory has just run out; snprintf cuts a longer text at 127
    // characters plus the terminator. The cast makes the argument match %llu where unsigned long
    // is narrower.
    char text[128];
    std::snprintf(text, sizeof text, "%s - %llu [bytes] required.", what, static_cast<unsigned long long>(bytes));
    status(CIP_ERROR_NOT_ENOUGH_MEMORY, text, __FILE__, __LINE__);
  }

  // Declared first, so it is built before the other members and destroyed after them.
  Memory memory_;
  Errors* errors_ = nullptr;
  Flow* workflow_ = nullptr;
  CIP_RelationForST* relation_ = nullptr;
  CIP_Status fallback_;
};

template <class Memory, class Errors, class Flow>
CIP_Engine* CIP_ManagerImpl<Memory, Errors, Flow>::add(CIP_Engine* engine, CIP_DstBuffer* dst) {
  if (workflow_ == nullptr || relation_ == nullptr) return nullptr;
  // The pair is registered before any buffer is made, so a refusal here leaves nothing to undo.
  if (relation_->add(engine, dst) == nullptr) return nullptr;
  // An engine without a destination needs no buffer and is complete at this point.
  if (dst == nullptr) return engine;
  // A proxy stands for a buffer that does not exist yet: the workflow makes the real one for this
  // engine and entity() attaches it. Any other destination is used as it is.
  if (auto* proxy = dynamic_cast<CIP_DstBufferProxy*>(dst)) {
    CIP_DstBuffer* real = workflow_->create_dst_buffer(engine);
    auto* base = dynamic_cast<CIP_DstBufferBase*>(real);
    // Covers both no buffer at all and one of a type the proxy cannot take; the latter must be
    // destroyed here, as nobody else holds it.
    if (base == nullptr) {
      if (real != nullptr) real->destroy();
      return nullptr;
    }
    if (!proxy->entity(base)) {
      base->destroy();
      return nullptr;
    }
  }
  return engine;
}

using CIP_DefaultManager = CIP_ManagerImpl<CIP_MallocMemoryManager, CIP_FirstErrorHandler, CIP_BlockWorkflow>;

}  // namespace cip
