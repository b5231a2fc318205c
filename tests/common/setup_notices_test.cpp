// Set-up decisions, notices to a printer's USB and job threads, the ink
// mode in QX770.INI and the combined event step.
#include <gtest/gtest.h>

#include <cstring>

#include "SdkJobManagement.h"
#include "common_fixture.h"
#include "nsdk_names.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using SetupNotices = CommonTest;

// Runs a table of settings through the decision. The three rows of type 4 differ only in backup
// kind and timing: with backup kind 2 the answer is true even when the timing file is fresh, while
// with kind 1 it is true only when the step is due. The row of type 1 with kind 0xC stays false
// although both sync and time setting are on.
TEST_F(SetupNotices, SetupStepDecision) {
  strIniFileInfo s{};
  s.uiCollectPrinterInfoCycle = 168;
  struct Case {
    unsigned type, collect, sync, timeSet, versionFit, chkKind, backupKind;
    bool timingDue;  // register timing file missing (due) or fresh
    bool expected;
  } cases[] = {
      {3, 1, 1, 0, 0, 0x0, 2, true, false},  {3, 1, 1, 0, 0, 0x1, 2, true, false},
      {3, 1, 1, 0, 0, 0x4, 2, true, true},   {3, 1, 1, 0, 0, 0x8, 2, true, false},
      {3, 1, 1, 0, 0, 0xF, 2, true, true},   {4, 1, 0, 0, 0, 0x1, 2, false, true},
      {4, 1, 0, 0, 0, 0x1, 1, false, false}, {4, 1, 0, 0, 0, 0x1, 1, true, true},
      {1, 0, 0, 0, 0, 0x1, 2, true, false},  {2, 0, 0, 1, 0, 0x8, 2, true, true},
      {2, 0, 1, 0, 0, 0x4, 2, true, true},   {1, 0, 1, 1, 0, 0xC, 2, true, false},
      {1, 0, 0, 0, 1, 0x2, 2, true, true},   {3, 0, 0, 0, 2, 0x2, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " kind " << c.chkKind << " backup " << c.backupKind);
    // Each pass sets every value that the table varies, the timing file included, so no row
    // depends on the one before it.
    Slot(1).SetSetupPrinterType(c.type);
    s.uiCollectPrinterInfo = c.collect;
    s.uiSyncPrinterInfo = c.sync;
    s.uiDateTimeSetting = c.timeSet;
    s.uiAutoVersionFit = c.versionFit;
    // Without the file the step counts as due; a file stamped with the current time counts as
    // fresh.
    if (c.timingDue) Common().DeleteRegisterTimingFile(1);
    else Common().WriteRegisterTimingFile(1, static_cast<long>(std::time(nullptr)));
    EXPECT_EQ(Common().CheckExecuteFWUpdate(1, &s, c.chkKind, c.backupKind), c.expected);
  }
  // This is the line of the first row: kind 0 asks for nothing, so the result is 0 even with
  // collect and sync switched on.
  EXPECT_TRUE(log_->Contains("SdkMainCommon::CheckExecuteFWUpdate() [1] chkKind=[0000] backupKind=[2] ret=[0]"));
}

TEST_F(SetupNotices, NoticesCarryFirstHandleAndPrinterBits) {
  TestClient& usb = UsbThread(3);
  TestClient& job = JobThread(3);
  // Printer 3 gives 2 in the top four bits, so the handle is 0x20000001. It is sent even though no
  // host is open in that slot.
  const unsigned handle = (2u << 28) | 1;  // host slot 1 of printer 3, no client connected
  struct Case {
    // The lambdas capture nothing and so convert to plain function pointers; the object is passed
    // in when the row is run.
    void (*send)(SdkMainCommon&);
    TestClient* to;
    unsigned short code;
  } cases[] = {
      {[](SdkMainCommon& c) { c.SendNtClosingProcess(3, enmSdkClosingProcess_Start); }, &usb, 0xA229},
      {[](SdkMainCommon& c) { c.SendNtClosingProcess(3, enmSdkClosingProcess_Complete); }, &usb, 0xA22A},
      {[](SdkMainCommon& c) { c.SendNtExecHeadCleaning(3); }, &usb, 0xA22B},
      {[](SdkMainCommon& c) { c.SendNtChangeDryModeParam(3); }, &job, 0x9212},
      {[](SdkMainCommon& c) { c.SendNtStartDryMode(3); }, &job, 0x9213},
      {[](SdkMainCommon& c) { c.SendNtEndDryMode(3); }, &job, 0x9214},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    c.send(Common());
    // Each frame is taken before the next notice is sent, so a notice that went to the wrong
    // thread fails in its own row.
    Frame f = Next(*c.to);
    EXPECT_EQ(f.header.cmd, c.code);
    EXPECT_EQ(f.header.src, Common().GetMainPort());
    EXPECT_EQ(f.body.size(), 4u);
    EXPECT_EQ(U32(f.body, 0), handle);
  }

  strIniFileInfo s{};
  std::snprintf(s.sPjlFileName, sizeof s.sPjlFileName, "%s", "/opt/pjl");
  ASSERT_TRUE(Common().SendUsbRqPjlFileReadInk(3, &s));
  Frame f = Next(usb);
  // The folder lies below the installation root.
  const std::string path = root_.root() + "/opt/pjl/ReadInk.pjl";
  EXPECT_EQ(f.header.cmd, 0x2208);
  // Four words of 4 bytes, the path and its closing zero byte make 17 plus the path length. The
  // length word at offset 12 leaves the zero byte out.
  ASSERT_EQ(f.body.size(), 17 + path.size());
  EXPECT_EQ(U32(f.body, 0), handle);
  EXPECT_EQ(U32(f.body, 4), 1u);
  EXPECT_EQ(U32(f.body, 8), 0u);
  EXPECT_EQ(U32(f.body, 12), path.size());
  EXPECT_EQ(std::string(f.body.begin() + 16, f.body.end() - 1), path);
  EXPECT_EQ(f.body.back(), 0);

  // A folder too long for the request path is refused.
  std::memset(s.sPjlFileName, 'a', 250);
  s.sPjlFileName[250] = 0;
  // The USB thread's port is still registered and worked just above, so the refusal comes from the
  // length of the path.
  EXPECT_FALSE(Common().SendUsbRqPjlFileReadInk(3, &s));
}

TEST_F(SetupNotices, ThreadWithoutPortGetsNothing) {
  // No thread was registered for printer 5. The notices return nothing, so the log lines are the
  // only sign that they were dropped; the request for the file also returns false.
  Common().SendNtExecHeadCleaning(5);
  Common().SendNtClosingProcess(5, enmSdkClosingProcess_Start);
  Common().SendNtEndDryMode(5);
  strIniFileInfo s{};
  EXPECT_FALSE(Common().SendUsbRqPjlFileReadInk(5, &s));
  for (const char* text : {"MCD_USB_NT_EXECHEADCLEANING port error", "MCD_USB_NT_CLOSINGSTART, port error",
                           "MCD_JOB_NT_ENDDRYMODE port error", "MCD_USB_RQ_PJLFILE, port error"})
    EXPECT_TRUE(log_->Contains(text)) << text;
}

TEST_F(SetupNotices, InkModeWritesBothKeysAndKeepsTheRest) {
  // The object is made before the file is replaced, so SetInkMode() has to work from what is on
  // disk at the time of the call. OTHER=5 would be lost if it wrote back older contents.
  Common();
  root_.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=/x\n[SDKIMAGE03]\nOTHER=5\n");
  Common().SetInkMode(3, 0);
  CommonUtility u;
  ASSERT_TRUE(u.Initialize(nsdk::names::InstallFile("QX770.INI").c_str()));
  // Mode 0 sets both keys to 1 in the section that ends in the printer number; modes 1 and 7 set
  // them to 0.
  EXPECT_EQ(u.GetIntIniFileValue("SDKIMAGE03", "EXEC_CLEANINGJOB"), 1);
  EXPECT_EQ(u.GetIntIniFileValue("SDKIMAGE03", "YINKDUMPFLG_B"), 1);
  EXPECT_EQ(u.GetIntIniFileValue("SDKIMAGE03", "OTHER"), 5);
  EXPECT_EQ(u.GetStrIniFileValue("SDKMAIN", "MESSAGE_TBL_PATH"), "/x");
  for (unsigned type : {1u, 7u}) {
    Common().SetInkMode(3, type);
    // Read again after each change, so that the values checked are those now in the file.
    ASSERT_TRUE(u.Initialize(nsdk::names::InstallFile("QX770.INI").c_str()));
    EXPECT_EQ(u.GetIntIniFileValue("SDKIMAGE03", "EXEC_CLEANINGJOB"), 0);
    EXPECT_EQ(u.GetIntIniFileValue("SDKIMAGE03", "YINKDUMPFLG_B"), 0);
  }
  // A broken file is left as it is, with both keys logged.
  root_.WriteInstallFile("QX770.INI", "[A]\nK=1\nK=2\n");
  Common().SetInkMode(3, 0);
  EXPECT_EQ(ReadFile(nsdk::names::InstallFile("QX770.INI")), "[A]\nK=1\nK=2\n");
  EXPECT_TRUE(log_->Contains("SetIntIniFileValue error section[SDKIMAGE03] key[YINKDUMPFLG_B] value[1]"));
}

TEST_F(SetupNotices, ClosingSeriousErrorAndClientChecks) {
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  // Of the codes 0 to 8 only 2, 5 and 6 allow closing.
  for (unsigned mc : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
    EXPECT_EQ(Common().CheckExecuteClosingProcess(1, mc), mc == 2 || mc == 5 || mc == 6) << mc;
  // For code 11 the stored transfer value decides: 5 allows closing, 11 does not.
  ASSERT_TRUE(u.SetTransInfo(1, 5));
  EXPECT_TRUE(Common().CheckExecuteClosingProcess(1, 11));
  ASSERT_TRUE(u.SetTransInfo(1, 11));
  EXPECT_FALSE(Common().CheckExecuteClosingProcess(1, 11));

  struct Case {
    std::vector<unsigned> list;
    bool serious;
  } cases[] = {
      {{0x50210015, 0xFFFFFFFF, 0x50230001, kA}, true},
      {{0x50210015, 0xFFFFFFFF, 0x50230001, kWarn}, false},
      {{0x50210001}, false},  // every entry skipped: code 0, no level
      {{kB, kA}, true},
  };
  for (const Case& c : cases) {
    // The remaining places stay 0, so a short list leaves nothing behind from the row before.
    unsigned codes[16] = {};
    for (std::size_t i = 0; i < c.list.size(); ++i) codes[i] = c.list[i];
    ASSERT_TRUE(u.SetDwErrorCode(1, codes));
    EXPECT_EQ(Common().CheckOccurError(1), c.serious);
  }

  // With no host open the answer is false, and a host in maintenance mode does not change it. The
  // host at index 9 is open in normal mode, and that one is enough for true.
  EXPECT_FALSE(Common().CheckExecuteApp(1));
  OpenHost(1, 2);
  Slot(1).GetOpenHostInfo(2)->SetMaintenanceMode(true);
  EXPECT_FALSE(Common().CheckExecuteApp(1));
  OpenHost(1, 9);
  EXPECT_TRUE(Common().CheckExecuteApp(1));
}

TEST_F(SetupNotices, FirmwareFlagAndCombinedEventStep) {
  SdkJobManagement job(2);
  // The table gets a raw pointer to a local object. It is set back to null below, because the
  // object ends with the test body, before TearDown() runs.
  devices_[1].pJobManagement = &job;
  Common().SetProcessFWUpdateFlag(2, true);
  EXPECT_TRUE(job.GetProcessFWUpdateFlag());
  Common().SetProcessFWUpdateFlag(2, false);
  EXPECT_FALSE(job.GetProcessFWUpdateFlag());
  Common().SetProcessFWUpdateFlag(3, true);  // no job manager: nothing happens
  devices_[1].pJobManagement = nullptr;

  TestClient& host = OpenHost(2, 0);
  EXPECT_TRUE(Common().UpdateEventAndErrList(2, kA, true, EventFactor_Sdk, nullptr));
  EXPECT_EQ(U32(Next(host).body, 157), kA);
  // No change: no rebuild, so no notice.
  EXPECT_TRUE(Common().UpdateEventAndErrList(2, kA, true, EventFactor_Sdk, nullptr));
  // The call succeeded but found the code pending already. A rebuild would have put a notice in
  // front of the marker.
  EXPECT_TRUE(NothingBefore(host, Slot(2).GetOpenHostInfo(0)->GetSender()));
  // Clearing a code that is not pending fails in the first step, and the log names it in decimal:
  // 4098 is 0x1002.
  EXPECT_FALSE(Common().UpdateEventAndErrList(2, kB, false, EventFactor_Sdk, nullptr));
  EXPECT_TRUE(log_->Contains("UpdateEventList error. in_event=4098, bOccurs = 0"));
}

}  // namespace
}  // namespace qx770::test
