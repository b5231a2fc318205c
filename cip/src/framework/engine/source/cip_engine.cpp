/*
 * Sets up, runs and tears down the engines of an image pipeline, which are joined by source and
 * destination buffers. Setup validates headers, buffers or storage and keeps them; execution
 * borrows memory from the buffers, handles one unit and releases it. Teardown destroys the buffers
 * only if the initiated flag says setup was completed. Failed checks are reported through the
 * manager's status, and an error already recorded there stops further engines from starting. The
 * factory helpers at the end register a finished engine or destroy what is left over.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"
#include "framework/cip_storage.h"

namespace cip {

namespace {
const char* const kFile = "src/framework/engine/source/cip_engine";
}

// The engine leaves the manager's table first, because the object may be gone once
// CIP_Object::destroy() returns. A failed erase does not stop the destruction; it only makes the
// result false.
bool CIP_Engine::destroy() {
  bool ok = true;
  if (initiated) ok = manager_.erase(this);
  return CIP_Object::destroy() && ok;
}

// Any CIP_ERROR bit already in the manager's status fails the setup, so one early failure keeps
// later engines in the chain from starting.
bool CIP_Engine::initiate() { return (manager_.status().ext_code() & CIP_ERROR) == 0; }

// ---- input mixin ----

bool CIP_BufferInputEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src) {
  if (header == nullptr || src == nullptr || !header->is_valid()) {
    in_manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_BufferInputEngine::initiate()", kFile, __LINE__);
    return false;
  }
  src_ = src;
  return true;
}

// Callers here pass the initiated flag: an engine whose setup did not complete leaves its source
// alone, and somebody else has to destroy it.
bool CIP_BufferInputEngine::terminate(bool destroy_source) {
  if (!destroy_source || src_ == nullptr) return true;
  CIP_SrcBuffer* s = src_;
  // Cleared before the destroy call, so a repeated terminate finds null and does not destroy the
  // source twice.
  src_ = nullptr;
  return s->destroy();
}

// ---- several inputs ----

bool CIP_NBuffersInputEngine::initiate(const CIP_Vector<const CIP_Header*>& headers,
                                       const CIP_Vector<CIP_SrcBuffer*>& srcs) {
  const char* what = "CIP_NBuffersInputEngine::initiate()";
  if (headers.empty() || headers.size() != srcs.size()) {
    nin_manager_.status(CIP_ERROR_INVALID_PARAM, what, kFile, __LINE__);
    return false;
  }
  // All pairs are checked before anything is copied, so a bad entry leaves the engine's own lists
  // untouched.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == nullptr || srcs[i] == nullptr || !headers[i]->is_valid()) {
      nin_manager_.status(CIP_ERROR_INVALID_PARAM, what, kFile, __LINE__);
      return false;
    }
  }
  for (const CIP_Header* h : headers) {
    // Headers are cloned and belong to this engine, while the sources are kept as plain pointers.
    CIP_Header* copy = CIP_Header::create(nin_manager_, *h);
    if (copy == nullptr) return false;
    if (!headers_.push_back(copy)) {
      // The copy is not in headers_ yet, so terminate would never reach it.
      copy->destroy();
      return false;
    }
  }
  srcs_ = srcs;
  // The size comparison catches an assignment that did not take over every source.
  return srcs_.size() == headers_.size();
}

bool CIP_NBuffersInputEngine::terminate(bool destroy_sources) {
  bool ok = true;
  // The destroy call stands to the left of the && so that it still runs after an earlier one has
  // failed.
  for (CIP_Header* h : headers_) ok = h->destroy() && ok;
  headers_.clear();
  if (destroy_sources) {
    for (CIP_SrcBuffer* s : srcs_)
      if (s != nullptr) ok = s->destroy() && ok;
    srcs_.clear();
  }
  return ok;
}

bool CIP_StorageOutputEngine::initiate(CIP_OutputStorage* storage) {
  if (!initiate()) return false;
  if (storage == nullptr || storage->closed()) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_StorageOutputEngine::initiate()", kFile, __LINE__);
    return false;
  }
  out_storage_ = storage;
  return depend_on(storage);
}

bool CIP_WriteEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_OutputStorage* storage) {
  // The storage side goes first because it checks the manager's status; the input mixin has no
  // such check of its own.
  return CIP_StorageOutputEngine::initiate(storage) && CIP_BufferInputEngine::initiate(header, src);
}

bool CIP_WriteEngine::terminate() {
  // The result is held in a variable so that a failed source teardown cannot short-circuit the
  // base teardown.
  const bool a = CIP_BufferInputEngine::terminate(initiated);
  return CIP_Engine::terminate() && a;
}

bool CIP_MultiInputProcessEngine::initiate(const CIP_Vector<const CIP_Header*>& headers,
                                           const CIP_Vector<CIP_SrcBuffer*>& srcs, CIP_DstBuffer* dst) {
  // The list must be known to be non-empty before headers[0] is read below. That first header
  // alone describes the output, whatever the other inputs look like.
  if (headers.empty()) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_MultiInputProcessEngine::initiate()", kFile, __LINE__);
    return false;
  }
  return CIP_BufferOutputEngine::initiate(headers[0], dst) && CIP_NBuffersInputEngine::initiate(headers, srcs);
}

bool CIP_MultiInputProcessEngine::terminate() {
  const bool a = CIP_NBuffersInputEngine::terminate(initiated);
  const bool b = CIP_BufferOutputEngine::terminate();
  return a && b;
}

bool CIP_MultiInputAnalyzeEngine::initiate(const CIP_Vector<const CIP_Header*>& headers,
                                           const CIP_Vector<CIP_SrcBuffer*>& srcs) {
  return CIP_Engine::initiate() && CIP_NBuffersInputEngine::initiate(headers, srcs);
}

bool CIP_MultiInputAnalyzeEngine::terminate() {
  const bool a = CIP_NBuffersInputEngine::terminate(initiated);
  return CIP_Engine::terminate() && a;
}

bool CIP_MultiInputWriteEngine::initiate(const CIP_Vector<const CIP_Header*>& headers,
                                         const CIP_Vector<CIP_SrcBuffer*>& srcs, CIP_OutputStorage* storage) {
  return CIP_StorageOutputEngine::initiate(storage) && CIP_NBuffersInputEngine::initiate(headers, srcs);
}

bool CIP_MultiInputWriteEngine::terminate() {
  const bool a = CIP_NBuffersInputEngine::terminate(initiated);
  return CIP_Engine::terminate() && a;
}

// ---- output families ----

bool CIP_BufferOutputEngine::initiate(const CIP_Header* header, CIP_DstBuffer* dst) {
  if (!initiate()) return false;
  if (header == nullptr || dst == nullptr || !header->is_valid()) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_BufferOutputEngine::initiate()", kFile, __LINE__);
    return false;
  }
  // The header is copied, so the caller's object need not outlive this call. dst_ is set only
  // after everything that can fail.
  if (!out_header_.copy_from(*header)) return false;
  dst_ = dst;
  return true;
}

CIP_SrcBuffer* CIP_BufferOutputEngine::src_buffer() { return dst_ != nullptr ? dst_->src_buffer() : nullptr; }

bool CIP_BufferOutputEngine::destroy() {
  // The destination is notified while this engine still exists; the base call may free it.
  if (dst_ != nullptr) dst_->notify();
  return CIP_Engine::destroy();
}

bool CIP_BufferOutputEngine::terminate() {
  bool ok = true;
  if (initiated && dst_ != nullptr) {
    CIP_DstBuffer* d = dst_;
    dst_ = nullptr;
    ok = d->destroy();
  }
  return CIP_Engine::terminate() && ok;
}

// Splits the output among count readers, each behind its own pass-through engine. With count 2,
// the destination hands out two sources and two engines come back. The caller receives either
// count engines or an empty vector.
CIP_Vector<CIP_Engine*> CIP_BufferOutputEngine::branch(unsigned long count) {
  CIP_Vector<CIP_Engine*> out(manager_);
  if (count == 0 || dst_ == nullptr) return out;
  CIP_Vector<CIP_SrcBuffer*> srcs = dst_->src_buffer(count);
  if (srcs.size() != count) return out;
  if (!out.resize(count, nullptr)) {
    // No engine has taken over these sources yet, so they must be destroyed here.
    for (auto* s : srcs) s->destroy();
    out.clear();
    return out;
  }
  CIP_Nop nop(manager_);
  bool all = true;
  for (unsigned long i = 0; i < count; ++i) {
    out[i] = nop.engine(header(), srcs[i]);
    if (out[i] == nullptr) all = false;
  }
  // One missing engine empties the whole list, so callers never have to look for null entries.
  if (!all) out.clear();
  return out;
}

// Engines without an output answer output requests with an invalid-operation status and a false,
// null or empty result.
bool CIP_NoOutputEngine::skip() {
  manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_NoOutputEngine::skip()", kFile, __LINE__);
  return false;
}
const CIP_Header* CIP_NoOutputEngine::header() const {
  manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_NoOutputEngine::header()", kFile, __LINE__);
  return nullptr;
}
CIP_SrcBuffer* CIP_NoOutputEngine::src_buffer() {
  manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_NoOutputEngine::src_buffer()", kFile, __LINE__);
  return nullptr;
}
CIP_Vector<CIP_Engine*> CIP_NoOutputEngine::branch(unsigned long) {
  manager_.status(CIP_ERROR_INVALID_OPERATION, "CIP_NoOutputEngine::branch()", kFile, __LINE__);
  return CIP_Vector<CIP_Engine*>(manager_);
}

bool CIP_ReadEngine::initiate(CIP_InputStorage* storage, const CIP_Header* header, CIP_DstBuffer* dst) {
  // The output setup includes the check for earlier errors, so the storage is not examined if that
  // fails.
  if (!CIP_BufferOutputEngine::initiate(header, dst)) return false;
  if (storage == nullptr || storage->closed()) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ReadEngine::initiate()", kFile, __LINE__);
    return false;
  }
  storage_ = storage;
  return depend_on(storage);
}

bool CIP_ProcessEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst) {
  return CIP_BufferOutputEngine::initiate(header, dst) && CIP_BufferInputEngine::initiate(header, src);
}

bool CIP_ProcessEngine::terminate() {
  const bool a = CIP_BufferInputEngine::terminate(initiated);
  const bool b = CIP_BufferOutputEngine::terminate();
  return a && b;
}

bool CIP_AnalyzeEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src) {
  return CIP_Engine::initiate() && CIP_BufferInputEngine::initiate(header, src);
}

bool CIP_AnalyzeEngine::terminate() {
  const bool a = CIP_BufferInputEngine::terminate(initiated);
  return CIP_Engine::terminate() && a;
}

// ---- line to line ----

bool CIP_ProcessLineToLineEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst) {
  if (!CIP_ProcessEngine::initiate(header, src, dst)) return false;
  // The header can be dereferenced here because the base setup has already rejected null.
  if (!header->is_raw()) {
    manager_.status(CIP_ERROR_NOT_SUPPORTED, "CIP_ProcessLineToLineEngine::initiate()", kFile, __LINE__);
    return false;
  }
  // One input line per read, whatever unit the engine in front writes (a
  // rotation writes its whole image as one unit).
  const unsigned long line = header->line_bytes();
  // Both block sizes are set before the results are combined, so a failure on the input does not
  // skip the output.
  const bool a = src_->block_bytes(line);
  const bool b = dst_->block_bytes(line);
  return a && b;
}

// Handles one line per call and returns false once height lines are counted: with a height of 3,
// the fourth call fails without touching the buffers.
bool CIP_ProcessLineToLineEngine::execute() {
  if (lines_done_ >= out_header_.height) return false;
  unsigned char* in = src_->get();
  if (in == nullptr) return false;
  unsigned char* out = dst_->get();
  if (out == nullptr) {
    // The input line is already borrowed, so it has to be given back when no output memory is
    // available.
    src_->release();
    return false;
  }
  const bool ok = process(in, out);
  // A failed line is released with 0 bytes, so nothing is passed on as valid output. The line is
  // still counted and its input still released.
  const bool r1 = dst_->release(ok ? out_header_.line_bytes() : 0);
  const bool r2 = src_->release();
  ++lines_done_;
  return ok && r1 && r2;
}

bool CIP_ProcessLineToLineWSEngine::skip() {
  if (lines_done_ >= out_header_.height) return false;
  // A skipped line counts towards the height just like a processed one, which keeps the counter in
  // step with the input.
  ++lines_done_;
  return src_->skip();
}

// ---- nop ----

bool CIP_NopEngine::initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst) {
  if (!CIP_Manager::valid_version(CIP_FRAMEWORK_VERSION)) {
    manager_.status(CIP_ERROR_VERSION_MISMATCH, "CIP_NopEngine::initiate()", kFile, __LINE__);
    return false;
  }
  // The destination takes over the source's block size, since execute copies whole blocks. The &&
  // order matters: both pointers are set only by a successful base setup.
  return CIP_ProcessEngine::initiate(header, src, dst) && dst_->block_bytes(src_->block_bytes());
}

bool CIP_NopEngine::execute() {
  unsigned char* p = dst_->get();
  if (p == nullptr) return false;
  unsigned long n = 0;
  // The source writes straight into the destination's memory and stores the byte count in n, so no
  // intermediate buffer is needed. On failure the destination is released with 0 bytes.
  if (!src_->get(p, &n)) {
    dst_->release(0);
    return false;
  }
  const bool a = src_->release();
  const bool b = dst_->release(n);
  return a && b;
}

CIP_Engine* CIP_Nop::engine(const CIP_Header* header, CIP_SrcBuffer* src) {
  // Neither pointer is tested here; a null from either call is handed on to finish.
  CIP_DstBuffer* dst = manager_.dst_buffer();
  CIP_NopEngine* e = manager_.make<CIP_NopEngine>(manager_);
  return finish(e, src, dst, header, src, dst);
}

// ---- factory base ----

CIP_Engine* CIP_EngineCreator::add_engine(CIP_Engine* engine, CIP_SrcBuffer* src, CIP_DstBuffer* dst) {
  // Responsibility for the arguments ends up here whatever the outcome. With an engine, the
  // buffers are its own and src is ignored; without one, nobody else holds them, so both are
  // destroyed.
  if (engine != nullptr) {
    CIP_Engine* r = manager_.add(engine, dst);
    if (r != nullptr) return r;
    // Only the engine is destroyed when registration fails. Its own teardown deals with the
    // buffers, and destroying them here as well would do it twice.
    engine->destroy();
    return nullptr;
  }
  if (src != nullptr) src->destroy();
  if (dst != nullptr) dst->destroy();
  return nullptr;
}

CIP_Engine* CIP_EngineCreator::add_engine(CIP_Engine* engine, CIP_Vector<CIP_SrcBuffer*>& srcs, CIP_DstBuffer* dst) {
  // A null source is enough, because the other overload does not look at it when an engine is
  // present.
  if (engine != nullptr) return add_engine(engine, static_cast<CIP_SrcBuffer*>(nullptr), dst);
  for (auto* s : srcs)
    if (s != nullptr) s->destroy();
  srcs.clear();
  if (dst != nullptr) dst->destroy();
  return nullptr;
}

bool CIP_EngineCreator::depend(CIP_Object* a, CIP_Object* b) { return manager_.depend(a, b); }

}  // namespace cip
