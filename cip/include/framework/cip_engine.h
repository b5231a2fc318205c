// Engines, their families and the factory base.
#pragma once

#include <cstdint>

#include "cip_buffer.h"
#include "cip_header.h"

namespace cip {

// Defines the units of work that read from source buffers and write to destination buffers, sorted
// into families by what they take in and give out. The output side derives from CIP_Engine, the
// input side consists of separate helper classes, and most families join one of each. Creation
// runs through CIP_EngineCreator: finish() initiates an engine, marks it or destroys it, and hands
// the result with its buffers to add_engine(). Concrete engines supply execute(), or just
// process() when they work line by line.
class CIP_InputStorage;

class CIP_Engine : public CIP_Object {
 public:
  using CIP_Object::CIP_Object;
  bool destroy() override;
  // The default has nothing to give back; families that hold buffers override it.
  bool terminate() override { return true; }
  virtual bool execute() = 0;
  virtual bool skip() = 0;
  virtual const CIP_Header* header() const = 0;
  virtual CIP_SrcBuffer* src_buffer() = 0;
  virtual CIP_Vector<CIP_Engine*> branch(unsigned long count) = 0;
  virtual bool initiate();
};

// Not derived from CIP_Engine, so a family can add it to an output side without getting two engine
// bases. For the same reason it keeps a manager reference of its own, under a name that cannot
// clash.
class CIP_BufferInputEngine {
 public:
  explicit CIP_BufferInputEngine(CIP_Manager& m) : in_manager_(m) {}
  virtual ~CIP_BufferInputEngine() = default;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src);
  // Takes a flag and so does not override the engine's terminate(). Families that declare
  // terminate() hide this form and must call it with the class name in front.
  virtual bool terminate(bool destroy_source);
  CIP_SrcBuffer* source() const { return src_; }

 protected:
  CIP_Manager& in_manager_;
  CIP_SrcBuffer* src_ = nullptr;
};

class CIP_NBuffersInputEngine {
 public:
  explicit CIP_NBuffersInputEngine(CIP_Manager& m) : nin_manager_(m), headers_(m), srcs_(m) {}
  virtual ~CIP_NBuffersInputEngine() = default;
  virtual bool initiate(const CIP_Vector<const CIP_Header*>& headers, const CIP_Vector<CIP_SrcBuffer*>& srcs);
  virtual bool terminate(bool destroy_sources);
  unsigned long src_size() const { return srcs_.size(); }
  // Neither this nor src() checks the index, which must be below src_size().
  const CIP_Header* src_hdr(unsigned long i) const { return headers_[i]; }
  CIP_SrcBuffer* src(unsigned long i) const { return srcs_[i]; }
  const CIP_Vector<CIP_SrcBuffer*>& sources() const { return srcs_; }

 protected:
  CIP_Manager& nin_manager_;
  CIP_Vector<CIP_Header*> headers_;
  CIP_Vector<CIP_SrcBuffer*> srcs_;
};

class CIP_BufferOutputEngine : public CIP_Engine {
 public:
  explicit CIP_BufferOutputEngine(CIP_Manager& m) : CIP_Engine(m), out_header_(m) {}
  bool destroy() override;
  bool terminate() override;
  // Skipping still does the full work by default, so the output is produced either way. Engines
  // with a cheaper way override this.
  bool skip() override { return execute(); }
  // Points into the engine itself, so the header must not be used after the engine is gone.
  const CIP_Header* header() const override { return &out_header_; }
  CIP_SrcBuffer* src_buffer() override;
  CIP_Vector<CIP_Engine*> branch(unsigned long count) override;
  using CIP_Engine::initiate;
  // Adds an overload instead of overriding the form without arguments, which stays visible only
  // through the using line above.
  virtual bool initiate(const CIP_Header* header, CIP_DstBuffer* dst);
  CIP_DstBuffer* destination() const { return dst_; }

 protected:
  CIP_Header out_header_;
  CIP_DstBuffer* dst_ = nullptr;
};

// Leaves execute() pure but answers the output questions every engine must answer, so callers can
// treat both kinds alike.
class CIP_NoOutputEngine : public CIP_Engine {
 public:
  using CIP_Engine::CIP_Engine;
  bool skip() override;
  const CIP_Header* header() const override;
  CIP_SrcBuffer* src_buffer() override;
  CIP_Vector<CIP_Engine*> branch(unsigned long count) override;
};

class CIP_ReadEngine : public CIP_BufferOutputEngine {
 public:
  using CIP_BufferOutputEngine::CIP_BufferOutputEngine;
  using CIP_BufferOutputEngine::initiate;
  // A reading engine has no source buffer; its input is the storage, handed over together with the
  // header and destination.
  virtual bool initiate(CIP_InputStorage* storage, const CIP_Header* header, CIP_DstBuffer* dst);

 protected:
  CIP_InputStorage* storage_ = nullptr;
};

class CIP_GenerateEngine : public CIP_BufferOutputEngine {
 public:
  using CIP_BufferOutputEngine::CIP_BufferOutputEngine;
};

// Where a storage-writing engine puts its data; this system has no concrete kind.
class CIP_OutputStorage : public CIP_Object {
 public:
  using CIP_Object::CIP_Object;
  virtual bool closed() const = 0;
};

class CIP_StorageOutputEngine : public CIP_NoOutputEngine {
 public:
  using CIP_NoOutputEngine::CIP_NoOutputEngine;
  using CIP_NoOutputEngine::initiate;
  virtual bool initiate(CIP_OutputStorage* storage);

 protected:
  CIP_OutputStorage* out_storage_ = nullptr;
};

class CIP_WriteEngine : public CIP_StorageOutputEngine, public CIP_BufferInputEngine {
 public:
  explicit CIP_WriteEngine(CIP_Manager& m) : CIP_StorageOutputEngine(m), CIP_BufferInputEngine(m) {}
  // Both bases have a function called terminate, so an unqualified call would be ambiguous without
  // this declaration.
  bool terminate() override;
  using CIP_StorageOutputEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_OutputStorage* storage);
};

class CIP_MultiInputProcessEngine : public CIP_BufferOutputEngine, public CIP_NBuffersInputEngine {
 public:
  explicit CIP_MultiInputProcessEngine(CIP_Manager& m) : CIP_BufferOutputEngine(m), CIP_NBuffersInputEngine(m) {}
  bool terminate() override;
  using CIP_BufferOutputEngine::initiate;
  // The added destination makes this a new overload. The two-argument form of the input side is
  // not overridden and needs its class name when called from here.
  virtual bool initiate(const CIP_Vector<const CIP_Header*>& headers, const CIP_Vector<CIP_SrcBuffer*>& srcs,
                        CIP_DstBuffer* dst);
};

class CIP_MultiInputAnalyzeEngine : public CIP_NoOutputEngine, public CIP_NBuffersInputEngine {
 public:
  explicit CIP_MultiInputAnalyzeEngine(CIP_Manager& m) : CIP_NoOutputEngine(m), CIP_NBuffersInputEngine(m) {}
  bool terminate() override;
  using CIP_NoOutputEngine::initiate;
  // With no destination to add, the parameters equal those of the input side, so this overrides
  // it. A call through CIP_NBuffersInputEngine therefore reaches the engine's version.
  bool initiate(const CIP_Vector<const CIP_Header*>& headers, const CIP_Vector<CIP_SrcBuffer*>& srcs) override;
};

class CIP_MultiInputWriteEngine : public CIP_StorageOutputEngine, public CIP_NBuffersInputEngine {
 public:
  explicit CIP_MultiInputWriteEngine(CIP_Manager& m) : CIP_StorageOutputEngine(m), CIP_NBuffersInputEngine(m) {}
  bool terminate() override;
  using CIP_StorageOutputEngine::initiate;
  virtual bool initiate(const CIP_Vector<const CIP_Header*>& headers, const CIP_Vector<CIP_SrcBuffer*>& srcs,
                        CIP_OutputStorage* storage);
};

class CIP_ProcessEngine : public CIP_BufferOutputEngine, public CIP_BufferInputEngine {
 public:
  explicit CIP_ProcessEngine(CIP_Manager& m) : CIP_BufferOutputEngine(m), CIP_BufferInputEngine(m) {}
  bool terminate() override;
  using CIP_BufferOutputEngine::initiate;
  // Differs from the input side's initiate() by the destination, so it overloads that one;
  // CIP_AnalyzeEngine, which has no destination, overrides it instead.
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst);
};

class CIP_AnalyzeEngine : public CIP_NoOutputEngine, public CIP_BufferInputEngine {
 public:
  explicit CIP_AnalyzeEngine(CIP_Manager& m) : CIP_NoOutputEngine(m), CIP_BufferInputEngine(m) {}
  bool terminate() override;
  using CIP_NoOutputEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src) override;
};

// Converts one input line into one output line per execute().
class CIP_ProcessLineToLineEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool execute() override;
  using CIP_ProcessEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst) override;
  // Derived engines supply only this conversion. The source line is read-only, so results belong
  // in dst_line, and false reports failure.
  virtual bool process(const unsigned char* src_line, unsigned char* dst_line) = 0;

 protected:
  unsigned long lines_done_ = 0;
};

// Replaces only skip(). Its parent inherits the version that runs execute(), which converts the
// line even when it is to be skipped.
class CIP_ProcessLineToLineWSEngine : public CIP_ProcessLineToLineEngine {
 public:
  using CIP_ProcessLineToLineEngine::CIP_ProcessLineToLineEngine;
  bool skip() override;
};

// Pass-through engine (used by branch()).
class CIP_NopEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool execute() override;
  using CIP_ProcessEngine::initiate;
  bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst) override;
};

class CIP_EngineCreator : public CIP_Utility {
 public:
  using CIP_Utility::CIP_Utility;
  // Must accept a null engine, because finish() passes one on after a failure so that the buffers
  // are still dealt with.
  CIP_Engine* add_engine(CIP_Engine* engine, CIP_SrcBuffer* src, CIP_DstBuffer* dst);
  CIP_Engine* add_engine(CIP_Engine* engine, CIP_Vector<CIP_SrcBuffer*>& srcs, CIP_DstBuffer* dst);
  bool depend(CIP_Object* dependent, CIP_Object* depended_on);

 protected:
  // Standard creation: initiate the freshly made engine, set initiated or destroy it,
  // then register it (or dispose of the buffers).
  template <class E, class... Args>
  CIP_Engine* finish(E* engine, CIP_SrcBuffer* src, CIP_DstBuffer* dst, Args&&... args) {
    if (engine != nullptr) {
      if (engine->initiate(std::forward<Args>(args)...)) {
        engine->initiated = true;
      } else {
        // The engine may have stopped halfway through initiate(), so destroy() has to cope with
        // members that were never set.
        engine->destroy();
        // Clearing the pointer keeps add_engine() from registering a destroyed engine.
        engine = nullptr;
      }
    }
    return add_engine(engine, src, dst);
  }
};

class CIP_Nop : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  static CIP_Nop* create(CIP_Manager& m) { return m.make<CIP_Nop>(m); }
  CIP_Engine* engine(const CIP_Header* header, CIP_SrcBuffer* src);
};

// Line bytes of a header's line: (bits x width x channels + 7) / 8.
unsigned long line_bytes_of(const CIP_Header& h);

}  // namespace cip
