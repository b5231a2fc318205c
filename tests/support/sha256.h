// SHA-256 of byte buffers, for tests that compare large outputs with
// digests recorded earlier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx770::test {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t bytes);
  // The digest as 64 lower-case hex digits; the object cannot be updated
  // afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace qx770::test
