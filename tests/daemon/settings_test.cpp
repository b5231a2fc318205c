/*
 * Gives SdkMainThread small settings files and checks the struct it makes of them: defaults,
 * limits, oddly written numbers and an over-long folder. The text goes into QX770.INI under a
 * temporary root, GetIniFileValue reads it, and the test looks at the resulting strIniFileInfo.
 * One SdkMainThread serves repeated reads within a test, so a value from one file must not survive
 * into the next. The last test fills a struct by hand and checks the arithmetic on the collection
 * cycle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "SdkMainThread.h"
#include "log_capture.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

class Settings : public ::testing::Test {
 protected:
  // An empty text stands for a missing file, not for a file without content: whatever an earlier
  // call wrote is removed before the settings are read again.
  const strIniFileInfo& Read(const std::string& ini) {
    if (ini.empty()) ::unlink((root_.InstallDir() + "/QX770.INI").c_str());
    else root_.WriteInstallFile("QX770.INI", ini);
    main_.GetIniFileValue();
    return main_.IniFileInfo();
  }
  // Declared first because log_ is built from it; members are destroyed in reverse order, so the
  // root also outlives both log_ and main_.
  TempRoot root_;
  LogCapture log_{root_};
  SdkMainThread main_;
};

TEST_F(Settings, WithoutTheFileEveryFieldTakesItsDefault) {
  const strIniFileInfo& s = Read("");
  EXPECT_EQ(s.uiDevChkInterval, 3000u);
  EXPECT_EQ(s.uiPrintNumMax, 999u);
  EXPECT_EQ(s.uiCancelBotton, 0xD003500Cu);
  EXPECT_EQ(s.uiLongPrnMsg, 0u);
  EXPECT_EQ(s.dLongPrnLength, 305.0);
  EXPECT_EQ(s.uiWaitUsbRqGetConf, 1000u);
  EXPECT_EQ(s.uiWaitUsbRqGetOpeInfo, 1000u);
  EXPECT_EQ(s.uiWaitUsbRqGetOptInfo, 1000u);
  EXPECT_STREQ(s.sPjlFileName, "/Library/Application Support/QUORVEX/QX770");
  EXPECT_EQ(s.uiNotUseGetPrinterInfo, 0u);
  EXPECT_EQ(s.uiAutoVersionFit, 0u);
  EXPECT_EQ(s.uiDateTimeSetting, 1u);
  EXPECT_EQ(s.uiTempSaveCycle, 10u);
  EXPECT_EQ(s.uiCollectPrinterInfo, 1u);
  EXPECT_EQ(s.uiSyncPrinterInfo, 1u);
  EXPECT_EQ(s.uiOffLineNoticeOnce, 1u);
  EXPECT_EQ(s.uiTempCheckCycle, 1000u);
  EXPECT_EQ(s.uiCollectPrinterInfoCycle, 168u);
  EXPECT_EQ(s.uiCheckYellowInk, 1u);
  EXPECT_EQ(s.uiSnapshot_ExpirationDate, 30u);
  EXPECT_EQ(s.uiInkExchangeThreshold, 10u);
  EXPECT_EQ(s.uiMntCatExchangeThreshold, 10u);
  // The record shows the number in lower-case hex without a 0x prefix, unlike the literal compared
  // above.
  EXPECT_TRUE(log_.Contains("SdkMainThread::GetIniFileValue()uiCancelBotton = [d003500c]"));
}

// Out-of-range values are not treated alike. LONGPRNLENGTH falls back to 305 outside 50 to 66000,
// while SNAPSHOT_ExpirationDate is cut to 90 when too large but becomes 30 for 0. Its -5 also ends
// at 90, as it would when taken as the unsigned 4294967291. Number texts may have a tail, so 12abc
// gives 12, but abc or a number too large to hold gives the default.
TEST_F(Settings, EachKeyKeepsItsBounds) {
  using Field = std::function<double(const strIniFileInfo&)>;
  Field longLen = [](const strIniFileInfo& s) { return s.dLongPrnLength; };
  Field snap = [](const strIniFileInfo& s) { return s.uiSnapshot_ExpirationDate; };
  Field ink = [](const strIniFileInfo& s) { return s.uiInkExchangeThreshold; };
  Field mnt = [](const strIniFileInfo& s) { return s.uiMntCatExchangeThreshold; };
  Field tempSave = [](const strIniFileInfo& s) { return s.uiTempSaveCycle; };
  Field timeSet = [](const strIniFileInfo& s) { return s.uiDateTimeSetting; };
  Field cycle = [](const strIniFileInfo& s) { return s.uiCollectPrinterInfoCycle; };
  Field interval = [](const strIniFileInfo& s) { return s.uiDevChkInterval; };
  // The signed spelling must give the same 32 bits: 4294967296 - 805089268 = 3489878028, which is
  // 0xD003500C.
  Field cancel = [](const strIniFileInfo& s) { return s.uiCancelBotton; };
  Field fit = [](const strIniFileInfo& s) { return s.uiAutoVersionFit; };
  Field longMsg = [](const strIniFileInfo& s) { return s.uiLongPrnMsg; };
  Field printNumMax = [](const strIniFileInfo& s) { return s.uiPrintNumMax; };
  struct Case {
    const char* ini;
    Field field;
    // A double holds each 32-bit unsigned value exactly, so one type serves the integer fields and
    // the length, and plain equality is enough.
    double expected;
  } cases[] = {
      {"[SDKMAIN]\nLONGPRNLENGTH=49.9\n", longLen, 305.0},
      {"[SDKMAIN]\nLONGPRNLENGTH=50\n", longLen, 50.0},
      {"[SDKMAIN]\nLONGPRNLENGTH=66000\n", longLen, 66000.0},
      {"[SDKMAIN]\nLONGPRNLENGTH=66000.5\n", longLen, 305.0},
      {"[SDKMAIN]\nSNAPSHOT_ExpirationDate=91\n", snap, 90},
      {"[SDKMAIN]\nSNAPSHOT_ExpirationDate=0\n", snap, 30},
      {"[SDKMAIN]\nSNAPSHOT_ExpirationDate=1\n", snap, 1},
      {"[SDKMAIN]\nSNAPSHOT_ExpirationDate=-5\n", snap, 90},
      {"[SDKMAIN]\nINKExchangeThreshold=0\n", ink, 10},
      {"[SDKMAIN]\nINKExchangeThreshold=101\n", ink, 10},
      {"[SDKMAIN]\nINKExchangeThreshold=100\n", ink, 100},
      {"[SDKMAIN]\nMaintenanceCartridgeExchangeThreshold=-3\n", mnt, 10},
      {"[SDKOPTION]\nTemperatureSaveCycle=0\n", tempSave, 0},
      {"[SDKOPTION]\nTemperatureSaveCycle=3600\n", tempSave, 3600},
      {"[SDKOPTION]\nTemperatureSaveCycle=3601\n", tempSave, 10},
      {"[SDKOPTION]\nTemperatureSaveCycle=\n", tempSave, 10},
      {"[OPTION]\nAUTO_TIME_SETTING=5\n", timeSet, 1},
      {"[OPTION]\nAUTO_TIME_SETTING=0\n", timeSet, 0},
      {"[OPTION]\nAUTO_TIME_SETTING=\n", timeSet, 1},
      {"[OPTION]\nCOLLECT_PRINTER_INFO_CYCLE=12abc\n", cycle, 12},
      {"[OPTION]\nCOLLECT_PRINTER_INFO_CYCLE=-1\n", cycle, 4294967295.0},
      {"[OPTION]\nCOLLECT_PRINTER_INFO_CYCLE=abc\n", cycle, 168},
      {"[OPTION]\nCOLLECT_PRINTER_INFO_CYCLE=99999999999999999999999\n", cycle, 168},
      {"[SDKMAIN]\nPRNCHKINTERVAL=abc\n", interval, 3000},
      {"[SDKMAIN]\nCANCELBOTTON=-805089268\n", cancel, static_cast<double>(0xD003500Cu)},
      {"[SDKMAIN]\nCANCELBOTTON=5\n", cancel, 5},
      {"[SDKOPTION]\nAUTO_VERSION_FIT=+7x\n", fit, 7},
      {"[SDKMAIN]\nLONGPRNMSG=0\n", longMsg, 0},
      // At most the print road's bound of copies.
      {"[SDKMAIN]\nPRINTNUMMAX=5\n", printNumMax, 5},
      {"[SDKMAIN]\nPRINTNUMMAX=999\n", printNumMax, 999},
      {"[SDKMAIN]\nPRINTNUMMAX=1000\n", printNumMax, 999},
      {"[SDKMAIN]\nPRINTNUMMAX=9999\n", printNumMax, 999},
  };
  // Rows share main_, so a fallback has to restore the default rather than keep the previous row's
  // value: 66000.5 must give 305 right after 66000 was accepted.
  for (const auto& c : cases) EXPECT_EQ(c.field(Read(c.ini)), c.expected) << c.ini;
}

TEST_F(Settings, TooLongPjlFolderFallsBackToTheInstallationFolder) {
  // 301 characters with the slash, more than the copy into sPjlFileName accepts.
  std::string longPath = "/" + std::string(300, 'p');
  const strIniFileInfo& s = Read("[SDKMAIN]\nGETPEVERSIONPATH=" + longPath + "\n");
  EXPECT_STREQ(s.sPjlFileName, "/Library/Application Support/QUORVEX/QX770");
  EXPECT_TRUE(log_.Contains("strcpy_s error!! err = "));
  // A second read with a short path shows that the earlier fallback does not stick.
  EXPECT_STREQ(Read("[SDKMAIN]\nGETPEVERSIONPATH=/opt/pjl\n").sPjlFileName, "/opt/pjl");
}

TEST_F(Settings, CollectionCycleIsMultipliedWithoutWrapping) {
  strIniFileInfo s{};
  s.uiCollectPrinterInfoCycle = 4294967295u;
  // The product is 15461882262000; in 32 bits it would wrap to 4294963696. The cycle can really be
  // this large, since the bounds test accepts -1 as 4294967295.
  EXPECT_EQ(CollectPrinterInfoDueSeconds(s), 4294967295ull * 3600ull);
  s.uiCollectPrinterInfoCycle = 168;
  // 168 hours, the default, are seven days.
  EXPECT_EQ(CollectPrinterInfoDueSeconds(s), 604800ull);
}

}  // namespace
