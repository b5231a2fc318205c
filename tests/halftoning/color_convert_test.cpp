// Colour conversion and gamma, observed through the levels that the module
// hands to the outside halftoning library.
#include <gtest/gtest.h>

#include <random>

#include "IMGP_Internal.h"
#include "halftone_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using Rgb = std::array<uint16_t, 3>;

class ColorConvertTest : public ModuleTest {};

struct BuiltInCase {
  uint32_t colorType;
  Rgb rgb;
  Inks expected;
};

TEST_F(ColorConvertTest, BuiltInTablesWithoutGamma) {
  const BuiltInCase cases[] = {
      // calibration table: one ink at a time
      {900, {0, 0, 0}, {0, 0, 0, 4080}},
      {900, {4080, 0, 0}, {4080, 0, 0, 0}},
      {900, {0, 4080, 0}, {0, 4080, 0, 0}},
      {900, {0, 0, 4080}, {0, 0, 4080, 0}},
      {900, {2048, 2048, 1024}, {1840, 1840, 1840, 1840}},
      {900, {2063, 2055, 1039}, {1840, 1840, 1840, 1840}},  // bits 0..3 ignored
      {900, {3072, 3072, 2048}, {240, 240, 240, 240}},
      {900, {2048, 2048, 2048}, {0, 0, 0, 2032}},
      {900, {4080, 2048, 2048}, {2032, 0, 0, 0}},
      {900, {4080, 4080, 4080}, {0, 0, 0, 0}},
      // levels above the top count as the top
      {900, {65535, 0, 0}, {4080, 0, 0, 0}},
      {900, {4095, 4095, 4095}, {0, 0, 0, 0}},
      {900, {65535, 65535, 65535}, {0, 0, 0, 0}},
      // the other built-in tables: 16 x their grid points
      {0, {0, 0, 0}, {0, 976, 416, 4000}},
      {1, {0, 0, 0}, {0, 0, 0, 4080}},
      {200, {0, 0, 0}, {0, 1120, 0, 4080}},
      {0, {4080, 0, 0}, {0, 3312, 3328, 112}},
      {1, {0, 4080, 0}, {2992, 0, 3216, 112}},
      {200, {0, 0, 4080}, {2976, 3168, 0, 112}},
      {0, {2048, 2048, 2048}, {1456, 1456, 1456, 1072}},
      {1, {4080, 4080, 4080}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "colour type " << c.colorType << " rgb " << c.rgb[0] << "," << c.rgb[1]
                                      << "," << c.rgb[2]);
    EXPECT_EQ(Levels(c.colorType, c.rgb), c.expected);
  }
}

TEST_F(ColorConvertTest, RunsOfEqualPixelsAndChangesAlongTheLine) {
  const std::vector<Rgb> line{{4080, 4080, 4080}, {0, 0, 0},       {0, 0, 0},          {4080, 0, 0},
                              {4080, 0, 0},       {4080, 4080, 4080}, {2048, 2048, 1024}, {0, 0, 0}};
  const std::vector<Inks> expected{{0, 0, 0, 0},    {0, 0, 0, 4080}, {0, 0, 0, 4080}, {4080, 0, 0, 0},
                                   {4080, 0, 0, 0}, {0, 0, 0, 0},    {1840, 1840, 1840, 1840}, {0, 0, 0, 4080}};
  EXPECT_EQ(Levels(900, line), expected);
}

// A caller's table (colour type 100): each ink given as a function of the
// grid point; only the low byte of each entry counts.
Blocks MakeBlocks(int64_t (*fn)(int ink, int r, int g, int b)) {
  Blocks blocks;
  for (int ink = 0; ink < 4; ++ink) {
    blocks[ink].resize(IMGP_LUT_POINTS);
    for (int r = 0; r < 17; ++r)
      for (int g = 0; g < 17; ++g)
        for (int b = 0; b < 17; ++b) blocks[ink][r * 289 + g * 17 + b] = fn(ink, r, g, b);
  }
  return blocks;
}

TEST_F(ColorConvertTest, CallersTableCellsAndLastCell) {
  // cyan 10 r, magenta 10 g, yellow 10 b, black r + g + b, high bits set
  Blocks blocks = MakeBlocks([](int ink, int r, int g, int b) -> int64_t {
    int64_t v = ink == 0 ? 10 * r : ink == 1 ? 10 * g : ink == 2 ? 10 * b : r + g + b;
    return v | (int64_t{0x7F3A} << 40);
  });
  const BuiltInCase cases[] = {
      {100, {0, 0, 0}, {0, 0, 0, 0}},
      {100, {3839, 0, 0}, {2390, 0, 0, 239}},  // 30/32 of the way from r = 14 to 15
      {100, {3840, 0, 0}, {2400, 0, 0, 240}},  // the last cell starts with weight 0
      {100, {4080, 0, 0}, {2560, 0, 0, 256}},  // the last cell ends on grid point 16
      {100, {4080, 4080, 4064}, {2560, 2560, 2549, 766}},
      {100, {4080, 4080, 4080}, {0, 0, 0, 0}},  // white gives no ink whatever the table holds
      {100, {1024, 2048, 3072}, {640, 1280, 1920, 384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rgb " << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2]);
    EXPECT_EQ(Levels(c.colorType, c.rgb, nullptr, &blocks), c.expected);
  }
}

// Cyan 255 at one corner of cell (0, 0, 0) and 0 elsewhere shows the weight
// that the chosen tetrahedron gives to that corner.
TEST_F(ColorConvertTest, TetrahedronChoice) {
  struct Case {
    Rgb rgb;
    // weights in 32nds of the corners 000, 100, 010, 110, 001, 101, 011, 111
    std::array<int, 8> weight;
  };
  const Case cases[] = {
      {{224, 128, 32}, {4, 12, 0, 12, 0, 0, 0, 4}},   // R, G, B
      {{224, 32, 128}, {4, 12, 0, 0, 0, 12, 0, 4}},   // R, B, G
      {{128, 32, 224}, {4, 0, 0, 0, 12, 12, 0, 4}},   // B, R, G
      {{32, 128, 224}, {4, 0, 0, 0, 12, 0, 12, 4}},   // B, G, R
      {{128, 224, 32}, {4, 0, 12, 12, 0, 0, 0, 4}},   // G, R, B
      {{32, 224, 128}, {4, 0, 12, 0, 0, 0, 12, 4}},   // G, B, R
      {{0, 128, 128}, {16, 0, 0, 0, 0, 0, 16, 0}},    // wG = wB > wR: G, B, R
      {{128, 128, 128}, {16, 0, 0, 0, 0, 0, 0, 16}},  // equal weights: R, G, B
      {{128, 128, 0}, {16, 0, 0, 16, 0, 0, 0, 0}},
  };
  for (int corner = 0; corner < 8; ++corner) {
    const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
    Blocks blocks;
    for (auto& b : blocks) b.assign(IMGP_LUT_POINTS, 0);
    blocks[0][dr * 289 + dg * 17 + db] = 255;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "corner " << corner << " rgb " << c.rgb[0] << "," << c.rgb[1] << ","
                                        << c.rgb[2]);
      EXPECT_EQ(Levels(100, c.rgb, nullptr, &blocks)[0], (255 * c.weight[corner]) >> 1);
    }
  }
}

// Whole bands against the interpolation of single triples, on a random
// table: runs of equal pixels, every cell, the last cell of each axis.
TEST_F(ColorConvertTest, BandsMatchSingleTriples) {
  std::mt19937 rng(7);
  Blocks blocks;
  for (auto& b : blocks) {
    b.resize(IMGP_LUT_POINTS);
    for (auto& v : b) v = int64_t(rng() & 0xFF) | (int64_t(rng()) << 8);
  }
  std::vector<uint32_t> packed(IMGP_LUT_POINTS);
  for (size_t i = 0; i < IMGP_LUT_POINTS; ++i)
    packed[i] = uint32_t((blocks[0][i] & 0xFF) << 24 | (blocks[1][i] & 0xFF) << 16 | (blocks[2][i] & 0xFF) << 8 |
                         (blocks[3][i] & 0xFF));
  std::vector<Rgb> pixels;
  for (int i = 0; i < 3000; ++i) {
    auto level = [&] { return uint16_t(rng() % 3 == 0 ? 3800 + rng() % 281 : rng() % 4081); };
    Rgb p{level(), level(), level()};
    pixels.push_back(p);
    if (i % 7 == 0) pixels.push_back(p);  // a run
  }
  const std::vector<Inks> levels = Levels(100, pixels, nullptr, &blocks);
  for (size_t i = 0; i < pixels.size(); ++i) {
    Inks want;
    imgp::th_intp2_12bitTo12bit(pixels[i][0], pixels[i][1], pixels[i][2], packed.data(), want.data());
    ASSERT_EQ(levels[i], want) << "pixel " << i << " rgb " << pixels[i][0] << "," << pixels[i][1] << ","
                               << pixels[i][2];
  }
}

TEST_F(ColorConvertTest, GammaTables) {
  struct Case {
    const char* what;
    GammaSet gamma;
    Rgb rgb;
    Inks expected;
  };
  GammaSet threeOnly = ConstantGamma({100, 200, 300, 400});
  threeOnly[2].clear();  // one pointer missing: identity for all four inks
  const Case cases[] = {
      {"all four", TopGamma({11, 22, 33, 1234}), {0, 0, 0}, {0, 0, 0, 1234}},
      {"all four, level 0", ConstantGamma({5, 6, 7, 8}), {4080, 4080, 4080}, {5, 6, 7, 8}},
      {"three of four", threeOnly, {0, 0, 0}, {0, 0, 0, 4080}},
      {"values above the top", ConstantGamma({4081, 9999, 65535, 4080}), {0, 0, 0}, {4080, 4080, 4080, 4080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Levels(900, c.rgb, &c.gamma), c.expected);
  }
}

}  // namespace
}  // namespace qx770::test
