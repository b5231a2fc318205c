// Clients that go away, and bad input, with a stand-in job thread.
#include <mutex>
#include <random>

#include "CPrinterOpenInformation.h"
#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

class Gone : public StandIn {};

TEST_F(Gone, ClientGoneWithAnOpenOrderFreesThePrinter) {
  StartPrinter(1);
  Client leaving(port_);
  ASSERT_TRUE(leaving.Start());
  unsigned int h = leaving.Open(1);
  unsigned int orderId = U32At(leaving.Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  ASSERT_NE(orderId, 0u);
  unsigned int b = client_->Open(1);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({b, 0})).body, U32s({1, b, 0}));
  leaving.Stop();  // its reply connection closes
  // Within a few seconds the order has ended and the slot is free again.
  Frame f;
  ASSERT_TRUE(WaitUntil([&] {
    f = client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({b, 0}));
    return U32At(f.body, 0) == 0;
  }, 3000 + 2000));
  Frame job;
  ASSERT_TRUE(JobTake(job));
  EXPECT_EQ(job.header.cmd, MCD_JOB_NT_ENDORDER);
  EXPECT_EQ(job.body, U32s({h, orderId}));
  EXPECT_EQ(HostPorts(1, 1), 0u);
  EXPECT_TRUE(log_->Contains("host 1 of printer 1 has gone"));
}

TEST_F(Gone, GoneClientsPrintsGoOnAndThenItsSlotServesAgain) {
  StartPrinter(1);
  Client leaving(port_);
  ASSERT_TRUE(leaving.Start());
  Print p = OpenOrderWithPrint(leaving, 1, 2);
  leaving.Stop();
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("ends after its prints"); }, kStandInWaitMs));
  // The accepted print goes on; the slot waits for it.
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_TRUE(main_->PrnOpenInfo()[0].GetOpenHostInfo(0)->GetCloseFlag());
    EXPECT_FALSE(main_->PrnOpenInfo()[0].GetOrderFlag());
  }
  UsbCmplt(p);
  UsbCmplt(p);
  JobCmplt(p, 0, 2);
  JobCmplt(p, 0, 2);
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(Counts(1).drynessWaiting, 0u);
  // Its slot is taken by the next open.
  EXPECT_EQ(client_->Open(1), p.h);
}

TEST_F(Gone, ReplyPortThatRefusesIsGone) {
  StartPrinter(1);
  Client leaving(port_);
  ASSERT_TRUE(leaving.Start());
  unsigned int h = leaving.Open(1);
  leaving.Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}));
  // A refused close still closes the slot's connection; the client goes
  // while nothing is connected to it.
  EXPECT_EQ(leaving.Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 0})).body, U32s({1, h}));
  leaving.Stop();
  ASSERT_TRUE(WaitUntil([&] { return HostPorts(1, 1) == 0; }, kStandInWaitMs));
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_FALSE(main_->PrnOpenInfo()[0].GetOrderFlag());
}

TEST_F(Gone, LiveClientsAreLeftAlone) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}));
  // Three sequence-timer runs later the host still holds its slot and order.
  int runs = log_->Count("timer restart!!");
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("timer restart!!") >= runs + 3; }, kStandInWaitMs));
  EXPECT_EQ(HostPorts(1, 1), client_->port());
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({h})).body, U32s({1, h}));
  EXPECT_FALSE(log_->Contains("has gone"));
}

// ---------------------------------------------------------------------------

class BadInput : public StandIn {};

TEST_F(BadInput, ShortBodiesBadHandlesAndWrongSourceAreRefused) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  ASSERT_EQ(h, 1u);
  struct Case {
    unsigned short code;
    Bytes body;
    Bytes reply;
  } cases[] = {
      {MCD_MAIN_RQ_PRNOPEN, Bytes{1, 0, 0}, U32s({1, 0})},
      {MCD_MAIN_RQ_PRNCLOSE, U32s({h}), U32s({1, h})},
      {MCD_MAIN_RQ_STAORDER, U32s({h}), U32s({1, h, 0})},
      {MCD_MAIN_RQ_ENDORDER, U32s({h}), U32s({1, h})},
      {MCD_MAIN_RQ_PRNSTS, U32s({h}), U32s({1, h, 0})},
      {MCD_MAIN_RQ_CHNGPRI, U32s({h}), U32s({1, h})},
      {MCD_MAIN_RQ_SORTREQ, U32s({h}), U32s({1, h})},
      {MCD_MAIN_RQ_CLOSECHK, Bytes{1, 0}, U32s({1, 0})},
      {MCD_MAIN_RQ_CLOSECHK, U32s({0x11}), U32s({1, 0x11})},           // host 17
      {MCD_MAIN_RQ_CLOSECHK, U32s({0x10000001u}), U32s({1, 0x10000001u})},  // printer 2's handle on printer 1's code
      {MCD_MAIN_RQ_CLOSECHK, U32s({0x101}), U32s({1, 0x101})},         // bits above the host number
      {MCD_MAIN_RQ_CLOSECHK, U32s({5}), U32s({1, 5})},                 // a host not open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(client_->Ask(c.code, c.body).body, c.reply);
  }
  // From outside, with another source port than the host's: refused on a
  // connection of its own, and the host's client keeps being answered.
  TestClient stranger;
  ASSERT_TRUE(stranger.Start());
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(port_));
  ASSERT_TRUE(foreign.Write(EncodeFrame(stranger.port(), MCD_MAIN_RQ_STAORDER, U32s({h, 0}))));
  Frame refused;
  ASSERT_TRUE(stranger.Receive(refused, kStandInWaitMs));
  EXPECT_EQ(refused.body, U32s({1, h, 0}));
  EXPECT_TRUE(log_->Contains("not from its client's port"));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({h})).body, U32s({0, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({h, 1})).body, U32s({0, h, 1}));
}

TEST_F(BadInput, ShortInternalNoticesAreDropped) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  for (unsigned short code : {MCD_JOB_RS_PRMREQ, MCD_JOB_RS_SORTREQ, MCD_JOB_NT_CMPLT, MCD_JOB_NT_MISMATCTH,
                              MCD_USB_NT_CMPLT, MCD_USB_RS_UNCAPCANCEL})
    Internal(code, Bytes{1, 0, 0, 0, 1});
  Sync();
  EXPECT_TRUE(log_->Contains("too short"));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({p.h, p.printId})).body, U32s({0, p.h, 2}));
}

TEST_F(BadInput, RandomRequestsLeaveItServing) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  std::mt19937 rng(16);
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(port_));
  for (int i = 0; i < 300; ++i) {
    unsigned short code = static_cast<unsigned short>(rng() % 0x30);
    Bytes body(rng() % 460);
    for (auto& x : body) x = static_cast<unsigned char>(rng());
    if (body.size() >= 4 && rng() % 2) std::memcpy(body.data(), &h, 4);
    if (code == MCD_MAIN_RQ_PRNOPEN) continue;  // would fill the slots
    ASSERT_TRUE(foreign.Write(EncodeFrame(client_->port(), code, body)));
  }
  Sync();
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({h, 1})).body.size(), 12u);
}

}  // namespace
