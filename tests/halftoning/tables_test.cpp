// Properties of the generated built-in tables that the module relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "IMGP_Tables.h"

namespace QX770_UNITY_ID {

using Point = std::array<int, 3>;
using Ink4 = std::array<int64_t, 4>;

// Pins the contents of the built-in tables: ink amounts on a 17 x 17 x 17 colour grid, level
// curves, threshold rows and 256 x 256 masks. Small helpers copy rows into arrays or walk a range
// of rows, and the tests combine exact values at chosen points with range and monotonicity checks
// over the rest. Grid points are flattened with the first coordinate slowest, so {16, 16, 16}
// becomes 16 * 289 + 16 * 17 + 16 = 4912, the last of 4913 entries.
int Index(const Point& p) { return p[0] * 289 + p[1] * 17 + p[2]; }
// Returns a copy as std::array, because comparing two raw array pointers would compare addresses
// instead of the four amounts.
Ink4 At(const int64_t (*t)[4], const Point& p) {
  const int64_t* v = t[Index(p)];
  return {v[0], v[1], v[2], v[3]};
}

struct NamedLut {
  const char* name;
  const int64_t (*table)[4];
};
// Order matters: TellingPoints walks only the first three entries, so lut_calib has to stay last.
const NamedLut kLuts[] = {{"lut_gloss", imgp::lut_gloss},
                          {"lut_matt", imgp::lut_matt},
                          {"lut_matt_2400", imgp::lut_matt_2400},
                          {"lut_calib", imgp::lut_calib}};

TEST(ColourTables, AmountsAreBytesAndWhiteIsEmpty) {
  for (const auto& lut : kLuts) {
    SCOPED_TRACE(lut.name);
    for (int i = 0; i < 4913; ++i)
      for (int ink = 0; ink < 4; ++ink) ASSERT_TRUE(lut.table[i][ink] >= 0 && lut.table[i][ink] <= 255) << i;
    EXPECT_EQ(At(lut.table, {16, 16, 16}), (Ink4{0, 0, 0, 0}));
  }
}

TEST(ColourTables, TellingPoints) {
  struct Case {
    const int64_t (*table)[4];
    Point point;
    Ink4 expected;
  };
  const Case cases[] = {
      {imgp::lut_gloss, {0, 0, 0}, {0, 61, 26, 250}},
      {imgp::lut_matt, {0, 0, 0}, {0, 0, 0, 255}},
      {imgp::lut_matt_2400, {0, 0, 0}, {0, 70, 0, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(At(c.table, c.point), c.expected);
  // These points hold the same amounts in all three tables; the corner {0, 0, 0} differs and is
  // therefore listed per table above.
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(kLuts[t].name);
    EXPECT_EQ(At(kLuts[t].table, {16, 0, 0}), (Ink4{0, 207, 208, 7}));
    EXPECT_EQ(At(kLuts[t].table, {0, 16, 0}), (Ink4{187, 0, 201, 7}));
    EXPECT_EQ(At(kLuts[t].table, {0, 0, 16}), (Ink4{186, 198, 0, 7}));
    EXPECT_EQ(At(kLuts[t].table, {8, 8, 8}), (Ink4{91, 91, 91, 67}));
  }
}

TEST(ColourTables, CalibrationTableFollowsItsRule) {
  std::map<int, Ink4> expected;
  // k stops at 15, where the amount is 255 - 240 = 15; k = 16 would give -1. That leaves the white
  // corner out of the map, so it is expected to be empty.
  for (int k = 0; k <= 15; ++k) {
    int64_t a = 255 - 16 * k;
    expected[Index({k, k, k})] = {0, 0, 0, a};
    expected[Index({16, k, k})] = {a, 0, 0, 0};
    expected[Index({k, 16, k})] = {0, a, 0, 0};
    expected[Index({k, k, 16})] = {0, 0, a, 0};
  }
  // Neither point lies on the diagonal or on the three lines filled by the loop, so they are added
  // by hand.
  expected[Index({8, 8, 4})] = {115, 115, 115, 115};
  expected[Index({12, 12, 8})] = {15, 15, 15, 15};
  for (int i = 0; i < 4913; ++i) {
    auto it = expected.find(i);
    // A point absent from the map must be all zero, so stray ink anywhere in the grid fails the
    // test.
    Ink4 want = it == expected.end() ? Ink4{0, 0, 0, 0} : it->second;
    Ink4 got{imgp::lut_calib[i][0], imgp::lut_calib[i][1], imgp::lut_calib[i][2], imgp::lut_calib[i][3]};
    ASSERT_EQ(got, want) << "grid point " << i;
  }
}

// top holds the expected row 4080; a 0 there means that the end value is not checked for that ink.
struct NamedLevels {
  const char* name;
  const uint16_t (*table)[4];
  std::array<uint16_t, 4> top;
};

TEST(LevelTables, ShapeAndTellingRows) {
  const NamedLevels tables[] = {
      {"EDxBitTblGloss", imgp::EDxBitTblGloss, {3992, 3992, 3992, 3992}},
      {"EDxBitTblMatt", imgp::EDxBitTblMatt, {3992, 3992, 3992, 4080}},
      {"EDxBitTblGloss_2400", imgp::EDxBitTblGloss_2400, {4062, 3613, 3546, 4078}},
      {"EDxBitTblMatt_2400", imgp::EDxBitTblMatt_2400, {0, 0, 0, 0}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    for (int ink = 0; ink < 4; ++ink) {
      EXPECT_EQ(t.table[0][ink], 0);
      if (t.top[ink]) {
        EXPECT_EQ(t.table[4080][ink], t.top[ink]);
      }
      for (int level = 1; level <= 4080; ++level) {
        ASSERT_LE(t.table[level][ink], 4080);
        // Equal neighbours pass, so a curve may stay flat but never fall.
        ASSERT_GE(t.table[level][ink], t.table[level - 1][ink]) << "level " << level << " ink " << ink;
      }
    }
  }
  const std::array<uint16_t, 4> at16{imgp::EDxBitTblGloss[16][0], imgp::EDxBitTblGloss[16][1],
                                     imgp::EDxBitTblGloss[16][2], imgp::EDxBitTblGloss[16][3]};
  EXPECT_EQ(at16, (std::array<uint16_t, 4>{9, 7, 6, 10}));
}

// Black is left out because it differs: row 4080 holds 3992 for gloss and 4080 for matte. The loop
// also covers row 4081, one past the last row of the shape test.
TEST(LevelTables, GlossAndMatteShareCyanMagentaYellow) {
  for (int level = 0; level <= 4081; ++level)
    for (int ink = 0; ink < 3; ++ink) ASSERT_EQ(imgp::EDxBitTblGloss[level][ink], imgp::EDxBitTblMatt[level][ink]);
}

using Row = std::array<int32_t, 3>;
Row RowOf(const int32_t (*t)[3], int r) { return {t[r][0], t[r][1], t[r][2]}; }

// Column col of rows r0..r1 never falls.
void ExpectRising(const int32_t (*t)[3], int col, int r0, int r1) {
  // Row r0 serves only as the base of the first comparison, and equal values pass. A range must
  // therefore end before a wanted drop, such as 2048 in row 114 to 1456 in row 115.
  for (int r = r0 + 1; r <= r1; ++r) EXPECT_GE(t[r][col], t[r - 1][col]) << "row " << r << " column " << col;
}
void ExpectConstant(const int32_t (*t)[3], int col, int r0, int r1, int32_t v) {
  for (int r = r0; r <= r1; ++r) EXPECT_EQ(t[r][col], v) << "row " << r << " column " << col;
}

TEST(ThresholdTables, Standard) {
  const auto* t = imgp::thrdata_12bit;
  EXPECT_EQ(t[0][0], 112);
  EXPECT_EQ(t[1][0], 352);
  EXPECT_EQ(t[2][0], 352);
  ExpectRising(t, 0, 1, 114);
  EXPECT_EQ(t[113][0], 2048);
  EXPECT_EQ(t[114][0], 2048);
  EXPECT_EQ(t[115][0], 1456);
  ExpectConstant(t, 0, 116, 255, 0);

  EXPECT_EQ(t[0][1], 3264);
  ExpectConstant(t, 1, 1, 114, 3616);
  EXPECT_EQ(t[115][1], 3264);
  EXPECT_EQ(t[116][1], 3072);
  ExpectRising(t, 1, 116, 214);
  EXPECT_EQ(t[214][1], 3408);
  EXPECT_EQ(t[215][1], 3264);
  EXPECT_EQ(t[216][1], 3000);
  ExpectConstant(t, 1, 217, 255, 0);

  // 32767 lies above 4080, the largest value the level tables may hold.
  ExpectConstant(t, 2, 0, 215, 32767);
  // Rows 216 to 220 fall from 4080 to 3792, so they are pinned singly and the rising check starts
  // at 220.
  EXPECT_EQ(t[216][2], 4080);
  EXPECT_EQ(t[217][2], 4000);
  EXPECT_EQ(t[218][2], 3920);
  EXPECT_EQ(t[219][2], 3840);
  EXPECT_EQ(t[220][2], 3792);
  ExpectRising(t, 2, 220, 255);
  EXPECT_EQ(t[254][2], 3952);

  EXPECT_EQ(RowOf(t, 16), (Row{768, 3616, 32767}));
  EXPECT_EQ(RowOf(t, 169), (Row{0, 3280, 32767}));
  EXPECT_EQ(RowOf(t, 255), (Row{0, 0, 3952}));
}

TEST(ThresholdTables, Gloss2400) {
  const auto* t = imgp::gloss_thrdata_12bit_2400;
  // Row 0 is 32767 in each column, so the rising check of column 0 has to start at row 1. Column 1
  // leaves 32767 at row 171, exactly where column 0 drops to 0.
  EXPECT_EQ(RowOf(t, 0), (Row{32767, 32767, 32767}));
  EXPECT_EQ(t[1][0], 45);
  ExpectRising(t, 0, 1, 170);
  EXPECT_EQ(t[170][0], 2700);
  ExpectConstant(t, 0, 171, 255, 0);
  ExpectConstant(t, 1, 0, 170, 32767);
  ExpectConstant(t, 1, 171, 255, 3550);
  ExpectConstant(t, 2, 0, 255, 32767);
}

TEST(ThresholdTables, Matt2400) {
  const auto* t = imgp::matt_thrdata_12bit_2400;
  EXPECT_EQ(t[0][0], 112);
  ExpectRising(t, 0, 0, 171);
  EXPECT_EQ(t[171][0], 2732);
  ExpectConstant(t, 0, 172, 255, 0);
  // This table fills its unused-looking stretches with 4080 where the gloss one has 32767. Column
  // 0 ends at row 171 and column 1 takes lower values from row 172.
  ExpectConstant(t, 1, 0, 171, 4080);
  EXPECT_EQ(t[172][1], 2750);
  ExpectRising(t, 1, 172, 240);
  EXPECT_EQ(t[240][1], 3544);
  ExpectConstant(t, 1, 241, 255, 0);
  ExpectConstant(t, 2, 0, 254, 4080);
  EXPECT_EQ(t[255][2], 3872);
  EXPECT_EQ(RowOf(t, 200), (Row{0, 3198, 4080}));
}

// Keys are widened to int64_t, so masks of different integer types compare against the same map
// type.
template <typename T>
std::map<int64_t, int> Histogram(const T (*mask)[256]) {
  std::map<int64_t, int> h;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) ++h[mask[a][b]];
  return h;
}

// Share of horizontally and vertically neighbouring equal signs (torus).
double SameNeighbours(const int32_t (*mask)[256]) {
  int same = 0;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      // Each cell is compared with its right and lower neighbour only, so every pair counts once,
      // 2 x 65536 in all. The & 255 wraps index 255 round to 0.
      same += mask[a][b] == mask[a][(b + 1) & 255];
      same += mask[a][b] == mask[(a + 1) & 255][b];
    }
  return same / (2.0 * 65536);
}

TEST(SignPatterns, BalancedAndBlue) {
  // Comparing whole maps also proves that no value other than -1 and 1 occurs. The second mask is
  // uneven by one cell each way: 32767 + 32769 = 65536.
  EXPECT_EQ(Histogram(imgp::bnmask), (std::map<int64_t, int>{{-1, 32768}, {1, 32768}}));
  EXPECT_EQ(Histogram(imgp::bnmask_2400), (std::map<int64_t, int>{{-1, 32767}, {1, 32769}}));
  // White noise would have about half of its neighbours equal; a blue-noise
  // pattern alternates far more often.
  EXPECT_LT(SameNeighbours(imgp::bnmask), 0.35);
  EXPECT_LT(SameNeighbours(imgp::bnmask_2400), 0.35);
}

TEST(SubstitutionMasks, Counts) {
  // The counts add up to all 65536 cells, and the second pair of masks swaps the counts of 0 and
  // 2. Only the counts are pinned, not the positions.
  const std::map<int64_t, int> add1{{0, 524}, {1, 64750}, {2, 262}};
  const std::map<int64_t, int> add2{{0, 262}, {1, 64750}, {2, 524}};
  EXPECT_EQ(Histogram(imgp::add1_mask_gloss), add1);
  EXPECT_EQ(Histogram(imgp::add1_mask_matt), add1);
  EXPECT_EQ(Histogram(imgp::add2_mask_gloss), add2);
  EXPECT_EQ(Histogram(imgp::add2_mask_matt), add2);
}

}  // namespace
