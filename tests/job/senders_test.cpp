// The job side's senders: each frame's code, destination, source and body.
#include <functional>

#include "SdkJobMngUtil.h"
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// No job thread runs here. The senders are called directly, and real receivers stand in for the
// three threads that frames can go to.
class JobSenders : public JobEnvironment {
 protected:
  void SetUp() override {
    JobEnvironment::SetUp();
    // Its port is given to the senders as their own, so it is both the source of each frame and
    // the target of destination 2.
    own_ = StartReceiver("JOB_SENDER_TEST_OWN");
  }
  std::unique_ptr<TestClient> own_;
};

struct SenderCase {
  const char* name;
  std::function<int(SdkJobMngUtil&)> send;
  // The code for printer 1, without other printer bits. 0 marks the rows that call SendMsg with a
  // finished code, which must go out unchanged.
  unsigned short base;
  int destination;  // 0 main, 1 USB, 2 own
  Bytes body;
};

Bytes McPrepare(std::uint32_t h, std::uint32_t order, std::uint8_t jobId, std::uint32_t width, std::uint16_t quality,
                std::uint16_t kind) {
  // Built byte by byte because the frame is packed: 8 + 1 + 4 + 6 = 19 bytes. The width starts at
  // offset 9, where an ordinary struct would put padding.
  Bytes b = Words({h, order});
  b.push_back(jobId);
  Bytes w = Words({width});
  b.insert(b.end(), w.begin(), w.end());
  for (std::uint16_t v : {std::uint16_t{200}, quality, kind}) {
    // Low byte first: 200 goes in as C8 00.
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  }
  return b;
}

TEST_F(JobSenders, EachSenderBuildsItsFrame) {
  const JobRqPrnReqSend prnReq = PrintRequest(0x50000002, 0x31, 0x41, 4);
  const JobRqChngPriSend pair{0x50000002, 0x31};
  const JobRqEndExpressSend endExpress{0x50000002, 0x31};
  const JobRqPrnCtlSend ctl{0x50000002, 2};
  const JobRqSnap snap{0x50000002};
  const CPrintInfo print = PrintRecord(0x50000002, 0x31, 0x41, 4);
  JobNtCmplt cmplt{1, 0x50000002, 0x31, 0x41, 3, 4};
  // The handle stays the same for all three printers below, so the printer bits in the codes can
  // only come from the number given to SdkJobMngUtil.
  const std::uint32_t h = 0x50000002;
  // Some rows pass values too wide for their field to fix the cut to 16 bits: 0x10002 and 0x20007
  // arrive as 2 and 7, and a drying time of 0x10078 as 78 00. The two cancel replies differ in
  // order: the cancel puts the result first, the pre-cancel the handle first and the result last.
  std::vector<SenderCase> cases = {
      {"start-up", [](SdkJobMngUtil& u) { return u.StartUpNotifySent(1); }, 0x9001, 0, Words({1})},
      {"print reply", [&](SdkJobMngUtil& u) { return u.JobRsPrnReqRecieveSent(&prnReq, 0); }, 0x5003, 0,
       Words({0, h, 0x31, 0x41})},
      {"sort reply", [&](SdkJobMngUtil& u) { return u.JobRsSortReqRecieveSent(&pair, 0); }, 0x5004, 0,
       Words({0, h})},
      {"control reply", [&](SdkJobMngUtil& u) { return u.JobRsPrnCtlRecieveSent(&ctl, 1); }, 0x5008, 0,
       Words({1, h})},
      {"priority reply", [&](SdkJobMngUtil& u) { return u.JobRsChngPriRecieveSent(&pair, 0); }, 0x5006, 0,
       Words({0, h})},
      {"end-express reply", [&](SdkJobMngUtil& u) { return u.JobRsEndExpressRecieveSent(&endExpress, 0); }, 0x5007,
       0, Words({0, h})},
      {"snapshot reply", [&](SdkJobMngUtil& u) { return u.JobRsSnapSent(&snap, 1); }, 0x500F, 0, Words({1, h})},
      {"cancel reply: result before handle",
       [&](SdkJobMngUtil& u) { return u.JobRsCancelRecieveSent(h, 0, true); }, 0x5005, 0, Words({0, h, 1})},
      {"pre-cancel reply", [&](SdkJobMngUtil& u) { return u.JobRsPreCancelRecieveSent(h, 0x31, 1); }, 0x5009, 0,
       Words({h, 0x31, 1})},
      {"completion", [&](SdkJobMngUtil& u) { return u.JobNtCmpltSent(&cmplt); }, 0x9009, 0,
       Words({1, h, 0x31, 0x41, 3, 4})},
      {"error", [](SdkJobMngUtil& u) { return u.JobNtErrorSent(0x50210036); }, 0x9002, 0,
       Words({0x50210036, 0, 0x50210036, 0, 0, 0})},
      {"mismatch", [&](SdkJobMngUtil& u) { return u.JobNtMismatchSent(&print); }, 0x900A, 0, Words({h, 0x31, 0x41})},
      {"divide", [&](SdkJobMngUtil& u) { return u.ExecuteJobDivideSent(h); }, 0x900F, 0, Words({h})},
      {"end of divide", [&](SdkJobMngUtil& u) { return u.EndJobDivideSent(h); }, 0x9011, 0, Words({h})},
      {"print-ready request, 19 bytes", [&](SdkJobMngUtil& u) { return u.MCRedyNTSent(h, 0x1234, 0x34, 1520, 0x10002, 0x20007); },
       0x0022, 0, McPrepare(h, 0x1234, 0x34, 1520, 2, 7)},
      {"drying start to the USB side", [&](SdkJobMngUtil& u) { return u.MCStartDryModeSent(h, 0x10078); }, 0xA02C, 1,
       Bytes{0x02, 0, 0, 0x50, 0x78, 0}},
      {"own receiver", [](SdkJobMngUtil& u) { return u.SendMsg(0x9F84, "abc", 3, 2); }, 0, 2, Bytes{'a', 'b', 'c'}},
      {"destination 7 is the main thread", [](SdkJobMngUtil& u) { return u.SendMsg(0x1234, "xy", 2, 7); }, 0, 0,
       Bytes{'x', 'y'}},
  };
  // The lowest number, one in between and the highest: they add 0x000, 0x600 and 0xF00 to the base
  // code.
  for (unsigned int printerNo : {1u, 7u, 16u}) {
    auto main = StartReceiver(nsdk::names::MainReceiverName());
    auto usb = StartReceiver(nsdk::names::UsbReceiverName(printerNo));
    // Built after the receivers, as it takes their ports as they are at this moment.
    SdkJobMngUtil util(own_->port(), main->port(), usb->port(), printerNo);
    for (const SenderCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "printer " << printerNo << ": " << c.name);
      ASSERT_EQ(c.send(util), 0);
      TestClient& at = c.destination == 1 ? *usb : c.destination == 2 ? *own_ : *main;
      // Ordinary rows get the printer's bits added; for the SendMsg rows the code is the one
      // passed in the call.
      unsigned short code = c.base ? nsdk::ipc::CodeForPrinter(c.base, printerNo)
                                   : (c.destination == 2 ? 0x9F84 : 0x1234);
      Frame f;
      ASSERT_TRUE(Expect(at, code, f));
      EXPECT_EQ(f.header.src, own_->port());
      EXPECT_TRUE(f.internal);
      EXPECT_EQ(f.body, c.body);
    }
    kept_.clear();
  }
}

// Number 16 is carried as 15, so 0x9001 becomes 0x9F01 and 0xA02C becomes 0xAF2C. The expected
// codes are written out here, not worked out with CodeForPrinter, so a mistake in that function
// would show.
TEST_F(JobSenders, PrinterSixteenSetsAllPrinterBits) {
  auto main = StartReceiver(nsdk::names::MainReceiverName());
  auto usb = StartReceiver(nsdk::names::UsbReceiverName(16));
  SdkJobMngUtil util(own_->port(), main->port(), usb->port(), 16);
  const JobRqPrnReqSend req = PrintRequest(0xF0000001, 1, 1, 1);
  ASSERT_EQ(util.StartUpNotifySent(0), 0);
  ASSERT_EQ(util.JobRsPrnReqRecieveSent(&req, 0), 0);
  ASSERT_EQ(util.MCRedyNTSent(0xF0000001, 1, 1, 890, 0, 1), 0);
  ASSERT_EQ(util.MCStartDryModeSent(0xF0000001, 60), 0);
  Frame f;
  for (unsigned short code : {0x9F01, 0x5F03, 0x0F22}) EXPECT_TRUE(Expect(*main, code, f)) << std::hex << code;
  EXPECT_TRUE(Expect(*usb, 0xAF2C, f));
  // Four bytes of handle and two of drying time, without padding.
  EXPECT_EQ(f.body.size(), 6u);
}

TEST_F(JobSenders, MissingInputSendsNothing) {
  auto main = StartReceiver(nsdk::names::MainReceiverName());
  // A USB port of 0 does no harm here, because the one sender that goes to the USB side is not
  // called.
  SdkJobMngUtil util(own_->port(), main->port(), 0, 2);
  EXPECT_EQ(util.JobRsPrnReqRecieveSent(nullptr, 0), 1);
  EXPECT_EQ(util.JobRsSortReqRecieveSent(nullptr, 0), 1);
  EXPECT_EQ(util.JobRsPrnCtlRecieveSent(nullptr, 0), 1);
  EXPECT_EQ(util.JobRsChngPriRecieveSent(nullptr, 0), 1);
  EXPECT_EQ(util.JobRsEndExpressRecieveSent(nullptr, 0), 1);
  EXPECT_EQ(util.JobRsSnapSent(nullptr, 0), 1);
  EXPECT_EQ(util.JobNtCmpltSent(nullptr), 1);
  EXPECT_EQ(util.JobNtMismatchSent(nullptr), 1);
  // One line for each of the eight calls above.
  EXPECT_EQ(log_->Count("[2] input Fail"), 8);
  // An empty completion record from no print; no record at all only logs.
  JobNtCmplt record{9, 9, 9, 9, 9, 9};
  // The record is full of nines beforehand, so the 24 zero bytes, six words, show that it was
  // really cleared.
  util.JobNtCmpltParamInit(nullptr, &record);
  EXPECT_EQ(BytesOf(record), Bytes(24, 0));
  util.JobNtCmpltParamInit(nullptr, nullptr);
  EXPECT_EQ(log_->Count("[2] input Fail"), 9);
  // The next message is the first to arrive.
  ASSERT_EQ(util.EndJobDivideSent(5), 0);
  Frame f;
  ASSERT_TRUE(main->Receive(f, kTestWait));
  EXPECT_EQ(f.header.cmd, 0x9111);
}

TEST_F(JobSenders, MainReceiverIsLookedUpAgainWhileAwayAndAfterAFailedSend) {
  auto usb = StartReceiver(nsdk::names::UsbReceiverName(4));
  // Port 0 means the main receiver is not known yet and makes each send to it look for the
  // receiver again.
  SdkJobMngUtil util(own_->port(), 0, usb->port(), 4);
  // No main receiver: messages to it fail, the USB side still gets its own.
  EXPECT_EQ(util.JobNtErrorSent(0x50210036), 1);
  // A failure leaves two lines, one from SendMsg and one from the sender that called it.
  EXPECT_TRUE(log_->Contains("SdkJobMngUtil::SendMsg()[4] Send Fail"));
  EXPECT_TRUE(log_->Contains("SdkJobMngUtil::JobNtErrorSent()[4] Send Fail"));
  // The USB port is kept apart from the main one, so a missing main receiver must not hold up this
  // message.
  EXPECT_EQ(util.MCStartDryModeSent(0x30000001, 90), 0);
  Frame f;
  ASSERT_TRUE(Expect(*usb, 0xA32C, f));
  EXPECT_EQ(f.body, (Bytes{0x01, 0, 0, 0x30, 90, 0}));

  // It comes up: found while the port is 0.
  auto main = StartReceiver(nsdk::names::MainReceiverName());
  // The first send after the receiver has come up already succeeds, with no call needed to
  // announce it.
  EXPECT_EQ(util.EndJobDivideSent(1), 0);
  ASSERT_TRUE(Expect(*main, 0x9311, f));
  EXPECT_EQ(util.GetMainPort(), main->port());

  // It goes and comes back on another port: the send that finds it gone
  // fails, the next one looks it up again.
  main.reset();
  auto back = StartReceiver(nsdk::names::MainReceiverName());
  bool arrived = false;
  // How many sends are lost before the change is noticed is left open, so the return value is
  // ignored and up to five tries are made. What counts is that one arrives and that the stored
  // port is then the new one.
  for (int i = 0; i < 5 && !arrived; ++i) {
    util.EndJobDivideSent(2);
    arrived = Expect(*back, 0x9311, f, 2000);
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(util.GetMainPort(), back->port());
}

}  // namespace
}  // namespace qx770::test
