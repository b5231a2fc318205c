// Allocator and containers whose memory comes from a framework manager.
// A container never lets an allocation failure escape: it reports CIP_ERROR
// to its manager and answers with its failure result.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <vector>

#include "cip_manager.h"

namespace cip {

// Draws the memory of the standard containers from a CIP_Manager and keeps allocation failures
// inside the wrappers. The allocator throws when the manager yields nothing; the growing calls of
// CIP_Vector, CIP_List and CIP_Map catch that, report to their manager and answer with false, an
// end iterator or a scratch value. Callers must therefore test results instead of expecting
// exceptions. Calls that do not grow go straight to the standard container, with its usual
// preconditions. A container returns memory through its manager, which must outlive it. A mutex
// and a callback holder complete the set.
template <class T, class M = CIP_Manager*>
class CIP_Allocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;
  // Lists and maps allocate nodes instead of T, so they switch to another element type; the
  // converting constructor below carries the manager along.
  template <class U>
  struct rebind {
    using other = CIP_Allocator<U, M>;
  };

  // Leaves the manager null: allocate() then throws and deallocate() does nothing.
  CIP_Allocator() noexcept = default;
  CIP_Allocator(CIP_Manager& manager) noexcept : manager_(&manager) {}
  template <class U>
  CIP_Allocator(const CIP_Allocator<U, M>& other) noexcept : manager_(other.manager()) {}

  T* allocate(size_type n, const void* = nullptr) {
    void* p = nullptr;
    // The limit keeps the multiplication from wrapping. With a 64-bit size and a 4-byte T,
    // max_size() is 4611686018427387903; one element more would make the product 0 and a tiny
    // request would pass for a huge one.
    if (manager_ != nullptr && n <= max_size()) p = manager_->allocate(n * sizeof(T));
    // Throws a string literal, not std::bad_alloc, so a handler for std::exception would miss it.
    // This is why the containers use catch (...).
    if (p == nullptr) throw "CIP_Allocator::allocate() - Cannot allocate memory from CIP_Manager\n";
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_type) noexcept {
    if (manager_ != nullptr && p != nullptr) manager_->deallocate(p);
  }
  T* address(T& x) const noexcept { return &x; }
  size_type max_size() const noexcept { return std::numeric_limits<std::uint64_t>::max() / sizeof(T); }
  M manager() const noexcept { return manager_; }
  bool invariant() const noexcept { return manager_ != nullptr; }

  // Equal means the same manager, so memory obtained through one allocator may be released through
  // the other, whatever their element types.
  template <class U>
  bool operator==(const CIP_Allocator<U, M>& o) const noexcept { return manager_ == o.manager(); }
  template <class U>
  bool operator!=(const CIP_Allocator<U, M>& o) const noexcept { return manager_ != o.manager(); }

 private:
  M manager_ = nullptr;
};

namespace detail {
void report_container_error(CIP_Manager& m, const char* message, std::uint32_t line);
}

template <class T>
class CIP_Vector : public CIP_Utility {
 public:
  using Storage = std::vector<T, CIP_Allocator<T>>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  explicit CIP_Vector(CIP_Manager& m) : CIP_Utility(m), v_(CIP_Allocator<T>(m)) {}
  // A constructor has no result to return, so on failure the vector exists but is empty; compare
  // size() with the count.
  CIP_Vector(CIP_Manager& m, std::size_t count, const T& value) : CIP_Utility(m), v_(CIP_Allocator<T>(m)) {
    assign(count, value);
  }
  CIP_Vector(const CIP_Vector& o) : CIP_Utility(o.manager_), v_(CIP_Allocator<T>(o.manager_)) {
    try {
      // Copying in the body lets the handler catch a failure, which would escape the constructor
      // if it arose in the initialiser list. A failed copy ends up empty.
      v_ = o.v_;
    } catch (...) {
      v_.clear();
      detail::report_container_error(manager_, "CIP_Vector<T>::assign()", __LINE__);
    }
  }
  CIP_Vector(CIP_Vector&& o) noexcept : CIP_Utility(o.manager_), v_(std::move(o.v_)) {}
  CIP_Vector& operator=(const CIP_Vector& o) {
    if (this != &o) {
      try {
        // Copies the elements and not the whole vector, because the allocator propagates on copy
        // assignment: v_ would then draw from the other manager while manager_ still named this
        // one.
        v_.assign(o.v_.begin(), o.v_.end());
      } catch (...) {
        v_.clear();
        detail::report_container_error(manager_, "CIP_Vector<T>::assign()", __LINE__);
      }
    }
    return *this;
  }
  CIP_Vector& operator=(CIP_Vector&& o) noexcept {
    if (this != &o) {
      // With a shared manager the storage simply changes hands and the source is emptied. With
      // different managers the elements are copied, so each vector keeps memory of its own manager
      // and the source keeps its contents. The copy catches its own failures, which noexcept
      // relies on.
      if (&o.manager_ == &manager_) {
        v_.swap(o.v_);
        o.v_.clear();
      } else {
        *this = static_cast<const CIP_Vector&>(o);
      }
    }
    return *this;
  }

  bool assign(std::size_t count, const T& value) {
    try {
      v_.assign(count, value);
      return true;
    } catch (...) {
      // A failed assign leaves the vector empty, whereas resize(), reserve() and push_back() do
      // not clear it on failure.
      v_.clear();
      detail::report_container_error(manager_, "CIP_Vector<T>::assign()", __LINE__);
      return false;
    }
  }
  // Two arguments of one integer type land here too: assign(3, 5) on a CIP_Vector<int> matches
  // this template better than the overload above. The standard vector then treats them as count
  // and value, giving three fives. Real iterators must not point into this same vector.
  template <class It>
  bool assign(It first, It last) {
    try {
      v_.assign(first, last);
      return true;
    } catch (...) {
      v_.clear();
      detail::report_container_error(manager_, "CIP_Vector<T>::assign()", __LINE__);
      return false;
    }
  }
  // After a false result the new size has not been reached, so do not index up to count without
  // checking.
  bool resize(std::size_t count, const T& value = T()) {
    try {
      v_.resize(count, value);
      return true;
    } catch (...) {
      detail::report_container_error(manager_, "CIP_Vector<T>::resize()", __LINE__);
      return false;
    }
  }
  bool reserve(std::size_t count) {
    try {
      v_.reserve(count);
      return true;
    } catch (...) {
      detail::report_container_error(manager_, "CIP_Vector<T>::reserve()", __LINE__);
      return false;
    }
  }
  bool push_back(const T& value) {
    try {
      v_.push_back(value);
      return true;
    } catch (...) {
      detail::report_container_error(manager_, "CIP_Vector<T>::push_back()", 928);
      return false;
    }
  }
  void pop_back() { v_.pop_back(); }
  void clear() { v_.clear(); }
  iterator erase(iterator it) { return v_.erase(it); }
  iterator erase(iterator a, iterator b) { return v_.erase(a, b); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // Indexes without a bounds check; front(), back() and pop_back() likewise need a non-empty
  // vector.
  T& operator[](std::size_t i) { return v_[i]; }
  const T& operator[](std::size_t i) const { return v_[i]; }
  T& front() { return v_.front(); }
  T& back() { return v_.back(); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }

 private:
  Storage v_;
};

template <class T>
class CIP_List : public CIP_Utility {
 public:
  using Storage = std::list<T, CIP_Allocator<T>>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  explicit CIP_List(CIP_Manager& m) : CIP_Utility(m), l_(CIP_Allocator<T>(m)) {}
  // Not copyable, since a copy constructor could not return a failure; pass lists by reference.
  CIP_List(const CIP_List&) = delete;
  CIP_List& operator=(const CIP_List&) = delete;

  bool push_back(const T& value) {
    try {
      l_.push_back(value);
      return true;
    } catch (...) {
      detail::report_container_error(manager_, "CIP_List<T>::push_back()", __LINE__);
      return false;
    }
  }
  void pop_back() { l_.pop_back(); }
  void clear() { l_.clear(); }
  // Returns the iterator after the erased element, which a removal loop must continue with because
  // the old one is dead.
  iterator erase(iterator it) { return l_.erase(it); }
  std::size_t size() const { return l_.size(); }
  bool empty() const { return l_.empty(); }
  T& back() { return l_.back(); }
  T& front() { return l_.front(); }
  iterator begin() { return l_.begin(); }
  iterator end() { return l_.end(); }
  const_iterator begin() const { return l_.begin(); }
  const_iterator end() const { return l_.end(); }

 private:
  Storage l_;
};

template <class Key, class T, class Compare = std::less<Key>>
class CIP_Map : public CIP_Utility {
 public:
  using Storage = std::map<Key, T, Compare, CIP_Allocator<std::pair<const Key, T>>>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  // The comparator is default-constructed, so one that carries state cannot be supplied.
  explicit CIP_Map(CIP_Manager& m) : CIP_Utility(m), m_(Compare(), CIP_Allocator<std::pair<const Key, T>>(m)) {}
  CIP_Map(const CIP_Map&) = delete;
  CIP_Map& operator=(const CIP_Map&) = delete;

  std::pair<iterator, bool> insert(const Key& key, const T& value) {
    try {
      return m_.insert(std::make_pair(key, value));
    } catch (...) {
      detail::report_container_error(manager_, "CIP_Map<Key, T, Compare>::insert()", __LINE__);
      // The flag is also false when the key already exists, but then the iterator points at the
      // existing entry. Compare it with end() to tell a duplicate from a failed allocation.
      return {m_.end(), false};
    }
  }
  // Inserts a default value for a missing key; use find() to look without inserting.
  T& operator[](const Key& key) {
    try {
      return m_[key];
    } catch (...) {
      detail::report_container_error(manager_, "CIP_Map<Key, T, Compare>::operator[]()", __LINE__);
      // Resetting first hides what an earlier failed call left behind. Writes through this
      // reference never reach the map, and the next failure overwrites them.
      scratch_ = T();
      return scratch_;
    }
  }
  iterator find(const Key& key) { return m_.find(key); }
  const_iterator find(const Key& key) const { return m_.find(key); }
  iterator erase(iterator it) { return m_.erase(it); }
  std::size_t erase(const Key& key) { return m_.erase(key); }
  void clear() { m_.clear(); }
  std::size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }

 private:
  Storage m_;
  T scratch_{};
};

// Recursive operating-system mutex.
class CIP_Mutex {
 public:
  CIP_Mutex();
  virtual ~CIP_Mutex();
  // A pthread mutex must stay the object it was initialised as; using a copy is undefined.
  CIP_Mutex(const CIP_Mutex&) = delete;
  CIP_Mutex& operator=(const CIP_Mutex&) = delete;
  int lock();
  int unlock();
  bool try_lock();

 private:
  pthread_mutex_t mutex_;
};

// A notification function handed to an engine.
class CIP_CallbackFunction {
 public:
  using Function = bool (*)(void*);
  // Points at func(), so a default-constructed callback can be called and answers false.
  CIP_CallbackFunction() : func_(&func) {}
  CIP_CallbackFunction(Function f) : func_(f) {}
  bool is_null() const { return func_ == nullptr; }
  bool is_default() const { return func_ == &func; }
  // Does not test the pointer. A callback built from a null function must be screened with
  // is_null() first.
  bool operator()(void* arg) const { return func_(arg); }
  static bool func(void*) { return false; }

 private:
  Function func_;
};

}  // namespace cip
