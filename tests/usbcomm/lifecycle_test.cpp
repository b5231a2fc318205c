// Start-up, online and offline notices, manual exchange and termination of
// one printer's USB side.
#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// These tests take one printer's USB side through its life and watch the notices it sends to the
// main thread. Prepare builds the communicator and its queues, StartUsb lets the monitor open the
// device, and Stop ends the threads; GetPrnInfo is negative whenever the device is not open. The
// notice body tells apart why the state changed: 1 at start-up and after an unplug, 0 for a manual
// exchange.
class LifecycleTest : public UsbCommTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(LifecycleTest, StartupNamesOnlineOfflineAndManualExchange) {
  const unsigned int p = GetParam();
  Prepare(p);
  ASSERT_FALSE(HasFatalFailure());
  char hex[8];
  // Queue names take two hex digits and the port name takes one where that is enough: printer 10
  // gives "Bulk queue0a" but "NSDK_IPC_USBa".
  std::snprintf(hex, sizeof hex, "%02x", p);
  EXPECT_EQ(comm_->BulkQueueName(), std::string("Bulk queue") + hex);
  EXPECT_EQ(comm_->CtrlQueueName(), std::string("Ctrl queue") + hex);
  EXPECT_EQ(comm_->DeviceIdQueueName(), std::string("GetDeviceID queue") + hex);
  std::snprintf(hex, sizeof hex, "%x", p);
  const unsigned short usbPort = TestClient::Lookup(std::string("NSDK_IPC_USB") + hex);
  EXPECT_NE(usbPort, 0);
  EXPECT_EQ(usbPort, comm_->GetUsbRcvPort());

  // Nothing is opened before StartUsb.
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_ONLINE, f, 300));
  {
    harrowin::sim::Guard g(state_);
    EXPECT_EQ(Sim().genCounter, 0u);
  }
  EXPECT_LT(SdkUsbCommDriverIF::GetInstance()->GetPrnInfo(p), 0);
  comm_->SetJobPort(job_->port());
  comm_->StartUsb();
  ASSERT_TRUE(Expect(MCD_USB_NT_ONLINE, f));
  // The printer number sits in the second byte, counted from zero: printer 1 sends 0xA012 and
  // printer 10 sends 0xA912.
  EXPECT_EQ(f.header.cmd, static_cast<unsigned short>(0xA012 | ((p - 1) << 8)));
  EXPECT_EQ(f.header.src, usbPort);
  EXPECT_EQ(f.body, Body32(1));

  // The printer is unplugged: the recovery fails and the printer goes offline.
  {
    harrowin::sim::Guard g(state_);
    harrowin::sim::Unplug(Sim());
  }
  ASSERT_TRUE(Expect(MCD_USB_NT_OFFLINE, f));
  EXPECT_EQ(f.body, Body32(1));
  EXPECT_LT(SdkUsbCommDriverIF::GetInstance()->GetPrnInfo(p), 0);
  SetSim("attached", "1");
  ASSERT_TRUE(Expect(MCD_USB_NT_ONLINE, f));
  EXPECT_EQ(f.body, Body32(1));

  // A manual exchange closes on request and reopens.
  comm_->SetOpenFlag(true);
  comm_->SetCloseFlag(true);
  ASSERT_TRUE(Expect(MCD_USB_NT_OFFLINE, f));
  EXPECT_EQ(f.body, Body32(0));
  ASSERT_TRUE(Expect(MCD_USB_NT_ONLINE, f));
  EXPECT_EQ(f.body, Body32(0));

  Stop();
  EXPECT_LT(SdkUsbCommDriverIF::GetInstance()->GetPrnInfo(p), 0);
  // After the end the exchange calls do nothing.
  comm_->SetCloseFlag(true);
  comm_->SetOpenFlag(true);
}

// Printer 10 is the case where decimal and hexadecimal names differ and where the padding of the
// two name forms shows.
INSTANTIATE_TEST_SUITE_P(Printers, LifecycleTest, ::testing::Values(1u, 10u));

TEST_F(UsbCommTest, TerminationEndsAllThreadsAndClosesTheDevice) {
  Start(3);
  ASSERT_FALSE(HasFatalFailure());
  // Without this the negative value after Stop would prove nothing, as a device that was never
  // opened gives the same.
  EXPECT_GE(SdkUsbCommDriverIF::GetInstance()->GetPrnInfo(3), 0);
  Stop();  // joins the communicator, which joins its three workers
  EXPECT_LT(SdkUsbCommDriverIF::GetInstance()->GetPrnInfo(3), 0);
}

TEST_F(UsbCommTest, TerminationBeforeStartUsbEndsTheWaitingMonitor) {
  Prepare(2);
  ASSERT_FALSE(HasFatalFailure());
  // The monitor is still waiting for StartUsb here. If Stop did not wake it, the join would not
  // return.
  Stop();
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_ONLINE, f, 200));
}

TEST_F(UsbCommTest, UnreadableDevicePathIsReportedAndNeverOnline) {
  Prepare(4);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(util_.SetPrinterName(4, ""));
  // Has to come after Prepare, which still needs to succeed, and before StartUsb, which sets the
  // monitor reading.
  nsdk::store::Remove();  // the monitor's store access fails
  comm_->StartUsb();
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_ERROR, f));
  ASSERT_EQ(f.body.size(), 24u);
  // The same error code appears twice in the 24-byte body, at offsets 0 and 8.
  EXPECT_EQ(Le32At(f.body, 0), 0x50210021u);
  EXPECT_EQ(Le32At(f.body, 8), 0x50210021u);
  EXPECT_FALSE(Expect(MCD_USB_NT_ONLINE, f, 300));
}

TEST_F(UsbCommTest, MessagesFromOutsideTheProcessAreDropped) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(comm_->GetUsbRcvPort()));
  Bytes body;
  // The same handle and zero word as an ordinary configuration request, so the content gives no
  // reason for the missing reply.
  Le32Into(body, Handle());
  Le32Into(body, 0);
  ASSERT_TRUE(raw.Write(EncodeFrame(main_->port(), Code(MCD_USB_RQ_GETCONF), body)));
  const std::uint32_t before = CtrlCount();
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_RS_GETCONF, f, 500));
  EXPECT_EQ(CtrlCount(), before);
}

}  // namespace
}  // namespace qx770::test
