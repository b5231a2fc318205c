#include "nsdk_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

// glibc gives the free top of a thread's heap back only from inside a free()
// of a large block into that heap, and only when the top exceeds the trim
// limit (kKeptFreeTop while the process keeps freed memory, more than a
// thread's heap can hold); malloc_trim hands back the free blocks in the
// middle of every heap but the free top of the main heap only. So the band
// buffers a worker thread freed last would stay resident for ever. To reach
// those tops from whichever thread returns the memory, every thread that
// works with band buffers leaves a block of its own heap here (an anchor).
// The return shrinks each anchor while the trim limit is lowered (the part
// cut off is freed into the anchor's heap, which hands its top back) and
// grows it again; realloc keeps a block in its own heap.
constexpr std::size_t kAnchorBytes = std::size_t{128} << 10;  // a large block for glibc (>= 64 KB)

struct Anchors {
  std::mutex mutex;
  std::vector<void*> blocks;  // one per heap: glibc's thread heaps are 64 MB-aligned
};

Anchors& TheAnchors() {
  static Anchors* anchors = new Anchors;  // lives until the process ends
  return *anchors;
}

std::uintptr_t HeapOf(const void* block) { return reinterpret_cast<std::uintptr_t>(block) >> 26; }

thread_local bool t_anchored = false;

std::atomic<bool> g_keepsFreedMemory{false};

}  // namespace

void TrackThreadHeap() {
  if (t_anchored) return;
  t_anchored = true;
  void* anchor = std::malloc(kAnchorBytes);
  if (!anchor) return;
  Anchors& a = TheAnchors();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    bool known = false;
    for (void* b : a.blocks) known = known || HeapOf(b) == HeapOf(anchor);
    if (!known) {
      a.blocks.push_back(anchor);
      return;
    }
  }
  std::free(anchor);  // a thread before this one left one in this heap
}

void* TakeBlock(std::size_t bytes) {
  if (bytes >= kSmallestKept) {
    TrackThreadHeap();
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
  g_keepsFreedMemory = mapped && top;
  return mapped && top;
}

bool ReturnFreedMemory() {
  static std::mutex returning;
  std::lock_guard<std::mutex> serial(returning);
  const bool kept = KeptBlockBytes() != 0;
  // While the limit is low, every free() of a large block hands back the
  // free top of the heap it belongs to (other threads' frees as well, for
  // these few moments).
  const bool lowered = g_keepsFreedMemory && mallopt(M_TRIM_THRESHOLD, 0) == 1;
  FreeKeptBlocks();
  {
    Anchors& a = TheAnchors();
    std::lock_guard<std::mutex> lock(a.mutex);
    for (void*& anchor : a.blocks) {
      void* shrunk = std::realloc(anchor, 1);  // in place
      if (!shrunk) continue;
      void* grown = std::realloc(shrunk, kAnchorBytes);
      anchor = grown ? grown : shrunk;
    }
  }
  // This thread's own heap, anchored or not.
  void* volatile probe = std::malloc(kAnchorBytes);
  std::free(probe);
  const bool trimmed = malloc_trim(0) == 1;
  if (lowered) mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop));
  return trimmed || kept;
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nsdk::memory
