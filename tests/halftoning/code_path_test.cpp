// Every code path of the colour conversion and the error diffusion against
// the line-by-line reference on random bands: odd widths, runs of equal
// pixels, levels at the cell edges and beyond the top, random gamma tables,
// carried states with wild error words. Each path must give the very same
// output planes, state words and converted levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "IMGP_CodePath.h"
#include "halftone_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Selects a code path for the scope.
class PathScope {
 public:
  explicit PathScope(const std::string& name) { ok_ = imgp::SelectCodePath(name); }
  ~PathScope() { imgp::SelectCodePath(""); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TEST(CodePaths, ReferencePortableAndTheDefault) {
  const std::vector<std::string> paths = imgp::CodePaths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "reference");
  EXPECT_EQ(paths[1], "portable");
  // the default is the best path this processor runs: the last one
  EXPECT_EQ(imgp::ActiveCodePath(), paths.back());
  for (const std::string& name : paths) {
    PathScope scope(name);
    EXPECT_TRUE(scope.ok()) << name;
    EXPECT_EQ(imgp::ActiveCodePath(), name);
  }
  EXPECT_EQ(imgp::ActiveCodePath(), paths.back());
  EXPECT_FALSE(imgp::SelectCodePath("no-such-path"));
  EXPECT_EQ(imgp::ActiveCodePath(), paths.back());
}

// A random band, its parameters and its starting state.
struct RandomBand {
  uint32_t width, lines, colorType, htType, continuation;
  GammaSet gamma;  // empty: the built-in identity
  std::vector<uint16_t> r, g, b;
  std::vector<int32_t> state;
};

uint16_t RandomLevel(std::mt19937& rng) {
  // edges of the cells and the last cell, white, and levels beyond the top
  static const uint16_t special[] = {0, 1, 15, 16, 255, 256, 3839, 3840, 3841, 4064, 4079, 4080, 4081, 4095, 65535};
  const uint32_t pick = rng() % 16;
  if (pick == 0) return special[rng() % std::size(special)];
  if (pick < 4) return uint16_t(3840 + rng() % 241);  // the last cell
  return uint16_t(rng() % 4081);
}

RandomBand MakeBand(std::mt19937& rng) {
  static const uint32_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 257, 300};
  static const struct {
    uint32_t colorType, htType;
  } types[] = {{0, 0}, {1, 1}, {0, 100}, {200, 101}, {900, 0}, {900, 1}, {900, 100}, {900, 101}};
  RandomBand band;
  band.width = widths[rng() % std::size(widths)];
  band.lines = 1 + rng() % 7;
  const auto& type = types[rng() % std::size(types)];
  band.colorType = type.colorType;
  band.htType = type.htType;
  band.continuation = rng() % 2;
  if (rng() % 2) {
    for (auto& table : band.gamma) {
      table.resize(IMGP_GAMMA_SIZE);
      for (auto& v : table) v = uint16_t(rng() % 5 == 0 ? 0 : rng() % 4200);  // above 4080 is stored as 4080
    }
  }
  const size_t pixels = size_t(band.width) * band.lines;
  if (rng() % 3 == 0) {
    // a smooth band: small steps, so that runs of pixels share one or two
    // cells of the colour table, or a few
    const int reach = 1 << (rng() % 8);
    int level[3] = {int(rng() % 4081), int(rng() % 4081), int(rng() % 4081)};
    for (size_t i = 0; i < pixels; ++i) {
      for (int& l : level) l = std::clamp(l + int(rng() % (2 * reach + 1)) - reach, 0, 4080);
      band.r.push_back(uint16_t(level[0]));
      band.g.push_back(uint16_t(level[1]));
      band.b.push_back(uint16_t(level[2]));
    }
  }
  for (size_t i = band.r.size(); i < pixels; ++i) {
    // runs of the pixel before
    if (i > 0 && rng() % 3 == 0) {
      band.r.push_back(band.r.back());
      band.g.push_back(band.g.back());
      band.b.push_back(band.b.back());
      continue;
    }
    band.r.push_back(RandomLevel(rng));
    band.g.push_back(RandomLevel(rng));
    band.b.push_back(RandomLevel(rng));
  }
  band.state.resize(IMGP_StateBytes(band.width) / 4);
  for (auto& w : band.state) {
    const uint32_t pick = rng() % 50;
    w = pick == 0 ? INT32_MAX : pick == 1 ? INT32_MIN : pick == 2 ? int32_t(rng()) : int32_t(rng() % 12001) - 6000;
  }
  band.state[0] = int32_t(rng());
  return band;
}

// Output planes then the state.
struct Result {
  int32_t rc;
  std::array<std::vector<uint8_t>, 4> out;
  std::vector<int32_t> state;
};

class CodePathTest : public ModuleTest {
 protected:
  Result Run(const RandomBand& band) {
    Result result;
    EXPECT_EQ(SetParam(band.colorType, band.htType, band.gamma[0].empty() ? nullptr : &band.gamma), IMGP_OK);
    for (auto& o : result.out) o.assign(IMGP_OutputBytes(band.width, band.lines) + 5, 0x5A);
    result.state = band.state;
    T_IMAGE_PROCESSING_DATA d =
        BandRecord(band.r.data(), band.g.data(), band.b.data(), band.width, band.lines, result.state, result.out);
    d.continuation = band.continuation;
    result.rc = IMGP_ImageProcessing(ctx_, &d);
    return result;
  }
};

// Describes the first difference of two results.
std::string FirstDifference(const Result& a, const Result& b) {
  if (a.rc != b.rc) return "result " + std::to_string(a.rc) + " vs " + std::to_string(b.rc);
  for (int ink = 0; ink < 4; ++ink)
    for (size_t i = 0; i < a.out[ink].size(); ++i)
      if (a.out[ink][i] != b.out[ink][i])
        return "ink " + std::to_string(ink) + " byte " + std::to_string(i) + ": " + std::to_string(a.out[ink][i]) +
               " vs " + std::to_string(b.out[ink][i]);
  for (size_t i = 0; i < a.state.size(); ++i)
    if (a.state[i] != b.state[i])
      return "state word " + std::to_string(i) + ": " + std::to_string(a.state[i]) + " vs " + std::to_string(b.state[i]);
  return "";
}

TEST_F(CodePathTest, RandomBandsGiveTheReferenceBits) {
  std::mt19937 rng(770);
  for (int n = 0; n < 600; ++n) {
    const RandomBand band = MakeBand(rng);
    SCOPED_TRACE(::testing::Message() << "band " << n << ": " << band.width << " x " << band.lines << ", types "
                                      << band.colorType << "/" << band.htType << ", continuation "
                                      << band.continuation << (band.gamma[0].empty() ? "" : ", own gamma"));
    Result reference;
    {
      PathScope scope("reference");
      reference = Run(band);
    }
    ASSERT_EQ(reference.rc, IMGP_OK);
    for (const std::string& path : imgp::CodePaths()) {
      PathScope scope(path);
      const std::string difference = FirstDifference(reference, Run(band));
      ASSERT_EQ(difference, "") << "path " << path;
    }
  }
}

// The colour conversion alone, as the outside library receives the levels:
// every red level against a spread of green and blue, the last cells and
// white included.
TEST_F(CodePathTest, ConvertedLevelsGiveTheReferenceLevels) {
  std::mt19937 rng(4080);
  std::vector<std::array<uint16_t, 3>> pixels;
  for (uint32_t r = 0; r <= 4081; ++r)
    for (int k = 0; k < 24; ++k) {
      const uint16_t g = k < 4 ? uint16_t(r) : RandomLevel(rng), b = k < 8 ? uint16_t(4080 - std::min(r, 4080u)) : RandomLevel(rng);
      pixels.push_back({uint16_t(r), g, b});
    }
  pixels.push_back({4080, 4080, 4080});
  for (uint32_t colorType : {0u, 1u, 200u, 900u}) {
    SCOPED_TRACE(::testing::Message() << "colour type " << colorType);
    std::vector<Inks> reference;
    {
      PathScope scope("reference");
      reference = Levels(colorType, pixels);
    }
    for (const std::string& path : imgp::CodePaths()) {
      PathScope scope(path);
      const std::vector<Inks> levels = Levels(colorType, pixels);
      ASSERT_EQ(levels.size(), reference.size());
      for (size_t i = 0; i < levels.size(); ++i)
        ASSERT_EQ(levels[i], reference[i]) << "path " << path << " pixel " << i << " (" << pixels[i][0] << ", "
                                           << pixels[i][1] << ", " << pixels[i][2] << ")";
    }
  }
}

}  // namespace
}  // namespace qx770::test
