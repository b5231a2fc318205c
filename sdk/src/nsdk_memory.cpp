#include "nsdk_memory.h"

#include <malloc.h>

namespace nsdk::memory {

bool KeepFreedMemory() {
  // Setting either limit also ends glibc's own moving of them.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBufferLimit)) == 1;
  const bool top = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop)) == 1;
  return mapped && top;
}

bool ReturnFreedMemory() { return malloc_trim(0) == 1; }

}  // namespace nsdk::memory
