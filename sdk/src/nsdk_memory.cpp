#include "nsdk_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace nsdk::memory {

bool KeepFreedMemory() {
  // Setting either limit also ends glibc's own moving of them.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBufferLimit)) == 1;
  const bool top = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop)) == 1;
  return mapped && top;
}

bool ReturnFreedMemory() { return malloc_trim(0) == 1; }

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nsdk::memory
