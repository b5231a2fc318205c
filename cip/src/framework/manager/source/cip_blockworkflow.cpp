/*
 * Runs engines over block buffers and keeps the records that decide when engines and other objects
 * are destroyed. A destination starts out as a proxy, and the real block buffer is created from
 * the engine's header. The engine table maps each destination to the engine writing it, so a
 * failed run can walk back from a reader to its producers. The dependency map counts dependants
 * and delays destruction until the last claim is gone, so its count must be consulted before an
 * object is freed.
 */
#include "framework/cip_managerimpl.h"

namespace cip {

CIP_DstBuffer* CIP_WorkflowImpl::dst_buffer() {
  // No buffers are handed out once an error is recorded, which stops a failed chain from growing.
  if ((manager_->status().ext_code() & CIP_ERROR) != 0) return nullptr;
  auto* proxy = manager_->make<CIP_DstBufferProxy>(*manager_);
  if (proxy == nullptr) return nullptr;
  if (!proxy->initiate()) {
    proxy->destroy();
    return nullptr;
  }
  // Set only after a successful initiate, so teardown code can tell a finished object from a
  // half-built one.
  proxy->initiated = true;
  return proxy;
}

// Returns 0 when there is no engine or header, or when the product would not fit. For 300 bytes
// per line and 200 lines it gives 60000.
unsigned long CIP_WorkflowImpl::plane_bytes(CIP_Engine* engine) {
  if (engine == nullptr) return 0;
  const CIP_Header* h = engine->header();
  if (h == nullptr) return 0;
  const unsigned long line = h->line_bytes();
  // Dividing the largest value by the line size tests for overflow without performing the
  // multiplication; the zero check protects the division.
  if (line != 0 && h->height > ~0ul / line) return 0;
  return line * h->height;
}

CIP_DstBuffer* CIP_BlockWorkflow::create_dst_buffer(CIP_Engine* engine) {
  const CIP_Header* h = engine != nullptr ? engine->header() : nullptr;
  // Raw data has a size known in advance, so the buffer is created for the whole plane. For other
  // formats the buffer is created without a size.
  if (h != nullptr && h->is_raw()) {
    const unsigned long n = plane_bytes(engine);
    if (n == 0) {
      manager_->status(CIP_ERROR_NOT_SUPPORTED, "CIP_BlockWorkflow::create_dst_buffer()",
                       "src/framework/manager/source/cip_blockworkflow", __LINE__);
      return nullptr;
    }
    return CIP_STBlockDstBuffer::create(*manager_, n);
  }
  return CIP_STBlockDstBuffer::create(*manager_);
}

bool CIP_BlockWorkflow::execute(CIP_Engine* engine) {
  if (engine->execute()) return true;
  // A failed step makes the engines feeding this one useless too, so they are torn down along with
  // it.
  destroy_prev_and_current_engine(engine);
  return false;
}

bool CIP_BlockWorkflow::skip(CIP_Engine* engine) {
  if (engine->skip()) return true;
  engine->destroy();
  return false;
}

CIP_RelationForST* CIP_BlockWorkflow::relation() const { return manager_->make<CIP_RelationForST>(manager_); }

// Destroys producers first, then the engine itself. In a chain of read, process and write, a
// failing write removes the read engine, then the process engine, then itself. The walk follows
// single-source engines only; one with several inputs ends it.
bool CIP_BlockWorkflow::destroy_prev_and_current_engine(CIP_Engine* engine) {
  CIP_EngineMonitor monitor(engine);
  CIP_DstBuffer* prev = monitor.prev_dst_buf();
  if (auto* proxy = dynamic_cast<CIP_DstBufferProxy*>(prev)) {
    CIP_Engine* writer = manager_->find(proxy);
    auto* block = dynamic_cast<CIP_STBlockDstBuffer*>(proxy->entity());
    // A buffer with two or more readers still serves another branch, so its writer must survive.
    // The comparison with engine stops the recursion from looping on itself.
    if (writer != nullptr && writer != engine && block != nullptr && block->reader_count() < 2)
      destroy_prev_and_current_engine(writer);
  }
  return engine->destroy();
}

// ---- engine table ----

CIP_EngDstTable::~CIP_EngDstTable() { clear(); }

bool CIP_EngDstTable::add(CIP_Engine* engine, CIP_DstBuffer* dst) {
  if (engine == nullptr) return false;
  // Engines without a destination have no key and go into the list. In the map, a destination that
  // already has a writer makes the insert fail.
  if (dst == nullptr) return list_.push_back(engine);
  return map_.insert(dst, engine).second;
}

bool CIP_EngDstTable::erase(CIP_Engine* engine) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (*it == engine) {
      list_.erase(it);
      return true;
    }
  }
  // The map is keyed by destination, so finding an engine means scanning the values.
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    if (it->second == engine) {
      map_.erase(it);
      return true;
    }
  }
  return false;
}

CIP_Engine* CIP_EngDstTable::find(CIP_DstBuffer* dst) const {
  auto it = map_.find(dst);
  return it == map_.end() ? nullptr : it->second;
}

void CIP_EngDstTable::clear() {
  while (!list_.empty()) {
    const std::size_t before = list_.size();
    CIP_Engine* e = list_.back();
    e->destroy();
    // Destroying an engine normally removes its entry through the manager. If the size did not
    // change, the entry is dropped by hand, or the loop would never end.
    if (list_.size() == before && !list_.empty() && list_.back() == e) list_.pop_back();
  }
  while (!map_.empty()) {
    const std::size_t before = map_.size();
    auto it = map_.begin();
    // The key is saved because the destroy call may erase the entry and invalidate the iterator.
    CIP_DstBuffer* key = it->first;
    it->second->destroy();
    if (map_.size() == before) map_.erase(key);
  }
}

// ---- relation ----

CIP_RelationForST::~CIP_RelationForST() { table_.clear(); }

bool CIP_RelationForST::clear() {
  table_.clear();
  return true;
}

CIP_Engine* CIP_RelationForST::add(CIP_Engine* engine, CIP_DstBuffer* dst) {
  return table_.add(engine, dst) ? engine : nullptr;
}

// ---- dependency map ----

bool CIP_DependMap::depend(CIP_Object* a, CIP_Object* b) {
  if (a == nullptr || b == nullptr || a == b) {
    manager_->status(CIP_ERROR_INVALID_PARAM, "CIP_DependMap::depend()",
                     "src/framework/manager/source/cip_dependmap", __LINE__);
    return false;
  }
  // An object may depend on several others, stored under (a, 0), (a, 1) and so on. The first free
  // number is taken, so end() can walk them from 0 until one is missing.
  std::uint32_t n = 0;
  while (depends_.find(KeyType(a, n)) != depends_.end()) ++n;
  if (!depends_.insert(KeyType(a, n), b).second) {
    manager_->status(CIP_ERROR_INVALID_PARAM, "CIP_DependMap::depend()",
                     "src/framework/manager/source/cip_dependmap", __LINE__);
    return false;
  }
  auto it = counts_.find(b);
  if (it == counts_.end()) {
    auto ins = counts_.insert(b, 0);
    if (!ins.second) {
      // Without a counter for b the link must not remain, or end() would later follow a dependency
      // that was never counted.
      depends_.erase(KeyType(a, n));
      return false;
    }
    it = ins.first;
  }
  ++it->second;
  return true;
}

// Gives up one claim on x and destroys it once no counted claim is left. If an engine depends on a
// storage, the storage has count 1: ending the storage first only removes the count, and ending
// the engine later destroys both.
bool CIP_DependMap::end(CIP_Object* x) {
  if (x == nullptr) {
    manager_->status(CIP_ERROR_INVALID_PARAM, "CIP_DependMap::end()", "src/framework/manager/source/cip_dependmap",
                     __LINE__);
    return false;
  }
  auto it = counts_.find(x);
  if (it != counts_.end()) {
    if (it->second <= 1)
      counts_.erase(it);
    else
      --it->second;
    return true;
  }
  bool r = x->terminate();
  // The manager and the start address must be read before the destructor runs. The cast to void
  // yields the start of the complete object, which can differ from x under multiple inheritance
  // and is what the deallocation needs.
  CIP_Manager& m = x->manager();
  void* whole = dynamic_cast<void*>(x);
  x->~CIP_Object();
  m.deallocate(whole);
  for (std::uint32_t n = 0;; ++n) {
    // From here on x serves only as a lookup key; its memory has already been returned.
    auto d = depends_.find(KeyType(x, n));
    if (d == depends_.end()) break;
    CIP_Object* other = d->second;
    // The link is removed before the recursion, so nested calls cannot find it again.
    depends_.erase(d);
    r = end(other) && r;
  }
  return r;
}

std::uint32_t CIP_DependMap::count_of(CIP_Object* x) const {
  auto it = counts_.find(x);
  return it == counts_.end() ? 0 : it->second;
}

// ---- engine monitor ----

bool CIP_EngineMonitor::is_read_engine() const { return dynamic_cast<CIP_ReadEngine*>(engine_) != nullptr; }
bool CIP_EngineMonitor::is_process_engine() const { return dynamic_cast<CIP_ProcessEngine*>(engine_) != nullptr; }
bool CIP_EngineMonitor::is_analyze_engine() const { return dynamic_cast<CIP_AnalyzeEngine*>(engine_) != nullptr; }
// Tests for a mixin, so it is true for process, analyze and write engines alike; these kinds
// overlap. A null engine makes every cast fail and gives false.
bool CIP_EngineMonitor::is_buffer_input_engine() const {
  return dynamic_cast<CIP_BufferInputEngine*>(engine_) != nullptr;
}
bool CIP_EngineMonitor::is_generate_engine() const { return dynamic_cast<CIP_GenerateEngine*>(engine_) != nullptr; }
bool CIP_EngineMonitor::is_multi_input_process_engine() const {
  return dynamic_cast<CIP_MultiInputProcessEngine*>(engine_) != nullptr;
}
bool CIP_EngineMonitor::is_multi_input_analyze_engine() const {
  return dynamic_cast<CIP_MultiInputAnalyzeEngine*>(engine_) != nullptr;
}
bool CIP_EngineMonitor::is_write_engine() const { return dynamic_cast<CIP_WriteEngine*>(engine_) != nullptr; }
bool CIP_EngineMonitor::is_multi_input_write_engine() const {
  return dynamic_cast<CIP_MultiInputWriteEngine*>(engine_) != nullptr;
}
bool CIP_EngineMonitor::is_nbuffers_input_engine() const {
  return dynamic_cast<CIP_NBuffersInputEngine*>(engine_) != nullptr;
}
const CIP_Vector<CIP_SrcBuffer*>* CIP_EngineMonitor::src_bufs() const {
  auto* in = dynamic_cast<CIP_NBuffersInputEngine*>(engine_);
  // Points into the engine's own list, so it is valid only as long as the engine lives.
  return in != nullptr ? &in->sources() : nullptr;
}
bool CIP_EngineMonitor::is_buffer_output_engine() const {
  return dynamic_cast<CIP_BufferOutputEngine*>(engine_) != nullptr;
}
CIP_SrcBuffer* CIP_EngineMonitor::src_buf() const {
  auto* in = dynamic_cast<CIP_BufferInputEngine*>(engine_);
  return in != nullptr ? in->source() : nullptr;
}
CIP_DstBuffer* CIP_EngineMonitor::prev_dst_buf() const { return prev_dst_buf(src_buf()); }
CIP_DstBuffer* CIP_EngineMonitor::prev_dst_buf(CIP_SrcBuffer* src) {
  auto* impl = dynamic_cast<CIP_SrcBufferImpl*>(src);
  // Null, or a source of another class, yields null, which callers treat as having no producer.
  return impl != nullptr ? impl->destination() : nullptr;
}
CIP_Engine* CIP_EngineMonitor::prev_engine(CIP_SrcBuffer* src) const {
  CIP_DstBuffer* d = prev_dst_buf(src);
  // The engine is needed only to reach the manager, whose table then gives the writer of that
  // destination.
  return d != nullptr && engine_ != nullptr ? engine_->manager().find(d) : nullptr;
}

}  // namespace cip
