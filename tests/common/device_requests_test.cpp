// The client requests around the printers themselves, handled on a main
// side in miniature: power-save return, the automatic-change switch, the
// manual exchange without a device check, the queue snapshot, the print
// driver's check notice and the job-division notices.
#include <cstring>

#include "CommonUtility.h"
#include "SdkMainMessageReceive.h"
#include "common_fixture.h"
#include "nsdk_ipc.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned int kHost1 = 1;           // printer 1, host 1
constexpr unsigned int kHost2 = 2;           // printer 1, host 2
constexpr unsigned int kP2Host1 = 0x10000001;  // printer 2, host 1

class DeviceRequests : public CommonTest {
 protected:
  void SetUp() override {
    CommonTest::SetUp();
    ASSERT_TRUE(util_.InitializeSharedMem());
    receive_ = std::make_unique<SdkMainMessageReceive>(nullptr);
    receive_->SetPrnInfoMutex(&records_);
    ASSERT_TRUE(receive_->Initialize(slots_.get(), devices_.get()));
    SetUnit(1, 2);
    SetUnit(2, 2);
  }
  void TearDown() override {
    receive_.reset();
    CommonTest::TearDown();
  }
  void SetUnit(unsigned int printerNo, unsigned int state) {
    VQSSTR_UnitInfo unit{state, 0};
    ASSERT_TRUE(util_.SetUnitStatusInfo(printerNo, &unit));
  }
  // Hands one message to the handler as the sequencer does.
  void Deliver(unsigned short code, unsigned short src, const Bytes& body) {
    auto* m = new nsdk::ipc::qdata_();
    m->header.src = src;
    m->header.cmd = code;
    m->header.len = static_cast<unsigned short>(body.size());
    m->body = new unsigned char[body.size() + 1]();
    if (!body.empty()) std::memcpy(m->body, body.data(), body.size());
    m->internal = true;
    receive_->MessageProc(m, true);
  }
  static Bytes Words(std::initializer_list<std::uint32_t> words) {
    Bytes b;
    for (std::uint32_t w : words)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(w >> (8 * i)));
    return b;
  }
  bool PublicListHas(unsigned int printerNo, std::uint32_t code) {
    unsigned int codes[16] = {};
    if (!util_.GetDwErrorCode(printerNo, codes)) return false;
    for (unsigned int c : codes)
      if (c == code) return true;
    return false;
  }

  CommonUtility util_;
  std::unique_ptr<SdkMainMessageReceive> receive_;
};

TEST_F(DeviceRequests, PowerSaveReturnIsForwardedOrAnsweredAtOnce) {
  TestClient& host1 = OpenHost(1, 0);
  TestClient& host2 = OpenHost(1, 1);
  TestClient& usb = UsbThread(1);

  // An idle printer, nobody in maintenance mode: the request goes to the USB side.
  Deliver(MCD_MAIN_RQ_PSAVERET, host1.port(), Words({kHost1}));
  Frame f = Next(usb);
  EXPECT_EQ(f.header.cmd, MCD_USB_RQ_PSAVERET);
  EXPECT_EQ(f.body, Words({kHost1}));
  // Its answer (handle first) goes back to the host.
  Deliver(MCD_USB_RS_PSAVERET, usb.port(), Words({kHost1, 0}));
  f = Next(host1);
  EXPECT_EQ(f.header.cmd, MCD_MAIN_RS_PSAVERET);
  EXPECT_EQ(f.body, Words({0, kHost1}));

  // Host 1 holds maintenance mode: host 2 gets 0 at once, host 1 is forwarded.
  Slot(1).GetOpenHostInfo(0)->SetMaintenanceMode(true);
  ASSERT_TRUE(util_.SetMaintenanceMode(1, enmMaintenaceMode_Maintenance));
  Deliver(MCD_MAIN_RQ_PSAVERET, host2.port(), Words({kHost2}));
  f = Next(host2);
  EXPECT_EQ(f.body, Words({0, kHost2}));
  Deliver(MCD_MAIN_RQ_PSAVERET, host1.port(), Words({kHost1}));
  EXPECT_EQ(Next(usb).header.cmd, MCD_USB_RQ_PSAVERET);
  Slot(1).GetOpenHostInfo(0)->SetMaintenanceMode(false);
  ASSERT_TRUE(util_.SetMaintenanceMode(1, enmMaintenaceMode_Normal));

  // Refused: an offline printer, a set-up step under way, a host not open.
  SetUnit(1, 6);
  Deliver(MCD_MAIN_RQ_PSAVERET, host1.port(), Words({kHost1}));
  EXPECT_EQ(Next(host1).body, Words({1, kHost1}));
  SetUnit(1, 2);
  Slot(1).SetFWUpdateStatus(16);
  Deliver(MCD_MAIN_RQ_PSAVERET, host1.port(), Words({kHost1}));
  EXPECT_EQ(Next(host1).body, Words({1, kHost1}));
  Slot(1).SetFWUpdateStatus(0);
  Deliver(MCD_MAIN_RQ_PSAVERET, host1.port(), Words({3}));
  EXPECT_EQ(Next(host1).body, Words({1, 3}));
  nsdk::ipc::Sender marker;
  EXPECT_TRUE(NothingBefore(usb, marker));
  // An answer for a host that is gone is dropped.
  Deliver(MCD_USB_RS_PSAVERET, usb.port(), Words({5, 0}));
  EXPECT_TRUE(NothingBefore(host1, marker));
}

TEST_F(DeviceRequests, SnapshotGoesToTheJobThreadOnlyWhenItsPortIsKnown) {
  TestClient& host = OpenHost(1, 0);
  Deliver(MCD_MAIN_RQ_SNAP, host.port(), Words({kHost1}));
  Frame f = Next(host);
  EXPECT_EQ(f.header.cmd, MCD_MAIN_RS_SNAP);
  EXPECT_EQ(f.body, Words({1, kHost1}));

  TestClient& job = JobThread(1);
  Deliver(MCD_MAIN_RQ_SNAP, host.port(), Words({kHost1}));
  f = Next(job);
  EXPECT_EQ(f.header.cmd, MCD_JOB_RQ_SNAP);
  EXPECT_EQ(f.body, Words({kHost1}));
  Deliver(MCD_JOB_RS_SNAP, job.port(), Words({0, kHost1}));
  f = Next(host);
  EXPECT_EQ(f.header.cmd, MCD_MAIN_RS_SNAP);
  EXPECT_EQ(f.body, Words({0, kHost1}));
}

TEST_F(DeviceRequests, DriverCheckRaisesTheEventOfThePrintersState) {
  struct Case {
    unsigned int unit;
    unsigned int fwStatus;
    std::uint32_t event;
  };
  const Case cases[] = {
      {2, 0, 0x50210008}, {2, 13, 0x50210010}, {2, 18, 0x50210010}, {2, 19, 0x50210008}, {6, 14, 0x50210009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    SetUnit(2, c.unit);
    Slot(2).SetFWUpdateStatus(c.fwStatus);
    Deliver(MCD_PD_NT_DRIVERCHK | 0x0100, 0, Words({kP2Host1}));
    EXPECT_TRUE(PublicListHas(2, c.event));
    Slot(2).SetFWUpdateStatus(0);
    ASSERT_TRUE(Common().UpdateEventAndErrList(2, c.event, false, EventFactor_Sdk, nullptr));
    EXPECT_FALSE(PublicListHas(2, c.event));
  }
  // A handle that names no host raises nothing.
  Deliver(MCD_PD_NT_DRIVERCHK | 0x0100, 0, Words({0x10000000}));
  EXPECT_FALSE(PublicListHas(2, 0x50210008));
}

TEST_F(DeviceRequests, JobDivisionRaisesAndClearsItsEvent) {
  Deliver(MCD_JOB_NT_EXECUTE_DIVIDE_JOB | 0x0100, 0, Words({0x10000000}));
  EXPECT_TRUE(PublicListHas(2, 0x5021003E));
  EXPECT_FALSE(PublicListHas(1, 0x5021003E));
  Deliver(MCD_JOB_NT_END_DIVIDE_JOB | 0x0100, 0, Words({0x10000000}));
  EXPECT_FALSE(PublicListHas(2, 0x5021003E));
}

TEST_F(DeviceRequests, AutomaticChangeSwitchSetsTheStoreWordWithoutReply) {
  TestClient& host = OpenHost(1, 0);
  for (unsigned int value : {1u, 0u, 1u}) {
    Deliver(MCD_MAIN_RQ_SETAUTOCHNG, host.port(), Words({value}));
    unsigned int word = 99;
    ASSERT_TRUE(util_.GetSdkAutoChange(&word));
    EXPECT_EQ(word, value);
  }
  // A short body changes nothing.
  Deliver(MCD_MAIN_RQ_SETAUTOCHNG, host.port(), Bytes{0, 0});
  unsigned int word = 99;
  ASSERT_TRUE(util_.GetSdkAutoChange(&word));
  EXPECT_EQ(word, 1u);
  nsdk::ipc::Sender marker;
  EXPECT_TRUE(NothingBefore(host, marker));
}

TEST_F(DeviceRequests, ExchangeWithoutDeviceCheckOrWithShortBodyIsRefused) {
  TestClient& client = NewClient();
  for (const Bytes& body : {Words({1, 4}), Words({1})}) {
    Deliver(MCD_MAIN_RQ_PRNMANUCHNG, client.port(), body);
    Frame f = Next(client);
    EXPECT_EQ(f.header.cmd, MCD_MAIN_RS_PRNMANUCHNG);
    EXPECT_EQ(f.body, Words({1}));
  }
}

}  // namespace
}  // namespace qx770::test
