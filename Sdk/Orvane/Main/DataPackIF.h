// An owned byte block carrying printer command bytes (PJL commands, print
// resource output) from the image pipeline to its band sender, which reads
// `size` and `buffer` directly. Belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

class CDataPack {
 public:
  CDataPack() = default;
  ~CDataPack() { delete[] buffer; }
  CDataPack(const CDataPack&) = delete;
  CDataPack& operator=(const CDataPack&) = delete;

  // Gives the pack a buffer of n bytes (one of another length is replaced).
  // False, leaving an empty pack, when the memory is not there.
  bool Alloc(std::uint32_t n) {
    if (!buffer || n != size) {
      delete[] buffer;
      buffer = new (std::nothrow) unsigned char[n];
      if (!buffer) {
        size = 0;
        return false;
      }
    }
    size = n;
    return true;
  }
  // Copies n bytes to the start of the buffer; false without a buffer, for n
  // above the size, or without bytes to copy.
  bool Copy(const void* bytes, std::uint32_t n) {
    if (!buffer || n > size || (!bytes && n > 0)) return false;
    if (n > 0) std::memcpy(buffer, bytes, n);
    return true;
  }

  std::uint32_t size = 0;
  unsigned char* buffer = nullptr;
};
