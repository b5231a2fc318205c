// Print geometry: the band width of each roll, how an image is turned,
// scaled and placed, and the prints whose sizes cannot be worked out.
#include <cstring>

#include "CommonUtility.h"
#include "SdkImageSequenceWorker.h"
#include "log_capture.h"
#include "pipeline_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// A loaded roll and the band width expected for it. The roll is in tenths of a millimetre, while
// the two widths are pixels at 1200 per inch, before and after the raise to a multiple of 16.
struct RollCase {
  std::uint32_t roll, before, paperSize;
};

class RollTable : public GeometryTest, public ::testing::WithParamInterface<RollCase> {};

// The printable width is the roll plus 17 on both sides. For the 1520 roll, 1554 x 1200 / 254 =
// 7341.7 gives 7342, and the next multiple of 16 is 7344. The raised width sets the line length,
// at three bytes a pixel.
TEST_P(RollTable, BandWidthIsThePrintableWidthRaisedToSixteen) {
  info_.printPaper.paperWidth = GetParam().roll;
  ASSERT_EQ(Read(FourR()), 0u);
  EXPECT_EQ(band().paperSizeBoundaryAdjustBefore, GetParam().before);
  EXPECT_EQ(band().paperSize, GetParam().paperSize);
  EXPECT_EQ(band().printSize.x, GetParam().paperSize);
  EXPECT_EQ(band().bytePerLine, GetParam().paperSize * 3);
  EXPECT_EQ(band().kerareWidth, 80u);
}

INSTANTIATE_TEST_SUITE_P(Rolls, RollTable,
                         ::testing::Values(RollCase{1520, 7342, 7344}, RollCase{1020, 4980, 4992},
                                           RollCase{890, 4365, 4368}, RollCase{2100, 10082, 10096}));

TEST_F(GeometryTest, KerareInPixelsIsRoundedOnceForOneAndOnceForBothSides) {
  EXPECT_EQ(SdkImageSequenceWorker::convToPixel(17, 1200), 80);
  EXPECT_EQ(SdkImageSequenceWorker::convToPixel(34, 1200), 161);
  EXPECT_EQ(SdkImageSequenceWorker::convToPixel(-30, 1200), -142);
  EXPECT_EQ(SdkImageSequenceWorker::convToMM(7344, 1200), 1554);
  EXPECT_EQ(SdkImageSequenceWorker::convToMM(-7344, 1200), -1554);
  EXPECT_EQ(SdkImageSequenceWorker::convToMMU(4896, 1200), 1036);
}

// The 1800 x 1200 image has to cover 7342 x 4980 pixels. That needs 4.0789 across and 4.15 along
// the feed, and only the larger ratio leaves no uncovered edge.
TEST_F(GeometryTest, NoFitBorderlessImageFillsTheSheetAndIsCentred) {
  // The capture has to exist before Read, because the ratio it looks for is overwritten by the
  // larger one and afterwards shows only in the log.
  LogCapture log(*root_);
  ASSERT_EQ(Read(FourR()), 0u);
  const InnerBand& b = band();
  EXPECT_EQ(b.fuchiAri, 0u);
  EXPECT_DOUBLE_EQ(b.dpiRatio, 4.0);
  // The horizontal ratio was the smaller one; the larger is applied to both.
  EXPECT_TRUE(log.Contains("m_innerBand.ratioX=4.078889")) << log.Text();
  EXPECT_NEAR(b.magRaito, 4.15, 1e-12);
  EXPECT_DOUBLE_EQ(b.ratioX, b.magRaito);
  EXPECT_DOUBLE_EQ(b.ratioY, b.magRaito);
  EXPECT_EQ(worker_.m_Ykerare, 80u);
  EXPECT_EQ(b.convImageSize.x, 7470u);
  EXPECT_EQ(b.convImageSize.y, 4980u);
  // A byte offset, not a pixel count: (7342 - 7470) / 2 = -64 pixels, times 3. It is centred on
  // the width before the raise to 16; using 7344 would give -189.
  EXPECT_EQ(b.buffOffsetLeft, -192);
  EXPECT_EQ(b.buffOffsetTop, 0u);
  EXPECT_EQ(b.buffSkipTop, 0u);
  // The two line lengths differ: the band holds 7344 x 3 bytes, the scaled image 7470 x 3. The
  // image is the wider one here, so they cannot be interchanged.
  EXPECT_EQ(b.bytePerLine, 22032u);
  EXPECT_EQ(b.byteImagePerLine, 22410u);
  EXPECT_EQ(b.cut.printSize.x, 1520u);
  EXPECT_EQ(b.cut.printSize.y, 1020u);
  EXPECT_EQ(b.cutPos1, 17);
  EXPECT_EQ(b.cutPos2, 1037);
  EXPECT_EQ(b.printSize.y, 4899u);
  EXPECT_EQ(b.buffOffsetBtm, 0u);
  EXPECT_EQ(b.printNumPrint, 1u);
  EXPECT_EQ(worker_.m_TopHosei, 0u);
}

// With 1300 lines the feed needs only 4980 / 1300 = 3.8308, so the 4.0789 of the width wins.
TEST_F(GeometryTest, WiderImageIsCentredBySkippingHalfItsSurplusLines) {
  CPrintInfo p = FourR();
  p.imageFeedPixel = 1300;  // the width now decides the magnification
  ASSERT_EQ(Read(p), 0u);
  const InnerBand& b = band();
  EXPECT_NEAR(b.magRaito, 7342.0 / 1800, 1e-12);
  // The fraction is dropped, not rounded: 1300 x 7342 / 1800 = 5302.6 gives 5302.
  EXPECT_EQ(b.convImageSize.y, 5302u);
  EXPECT_EQ(b.buffSkipTop, 161u);  // half of 5302 - 4980
  EXPECT_EQ(b.buffOffsetTop, 0u);
  EXPECT_EQ(worker_.m_Ykerare, 85u);  // 80 + nearest(80 x 0.25 x (4.0789 - 3.8308))
}

struct SurplusCase {
  std::uint32_t imageLines;
  std::uint32_t skip, top;
};

class SurplusTable : public GeometryTest, public ::testing::WithParamInterface<SurplusCase> {};

// Half the difference to 4980 lines is taken in whole lines. A surplus of 1 halves to 0, a surplus
// of 2 skips 1, and an image 10 lines short is moved down by 5.
TEST_P(SurplusTable, OneLineTooManyGivesNoOffsetTwoAreSkipped) {
  // Same size (no resolution conversion) on a 4980-line print.
  CPrintInfo p = FourR();
  p.resoConvMethod = 3;
  p.dpi = 1200;
  p.imageWidthPixel = 7000;
  p.imageFeedPixel = GetParam().imageLines;
  ASSERT_EQ(Read(p), 0u);
  EXPECT_DOUBLE_EQ(band().dpiRatio, 1.0);
  EXPECT_EQ(band().convImageSize.x, 7000u);
  EXPECT_EQ(band().convImageSize.y, GetParam().imageLines);
  EXPECT_EQ(band().buffSkipTop, GetParam().skip);
  EXPECT_EQ(band().buffOffsetTop, GetParam().top);
  EXPECT_EQ(worker_.m_TopHosei, 0u);  // never for same-size prints
}

INSTANTIATE_TEST_SUITE_P(Lines, SurplusTable,
                         ::testing::Values(SurplusCase{4981, 0, 0}, SurplusCase{4982, 1, 0}, SurplusCase{4970, 0, 5}));

// The image stays 1800 x 1200 although its dpi would otherwise ask for a ratio of 4.0, as in the
// other prints of this size.
TEST_F(GeometryTest, NoResolutionConversionKeepsThePixelSizeWhateverTheDpi) {
  CPrintInfo p = FourR();
  p.resoConvMethod = 3;
  ASSERT_EQ(Read(p), 0u);
  EXPECT_DOUBLE_EQ(band().dpiRatio, 1.0);
  EXPECT_DOUBLE_EQ(band().magRaito, 1.0);
  EXPECT_EQ(band().convImageSize.x, 1800u);
  EXPECT_EQ(band().convImageSize.y, 1200u);
  EXPECT_EQ(worker_.m_Ykerare, 80u);
}

TEST_F(GeometryTest, ForcePrintWithoutBorderIsNeitherEnlargedNorCentred) {
  CPrintInfo p = FourR();
  p.forcePrint = 1;
  p.sheetWidth = 1020;  // narrower than the loaded roll: trimmed at the side
  ASSERT_EQ(Read(p), 0u);
  // Only the resolution ratio is left, so the image is 7200 x 4800 and may be smaller than the
  // area to cover; the 4.15 of the normal borderless print is not applied.
  EXPECT_DOUBLE_EQ(band().magRaito, 4.0);
  EXPECT_EQ(band().convImageSize.x, 7200u);
  EXPECT_EQ(band().convImageSize.y, 4800u);
  EXPECT_EQ(band().buffOffsetLeft, 0);
  EXPECT_EQ(band().buffOffsetTop, 0u);
  EXPECT_EQ(worker_.m_uchisuteForDriver, 80u);
}

TEST_F(GeometryTest, QuarterTurnTurnsSizesAndMargins) {
  CPrintInfo p = FourR();
  p.imageAngle = 2;
  p.imageWidthPixel = 1200;
  p.imageFeedPixel = 1800;
  p.sheetWidthPixel = 1200;
  p.sheetFeedPixel = 1800;
  p.sheetWidth = 1020;
  p.sheetFeed = 1520;
  // Four different values per margin set, so that any two sides exchanged by mistake show up in
  // the checks below.
  p.imageW = {1, 2, 3, 4};  // left, right, top, bottom
  p.yohaku = {10, 20, 30, 40};
  ASSERT_EQ(Read(p), 0u);
  const InnerBand& b = band();
  EXPECT_EQ(b.angle, 90u);
  EXPECT_EQ(b.fuchiAri, 1u);
  // The left border becomes the top, the bottom becomes the left.
  EXPECT_EQ(b.imageW.top, 1u);
  EXPECT_EQ(b.imageW.left, 4u);
  EXPECT_EQ(b.imageW.right, 3u);
  EXPECT_EQ(b.imageW.bottom, 2u);
  EXPECT_EQ(b.cut.yohaku.top, 10u);
  EXPECT_EQ(b.cut.yohaku.left, 40u);
  EXPECT_EQ(b.cut.yohaku.right, 30u);
  EXPECT_EQ(b.cut.yohaku.bottom, 20u);
  EXPECT_EQ(b.imageWide, 1800u);
  EXPECT_EQ(b.imageLength, 1200u);
  EXPECT_EQ(b.sheetWide, 1800u);
  // The sheet turns with the image: its feed of 1520 becomes the width across the roll, and its
  // width of 1020 the length that is cut.
  EXPECT_EQ(b.cut.printSize.x, 1520u);
  EXPECT_EQ(b.cut.printSize.y, 1020u);
}

TEST_F(GeometryTest, BorderedNoFitPrintKeepsItsResolutionAndPlacesTheBorder) {
  CPrintInfo p = FourR();
  p.imageW = {30, 30, 60, 60};
  ASSERT_EQ(Read(p), 0u);
  const InnerBand& b = band();
  EXPECT_EQ(b.fuchiAri, 1u);
  EXPECT_DOUBLE_EQ(b.magRaito, 4.0);
  // The border of 30 is scaled by the ratio 4.0 to 120 pixels, the 80 of the kerare is added, and
  // the sum is turned into bytes.
  EXPECT_EQ(b.buffOffsetLeft, 3 * (120 + 80));
  EXPECT_EQ(b.buffOffsetRight, 3u * (120 + 80));
  EXPECT_EQ(b.buffOffsetTop, 0u);  // the first print of a job starts at its top
  EXPECT_EQ(b.buffSkipTop, 0u);
}

// Here the raised width of 7344 is the target, not 7342, so the ratio is 4.08 and the image fills
// each band line exactly, with no side offset.
TEST_F(GeometryTest, AutoFitBorderlessImageTakesTheBandWidth) {
  CPrintInfo p = FourR();
  p.autoPaperFit = 1;
  ASSERT_EQ(Read(p), 0u);
  const InnerBand& b = band();
  EXPECT_EQ(b.convImageSize.x, 7344u);
  EXPECT_EQ(b.convImageSize.y, 4896u);
  EXPECT_NEAR(b.magRaito, 7344.0 / 1800, 1e-12);
  EXPECT_EQ(b.buffOffsetLeft, 0);
  EXPECT_EQ(worker_.m_Ykerare, 80u);
  // The sheet follows from the image.
  EXPECT_EQ(b.cut.printSize.x, 1554u);
  EXPECT_EQ(b.cut.printSize.y, 1036u - 34u);
}

TEST_F(GeometryTest, BorderlessDriverPrintExpandsLikeTheNoFitMode) {
  CPrintInfo p = FourR();
  p.driverPrint = 1;
  p.fullBleedMode = 1;
  ASSERT_EQ(Read(p), 0u);
  EXPECT_NEAR(band().magRaito, 4.15, 1e-12);
  EXPECT_EQ(band().convImageSize.x, 7470u);
  EXPECT_EQ(band().buffOffsetLeft, -192);
  EXPECT_EQ(worker_.m_Ykerare, 80u);
}

TEST_F(GeometryTest, BorderedDriverPrintKeepsItsResolution) {
  CPrintInfo p = FourR();
  p.driverPrint = 1;
  p.border = 2;
  ASSERT_EQ(Read(p), 0u);
  EXPECT_EQ(band().fuchiAri, 1u);
  EXPECT_EQ(band().convImageSize.x, 7200u);
  // No image border is added in this case: 240 is the 80 pixels of the kerare times three bytes.
  EXPECT_EQ(band().buffOffsetLeft, 240);
  EXPECT_EQ(band().buffOffsetRight, 240u);
  EXPECT_EQ(worker_.m_Ykerare, 80u);
}

// Twice the usual 4980 image lines.
TEST_F(GeometryTest, BandingControlDoublesTheLinesAlongTheFeed) {
  info_.bandingControlHQ = 1;
  CPrintInfo p = FourR();
  p.imageQuality = 2;
  ASSERT_EQ(Read(p), 0u);
  EXPECT_EQ(band().convImageSize.y, 9960u);
  EXPECT_EQ(band().printSize.y, 9798u);  // 1037 mm/10 at 2400 lines per inch
}

TEST_F(GeometryTest, SheetWidthThatIsNoRollWidthIsLoggedAndUsed) {
  LogCapture log(*root_);
  CPrintInfo p = FourR();
  p.sheetWidth = 1500;
  ASSERT_EQ(Read(p), 0u);
  EXPECT_EQ(band().cut.printSize.x, 1500u);
  EXPECT_TRUE(log.Contains("-01-  Illegal paper size. paperWidth= 1500"));
}

// The measured width counts for both the band and the cut sheet, so 1510 replaces 1520 in each.
TEST_F(GeometryTest, ActualRollWidthReplacesTheNominalOne) {
  info_.rollActualSize[3] = 1510;
  ASSERT_EQ(Read(FourR()), 0u);
  EXPECT_EQ(band().paperSizeBoundaryAdjustBefore, 7294u);  // (1510 + 34) x 1200 / 254
  EXPECT_EQ(band().cut.printSize.x, 1510u);
}

struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*change)(CPrintInfo&);
};

// GoogleTest picks this up by argument lookup and shows the case's name instead of the struct's
// raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTable : public GeometryTest, public ::testing::WithParamInterface<RefusalCase> {};

// The refused print comes second, so there is real job state to lose: a refusal that wrote even
// part of its result before giving up would show in the comparison.
TEST_P(RefusalTable, PrintIsRefusedAndNothingChanges) {
  // A first print of the job, then the refused one.
  ASSERT_EQ(Read(FourR(1)), 0u);
  const InnerBand before = band();
  const std::uint32_t endCut = info_.prevEndCut, endImage = info_.prevEndImage, position = worker_.m_jobPosition;
  CPrintInfo p = FourR(2);
  GetParam().change(p);
  LogCapture log(*root_);
  EXPECT_EQ(Read(p), 1u);
  EXPECT_TRUE(log.Contains("print refused"));
  EXPECT_EQ(std::memcmp(&band(), &before, sizeof before), 0);
  EXPECT_EQ(info_.prevEndCut, endCut);
  EXPECT_EQ(info_.prevEndImage, endImage);
  EXPECT_EQ(worker_.m_jobPosition, position);
  // The job goes on with the next print.
  EXPECT_EQ(Read(FourR(3)), 0u);
  // The third print continues from the first one's end cut at 1037 and shares it, so its own cut
  // is at 2057. The refused print takes no room on the roll.
  EXPECT_EQ(band().cutPos1, 1037 + 1020);
}

// Dpi0SameSize is refused although a same-size print takes its ratio as 1.0 whatever the dpi. The
// large values cover image, border and sheet separately, since each is scaled on its own;
// LongSheet is a length that still fits its 32-bit field.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTable,
    ::testing::Values(RefusalCase{"Dpi0", [](CPrintInfo& p) { p.dpi = 0; }},
                      RefusalCase{"Dpi0SameSize", [](CPrintInfo& p) { p.dpi = 0, p.resoConvMethod = 3; }},
                      RefusalCase{"ImageWidth0", [](CPrintInfo& p) { p.imageWidthPixel = 0; }},
                      RefusalCase{"ImageHeight0", [](CPrintInfo& p) { p.imageFeedPixel = 0; }},
                      RefusalCase{"SheetWidth0", [](CPrintInfo& p) { p.sheetWidth = 0; }},
                      RefusalCase{"SheetLength0", [](CPrintInfo& p) { p.sheetFeed = 0; }},
                      // 4 billion pixels scaled by 1200: beyond 32 bits.
                      RefusalCase{"HugeImage", [](CPrintInfo& p) { p.imageWidthPixel = 0xFFFFFFFFu, p.dpi = 1, p.resoConvMethod = 1; }},
                      RefusalCase{"WideSameSizeImage",
                                  [](CPrintInfo& p) { p.imageWidthPixel = 0x80000000u, p.resoConvMethod = 3; }},
                      RefusalCase{"HugeBorder", [](CPrintInfo& p) { p.imageW.left = 0xFFFFFFF0u, p.dpi = 1; }},
                      RefusalCase{"HugeSheet", [](CPrintInfo& p) { p.sheetFeed = 0xFFFFFFFFu; }},
                      RefusalCase{"LongSheet", [](CPrintInfo& p) { p.sheetFeed = 200000000u; }}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qx770::test
