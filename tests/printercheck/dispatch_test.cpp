// The checker's set-up and dispatch: which messages it takes, for which
// printer, when it refuses them, and its port look-ups.
#include <gtest/gtest.h>

#include <cstring>

#include "checker_fixture.h"
#include "daemon_fixture.h"
#include "nsdk_names.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using Dispatch = CheckerTest;

nsdk::ipc::qdata_* Message(unsigned short code, const Bytes& body) {
  auto* m = new nsdk::ipc::qdata_();
  m->header.cmd = code;
  m->header.len = static_cast<unsigned short>(body.size());
  m->body = new unsigned char[body.size() + 1]();
  std::memcpy(m->body, body.data(), body.size());
  return m;
}

TEST_F(Dispatch, PrinterBitsNameThePrinter) {
  Checker();
  // 0x6F1E is the configuration answer of printer 16.
  nsdk::ipc::qdata_* m = Message(0x6F1E, ConfAnswer(0, 1));
  Checker().MessageProc(m, true);
  PrinterConfig cfg{};
  ASSERT_TRUE(store_.GetPrinterConfig(16, &cfg));
  EXPECT_EQ(cfg.UserVer, 0x01023400u);
  ASSERT_TRUE(store_.GetPrinterConfig(1, &cfg));
  EXPECT_EQ(cfg.UserVer, 0u);
  EXPECT_TRUE(log_->Contains("Message Code = 0x6f1e"));
}

TEST_F(Dispatch, OtherFamiliesAreIgnoredAndTheFreeFlagIsHonoured) {
  Checker();
  // A completion notice of the USB side is no message of the checker.
  nsdk::ipc::qdata_* m = Message(MCD_USB_NT_CMPLT, Bytes(28, 0));
  Checker().MessageProc(m, false);
  // Not freed: still the caller's, and intact.
  EXPECT_EQ(m->header.cmd, MCD_USB_NT_CMPLT);
  EXPECT_EQ(m->body[27], 0);
  delete[] m->body;
  delete m;
  // Kept for the next handler: the online notice is handled but not freed.
  m = Message(MCD_USB_NT_ONLINE, U32s({1}));
  Checker().MessageProc(m, false);
  EXPECT_EQ(U32(Bytes(m->body, m->body + 4), 0), 1u);
  delete[] m->body;
  delete m;
  std::lock_guard<std::mutex> g(records_);
  EXPECT_TRUE(Slot(1).GetOnlineFlag());
}

TEST_F(Dispatch, NothingIsHandledBeforeASuccessfulInitialisation) {
  SdkMainPrinterCheck uninitialised(&settings_);
  uninitialised.SetPrnInfoMutex(&records_);
  uninitialised.MessageProc(Message(MCD_USB_NT_ONLINE, U32s({1})), true);
  EXPECT_TRUE(log_->Contains("Initialize Error "));
  std::lock_guard<std::mutex> g(records_);
  EXPECT_FALSE(Slot(1).GetOnlineFlag());
}

TEST_F(Dispatch, InitialisationWithoutTablesFails) {
  SdkMainPrinterCheck checker(&settings_);
  EXPECT_FALSE(checker.Initialize(nullptr, nullptr));
  EXPECT_TRUE(log_->Contains("PrinterOpenInfo Error "));
  EXPECT_TRUE(log_->Contains("DeviceInfo is Null "));
}

TEST_F(Dispatch, PortLookUpsWaitForTheReceiverAndKeepItsPort) {
  EXPECT_EQ(Checker().GetUsbPortNo(2), 0);
  EXPECT_EQ(Checker().GetJobPortNo(2), 0);
  TestClient usb(nsdk::names::UsbReceiverName(2));
  TestClient job(nsdk::names::JobReceiverName(2));
  ASSERT_TRUE(usb.Start());
  ASSERT_TRUE(job.Start());
  EXPECT_EQ(Checker().GetUsbPortNo(2), usb.port());
  EXPECT_EQ(Checker().GetJobPortNo(2), job.port());
  unsigned short kept = usb.port();
  usb.Stop();
  EXPECT_EQ(Checker().GetUsbPortNo(2), kept);
  EXPECT_EQ(Checker().GetUsbPortNo(17), 0);
}

TEST_F(Dispatch, VersionFilePathOverTheLimitIsNotSent) {
  std::string folder = "/" + std::string(250, 'd');
  std::snprintf(settings_.sPjlFileName, sizeof settings_.sPjlFileName, "%s", folder.c_str());
  OnlinePrinter();
  Checker().SendUsbRqPjlFilePEVersion(1, 1);
  EXPECT_TRUE(NothingMoreToUsb());
  EXPECT_TRUE(log_->Contains("print-engine version file path too long"));
}

}  // namespace
}  // namespace qx770::test
