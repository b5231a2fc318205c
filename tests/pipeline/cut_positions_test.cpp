// Cut positions: where the cutter cuts each print of a printer job on the
// roll, and the print's height in lines so that rounding never adds up.
#include "CommonUtility.h"
#include "SdkImageSequenceWorker.h"
#include "log_capture.h"
#include "pipeline_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class CutPositionTest : public GeometryTest {
 protected:
  // QX770.INI with this ImgInterval line, loaded as the job opening leaves it.
  void Interval(const std::string& line) {
    WriteIni("[SDKIMG]\n" + line + "\n");
    ASSERT_TRUE(ini_.Initialize(nsdk::names::InstallFile("QX770.INI").c_str()));
  }
  struct Result {
    std::int32_t cut1, cut2;
    std::uint32_t lines;
  };
  Result Next(CPrintInfo p) {
    EXPECT_EQ(Read(p), 0u);
    return {worker_.m_innerBand.cutPos1, worker_.m_innerBand.cutPos2, worker_.m_innerBand.printSize.y};
  }
  static CPrintInfo Long152(std::uint32_t id) {
    CPrintInfo p = FourR(id);
    p.sheetWidth = 1020;
    p.sheetFeed = 1520;
    return p;
  }
};

TEST_F(CutPositionTest, SingleCutBorderlessPrintsShareTheirCutsAndTheLinesAddUp) {
  info_.printPaper.paperWidth = 1020;
  const Result a = Next(Long152(1));
  const Result b = Next(Long152(2));
  const Result c = Next(Long152(3));
  EXPECT_EQ(a.cut1, 17);
  EXPECT_EQ(a.cut2, 1537);
  EXPECT_EQ(b.cut1, 3057);
  EXPECT_EQ(b.cut2, 0);
  EXPECT_EQ(c.cut1, 4577);
  EXPECT_EQ(c.cut2, 0);
  EXPECT_EQ(a.lines, 7261u);  // the kerare in front included
  EXPECT_EQ(b.lines, 7182u);
  EXPECT_EQ(c.lines, 7181u);
  // The three heights make the nearest line count of the whole job.
  EXPECT_EQ(worker_.m_jobPosition, 7261u + 7182u + 7181u);
  EXPECT_EQ(SdkImageSequenceWorker::convToPixel(4577, 1200), 21624);
  EXPECT_EQ(info_.prevEndCut, 4577u);
  EXPECT_EQ(worker_.m_cutTypeChanged, 0);
}

struct IntervalCase {
  const char* name;
  const char* line;
  std::int32_t gap;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class IntervalTable : public CutPositionTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalTable, GapBetweenDoubleCutPrintsIsAtLeastThreeAndAHalfMillimetres) {
  Interval(GetParam().line);
  CPrintInfo p = FourR(1);
  p.cutNumber = 2;
  const Result a = Next(p);
  EXPECT_EQ(a.cut1, 17);
  EXPECT_EQ(a.cut2, 1037);
  const Result b = Next(FourR(2));  // single cut after double: the cut type changed
  EXPECT_EQ(worker_.m_cutTypeChanged, 1);
  EXPECT_EQ(b.cut1, 1037 + GetParam().gap);
  EXPECT_EQ(b.cut2, 1037 + GetParam().gap + 1020);
}

INSTANTIATE_TEST_SUITE_P(Gaps, IntervalTable,
                         ::testing::Values(IntervalCase{"Two", "ImgInterval=2.0", 35},
                                           IntervalCase{"FiveQuarter", "ImgInterval=5.25", 52},
                                           IntervalCase{"Exactly", "ImgInterval=3.5", 35},
                                           IntervalCase{"Missing", "", 35},
                                           IntervalCase{"Huge", "ImgInterval=1e300", 35}),
                         [](const ::testing::TestParamInfo<IntervalCase>& i) { return std::string(i.param.name); });

TEST_F(CutPositionTest, BorderedFirstPrintStartsAtTheRollOriginDespiteItsTopMargin) {
  CPrintInfo p = FourR(1);
  p.imageW = {30, 30, 30, 30};
  p.yohaku = {0, 0, 30, 30};  // a 3 mm blank margin at the top
  const Result a = Next(p);
  EXPECT_EQ(a.cut1, -30);
  EXPECT_EQ(a.cut2, 990);
  EXPECT_EQ(worker_.m_innerBand.buffOffsetTop, 0u);
  EXPECT_EQ(worker_.m_innerBand.prevYohaku, 0u);  // line 0, not before it
  EXPECT_EQ(a.lines, 4677u);                      // 990 mm/10 from line 0
  EXPECT_EQ(info_.previusBorder, 30u);
}

TEST_F(CutPositionTest, BorderedPrintsContinueOnThePreviousBottomMargin) {
  Interval("ImgInterval=4.0");
  CPrintInfo p = FourR(1);
  p.imageW = {30, 30, 30, 30};
  p.yohaku = {0, 0, 10, 15};
  Next(p);  // ends at 1020 - 10 = 1010, bottom margin 15
  // Still missing after the margins: 40 - 15 - 10 = 15.
  const Result b = Next(p);
  EXPECT_EQ(b.cut1, 1010 + 15);
  EXPECT_EQ(b.cut2, 1010 + 15 + 1020);
  // Margins that cover the gap: it starts at once and shares the cut.
  CPrintInfo q = p;
  q.yohaku = {0, 0, 30, 15};
  const Result c = Next(q);
  EXPECT_EQ(c.cut1, 2045 + 1020);
  EXPECT_EQ(c.cut2, 0);
}

TEST_F(CutPositionTest, BorderlessPrintAfterABorderedOneGetsTwoCutsWithTheGap) {
  CPrintInfo bordered = FourR(1);
  bordered.imageW = {30, 30, 30, 30};
  Next(bordered);
  const Result b = Next(FourR(2));
  EXPECT_EQ(worker_.m_cutTypeChanged, 1);
  EXPECT_EQ(b.cut1, 1020 + 35);
  EXPECT_EQ(b.cut2, 1020 + 35 + 1020);
  EXPECT_EQ(worker_.m_innerBand.kerareTop, 17);
  EXPECT_EQ(info_.prevBorderType, 0u);
  EXPECT_EQ(info_.prevCutType, 1u);
}

TEST_F(CutPositionTest, DoubleCutBorderlessPrintsLeaveAKerareBehindEach) {
  CPrintInfo p = FourR(1);
  p.cutNumber = 2;
  const Result a = Next(p);
  EXPECT_EQ(info_.prevEndImage, 17u + 17u + 1020u);
  const Result b = Next(p);
  EXPECT_EQ(b.cut1, 1037 + 35);
  EXPECT_EQ(b.cut2, 1037 + 35 + 1020);
  EXPECT_EQ(info_.prevEndImage, 1037u + 35u + 1020u + 17u);
  EXPECT_EQ(a.lines, 4980u);  // nearest(1054 x 1200 / 254)
}

TEST_F(CutPositionTest, FirstPrintWhoseTopMarginExceedsItsLengthIsRefused) {
  CPrintInfo p = FourR(1);
  p.imageW = {30, 30, 30, 30};
  p.yohaku = {0, 0, 1500, 0};  // ends 48 mm before the roll origin
  EXPECT_EQ(Read(p), 1u);
  EXPECT_EQ(info_.prevEndCut, 0u);
  EXPECT_EQ(worker_.m_jobPosition, 0u);
  EXPECT_EQ(Next(FourR(2)).cut1, 17);
}

}  // namespace
}  // namespace qx770::test
