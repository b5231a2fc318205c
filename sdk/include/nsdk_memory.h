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

// Hands the freed memory the process keeps back to the system: the kept
// blocks, the free blocks of every heap, the free top of the main heap, of
// the calling thread's heap and of every heap a thread marked with
// TrackThreadHeap. Call it when the work that needed
// the memory has ended, e.g. when a printer goes idle. True when memory was
// given back.
bool ReturnFreedMemory();

// Marks the calling thread's heap for every ReturnFreedMemory, from
// whichever thread that comes (costs one 128 KB block of that heap; cheap
// when repeated). A thread that allocates band buffers calls it;
// TakeBlock calls it.
void TrackThreadHeap();

// Band planes handed from thread to thread: the allocator's per-thread
// arenas give a heap back to the system as soon as all of it is free, so
// such planes would be faulted in again for every band. KeepBlock keeps a
// freed block (up to kKeptFreeTop in all) for TakeBlock, which hands out a
// kept block at least `bytes` large (and not much larger) or a new one from
// malloc. Every block is a malloc block: std::free may free it too.
// ReturnFreedMemory frees the kept blocks.
void* TakeBlock(std::size_t bytes);
void KeepBlock(void* block);
// The bytes of the blocks kept now.
std::size_t KeptBlockBytes();

// The process's resident memory now, in bytes (0 when it cannot be read).
std::size_t ResidentBytes();

}  // namespace nsdk::memory
