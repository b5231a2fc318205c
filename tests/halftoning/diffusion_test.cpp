// The module's own error diffusion: dot codes, state words, the filter, the
// blue-noise modulation, substitution masks and the state carried from band
// to band.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "IMGP_Tables.h"
#include "halftone_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Input colours that, through the calibration table, give level 4080 to one
// ink and 0 to the others (cyan, magenta, yellow, black).
const std::array<uint16_t, 3> kInkColour[4] = {{4080, 0, 0}, {0, 4080, 0}, {0, 0, 4080}, {0, 0, 0}};

// Mask offsets of each ink: (column, line) = (x, n) + these.
const uint32_t kColumnOffset[4] = {0, 5, 0, 5};
const uint32_t kLineOffset[4] = {0, 0, 5, 5};

int32_t Sign(uint32_t htType, int ink, uint32_t x, uint32_t n) {
  uint32_t col = (x + kColumnOffset[ink]) & 255, line = (n + kLineOffset[ink]) & 255;
  return (htType == 0 || htType == 1) ? imgp::bnmask[col][line] : imgp::bnmask_2400[line][col];
}
int32_t TransposedSign(uint32_t htType, int ink, uint32_t x, uint32_t n) {
  uint32_t col = (x + kColumnOffset[ink]) & 255, line = (n + kLineOffset[ink]) & 255;
  return (htType == 0 || htType == 1) ? imgp::bnmask[line][col] : imgp::bnmask_2400[col][line];
}

// A line number where the ink's mask at column x has sign m, and the mask
// read the other way round has the opposite sign (so a swapped index shows).
std::optional<uint32_t> LineWithSign(uint32_t htType, int ink, uint32_t x, int32_t m) {
  for (uint32_t n = 0; n < 256; ++n)
    if (Sign(htType, ink, x, n) == m && TransposedSign(htType, ink, x, n) == -m) return n;
  return std::nullopt;
}

// Caller's colour table whose four inks all fall linearly with R: a ramp
// of every level along a line.
Blocks RampBlocks() {
  Blocks blocks;
  for (auto& b : blocks) {
    b.resize(IMGP_LUT_POINTS);
    for (int i = 0; i < int(IMGP_LUT_POINTS); ++i) b[i] = std::min(255, 16 * (16 - i / 289));
  }
  return blocks;
}

class DiffusionTest : public ModuleTest {
 protected:
  // One band: colour type 900 unless blocks are given (then 100).
  int32_t Run(Band& band, uint32_t htType, const GammaSet* gamma, uint32_t continuation, const Blocks* blocks = nullptr) {
    EXPECT_EQ(SetParam(blocks ? 100 : 900, htType, gamma, blocks), IMGP_OK);
    return IMGP_ImageProcessing(ctx_, &band.Record(continuation));
  }
};

// One pixel of one ink at a known mask sign, fresh errors: the dot code and
// the error word stored for it.
TEST_F(DiffusionTest, StateWordsForEachMaskSign) {
  struct Case {
    uint32_t htType;
    int ink;
    uint16_t level;
    uint32_t codePlus;
    int32_t wordPlus;
    uint32_t codeMinus;
    int32_t wordMinus;
  };
  const Case cases[] = {
      // t = 9 below 16: noise 32; row 0 needs 112 for a small dot
      {0, 0, 16, 0, 41, 0, -23},
      // t = 3992: noise 192, u = 4184 or 3800 against the large bound 3928
      // of row 249 (medium bound 0): large dot -4080, medium -3456
      {0, 3, 4080, 3, 104, 2, 344},
      // t = 3613 (gloss 2400): noise 750, u = 4363 medium (-4300) or 2863 small (-2720)
      {100, 1, 4080, 2, 63, 1, 143},
  };
  for (const auto& c : cases) {
    for (int32_t m : {1, -1}) {
      SCOPED_TRACE(::testing::Message() << "type " << c.htType << " ink " << c.ink << " sign " << m);
      std::optional<uint32_t> n = LineWithSign(c.htType, c.ink, 0, m);
      ASSERT_TRUE(n.has_value());
      Band band(1, 1);
      band.Set(0, 0, kInkColour[c.ink][0], kInkColour[c.ink][1], kInkColour[c.ink][2]);
      band.state()[0] = int32_t(*n);
      Inks top{0, 0, 0, 0};
      top[c.ink] = c.level;
      GammaSet gamma = TopGamma(top);
      ASSERT_EQ(Run(band, c.htType, &gamma, 1), IMGP_OK);
      for (int ink = 0; ink < 4; ++ink)
        EXPECT_EQ(band.Code(ink, 0, 0), ink == c.ink ? (m > 0 ? c.codePlus : c.codeMinus) : 0u) << "ink " << ink;
      std::vector<int32_t> expected(band.state().size(), 0);
      expected[0] = int32_t((*n + 1) % 256);
      expected[band.ErrorWord(c.ink, 0)] = m > 0 ? c.wordPlus : c.wordMinus;
      EXPECT_EQ(band.state(), expected);
    }
  }
}

// The filter reads the previous line's errors at x..x+3 with weights
// 4, 2, 2, 1 and this line's at x-1..x-3 with 4, 2, 1; the sum is rounded
// (+8) and divided by 16 rounding toward minus infinity.
TEST_F(DiffusionTest, FilterTaps) {
  const uint32_t width = 12, x = 5;
  GammaSet gamma = TopGamma({16, 0, 0, 0});  // cyan t = 9: no dot below 112
  struct Above {
    uint32_t column;
    int32_t error, weight;
  };
  for (const Above& a : {Above{5, 160, 4}, Above{6, 160, 2}, Above{7, 160, 2}, Above{8, 160, 1},
                         Above{5, -24, 4}, Above{8, -24, 1}, Above{4, 999, 0}}) {
    SCOPED_TRACE(::testing::Message() << "above column " << a.column << " error " << a.error);
    Band band(width, 1);
    band.Set(x, 0, 4080, 0, 0);
    band.state()[band.ErrorWord(0, a.column)] = a.error;
    ASSERT_EQ(Run(band, 0, &gamma, 1), IMGP_OK);
    const int32_t m = Sign(0, 0, x, 0);
    const int32_t e = a.error * a.weight + 8;
    const int32_t floorDiv = e >= 0 ? e / 16 : -((-e + 15) / 16);
    EXPECT_EQ(band.state()[band.ErrorWord(0, x)], 9 + 32 * m + floorDiv);
  }
  for (const auto& [left, weight] : std::map<uint32_t, int32_t>{{1, 4}, {2, 2}, {3, 1}, {4, 0}}) {
    SCOPED_TRACE(::testing::Message() << "left " << left);
    Band band(width, 1);
    band.Set(x - left, 0, 4080, 0, 0);
    band.Set(x, 0, 4080, 0, 0);
    ASSERT_EQ(Run(band, 0, &gamma, 0), IMGP_OK);
    const int32_t first = 9 + 32 * Sign(0, 0, x - left, 0);
    ASSERT_EQ(band.state()[band.ErrorWord(0, x - left)], first);
    const int32_t e = first * weight + 8;
    const int32_t floorDiv = e >= 0 ? e / 16 : -((-e + 15) / 16);
    EXPECT_EQ(band.state()[band.ErrorWord(0, x)], 9 + 32 * Sign(0, 0, x, 0) + floorDiv);
  }
}

TEST_F(DiffusionTest, FullLevelGivesMediumAndLargeDotsAndPaddingStaysZero) {
  GammaSet full = ConstantGamma({4080, 4080, 4080, 4080});
  for (uint32_t width : {20u, 64u}) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    Band band(width, 48);
    ASSERT_EQ(Run(band, 0, &full, 0), IMGP_OK);
    std::map<uint32_t, int> codes;
    for (int ink = 0; ink < 4; ++ink)
      for (uint32_t y = 0; y < band.lines(); ++y) {
        for (uint32_t x = 0; x < width; ++x) ++codes[band.Code(ink, x, y)];
        // pixels beyond the width: bytes width/4 .. stride-1 of every line
        for (uint64_t byte = (width + 3) / 4; byte < band.stride(); ++byte)
          ASSERT_EQ(band.out(ink)[y * band.stride() + byte], 0) << "line " << y << " byte " << byte;
      }
    EXPECT_EQ(codes.count(0), 0u);
    EXPECT_EQ(codes.count(1), 0u);
    EXPECT_GT(codes[2], 0);
    EXPECT_GT(codes[3], 0);
  }
}

TEST_F(DiffusionTest, Gloss2400NeverPrintsLargeDots) {
  Blocks ramp = RampBlocks();
  Band band(256, 64);
  for (uint32_t y = 0; y < band.lines(); ++y)
    for (uint32_t x = 0; x < band.width(); ++x) band.Set(x, y, uint16_t(x * 16), 0, 0);
  for (uint32_t htType : {100u, 0u}) {
    SCOPED_TRACE(::testing::Message() << "type " << htType);
    ASSERT_EQ(Run(band, htType, nullptr, 0, &ramp), IMGP_OK);
    std::map<uint32_t, int> codes;
    for (int ink = 0; ink < 4; ++ink)
      for (uint32_t y = 0; y < band.lines(); ++y)
        for (uint32_t x = 0; x < band.width(); ++x) ++codes[band.Code(ink, x, y)];
    EXPECT_GT(codes[1], 0);
    EXPECT_GT(codes[2], 0);
    if (htType == 100)
      EXPECT_EQ(codes.count(3), 0u);
    else
      EXPECT_GT(codes[3], 0);  // the standard diffusion does print them
  }
}

TEST_F(DiffusionTest, LevelZeroPrintsNothingAndClearsTheErrors) {
  GammaSet none = ConstantGamma({0, 0, 0, 0});
  for (uint32_t htType : {0u, 1u, 100u, 101u}) {
    SCOPED_TRACE(::testing::Message() << "type " << htType);
    Band band(40, 5);
    band.Fill(0, 0, 0);
    band.state().assign(band.state().size(), 500);
    band.state()[0] = 7;
    ASSERT_EQ(Run(band, htType, &none, 1), IMGP_OK);
    for (int ink = 0; ink < 4; ++ink)
      for (uint8_t byte : band.out(ink)) ASSERT_EQ(byte, 0);
    std::vector<int32_t> expected(band.state().size(), 0);
    expected[0] = 12;
    // words past the four error rows are not the module's
    for (size_t i = 1 + 4 * (40 + 8); i < expected.size(); ++i) expected[i] = 500;
    EXPECT_EQ(band.state(), expected);
  }
}

// Error diffusion keeps the ink: over a flat patch the dot amounts plus the
// errors left for the next band follow the working level t.
TEST_F(DiffusionTest, MeanDotAmountFollowsTheLevel) {
  struct Variant {
    uint32_t htType;
    const uint16_t (*levels)[4];
    int32_t small, medium, large;
  };
  const Variant variants[] = {{0, imgp::EDxBitTblGloss, 1840, 3456, 4080},
                              {1, imgp::EDxBitTblMatt, 1840, 3456, 4080},
                              {100, imgp::EDxBitTblGloss_2400, 2720, 4300, 5000},
                              {101, imgp::EDxBitTblMatt_2400, 2736, 3840, 4080}};
  for (const auto& v : variants) {
    for (uint16_t level : {400, 1200, 2000, 3000, 3900}) {
      SCOPED_TRACE(::testing::Message() << "type " << v.htType << " level " << level);
      GammaSet flat = ConstantGamma({level, level, level, level});
      Band band(512, 64);
      ASSERT_EQ(Run(band, v.htType, &flat, 0), IMGP_OK);
      for (int ink = 0; ink < 4; ++ink) {
        const int32_t t = v.levels[level][ink];
        if (v.htType >= 100 && (t >> 4) >= 168 && (t >> 4) <= 172) continue;  // substitution levels
        const int32_t amount[4] = {0, v.small, v.medium, v.large};
        double sum = 0;
        for (uint32_t y = 0; y < band.lines(); ++y)
          for (uint32_t x = 0; x < band.width(); ++x) sum += amount[band.Code(ink, x, y)];
        // ink not yet spent waits in the last line's errors for the next band
        for (uint32_t x = 0; x < band.width(); ++x) sum += band.state()[band.ErrorWord(ink, x)];
        const double mean = sum / (band.width() * band.lines());
        EXPECT_NEAR(mean, t, 0.04 * t) << "ink " << ink;
      }
    }
  }
}

// The lower bounds are inclusive: u equal to the small-dot bound prints a
// small dot, one less prints none.
TEST_F(DiffusionTest, SmallDotBoundIsInclusive) {
  for (int32_t delta : {0, -1}) {
    SCOPED_TRACE(::testing::Message() << "u = bound " << delta);
    std::optional<std::pair<uint16_t, uint32_t>> found;  // level, line
    for (uint16_t level = 1; level <= 4080 && !found; ++level) {
      const int32_t t = imgp::EDxBitTblGloss[level][0];
      const int32_t bound = imgp::thrdata_12bit[std::min(t >> 4, 255)][0];
      const int32_t noise = t < 16 ? 32 : t < 2400 ? 256 : 192;
      for (int32_t m : {1, -1}) {
        if (bound <= 0 || t + m * noise != bound + delta) continue;
        if (auto n = LineWithSign(0, 0, 0, m)) found = std::make_pair(level, *n);
      }
    }
    ASSERT_TRUE(found.has_value()) << "no level meets the bound exactly";
    GammaSet gamma = TopGamma({found->first, 0, 0, 0});
    Band band(1, 1);
    band.Set(0, 0, 4080, 0, 0);
    band.state()[0] = int32_t(found->second);
    ASSERT_EQ(Run(band, 0, &gamma, 1), IMGP_OK);
    const int32_t t = imgp::EDxBitTblGloss[found->first][0];
    const int32_t u = imgp::thrdata_12bit[std::min(t >> 4, 255)][0] + delta;
    EXPECT_EQ(band.Code(0, 0, 0), delta == 0 ? 1u : 0u);
    EXPECT_EQ(band.state()[band.ErrorWord(0, 0)], delta == 0 ? u - 1840 : u);
  }
}

// At the substitution levels a small dot becomes what the add mask says at
// the pixel's position, while the error always drops by the small amount.
TEST_F(DiffusionTest, SubstitutionMasks) {
  struct Case {
    uint32_t htType;
    int32_t row;  // t / 16
    const uint32_t (*mask)[256];
    uint32_t maskValue, code;
  };
  const Case cases[] = {
      {101, 171, imgp::add2_mask_matt, 0, 0},   {101, 171, imgp::add2_mask_matt, 2, 2},
      {101, 170, imgp::add1_mask_matt, 2, 2},   {101, 170, imgp::add1_mask_matt, 0, 0},
      {100, 169, imgp::add1_mask_gloss, 0, 0},  {100, 170, imgp::add2_mask_gloss, 2, 2},
      {101, 170, imgp::add1_mask_matt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.htType << " row " << c.row << " mask value " << c.maskValue);
    const bool gloss = c.htType == 100;
    const auto* levels = gloss ? imgp::EDxBitTblGloss_2400 : imgp::EDxBitTblMatt_2400;
    const auto* thresholds = gloss ? imgp::gloss_thrdata_12bit_2400 : imgp::matt_thrdata_12bit_2400;
    const int32_t small = gloss ? 2720 : 2736;
    // a cyan level in the row, a sign that puts u in the small-dot zone, and
    // a position with that sign and mask value
    struct Hit {
      uint16_t level;
      int32_t u;
      uint32_t column, line;
    };
    std::optional<Hit> hit;
    for (uint16_t level = 1; level <= 4080 && !hit; ++level) {
      const int32_t t = levels[level][0];
      if ((t >> 4) != c.row) continue;
      const int32_t noise = gloss ? (t < 1280 ? 300 : t < 2560 ? 550 : 750) : (t < 2000 ? 64 : t < 2800 ? 32 : 110);
      for (int32_t m : {1, -1}) {
        const int32_t u = t + m * noise;
        const auto* th = thresholds[std::clamp(u >> 4, 0, 255)];
        if (u < th[0] || u >= th[1]) continue;
        for (uint32_t pos = 0; pos < 65536 && !hit; ++pos) {
          uint32_t line = pos / 256, column = pos % 256;
          if (imgp::bnmask_2400[line][column] == m && c.mask[line][column] == c.maskValue)
            hit = Hit{level, u, column, line};
        }
      }
    }
    ASSERT_TRUE(hit.has_value());
    GammaSet gamma = TopGamma({hit->level, 0, 0, 0});
    Band band(hit->column + 1, 1);
    band.Set(hit->column, 0, 4080, 0, 0);
    band.state()[0] = int32_t(hit->line);
    ASSERT_EQ(Run(band, c.htType, &gamma, 1), IMGP_OK);
    EXPECT_EQ(band.Code(0, hit->column, 0), c.code);
    EXPECT_EQ(band.state()[band.ErrorWord(0, hit->column)], hit->u - small);
  }
}

// Bands of 192 lines carried on through the state give the same dots as one
// band of all their lines; the line counter wraps at 256.
TEST_F(DiffusionTest, StateRunsOnFromBandToBand) {
  Blocks ramp = RampBlocks();
  const uint32_t width = 48, bandLines = 192;
  auto colour = [](uint32_t x, uint32_t y) { return uint16_t((x * 85 + y * 7) % 4081); };
  for (uint32_t htType : {0u, 101u}) {
    SCOPED_TRACE(::testing::Message() << "type " << htType);
    Band whole(width, 3 * bandLines);
    for (uint32_t y = 0; y < whole.lines(); ++y)
      for (uint32_t x = 0; x < width; ++x) whole.Set(x, y, colour(x, y), 0, 0);
    ASSERT_EQ(Run(whole, htType, nullptr, 0, &ramp), IMGP_OK);
    EXPECT_EQ(whole.state()[0], 576 % 256);

    Band band(width, bandLines);
    for (uint32_t b = 0; b < 3; ++b) {
      for (uint32_t y = 0; y < bandLines; ++y)
        for (uint32_t x = 0; x < width; ++x) band.Set(x, y, colour(x, b * bandLines + y), 0, 0);
      ASSERT_EQ(Run(band, htType, nullptr, b == 0 ? 0 : 1, &ramp), IMGP_OK);
      EXPECT_EQ(band.state()[0], int32_t((b + 1) * bandLines % 256));
      const uint64_t bytes = band.stride() * bandLines;
      for (int ink = 0; ink < 4; ++ink) {
        std::vector<uint8_t> part(whole.out(ink).begin() + b * bytes, whole.out(ink).begin() + (b + 1) * bytes);
        EXPECT_EQ(band.out(ink), part) << "band " << b << " ink " << ink;
      }
    }
    EXPECT_EQ(band.state(), whole.state());

    // Starting the second band afresh does change its dots.
    for (uint32_t y = 0; y < bandLines; ++y)
      for (uint32_t x = 0; x < width; ++x) band.Set(x, y, colour(x, bandLines + y), 0, 0);
    ASSERT_EQ(Run(band, htType, nullptr, 0, &ramp), IMGP_OK);
    const uint64_t bytes = band.stride() * bandLines;
    std::vector<uint8_t> second(whole.out(0).begin() + bytes, whole.out(0).begin() + 2 * bytes);
    EXPECT_NE(band.out(0), second);
  }
}

// A state buffer holding garbage (wild error words, non-zero margins) is
// taken within bounds: the band is halftoned and the margins come back 0.
TEST_F(DiffusionTest, GarbageStateIsBounded) {
  GammaSet flat = ConstantGamma({2000, 2000, 2000, 2000});
  Band band(32, 8);
  for (size_t i = 0; i < band.state().size(); ++i) band.state()[i] = (i % 2) ? INT32_MAX : INT32_MIN;
  ASSERT_EQ(Run(band, 0, &flat, 1), IMGP_OK);
  for (int ink = 0; ink < 4; ++ink)
    for (uint32_t margin : {0u, 1u, 2u, 3u, 36u, 37u, 38u, 39u})
      EXPECT_EQ(band.state()[1 + ink * 40 + margin], 0) << "ink " << ink << " word " << margin;
  for (int ink = 0; ink < 4; ++ink)
    for (uint32_t x = 0; x < 32; ++x) {
      EXPECT_GT(band.state()[band.ErrorWord(ink, x)], -(1 << 22));
      EXPECT_LT(band.state()[band.ErrorWord(ink, x)], 1 << 22);
    }
}

// Types 0 and 1 share thresholds and dot amounts: they differ only through
// their level tables, which share cyan, magenta and yellow.
TEST_F(DiffusionTest, GlossAndMatteDifferOnlyThroughTheirLevelTables) {
  Blocks ramp = RampBlocks();
  Band band(256, 32);
  for (uint32_t y = 0; y < band.lines(); ++y)
    for (uint32_t x = 0; x < band.width(); ++x) band.Set(x, y, uint16_t(x * 16), 0, 0);
  ASSERT_EQ(Run(band, 0, nullptr, 0, &ramp), IMGP_OK);
  std::array<std::vector<uint8_t>, 4> gloss;
  for (int ink = 0; ink < 4; ++ink) gloss[ink] = band.out(ink);
  ASSERT_EQ(Run(band, 1, nullptr, 0, &ramp), IMGP_OK);
  for (int ink = 0; ink < 3; ++ink) EXPECT_EQ(band.out(ink), gloss[ink]) << "ink " << ink;
  EXPECT_NE(band.out(3), gloss[3]);
}

}  // namespace
}  // namespace qx770::test
