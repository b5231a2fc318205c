// The Lab processing chain: averaging, paper-white correction, relative Lab,
// gamma points, colour differences, judgement and the worst patch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "CalibLIbFunctions.h"
#include "PolyReg.h"
#include "calib_fixture.h"

namespace QX770_UNITY_ID {

using namespace ostrel;
using calibtest::CalibFixture;

RGBSpace Rgb(uint32_t r, uint32_t g, uint32_t b) { return RGBSpace{r, g, b}; }

// A row whose inks all carry the same patch values and Lab.
CMYKData Row(uint32_t patch, double L, double a = 0, double b = 0) {
  CMYKData row;
  for (int i = 0; i < 4; ++i) {
    row.rgb[i] = Rgb(patch, patch, patch);
    row.lab[i] = LabSpace{L, a, b};
  }
  return row;
}

IniData D50() {
  IniData ini;
  ini.d50Xw = 96.42;
  ini.d50Yw = 100.0;
  ini.d50Zw = 82.49;
  ini.polyDimension = 3;
  ini.smodLowMin = ini.smodLowMax = ini.smodHighVal = 1;
  return ini;
}

TEST(LabChain, AveragingMergesRepeatsInFileOrder) {
  // c patch values A, A, B: two rows, the mean of both A rows, then B.
  std::vector<CMYKData> in{Row(10, 40, 1, 2), Row(10, 60, 3, 4), Row(20, 80, 5, 6)};
  std::vector<CMYKData> out;
  ASSERT_EQ(processLmAveraging(in, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rgb[0].r, 10u);
  EXPECT_DOUBLE_EQ(out[0].lab[0].L, 50);
  EXPECT_DOUBLE_EQ(out[0].lab[3].a, 2);
  EXPECT_DOUBLE_EQ(out[1].lab[2].b, 6);
}

TEST(LabChain, AveragingOfOtherInksTakesTheRowAndLaterRepeats) {
  // Magenta repeats across rows that differ in cyan: each kept row carries
  // the mean over itself and the later rows with its magenta patch values.
  std::vector<CMYKData> in{Row(1, 10), Row(2, 20), Row(3, 30)};
  for (auto& r : in) r.rgb[1] = Rgb(7, 7, 7);
  std::vector<CMYKData> out;
  ASSERT_EQ(processLmAveraging(in, out), 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out[0].lab[1].L, 20);
  EXPECT_DOUBLE_EQ(out[1].lab[1].L, 25);
  EXPECT_DOUBLE_EQ(out[2].lab[1].L, 30);
  EXPECT_DOUBLE_EQ(out[1].lab[0].L, 20);
}

TEST(LabChain, AveragingCountsBeyondSixteenBits) {
  std::vector<CMYKData> in(70000, Row(5, 50));
  in.push_back(Row(5, 50 + 70001));  // raises the mean by exactly 1
  std::vector<CMYKData> out;
  ASSERT_EQ(processLmAveraging(in, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].lab[0].L, 51, 1e-9);
}

TEST(LabChain, CorrectionWithEqualPaperWhiteChangesNothing) {
  std::vector<CMYKData> target{Row(0, 95, 1, -3), Row(30000, 60, 10, 20), Row(65535, 20, 30, 40)};
  // Give every ink its full-ink patch in the last row.
  target[2].rgb[0] = Rgb(65535, 65535, 0);
  target[2].rgb[1] = Rgb(65535, 0, 65535);
  target[2].rgb[2] = Rgb(0, 65535, 65535);
  std::vector<CMYKData> measured{Row(0, 95, 1, -3)};
  std::vector<CMYKData> out;
  ASSERT_EQ(processLtWriteCorrection(target, measured, out), 0);
  for (size_t r = 0; r < target.size(); ++r) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(out[r].lab[i].L, target[r].lab[i].L);
      EXPECT_DOUBLE_EQ(out[r].lab[i].b, target[r].lab[i].b);
    }
  }
  // A whiter paper moves the paper white onto it and keeps full ink.
  measured[0] = Row(0, 97, 2, -4);
  ASSERT_EQ(processLtWriteCorrection(target, measured, out), 0);
  EXPECT_DOUBLE_EQ(out[0].lab[0].L, 97);
  EXPECT_DOUBLE_EQ(out[0].lab[0].a, 2);
  EXPECT_DOUBLE_EQ(out[2].lab[0].L, 20);
  EXPECT_NEAR(out[1].lab[0].L, 60 + (60 - 20) / 75.0 * 2, 1e-12);
}

struct CorrectionCase {
  const char* name;
  bool measuredWhite, targetWhite, targetFull;
  double fullA;  // a* of the target's full-ink patches
  int expected;
};

void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class CorrectionTable : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(CorrectionTable, NeedsUsablePatches) {
  const auto& c = GetParam();
  std::vector<CMYKData> target{Row(c.targetWhite ? 0 : 1, 95, 1, -3), Row(65535, 20, c.fullA, 40)};
  if (c.targetFull) {
    target[1].rgb[0] = Rgb(65535, 65535, 0);
    target[1].rgb[1] = Rgb(65535, 0, 65535);
    target[1].rgb[2] = Rgb(0, 65535, 65535);
  } else {
    target[1].rgb[0] = Rgb(65535, 1, 0);
  }
  std::vector<CMYKData> measured{Row(c.measuredWhite ? 0 : 1, 96, 1, -3)};
  std::vector<CMYKData> out;
  EXPECT_EQ(processLtWriteCorrection(target, measured, out), c.expected);
  for (const auto& row : out) {
    for (const auto& lab : row.lab) EXPECT_TRUE(std::isfinite(lab.L) && std::isfinite(lab.a));
  }
}

INSTANTIATE_TEST_SUITE_P(Ostrel, CorrectionTable,
                         ::testing::Values(CorrectionCase{"Usable", true, true, true, 30, 0},
                                           CorrectionCase{"NoMeasuredWhite", false, true, true, 30, -4},
                                           CorrectionCase{"NoTargetWhite", true, false, true, 30, -4},
                                           CorrectionCase{"NoTargetFullInk", true, true, false, 30, -4},
                                           // a* of paper white equals a* of full ink: no span to scale by.
                                           CorrectionCase{"EqualAStar", true, true, true, 1, -4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LabChain, LabAndXyzRoundTrip) {
  const double samples[][3] = {{100, 0, 0}, {50, 20, -30}, {5, -2, 3}, {0.5, 0, 0}, {75, -60, 80}};
  for (const auto& s : samples) {
    double X, Y, Z, L, a, b;
    _lab2xyz(s[0], s[1], s[2], 96.42, 100, 82.49, X, Y, Z);
    _xyz2lab(X, Y, Z, 96.42, 100, 82.49, L, a, b);
    EXPECT_NEAR(L, s[0], 1e-9);
    EXPECT_NEAR(a, s[1], 1e-9);
    EXPECT_NEAR(b, s[2], 1e-9);
  }
}

TEST(LabChain, RelativeLabPutsPaperWhiteAtHundred) {
  std::vector<CMYKData> rows{Row(30000, 50, 5, 5), Row(0, 93, 1.5, -4), Row(0, 80, 0, 0)};
  std::vector<LabColorSpace> out;
  ASSERT_EQ(proceessConvertRelativeLab(rows, out, D50()), 0);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(out[1].lab[i].L, 100, 1e-9);
    EXPECT_NEAR(out[1].lab[i].a, 0, 1e-9);
    EXPECT_NEAR(out[1].lab[i].b, 0, 1e-9);
    EXPECT_GT(out[0].lab[i].L, 50);  // lighter relative to a darker paper
  }
}

TEST(LabChain, RelativeLabRefusesUnusablePaperWhite) {
  std::vector<LabColorSpace> out;
  EXPECT_EQ(proceessConvertRelativeLab({Row(5, 50)}, out, D50()), -4);
  // L 0 gives a paper-white Y of 0: no scale.
  EXPECT_EQ(proceessConvertRelativeLab({Row(0, 0, 0, 0)}, out, D50()), -4);
  EXPECT_TRUE(out.empty());
}

TEST(LabChain, PolyInterpolationRefusesWhatCannotBeFitted) {
  std::vector<PolySample> samples{{0, 100}, {100, 50}};
  std::vector<PolySample> targets{{0, 75}};
  EXPECT_EQ(calcPolyInterpolation(samples, targets, 3), -1);  // 2 points for a cubic
  ASSERT_EQ(calcPolyInterpolation(samples, targets, 1), 0);
  EXPECT_EQ(targets[0].level, 50);
  // All levels equal: singular normal equations.
  std::vector<PolySample> flat{{7, 100}, {7, 50}, {7, 20}};
  EXPECT_EQ(calcPolyInterpolation(flat, targets, 1), -1);
  // A target that is not a number, or one whose level leaves the 32-bit range.
  std::vector<PolySample> bad{{0, NAN}};
  EXPECT_EQ(calcPolyInterpolation(samples, bad, 1), -1);
  std::vector<PolySample> far{{0, -1e300}};
  EXPECT_EQ(calcPolyInterpolation(samples, far, 1), -1);
}

TEST(LabChain, GammaPointsNeedAsManyTargetRowsAsAveragedRows) {
  std::vector<CMYKData> rows{Row(0, 100), Row(30000, 60, 0, 20), Row(65535, 20, 0, 40)};
  std::vector<LabColorSpace> lab;
  ASSERT_EQ(proceessConvertRelativeLab(rows, lab, D50()), 0);
  GammaIntermediateData out;
  std::memset(&out, 0x5a, sizeof out);
  IniData ini = D50();
  ini.polyDimension = 1;
  std::vector<CMYKData> shortTarget(rows.begin(), rows.begin() + 2);
  std::vector<LabColorSpace> shortLab(lab.begin(), lab.begin() + 2);
  EXPECT_EQ(processCalcSmod(rows, lab, shortTarget, shortLab, out, ini), -1);
  EXPECT_EQ(out.count, 0x5a5a5a5a);  // untouched
  ASSERT_EQ(processCalcSmod(rows, lab, rows, lab, out, ini), 0);
  EXPECT_EQ(out.count, 3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.ink[i].output[0], 0);
    EXPECT_EQ(out.ink[i].input[3], 0);  // cleared beyond count
  }
}

TEST(LabChain, GammaPointsRefuseMoreThan256AveragedRows) {
  std::vector<CMYKData> rows;
  for (uint32_t i = 0; i < 257; ++i) rows.push_back(Row(i * 255, 100 - i * 0.3, 0, i * 0.1));
  std::vector<LabColorSpace> lab;
  ASSERT_EQ(proceessConvertRelativeLab(rows, lab, D50()), 0);
  GammaIntermediateData out;
  std::memset(&out, 0x5a, sizeof out);
  EXPECT_EQ(processCalcSmod(rows, lab, rows, lab, out, D50()), -1);
  EXPECT_EQ(out.count, 0x5a5a5a5a);
  rows.pop_back();
  lab.pop_back();
  EXPECT_EQ(processCalcSmod(rows, lab, rows, lab, out, D50()), 0);
  EXPECT_EQ(out.count, 256);
}

TEST_F(CalibFixture, DeltasFindTheFirstTargetOfEachPatch) {
  testing::internal::CaptureStdout();
  std::vector<CMYKData> target{Row(10, 50, 1, 2), Row(10, 70), Row(20, 40)};
  std::vector<CMYKData> rows{Row(10, 53, 5, 2), Row(20, 40)};
  std::vector<Delta> out;
  ASSERT_EQ(processCalcDelta(target, rows, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].dL[0], 3);
  EXPECT_DOUBLE_EQ(out[0].da[1], 4);
  EXPECT_DOUBLE_EQ(out[0].dE[2], 5);
  EXPECT_DOUBLE_EQ(out[1].dE[3], 0);
  // A magenta patch that the target lacks.
  rows.push_back(Row(20, 40));
  rows.back().rgb[1] = Rgb(20, 20, 21);
  out.clear();
  EXPECT_EQ(processCalcDelta(target, rows, out), -7);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no,color,dL,da,db,dE\nno,color,dL,da,db,dE\n");
}

struct JudgeCase {
  const char* name;
  int ink;
  double difference;
  double limit;
  uint8_t ok;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class JudgeTable : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTable, LimitIsInclusive) {
  const auto& c = GetParam();
  Delta d;
  // Only the judged component of the ink carries the difference.
  if (c.ink == 2) d.db[2] = c.difference;
  else d.dL[c.ink] = c.difference;
  DecisionVal limit;
  for (double& l : limit.limit) l = 100;
  limit.limit[c.ink] = c.limit;
  std::vector<dL_Result> out;
  ASSERT_EQ(processJudgeVal({d}, {limit}, out), 0);
  EXPECT_EQ(out[0].ok[c.ink], c.ok);
}

INSTANTIATE_TEST_SUITE_P(Ostrel, JudgeTable,
                         ::testing::Values(JudgeCase{"YellowDbAtLimit", 2, 1.5, 1.5, 1},
                                           JudgeCase{"YellowDbNegativeAtLimit", 2, -1.5, 1.5, 1},
                                           JudgeCase{"YellowDbOver", 2, 1.51, 1.5, 0},
                                           JudgeCase{"CyanNegativeOver", 0, -2.0, 1.9, 0},
                                           JudgeCase{"MagentaWithin", 1, 0.4, 0.5, 1},
                                           JudgeCase{"BlackAtLimit", 3, 1.5, 1.5, 1},
                                           JudgeCase{"NaNDifference", 0, NAN, 1.9, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LabChain, JudgementRefusesDecisionFileShorterThanAveragedRows) {
  std::vector<dL_Result> out;
  EXPECT_EQ(processJudgeVal({Delta{}, Delta{}}, {DecisionVal{}}, out), -1);
  EXPECT_TRUE(out.empty());
}

TEST(LabChain, WorstPatchIsSearchedFromScratch) {
  std::vector<CMYKData> averaged{Row(100, 50), Row(200, 50)};
  averaged[1].rgb[2] = Rgb(0, 300, 301);
  std::vector<Delta> deltas(2);
  for (int i = 0; i < 4; ++i) deltas[0].dL[i] = deltas[1].dL[i] = -3;
  // Two equal largest values: row 0 magenta comes before row 1 yellow.
  deltas[0].dL[1] = -0.5;
  deltas[1].dL[2] = -0.5;
  std::vector<dL_Result> flags(2);
  flags[0].ok[1] = 1;
  CheckGammaResult result;
  result.maxDL = 100;  // whatever the caller's record held
  result.worstR = result.worstG = result.worstB = 9;
  result.worstOk = 0;
  ASSERT_EQ(makeResult(averaged, flags, deltas, result), 0);
  EXPECT_DOUBLE_EQ(result.maxDL, -0.5);
  EXPECT_EQ(result.worstR, 100);  // first of the equal values: row 0, magenta
  EXPECT_EQ(result.worstOk, 1);
  EXPECT_EQ(result.judge, 0);
}

TEST(LabChain, JudgeIsOneOnlyWhenEveryFlagIsSet) {
  std::vector<CMYKData> averaged{Row(100, 50)};
  std::vector<Delta> deltas(1);
  deltas[0].dL[3] = 0.25;
  std::vector<dL_Result> flags(1);
  for (auto& f : flags[0].ok) f = 1;
  CheckGammaResult result{};
  ASSERT_EQ(makeResult(averaged, flags, deltas, result), 0);
  EXPECT_EQ(result.judge, 1);
  EXPECT_DOUBLE_EQ(result.maxDL, 0.25);
  EXPECT_EQ(result.worstB, 100);
  // No rows: nothing judged out of limits, no worst patch.
  CheckGammaResult empty;
  empty.maxDL = 7;
  ASSERT_EQ(makeResult({}, {}, {}, empty), 0);
  EXPECT_EQ(empty.judge, 1);
  EXPECT_DOUBLE_EQ(empty.maxDL, 0);
}

}  // namespace
