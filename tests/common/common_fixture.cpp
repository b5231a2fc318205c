#include "common_fixture.h"

#include <cstdlib>
#include <cstring>

#include "CommonMethod.h"
#include "nsdk_names.h"
#include "nsdk_store.h"

namespace qx770::test {

std::uint32_t U32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  // A body too short for the value gives 0 instead of a read past its end. The copy also allows
  // odd offsets such as 137.
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::uint16_t U16(const Bytes& b, std::size_t at) {
  std::uint16_t v = 0;
  if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
  return v;
}

_SYSTEMTIME At(int hour, int minute, int second, int ms) {
  _SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDay = 13;
  t.wHour = static_cast<std::uint16_t>(hour);
  t.wMinute = static_cast<std::uint16_t>(minute);
  t.wSecond = static_cast<std::uint16_t>(second);
  t.wMilliseconds = static_cast<std::uint16_t>(ms);
  return t;
}

std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  // Each character gets a zero high byte, so "A" becomes FF FE 41 00. This holds for ASCII input
  // only.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

void CommonTest::SetUp() {
  ::setenv("QX770_PREFERRED_LANGUAGES", "en-GB", 1);
  const std::string table =
      "[00001001]\r\nLevel=2\r\n[00001002]\r\nLevel=4\r\n[00001003]\r\nLevel=7\r\n[00002714]\r\nLevel=5\r\n"
      "[50210001]\r\nLevel=3\r\n[50210006]\r\nLevel=3\r\n[50210040]\r\nLevel=6\r\n[50210015]\r\nLevel=3\r\n";
  root_.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=/Library/Application Support/QUORVEX/QX770\n");
  for (const char* name : {"MESSAGE_EN.tbl", "MESSAGE_JA.tbl", "MESSAGE_OTHER.tbl"})
    root_.WriteInstallFile(name, Utf16Le(table));
  std::string utf8 = table;
  root_.WriteInstallFile("ErrorTable.tbl.utf8", utf8);
  root_.WriteInstallFile("PRINTERS.INI", "[PRINTER01]\nDevName=PRN-1\n[PRINTER02]\nDevName=PRN-A\n");
  root_.WriteInstallFile("ErrorSuppressDef.ini", "");
  ASSERT_TRUE(nsdk::store::Create());
  log_ = std::make_unique<LogCapture>(root_);
  main_ = std::make_unique<TestClient>(nsdk::names::MainReceiverName());
  ASSERT_TRUE(main_->Start());
  slots_ = std::make_unique<CPrinterOpenInformation[]>(kPrinterMax);
  devices_ = std::make_unique<DeviceInfo[]>(kPrinterMax);
  for (unsigned int n = 1; n <= kPrinterMax; ++n) slots_[n - 1].Init(n, devices_.get());
  SdkMainCommon::SetRecordMutex(&records_);
}

void CommonTest::TearDown() {
  // The mutex belongs to this fixture while the pointer to it is static, so it is withdrawn first.
  // The support object goes before the slots it points into.
  SdkMainCommon::SetRecordMutex(nullptr);
  common_.reset();
  clients_.clear();
  slots_.reset();
  if (main_) main_->Stop();
  log_.reset();
  nsdk::store::Remove();
  ::unsetenv("QX770_PREFERRED_LANGUAGES");
}

SdkMainCommon& CommonTest::Common() {
  if (!common_) {
    common_ = std::make_unique<SdkMainCommon>();
    EXPECT_TRUE(common_->Initialize(slots_.get(), devices_.get()));
  }
  return *common_;
}

TestClient& CommonTest::NewClient() {
  // The vector holds pointers, so references handed out earlier stay valid when it grows.
  clients_.push_back(std::make_unique<TestClient>());
  EXPECT_TRUE(clients_.back()->Start());
  return *clients_.back();
}

TestClient& CommonTest::OpenHost(unsigned int printerNo, unsigned int index) {
  TestClient& c = NewClient();
  Slot(printerNo).GetOpenHostInfo(index)->RegisteredOpenHostInformation(c.port());
  return c;
}

TestClient& CommonTest::JobThread(unsigned int printerNo) {
  TestClient& c = NewClient();
  CPrinterOpenInformation& s = Slot(printerNo);
  // Registering sets the job and USB sides together, so the USB values are read back and passed
  // on. UsbThread() does the reverse, and the two can be called in either order.
  s.RegisteredPrinterOpenInfo(s.GetDevicePath(), nullptr, c.port(), s.GetUsbCommunication(),
                              s.GetUsbCommunicationPortNo());
  return c;
}

TestClient& CommonTest::UsbThread(unsigned int printerNo) {
  TestClient& c = NewClient();
  CPrinterOpenInformation& s = Slot(printerNo);
  s.RegisteredPrinterOpenInfo(s.GetDevicePath(), s.GetJobManagement(), s.GetJobManagementPortNo(), nullptr, c.port());
  return c;
}

Frame CommonTest::Next(TestClient& client) {
  Frame f;
  EXPECT_TRUE(client.Receive(f, 20000)) << "no frame arrived";
  return f;
}

bool CommonTest::NothingBefore(TestClient& client, nsdk::ipc::Sender& sender) {
  unsigned char marker[4] = {0x4D, 0x41, 0x52, 0x4B};
  // The marker takes the same connection as the frames in question: if it is the first to arrive,
  // nothing was sent before it. A failed send also gives false.
  if (CommonMethod::SendSocketMessage(0, marker, 4, client.port(), 0x7FFE, sender) != 0) return false;
  Frame f;
  if (!client.Receive(f, 20000)) return false;
  return f.header.cmd == 0x7FFE;
}

void CommonTest::SetDevicePath(unsigned int printerNo, const std::string& path) {
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  ASSERT_TRUE(u.SetPrinterName(printerNo, path.c_str()));
}

}  // namespace qx770::test
