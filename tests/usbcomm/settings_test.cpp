// The [SDKUSB] settings at work: the connection check, the prepare retry
// count, and a change of device path.
#include "log_capture.h"
#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class SettingsTest : public UsbCommTest {
 protected:
  std::string IniText() override { return ini_; }
  std::string ini_ = "[SDKUSB]\nMcNotifyReqInterval=3600\nGetDeviceIDInterval=100\nSleepTime=1\n";

  // Index of the first control block since `from` with this command id, or -1.
  long FindBlock(std::uint32_t from, std::uint32_t command) {
    const std::uint32_t n = CtrlCount();
    for (std::uint32_t i = from; i < n; ++i) {
      Bytes b = CtrlBlock(i);
      if (b.size() >= 8 && orvane::usb::Be32(b.data() + 4) == command) return static_cast<long>(i);
    }
    return -1;
  }
};

TEST_F(SettingsTest, ConnectionCheckIsSentOnItsIntervalAndAnsweredToNobody) {
  ini_ = "[SDKUSB]\nMcNotifyReqInterval=1\nGetDeviceIDInterval=100\nSleepTime=1\n";
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t from = CtrlCount();
  WaitUntil([&] { return FindBlock(from, 0x40100001) >= 0; });
  const long i = FindBlock(from, 0x40100001);
  ASSERT_GE(i, 0);
  EXPECT_EQ(CtrlBlock(static_cast<std::uint32_t>(i)).size(), 8u);
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_RS_MCCMD, f, 200));
  EXPECT_FALSE(Expect(MCD_USB_NT_MCRS, f, 100));
}

TEST_F(SettingsTest, NegativePrepareRetryCountSendsNothing) {
  ini_ += "RetryPrePare=-1\n";
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t before = CtrlCount();
  Bytes prep = PrepareBody(Handle(), 1, 890, 3);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PREPARE, prep), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETMNTCAT, WithHandle(Handle(), 0)), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_GETMNTCAT, f));
  EXPECT_EQ(CtrlCount() - before, 1u);  // the maintenance-cartridge request only
}

TEST_F(SettingsTest, DeviceChangeClosesAndReopensWithTheNewPath) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(util_.SetPrinterName(1, "PRN05"));
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_CHGDEV, WithHandle(Handle())), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_CHGDEV, f));
  EXPECT_EQ(f.body, Body32(0));
  ASSERT_TRUE(Expect(MCD_USB_NT_OFFLINE, f));
  EXPECT_EQ(f.body, Body32(1));
  ASSERT_TRUE(Expect(MCD_USB_NT_ONLINE, f));
  harrowin::sim::Guard g(state_);
  EXPECT_NE(state_->printers[4].openGen, 0u);
  EXPECT_EQ(state_->printers[0].openGen, 0u);
}

}  // namespace
}  // namespace qx770::test

namespace qx770::test {
namespace QX770_UNITY_ID {

TEST_F(SettingsTest, RecoveryByReopeningThatCannotCloseReportsOffline) {
  ini_ += "RetryMethod=1\n";
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    state_->fail[harrowin::sim::kGetDeviceId] = harrowin::sim::Injection{0xE0001004u, -1, 0};
    state_->fail[harrowin::sim::kClose] = harrowin::sim::Injection{0xE0001004u, 3, 0};
  }
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_OFFLINE, f));
  EXPECT_EQ(f.body, Body32(1));
  {
    harrowin::sim::Guard g(state_);
    state_->fail[harrowin::sim::kGetDeviceId] = harrowin::sim::Injection{0, 0, 0};
  }
  ASSERT_TRUE(Expect(MCD_USB_NT_ONLINE, f));
  EXPECT_EQ(f.body, Body32(1));
}

}  // namespace
}  // namespace qx770::test

namespace qx770::test {
namespace QX770_UNITY_ID {

// The pause between open attempts is an hour-long wait here (hours of real
// time even with the clock sped up): only the stop flag can end it.
TEST_F(SettingsTest, TerminationEndsThePauseBetweenOpenAttempts) {
  ini_ = "[SDKUSB]\nMcNotifyReqInterval=3600\nGetDeviceIDInterval=100\nSleepTime=4000000\n";
  CaptureLog(nsdk::log::Severity::trace);
  Prepare(2);
  ASSERT_FALSE(HasFatalFailure());
  LogCapture& log = *log_;
  SetSim("attached", "0");
  comm_->SetJobPort(job_->port());
  comm_->StartUsb();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("m_clsDriverIF->Open(2:PRN02)"); }));
  Stop();  // returns once the monitor has left its pause
  EXPECT_FALSE(thread_.joinable());
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_ONLINE, f, 100));
}

}  // namespace
}  // namespace qx770::test
