// The first engine of a chain (reads a storage) and the last (writes memory).
#pragma once

#include "cip_engine.h"
#include "cip_storage.h"

namespace cip {

// Brings image data from a storage into an engine chain at one end and writes it to caller memory
// at the other. Engines do the work: initiate() fixes the source, destination and limits, then
// execute() moves data and keeps its progress in members between calls. Creator classes make the
// engines through engine(), the writers taking the preceding engine as their source. One writer
// also accepts a callback with a user argument, while the other checks for raw encoding.
class CIP_ReadStorageEngine : public CIP_ReadEngine {
 public:
  explicit CIP_ReadStorageEngine(CIP_Manager& m) : CIP_ReadEngine(m), conversion_(CIP_Endian(0)) {}
  bool execute() override;
  using CIP_ReadEngine::initiate;
  // This overload would hide the inherited initiate() forms, which the using-declaration above
  // keeps reachable.
  virtual bool initiate(CIP_InputStorage* storage, const CIP_Header* header, CIP_DstBuffer* dst, long offset,
                        long long gap, CIP_Endian::EndianType byte_order);

 private:
  long long gap_ = 0;
  unsigned long lines_ = 0;
  std::uint32_t bytes_per_sample_ = 0;
  CIP_Endian::EndianType byte_order_ = 1;
  CIP_EndianConversion conversion_;
};

class CIP_ReadStorage : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  // A creator has no initiate() step, so make() is enough; the result is null when memory is
  // refused.
  static CIP_ReadStorage* create(CIP_Manager& m) { return m.make<CIP_ReadStorage>(m); }
  // The default gap and byte order equal the initial values of gap_ and byte_order_ in the engine.
  virtual CIP_Engine* engine(CIP_InputStorage* storage, const CIP_Header& header, long offset = 0,
                             long long gap = 0, CIP_Endian::EndianType byte_order = 1);
};

struct CIP_WriteMemoryCallbackInfo {
  virtual ~CIP_WriteMemoryCallbackInfo() = default;
  // Counting starts at 1, not 0.
  unsigned long call_number = 1;
  unsigned char* area = nullptr;
  unsigned long area_bytes = 0;
  // Handed on as a plain pointer; this structure neither knows its type nor frees it.
  void* user_arg = nullptr;
};

class CIP_WriteMemoryEngine : public CIP_AnalyzeEngine {
 public:
  using CIP_AnalyzeEngine::CIP_AnalyzeEngine;
  bool execute() override;
  using CIP_AnalyzeEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, unsigned char* area, unsigned long area_bytes,
                        unsigned long* written, CIP_CallbackFunction function, void* argument);
  // Returns the engine's own record, so it changes as the engine goes on and must not be used
  // after the engine is gone.
  const CIP_WriteMemoryCallbackInfo& info() const { return info_; }

 private:
  unsigned long* written_ = nullptr;
  unsigned long own_written_ = 0;
  CIP_CallbackFunction function_;
  CIP_WriteMemoryCallbackInfo info_;
  bool go_on_ = true;
  unsigned long lines_ = 0;
  unsigned char* cursor_ = nullptr;
  unsigned long room_ = 0;
  unsigned long line_limit_ = 0;
  bool raw_ = false;
  // 0xFF leaves a byte unchanged when applied with a bitwise and, so nothing is cleared until
  // another mask is set.
  unsigned char mask_ = 0xFF;
};

class CIP_WriteRawByteArrayEngine : public CIP_AnalyzeEngine {
 public:
  using CIP_AnalyzeEngine::CIP_AnalyzeEngine;
  bool execute() override;
  using CIP_AnalyzeEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, unsigned char* area, unsigned long area_bytes,
                        unsigned long* written);
  // A null header gives false, so the caller can ask before testing the pointer itself.
  bool check_src_condition(const CIP_Header* header) const { return header != nullptr && header->is_raw(); }

 private:
  unsigned char* cursor_ = nullptr;
  unsigned long room_ = 0;
  bool too_small_ = false;
  unsigned long executions_ = 0;
  unsigned long line_limit_ = 0;
  unsigned char mask_ = 0xFF;
  unsigned long* written_ = nullptr;
  unsigned long own_written_ = 0;
};

class CIP_WriteMemory : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  static CIP_WriteMemory* create(CIP_Manager& m) { return m.make<CIP_WriteMemory>(m); }
  // Leaving out the last two arguments passes a default-constructed callback and a null argument.
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned char* area, unsigned long area_bytes, unsigned long* written,
                             CIP_CallbackFunction function = CIP_CallbackFunction(), void* argument = nullptr);
};

class CIP_WriteRawByteArray : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  static CIP_WriteRawByteArray* create(CIP_Manager& m) { return m.make<CIP_WriteRawByteArray>(m); }
  virtual CIP_Engine* engine(CIP_Engine* prev, unsigned char* area, unsigned long area_bytes, unsigned long* written);
};

}  // namespace cip
