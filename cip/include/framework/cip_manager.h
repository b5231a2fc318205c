// The manager interface: memory, first-error record, workflow and relations.
#pragma once

#include <cstdint>

#include "cip_status.h"

namespace cip {

// Defines the services that image objects draw on: memory, status reports, running engines and
// relations between objects, all joined in CIP_Manager. CIP_Relation is a private base whose
// operations are declared again as public, so callers use them on the manager but cannot convert
// it to a CIP_Relation. Objects come to life in a fixed order: allocate, construct, initiate, then
// set the flag, and a failure on the way yields null.
class CIP_DstBuffer;
class CIP_Engine;

class CIP_MemoryManager {
 public:
  virtual void* allocate(unsigned long bytes) = 0;
  virtual void* callocate(unsigned long bytes) = 0;
  virtual void deallocate(void* p) = 0;
  virtual ~CIP_MemoryManager() = default;
};

class CIP_ErrorHandler {
 public:
  virtual void status(std::uint32_t code, const char* message) { status(code, message, "", 0); }
  virtual void status(std::uint32_t code, const char* message, const char* file, std::uint32_t line) = 0;
  virtual const CIP_Status& status() const = 0;
  virtual bool clear_status() = 0;
  virtual ~CIP_ErrorHandler() = default;
};

class CIP_Workflow {
 public:
  virtual CIP_DstBuffer* dst_buffer() = 0;
  virtual unsigned long default_block_bytes() const = 0;
  virtual ~CIP_Workflow() = default;
};

using CIP_ThreadFunction = void (*)(void*);

class CIP_Relation {
 public:
  virtual bool clear() = 0;
  virtual bool thread(CIP_ThreadFunction function, void* argument) = 0;
  virtual CIP_Engine* add(CIP_Engine* engine, CIP_DstBuffer* dst) = 0;
  virtual bool erase(CIP_Engine* engine) = 0;
  virtual CIP_Engine* find(CIP_DstBuffer* dst) const = 0;
  virtual bool depend(CIP_Object* dependent, CIP_Object* depended_on) = 0;
  virtual bool end(CIP_Object* object) = 0;
  virtual ~CIP_Relation() = default;
};

class CIP_Manager : public CIP_MemoryManager,
                    public CIP_ErrorHandler,
                    public CIP_Workflow,
                    private CIP_Relation {
 public:
  using CIP_ErrorHandler::status;
  bool clear() override = 0;
  virtual bool clear(CIP_Status& out) = 0;
  virtual bool fill(CIP_DstBuffer* dst) = 0;
  virtual bool fill_skip(CIP_DstBuffer* dst) = 0;

  bool thread(CIP_ThreadFunction function, void* argument) override = 0;
  CIP_Engine* add(CIP_Engine* engine, CIP_DstBuffer* dst) override = 0;
  bool erase(CIP_Engine* engine) override = 0;
  CIP_Engine* find(CIP_DstBuffer* dst) const override = 0;
  bool depend(CIP_Object* dependent, CIP_Object* depended_on) override = 0;
  bool end(CIP_Object* object) override = 0;

  // The upper half must be exactly 0x0106. The mask 0xFFFC drops the two lowest bits before the
  // lower half is compared, so 0x01060503 counts as 0x0500 and passes, while 0x01060504 and
  // 0x01070000 are refused.
  static bool valid_version(std::uint32_t version) {
    return (version & 0xFFFF0000u) == 0x01060000u && (version & 0xFFFCu) < 0x0504u;
  }

  // Allocates and constructs a T in this manager's memory (null when refused).
  template <class T, class... Args>
  T* make(Args&&... args) {
    void* p = allocate(sizeof(T));
    if (p == nullptr) return nullptr;
    // A throwing constructor does not reach the caller: the block is given back, an error is
    // recorded and null is returned.
    try {
      return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
      deallocate(p);
      status(CIP_ERROR, "CIP_Manager::make()", "cip_manager.h", __LINE__);
      return nullptr;
    }
  }
};

// Makes an object in the manager's memory and initiates it: the object with
// its initiated flag set, or null (a refused object is destroyed again).
template <class T>
struct CIP_ObjectCreator {
  template <class... Args>
  static T* create(CIP_Manager& manager, Args&&... args) {
    // The constructor gets just the manager; the remaining arguments go to initiate(), which can
    // refuse by returning false.
    T* object = manager.make<T>(manager);
    if (object == nullptr) return nullptr;
    if (!object->initiate(std::forward<Args>(args)...)) {
      // The object lies in the manager's memory, so it goes through destroy() and not delete.
      object->destroy();
      return nullptr;
    }
    object->initiated = true;
    return object;
  }
};

}  // namespace cip
