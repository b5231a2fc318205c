// The process's policy for freed heap memory.
//
// A printing server frees and allocates the same few band-sized buffers all
// the time. With glibc's defaults such buffers are mapped for each use or
// handed back to the system when the heap's top grows free, so every job
// faults its band buffers in again page by page. Orvane therefore keeps
// freed memory with the process while it works, and gives it back once a
// printer has nothing to do.
#pragma once

#include <cstddef>

namespace nsdk::memory {

// Buffers up to this size come from the heap and stay there when freed
// (the widest band, three planes of 16-bit samples, is under 9 MB); larger
// ones (whole images) are mapped on their own and go back when freed.
constexpr std::size_t kHeapBufferLimit = std::size_t{32} << 20;

// The free space at a heap's top that the allocator keeps before it hands
// any of it back on its own.
constexpr std::size_t kKeptFreeTop = std::size_t{256} << 20;

// Makes the allocator keep freed memory with the process (sets the two
// limits above). Process-wide; call it once at start-up, before threads
// start. True when the allocator took both settings.
bool KeepFreedMemory();

// Hands the freed memory the process keeps back to the system (every
// arena, not only the heap's top). Call it when the work that needed the
// memory has ended, e.g. when a printer goes idle. True when memory was
// given back.
bool ReturnFreedMemory();

// The process's resident memory now, in bytes (0 when it cannot be read).
std::size_t ResidentBytes();

}  // namespace nsdk::memory
