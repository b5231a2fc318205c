#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>

#include "framework/cip_managerimpl.h"

namespace cip {

CIP_MallocMemoryManager::~CIP_MallocMemoryManager() { trim(); }

void CIP_MallocMemoryManager::trim() {
  for (auto& k : kept_) {
    std::free(k.block);
    k = Kept();
  }
}

void* CIP_MallocMemoryManager::allocate(unsigned long bytes) {
  if (bytes < kLargeBlock || bytes > ~0ul - kLargeBlock) return std::malloc(bytes);
  // a kept block that fits without wasting more than half of it
  for (auto& k : kept_) {
    if (k.block != nullptr && k.bytes >= bytes && k.bytes / 2 <= bytes) {
      void* p = k.block;
      k = Kept();
      return p;
    }
  }
  const unsigned long rounded = (bytes + kLargeBlock - 1) & ~(kLargeBlock - 1);
  void* p = std::aligned_alloc(kLargeBlock, rounded);
  if (p == nullptr) {
    trim();
    return std::malloc(bytes);
  }
  ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return p;
}

void CIP_MallocMemoryManager::deallocate(void* p) {
  if (p == nullptr) return;
  const unsigned long bytes = malloc_usable_size(p);
  if (bytes < kLargeBlock || bytes > kKeptBytes / 2) {
    std::free(p);
    return;
  }
  // keep it in place of an empty slot, else of the smaller kept block
  Kept* slot = kept_[0].bytes <= kept_[1].bytes ? &kept_[0] : &kept_[1];
  if (kept_[0].block == nullptr) slot = &kept_[0];
  else if (kept_[1].block == nullptr) slot = &kept_[1];
  std::free(slot->block);
  slot->block = p;
  slot->bytes = bytes;
}

}  // namespace cip
