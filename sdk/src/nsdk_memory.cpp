#include "nsdk_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace nsdk::memory {

namespace {

// Blocks smaller than this are left to the allocator.
constexpr std::size_t kSmallestKept = std::size_t{256} << 10;

struct KeptBlocks {
  std::mutex mutex;
  std::vector<void*> blocks;
  std::size_t bytes = 0;
};

KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks;  // lives until the process ends
  return *kept;
}

void FreeKeptBlocks() {
  KeptBlocks& k = Kept();
  std::vector<void*> blocks;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    blocks.swap(k.blocks);
    k.bytes = 0;
  }
  for (void* b : blocks) std::free(b);
}

}  // namespace

void* TakeBlock(std::size_t bytes) {
  if (bytes >= kSmallestKept) {
    KeptBlocks& k = Kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (std::size_t i = 0; i < k.blocks.size(); ++i) {
      const std::size_t size = malloc_usable_size(k.blocks[i]);
      if (size >= bytes && size - bytes <= bytes / 8) {
        void* block = k.blocks[i];
        k.blocks[i] = k.blocks.back();
        k.blocks.pop_back();
        k.bytes -= size;
        return block;
      }
    }
  }
  return std::malloc(bytes ? bytes : 1);
}

void KeepBlock(void* block) {
  if (!block) return;
  const std::size_t size = malloc_usable_size(block);
  if (size >= kSmallestKept) {
    KeptBlocks& k = Kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.bytes + size <= kKeptFreeTop) {
      k.blocks.push_back(block);
      k.bytes += size;
      return;
    }
  }
  std::free(block);
}

std::size_t KeptBlockBytes() {
  KeptBlocks& k = Kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

bool KeepFreedMemory() {
  // Setting either limit also ends glibc's own moving of them.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBufferLimit)) == 1;
  const bool top = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop)) == 1;
  return mapped && top;
}

bool ReturnFreedMemory() {
  const bool kept = KeptBlockBytes() != 0;
  FreeKeptBlocks();
  return (malloc_trim(0) == 1) || kept;
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nsdk::memory
