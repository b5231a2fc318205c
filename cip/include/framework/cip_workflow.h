// Workflow (runs engines on demand) and relations (who writes which buffer,
// who keeps whom alive).
#pragma once

#include <cstdint>

#include "cip_engine.h"

namespace cip {

// Declared early because CIP_BlockWorkflow::relation() returns a pointer to it before the class is
// defined.
class CIP_RelationForST;

class CIP_WorkflowImpl : public CIP_Workflow {
 public:
  explicit CIP_WorkflowImpl(CIP_Manager* m) : manager_(m) {}
  CIP_DstBuffer* dst_buffer() override;
  unsigned long default_block_bytes() const override { return 4096; }
  virtual CIP_DstBuffer* create_dst_buffer(CIP_Engine* engine) = 0;
  virtual bool execute(CIP_Engine* engine) = 0;
  // By default skipping runs the engine in full, which is correct but saves no work;
  // CIP_BlockWorkflow overrides it.
  virtual bool skip(CIP_Engine* engine) { return execute(engine); }
  static unsigned long plane_bytes(CIP_Engine* engine);

 protected:
  CIP_Manager* manager_;
};

class CIP_BlockWorkflow : public CIP_WorkflowImpl {
 public:
  using CIP_WorkflowImpl::CIP_WorkflowImpl;
  CIP_DstBuffer* create_dst_buffer(CIP_Engine* engine) override;
  bool execute(CIP_Engine* engine) override;
  bool skip(CIP_Engine* engine) override;
  CIP_RelationForST* relation() const;
  bool destroy_prev_and_current_engine(CIP_Engine* engine);
};

// Keeps engines in two places: a plain list, and a map that finds an engine by its destination
// buffer. size() adds the two, so an engine held in both would be counted twice.
class CIP_EngDstTable {
 public:
  explicit CIP_EngDstTable(CIP_Manager& m) : list_(m), map_(m) {}
  virtual ~CIP_EngDstTable();
  bool add(CIP_Engine* engine, CIP_DstBuffer* dst);
  bool erase(CIP_Engine* engine);
  CIP_Engine* find(CIP_DstBuffer* dst) const;
  void clear();
  std::size_t size() const { return list_.size() + map_.size(); }

 private:
  CIP_List<CIP_Engine*> list_;
  CIP_Map<CIP_DstBuffer*, CIP_Engine*> map_;
};

class CIP_DependMap {
 public:
  // The sequence number lets one object appear in several entries: (x, 1) and (x, 2) are different
  // keys.
  struct KeyType {
    virtual ~KeyType() = default;
    KeyType(CIP_Object* o, std::uint32_t n) : object(o), sequence(n) {}
    CIP_Object* object;
    std::uint32_t sequence;
    bool operator<(const KeyType& k) const {
      // Comparing the object first puts all entries of one object next to each other, in sequence
      // order. std::less is used because the built-in < gives no guaranteed order for unrelated
      // pointers.
      return object != k.object ? std::less<CIP_Object*>()(object, k.object) : sequence < k.sequence;
    }
  };
  // The manager is dereferenced to build both maps, so it must not be null.
  explicit CIP_DependMap(CIP_Manager* m) : manager_(m), depends_(*m), counts_(*m) {}
  virtual ~CIP_DependMap() = default;
  bool depend(CIP_Object* a, CIP_Object* b);
  bool end(CIP_Object* x);
  std::uint32_t count_of(CIP_Object* x) const;

 private:
  CIP_Manager* manager_;
  CIP_Map<KeyType, CIP_Object*> depends_;
  CIP_Map<CIP_Object*, std::uint32_t> counts_;
};

// Joins two independent records behind the CIP_Relation interface and forwards to them: table_ for
// engines and their buffers, depends_ for dependencies.
class CIP_RelationForST : public CIP_Relation {
 public:
  explicit CIP_RelationForST(CIP_Manager* m) : manager_(m), table_(*m), depends_(m) {}
  ~CIP_RelationForST() override;
  bool clear() override;
  // Refuses without calling the function, so a caller must not count on it having run.
  bool thread(CIP_ThreadFunction, void*) override { return false; }
  CIP_Engine* add(CIP_Engine* engine, CIP_DstBuffer* dst) override;
  // Touches just the engine table, while end() touches just the dependencies, so neither call
  // replaces the other.
  bool erase(CIP_Engine* engine) override { return table_.erase(engine); }
  CIP_Engine* find(CIP_DstBuffer* dst) const override { return table_.find(dst); }
  bool depend(CIP_Object* a, CIP_Object* b) override { return depends_.depend(a, b); }
  bool end(CIP_Object* x) override { return depends_.end(x); }
  std::size_t engine_count() const { return table_.size(); }
  std::uint32_t count_of(CIP_Object* x) const { return depends_.count_of(x); }

 private:
  CIP_Manager* manager_;
  CIP_EngDstTable table_;
  CIP_DependMap depends_;
};

// A view that answers questions about an engine. It does not own the engine and must not be used
// after the engine is gone.
class CIP_EngineMonitor {
 public:
  explicit CIP_EngineMonitor(CIP_Engine* e) : engine_(e) {}
  virtual ~CIP_EngineMonitor() = default;
  bool is_read_engine() const;
  bool is_generate_engine() const;
  bool is_process_engine() const;
  bool is_multi_input_process_engine() const;
  bool is_analyze_engine() const;
  bool is_multi_input_analyze_engine() const;
  bool is_write_engine() const;
  bool is_multi_input_write_engine() const;
  bool is_buffer_input_engine() const;
  bool is_nbuffers_input_engine() const;
  bool is_buffer_output_engine() const;
  CIP_SrcBuffer* src_buf() const;
  const CIP_Vector<CIP_SrcBuffer*>* src_bufs() const;
  CIP_DstBuffer* prev_dst_buf() const;
  // Static, so it works from a source buffer alone, with no monitored engine.
  static CIP_DstBuffer* prev_dst_buf(CIP_SrcBuffer* src);
  CIP_Engine* prev_engine(CIP_SrcBuffer* src) const;

 private:
  CIP_Engine* engine_;
};

}  // namespace cip
