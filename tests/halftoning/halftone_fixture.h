// Shared pieces of the halftoning tests: a module context loaded from a
// private installation tree, bands with their buffers, and the controls of
// the libMerrow stand-in.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "IMGP_ImageProcessing.h"
#include "halftone_bands.h"
#include "merrow_standin.h"
#include "temp_root.h"

namespace qx770::test {

using bench::BandRecord;

using Inks = std::array<uint16_t, 4>;
using GammaSet = std::array<std::vector<uint16_t>, 4>;
using Blocks = std::array<std::vector<int64_t>, 4>;

// Copies the built stand-in to where the module loads it from.
void InstallMerrow(const TempRoot& root);

// Gamma tables that map every level to `value` (per ink).
GammaSet ConstantGamma(Inks value);
// The identity with level 4080 of each ink mapped to top[ink].
GammaSet TopGamma(Inks top);

// IMGP_ImageProcessing_SetParam with the given types and, when given, gamma
// tables (an empty one passes null) and colour-table blocks.
int32_t SetModuleParam(T_IMGP_CONTEXT* ctx, uint32_t colorType, uint32_t htType, const GammaSet* gamma = nullptr,
                       const Blocks* blocks = nullptr);

// One band with its input planes, state buffer and output planes.
class Band {
 public:
  Band(uint32_t width, uint32_t lines);
  void Fill(uint16_t r, uint16_t g, uint16_t b);
  void Set(uint32_t x, uint32_t y, uint16_t r, uint16_t g, uint16_t b);
  // The job record over this band's buffers; output planes are cleared to
  // `outputFill` first.
  T_IMAGE_PROCESSING_DATA& Record(uint32_t continuation, uint8_t outputFill = 0xA5);
  uint32_t Code(int ink, uint32_t x, uint32_t y) const;
  uint32_t width() const { return width_; }
  uint32_t lines() const { return lines_; }
  std::vector<int32_t>& state() { return state_; }
  const std::vector<uint8_t>& out(int ink) const { return out_[ink]; }
  uint64_t stride() const { return IMGP_OutputStride(width_); }
  // Index of column x of ink's error row in the state words.
  size_t ErrorWord(int ink, uint32_t x) const { return 1 + size_t(ink) * (width_ + 8) + x + 4; }

 private:
  uint32_t width_, lines_;
  std::vector<uint16_t> r_, g_, b_;
  std::vector<int32_t> state_;
  std::array<std::vector<uint8_t>, 4> out_;
  T_IMAGE_PROCESSING_DATA data_{};
};

// The libMerrow that the module loaded, reached through its own handle.
class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  void SetResult(int32_t r) const { setResult_(r); }
  std::vector<uint8_t> LastRequest(uint32_t* calls = nullptr) const;
  std::vector<uint16_t> LastLevels(int ink, size_t count) const;
  void KeepLevels(bool keep) const { keepLevels_(keep ? 1 : 0); }
  // The library's entry itself, with an 88-byte request.
  int32_t Halftone(void* request) const { return halftone_(request); }

 private:
  void* handle_ = nullptr;
  int32_t (*halftone_)(void*) = nullptr;
  MerrowSetResultFn setResult_ = nullptr;
  MerrowLastRequestFn lastRequest_ = nullptr;
  MerrowLastLevelsFn lastLevels_ = nullptr;
  MerrowKeepLevelsFn keepLevels_ = nullptr;
};

// A module context on a private installation tree.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  int32_t SetParam(uint32_t colorType, uint32_t htType, const GammaSet* gamma = nullptr,
                   const Blocks* blocks = nullptr);
  // Levels after colour conversion and gamma of each pixel, as the outside
  // library receives them (the band goes through a halftone type of the
  // library that suits the colour type).
  std::vector<Inks> Levels(uint32_t colorType, const std::vector<std::array<uint16_t, 3>>& rgb,
                           const GammaSet* gamma = nullptr, const Blocks* blocks = nullptr);
  Inks Levels(uint32_t colorType, std::array<uint16_t, 3> rgb, const GammaSet* gamma = nullptr,
              const Blocks* blocks = nullptr) {
    return Levels(colorType, std::vector<std::array<uint16_t, 3>>{rgb}, gamma, blocks).at(0);
  }

  TempRoot root_;
  T_IMGP_CONTEXT* ctx_ = nullptr;
};

}  // namespace qx770::test
