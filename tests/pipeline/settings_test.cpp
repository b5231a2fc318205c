// The pipeline's settings: what the manager reads from QX770.INI when it is
// initialised, and the band semaphore it creates.
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include "CommonUtility.h"
#include "SdkImageProcManager.h"
#include "SdkImageSequenceWorker.h"
#include "nsdk_store.h"
#include "log_capture.h"
#include "pipeline_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

struct SettingCase {
  const char* name;
  const char* ini;  // the lines of QX770.INI
  // Returns a double so that integer, floating and semaphore values fit one table.
  std::function<double(const SdkImageProcManager&)> field;
  double expected;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture, so each case gets that fixture's setup and its own
// settings file.
class SettingsTable : public PipelineTest, public ::testing::WithParamInterface<SettingCase> {};

// The key is multiplied by 100 and accepted from 1 to 300, so 300 gives 30000. Zero, negative,
// larger and missing values give 5000.
double JobWait(const SdkImageProcManager& m) { return m.jobWaitTime; }
double ScanCnt(const SdkImageProcManager& m) { return m.cancelWaitScanCnt; }
// Ignores the manager and reads the semaphore of printer 1, the number the test initialises with.
// That checks the count that was really created, where a setting of 0 becomes 10.
double SemCount(const SdkImageProcManager&) { return BandSemCount(1); }
// A width is accepted from 20 below its default up to the default itself, both included: for
// Roll89 that is 870 to 890. Anything else gives the default, and a missing key counts as 0.
double Roll(const SdkImageProcManager& m, int i) { return m.rollActualSize[i]; }
// Holds ten times the key with further decimals cut off, so 2.05 becomes 20. A result of 0 or of
// 21 is out of range and gives 17, as does a missing key.
double Kerare(const SdkImageProcManager& m) { return m.kerare; }
// A value above 1.0 is replaced by 0.4, and one above the KERARE value is lowered to it: 0.8 with
// a KERARE of 0.5 gives 0.5. The comparison uses KERARE after its own range check, so a refused
// 2.1 does not get in the way of 1.0.
double Dump(const SdkImageProcManager& m) { return m.dump; }

TEST_P(SettingsTable, ReadsTheKeyByItsRule) {
  const SettingCase& c = GetParam();
  // The file must be written first, because Initialize reads it once while it sets the fields.
  WriteIni(c.ini);
  SdkImageProcManager m;
  ASSERT_EQ(m.Initialize(1, nullptr, 0, 0), 0u);
  // The tolerance is there for the decimal fractions of the dump cases; whole numbers compare as
  // if exact.
  EXPECT_NEAR(c.field(m), c.expected, 1e-9);
}

// Narrow fields keep their low bits: 300 in eight bits is 300 - 256 = 44, and 65538 in sixteen is
// 2. The banding row packs two flags into one number, 1 + 10 * 1 = 11, so a flag that was not read
// would give 1 or 10.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsTable,
    ::testing::Values(
        SettingCase{"JobWait50", "[SDKIMG]\nJobWaitTime=50\n", JobWait, 5000},
        SettingCase{"JobWait300", "[SDKIMG]\nJobWaitTime=300\n", JobWait, 30000},
        SettingCase{"JobWait1", "[SDKIMG]\nJobWaitTime=1\n", JobWait, 100},
        SettingCase{"JobWait301", "[SDKIMG]\nJobWaitTime=301\n", JobWait, 5000},
        SettingCase{"JobWait0", "[SDKIMG]\nJobWaitTime=0\n", JobWait, 5000},
        SettingCase{"JobWaitNegative", "[SDKIMG]\nJobWaitTime=-5\n", JobWait, 5000},
        // The product wraps to 4 in 32 bits; it is checked before narrowing.
        SettingCase{"JobWaitWrapping", "[SDKIMG]\nJobWaitTime=42949673\n", JobWait, 5000},
        SettingCase{"JobWaitMissing", "[SDKIMG]\n", JobWait, 5000},
        SettingCase{"ScanCnt0", "[SDKIMG]\nCancelWaitScanCnt=0\n", ScanCnt, 2},
        SettingCase{"ScanCnt3", "[SDKIMG]\nCancelWaitScanCnt=3\n", ScanCnt, 3},
        SettingCase{"SemCnt0", "[SDKIMG]\nSendSemCnt=0\n", SemCount, 10},
        SettingCase{"SemCnt4", "[SDKIMG]\nSendSemCnt=4\n", SemCount, 4},
        SettingCase{"Roll89In", "[SDKIMG]\nRoll89=880\n", [](auto& m) { return Roll(m, 0); }, 880},
        SettingCase{"Roll89Low", "[SDKIMG]\nRoll89=870\n", [](auto& m) { return Roll(m, 0); }, 870},
        SettingCase{"Roll89Above", "[SDKIMG]\nRoll89=891\n", [](auto& m) { return Roll(m, 0); }, 890},
        SettingCase{"Roll89Below", "[SDKIMG]\nRoll89=869\n", [](auto& m) { return Roll(m, 0); }, 890},
        SettingCase{"Roll152Negative", "[SDKIMG]\nRoll152=-1\n", [](auto& m) { return Roll(m, 3); }, 1520},
        SettingCase{"Roll203Missing", "[SDKIMG]\n", [](auto& m) { return Roll(m, 4); }, 2030},
        SettingCase{"Roll210", "[SDKIMG]\nRoll210=2080\n", [](auto& m) { return Roll(m, 5); }, 2080},
        SettingCase{"Kerare15", "[SDKIF]\nKERARE=1.5\n", Kerare, 15},
        SettingCase{"Kerare205", "[SDKIF]\nKERARE=2.05\n", Kerare, 20},
        SettingCase{"Kerare21", "[SDKIF]\nKERARE=2.1\n", Kerare, 17},
        SettingCase{"Kerare005", "[SDKIF]\nKERARE=0.05\n", Kerare, 17},
        SettingCase{"KerareMissing", "[SDKIF]\n", Kerare, 17},
        SettingCase{"KerareHuge", "[SDKIF]\nKERARE=1e300\n", Kerare, 17},
        SettingCase{"Dump03Kerare15", "[SDKMAIN]\nDUMP=0.3\n[SDKIF]\nKERARE=1.5\n", Dump, 0.3},
        SettingCase{"Dump08Kerare05", "[SDKMAIN]\nDUMP=0.8\n[SDKIF]\nKERARE=0.5\n", Dump, 0.5},
        SettingCase{"Dump12", "[SDKMAIN]\nDUMP=1.2\n", Dump, 0.4},
        SettingCase{"Dump1Kerare21", "[SDKMAIN]\nDUMP=1.0\n[SDKIF]\nKERARE=2.1\n", Dump, 1.0},
        SettingCase{"Dump19Kerare21", "[SDKMAIN]\nDUMP=1.9\n[SDKIF]\nKERARE=2.1\n", Dump, 0.4},
        SettingCase{"DumpMissing", "[SDKMAIN]\n", Dump, 0.0},
        // Ten times the value does not fit 32 bits: taken as missing.
        SettingCase{"DumpHugeNegative", "[SDKMAIN]\nDUMP=-3e9\n", Dump, 0.0},
        SettingCase{"YInkLow8Bits", "[SDKIMG]\nYInkR=300\n", [](auto& m) { return double(m.yInk.R); }, 44},
        SettingCase{"WhiteSkipB", "[SDKIMG]\nWhiteSkipB=255\n", [](auto& m) { return double(m.whiteSkip.B); }, 255},
        SettingCase{"YInkDumpG", "[SDKIMG]\nYINKDUMPFLG_G=1\n",
                    [](auto& m) { return double(m.yInkDumpFlag.G); }, 1},
        SettingCase{"Split4R", "[SDKOPTION]\nSplitOrderBy4R=2\n",
                    [](auto& m) { return double(m.splitOrderBy4R); }, 2},
        SettingCase{"BandingControl", "[SDKIMG]\nBandingControlHQ=1\nUseBandingControlLUTHQ=1\n",
                    [](auto& m) { return double(m.bandingControlHQ + 10 * m.useBandingControlLUTHQ); }, 11},
        SettingCase{"DebugFileLow16Bits", "[SDKIMAGE01]\nDEBUG_FILE=65538\n",
                    [](auto& m) { return double(m.debugFile); }, 2}),
    [](const ::testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.name); });

// The debug keys come from the section with the printer's two-digit number, while SendSemCnt comes
// from the shared section. The nines under printer 1 would show up if the wrong section were read.
TEST_F(PipelineTest, PrinterSevenReadsItsOwnSectionAndCreatesItsBandSemaphore) {
  WriteIni(
      "[SDKIMAGE01]\nDEBUG_FILE=9\nDEBUG_PRM_FILE=9\nDEBUG_GAMMA=9\n"
      "[SDKIMAGE07]\nDEBUG_FILE=2\nDEBUG_PRM_FILE=1\nDEBUG_GAMMA=3\n"
      "[SDKIMG]\nSendSemCnt=6\n");
  LogCapture log(*root_, nsdk::log::Severity::debug);
  SdkImageProcManager m;
  const mode_t old = umask(077);  // the semaphore is 0644 whatever the umask
  const std::uint32_t rc = m.Initialize(7, nullptr, 0, 0);
  // Restored before the result is asserted, since a failed ASSERT leaves the function and the
  // strict mask would stay with the whole process.
  umask(old);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(m.debugFile, 2);
  EXPECT_EQ(m.debugPrmFile, 1);
  EXPECT_EQ(m.debugGamma, 3);
  EXPECT_STREQ(m.semaphoreName, "BAND_SEMAPHORE07");
  // The system-wide name has a slash and the test root's prefix in front, which keep it apart from
  // other roots; the manager's own field holds the bare name.
  EXPECT_EQ(nsdk::names::BandSemaphoreName(7), "/" + root_->prefix() + "BAND_SEMAPHORE07");
  EXPECT_EQ(BandSemCount(7), 6);
  EXPECT_EQ(BandSemMode(7), 0644);
  // Reads -1 where no semaphore exists, so nothing was created for another printer.
  EXPECT_EQ(BandSemCount(1), -1);
  EXPECT_EQ(m.bandInfoQueue.name(), "BandInfo_7");
  EXPECT_EQ(m.bandTempQueue.name(), "BandTemp_7");
  EXPECT_EQ(m.bandForwardQueue.name(), "BandForward_7");
  EXPECT_STREQ(m.installFolder, nsdk::names::InstallDir().c_str());
  EXPECT_TRUE(log.Contains("create nameed_semaphore=BAND_SEMAPHORE07"));
}

TEST_F(PipelineTest, OutOfRangeRollWidthIsLoggedAndReplaced) {
  WriteIni("[SDKIMG]\nRoll89=891\n");
  LogCapture log(*root_);
  SdkImageProcManager m;
  ASSERT_EQ(m.Initialize(3, nullptr, 0, 0), 0u);
  // The lower limit is inclusive: with a default of 1020 the range starts at 1000, so 1000 is kept
  // and 999 is replaced.
  EXPECT_EQ(m.CheckRangeActualPaperSize(1000, 1020), 1000u);
  EXPECT_EQ(m.CheckRangeActualPaperSize(999, 1020), 1020u);
  EXPECT_TRUE(log.Contains("[3] ImageProc Out of range. rollSize = 891 defaultSize = 890"));
  EXPECT_TRUE(log.Contains("[3] ImageProc Out of range. rollSize = 999 defaultSize = 1020"));
  // Every missing roll key is out of range as 0.
  EXPECT_TRUE(log.Contains("[3] ImageProc Out of range. rollSize = 0 defaultSize = 2030"));
}

TEST_F(PipelineTest, LeftOverBandSemaphoreFailsTheSettingAndIsRemovedForTheNextStart) {
  WriteIni("[SDKIMG]\nSendSemCnt=3\n");
  sem_t* left = sem_open(nsdk::names::BandSemaphoreName(2).c_str(), O_CREAT, 0644, 1);
  ASSERT_NE(left, SEM_FAILED);
  // Closing releases this handle only. A named semaphore stays in the system until it is unlinked,
  // which is what makes it a leftover.
  sem_close(left);
  LogCapture log(*root_);
  {
    SdkImageProcManager m;
    // SetCommonSetting is called without Initialize, so the printer number and the settings reader
    // have to be supplied by hand.
    m.printerNo = 2;
    m.commonUtility = new CommonUtility();
    EXPECT_EQ(m.SetCommonSetting(), 1u);
    EXPECT_TRUE(log.Contains("[2] ImageProc Exception Error[5023000a:"));
    // A count of 3 would mean that the settings had replaced the semaphore; 1 is the count it was
    // made with above.
    EXPECT_EQ(BandSemCount(2), 1);  // the old one, untouched
  }
  // A failed start removes it, so the next start of the printer succeeds.
  left = sem_open(nsdk::names::BandSemaphoreName(2).c_str(), O_CREAT, 0644, 1);
  // Opened without O_EXCL, so a leftover is in place here whether or not the block above removed
  // it.
  sem_close(left);
  SdkImageProcManager first;
  // The first start fails on the leftover but unlinks it on the way out; the second finds the name
  // free and creates it with the 3 from the settings.
  EXPECT_EQ(first.Initialize(2, nullptr, 0, 0), 1u);
  EXPECT_TRUE(log.Contains("[2] Initial Fail End"));
  EXPECT_EQ(BandSemCount(2), -1);
  SdkImageProcManager second;
  EXPECT_EQ(second.Initialize(2, nullptr, 0, 0), 0u);
  EXPECT_EQ(BandSemCount(2), 3);
}

// No settings file is written here. The setting fails before the semaphore is made, so there is
// nothing to clean up, and Initialize passes the same failure on.
TEST_F(PipelineTest, MissingSettingsFileFailsTheSetting) {
  LogCapture log(*root_);
  SdkImageProcManager m;
  m.printerNo = 5;
  m.commonUtility = new CommonUtility();
  EXPECT_EQ(m.SetCommonSetting(), 1u);
  EXPECT_TRUE(log.Contains("[5] Ini Fail read Fail"));
  EXPECT_EQ(BandSemCount(5), -1);
  SdkImageProcManager n;
  EXPECT_EQ(n.Initialize(5, nullptr, 0, 0), 1u);
  EXPECT_EQ(BandSemCount(5), -1);
}

TEST_F(PipelineTest, DestroyingTheManagerRemovesItsBandSemaphore) {
  WriteIni("[SDKIMG]\n");
  {
    // The inner block ends the manager's life before the last check, so the removal comes from its
    // destructor.
    SdkImageProcManager m;
    ASSERT_EQ(m.Initialize(16, nullptr, 0, 0), 0u);
    EXPECT_EQ(BandSemCount(16), 10);
  }
  EXPECT_EQ(BandSemCount(16), -1);
}

}  // namespace
}  // namespace qx770::test

namespace qx770::test {
namespace QX770_UNITY_ID {

// The installation tree that scripts/make-root lays out.
TEST(InstalledSettings, DefaultFilesGiveThePipelinesDefaultsAndDefineTheSimulatedPapers) {
  TempRoot root(true);
  {
    // Initialised for printer 16, so the halftone key below is read from SDKIMAGE16.
    SdkImageProcManager m;
    ASSERT_EQ(m.Initialize(16, nullptr, 0, 0), 0u);
    EXPECT_EQ(m.jobWaitTime, 5000u);
    EXPECT_EQ(m.cancelWaitScanCnt, 2u);
    EXPECT_EQ(BandSemCount(16), 10);
    EXPECT_EQ(m.kerare, 17u);
    EXPECT_DOUBLE_EQ(m.dump, 0.0);
    const std::uint32_t rolls[6] = {890, 1020, 1270, 1520, 2030, 2100};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.rollActualSize[i], rolls[i]);
    EXPECT_EQ(m.debugFile, 0);
    EXPECT_EQ(m.debugPrmFile, 0);
    EXPECT_EQ(m.bandingControlHQ, 0u);
    EXPECT_EQ(m.splitOrderBy4R, 0u);
    EXPECT_DOUBLE_EQ(m.commonUtility->GetDoubleIniFileValue("SDKIMG", "ImgInterval"), 3.5);
    EXPECT_EQ(m.commonUtility->GetIntIniFileValue("SDKIMAGE16", "HTTypeNormalSmall"), 2);
  }
  CommonUtility paper;
  ASSERT_TRUE(paper.Initialize(nsdk::names::InstallFile("PaperDefine.ini").c_str()));
  EXPECT_EQ(paper.GetIntIniFileValue("Elements", "KeyNum"), 2);
  EXPECT_EQ(paper.GetIntIniFileValue("01", "PaperType"), 2);
  EXPECT_EQ(paper.GetIntIniFileValue("02", "PaperType"), 3);
  EXPECT_EQ(paper.GetStrIniFileValue("02", "Adobe RGB"), "AdobeRGB");
  // Both papers the simulated printers report have a definition.
  ASSERT_TRUE(nsdk::store::Create());
  // The paper goes into the shared store under printer 1, the number the worker's info also
  // carries; the store has to exist before SetPaperInfo writes to it.
  CommonUtility store, ini;
  ImageProcessInfo info;
  info.printerNo = 1;
  info.commonUtility = &ini;
  SdkImageSequenceWorker worker;
  worker.Initialize(&info);
  // The loaded type selects the definition: type 2 must load gamma type 1 and colour matching type
  // 0, type 3 must load 2 and 1. Running both through one worker also shows that the second load
  // replaces the first.
  for (std::uint32_t type : {2u, 3u}) {
    VQSSTR_PaperInfo loaded{0, type, 1520, 0, 500, 10000};
    ASSERT_TRUE(store.SetPaperInfo(1, &loaded));
    CPrintInfo p = FourR();
    ASSERT_EQ(worker.loadPaperDefine(&p), 0u);
    EXPECT_EQ(worker.m_paperDefine.gammaType, type - 1);
    EXPECT_EQ(worker.m_paperDefine.cmmTypeNormal, type - 2);
    EXPECT_EQ(worker.m_paperDefine.htTypeNormalSmall, 2u);
  }
  nsdk::store::Remove();
  // Named semaphores outlive the process, so the names of all 16 printers are unlinked while the
  // root that supplies their prefix still exists. Unlinking a name that is not there just returns
  // an error, which is ignored.
  for (unsigned int p = 1; p <= 16; ++p) sem_unlink(nsdk::names::BandSemaphoreName(p).c_str());
}

}  // namespace
}  // namespace qx770::test
