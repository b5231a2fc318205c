// The per-printer slot record of the main side.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "COrderInformation.h"
#include "CPrinterOpenInformation.h"
#include "SdkJobManagement.h"
#include "SdkMainDefine.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

int RawCheck(const std::vector<std::string>& checks) {
  return qx770::test::RunProgram(std::string(QX770_BUILD_DIR) + "/bin/store_raw_check", checks);
}

// An installation with the status store, the error table and (optionally)
// the main receiver published.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=" + root.InstallDir() + "/data\n");
    root.WriteInstallFile("data/ErrorTable.tbl.utf8", "[50210006]\nLevel=3\n");
    ASSERT_TRUE(nsdk::store::Create());
  }
  void TearDown() override {
    if (host) host->Term();
    nsdk::store::Remove();
  }
  void PublishMainReceiver() {
    receiver = std::make_unique<nsdk::ipc::Receiver>(nsdk::names::MainReceiverName().c_str());
    host = std::make_unique<nsdk::ipc::ReceiverHost>(receiver.get());
    ASSERT_TRUE(host->Run());
  }

  TempRoot root;
  DeviceInfo deviceTable[16];  // the main thread's device table
  std::unique_ptr<nsdk::ipc::Receiver> receiver;
  std::unique_ptr<nsdk::ipc::ReceiverHost> host;
};

TEST_F(SlotTest, InitSetsIdsHandlesAndOwnedObjects) {
  PublishMainReceiver();
  LogCapture log(root);
  CPrinterOpenInformation slot;
  EXPECT_EQ(slot.GetNextOrderID(), 0u);
  slot.Init(3, deviceTable);
  EXPECT_EQ(slot.GetPrinterNo(), 3u);
  EXPECT_EQ(slot.GetNextOrderID(), (2u << 28) + 1);
  EXPECT_EQ(slot.GetNextPrintID(), (2u << 28) + 1);
  EXPECT_EQ(slot.GetNextEventID(), 1u);
  EXPECT_EQ(slot.GetOpenHostInfo(0)->GetPrinterHandle(), (2u << 28) | 1);
  EXPECT_EQ(slot.GetOpenHostInfo(15)->GetPrinterHandle(), (2u << 28) | 16);
  EXPECT_EQ(slot.GetOpenHostInfo(16), nullptr);
  EXPECT_TRUE(slot.GetInkCheckFlag());
  ASSERT_NE(slot.GetCommonUtility(), nullptr);
  ASSERT_NE(slot.GetSdkMainCommon(), nullptr);
  EXPECT_EQ(slot.GetSdkMainCommon()->GetMainPort(), receiver->getPort());
  EXPECT_EQ(slot.GetSdkMainCommon()->GetCommonUtility()->GetErrLevel(0x50210006), 3);
  EXPECT_TRUE(log.Contains("CPrinterOpenInformation::Init()[3]m_uiFWUpdateStatus = [0] -> [0]"));
  EXPECT_FALSE(log.Contains("Error "));

  slot.IncNextOrderID();
  slot.IncNextPrintID();
  slot.IncNextEventID();
  EXPECT_EQ(slot.GetNextOrderID(), (2u << 28) + 2);
  EXPECT_EQ(slot.GetNextEventID(), 2u);

  CPrinterOpenInformation last;
  last.Init(16, deviceTable);
  EXPECT_EQ(last.GetNextOrderID(), (15u << 28) + 1);
}

TEST_F(SlotTest, InitWithoutMainReceiverGoesOnAndLogs) {
  LogCapture log(root);
  CPrinterOpenInformation slot;
  slot.Init(1, deviceTable);
  EXPECT_TRUE(log.Contains("SdkMainCommon::Initialize()Main-Port is Zero "));
  EXPECT_TRUE(log.Contains("CPrinterOpenInformation::Init()new SdkMainCommon Initialize Error "));
  EXPECT_EQ(slot.GetNextPrintID(), 1u);
  ASSERT_NE(slot.GetSdkMainCommon(), nullptr);
  slot.SetFWUpdateStatus(12);  // still works
  EXPECT_EQ(RawCheck({"20372:u32=12"}), 0);
}

TEST_F(SlotTest, InitWithoutStoreOrTableOrRange) {
  nsdk::store::Remove();
  {
    LogCapture log(root);
    CPrinterOpenInformation slot;
    slot.Init(2, nullptr);
    EXPECT_TRUE(log.Contains("CPrinterOpenInformation::Init()InitializeSharedMem Error "));
    EXPECT_TRUE(log.Contains("SdkMainCommon::Initialize()DeviceInfo is Null "));
    slot.Init(17, deviceTable);
    EXPECT_EQ(slot.GetPrinterNo(), 2u);
    EXPECT_TRUE(log.Contains("printer number 17 out of range"));
  }
  std::filesystem::remove(root.InstallDir() + "/data/ErrorTable.tbl.utf8");
  CPrinterOpenInformation slot;
  EXPECT_ANY_THROW(slot.Init(2, deviceTable));
}

TEST_F(SlotTest, FirmwareUpdateStatusReachesStoreAndJobSide) {
  CPrinterOpenInformation slot;
  slot.Init(4, deviceTable);
  LogCapture log(root);
  struct Case {
    std::uint32_t status;
    int underWay;
  } cases[] = {{12, 1}, {19, 0}, {3, 1}, {0, 0}};
  SdkJobManagement job(4);
  deviceTable[3].pJobManagement = &job;
  int told[2] = {0, 0};  // times the job side was told "not under way" / "under way"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::uint32_t before = slot.GetFWUpdateStatus();
    slot.SetFWUpdateStatus(c.status);
    ++told[c.underWay];
    EXPECT_EQ(slot.GetFWUpdateStatus(), c.status);
    EXPECT_EQ(job.GetProcessFWUpdateFlag(), c.underWay == 1);
    EXPECT_EQ(RawCheck({"20384:u32=" + std::to_string(c.status)}), 0);
    EXPECT_TRUE(log.Contains("CPrinterOpenInformation::SetFWUpdateStatus()[4]FWUpdateStatus = [" +
                             std::to_string(before) + "] -> [" + std::to_string(c.status) + "]"));
    for (int flag : {0, 1})
      EXPECT_EQ(log.Count("SdkMainCommon::SetProcessFWUpdateFlag()in_pno [4] SetProcessFWUpdateFlag [" +
                          std::to_string(flag) + "]"),
                told[flag]);
  }
}

TEST(SlotRecord, EventIdsNeverZero) {
  EXPECT_EQ(CPrinterOpenInformation::NextEventID(0xFFFFFFFFu), 1u);
  EXPECT_EQ(CPrinterOpenInformation::NextEventID(1), 2u);
  CPrinterOpenInformation slot;
  slot.IncNextEventID();
  EXPECT_EQ(slot.GetNextEventID(), 1u);
}

MainNtEvent Notice(std::uint32_t code) {
  MainNtEvent n{};
  n.eventCode = code;
  return n;
}

TEST(SlotRecord, PendingEventList) {
  TempRoot root;
  CPrinterOpenInformation slot;
  MainNtEvent a = Notice(0xA), b = Notice(0xB), c = Notice(0xC);
  ASSERT_TRUE(slot.RegisteredEventInfo(1, true, &a, EventFactor_Sdk));
  EXPECT_FALSE(slot.RegisteredEventInfo(1, true, &b, EventFactor_Sdk));
  EXPECT_FALSE(slot.RegisteredEventInfo(9, true, nullptr, EventFactor_Sdk));
  ASSERT_TRUE(slot.RegisteredEventInfo(2, true, &b, EventFactor_PEStatus));
  ASSERT_TRUE(slot.RegisteredEventInfo(3, true, &c, EventFactor_MCErrList));
  EXPECT_EQ(slot.GetEventInfoCount(), 3u);
  slot.GetEventInfo(2)->SetDeleteFlg(true);
  std::uint32_t codes[3] = {0, 0, 0};
  slot.GetEventErrCodeArray(codes);
  EXPECT_EQ(codes[0], 0xAu);
  EXPECT_EQ(codes[1], 0xCu);
  EXPECT_EQ(codes[2], 0u);
  EXPECT_EQ(slot.GetEventID(0xB), 2u);  // marked events count here
  EXPECT_EQ(slot.GetEventID(0xD), 0u);
  EXPECT_EQ(slot.GetEventInfoAt(2)->GetEventID(), 3u);
  EXPECT_EQ(slot.GetEventInfoAt(3), nullptr);
  {
    LogCapture log(root);
    slot.OutLogEvtErrLsit("after");
    EXPECT_TRUE(log.Contains("@@@ after Event Error List ErrorCode[0]=a"));
    EXPECT_TRUE(log.Contains("@@@ after Event Error List delete flag on ErrorCode[1]=b"));
  }
  EXPECT_FALSE(slot.DeleteEventInfo(7));
  EXPECT_TRUE(slot.DeleteEventInfo(2));
  EXPECT_EQ(slot.GetEventInfo(2), nullptr);
  EXPECT_EQ(slot.GetEventInfoCount(), 2u);
}

// Readings of the printer's 16-bit cut counter and the new cuts each gives.
TEST(SlotRecord, CutCounterAcrossWrapAndRestart) {
  struct Step {
    bool goOnline;  // the printer comes (back) online before this reading
    std::uint32_t reading;
    std::uint32_t cuts;
  };
  const std::vector<Step> steps = {
      {false, 40000, 0},  // first reading after start: baseline only
      {false, 40003, 3},  {false, 40003, 0}, {false, 65534, 25531},
      {false, 3, 5},      // wrap of the 16-bit counter
      {true, 12, 0},      // online again (a restarted printer): baseline only
      {false, 13, 1},     {true, 13, 0},     {false, 100, 87},
  };
  CPrinterOpenInformation slot;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    if (steps[k].goOnline) {
      slot.SetOnlineFlag(false);
      slot.SetOnlineFlag(true);
    }
    EXPECT_EQ(slot.UpdateCutCnt(steps[k].reading), steps[k].cuts);
    EXPECT_EQ(slot.GetCutCnt(), steps[k].reading);
  }
  slot.SetOnlineFlag(true);  // already online: no new baseline
  EXPECT_EQ(slot.UpdateCutCnt(105), 5u);
}

TEST(SlotRecord, TransferCountStaysAtOrAboveZero) {
  CPrinterOpenInformation slot;
  const std::vector<std::pair<std::int32_t, std::int32_t>> steps = {{-1, 0}, {1, 1}, {1, 2}, {-1, 1}, {-5, 0},
                                                                    {INT32_MAX, INT32_MAX}, {1, INT32_MAX}};
  for (auto [delta, after] : steps) {
    slot.UpdateTranCnt(delta);
    EXPECT_EQ(slot.GetTranCnt(), after);
  }
  slot.InitTranCnt();
  EXPECT_EQ(slot.GetTranCnt(), 0);
}

// Cuts the printer showed before the USB side reported their copies sent:
// held for the copies not yet reported sent (never more), taken one per
// copy reported sent while they are recent, and dropped after the hold, when
// the printer goes offline or comes online, and when a print cancel starts
// or ends.
TEST(SlotRecord, EarlyCutsWaitForCopiesNotYetReportedSent) {
  TempRoot root;
  LogCapture log(root);
  CPrinterOpenInformation slot;
  COpenHostInformation* host = slot.GetOpenHostInfo(0);
  ASSERT_TRUE(host->RegisteredOrderInfo(10, 1));
  COrderInformation* order = host->GetOrderInfo(10);
  auto addPrint = [&](std::uint32_t printId, std::uint32_t copies) {
    MainRqPrnReqSend r{};
    std::memcpy(r.printParam + kPrintParamCopyCount, &copies, sizeof copies);
    ASSERT_TRUE(order->RegisteredPrintInfo(printId, &r));
  };
  constexpr std::int64_t kLimit = CPrinterOpenInformation::kEarlyCutHoldMs;
  enum Op {
    kNewPrint, kHold, kSent, kLostSent, kLost, kPrinted, kErrorEnded, kLostEnded, kCancelled,
    kPrepare, kTake, kOffline, kOnline, kCancelStart, kCancelEnd
  };
  struct Step {
    Op op;
    std::uint32_t arg;    // copies of a new print, cuts to hold
    std::int64_t at;      // system ms of a hold or take
    std::uint32_t result; // cuts held, or 1 when a take found one
    std::uint32_t held;   // held after the step
    std::uint32_t unsent; // copies not reported sent after the step
  };
  const std::vector<Step> steps = {
      {kNewPrint, 3, 0, 0, 0, 3},
      {kHold, 5, 0, 3, 3, 3},          // five cuts, three copies not sent: three held
      {kSent, 0, 0, 0, 3, 2},
      {kTake, 0, 100, 1, 2, 2},
      {kHold, 1, 200, 0, 2, 2},        // two held for two copies: no more
      {kSent, 0, 0, 0, 2, 1},
      {kTake, 0, kLimit, 1, 1, 1},      // held exactly the hold: still taken
      {kSent, 0, 0, 0, 1, 0},
      {kTake, 0, kLimit + 1, 0, 0, 0},  // older than the hold: dropped
      {kHold, 1, kLimit + 2, 0, 0, 0},  // nothing in flight: a cut of no copy
      {kNewPrint, 2, 0, 0, 0, 2},
      {kHold, 1, 0, 1, 1, 2},
      {kHold, 1, 3 * kLimit, 1, 1, 2},  // the expired one makes room for the new one
      {kOffline, 0, 0, 0, 0, 2},
      {kHold, 1, 0, 1, 1, 2},
      {kOnline, 0, 0, 0, 0, 2},
      {kHold, 1, 0, 1, 1, 2},
      {kOnline, 0, 0, 0, 0, 2},        // an online notice while online as well
      {kHold, 1, 0, 1, 1, 2},
      {kCancelStart, 0, 0, 0, 0, 2},
      {kHold, 1, 0, 1, 1, 2},
      {kCancelEnd, 0, 0, 0, 0, 2},
      {kCancelled, 0, 0, 0, 0, 1},     // a copy ended before it was sent
      {kHold, 2, 0, 1, 1, 1},
      {kTake, 0, 1, 1, 0, 1},
      {kTake, 0, 2, 0, 0, 1},          // nothing held: nothing taken
      // A copy that lost band data is reported sent and ended in an error
      // both: it leaves the copies not sent once, and the cut of the copy
      // after it seen early is still held for that copy (it was not: the
      // copy waited for a cut already made, and its order never ended).
      {kNewPrint, 4, 0, 0, 0, 5},
      {kSent, 0, 0, 0, 0, 4},
      {kLost, 0, 0, 0, 0, 3},
      {kSent, 0, 0, 0, 0, 2},
      {kPrinted, 0, 0, 0, 0, 2},
      {kHold, 3, 10, 2, 2, 2},
      {kSent, 0, 0, 0, 2, 1},
      // A print preparation counts the copies sent and not cut as reserved
      // again (their dry count): they are still sent here.
      {kPrepare, 0, 0, 0, 2, 1},
      {kTake, 0, 20, 1, 1, 1},
      {kCancelStart, 0, 0, 0, 0, 1},
      {kCancelEnd, 0, 0, 0, 0, 1},
      // A copy ended by an error before it was sent leaves once; the sent
      // notice of a lost copy and its end leave once together.
      {kNewPrint, 5, 0, 0, 0, 6},
      {kErrorEnded, 0, 0, 0, 0, 5},    // ended before it was sent
      {kLostSent, 0, 0, 0, 0, 4},
      {kHold, 5, 30, 4, 4, 4},
      {kLostEnded, 0, 0, 0, 4, 4},     // the lost copy's end
      // The end of a lost copy before its sent notice: the copy counts
      // twice (low side) until its sent notice comes, which then takes a
      // cut held.
      {kLostEnded, 0, 0, 0, 4, 3},
      {kLostSent, 0, 0, 0, 4, 3},
      {kTake, 0, 40, 1, 3, 3},
      {kSent, 0, 0, 0, 3, 2},
      {kTake, 0, 50, 1, 2, 2},
      {kSent, 0, 0, 0, 2, 1},
      {kTake, 0, 60, 1, 1, 1},
      {kCancelStart, 0, 0, 0, 0, 1},
      {kCancelEnd, 0, 0, 0, 0, 1},
      // A cancel ends the copies still waiting, and a copy sent is completed
      // by its cut; only when the printer's own print was cancelled does a
      // copy sent end cancelled: then it counts twice (low side), while the
      // order's later copies end cancelled as well.
      {kNewPrint, 4, 0, 0, 0, 5},
      {kSent, 0, 0, 0, 0, 4},
      {kCancelled, 0, 0, 0, 0, 3},     // cancelled before it was sent
      {kPrinted, 0, 0, 0, 0, 3},       // the copy sent, cut
      {kSent, 0, 0, 0, 0, 2},
      {kCancelled, 0, 0, 0, 0, 1},     // cancelled after it was sent
      {kCancelled, 0, 0, 0, 0, 1},
  };
  auto sent = [](CPrintRequestInformation* print, bool lost) {
    print->IncTransferredCount();
    if (lost) print->IncLostCount();
    print->SetDryCount(print->GetDryCount() + 1);
  };
  auto ended = [](CPrintRequestInformation* print, std::uint32_t resultCode) {
    if (print->GetDryCount() > 0) print->SetDryCount(print->GetDryCount() - 1);
    if (resultCode == 1) print->IncCancelCount();
    else if (resultCode == 0) print->IncDischargeCount();
    else print->IncErrorEndCount(resultCode);
  };
  // A lost copy ends with the result of its failed send.
  constexpr std::uint32_t kLostResult = 5;
  std::uint32_t lastPrint = 99;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    const Step& s = steps[k];
    CPrintRequestInformation* print = order->GetPrintInfo(lastPrint);
    std::uint32_t result = 0;
    switch (s.op) {
      case kNewPrint: ASSERT_NO_FATAL_FAILURE(addPrint(++lastPrint, s.arg)); break;
      case kHold: result = slot.HoldEarlyCuts(s.arg, s.at); break;
      // As the server counts them: a copy reported sent is transferred
      // (lost: its band data did not all reach the printer) and waits for
      // its cut (its dry count) until it ends; an end leaves the dry count
      // when one is left.
      case kSent: sent(print, false); break;
      case kLostSent: sent(print, true); break;
      case kLost:
        sent(print, true);
        ended(print, kLostResult);
        break;
      case kPrinted: ended(print, 0); break;
      case kErrorEnded: ended(print, 2); break;
      case kLostEnded: ended(print, kLostResult); break;
      case kCancelled: ended(print, 1); break;
      case kPrepare:
        for (std::size_t q = 0; q < order->GetPrintInfoCount(); ++q) order->GetPrintInfoAt(q)->SetDryCount(0);
        break;
      case kTake: result = slot.TakeEarlyCut(s.at) ? 1 : 0; break;
      case kOffline: slot.SetOnlineFlag(false); break;
      case kOnline: slot.SetOnlineFlag(true); break;
      case kCancelStart: slot.SetCancelSeq(true); break;
      case kCancelEnd: slot.SetCancelSeq(false); break;
    }
    EXPECT_EQ(result, s.result);
    EXPECT_EQ(slot.GetEarlyCutCount(), s.held);
    EXPECT_EQ(slot.GetUnsentCopies(), s.unsent);
  }
  EXPECT_EQ(log.Count("early cut(s) dropped: no copy was reported sent within " + std::to_string(kLimit) + " ms"), 2);
  for (const char* why : {"the printer went offline", "the printer came online", "a print cancel started",
                          "the print cancel ended"})
    EXPECT_TRUE(log.Contains(std::string("1 early cut(s) dropped: ") + why)) << why;
}

TEST(SlotRecord, StatusHoldCountsDown) {
  TempRoot root;
  LogCapture log(root);
  CPrinterOpenInformation slot;
  slot.DecStatusHoldCount();
  EXPECT_EQ(log.Text(), "");
  slot.SetPrinterStatus(enmPRNSTS_PRINT);
  slot.SetStatusHoldCount(2);
  slot.DecStatusHoldCount();
  EXPECT_EQ(slot.GetStatusHoldCount(), 1u);
  EXPECT_EQ(slot.GetPrinterStatus(), 1u);
  slot.DecStatusHoldCount();
  EXPECT_EQ(slot.GetStatusHoldCount(), 0u);
  EXPECT_EQ(slot.GetPrinterStatus(), 0u);
  EXPECT_EQ(log.Count("CPrinterOpenInformation::DecStatusHoldCount()[0] PrinterStatus[0]"), 1);
  EXPECT_EQ(log.Count("CPrinterOpenInformation::DecStatusHoldCount()[0] StatusHoldCount[0]"), 1);
}

TEST(SlotRecord, SendLimiterGrantsOncePerInterval) {
  // The checks that must fall within one 5000 ms interval run at the real
  // pace (a busy machine does not let 5 s pass between two checks that
  // follow each other); the waits for an interval to run out run 1000
  // times faster.
  auto passInterval = [] {
    nsdk::clk::SetScale(1000.0);
    nsdk::clk::SleepMs(5100);
    nsdk::clk::SetScale(1.0);
  };
  CPrinterOpenInformation slot;
  EXPECT_FALSE(slot.CheckSendInterval(1));  // within 5000 ms of construction
  EXPECT_FALSE(slot.CheckSendInterval(2));
  passInterval();
  EXPECT_TRUE(slot.CheckSendInterval(1));
  EXPECT_FALSE(slot.CheckSendInterval(1));
  EXPECT_TRUE(slot.CheckSendInterval(0));  // kinds are limited separately
  EXPECT_FALSE(slot.CheckSendInterval(2));
  passInterval();
  EXPECT_TRUE(slot.CheckSendInterval(1));
}

TEST(SlotRecord, PauseCountsAndRegistration) {
  CPrinterOpenInformation slot;
  slot.DecPrintPauseCount();
  EXPECT_EQ(slot.GetPrintPauseCount(), 0u);
  slot.IncPrintPauseCount();
  COpenHostInformation* open = slot.GetOpenHostInfo(0);
  COpenHostInformation* closed = slot.GetOpenHostInfo(1);
  open->RegisteredOpenHostInformation(40000);
  open->IncPrintPauseCount();
  open->IncPrintPauseCount();
  closed->IncPrintPauseCount();  // a free slot does not count
  EXPECT_EQ(slot.GetAllOpenHostInfo_PrintPauseCount(), 3u);

  std::string longPath(400, 'p');
  slot.RegisteredPrinterOpenInfo(longPath.c_str(), nullptr, 1234, nullptr, 5678);
  EXPECT_EQ(std::string(slot.GetDevicePath()), std::string(259, 'p'));
  EXPECT_EQ(slot.GetJobManagementPortNo(), 1234);
  EXPECT_EQ(slot.GetUsbCommunicationPortNo(), 5678);
  slot.RegisteredPrinterOpenInfo("/dev/qx", nullptr, 1, nullptr, 2);
  EXPECT_STREQ(slot.GetDevicePath(), "/dev/qx");
}

TEST(SlotRecord, LoggingSetters) {
  TempRoot root;
  LogCapture log(root);
  CPrinterOpenInformation slot;
  slot.SetSetupPrinterType(3);
  slot.SetInkCheckFlag(false);
  EXPECT_EQ(slot.GetSetupPrinterType(), 3u);
  EXPECT_FALSE(slot.GetInkCheckFlag());
  EXPECT_TRUE(log.Contains("CPrinterOpenInformation::SetSetupPrinterType()[0]SetupPrinterType = [3]"));
  EXPECT_TRUE(log.Contains("CPrinterOpenInformation::SetInkCheckFlag()[0]SetInkCheckFlag = [0]"));
  CControlCancelOrderInfo* cancels = slot.GetControlCancelOrderInfo();
  cancels->SetCancelOrderInfo(1, 2, 3);
  EXPECT_EQ(slot.GetControlCancelOrderInfo()->CountCancelOrderInfo(), 1u);
}

}  // namespace
