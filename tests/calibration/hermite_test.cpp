// Gamma tables by Akima Hermite spline.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CalibLibHermite.h"

namespace QX770_UNITY_ID {

using namespace ostrel;

// The table of one ink, rescaled to 0..4080 as the library delivers it.
struct Curve {
  int rc = 0;
  std::vector<int32_t> raw = std::vector<int32_t>(OSTREL_TABLE_SIZE);
  // Mirrors the delivered scaling, cut down: raw 40960 gives 2550.04 and so 2550. raw must not be
  // negative, as the unsigned cast would turn it into a huge number.
  int32_t Rescaled(int i) const { return static_cast<int32_t>(static_cast<uint32_t>(raw[i]) * 4080u / 65535u); }
};

// Only the length of x is passed on, so y must have at least as many entries.
Curve Spline(const std::vector<int32_t>& x, const std::vector<int32_t>& y) {
  Curve c;
  c.rc = nvs_calib_processHermit(x.data(), y.data(), static_cast<int32_t>(x.size()), c.raw.data());
  return c;
}

struct EntryCase {
  int entry;
  int32_t raw;
  int32_t rescaled;
};

struct SplineCase {
  const char* name;
  std::vector<int32_t> x, y;
  std::vector<EntryCase> entries;
};

void PrintTo(const SplineCase& c, std::ostream* os) { *os << c.name; }

class AkimaTable : public ::testing::TestWithParam<SplineCase> {};

TEST_P(AkimaTable, Entries) {
  Curve c = Spline(GetParam().x, GetParam().y);
  // A failed spline leaves no entries worth comparing, so the test stops here.
  ASSERT_EQ(c.rc, 0);
  for (const auto& e : GetParam().entries) {
    EXPECT_EQ(c.raw[e.entry], e.raw) << "entry " << e.entry;
    // Scaling can lose one step even on the identity: raw 16 at entry 1 gives 0.996 and so 0,
    // while raw 257 at entry 16 gives exactly 16.
    EXPECT_EQ(c.Rescaled(e.entry), e.rescaled) << "entry " << e.entry;
  }
}

// In the straight case the slope is one half: entry 510 stands for level 8192, the curve gives
// 4096, and that scales to 255.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, AkimaTable,
    ::testing::Values(
        // Two points: slopes 1.5 and 0.5, the curve bows above the diagonal.
        SplineCase{"TwoPoints", {0, 65535}, {0, 65535}, {{0, 0, 0}, {1, 24, 1}, {2040, 40960, 2550}, {4080, 65535, 4080}}},
        // Three points on y = x: the identity.
        SplineCase{"ThreePointsOnDiagonal",
                   {0, 32768, 65535},
                   {0, 32768, 65535},
                   {{0, 0, 0}, {1, 16, 0}, {2, 32, 1}, {16, 257, 16}, {2040, 32768, 2040}, {4080, 65535, 4080}}},
        // A straight stretch keeps its slope.
        SplineCase{"StraightStretch",
                   {0, 16384, 32768, 49152, 65535},
                   {0, 8192, 16384, 24576, 32767},
                   {{510, 4096, 255}, {2040, 16384, 1020}, {4080, 32767, 2039}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Akima, TwoPointSlopes) {
  const int32_t x[] = {0, 65535}, y[] = {0, 65535};
  AkimaCoefficients k;
  ASSERT_EQ(nvs_calib_akmin(x, y, 2, k), 0);
  EXPECT_DOUBLE_EQ(k.t[0], 1.5);
  EXPECT_DOUBLE_EQ(k.t[1], 0.5);
}

// The arguments are four neighbouring chord slopes a, b, c, d. The result is the mean of b and c,
// with b weighted by |d - c| and c by |b - a|. For (0, 0, 1, 5) the weights are 4 and 0, so b = 0
// wins; if both are 0, the plain mean avoids a division by zero.
TEST(Akima, SlopeRule) {
  EXPECT_DOUBLE_EQ(nvs_calib_tmake(2, 2, 2, 2), 2);      // straight
  EXPECT_DOUBLE_EQ(nvs_calib_tmake(1, 1, 3, 3), 2);      // both sides flat: mean
  EXPECT_DOUBLE_EQ(nvs_calib_tmake(3, 2, 1, 0), 1.5);    // equal weights
  EXPECT_DOUBLE_EQ(nvs_calib_tmake(0, 0, 1, 5), 0);      // w2 = 0: slope b
}

struct FailCase {
  const char* name;
  std::vector<int32_t> x, y;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class AkimaFailTable : public ::testing::TestWithParam<FailCase> {};

TEST_P(AkimaFailTable, GivesMinusOne) {
  EXPECT_EQ(Spline(GetParam().x, GetParam().y).rc, -1);
}

// The levels must rise strictly and cover 0..65535, with the first not above 0 and the last not
// below 65535. Equal neighbours would make a chord of zero width.
INSTANTIATE_TEST_SUITE_P(Ostrel, AkimaFailTable,
                         ::testing::Values(FailCase{"OnePoint", {0}, {0}},
                                           FailCase{"FirstLevelAboveZero", {16, 65535}, {0, 65535}},
                                           FailCase{"LastLevelBelowTop", {0, 65534}, {0, 65535}},
                                           FailCase{"EqualLevels", {0, 100, 100, 65535}, {0, 1, 2, 65535}},
                                           FailCase{"FallingLevels", {0, 200, 100, 65535}, {0, 1, 2, 65535}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Akima, PointCountBounds) {
  std::vector<int32_t> x(257), y(257);
  for (int i = 0; i < 257; ++i) x[i] = y[i] = static_cast<int32_t>(i * 65535LL / 256);
  EXPECT_EQ(Spline(x, y).rc, -1);
  x.pop_back();
  y.pop_back();
  // After dropping a point the last level is 65279, which would be refused for not reaching the
  // top. Resetting it leaves the count of 256 as the only thing tested.
  x.back() = y.back() = 65535;
  EXPECT_EQ(Spline(x, y).rc, 0);
}

TEST(Akima, ExtremeLevelsDoNotOverflow) {
  // Levels spanning more than 2^31 and wild values: clamped, not undefined.
  Curve c = Spline({INT32_MIN, 0, INT32_MAX}, {INT32_MAX, INT32_MIN, INT32_MAX});
  // The first spacing, 0 - INT32_MIN, is 2^31, one more than int32_t can hold, so differences need
  // a wider type. Only the return code is compared here, not the curve.
  EXPECT_EQ(c.rc, 0);
}

TEST(Akima, ClampsOutOfRangeValues) {
  auto in = std::make_unique<SignedGammaTable>();
  auto out = std::make_unique<GammaTable>();
  std::memset(in.get(), 0, sizeof *in);
  EXPECT_EQ(checkGammaTable(*in, *out, nullptr), 0);
  // Stored in 16 bits without clamping, 65540 would turn into 4, and the -3 below into 65533.
  in->table[1][7] = 65540;
  in->table[3][4080] = -3;
  // The top value itself is in range and must come through unchanged.
  in->table[0][5] = 65535;
  EXPECT_EQ(checkGammaTable(*in, *out, nullptr), -21);
  EXPECT_EQ(out->table[1][7], 65535);
  EXPECT_EQ(out->table[3][4080], 0);
  EXPECT_EQ(out->table[0][5], 65535);
}

TEST(Akima, InksAreFilledInOrderAndStopAtTheFirstFailure) {
  auto data = std::make_unique<GammaIntermediateData>();
  std::memset(data.get(), 0, sizeof *data);
  data->count = 2;
  for (int ink = 0; ink < 4; ++ink) {
    data->ink[ink].input[1] = 65535;
    // Each ink ends 1000 lower than the one before, so a table entry tells which ink filled it:
    // ink 2 ends at 63535.
    data->ink[ink].output[1] = 65535 - ink * 1000;
  }
  auto table = std::make_unique<SignedGammaTable>();
  ASSERT_EQ(processMakeGammaTable(*data, *table), 0);
  EXPECT_EQ(table->table[2][4080], 63535);
  // The last level of ink 2 no longer reaches 65535, so the run fails there although inks 0 and 1
  // are still good.
  data->ink[2].input[1] = 60000;
  EXPECT_EQ(processMakeGammaTable(*data, *table), -1);
}

}  // namespace
