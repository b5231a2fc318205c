// The information chains and their answers: configuration, options and the
// print-engine version file after each online notice; operating
// information, rolls and maintenance cartridge when the printer is idle.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "checker_fixture.h"
#include "daemon_fixture.h"
#include "nsdk_names.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

class Answers : public CheckerTest {
 protected:
  PrinterConfig Config() {
    PrinterConfig c{};
    EXPECT_TRUE(store_.GetPrinterConfig(1, &c));
    return c;
  }
  // A notice that makes the printer idle and ready; the idle chain's first
  // request follows it.
  void MakeIdle() {
    Notice(IdleNotice());
    Frame f = Next(*usb_);
    ASSERT_EQ(f.header.cmd, MCD_USB_RQ_GETOPEINFO);
  }
};

TEST_F(Answers, ConfigurationAnswerIsStoredRepackedAndLeadsOn) {
  struct Case {
    unsigned result, requestKind;
    bool stored, optionRequest;
  } cases[] = {{0, 0, true, true}, {0, 1, true, false}, {1, 0, false, true}};
  OnlinePrinter();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "result " << c.result << " kind " << c.requestKind);
    PrinterConfig empty{};
    ASSERT_TRUE(store_.SetPrinterConfig(1, &empty));
    Deliver(MCD_USB_RS_GETCONF, ConfAnswer(c.result, c.requestKind));
    PrinterConfig cfg = Config();
    if (c.stored) {
      EXPECT_EQ(cfg.UserVer, 0x01023400u);
      EXPECT_EQ(cfg.BootVer, 0x01000000u);
      EXPECT_STREQ(cfg.PrinterName, "QX770");
      EXPECT_EQ(cfg.DryModeTempThreshold, -10);
      EXPECT_EQ(cfg.Buzzer, 2);
      const strPrinterStateType r = Record();
      const std::uint8_t expected[4] = {1, 2, 0x34, 0};
      EXPECT_EQ(std::memcmp(r.version.fwVersion, expected, 4), 0);
      EXPECT_EQ(r.alarmSetting, 2u);
      EXPECT_EQ(r.timeUpSleep2, 30u);
      // The job thread reloads its drying parameters.
      Frame dry = NextJob();
      EXPECT_EQ(dry.header.cmd, MCD_JOB_NT_CHANGEDRYMODEPARAM);
      EXPECT_EQ(dry.body, U32s({1}));
    } else {
      EXPECT_EQ(cfg.UserVer, 0u);
    }
    if (c.optionRequest) {
      Frame f = Next(*usb_);
      EXPECT_EQ(f.header.cmd, MCD_USB_RQ_GETOPTINFO);
      EXPECT_EQ(f.body, U32s({1, 0}));
    }
    EXPECT_TRUE(NothingMoreToUsb());
  }
  EXPECT_TRUE(log_->Contains("*****  UserVer = 12345678"));
  EXPECT_TRUE(log_->Contains("*****  DryModeTempThreshold = -10"));
  EXPECT_TRUE(log_->Contains("Result is not Success uiResult = 1"));
  // Only the two stored answers told the job thread.
  EXPECT_TRUE(NothingMoreToJob());
}

TEST_F(Answers, OptionAnswerStartsTheVersionFileOnceTheEngineIsUp) {
  OnlinePrinter();
  MakeIdle();
  // A failed option answer stores nothing but still starts the version step.
  Deliver(MCD_USB_RS_GETOPTINFO, OptAnswer(1, 1));
  EXPECT_EQ(Record().setUpInfo.optionStored, 0u);
  Frame f = Next(*usb_);
  ASSERT_EQ(f.header.cmd, MCD_USB_RQ_PJLFILE);
  const std::string path = root_.InstallDir() + "/GetPEInfo.pjl";
  ASSERT_EQ(f.body.size(), 17 + path.size());
  EXPECT_EQ(U32(f.body, 0), 1u);
  EXPECT_EQ(U32(f.body, 4), 1u);  // the printer's answer is read
  EXPECT_EQ(U32(f.body, 8), 0u);  // the server's own file
  EXPECT_EQ(U32(f.body, 12), path.size());
  EXPECT_EQ(std::string(f.body.begin() + 16, f.body.begin() + 16 + static_cast<long>(path.size())), path);
  // Once a period: the timer's next calls send nothing.
  Checker().SendUsbRqPjlFilePEVersionStart(1);
  EXPECT_TRUE(NothingMoreToUsb());
  // The next option answer stores the option and starts it again.
  Deliver(MCD_USB_RS_GETOPTINFO, OptAnswer(0, 1));
  const strPrinterStateType r = Record();
  EXPECT_EQ(r.setUpInfo.optionStored, 1u);
  EXPECT_EQ(r.setUpInfo.rfidReader, 1u);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_PJLFILE);
}

TEST_F(Answers, VersionFileWaitsForTheMachineStatusAndAReadyEngine) {
  OnlinePrinter();
  Deliver(MCD_USB_RS_GETOPTINFO, OptAnswer(0, 0));  // machine status still 0
  EXPECT_TRUE(NothingMoreToUsb());
  UsbNtChgSts n = IdleNotice();
  SetSts(n, {10046});  // the engine is not ready to receive
  Notice(n);
  ASSERT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETOPEINFO);
  Checker().SendUsbRqPjlFilePEVersionStart(1);
  EXPECT_TRUE(NothingMoreToUsb());
  Notice(IdleNotice());
  Checker().SendUsbRqPjlFilePEVersionStart(1);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_PJLFILE);
}

TEST_F(Answers, ChainsWaitForAnOpenHost) {
  usb_ = &UsbThread(1);
  job_ = &JobThread(1);
  Deliver(MCD_USB_NT_ONLINE, U32s({1}));
  Notice(IdleNotice());
  for (int tick = 0; tick < 3; ++tick) {
    Checker().SendUsbRqOnlineGetInfoStart(1);
    Checker().SendUsbRqIdleGetInfoStart(1);
  }
  EXPECT_TRUE(NothingMoreToUsb());
  // The first timer run after a client opened the printer sends both.
  host_ = &OpenHost(1, 3);
  Checker().SendUsbRqOnlineGetInfoStart(1);
  Checker().SendUsbRqIdleGetInfoStart(1);
  Frame conf = Next(*usb_);
  EXPECT_EQ(conf.header.cmd, MCD_USB_RQ_GETCONF);
  EXPECT_EQ(conf.body, U32s({4, 0}));  // the handle of host 4
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETOPEINFO);
}

TEST_F(Answers, IdleChainInItsThreeForms) {
  struct Case {
    unsigned notUse, tempCycle;
    std::vector<unsigned short> chain;
  } cases[] = {
      {0, 0, {MCD_USB_RQ_GETOPEINFO, MCD_USB_RQ_GETROLLREMAININFO, MCD_USB_RQ_GETMNTCAT}},
      {0, 1000, {MCD_USB_RQ_GETROLLREMAININFO, MCD_USB_RQ_GETMNTCAT}},
      {2, 0, {MCD_USB_RQ_GETMNTCAT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "NOTUSEPRINTERINFO " << c.notUse << " TemperatureCheckCycle " << c.tempCycle);
    settings_.uiNotUseGetPrinterInfo = c.notUse;
    settings_.uiTempCheckCycle = c.tempCycle;
    checker_.reset();
    for (unsigned n = 1; n <= kPrinterMax; ++n) slots_[n - 1].Init(n, devices_.get());
    devices_[0].bOnlineInfoReqSent = devices_[0].bIdleInfoReqSent = false;
    ASSERT_TRUE(store_.SetOfflineInitialValueSharedMem(1));
    usb_ = &UsbThread(1);
    job_ = &JobThread(1);
    host_ = &OpenHost(1, 0);
    Deliver(MCD_USB_NT_ONLINE, U32s({1}));
    ASSERT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETCONF);
    Notice(IdleNotice());
    for (unsigned short code : c.chain) {
      Frame f = Next(*usb_);
      ASSERT_EQ(f.header.cmd, code);
      EXPECT_EQ(f.body, U32s({1, 0}));
      if (code == MCD_USB_RQ_GETOPEINFO) Deliver(MCD_USB_RS_GETOPEINFO, OpeAnswer(0, 250, 2026, 1, 1));
      if (code == MCD_USB_RQ_GETROLLREMAININFO) Deliver(MCD_USB_RS_GETROLLREMAININFO, RollAnswer(0));
      if (code == MCD_USB_RQ_GETMNTCAT) Deliver(MCD_USB_RS_GETMNTCAT, MntCatAnswer(0, 80));
    }
    // Once an idle period: the timer's calls send nothing more.
    Checker().SendUsbRqIdleGetInfoStart(1);
    EXPECT_TRUE(NothingMoreToUsb());
  }
}

TEST_F(Answers, OperatingInformationIsStoredWithTheInstallationDate) {
  OnlinePrinter();
  MakeIdle();
  VQSSTR_SetUpInfo setUp{};
  setUp.rfidReader = 7;
  ASSERT_TRUE(store_.SetSetUpInfo(1, &setUp));
  Deliver(MCD_USB_RS_GETOPEINFO, OpeAnswer(0, -25, 2025, -1, 7));
  PrinterOperatingInfo ope{};
  ASSERT_TRUE(store_.GetPrinterOperatingInfo(1, &ope));
  EXPECT_EQ(ope.HeadTemp, -25);
  EXPECT_EQ(ope.FloorTemp, -7);
  EXPECT_EQ(ope.PaperKind, 3);
  EXPECT_EQ(ope.PaperCutNumB, 100u);
  EXPECT_EQ(ope.CarriageDieCount, 111u);
  EXPECT_EQ(ope.MachineLifeCounter, 1004u);
  EXPECT_EQ(ope.GutterLifeCounter7, 1011u);
  EXPECT_EQ(ope.PrinterInstallationMon, -1);
  EXPECT_EQ(ope.PEOffset, 360);
  const strPrinterStateType r = Record();
  EXPECT_EQ(r.setUpInfo.installYear, 2025);
  EXPECT_EQ(r.setUpInfo.installMonth, -1);  // widened with its sign
  EXPECT_EQ(r.setUpInfo.installDay, 7);
  EXPECT_EQ(r.setUpInfo.rfidReader, 7u);  // the other words stay
  EXPECT_TRUE(log_->Contains("*****  HeadTemp = -25"));
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETROLLREMAININFO);

  // A failed answer stores nothing but the chain goes on.
  Deliver(MCD_USB_RS_GETOPEINFO, OpeAnswer(3, 100, 2000, 2, 2));
  ASSERT_TRUE(store_.GetPrinterOperatingInfo(1, &ope));
  EXPECT_EQ(ope.HeadTemp, -25);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETROLLREMAININFO);
  EXPECT_TRUE(log_->Contains("Result is not Success uiResult = 3"));

  // Short and long answers are read as far as their record goes.
  Bytes shortAnswer = OpeAnswer(0, 11, 2024, 5, 6);
  shortAnswer.resize(64);  // up to the first temperatures
  Deliver(MCD_USB_RS_GETOPEINFO, shortAnswer);
  ASSERT_TRUE(store_.GetPrinterOperatingInfo(1, &ope));
  EXPECT_EQ(ope.HeadTemp, 11);
  EXPECT_EQ(ope.PrinterInstallationYear, 0);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETROLLREMAININFO);
  Bytes longAnswer = OpeAnswer(0, 12, 2024, 5, 6);
  longAnswer.resize(600, 0xEE);
  Deliver(MCD_USB_RS_GETOPEINFO, longAnswer);
  ASSERT_TRUE(store_.GetPrinterOperatingInfo(1, &ope));
  EXPECT_EQ(ope.HeadTemp, 12);
  EXPECT_EQ(ope.pad118[0], 0);
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETROLLREMAININFO);
}

TEST_F(Answers, RollTableIsStoredAndAllSixtyValuesLogged) {
  OnlinePrinter();
  MakeIdle();
  Deliver(MCD_USB_RS_GETROLLREMAININFO, RollAnswer(0));
  // The table as another process reads it: printer 1's 120 bytes at 16916.
  std::vector<std::string> checks;
  for (int k = 0; k < 60; ++k) checks.push_back(std::to_string(16916 + 2 * k) + ":u16=" + std::to_string(k + 1));
  checks.push_back("17036:zero=120");  // printer 2's table is untouched
  EXPECT_EQ(StoreRawCheck(checks), 0);
  EXPECT_EQ(log_->Count("*****  uiRollRemain["), 60);
  EXPECT_TRUE(log_->Contains("*****  uiRollRemain[1][1] = 1"));
  EXPECT_TRUE(log_->Contains("*****  uiRollRemain[10][6] = 60"));
  EXPECT_EQ(Next(*usb_).header.cmd, MCD_USB_RQ_GETMNTCAT);
}

TEST_F(Answers, CartridgeRemainAndItsExchanges) {
  OnlinePrinter();
  const std::string consumables = "Consumable_" + std::string(kSerial) + ".tmp";
  const std::string exchanges = "Consumables_exchanges_" + std::string(kSerial) + ".csv";
  // While the printer boots only the print-engine record takes it.
  Deliver(MCD_USB_RS_GETMNTCAT, MntCatAnswer(0, 55));
  EXPECT_EQ(Record().pe.mntCatRemain, 55u);
  EXPECT_FALSE(fs::exists(root_.InstallDir() + "/" + consumables));
  MakeIdle();
  struct Step {
    unsigned char remain;
    const char* file;
    int exchangeLines;
  } steps[] = {{20, "100,100,100,100,20,\n", 0},
               {95, "100,100,100,100,95,\n", 1},
               {90, "100,100,100,100,90,\n", 1},
               {90, "100,100,100,100,90,\n", 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.remain));
    Deliver(MCD_USB_RS_GETMNTCAT, MntCatAnswer(0, s.remain));
    EXPECT_EQ(Record().pe.mntCatRemain, s.remain);
    EXPECT_EQ(InstallFileText(consumables), s.file);
    const std::string lines = LogFile(exchanges);
    EXPECT_EQ(static_cast<int>(std::count(lines.begin(), lines.end(), '\n')), s.exchangeLines) << lines;
  }
  EXPECT_NE(LogFile(exchanges).find(",MaintenanceCartridge,95,20,"), std::string::npos);
  // A failed answer changes nothing.
  Deliver(MCD_USB_RS_GETMNTCAT, MntCatAnswer(2, 10));
  EXPECT_EQ(Record().pe.mntCatRemain, 90u);
}

}  // namespace
}  // namespace qx770::test
