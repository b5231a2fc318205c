// Shared helpers for the framework tests: a memory part that poisons and
// counts blocks (and can refuse), small reference implementations and a chain
// runner.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/cip.h"

namespace cip_test {

// Fills every new block with a poison pattern, counts live blocks and can be
// told to refuse allocations from a given number on.
class PoisonMemory : public cip::CIP_MemoryManager {
 public:
  void* allocate(unsigned long bytes) override;
  void* callocate(unsigned long bytes) override;
  void deallocate(void* p) override;
  std::size_t live() const { return live_.size(); }
  // refuse every allocation after `count` more have succeeded; -1 never
  void fail_after(long count) { budget_ = count; }
  long allocations() const { return allocations_; }

 private:
  bool refuse();
  std::set<void*> live_;
  long budget_ = -1;
  long allocations_ = 0;
};

using TestManager = cip::CIP_ManagerImpl<PoisonMemory, cip::CIP_FirstErrorHandler, cip::CIP_BlockWorkflow>;

enum class Form { gray8, rgb8, rgba8, rgb16, bit1, sgray8, sgray16 };

struct Image {
  unsigned long width = 0, height = 0;
  std::uint16_t bits = 8, channels = 1;
  bool is_signed = false;
  std::vector<unsigned char> data;
  unsigned long line_bytes() const { return (static_cast<unsigned long>(bits) * width * channels + 7) / 8; }
};

Image random_image(Form form, unsigned long width, unsigned long height, std::uint32_t seed);
std::string form_name(Form f);

// References, written pixel by pixel.
Image rotate_reference(const Image& in, long angle);
std::vector<unsigned long> nn_indices(unsigned long src, unsigned long dst);
Image nn_reference(const Image& in, unsigned long width, unsigned long height);
Image bspline_reference(const Image& in, unsigned long width, unsigned long height);

enum class Method { none = 0, bspline = 1, nearest = 2 };

struct ChainResult {
  bool built = false;
  bool completed = false;  // execute() ended with false after all lines and no error
  unsigned long lines = 0;
  std::uint32_t status = 0;
  std::string message;
  std::vector<unsigned char> data;
};

// read -> rotate (angle != 0) -> scale (method) -> write into a one-line area,
// one execute() per line; as the print pipeline drives it.
ChainResult run_chain(TestManager& m, const Image& in, long angle, Method method, unsigned long width,
                      unsigned long height, long bytes_available = -1);

void set_bit(std::vector<unsigned char>& d, unsigned long line_bytes, unsigned long x, unsigned long y, bool v);
bool get_bit(const std::vector<unsigned char>& d, unsigned long line_bytes, unsigned long x, unsigned long y);

}  // namespace cip_test
