// The paper definition of a printer job: the PaperDefine.ini section of the
// loaded paper, the printer's small-sheet halftone type and the print's
// halftone override.
#include <cstring>

#include "CommonUtility.h"
#include "SdkImageSequenceWorker.h"
#include "log_capture.h"
#include "nsdk_store.h"
#include "pipeline_fixture.h"
#include "recording_job_api.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// These numbers must match the PaperType keys in kPaperDefine, because a section is chosen by
// comparing that key with the type of the loaded paper.
constexpr std::uint32_t kPaperGloss = 1;
constexpr std::uint32_t kPaperMatte = 2;

// Section 01 fills every key for gloss. Sections 02 and 03 both name matte with different values,
// so a test can tell which was picked: CMMType is 20 from the first and 30 from the second.
// Section 02 has no GammaType, while 03 has 9.
const char* kPaperDefine =
    "[Elements]\nKeyNum=3\n"
    "[01]\nPaperType=1\nCMMType=10\nCMMTypeNormal=11\nCMMTypeBandingCtrl=12\nHTTypeNormal=5\n"
    "HTTypeBandingCtrl=101\nGammaType=3\nsRGB=gloss srgb\nAdobe RGB=gloss adobe\nPhoto Color=gloss photo\n"
    "[02]\nPaperType=2\nCMMType=20\nCMMTypeNormal=21\nCMMTypeBandingCtrl=22\nHTTypeNormal=6\n"
    "HTTypeBandingCtrl=102\n"
    "[03]\nPaperType=2\nCMMType=30\nGammaType=9\n";

class PaperDefineTest : public PipelineTest {
 protected:
  void SetUp() override {
    // The base class creates root_, which the file writes below dereference, so it has to run
    // first.
    PipelineTest::SetUp();
    ASSERT_TRUE(nsdk::store::Create());
    info_.printerNo = 3;
    info_.commonUtility = &ini_;
    info_.jobImageProcAPI = &api_;
    worker_.Initialize(&info_);  // fetches the wave-form table through the door
    // Initialize makes job API calls of its own. Clearing them here lets a test take any recorded
    // call as coming from loadPaperDefine.
    ClearJobApiCalls();
    root_->WriteInstallFile("PaperDefine.ini", kPaperDefine);
    // The small-sheet halftone type comes from this file, not from PaperDefine.ini, and the
    // section name carries the printer number 3 set above.
    WriteIni("[SDKIMAGE03]\nHTTypeNormalSmall=7\n[SDKIMG]\nImgInterval=4.0\n");
    SetPaper(kPaperGloss, 1520);
  }
  void TearDown() override {
    nsdk::store::Remove();
    PipelineTest::TearDown();
  }
  // Widths are in tenths of a millimetre, so 1520 is the 152 mm roll. The record is written
  // through store_ while the worker holds ini_; the two meet in the shared store, so this works
  // only between Create and Remove.
  void SetPaper(std::uint32_t type, std::uint32_t width) {
    VQSSTR_PaperInfo paper{0, type, width, 0, 500, 10000};
    ASSERT_TRUE(store_.SetPaperInfo(3, &paper));
  }

  CommonUtility store_;
  CommonUtility ini_;
  SdkJobImageProcAPI api_{3, nullptr};
  // info_ holds pointers to ini_ and api_, and the worker is given info_. Declaring worker_ last
  // means it is destroyed before the objects it was handed.
  ImageProcessInfo info_;
  SdkImageSequenceWorker worker_;
};

// roll is the width of the loaded paper and the sheet sizes belong to the print, all in tenths of
// a millimetre; htSizeMode is the expected result.
struct SmallCase {
  const char* name;
  std::uint32_t roll, imageAngle, sheetFeed, sheetWidth, imageQuality;
  std::uint32_t htSizeMode;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

class SmallSheetTable : public PaperDefineTest, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(SmallSheetTable, HalftoneSizeModeFollowsTheSheetAlongThePaper) {
  const SmallCase& c = GetParam();
  SetPaper(kPaperGloss, c.roll);
  CPrintInfo p = FourR();
  p.imageAngle = c.imageAngle;
  p.sheetFeed = c.sheetFeed;
  p.sheetWidth = c.sheetWidth;
  p.imageQuality = c.imageQuality;
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  EXPECT_EQ(worker_.m_paperDefine.htSizeMode, c.htSizeMode);
}

// With imageQuality 1, a 1520 x 1020 sheet gives mode 0 whichever side lies across the roll, and
// one tenth of a millimetre more gives 1. In the last turned case sheetFeed is 1020 but sheetWidth
// is 1021; the width counts at angle 4, so the mode is 1. With imageQuality 2 the mode is 2 at
// both sizes.
INSTANTIATE_TEST_SUITE_P(
    Sheets, SmallSheetTable,
    ::testing::Values(SmallCase{"Roll1520Length1020", 1520, 1, 1020, 1520, 1, 0},
                      SmallCase{"Roll1020Length1520", 1020, 1, 1520, 1020, 1, 0},
                      SmallCase{"Roll1520Length1021", 1520, 1, 1021, 1520, 1, 1},
                      SmallCase{"Roll2100Length1020", 2100, 1, 1020, 2100, 1, 1},
                      // A quarter turn puts the sheet's width along the paper.
                      SmallCase{"TurnedRoll1520Width1020", 1520, 2, 1520, 1020, 1, 0},
                      SmallCase{"TurnedRoll1520Width1021", 1520, 4, 1020, 1021, 1, 1},
                      SmallCase{"Quality2", 1520, 1, 1020, 1520, 2, 2},
                      SmallCase{"Quality2Large", 2100, 1, 3000, 2100, 2, 2}),
    [](const ::testing::TestParamInfo<SmallCase>& i) { return std::string(i.param.name); });

TEST_F(PaperDefineTest, MatchingSectionFillsTheDefinition) {
  CPrintInfo p = FourR();
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  const PaperDefineParam& d = worker_.m_paperDefine;
  EXPECT_EQ(d.paperType, kPaperGloss);
  EXPECT_EQ(d.cmmType, 10u);
  EXPECT_EQ(d.cmmTypeNormal, 11u);
  EXPECT_EQ(d.cmmTypeBandingCtrl, 12u);
  EXPECT_EQ(d.htTypeNormal, 5u);
  EXPECT_EQ(d.htTypeBandingCtrl, 101u);
  // This 7 is the one value here read from QX770.INI; the print leaves uiHtMode at 0, so no
  // override replaces it or the 5 above.
  EXPECT_EQ(d.htTypeNormalSmall, 7u);
  EXPECT_EQ(d.gammaType, 3u);
  EXPECT_STREQ(d.gammaNameSRGB, "gloss srgb");
  EXPECT_STREQ(d.gammaNameAdobeRGB, "gloss adobe");
  EXPECT_STREQ(d.gammaNamePhotoColor, "gloss photo");
  EXPECT_TRUE(JobApiCalls().empty());
  // QX770.INI is left loaded for the cut positions.
  EXPECT_DOUBLE_EQ(ini_.GetDoubleIniFileValue("SDKIMG", "ImgInterval"), 4.0);
}

TEST_F(PaperDefineTest, FirstOfTwoSectionsWithTheSamePaperIsUsedAndAMissingGammaTypeReadsZero) {
  SetPaper(kPaperMatte, 1520);
  CPrintInfo p = FourR();
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  EXPECT_EQ(worker_.m_paperDefine.cmmType, 20u);
  // A section that was found but lacks the key gives 0, unlike the default of 1 that stays when no
  // section matches.
  EXPECT_EQ(worker_.m_paperDefine.gammaType, 0u);
  EXPECT_STREQ(worker_.m_paperDefine.gammaNameSRGB, "");
}

TEST_F(PaperDefineTest, NoSectionForThePaperKeepsTheDefaultsAndNoPaperInheritsAnothersType) {
  CPrintInfo p = FourR();
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  // Proves that the first load left gloss values in the record, so the zeros checked after the
  // second load show a reset and not a record that was never filled.
  ASSERT_EQ(worker_.m_paperDefine.htTypeBandingCtrl, 101u);
  SetPaper(42, 1520);
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  const PaperDefineParam& d = worker_.m_paperDefine;
  // The type is taken from the loaded paper itself, so it is set even though no section names 42.
  EXPECT_EQ(d.paperType, 42u);
  EXPECT_EQ(d.cmmType, 0u);
  EXPECT_EQ(d.cmmTypeNormal, 0u);
  EXPECT_EQ(d.cmmTypeBandingCtrl, 0u);
  EXPECT_EQ(d.htTypeNormal, 0u);
  EXPECT_EQ(d.htTypeBandingCtrl, 0u);
  EXPECT_EQ(d.htSizeMode, 0u);
  EXPECT_EQ(d.gammaType, 1u);
  // The small type does not depend on a matching paper section, so it is still read from
  // QX770.INI.
  EXPECT_EQ(d.htTypeNormalSmall, 7u);
  EXPECT_STREQ(d.gammaNameSRGB, "");
  EXPECT_TRUE(JobApiCalls().empty());
}

// elements is the line placed under [Elements], empty for a missing KeyNum; a cmmType of 0 means
// that no section was found.
struct KeyNumCase {
  const char* name;
  const char* elements;
  std::uint32_t cmmType;
};

void PrintTo(const KeyNumCase& c, std::ostream* os) { *os << c.name; }

class KeyNumTable : public PaperDefineTest, public ::testing::WithParamInterface<KeyNumCase> {};

TEST_P(KeyNumTable, OnlyTheCountedSectionsWithTwoDigitNamesAreSearched) {
  const KeyNumCase& c = GetParam();
  std::string text = std::string("[Elements]\n") + c.elements + "\n";
  // Section "1" without the leading zero is never read; "12" is the twelfth.
  text += "[1]\nPaperType=1\nCMMType=1\n[12]\nPaperType=1\nCMMType=12\n";
  // Replaces the file from SetUp, whose section 01 would otherwise match gloss and give 10.
  root_->WriteInstallFile("PaperDefine.ini", text);
  CPrintInfo p = FourR();
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  EXPECT_EQ(worker_.m_paperDefine.cmmType, c.cmmType);
}

// With a count of 12 the search reaches [12] and gives 12. With 11 it ends one section earlier and
// gives 0; a result of 1 would mean that [1] had been read.
INSTANTIATE_TEST_SUITE_P(Counts, KeyNumTable,
                         ::testing::Values(KeyNumCase{"Twelve", "KeyNum=12", 12},
                                           KeyNumCase{"Eleven", "KeyNum=11", 0},
                                           KeyNumCase{"Missing", "", 0}, KeyNumCase{"Zero", "KeyNum=0", 0},
                                           // A broken count is cut at 9999 sections, not searched for ever.
                                           KeyNumCase{"Huge", "KeyNum=2147483647", 12}),
                         [](const ::testing::TestParamInfo<KeyNumCase>& i) { return std::string(i.param.name); });

struct OverrideCase {
  const char* name;
  std::uint32_t uiHtMode;
  std::uint32_t normal, small;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class HtOverrideTable : public PaperDefineTest, public ::testing::WithParamInterface<OverrideCase> {};

// Modes 1 and 2 put 0 and 2 in both normal types, replacing the 5 and 7 from the files. Modes 0
// and 3 leave them alone, and the banding type stays 101 throughout.
TEST_P(HtOverrideTable, HalftoneModeOverridesBothNormalTypes) {
  const OverrideCase& c = GetParam();
  CPrintInfo p = FourR();
  p.uiHtMode = c.uiHtMode;
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  EXPECT_EQ(worker_.m_paperDefine.htTypeNormal, c.normal);
  EXPECT_EQ(worker_.m_paperDefine.htTypeNormalSmall, c.small);
  EXPECT_EQ(worker_.m_paperDefine.htTypeBandingCtrl, 101u);
}

INSTANTIATE_TEST_SUITE_P(Modes, HtOverrideTable,
                         ::testing::Values(OverrideCase{"AsDefined", 0, 5, 7}, OverrideCase{"ForceZero", 1, 0, 0},
                                           OverrideCase{"ForceTwo", 2, 2, 2}, OverrideCase{"Other", 3, 5, 7}),
                         [](const ::testing::TestParamInfo<OverrideCase>& i) { return std::string(i.param.name); });

// A name needs room for its terminator, so 255 characters fill 256 bytes and 256 no longer fit.
// The long name ends up empty, not cut short, and the load still succeeds with only a log message.
TEST_F(PaperDefineTest, NameTextOf255CharactersIsKeptAndOf256IsNot) {
  const std::string t255(255, 'a');
  const std::string t256(256, 'b');
  root_->WriteInstallFile("PaperDefine.ini", "[Elements]\nKeyNum=1\n[01]\nPaperType=1\nsRGB=" + t255 +
                                                 "\nAdobe RGB=" + t256 + "\n");
  LogCapture log(*root_);
  CPrintInfo p = FourR();
  ASSERT_EQ(worker_.loadPaperDefine(&p), 0u);
  EXPECT_EQ(std::string(worker_.m_paperDefine.gammaNameSRGB), t255);
  EXPECT_STREQ(worker_.m_paperDefine.gammaNameAdobeRGB, "");
  EXPECT_TRUE(log.Contains("strcpy_s error!! err = "));
}

// A false flag takes that source away before the load under test.
struct FailureCase {
  const char* name;
  bool store, paperDefine, settings;
  const char* message;
  std::uint32_t paperType;  // what the record keeps
  std::uint32_t small;      // htTypeNormalSmall left
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PaperFailureTable : public PaperDefineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PaperFailureTable, FailureIsReportedForThePrint) {
  const FailureCase& c = GetParam();
  // A first load sets the paper type the record keeps.
  SetPaper(kPaperMatte, 1520);
  CPrintInfo first = FourR(1);
  ASSERT_EQ(worker_.loadPaperDefine(&first), 0u);
  // Changing the paper after the first load makes paperType show how far the failing load got:
  // matte remains if the status record could not be read, gloss appears if it could.
  SetPaper(kPaperGloss, 1520);
  ClearJobApiCalls();
  // The store can go only now, since SetPaper above needs it.
  if (!c.store) nsdk::store::Remove();
  if (!c.paperDefine) std::remove(nsdk::names::InstallFile("PaperDefine.ini").c_str());
  if (!c.settings) std::remove(nsdk::names::InstallFile("QX770.INI").c_str());
  LogCapture log(*root_);
  // The ID differs from the first print's 1, so the notification must carry the print that failed.
  CPrintInfo p = FourR(77);
  EXPECT_EQ(worker_.loadPaperDefine(&p), 1u);
  EXPECT_TRUE(log.Contains(c.message)) << c.message;
  const auto calls = JobApiCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "ErrorNotify");
  EXPECT_TRUE(calls[0].withPrint);
  EXPECT_EQ(calls[0].printID, 77u);
  EXPECT_EQ(calls[0].value, 0x5023000Au);
  EXPECT_EQ(worker_.m_paperDefine.paperType, c.paperType);
  // The first load left 7 here, so 2 shows that a failing load resets the field, even when
  // paperType keeps its earlier value.
  EXPECT_EQ(worker_.m_paperDefine.htTypeNormalSmall, c.small);
  // The summary line is logged on failure as well.
  EXPECT_TRUE(log.Contains("[3] Load PaperDefine cmm:"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PaperFailureTable,
    ::testing::Values(FailureCase{"NoStatusRecord", false, true, true, "[3] Common Area Read Fail.", kPaperMatte, 2},
                      FailureCase{"NoPaperDefine", true, false, true, "[3] Ini Fail read Fail", kPaperGloss, 2},
                      FailureCase{"NoSettings", true, true, false, "[3] QX770.ini Ini Fail read Fail", kPaperGloss,
                                  2}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qx770::test
